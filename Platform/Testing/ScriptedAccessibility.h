#pragma once
// An accessibility tree that a test scripts: elements with stored attribute values,
// failing reads and writes, hooks that compute a reply, and a journal of every write,
// so that code walking the tree runs without a desktop.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Accessibility/Accessibility.h"

namespace platform {

class ScriptedElement final : public AXElement {
public:
    using ReadHook = std::function<AXError(AXValue&)>;
    using WriteHook = std::function<AXError(const AXValue&)>;
    using ParameterizedHook = std::function<AXError(const AXValue& parameter, AXValue& value)>;

    explicit ScriptedElement(std::string label = {});
    static std::shared_ptr<ScriptedElement> make(std::string label = {});

    // A stored attribute: readable, and listed among the names.
    ScriptedElement& set(const std::string& attribute, AXValue value);
    ScriptedElement& remove(const std::string& attribute);
    // Shorthands for "AXRole", "AXSubrole" and "AXChildren".
    ScriptedElement& role(const std::string& role);
    ScriptedElement& subrole(const std::string& subrole);
    ScriptedElement& children(const std::vector<AXElementRef>& children);
    // Marks an attribute as settable (isAttributeSettable answers true).
    ScriptedElement& settable(const std::string& attribute, bool isSettable = true);
    // Reads or writes of `attribute` fail with `error`.
    ScriptedElement& failRead(const std::string& attribute, AXError error);
    ScriptedElement& failWrite(const std::string& attribute, AXError error);
    ScriptedElement& failSettableQuery(const std::string& attribute, AXError error);
    ScriptedElement& failNames(AXError error);
    // A read of `attribute` answers through the hook (and the attribute is listed).
    ScriptedElement& onRead(const std::string& attribute, ReadHook hook);
    // A write of `attribute` goes to the hook instead of being stored.
    ScriptedElement& onWrite(const std::string& attribute, WriteHook hook);
    ScriptedElement& onParameterized(const std::string& attribute, ParameterizedHook hook);

    const std::string& label() const { return label_; }
    // The stored value of an attribute.
    std::optional<AXValue> value(const std::string& attribute) const;
    // Every write attempted on this element, in order, with its answer.
    struct Write {
        std::string attribute;
        AXValue value;
        AXError result;
    };
    std::vector<Write> writes() const;
    // How many reads of `attribute` (plain or parameterised) were made.
    std::size_t readCount(const std::string& attribute) const;
    // Number of calls of any kind made on this element.
    std::size_t callCount() const;
    std::optional<float> messagingTimeout() const;

    AXError copyAttributeValue(const std::string& attribute, AXValue& value) override;
    AXError copyAttributeNames(std::vector<std::string>& names) override;
    AXError isAttributeSettable(const std::string& attribute, bool& settable) override;
    AXError setAttributeValue(const std::string& attribute, const AXValue& value) override;
    AXError copyParameterizedAttributeValue(const std::string& attribute, const AXValue& parameter,
                                            AXValue& value) override;
    AXError setMessagingTimeout(float seconds) override;

private:
    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, AXValue>> attributes_;  // in insertion order
    std::set<std::string> settable_;
    std::map<std::string, AXError> readFailures_;
    std::map<std::string, AXError> writeFailures_;
    std::map<std::string, AXError> settableFailures_;
    std::optional<AXError> namesFailure_;
    std::map<std::string, ReadHook> readHooks_;
    std::map<std::string, WriteHook> writeHooks_;
    std::map<std::string, ParameterizedHook> parameterizedHooks_;
    std::vector<Write> writes_;
    std::map<std::string, std::size_t> reads_;
    std::size_t calls_ = 0;
    std::optional<float> timeout_;
};

using ScriptedElementRef = std::shared_ptr<ScriptedElement>;

// The whole desktop as far as accessibility goes: one system-wide element (every
// createSystemWide() answers with it), application elements by process, the frontmost
// application, trust and secure input.
class ScriptedAccessibility final : public AccessibilitySystem {
public:
    ScriptedAccessibility();

    AXElementRef createSystemWide() override;
    AXElementRef createApplication(std::int32_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    bool isProcessTrusted() override;
    bool isSecureEventInputEnabled() override;

    const ScriptedElementRef& systemWide() const { return systemWide_; }
    // The element of an application, created empty on first use.
    ScriptedElementRef application(std::int32_t pid);
    // Makes `app` the frontmost application (nullopt: none) and returns its element.
    ScriptedElementRef setFrontmost(std::optional<RunningApplication> app);
    // Points the system-wide "AXFocusedUIElement" at `element` (null: nothing focused).
    void focus(const AXElementRef& element);
    void setTrusted(bool trusted);
    void setSecureInput(bool enabled);
    // How many system-wide elements were asked for.
    std::size_t systemWideCreations() const;

private:
    mutable std::mutex mutex_;
    ScriptedElementRef systemWide_;
    std::map<std::int32_t, ScriptedElementRef> applications_;
    std::optional<RunningApplication> frontmost_;
    bool trusted_ = true;
    bool secureInput_ = false;
    std::size_t systemWideCreations_ = 0;
};

}  // namespace platform
