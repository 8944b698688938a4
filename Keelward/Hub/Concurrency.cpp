/*
 * Implements the UUID, the processor count and the stop-flag registry. Every registry member takes
 * the one mutex, so set, get, remove and size may be called from any thread in any order.
 */
#include "Keelward/Hub/Concurrency.h"

#include <unistd.h>
#include <uuid/uuid.h>

namespace keelward {

Uuid Uuid::random() {
    Uuid id;
    uuid_generate_random(id.bytes.data());
    return id;
}

std::string Uuid::string() const {
    // Room for the 36 text characters plus the terminating NUL that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(bytes.data(), text);
    return text;
}

int ConcurrencyUtilities::activeProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on error, and any answer that is not positive counts as one processor.
    return n > 0 ? static_cast<int>(n) : 1;
}

void EarlyStopActor::set(bool shouldStop, const Uuid& id) {
    std::lock_guard lock(mutex_);
    // Setting an identifier again overwrites its earlier flag.
    shouldStop_[id] = shouldStop;
}

bool EarlyStopActor::get(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    const auto it = shouldStop_.find(id);
    return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const Uuid& id) {
    std::lock_guard lock(mutex_);
    const auto it = shouldStop_.find(id);
    if (it == shouldStop_.end()) return std::nullopt;
    const bool flag = it->second;
    shouldStop_.erase(it);
    return flag;
}

std::size_t EarlyStopActor::size() const {
    std::lock_guard lock(mutex_);
    return shouldStop_.size();
}

}  // namespace keelward
