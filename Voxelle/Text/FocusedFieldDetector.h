#pragma once
// What has the keyboard focus in the frontmost application: a text-entry field, a secure
// field, or nothing usable. Escalates from a plain probe of the focused element, through
// probes after switching on the application's manual accessibility and (briefly) its
// enhanced user interface, to a bounded breadth-first search below the focused element
// and the focused window.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Accessibility/Accessibility.h"

namespace voxelle {

enum class FocusedFieldKind { textEntry, secure, none };

// "textEntry", "secure", "none".
std::string_view caseName(FocusedFieldKind kind);

namespace FieldClassification {
// First match wins: secure subrole, text-entry role, a text selection, else none.
FocusedFieldKind classify(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                          const std::vector<std::string>& attributeNames);
}  // namespace FieldClassification

class FocusedFieldDetector {
public:
    struct Finding {
        FocusedFieldKind kind = FocusedFieldKind::none;
        // The element classified; present also for `none` when one was found.
        platform::AXElementRef element;
    };

    // Limits of the tree search.
    static constexpr std::size_t maxVisited = 120;
    static constexpr std::size_t maxChildren = 24;
    static constexpr int maxExpandedDepth = 4;

    // Creates its system-wide element with a messaging timeout of 0.5 s.
    explicit FocusedFieldDetector(std::shared_ptr<platform::AccessibilitySystem> system);

    Finding detect() const;
    // The element that has the keyboard focus now.
    platform::AXElementRef focusedElement() const;

private:
    Finding probe(std::string_view label) const;
    Finding descendToTextField(const platform::AXElementRef& start, std::string_view label) const;

    std::shared_ptr<platform::AccessibilitySystem> system_;
    platform::AXElementRef systemWide_;
};

}  // namespace voxelle
