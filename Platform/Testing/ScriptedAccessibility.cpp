/*
 * Provides scripted accessibility elements and a scripted accessibility system. Each
 * ScriptedElement keeps its attributes in insertion order, along with per-attribute failures,
 * hooks, settability and counters, all under one mutex; the builder methods return *this so they
 * can be chained. Each accessibility call counts itself, then checks scripted failures first, then
 * hooks, then stored attributes. Hooks are copied under the lock and called after it is released,
 * so a hook can call back into the same element. ScriptedAccessibility hands out one system-wide
 * element, creates one element per pid on demand, and sets focus through the system-wide element's
 * AXFocusedUIElement attribute.
 */
#include "Platform/Testing/ScriptedAccessibility.h"

#include <algorithm>

namespace platform {

ScriptedElement::ScriptedElement(std::string label) : label_(std::move(label)) {}

std::shared_ptr<ScriptedElement> ScriptedElement::make(std::string label) {
    return std::make_shared<ScriptedElement>(std::move(label));
}

// The linear search keeps first-insertion order: an existing name is overwritten in place, so
// copyAttributeNames still lists it at its original position.
ScriptedElement& ScriptedElement::set(const std::string& attribute, AXValue value) {
    std::lock_guard lock(mutex_);
    for (auto& [name, v] : attributes_) {
        if (name == attribute) {
            v = std::move(value);
            return *this;
        }
    }
    attributes_.emplace_back(attribute, std::move(value));
    return *this;
}

ScriptedElement& ScriptedElement::remove(const std::string& attribute) {
    std::lock_guard lock(mutex_);
    // Removes every entry with that name, and a missing name does nothing. Failures, hooks and
    // settability for the attribute stay in place.
    std::erase_if(attributes_, [&](const auto& a) { return a.first == attribute; });
    return *this;
}

ScriptedElement& ScriptedElement::role(const std::string& role) { return set("AXRole", role); }
ScriptedElement& ScriptedElement::subrole(const std::string& subrole) { return set("AXSubrole", subrole); }

ScriptedElement& ScriptedElement::children(const std::vector<AXElementRef>& children) {
    AXValue::List list;
    // Each child is wrapped as one list value, in the given order. An empty vector stores an empty
    // list rather than removing AXChildren.
    for (const auto& c : children) list.emplace_back(c);
    return set("AXChildren", std::move(list));
}

// Settability is kept apart from stored values, and isAttributeSettable reads only this set, so an
// attribute can be settable without having a value.
ScriptedElement& ScriptedElement::settable(const std::string& attribute, bool isSettable) {
    std::lock_guard lock(mutex_);
    if (isSettable)
        settable_.insert(attribute);
    else
        settable_.erase(attribute);
    return *this;
}

ScriptedElement& ScriptedElement::failRead(const std::string& attribute, AXError error) {
    std::lock_guard lock(mutex_);
    // A second call for the same attribute replaces the earlier error.
    readFailures_[attribute] = error;
    return *this;
}

ScriptedElement& ScriptedElement::failWrite(const std::string& attribute, AXError error) {
    std::lock_guard lock(mutex_);
    writeFailures_[attribute] = error;
    return *this;
}

ScriptedElement& ScriptedElement::failSettableQuery(const std::string& attribute, AXError error) {
    std::lock_guard lock(mutex_);
    settableFailures_[attribute] = error;
    return *this;
}

ScriptedElement& ScriptedElement::failNames(AXError error) {
    std::lock_guard lock(mutex_);
    namesFailure_ = error;
    return *this;
}

ScriptedElement& ScriptedElement::onRead(const std::string& attribute, ReadHook hook) {
    std::lock_guard lock(mutex_);
    readHooks_[attribute] = std::move(hook);
    return *this;
}

ScriptedElement& ScriptedElement::onWrite(const std::string& attribute, WriteHook hook) {
    std::lock_guard lock(mutex_);
    writeHooks_[attribute] = std::move(hook);
    return *this;
}

ScriptedElement& ScriptedElement::onParameterized(const std::string& attribute, ParameterizedHook hook) {
    std::lock_guard lock(mutex_);
    parameterizedHooks_[attribute] = std::move(hook);
    return *this;
}

std::optional<AXValue> ScriptedElement::value(const std::string& attribute) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, v] : attributes_)
        if (name == attribute) return v;
    return std::nullopt;
}

std::vector<ScriptedElement::Write> ScriptedElement::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t ScriptedElement::readCount(const std::string& attribute) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(attribute);
    // Counts reads of both plain and parameterized attributes, including reads that failed.
    return it == reads_.end() ? 0 : it->second;
}

std::size_t ScriptedElement::callCount() const {
    std::lock_guard lock(mutex_);
    // Every accessibility call except setMessagingTimeout adds to this.
    return calls_;
}

std::optional<float> ScriptedElement::messagingTimeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

