#pragma once
// Where the synthesis engines keep their downloads, and the presence test they share.
#include <filesystem>

namespace sonorin {

// The synthesis cache root + "Models", created when missing: where the engines keep
// their downloads unless given another folder. Throws the file-system error.
std::filesystem::path defaultModelsRoot();
// True when a file or folder stands at the path (errors count as absent).
bool pathExists(const std::filesystem::path& path);

}  // namespace sonorin
