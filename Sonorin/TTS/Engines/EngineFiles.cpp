/*
 * Shared file helpers for the synthesis engines: the models root under the cache root, a presence
 * test that does not throw, and elapsed-time text for load logs.
 */
#include "Sonorin/TTS/Engines/EngineFiles.h"

#include <cstdio>

#include "Sonorin/Shared/TtsCacheDirectory.h"

namespace sonorin {

std::filesystem::path defaultModelsRoot() {
    const std::filesystem::path root = TtsCacheDirectory::ensure() / "Models";
    // ensure creates only the cache root, so the Models folder is created here.
    if (!pathExists(root)) std::filesystem::create_directories(root);
    return root;
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string secondsSince(std::chrono::steady_clock::time_point start) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", elapsed);
    return seconds;
}

}  // namespace sonorin
