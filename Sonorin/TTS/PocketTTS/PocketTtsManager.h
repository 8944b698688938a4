#pragma once
// The public face of the PocketTTS engine: one object per language pack that owns a
// model store, remembers a default voice, and offers whole-utterance, streamed and
// session synthesis, WAV files and voice cloning. Every synthesis operation binds the
// store for its own call only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"

namespace sonorin {

class PocketTtsManager {
public:
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;
    // Loads (downloading what is missing); on failure the manager stays uninitialized.
    void initialize();
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void cleanup();

    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         std::stop_token stop = {});
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                         std::stop_token stop = {});
    PocketTtsSynthesisResult synthesizeDetailed(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                                float temperature = PocketTtsConstants::temperature,
                                                bool deEss = true,
                                                int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                                std::stop_token stop = {});
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                             float temperature = PocketTtsConstants::temperature,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                             float temperature = PocketTtsConstants::temperature,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Writes the WAV file beside the target (a hidden "." + name + ".saving-" + 8 letters
    // or digits, locked while it is written) and renames it over the target only once the
    // synthesis has succeeded, so a failure leaves an existing file untouched. Files that
    // saves killed midway left in the target's folder are removed first.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                          std::optional<std::string> voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& output);
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

    PocketTtsModelStore& modelStore() { return *modelStore_; }

private:
    // The voice to use; fails when the manager is not initialized.
    std::string prologue(const std::optional<std::string>& voice) const;
    void requireInitialized() const;

    AppLogger logger_{"PocketTtsManager"};
    std::unique_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    const PocketTtsLanguage language_;
};

}  // namespace sonorin
