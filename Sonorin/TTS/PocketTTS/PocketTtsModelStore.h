#pragma once
// Everything PocketTTS loads for one language pack: the models of the chosen precision
// and placement, their output names, the constants, the preset voices asked for so
// far, and on demand the Mimi encoder. A serialized object: one operation at a time.
// A load either completes or leaves the store as it was (nothing half-loaded).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsKeys.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsStateEngine.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

namespace sonorin {

class PocketTtsModelStore {
public:
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement);

    void loadIfNeeded();

    PocketTtsStateModels stateModels() const;
    PocketTtsModel condStep() const;
    PocketTtsModel condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    PocketTtsModel flowlmStep() const;
    PocketTtsModel flowDecoder() const;
    PocketTtsModel mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;
    PocketTtsVoiceData voiceData(const std::string& voice);
    void loadMimiEncoderIfNeeded();
    PocketTtsModel mimiEncoder() const;
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }

private:
    struct Loaded;
    Loaded loadStatePipeline(const std::filesystem::path& languageRoot) const;

    AppLogger logger_{"com.sonorin.tts", "PocketTtsModelStore"};
    mutable std::mutex mutex_;
    PocketTtsModel condStepModel_, condPrefillModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_,
        mimiEncoderModel_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_, condPrefillLayerKeys_, flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsLanguage language_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
};

}  // namespace sonorin
