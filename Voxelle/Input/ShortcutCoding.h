#pragma once
// The stored JSON form of shortcuts: {"modifiers":2,"trigger":{"key":{"_0":49}}}, and
// of the document under "shortcuts.v1": an object from action raw values to arrays of
// shortcuts. Decoding is strict: one bad shortcut fails the whole document.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Input/Shortcut.h"

namespace voxelle {

// A stored shortcut or document that cannot be read. what() says why; a trigger that
// names no case or more than one reads "Invalid number of keys found, expected one.".
class ShortcutDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

std::string encodeShortcut(const Shortcut& shortcut);
// Throws ShortcutDecodingError.
Shortcut decodeShortcut(std::string_view json);

// Members in action order; only the actions present in `table` appear.
std::string encodeShortcutDocument(const ShortcutTable& table);

// Every member must be an array of valid shortcuts (throws ShortcutDecodingError
// otherwise); members whose names are not actions are then dropped.
ShortcutTable decodeShortcutDocument(std::string_view json);

}  // namespace voxelle
