/*
 * Stores settings values in a mutex-guarded map keyed by name, and emits the inherited changed_
 * signal with the key after each set or actual removal. The lock is released before emitting, so
 * slots reached from emit do not run while it is held and can call object() without blocking on
 * the same mutex.
 */
#include "Platform/Testing/MemoryDefaults.h"

#include <map>
#include <mutex>

namespace platform {

struct MemoryDefaults::Impl {
    mutable std::mutex mutex;
    std::map<std::string, DefaultsValue> values;
};

MemoryDefaults::MemoryDefaults() : impl_(std::make_unique<Impl>()) {}
MemoryDefaults::~MemoryDefaults() = default;

std::optional<DefaultsValue> MemoryDefaults::object(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end()) return std::nullopt;
    // Returns a copy of the stored value.
    return it->second;
}

void MemoryDefaults::set(const std::string& key, DefaultsValue value) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->values.insert_or_assign(key, std::move(value));
    }
    changed_.emit(key);
}

void MemoryDefaults::remove(const std::string& key) {
    bool removed;
    {
        std::lock_guard lock(impl_->mutex);
        // For a map, erase returns 0 or 1, so removing a key that is not present emits nothing.
        removed = impl_->values.erase(key) > 0;
    }
    if (removed) changed_.emit(key);
}

}  // namespace platform
