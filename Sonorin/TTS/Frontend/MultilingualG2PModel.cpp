/*
 * Looks languages up in one table and runs the byte-level encoder/decoder pair. phonemize holds
 * the mutex for the whole call and loads both models on first use. It encodes the language prefix
 * plus the word as shifted byte ids and runs the encoder once. It then calls the decoder once per
 * output token, greedily, until the end token or maxDecodeSteps. The generated byte tokens are
 * decoded back into UTF-8 characters. unload clears both models under the same mutex, so the next
 * call reloads them.
 */
#include "Sonorin/TTS/Frontend/MultilingualG2PModel.h"

#include <filesystem>

#include "Sonorin/TTS/Frontend/G2PDecoding.h"
#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// One row per language: its enum value, its model language code, and the two-character voice-name
// prefixes mapping to it.
struct LanguageRow {
    MultilingualG2PLanguage language;
    std::string_view raw;
    std::string_view voicePrefixes[2];
};

constexpr LanguageRow kLanguages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

}  // namespace

std::string_view toRaw(MultilingualG2PLanguage language) {
    for (const auto& row : kLanguages) {
        if (row.language == language) return row.raw;
    }
    // Every enumerator has a row, so the empty view comes back only for a value outside the enum's
    // cases.
    return {};
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRaw(std::string_view raw) {
    for (const auto& row : kLanguages) {
        if (row.raw == raw) return row.language;
    }
    return std::nullopt;
}

// For example french gives "<fra>: ", which phonemize puts before the word.
std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(toRaw(language)) + ">: "; }

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
    // Compares whole characters, not bytes; for example "ff_siwis" gives head "ff" and so french,
    // while a name of fewer than two characters gives none.
    const auto characters = ttstext::characters(voice);
    if (characters.size() < 2) return std::nullopt;
    const std::string head = std::string(characters[0]) + std::string(characters[1]);
    for (const auto& row : kLanguages) {
        for (const auto p : row.voicePrefixes) {
            if (p == head) return row.language;
        }
    }
    return std::nullopt;
}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + detail};
}
MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
}
MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.sonorin.tts", "MultilingualG2PModel") {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

void MultilingualG2PModel::unload() {
    std::lock_guard lock(mutex_);
    encoder_.reset();
    decoder_.reset();
}

void MultilingualG2PModel::ensureModelsAvailable() { loadIfNeeded(); }

void MultilingualG2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// Caller must hold mutex_. Both files are checked before either is loaded, so a missing file
// throws modelLoadFailed naming it without replacing a loaded model. If only one model is set,
// both are loaded again.
void MultilingualG2PModel::loadLocked() {
    if (encoder_ && decoder_) return;
    const fs::path folder = g2pdecoding::modelFolder();
    const fs::path encoderPath = folder / encoderFileName;
    const fs::path decoderPath = folder / decoderFileName;
    for (const fs::path& path : {encoderPath, decoderPath}) {
        if (!fs::exists(path)) {
            throw MultilingualG2PError::modelLoadFailed(path.filename().string() + " not found at " + path.string());
        }
    }
    encoder_ = g2pdecoding::loadCpuOnly(encoderPath);
    decoder_ = g2pdecoding::loadCpuOnly(decoderPath);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Outside CI the load error reaches the caller; in CI the word only gets no pronunciation.
        if (!g2pdecoding::runningInCi()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string text = prefix(language) + std::string(word);
    std::vector<std::int32_t> inputIds;
    inputIds.reserve(text.size());
    // Each UTF-8 byte b becomes id b + byteOffset, so ids below 3 stay with the special tokens;
    // for example "<" (byte 60) becomes 63.
    for (const char c : text) inputIds.push_back(static_cast<std::int32_t>(static_cast<unsigned char>(c)) + byteOffset);
    // The all-ones mask covers every input id and serves both the encoder and each decoder step.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const ml::MultiArray attention = g2pdecoding::int32Row(ones);

    ml::MultiArray hidden;
    try {
        const auto out = encoder_->prediction(ml::DictionaryFeatureProvider({
            {"input_ids", g2pdecoding::int32Row(inputIds)},
            {"attention_mask", attention},
        }));
        const auto value = out.featureValue("last_hidden_state");
        if (!value || !value->multiArrayValue()) throw MultilingualG2PError::encoderPredictionFailed();
        hidden = *value->multiArrayValue();
    } catch (const std::exception&) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }

    // Decoding starts from the pad id, and the whole sequence so far is fed at every step, so each
    // step's input grows by one id.
    std::vector<std::int32_t> decoderInput{padTokenId};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        std::optional<std::int64_t> choice;
        try {
            const auto out = decoder_->prediction(ml::DictionaryFeatureProvider({
                {"decoder_input_ids", g2pdecoding::int32Row(decoderInput)},
                {"encoder_hidden_states", hidden},
                {"encoder_attention_mask", attention},
            }));
            const auto value = out.featureValue("logits");
            if (value && value->multiArrayValue()) {
                choice = g2pdecoding::greedyPick(*value->multiArrayValue(), decoderInput.size());
            }
        } catch (const std::exception&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        // A decoder result without logits, or with no pick, ends the whole call with an error.
        if (!choice) throw MultilingualG2PError::decoderPredictionFailed();
        // The end token is not kept. Without one, the loop stops after maxDecodeSteps ids.
        if (*choice == eosTokenId) break;
        decoderInput.push_back(static_cast<std::int32_t>(*choice));
    }

    std::string bytes;
    // Starts at 1 to skip the leading pad. Ids outside byteOffset..255 + byteOffset (3..258) are
    // special tokens and are dropped.
    for (std::size_t i = 1; i < decoderInput.size(); ++i) {
        const std::int32_t id = decoderInput[i];
        if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // Bytes split inside a multi-byte character, or no bytes at all, give none rather than broken
    // text.
    if (bytes.empty() || !ttstext::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> characters;
    for (const std::string_view character : ttstext::characters(bytes)) {
        if (ttstext::trimBlanks(character).empty()) continue;
        characters.emplace_back(character);
    }
    return characters;
}

}  // namespace sonorin