AXError ScriptedElement::copyAttributeValue(const std::string& attribute, AXValue& value) {
    ReadHook hook;
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        ++reads_[attribute];
        // A scripted failure wins over hooks and stored values, and value is left unchanged.
        if (auto it = readFailures_.find(attribute); it != readFailures_.end()) return it->second;
        // A read hook takes precedence over a stored value of the same name.
        if (auto it = readHooks_.find(attribute); it != readHooks_.end()) {
            hook = it->second;
        } else {
            for (const auto& [name, v] : attributes_) {
                if (name == attribute) {
                    value = v;
                    return AXError::success;
                }
            }
            return AXError::noValue;
        }
    }
    // Called outside the lock because std::mutex is not recursive, so the hook can call set or
    // value on this element without deadlocking.
    return hook(value);
}

AXError ScriptedElement::copyAttributeNames(std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (namesFailure_) return *namesFailure_;
    names.clear();
    for (const auto& [name, v] : attributes_) names.push_back(name);
    // Hooked names follow the stored ones, and duplicates are skipped. For example, a stored
    // AXRole plus hooks for AXRole and AXValue yields AXRole, AXValue.
    for (const auto& [name, hook] : readHooks_)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return AXError::success;
}

AXError ScriptedElement::isAttributeSettable(const std::string& attribute, bool& settable) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // On a scripted failure, settable is left as the caller passed it.
    if (auto it = settableFailures_.find(attribute); it != settableFailures_.end()) return it->second;
    settable = settable_.count(attribute) > 0;
    return AXError::success;
}

AXError ScriptedElement::setAttributeValue(const std::string& attribute, const AXValue& value) {
    WriteHook hook;
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (auto it = writeFailures_.find(attribute); it != writeFailures_.end()) {
            // A scripted failure is still logged in writes with its error, and the stored value
            // stays unchanged.
            writes_.push_back({attribute, value, it->second});
            return it->second;
        }
        if (auto it = writeHooks_.find(attribute); it != writeHooks_.end()) hook = it->second;
    }
    AXError result = AXError::success;
    // Without a hook, the value is stored through set, which takes the lock itself; that is why
    // the earlier scope ended first.
    if (hook) {
        result = hook(value);
    } else {
        set(attribute, value);
    }
    // Relocks to log the write with the hook's result, so failed hook writes are also recorded.
    std::lock_guard lock(mutex_);
    writes_.push_back({attribute, value, result});
    return result;
}

AXError ScriptedElement::copyParameterizedAttributeValue(const std::string& attribute, const AXValue& parameter,
                                                         AXValue& value) {
    ParameterizedHook hook;
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        ++reads_[attribute];
        if (auto it = readFailures_.find(attribute); it != readFailures_.end()) return it->second;
        auto it = parameterizedHooks_.find(attribute);
        // Without a parameterized hook this returns unsupported, even when a plain attribute of
        // that name is stored.
        if (it == parameterizedHooks_.end()) return AXError::parameterizedAttributeUnsupported;
        hook = it->second;
    }
    return hook(parameter, value);
}

AXError ScriptedElement::setMessagingTimeout(float seconds) {
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
    return AXError::success;
}

// Created once, so createSystemWide returns the same element every time and only counts the calls.
ScriptedAccessibility::ScriptedAccessibility() : systemWide_(ScriptedElement::make("system-wide")) {}

AXElementRef ScriptedAccessibility::createSystemWide() {
    std::lock_guard lock(mutex_);
    ++systemWideCreations_;
    return systemWide_;
}

// Returns the same per-pid element as application(), so scripting done through application is what
// callers of this method receive.
AXElementRef ScriptedAccessibility::createApplication(std::int32_t pid) { return application(pid); }

std::optional<RunningApplication> ScriptedAccessibility::frontmostApplication() {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

bool ScriptedAccessibility::isProcessTrusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

bool ScriptedAccessibility::isSecureEventInputEnabled() {
    std::lock_guard lock(mutex_);
    return secureInput_;
}

ScriptedElementRef ScriptedAccessibility::application(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty pointer for a new pid, which is then filled in; later calls for
    // that pid share one element.
    auto& app = applications_[pid];
    if (!app) app = ScriptedElement::make("application " + std::to_string(pid));
    return app;
}

ScriptedElementRef ScriptedAccessibility::setFrontmost(std::optional<RunningApplication> app) {
    {
        std::lock_guard lock(mutex_);
        frontmost_ = app;
    }
    // application is called after mutex_ is released because it locks mutex_ itself. Passing
    // nullopt clears the frontmost app and returns nullptr.
    return app ? application(app->processIdentifier) : nullptr;
}

void ScriptedAccessibility::focus(const AXElementRef& element) {
    // Writes under the system-wide element's own lock, not mutex_. A null element removes the
    // attribute, so later reads get noValue.
    if (element)
        systemWide_->set("AXFocusedUIElement", element);
    else
        systemWide_->remove("AXFocusedUIElement");
}

void ScriptedAccessibility::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void ScriptedAccessibility::setSecureInput(bool enabled) {
    std::lock_guard lock(mutex_);
    secureInput_ = enabled;
}

std::size_t ScriptedAccessibility::systemWideCreations() const {
    std::lock_guard lock(mutex_);
    return systemWideCreations_;
}

}  // namespace platform
