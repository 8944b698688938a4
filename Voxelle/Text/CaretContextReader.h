#pragma once
// The caret context: whether a dictated phrase starts a sentence and whether it needs a
// space before it, read from up to 64 characters before the caret in the focused field.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Accessibility/Accessibility.h"
#include "Voxelle/Text/CaretContext.h"

namespace platform {
class Defaults;
}

namespace voxelle {

namespace SentenceContext {
// The characters after which no space is put before dictated text.
const std::u32string& openingCharacters();
// True at the start of a field (after spaces and tabs) or after a line feed, ".", "!" or "?".
bool capitalisesStart(std::string_view textBeforeCaret);
// False for no text, after white space or a line break, and after an opening character.
bool needsLeadingSpace(const std::optional<std::string>& textBeforeCaret);
}  // namespace SentenceContext

namespace LeadingSpace {
// The switch "insertLeadingSpace": a stored truth value, false otherwise.
bool stored(const platform::Defaults& defaults);
}  // namespace LeadingSpace

// Used on the main thread.
class CaretContextReader {
public:
    static constexpr std::int64_t maxCharacters = 64;

    // Creates its system-wide element with a messaging timeout of 0.5 s.
    explicit CaretContextReader(std::shared_ptr<platform::AccessibilitySystem> system);

    // Capitalise and no space when nothing can be read, after one attempt to wake the
    // frontmost application's accessibility tree.
    CaretContext read() const;

private:
    std::optional<std::string> textBeforeCaret() const;
    platform::AXElementRef focusedElement() const;
    bool wakeAccessibilityTree() const;

    std::shared_ptr<platform::AccessibilitySystem> system_;
    platform::AXElementRef systemWide_;
};

}  // namespace voxelle
