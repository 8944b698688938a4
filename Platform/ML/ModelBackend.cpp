/*
 * Keeps an ordered list of named backends under a mutex. add replaces a backend in place, so a
 * name registered again keeps its position in the asking order, and remove drops entries by name.
 * Lookups copy the list under the lock, then ask each backend in order, so a slow canLoad or
 * canCompile never blocks registration. The default compile reports noBackend for the package.
 */
#include "Platform/ML/ModelBackend.h"

#include "Platform/ML/ModelError.h"

#include <algorithm>

namespace platform::ml {

// The default canCompile returns false, so compilerFor never chooses a backend that does not
// override it; a direct call still fails with noBackend.
void ModelBackend::compile(const std::filesystem::path& packageFolder, const std::filesystem::path&) const {
    throw ModelError(ModelError::Kind::noBackend, packageFolder.string());
}

// ModelBackendRegistry::shared(), with the backends the platform ships, is in
// ShippedBackends.cpp.

void ModelBackendRegistry::add(std::string name, std::shared_ptr<const ModelBackend> backend) {
    std::lock_guard lock(mutex_);
    // Names stay unique: a duplicate name swaps the backend at its existing position rather than
    // appending.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
    if (it != entries_.end())
        it->backend = std::move(backend);
    else
        entries_.push_back({std::move(name), std::move(backend)});
}

void ModelBackendRegistry::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Removing a name that is not registered changes nothing.
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

std::vector<std::string> ModelBackendRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.name);
    return out;
}

std::vector<ModelBackendRegistry::Entry> ModelBackendRegistry::entries() const {
    std::lock_guard lock(mutex_);
    // Returns a snapshot copy, so an add or remove during a lookup does not affect that lookup.
    return entries_;
}

// Backends are asked outside the lock: they read files, and may be slow.
std::optional<ModelBackendRegistry::Entry> ModelBackendRegistry::loaderFor(const std::filesystem::path& folder) const {
    // Null entries are skipped; with [A, B] where both accept the folder, A is returned.
    for (auto& e : entries())
        if (e.backend && e.backend->canLoad(folder)) return e;
    return std::nullopt;
}

std::optional<ModelBackendRegistry::Entry> ModelBackendRegistry::compilerFor(const std::filesystem::path& folder) const {
    for (auto& e : entries())
        if (e.backend && e.backend->canCompile(folder)) return e;
    return std::nullopt;
}

}  // namespace platform::ml
