#pragma once
// The English grapheme-to-phoneme model: one word that no lexicon knows becomes a list of
// phoneme strings through an encoder/decoder pair run on the CPU, decoded greedily. Its
// three files ("g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") lie in the
// synthesis cache's "Models"/"kokoro" folder. One instance per process; its operations run
// one at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

class G2PModel {
public:
    class G2PModelError : public std::runtime_error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(const std::string& detail);
        static G2PModelError modelLoadFailed(const std::string& detail);
        static G2PModelError encoderPredictionFailed();
        static G2PModelError decoderPredictionFailed();
        Kind kind() const { return kind_; }

    private:
        G2PModelError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    static constexpr const char* vocabFileName = "g2p_vocab.json";
    static constexpr const char* encoderFileName = "G2PEncoder.mlmodelc";
    static constexpr const char* decoderFileName = "G2PDecoder.mlmodelc";
    static constexpr int maxDecodeSteps = 64;

    static G2PModel& shared();

    // The word's phonemes, or none (nothing decoded; or, with "CI" set, a failed load).
    // Loads on first use. The word is used as given.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);
    // Loads the vocabulary and both models now unless they are loaded.
    void ensureModelsAvailable();
    // The load itself: returns at once when loaded; throws G2PModelError, file-system,
    // JSON and model-loading errors.
    void loadIfNeeded();
    // Forgets everything loaded, so that the next call reads the files again (a test
    // process loads several model sets in turn).
    void unload();

private:
    G2PModel();
    void loadLocked();

    std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<platform::ml::Model> encoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
};

}  // namespace sonorin
