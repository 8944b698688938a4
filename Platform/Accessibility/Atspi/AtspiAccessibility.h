#pragma once
// The accessibility tree of the desktop through AT-SPI 2, answering in the attribute
// names the text road reads:
//   the system-wide element: "AXFocusedUIElement", the element that has the keyboard
//     focus (followed through focus events; when none is known, a bounded search of the
//     active window of the frontmost application);
//   an application element: "AXFocusedUIElement", "AXFocusedWindow", "AXChildren";
//   any element: "AXRole" and "AXSubrole" (entry "AXTextField", password text
//     "AXTextField" with subrole "AXSecureTextField", text, paragraph and documents
//     "AXTextArea", combo box "AXComboBox"), "AXChildren", "AXParent", "AXTitle",
//     "AXFocused", "AXEnabled"; for editable text also "AXValue", "AXSelectedText"
//     (written through EditableText: the selection is replaced and the caret put after
//     the new text), "AXSelectedTextRange", "AXNumberOfCharacters" and the parameterised
//     "AXStringForRange". Ranges count characters (code points), as AT-SPI does.
// Failures come back as AXError, never as exceptions. Every call is bounded by the
// element's messaging timeout (AT-SPI's D-Bus timeout while it runs, and the caller
// stops waiting for a call that has not started by then).
//
// libatspi is not thread-safe: every AT-SPI call runs on one thread of its own
// ("atspi-bridge") with a GLib main context of its own, whatever thread asks.
//
// The frontmost application comes from the X server: the window named by the root's
// _NET_ACTIVE_WINDOW (else the window with the input focus), its _NET_WM_PID and
// WM_CLASS; this process reports its own identity's identifier.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"

namespace platform {

class AtspiAccessibility final : public AccessibilitySystem {
public:
    struct Options {
        // The X display for the frontmost application; nullopt: $DISPLAY.
        std::optional<std::string> display;
        // Whether keys can be posted into other applications (part of trust).
        std::function<bool()> canPostEvents;
    };

    explicit AtspiAccessibility(Options options = {});
    ~AtspiAccessibility() override;

    AXElementRef createSystemWide() override;
    AXElementRef createApplication(std::int32_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    // The accessibility bus answers with org.a11y.Status IsEnabled true and keys can be
    // posted.
    bool isProcessTrusted() override;
    // A password field has the keyboard focus.
    bool isSecureEventInputEnabled() override;

    // org.a11y.Status IsEnabled on the session bus: nullopt when the bus or the
    // accessibility bus launcher cannot be reached.
    static std::optional<bool> accessibilityEnabled();
    // Sets IsEnabled, which turns the accessibility bridges of the session's
    // applications on; false when the launcher cannot be reached.
    static bool setAccessibilityEnabled(bool enabled);

    // The names of the accessibility roles as this tree reports them, from AT-SPI role
    // numbers (AtspiRole); "AXUnknown" for roles without a counterpart.
    static std::string roleName(int atspiRole);
    static std::optional<std::string> subroleName(int atspiRole);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
