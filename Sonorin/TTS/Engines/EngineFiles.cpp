#include "Sonorin/TTS/Engines/EngineFiles.h"

#include "Sonorin/Shared/TtsCacheDirectory.h"

namespace sonorin {

std::filesystem::path defaultModelsRoot() {
    const std::filesystem::path root = TtsCacheDirectory::ensure() / "Models";
    if (!pathExists(root)) std::filesystem::create_directories(root);
    return root;
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace sonorin
