#pragma once
// Fetches what PocketTTS needs from the model hub into the synthesis cache: a language
// pack, single preset voices, the Mimi encoder, and "bos_before_voice.bin" for packs
// cached before it existed. Layout: <root>/Models/pocket-tts/v2.1/<language>/.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

namespace sonorin {

struct PocketTtsResourceDownloader {
    PocketTtsResourceDownloader() = delete;

    // The language root, downloading the pack when a required item is missing.
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
    static PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);

    // The folder below which the repository's paths land.
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
    static bool shouldSkipAsset(std::string_view path);

private:
    static void ensureBosBeforeVoice(PocketTtsLanguage language, const std::filesystem::path& languageRoot);
    static void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot, PocketTtsPrecision keeping);
};

}  // namespace sonorin
