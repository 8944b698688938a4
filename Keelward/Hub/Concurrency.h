#pragma once
// Small concurrency tools: a lock, a value guarded by one, a weak box, a registry of
// per-identifier stop flags, and the processor count.
#include <array>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace keelward {

// A random (version 4) UUID from libuuid.
struct Uuid {
    std::array<unsigned char, 16> bytes{};
    static Uuid random();
    // Upper-case canonical text, 36 characters.
    std::string string() const;
    auto operator<=>(const Uuid&) const = default;
};

namespace ConcurrencyUtilities {
// Processors online now, read at every call.
int activeProcessorCount();
}  // namespace ConcurrencyUtilities

// Not reentrant: an operation inside withLock must not take the same lock again.
class UnfairLock {
public:
    template <class F>
    auto withLock(F&& operation) -> decltype(operation()) {
        std::lock_guard lock(mutex_);
        return operation();
    }

private:
    std::mutex mutex_;
};

// One value behind a lock shared by the copies of the wrapper (each copy holds its own
// value). Single reads and writes are atomic; a modify is a read and a later write.
template <class Value>
class PropertyLock {
public:
    PropertyLock(Value initial = Value{}) : lock_(std::make_shared<UnfairLock>()), value_(std::move(initial)) {}

    Value get() const {
        return lock_->withLock([&] { return value_; });
    }
    void set(Value value) {
        lock_->withLock([&] { value_ = std::move(value); });
    }
    template <class F>
    void modify(F&& change) {
        Value temporary = get();
        change(temporary);
        set(std::move(temporary));
    }
    template <class F>
    auto withLock(F&& operation) {
        return lock_->withLock([&] { return operation(value_); });
    }

    // Written and read exactly as the plain value.
    friend void to_json(nlohmann::json& j, const PropertyLock& p) {
        p.lock_->withLock([&] { j = p.value_; });
    }
    friend void from_json(const nlohmann::json& j, PropertyLock& p) { p = PropertyLock(j.get<Value>()); }

private:
    std::shared_ptr<UnfairLock> lock_;
    Value value_;
};

// Holds an object weakly.
template <class Value>
class WeakSendableWrapper {
public:
    explicit WeakSendableWrapper(const std::shared_ptr<Value>& value = nullptr) : value_(value) {}
    std::shared_ptr<Value> value() const { return value_.lock(); }
    void setValue(const std::shared_ptr<Value>& value) { value_ = value; }

private:
    std::weak_ptr<Value> value_;
};

class EarlyStopActor {
public:
    void set(bool shouldStop, const Uuid& id);
    // False for an identifier never set.
    bool get(const Uuid& id) const;
    // The removed flag; nullopt when there was none.
    std::optional<bool> remove(const Uuid& id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<Uuid, bool> shouldStop_;
};

}  // namespace keelward
