/*
 * Wraps one PocketTtsModelStore behind an initialized flag and a default voice, both guarded by
 * one mutex. initialize loads the store and then sets the flag. Every synthesis and session call
 * checks the flag first, settles the voice, and runs the synthesizer inside withModelStore with a
 * context built from this store. Calls taking PocketTtsVoiceData skip name resolution; named calls
 * pass the chosen name on. Voice cloning goes straight to the store's Mimi encoder and never
 * checks the flag.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsManager.h"

#include <string_view>

#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsVoiceCloner.h"

namespace sonorin {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

// The store is created here but loads nothing until initialize.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

// The store loads without the manager's mutex held, so isAvailable and defaultVoice stay
// responsive during a long download. The flag is set only once loadIfNeeded returns, and a
// repeated call finds the store already loaded.
void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Returns a copy taken under the lock, so a concurrent setDefaultVoice cannot change it mid-read.
std::string PocketTtsManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

// Only the flag is cleared; the store keeps its models, so a later initialize skips loading and
// simply sets the flag again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Checking the flag and reading the default under one lock keeps the two consistent; an explicit
// voice always overrides the default.
std::string PocketTtsManager::prologue(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

// Runs the detailed path and discards everything but the audio bytes.
std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       std::stop_token stop) {
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk, std::move(stop)).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       std::stop_token stop) {
    // With voice data in hand there is no name to resolve, so only the initialized check runs.
    // std::nullopt goes in the same argument slot the named-voice path also leaves empty.
    requireInitialized();
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
               return S::synthesize(context, text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk,
                                    language_, stop);
           })
        .audio;
}

PocketTtsSynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text, std::optional<std::string> voice,
                                                              float temperature, bool deEss, int maxTokensPerChunk,
                                                              std::stop_token stop) {
    // The voice is settled before the store is bound, so an uninitialized manager throws without
    // touching the store.
    const std::string name = prologue(voice);
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::synthesize(context, text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_, stop);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, std::optional<std::string> voice,
                                                           float temperature, int maxTokensPerChunk) {
    const std::string name = prologue(voice);
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::synthesizeStreaming(context, text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, int maxTokensPerChunk) {
    requireInitialized();
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::synthesizeStreaming(context, text, voiceData, temperature, std::nullopt, maxTokensPerChunk,
                                      language_);
    });
}

// The name is turned into voice data through the store's per-name cache, fetched on first use. The
// voice-data overload then builds the session, checking the flag a second time.
std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    const std::string name = prologue(voice);
    const auto voiceData = modelStore_->voiceData(name);
    return makeSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    requireInitialized();
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::makeSession(context, voiceData, temperature, seed, language_);
    });
}


void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputURL,
                                        std::optional<std::string> voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
    // Passes an empty stop token, so file synthesis cannot be cancelled through this call.
    const auto audio = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
    const std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
    // saveReplacing returns how many leftover partial saves it removed. This line is logged only
    // when that count is nonzero, and it names only the file, not its folder.
    if (const int stale = pockettts::saveReplacing(outputURL, bytes))
        logger_.info("Removed " + std::to_string(stale) + " unfinished save(s) beside " + outputURL.filename().string());
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// Reflects only whether the encoder file exists near the store's root; it neither checks
// initialization nor loads anything.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// Cloning needs no initialize: the encoder is fetched and loaded on first use, then the store
// encodes the audio.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

// The clone is saved before it is returned, so a failing save throws and the voice is not handed
// back.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& output) {
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, output);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) { return PocketTtsVoiceCloner::loadVoice(file); }

}  // namespace sonorin
