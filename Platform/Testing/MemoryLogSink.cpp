/*
 * Appends log entries to a mutex-guarded vector in write order and answers queries by scanning
 * that vector. read walks it newest first, filters by subsystem and minimum level, and caps the
 * count. entries and messages return copies in oldest-first order. clear empties the store.
 */
#include "Platform/Testing/MemoryLogSink.h"

#include <mutex>

namespace platform {

namespace {

// Compares levels by their integer values, so an entry passes when its level is at or after
// minLevel in enum order.
bool matches(const LogEntry& e, const std::string& subsystem, LogLevel minLevel) {
    return e.subsystem == subsystem && static_cast<int>(e.level) >= static_cast<int>(minLevel);
}

}  // namespace

struct MemoryLogSink::Impl {
    mutable std::mutex mutex;
    std::vector<LogEntry> entries;
};

MemoryLogSink::MemoryLogSink() : impl_(std::make_unique<Impl>()) {}
MemoryLogSink::~MemoryLogSink() = default;

void MemoryLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.push_back(entry);
}

std::vector<LogEntry> MemoryLogSink::read(const std::string& subsystem, LogLevel minLevel, std::size_t limit) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<LogEntry> out;
    // Iterates in reverse so results come newest first. The size check stops after limit matches,
    // and a limit of 0 gives an empty vector.
    for (auto it = impl_->entries.rbegin(); it != impl_->entries.rend() && out.size() < limit; ++it)
        if (matches(*it, subsystem, minLevel)) out.push_back(*it);
    return out;
}

std::vector<LogEntry> MemoryLogSink::entries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries;
}

std::vector<std::string> MemoryLogSink::messages(const std::string& category) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (auto& e : impl_->entries)
        if (category.empty() || e.category == category) out.push_back(e.message);
    return out;
}

void MemoryLogSink::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.clear();
}

}  // namespace platform
