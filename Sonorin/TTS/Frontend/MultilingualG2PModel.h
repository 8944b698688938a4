#pragma once
// The multilingual grapheme-to-phoneme model: a word of one of nine languages, behind its
// language tag, enters a byte-level encoder/decoder as UTF-8 bytes and comes back as the
// characters of its pronunciation. Its two model folders lie beside the English model's
// files; one instance per process, operations one at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

namespace multilingualg2planguage {
inline constexpr std::array<MultilingualG2PLanguage, 9> allCases = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};
}

// The raw value, also the model's language code ("eng-us", ...).
std::string_view toRaw(MultilingualG2PLanguage language);
inline std::string_view charsiuCode(MultilingualG2PLanguage language) { return toRaw(language); }
// Exactly the nine raw values, case-sensitive.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRaw(std::string_view raw);
// "<" + raw value + ">: ".
std::string prefix(MultilingualG2PLanguage language);
// By the first two characters of a synthesis voice name ("af_heart" -> americanEnglish).
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

class MultilingualG2PError : public std::runtime_error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(const std::string& detail);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();
    Kind kind() const { return kind_; }

private:
    MultilingualG2PError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

class MultilingualG2PModel {
public:
    static constexpr const char* encoderFileName = "MultilingualG2PEncoder.mlmodelc";
    static constexpr const char* decoderFileName = "MultilingualG2PDecoder.mlmodelc";
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();

    // One string per character of the pronunciation (blank characters dropped); none for
    // an empty or invalid UTF-8 result, or, with "CI" set, a failed load.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);
    void ensureModelsAvailable();
    void loadIfNeeded();
    // Forgets the loaded models (tests load several sets in one process).
    void unload();

private:
    MultilingualG2PModel();
    void loadLocked();

    std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<platform::ml::Model> encoder_;
    std::shared_ptr<platform::ml::Model> decoder_;
};

}  // namespace sonorin
