#pragma once
// The outcome of placing one transcript into the user's application.
#include <string_view>

namespace voxelle {

enum class InsertionResult {
    pasted,              // written to the clipboard and pasted with a keystroke
    axInserted,          // written into the focused element through accessibility
    copiedToClipboard,   // left on the clipboard, and the user told so
    blockedSecureField,  // refused: secure input or a secure field; the user told so
};

// The case name: "pasted", "axInserted", "copiedToClipboard", "blockedSecureField".
constexpr std::string_view caseName(InsertionResult result) {
    switch (result) {
        case InsertionResult::pasted: return "pasted";
        case InsertionResult::axInserted: return "axInserted";
        case InsertionResult::copiedToClipboard: return "copiedToClipboard";
        case InsertionResult::blockedSecureField: return "blockedSecureField";
    }
    return "pasted";
}

}  // namespace voxelle
