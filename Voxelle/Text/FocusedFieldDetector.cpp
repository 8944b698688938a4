/*
 * Decides which kind of field has keyboard focus in the frontmost application by reading
 * accessibility attributes. detect() probes the focused element, then switches on the
 * application's manual accessibility and probes again, then its enhanced user interface (switched
 * back off right after that probe). Failing those, it searches breadth-first below the last probed
 * element and below the focused window. Every element is judged through examine() and
 * FieldClassification::classify, and each step is logged under a label so the route taken shows in
 * the debug log.
 */
#include "Voxelle/Text/FocusedFieldDetector.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "Platform/Log/Log.h"

namespace voxelle {

namespace {

using platform::AXElementRef;
using platform::AXError;
using platform::AXValue;

const platform::Logger& fieldDetectorLogger() {
    static const platform::Logger l("com.voxelle.mac", "FocusedFieldDetector");
    return l;
}

// Null when the attribute cannot be read or holds something other than a string, so a missing role
// and an unreadable one classify the same.
std::optional<std::string> copyString(const AXElementRef& element, const std::string& attribute) {
    AXValue value;
    if (element->copyAttributeValue(attribute, value) != AXError::success) return std::nullopt;
    if (const auto* s = value.asString()) return *s;
    return std::nullopt;
}

std::vector<std::string> attributeNames(const AXElementRef& element) {
    std::vector<std::string> names;
    // A failed read gives an empty list, which classify treats as having no text selection.
    if (element->copyAttributeNames(names) != AXError::success) return {};
    return names;
}

bool hasSelectedTextRange(const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "AXSelectedTextRange") != names.end();
}

struct Examined {
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::vector<std::string> names;
    FocusedFieldKind kind = FocusedFieldKind::none;
};

Examined examine(const AXElementRef& element) {
    Examined e;
    e.role = copyString(element, "AXRole");
    e.subrole = copyString(element, "AXSubrole");
    e.names = attributeNames(element);
    e.kind = FieldClassification::classify(e.role, e.subrole, e.names);
    return e;
}

std::string orNil(const std::optional<std::string>& s) { return s ? *s : "nil"; }

}  // namespace

std::string_view caseName(FocusedFieldKind kind) {
    switch (kind) {
        case FocusedFieldKind::textEntry: return "textEntry";
        case FocusedFieldKind::secure: return "secure";
        case FocusedFieldKind::none: return "none";
    }
    // Reached only for a value outside the three enumerators.
    return "none";
}

