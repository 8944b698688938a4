/*
 * Resolves the synthesis cache root and creates it on demand.
 */
#include "Sonorin/Shared/TtsCacheDirectory.h"

#include "Platform/Core/Paths.h"

namespace sonorin {

namespace fs = std::filesystem;

fs::path TtsCacheDirectory::root() {
    return platform::paths::cacheHome() / "sonorin";
}

fs::path TtsCacheDirectory::ensure() {
    const fs::path path = root();
    std::error_code ec;
    // Through symlink_status, a dangling symbolic link also counts as present, so no creation is
    // tried for it.
    const bool present = fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
    if (!present) {
        fs::create_directories(path);
    }
    return path;
}

}  // namespace sonorin
