/*
 * G2PModel is one shared instance that loads its vocabulary and two CPU-only models from the
 * kokoro folder on first use; unload drops them. Every public call locks `mutex_`; loadLocked
 * expects the lock to be held already. phonemize maps a word's characters to ids framed by BOS and
 * EOS and runs the encoder once. It then calls the decoder greedily, step by step, with the whole
 * sequence so far until EOS or maxDecodeSteps, and maps the chosen ids back to phoneme strings.
 */
#include "Sonorin/TTS/Frontend/G2PModel.h"

#include "Sonorin/Shared/FileBounds.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

#include "Sonorin/TTS/Frontend/G2PDecoding.h"
#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using nlohmann::json;

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& detail) {
    return {Kind::vocabLoadFailed, std::string("Failed to load G2P ") + vocabFileName + ": " + detail};
}
G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + detail};
}
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "G2P encoder prediction failed."};
}
G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "G2P decoder prediction failed."};
}

namespace {

// Both unsigned and signed JSON integers are range-checked; floats, even 3.0, are not int32 here.
bool isInt32(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

// A decimal id key with an optional sign, within 32 bits.
std::optional<std::int32_t> parseIdKey(std::string_view key) {
    // One leading '+' is dropped, so "+12" gives 12 and "++1" fails. from_chars accepts "-5", but
    // the whole key must be consumed, so "7a" fails.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty() || key.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

}  // namespace

G2PModel::G2PModel() : logger_("com.sonorin.tts", "G2PModel") {}

G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

// The token ids go back to 1, 2 and 3, so a later load whose file lacks those keys starts from
// these values.
void G2PModel::unload() {
    std::lock_guard lock(mutex_);
    graphemeToId_.reset();
    idToPhoneme_.reset();
    bosTokenId_ = 1;
    eosTokenId_ = 2;
    unkTokenId_ = 3;
    encoder_.reset();
    decoder_.reset();
}

void G2PModel::ensureModelsAvailable() { loadIfNeeded(); }

void G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void G2PModel::loadLocked() {
    // The early return checks the grapheme map and both models. If a model file was missing last
    // time, the whole vocabulary is read again.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = g2pdecoding::modelFolder();
    const fs::path vocabPath = folder / vocabFileName;
    if (!fs::exists(vocabPath)) {
        throw G2PModelError::vocabLoadFailed(std::string(vocabFileName) + " not found at " + vocabPath.string());
    }
    const json root = platform::parseBoundedJson(ttstext::readFile(vocabPath), filebounds::vocabularyJson, vocabPath);

    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!root.is_object()) throw invalid();
    const auto graphemes = root.find("grapheme_to_id");
    const auto phonemes = root.find("id_to_phoneme");
    if (graphemes == root.end() || !graphemes->is_object() || phonemes == root.end() || !phonemes->is_object()) {
        throw invalid();
    }
    // Every id goes to the models as a signed 32-bit integer: a wider one makes the file invalid.
    std::unordered_map<std::string, std::int32_t> g2i;
    for (const auto& [key, value] : graphemes->items()) {
        if (!isInt32(value)) throw invalid();
        // Keys are NFC-normalised, and keys that are not one character after that are skipped
        // without error. When two keys normalise alike, the one iterated later wins.
        const std::string character = ttstext::nfc(key);
        if (ttstext::characters(character).size() != 1) continue;
        g2i[character] = value.get<std::int32_t>();
    }
    std::unordered_map<std::int32_t, std::string> i2p;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        // Non-numeric keys are skipped, but every value must still be a string or the whole file
        // is rejected.
        if (const auto id = parseIdKey(key)) i2p[*id] = value.get<std::string>();
    }
    // The special ids are checked before anything is stored, so a numeric id outside int32 leaves
    // the previous maps in place. Floats pass this check but are ignored by readId.
    for (const char* name : {"bos_token_id", "eos_token_id", "unk_token_id"}) {
        const auto it = root.find(name);
        if (it != root.end() && it->is_number() && !isInt32(*it) && !it->is_number_float()) throw invalid();
    }
    graphemeToId_ = std::move(g2i);
    idToPhoneme_ = std::move(i2p);
    // An absent or non-int32 key keeps the current id: the defaults 1, 2 and 3, or whatever an
    // earlier load set.
    const auto readId = [&](const char* name, std::int32_t& target) {
        const auto it = root.find(name);
        if (it != root.end() && isInt32(*it)) target = it->get<std::int32_t>();
    };
    readId("bos_token_id", bosTokenId_);
    readId("eos_token_id", eosTokenId_);
    readId("unk_token_id", unkTokenId_);
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    const fs::path encoderPath = folder / encoderFileName;
    const fs::path decoderPath = folder / decoderFileName;
    // Both paths are checked before either model is loaded, but the vocabulary assigned above is
    // kept when this throws.
    for (const fs::path& path : {encoderPath, decoderPath}) {
        if (!fs::exists(path)) {
            throw G2PModelError::modelLoadFailed(path.filename().string() + " not found at " + path.string());
        }
    }
    encoder_ = g2pdecoding::loadCpuOnly(encoderPath);
    decoder_ = g2pdecoding::loadCpuOnly(decoderPath);
    logger_.info("Loaded G2P CoreML models");
}

