/*
 * Keeps the process's one identity in a function-local static slot, guarded by a mutex and holding
 * the placeholder until something is set. setAppIdentity checks the new identity before it takes
 * the lock and replaces the slot, and appIdentity returns a copy under the same lock, so a reader
 * on another thread gets either the old identity or the new one whole.
 */
#include "Platform/Core/AppIdentity.h"

#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

struct IdentitySlot {
    std::mutex mutex;
    AppIdentity identity = AppIdentity::placeholder();
};

// Built on first use, whichever of the two calls comes first.
IdentitySlot& slot() {
    static IdentitySlot s;
    return s;
}

}  // namespace

AppIdentity AppIdentity::placeholder() { return {"local.unidentified", "Unidentified", "unidentified", "0.0"}; }

void setAppIdentity(AppIdentity identity) {
    if (identity.identifier.empty()) throw std::invalid_argument("application identity: empty identifier");
    // An empty display name would make every input device look like one of ours.
    if (identity.displayName.empty()) throw std::invalid_argument("application identity: empty display name");
    const std::string& folder = identity.folderName;
    // These folder names are refused before anything is stored, so a failed call leaves the
    // previous identity in effect.
    if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos)
        throw std::invalid_argument("application identity: \"" + folder + "\" is not a folder name");
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.identity = std::move(identity);
}

AppIdentity appIdentity() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.identity;
}

}  // namespace platform
