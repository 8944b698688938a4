#pragma once
// Where a model set given as its own folder lives (internal to the model loaders).
#include <filesystem>

namespace sonorin::modelfolders {

// The folder itself, without a trailing separator.
inline std::filesystem::path normalizedFolder(const std::filesystem::path& folder) {
    if (folder.has_filename() || !folder.has_parent_path()) return folder;
    return folder.parent_path();
}

// The folder that holds the set's repository folder.
inline std::filesystem::path modelsDirectory(const std::filesystem::path& directory) {
    return normalizedFolder(directory).parent_path();
}

}  // namespace sonorin::modelfolders