// The lock is held for the whole call, so concurrent calls run one after another. In CI any load
// failure returns nullopt; elsewhere it is rethrown.
std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        if (!g2pdecoding::runningInCi()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // "cat" becomes [bos, id(c), id(a), id(t), eos], with unkTokenId_ for any character missing
    // from the vocabulary.
    std::vector<std::int32_t> inputIds{bosTokenId_};
    for (const std::string_view character : ttstext::characters(word)) {
        const auto it = graphemeToId_->find(ttstext::nfc(character));
        inputIds.push_back(it == graphemeToId_->end() ? unkTokenId_ : it->second);
    }
    inputIds.push_back(eosTokenId_);

    ml::MultiArray hidden;
    try {
        const auto out = encoder_->prediction(
            ml::DictionaryFeatureProvider({{"input_ids", g2pdecoding::int32Row(inputIds)}}));
        const auto value = out.featureValue("encoder_hidden_states");
        if (!value || !value->multiArrayValue()) throw G2PModelError::encoderPredictionFailed();
        hidden = *value->multiArrayValue();
    } catch (const std::exception&) {
        throw G2PModelError::encoderPredictionFailed();
    }

    // Each step feeds the decoder the whole sequence so far, starting from BOS alone.
    std::vector<std::int32_t> sequence{bosTokenId_};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const std::size_t length = sequence.size();
        std::vector<std::int32_t> positions(length);
        // Positions start at 2, so a sequence of length 3 gets [2, 3, 4].
        for (std::size_t i = 0; i < length; ++i) positions[i] = static_cast<std::int32_t>(i + 2);
        ml::MultiArray mask({1, length, length}, ml::MultiArrayDataType::float32);
        float* m = mask.data<float>();
        // Entries above the diagonal get -10000, so no position sees later ones: length 2 gives
        // [[0, -10000], [0, 0]].
        for (std::size_t r = 0; r < length; ++r) {
            for (std::size_t c = 0; c < length; ++c) m[r * length + c] = c > r ? -10000.0f : 0.0f;
        }
        std::optional<std::int64_t> choice;
        try {
            const auto out = decoder_->prediction(ml::DictionaryFeatureProvider({
                {"decoder_input_ids", g2pdecoding::int32Row(sequence)},
                {"encoder_hidden_states", hidden},
                {"position_ids", g2pdecoding::int32Row(positions)},
                {"causal_mask", mask},
            }));
            const auto value = out.featureValue("logits");
            // Passing `length` as rows makes greedyPick read the logits of the newest position.
            if (value && value->multiArrayValue()) choice = g2pdecoding::greedyPick(*value->multiArrayValue(), length);
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        // A logits array without the row of the last position cannot be read.
        if (!choice) throw G2PModelError::decoderPredictionFailed();
        // EOS is not appended. If maxDecodeSteps runs out first, the sequence ends without it.
        if (*choice == eosTokenId_) break;
        sequence.push_back(static_cast<std::int32_t>(*choice));
    }

    std::vector<std::string> phonemes;
    for (const std::int32_t id : sequence) {
        // Id 0 and the special ids are dropped, as is any id without an entry in idToPhoneme_.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto it = idToPhoneme_->find(id);
        if (it != idToPhoneme_->end()) phonemes.push_back(it->second);
    }
    // If nothing is left, for example when the first step chose EOS, the result is nullopt rather
    // than an empty list.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace sonorin