FocusedFieldKind FieldClassification::classify(const std::optional<std::string>& role,
                                               const std::optional<std::string>& subrole,
                                               const std::vector<std::string>& attributeNames) {
    // Secure is tested first, so a secure field is never reported as text entry even when its role
    // or attributes would also match.
    if (subrole == "AXSecureTextField") return FocusedFieldKind::secure;
    if (role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox") return FocusedFieldKind::textEntry;
    // Falls back to the attributes: an element of any role that exposes AXSelectedTextRange counts
    // as text entry.
    if (hasSelectedTextRange(attributeNames)) return FocusedFieldKind::textEntry;
    return FocusedFieldKind::none;
}

FocusedFieldDetector::FocusedFieldDetector(std::shared_ptr<platform::AccessibilitySystem> system)
    : system_(std::move(system)), systemWide_(system_->createSystemWide()) {
    // Each accessibility request to an application that does not answer gives up after 0.5 s;
    // without a system-wide element every lookup returns null.
    if (systemWide_) systemWide_->setMessagingTimeout(0.5f);
}

AXElementRef FocusedFieldDetector::focusedElement() const {
    if (!systemWide_) return nullptr;
    AXValue value;
    AXError error = systemWide_->copyAttributeValue("AXFocusedUIElement", value);
    // When the system-wide query cannot complete, the same attribute is asked of the frontmost
    // application's own element instead.
    if (error == AXError::cannotComplete) {
        auto app = system_->frontmostApplication();
        if (!app) return nullptr;
        auto appElement = system_->createApplication(app->processIdentifier);
        if (!appElement) return nullptr;
        value = AXValue();
        error = appElement->copyAttributeValue("AXFocusedUIElement", value);
    }
    if (error != AXError::success) return nullptr;
    if (const auto* element = value.asElement(); element && *element) return *element;
    return nullptr;
}

FocusedFieldDetector::Finding FocusedFieldDetector::probe(std::string_view label) const {
    auto element = focusedElement();
    if (!element) {
        fieldDetectorLogger().debug("probe[" + std::string(label) + "]: no focused element");
        return {};
    }
    const Examined e = examine(element);
    fieldDetectorLogger().debug("probe[" + std::string(label) + "]: role=" + orNil(e.role) + " subrole=" + orNil(e.subrole) +
                   " kind=" + std::string(caseName(e.kind)) +
                   " hasSelectedTextRange=" + (hasSelectedTextRange(e.names) ? "true" : "false"));
    return {e.kind, element};
}

FocusedFieldDetector::Finding FocusedFieldDetector::descendToTextField(const AXElementRef& start,
                                                                       std::string_view label) const {
    std::deque<std::pair<AXElementRef, int>> queue;
    queue.emplace_back(start, 0);
    std::size_t visited = 0;
    while (!queue.empty()) {
        auto [element, depth] = std::move(queue.front());
        queue.pop_front();
        // At most maxVisited elements are processed; the one popped past the cap is counted but
        // not examined, so the logged count is then maxVisited + 1.
        if (visited >= maxVisited) {
            ++visited;
            break;
        }
        // The start element itself is never classified; only its descendants are.
        if (depth >= 1) {
            const Examined e = examine(element);
            if (e.kind != FocusedFieldKind::none) {
                fieldDetectorLogger().debug("probe[" + std::string(label) + "]: role=" + orNil(e.role) + " subrole=" +
                               orNil(e.subrole) + " kind=" + std::string(caseName(e.kind)) +
                               " depth=" + std::to_string(depth));
                return {e.kind, element};
            }
        }
        // Elements down to depth maxExpandedDepth (4) have their children queued, so the deepest
        // classified elements are at depth 5; only the first maxChildren (24) children of each
        // element are taken.
        if (depth <= maxExpandedDepth) {
            AXValue children;
            if (element->copyAttributeValue("AXChildren", children) == AXError::success) {
                if (const auto* list = children.asList()) {
                    const std::size_t n = std::min(list->size(), maxChildren);
                    for (std::size_t i = 0; i < n; ++i) {
                        const auto* child = (*list)[i].asElement();
                        if (child && *child) queue.emplace_back(*child, depth + 1);
                    }
                }
            }
        }
        ++visited;
    }
    fieldDetectorLogger().debug("probe[" + std::string(label) + "]: no text field (visited " + std::to_string(visited) + ")");
    return {};
}

FocusedFieldDetector::Finding FocusedFieldDetector::detect() const {
    Finding initial = probe("initial");
    if (initial.kind != FocusedFieldKind::none) return initial;

    auto app = system_->frontmostApplication();
    if (!app) return initial;
    fieldDetectorLogger().debug("frontmost app: " + app->bundleIdentifier.value_or("?"));
    auto appElement = system_->createApplication(app->processIdentifier);
    if (!appElement) return initial;

    // Set on the application and left set; its result is only logged, and the focused element is
    // probed again either way.
    AXError error = appElement->setAttributeValue("AXManualAccessibility", AXValue(true));
    fieldDetectorLogger().debug("AXManualAccessibility set -> " + std::to_string(platform::toRaw(error)));
    Finding electron = probe("electron");
    if (electron.kind != FocusedFieldKind::none) return electron;

    error = appElement->setAttributeValue("AXEnhancedUserInterface", AXValue(true));
    fieldDetectorLogger().debug("AXEnhancedUserInterface set -> " + std::to_string(platform::toRaw(error)));
    Finding chrome = probe("chrome");
    // Enhanced user interface is switched back off before the result is looked at, whatever the
    // probe found.
    appElement->setAttributeValue("AXEnhancedUserInterface", AXValue(false));
    if (chrome.kind != FocusedFieldKind::none) return chrome;

    // A focused element that classified as none is searched below first, then the focused window.
    if (chrome.element) {
        Finding below = descendToTextField(chrome.element, "descend-focused");
        if (below.kind != FocusedFieldKind::none) return below;
    }

    AXValue window;
    if (appElement->copyAttributeValue("AXFocusedWindow", window) == AXError::success) {
        if (const auto* element = window.asElement(); element && *element) {
            Finding below = descendToTextField(*element, "descend-window");
            if (below.kind != FocusedFieldKind::none) return below;
        }
    }
    // Nothing classified: returns the last probe, whose element may still be set with kind none.
    return chrome;
}

}  // namespace voxelle
