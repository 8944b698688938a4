#pragma once
// The root folder under which every speech-synthesis engine keeps its downloads: the
// user's cache home + "sonorin". Its "Models" folder holds one sub-folder per model
// repository. Clearing all model caches removes this root as well.
#include <filesystem>

namespace sonorin {

struct TtsCacheDirectory {
    TtsCacheDirectory() = delete;

    // The root's path; nothing is created.
    static std::filesystem::path root();

    // The root, created with any missing intermediate folders when nothing exists at that
    // path (an existing file of that name counts as present). The contents are not
    // examined. Throws std::filesystem::filesystem_error when the folder cannot be made.
    static std::filesystem::path ensure();
};

}  // namespace sonorin
