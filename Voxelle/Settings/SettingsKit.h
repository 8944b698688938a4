#pragma once
// What the settings view kit shows, without a window system: the plain state of its
// controls (switch rows, fields, segmented pickers, primary buttons, sidebar rows, key
// caps) and the label rules (full Unicode upper-casing, the same in every locale). The
// symbols they name are drawn from the one table of Settings/UI/Symbols.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Input/Shortcut.h"

namespace voxelle {

// Full Unicode upper-casing in the root locale: "ß" becomes "SS", "i" becomes "I"
// whatever the user's locale.
std::string kitLabel(std::string_view text);
// Sentence case: the first character upper-cased (by the same rule), the rest as given.
std::string kitSentence(std::string_view text);

// Removes the space separators (Unicode category Zs) and tabs at both ends; line breaks
// stay.
std::string trimSpacesAndTabs(std::string_view text);

struct SegmentOption {
    std::string value;
    std::string title;
    bool operator==(const SegmentOption&) const = default;
};

// A segmented picker: its options and the bound value; a value that is no option's
// selects nothing.
struct SegmentedState {
    std::vector<SegmentOption> options;
    std::string selection;

    std::optional<std::size_t> selectedIndex() const;
    bool operator==(const SegmentedState&) const = default;
};

struct ToggleRowState {
    std::string title;
    // In sentence case.
    std::string caption;
    bool isOn = false;

    static ToggleRowState make(std::string_view title, std::string_view caption, bool isOn);
    bool operator==(const ToggleRowState&) const = default;
};

struct FieldState {
    // Upper-cased.
    std::string label;
    std::string placeholder;
    std::string text;
    bool accent = false;
    bool multiline = false;

    static FieldState make(std::string_view label, std::string_view placeholder, std::string text, bool accent,
                           bool multiline);
    // The typed text's colour.
    ColourToken textColour() const { return accent ? ColourToken::secondaryToken : ColourToken::onSurfaceToken; }
    // Lines the field shows: one for a single-line field; for a multi-line one the text's
    // lines, at least 3 and at most 6 (longer text scrolls inside).
    int visibleLines() const;
    bool operator==(const FieldState&) const = default;
};

struct PrimaryButtonState {
    std::string title;
    bool enabled = true;
    // The fill's opacity: opaque when enabled, 30 % otherwise.
    double fillOpacity() const { return enabled ? 1.0 : 0.3; }
    bool operator==(const PrimaryButtonState&) const = default;
};

// One entry of a navigation list.
struct SidebarRowState {
    std::string title;
    std::string systemImage;
    bool isComingSoon = false;
    bool isSelected = false;

    ColourToken symbolColour() const {
        return isSelected ? ColourToken::primaryToken : ColourToken::onSurfaceVariantToken;
    }
    ColourToken titleColour() const { return isSelected ? ColourToken::onSurfaceToken : ColourToken::onSurfaceVariantToken; }
    bool operator==(const SidebarRowState&) const = default;
};

inline constexpr std::string_view kComingSoonText = "Coming soon";

namespace ShortcutChips {
// One label per cap: the modifiers present in the order Fn, Ctrl, Alt, Shift, Super, then the key's
// name, "Middle Click" for button 2, or "Mouse " and n + 1 for another button n; a
// modifier-only shortcut adds nothing after its modifiers.
std::vector<std::string> caps(const Shortcut& shortcut);
}  // namespace ShortcutChips

// A shortcut as a pill of caps joined by "+", then its caption.
struct ShortcutChipsState {
    std::vector<std::string> caps;
    // Upper-cased.
    std::string caption;

    static ShortcutChipsState make(const Shortcut& shortcut, std::string_view caption);
    bool operator==(const ShortcutChipsState&) const = default;
};

}  // namespace voxelle
