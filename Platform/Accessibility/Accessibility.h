#pragma once
// The accessibility element tree of the desktop: the system-wide element, application
// elements, their named attributes (read, listed, tested for settability, written),
// parameterised attributes, and the few process-wide questions asked beside it
// (frontmost application, trust, secure input). Error codes keep the classic
// accessibility numbers so that logs read alike everywhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

enum class AXError : std::int32_t {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    invalidUIElementObserver = -25203,
    cannotComplete = -25204,
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    notificationUnsupported = -25207,
    notImplemented = -25208,
    notificationAlreadyRegistered = -25209,
    notificationNotRegistered = -25210,
    apiDisabled = -25211,
    noValue = -25212,
    parameterizedAttributeUnsupported = -25213,
    notEnoughPrecision = -25214,
};

constexpr std::int32_t toRaw(AXError e) { return static_cast<std::int32_t>(e); }

// A character range in the element's own units: where it starts and how long it is.
struct AXTextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    bool operator==(const AXTextRange&) const = default;
};

class AXElement;
using AXElementRef = std::shared_ptr<AXElement>;

// An attribute value: nothing, a truth value, a number, a text, a range, an element, or
// a list of values.
struct AXValue {
    using List = std::vector<AXValue>;
    std::variant<std::monostate, bool, std::int64_t, double, std::string, AXTextRange, AXElementRef, List> value;

    AXValue() = default;
    AXValue(bool v) : value(v) {}
    AXValue(std::int64_t v) : value(v) {}
    AXValue(double v) : value(v) {}
    AXValue(std::string v) : value(std::move(v)) {}
    AXValue(const char* v) : value(std::string(v)) {}
    AXValue(AXTextRange v) : value(v) {}
    AXValue(AXElementRef v) : value(std::move(v)) {}
    AXValue(List v) : value(std::move(v)) {}

    bool isNone() const { return std::holds_alternative<std::monostate>(value); }
    const bool* asBool() const { return std::get_if<bool>(&value); }
    const std::string* asString() const { return std::get_if<std::string>(&value); }
    const AXTextRange* asRange() const { return std::get_if<AXTextRange>(&value); }
    const AXElementRef* asElement() const { return std::get_if<AXElementRef>(&value); }
    const List* asList() const { return std::get_if<List>(&value); }
};

// One node of the tree. Calls may block for up to the messaging timeout in force.
class AXElement {
public:
    virtual ~AXElement() = default;

    virtual AXError copyAttributeValue(const std::string& attribute, AXValue& value) = 0;
    virtual AXError copyAttributeNames(std::vector<std::string>& names) = 0;
    virtual AXError isAttributeSettable(const std::string& attribute, bool& settable) = 0;
    virtual AXError setAttributeValue(const std::string& attribute, const AXValue& value) = 0;
    virtual AXError copyParameterizedAttributeValue(const std::string& attribute, const AXValue& parameter,
                                                    AXValue& value) = 0;
    // The longest a call on this element waits for the application's answer.
    virtual AXError setMessagingTimeout(float seconds) = 0;

    // Whether both refer to the same node of the tree.
    virtual bool isEqual(const AXElement& other) const { return this == &other; }
};

// Two element references naming the same node; two absent references are equal.
inline bool sameElement(const AXElementRef& a, const AXElementRef& b) {
    if (!a || !b) return !a && !b;
    return a->isEqual(*b);
}

// The application whose window has the keyboard focus.
struct RunningApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};

class AccessibilitySystem {
public:
    virtual ~AccessibilitySystem() = default;

    // A new system-wide element (its messaging timeout is the caller's to set).
    virtual AXElementRef createSystemWide() = 0;
    // The element of the application with process `pid`.
    virtual AXElementRef createApplication(std::int32_t pid) = 0;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Whether this process may read the tree and post events, asked without prompting.
    virtual bool isProcessTrusted() = 0;
    // Whether secure input is on anywhere in the session (a password field has the focus).
    virtual bool isSecureEventInputEnabled() = 0;
};

}  // namespace platform
