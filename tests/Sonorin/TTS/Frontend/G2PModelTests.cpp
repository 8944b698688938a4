// The English and multilingual grapheme-to-phoneme models over substitute encoders and
// decoders that record their inputs and emit scripted ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>

#include "Sonorin/TTS/Frontend/G2PModel.h"
#include "Sonorin/TTS/Frontend/MultilingualG2PModel.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;

namespace {

// What the substitute models saw and what the decoder answers.
struct Script {
    // Every predict closure locks this before it reads or writes any field.
    std::mutex mutex;
    std::vector<std::vector<std::int32_t>> encoderInputs;
    std::vector<std::vector<std::int32_t>> decoderInputs;
    std::vector<std::vector<std::int32_t>> positions;
    std::vector<std::vector<float>> masks;
    std::vector<std::int32_t> attentionSeen;
    std::vector<std::int64_t> ids;  // the decoder's choice per step; past the end: `after`
    std::int64_t after = -1;         // -1: end of sequence
    // This sets the last dimension of the logits; every scripted id must be below it.
    std::int64_t vocabulary = 300;
    // The decoder answers with this once `ids` is used up and `after` is negative. Tests that
    // change the model's end id set it to match.
    std::int64_t eos = 2;
    // Cleared when a decoder call receives an `encoder_hidden_states` array whose data pointer
    // differs from the latest encoder output. It shows whether the encoder result is handed to the
    // decoder as is.
    bool hiddenIsSame = true;
    // The latest encoder output, kept so the decoder can compare data pointers against it.
    ml::MultiArray hidden;
};

ml::MultiArray arrayOf(const ml::FeatureProvider& in, const char* name) { return *in.featureValue(name)->multiArrayValue(); }

// Reads every element through `value(i)` in flat order and converts it to int32, whatever the
// array's stored type.
std::vector<std::int32_t> readInts(const ml::FeatureProvider& in, const char* name) {
    const ml::MultiArray a = arrayOf(in, name);
    std::vector<std::int32_t> out(a.count());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(a.value(i));
    return out;
}

// Builds a substitute encoder. It takes `input_ids` [1, -1], plus an `attention_mask` when
// multilingual, and outputs [1, length, 4] under the given name. Each prediction records the ids,
// appends the mask values flat to `attentionSeen`, and stores its output in `hidden` for the
// decoder's pointer check.
ml::SubstituteModel encoderModel(Script& s, const char* outputName, bool multilingual) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("input_ids", {1, -1}, ml::MultiArrayDataType::int32)};
    if (multilingual) m.description.inputs.push_back(ml::multiArrayFeature("attention_mask", {1, -1}, ml::MultiArrayDataType::int32));
    m.description.outputs = {ml::multiArrayFeature(outputName, {1, -1, 4})};
    m.predict = [&s, outputName, multilingual](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        std::lock_guard lock(s.mutex);
        s.encoderInputs.push_back(readInts(in, "input_ids"));
        if (multilingual) {
            const auto mask = readInts(in, "attention_mask");
            s.attentionSeen.insert(s.attentionSeen.end(), mask.begin(), mask.end());
        }
        s.hidden = ml::MultiArray({1, s.encoderInputs.back().size(), 4}, ml::MultiArrayDataType::float32);
        return ml::FeatureMap{{outputName, s.hidden}};
    };
    return m;
}

// Builds a substitute decoder. The English form takes `position_ids` and a float `causal_mask` [1,
// L, L]; the multilingual form takes `encoder_attention_mask` instead. Each call is one greedy
// step. It records the inputs and scores the scripted id on the last row of the logits.
ml::SubstituteModel decoderModel(Script& s, bool multilingual) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("decoder_input_ids", {1, -1}, ml::MultiArrayDataType::int32),
                            ml::multiArrayFeature("encoder_hidden_states", {1, -1, 4})};
    if (multilingual) {
        m.description.inputs.push_back(ml::multiArrayFeature("encoder_attention_mask", {1, -1}, ml::MultiArrayDataType::int32));
    } else {
        m.description.inputs.push_back(ml::multiArrayFeature("position_ids", {1, -1}, ml::MultiArrayDataType::int32));
        m.description.inputs.push_back(ml::multiArrayFeature("causal_mask", {1, -1, -1}));
    }
    m.description.outputs = {ml::multiArrayFeature("logits", {1, -1, -1})};
    m.predict = [&s, multilingual](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        std::lock_guard lock(s.mutex);
        const auto ids = readInts(in, "decoder_input_ids");
        s.decoderInputs.push_back(ids);
        if (arrayOf(in, "encoder_hidden_states").dataPointer() != s.hidden.dataPointer()) {
            s.hiddenIsSame = false;
        }
        if (!multilingual) {
            s.positions.push_back(readInts(in, "position_ids"));
            const ml::MultiArray mask = arrayOf(in, "causal_mask");
            std::vector<float> values(mask.count());
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(mask.value(i));
            s.masks.push_back(values);
        }
        const std::size_t step = s.decoderInputs.size() - 1;
        // The step is the number of calls so far minus one. For example, with ids {20, 0} and
        // after -1, steps 0 and 1 answer 20 and 0, and step 2 answers eos.
        const std::int64_t choice = step < s.ids.size() ? s.ids[step] : (s.after < 0 ? s.eos : s.after);
        const std::size_t length = ids.size();
        ml::MultiArray logits({1, length, static_cast<std::size_t>(s.vocabulary)}, ml::MultiArrayDataType::float32);
        // Every logit starts at -1. Earlier rows give 100 to id 5, so a caller that read any row
        // but the last would emit 5 and fail the tests.
        logits.fill(-1.0);
        // Earlier rows score a different id: only the last row may be read.
        for (std::size_t r = 0; r + 1 < length; ++r) logits.setValue({0, r, 5}, 100.0);
        logits.setValue({0, length - 1, static_cast<std::size_t>(choice)}, 10.0);
        return ml::FeatureMap{{"logits", logits}};
    };
    return m;
}

// Exercises the parser: a two-character key "ab", a precomposed "é", and phoneme keys "+22" and
// "x". The first test expects id 22 to read out as "t". Ids 0 and 3 have phonemes, yet the tests
// expect them to be dropped.
const char* kVocab = R"({
  "grapheme_to_id": {"c": 10, "a": 11, "t": 12, "\u00e9": 13, "ab": 99},
  "id_to_phoneme": {"20": "k", "21": "\u00e6", "+22": "t", "x": "skip", "0": "zero", "3": "unk"},
  "bos_token_id": 1, "eos_token_id": 2
})";

class G2PModelTest : public ::testing::Test {
protected:
    // CI is unset so the CI rule stays off, and both shared models are unloaded so each test loads
    // from the files it writes. Model files go under cacheHome/sonorin/Models/kokoro.
    void SetUp() override {
        home.setEnv("CI", std::nullopt);
        G2PModel::shared().unload();
        MultilingualG2PModel::shared().unload();
        folder = home.cacheHome() / "sonorin" / "Models" / "kokoro";
    }
    // Unloading again keeps models loaded from this temporary home out of later tests.
    void TearDown() override {
        G2PModel::shared().unload();
        MultilingualG2PModel::shared().unload();
    }
    // The bundles written here name the substitute keys that the members below register.
    void writeEnglish(const std::string& vocab = kVocab) {
        testsupport::writeFile(folder / "g2p_vocab.json", vocab);
        testsupport::writeSubstituteModel(folder / "G2PEncoder.mlmodelc", "tts-g2p-encoder");
        testsupport::writeSubstituteModel(folder / "G2PDecoder.mlmodelc", "tts-g2p-decoder");
    }
    void writeMultilingual() {
        testsupport::writeSubstituteModel(folder / "MultilingualG2PEncoder.mlmodelc", "tts-mg2p-encoder");
        testsupport::writeSubstituteModel(folder / "MultilingualG2PDecoder.mlmodelc", "tts-mg2p-decoder");
    }

    // Records the compute units of every load.
    ml::SubstituteModelFactory loading(ml::SubstituteModel model) {
        // The factory runs once per model load and records that load's compute units.
        return [this, model](const ml::ModelConfiguration& configuration) {
            units.push_back(configuration.computeUnits);
            return model;
        };
    }

    // Members are built in declaration order. `script` and `units` come before the substitute
    // registrations whose closures hold references to them, so they exist first and are destroyed
    // last.
    testsupport::TempHome home;
    fs::path folder;
    Script script;
    std::vector<ml::ComputeUnits> units;
    // The English encoder names its output `encoder_hidden_states`; the multilingual encoder names
    // it `last_hidden_state`.
    testsupport::ScopedSubstituteModel encoder{"tts-g2p-encoder", loading(encoderModel(script, "encoder_hidden_states", false))};
    testsupport::ScopedSubstituteModel decoder{"tts-g2p-decoder", loading(decoderModel(script, false))};
    testsupport::ScopedSubstituteModel mencoder{"tts-mg2p-encoder", loading(encoderModel(script, "last_hidden_state", true))};
    testsupport::ScopedSubstituteModel mdecoder{"tts-mg2p-decoder", loading(decoderModel(script, true))};
};

}  // namespace

TEST_F(G2PModelTest, EncodesCharactersDecodesGreedilyAndReadsOutKnownPhonemes) {
    writeEnglish();
    // 0, unk (3) and 40 (no phoneme) vanish from the result.
    script.ids = {20, 0, 21, 3, 40, 22};
    // "e" + combining acute is the same character as the precomposed key; "x" is unknown.
    const auto phonemes = G2PModel::shared().phonemize("cate\u0301x");
    ASSERT_TRUE(phonemes.has_value());
    EXPECT_EQ(*phonemes, (std::vector<std::string>{"k", "\u00e6", "t"}));
    ASSERT_EQ(script.encoderInputs.size(), 1u);
    // The encoder ids are bos 1, then c, a, t and the composed é (13), then unk 3 for "x", then
    // eos 2.
    EXPECT_EQ(script.encoderInputs[0], (std::vector<std::int32_t>{1, 10, 11, 12, 13, 3, 2}));
    // Six scripted steps plus a seventh that answers eos make seven decoder calls. Each call feeds
    // bos plus every id emitted before it.
    ASSERT_EQ(script.decoderInputs.size(), 7u);
    EXPECT_EQ(script.decoderInputs[2], (std::vector<std::int32_t>{1, 20, 0}));
    // Positions are the index plus 2, so a three-id input gets 2, 3, 4.
    EXPECT_EQ(script.positions[2], (std::vector<std::int32_t>{2, 3, 4}));
    // The 3×3 mask, row-major, is 0 on and below the diagonal and -10000 above it.
    EXPECT_EQ(script.masks[2], (std::vector<float>{0, -10000, -10000, 0, 0, -10000, 0, 0, 0}));
    EXPECT_TRUE(script.hiddenIsSame);
    // Each model loads exactly once, and both with CPU-only compute units.
    EXPECT_EQ(units, std::vector<ml::ComputeUnits>(2, ml::ComputeUnits::cpuOnly));
}

TEST_F(G2PModelTest, EdgeCasesOfTheDecoderLoop) {
    writeEnglish();
    // An empty word still runs: [bos, eos]; eos at once gives no value.
    EXPECT_FALSE(G2PModel::shared().phonemize("").has_value());
    EXPECT_EQ(script.encoderInputs.back(), (std::vector<std::int32_t>{1, 2}));
    // Only one decoder call is made, and it answers eos.
    EXPECT_EQ(script.decoderInputs.size(), 1u);

    // A decoder that never ends stops after 64 generated ids.
    script.decoderInputs.clear();
    // Past the empty `ids`, every step answers 20 ("k"), so only the 64-step limit ends the loop.
    script.after = 20;
    const auto endless = G2PModel::shared().phonemize("ab");
    ASSERT_TRUE(endless.has_value());
    EXPECT_EQ(endless->size(), 64u);
    EXPECT_EQ(script.decoderInputs.size(), 64u);
    // The two-character key "ab" was skipped: "b" is unk.
    EXPECT_EQ(script.encoderInputs.back(), (std::vector<std::int32_t>{1, 11, 3, 2}));
}

TEST_F(G2PModelTest, FileIdsReplaceDefaultsAndTiesGoToTheLowestId) {
    writeEnglish(R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"7": "p", "8": "q"},
                     "bos_token_id": 40, "eos_token_id": 8, "unk_token_id": "no"})");
    // The file makes 8 the end id, so the substitute must answer 8 once its script runs out.
    script.eos = 8;
    script.ids = {7, 2};  // 2 is no longer the end of sequence; it has no phoneme
    EXPECT_EQ(G2PModel::shared().phonemize("a"), (std::vector<std::string>{"p"}));
    EXPECT_EQ(script.encoderInputs.back(), (std::vector<std::int32_t>{40, 5, 8}));
    // The last decoder call starts with the file's bos 40 and carries 7 and 2. The 2 is emitted
    // but has no phoneme, so it does not appear in the result.
    EXPECT_EQ(script.decoderInputs.back(), (std::vector<std::int32_t>{40, 7, 2}));
}

TEST_F(G2PModelTest, LoadFailuresAndTheCiRule) {
    const std::string vocabPath = (folder / "g2p_vocab.json").string();
    try {
        G2PModel::shared().phonemize("cat");
        FAIL();
    } catch (const G2PModel::G2PModelError& e) {
        EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
        // Nothing is written yet, so loading fails at the vocabulary, and the message names the
        // file and its full path.
        EXPECT_EQ(std::string(e.what()), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabPath);
    }
    {
        // An empty CI value still switches on the CI rule. phonemize then returns none and logs,
        // but ensureModelsAvailable still throws.
        home.setEnv("CI", "");
        testsupport::LogCapture log;
        EXPECT_FALSE(G2PModel::shared().phonemize("cat").has_value());
        EXPECT_TRUE(log.contains("G2P unavailable in CI, returning nil for word: cat"));
        EXPECT_THROW(G2PModel::shared().ensureModelsAvailable(), G2PModel::G2PModelError);
        home.setEnv("CI", std::nullopt);
    }
    // Cases: a top-level array, a missing grapheme table, a string id, a non-string phoneme, and
    // an id of 4294967296, which is 2^32 and out of 32-bit range. Each must give the same
    // structure error.
    const char* malformed[] = {
        "[1, 2]",
        R"({"id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})",
        R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})",
    };
    for (const char* vocab : malformed) {
        testsupport::writeFile(folder / "g2p_vocab.json", vocab);
        try {
            G2PModel::shared().loadIfNeeded();
            ADD_FAILURE() << vocab;
        } catch (const G2PModel::G2PModelError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to load G2P g2p_vocab.json: invalid JSON structure") << vocab;
        }
    }
    testsupport::writeFile(folder / "g2p_vocab.json", "{not json");
    // Text that does not parse throws the JSON library's own exception, not a G2PModelError.
    EXPECT_THROW(G2PModel::shared().loadIfNeeded(), nlohmann::json::exception);

    // Vocabulary present, models missing: the encoder is named; then present again, it loads.
    testsupport::writeFile(folder / "g2p_vocab.json", kVocab);
    try {
        G2PModel::shared().loadIfNeeded();
        FAIL();
    } catch (const G2PModel::G2PModelError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                                             (folder / "G2PEncoder.mlmodelc").string());
    }
    writeEnglish();
    EXPECT_NO_THROW(G2PModel::shared().loadIfNeeded());
    // Loaded: the files are not read again.
    fs::remove_all(folder);
    script.ids = {20};
    // The folder has been deleted, but the loaded models and vocabulary still answer.
    EXPECT_EQ(G2PModel::shared().phonemize("c"), (std::vector<std::string>{"k"}));
}

TEST_F(G2PModelTest, PredictionFailuresAreTheModelsOwnErrors) {
    writeEnglish();
    // This encoder returns no outputs, which must surface as an encoder prediction failure.
    ml::SubstituteModel broken;
    broken.description.inputs = {ml::multiArrayFeature("input_ids", {1, -1}, ml::MultiArrayDataType::int32)};
    broken.predict = [](const ml::FeatureProvider&, const ml::StateBuffers*) { return ml::FeatureMap{}; };
    {
        // Registers the broken encoder under a new key and points the encoder bundle at it.
        testsupport::ScopedSubstituteModel replace("tts-g2p-broken-encoder", broken);
        testsupport::writeSubstituteModel(folder / "G2PEncoder.mlmodelc", "tts-g2p-broken-encoder");
        try {
            G2PModel::shared().phonemize("cat");
            FAIL();
        } catch (const G2PModel::G2PModelError& e) {
            EXPECT_EQ(std::string(e.what()), "G2P encoder prediction failed.");
        }
    }
    // The encoder loaded in the block above is still held, so unloading forces a reload from the
    // rewritten bundles.
    G2PModel::shared().unload();
    testsupport::writeSubstituteModel(folder / "G2PEncoder.mlmodelc", "tts-g2p-encoder");
    ml::SubstituteModel throwing = decoderModel(script, false);
    // An exception thrown inside the decoder must come out as a G2PModelError with a fixed
    // message.
    throwing.predict = [](const ml::FeatureProvider&, const ml::StateBuffers*) -> ml::FeatureMap {
        throw std::runtime_error("boom");
    };
    testsupport::ScopedSubstituteModel replace("tts-g2p-throwing-decoder", throwing);
    testsupport::writeSubstituteModel(folder / "G2PDecoder.mlmodelc", "tts-g2p-throwing-decoder");
    try {
        G2PModel::shared().phonemize("cat");
        FAIL();
    } catch (const G2PModel::G2PModelError& e) {
        EXPECT_EQ(std::string(e.what()), "G2P decoder prediction failed.");
    }
}

TEST(MultilingualG2PLanguage, RawValuesPrefixesAndVoices) {
    // The prefix is 10 bytes long. Raw values must match exactly, including case, and every case
    // must round-trip.
    EXPECT_EQ(prefix(MultilingualG2PLanguage::americanEnglish), "<eng-us>: ");
    EXPECT_EQ(prefix(MultilingualG2PLanguage::americanEnglish).size(), 10u);
    EXPECT_EQ(multilingualG2PLanguageFromRaw("por-bz"), MultilingualG2PLanguage::brazilianPortuguese);
    EXPECT_FALSE(multilingualG2PLanguageFromRaw("por").has_value());
    EXPECT_FALSE(multilingualG2PLanguageFromRaw("ENG-US").has_value());
    for (const auto language : multilingualg2planguage::allCases) {
        EXPECT_EQ(multilingualG2PLanguageFromRaw(toRaw(language)), language);
    }
    struct Row {
        const char* voice;
        std::optional<MultilingualG2PLanguage> language;
    };
    // The rows expect the first letter to pick the language. A single letter, an uppercase letter
    // or an unknown letter gives none.
    const Row rows[] = {{"af_heart", MultilingualG2PLanguage::americanEnglish},
                        {"zm_yunxi", MultilingualG2PLanguage::mandarinChinese},
                        {"bm", MultilingualG2PLanguage::britishEnglish},
                        {"a", std::nullopt},
                        {"Af_heart", std::nullopt},
                        {"xx_voice", std::nullopt},
                        {"", std::nullopt}};
    for (const Row& row : rows) EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice(row.voice), row.language) << row.voice;
}

TEST_F(G2PModelTest, MultilingualSendsPrefixedBytesAndReturnsCharacters) {
    writeMultilingual();
    script.eos = 1;
    // "ɪ" (two bytes) then a space, 0, 2 and 300 (no byte), "a".
    script.ids = {0xC9 + 3, 0xAA + 3, ' ' + 3, 0, 2, 299, 'a' + 3};
    const auto out = MultilingualG2PModel::shared().phonemize("", MultilingualG2PLanguage::americanEnglish);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (std::vector<std::string>{"\u026A", "a"}));
    std::vector<std::int32_t> expected;
    for (char c : std::string("<eng-us>: ")) expected.push_back(c + 3);
    // The empty word adds nothing, so the encoder sees only the language prefix, each byte plus 3.
    EXPECT_EQ(script.encoderInputs.back(), expected);
    EXPECT_EQ(script.attentionSeen, std::vector<std::int32_t>(10, 1));
    // Decoding starts from id 0 alone, and end of sequence is 1, set through `script.eos` above.
    EXPECT_EQ(script.decoderInputs.front(), (std::vector<std::int32_t>{0}));
    EXPECT_TRUE(script.hiddenIsSame);
    EXPECT_EQ(units, std::vector<ml::ComputeUnits>(2, ml::ComputeUnits::cpuOnly));

    // Only blanks: an empty list, not none. End at once: none. Invalid UTF-8: none.
    script.decoderInputs.clear();
    // The decoded text is split into characters with blanks dropped. Only blanks gives an empty
    // list, while an immediate eos or bytes that are not valid UTF-8 give none.
    script.ids = {' ' + 3, '\t' + 3};
    EXPECT_EQ(MultilingualG2PModel::shared().phonemize("x", MultilingualG2PLanguage::french), std::vector<std::string>{});
    script.decoderInputs.clear();
    script.ids = {};
    EXPECT_FALSE(MultilingualG2PModel::shared().phonemize("x", MultilingualG2PLanguage::french).has_value());
    script.decoderInputs.clear();
    script.ids = {0xFF + 3};
    EXPECT_FALSE(MultilingualG2PModel::shared().phonemize("x", MultilingualG2PLanguage::french).has_value());
    // Never ending: 128 steps.
    script.decoderInputs.clear();
    script.ids = {};
    // Every step answers 'a', so only the 128-step limit ends decoding.
    script.after = 'a' + 3;
    const auto endless = MultilingualG2PModel::shared().phonemize("x", MultilingualG2PLanguage::spanish);
    ASSERT_TRUE(endless.has_value());
    EXPECT_EQ(endless->size(), 128u);
}

TEST_F(G2PModelTest, MultilingualLoadFailuresAndTheCiRule) {
    try {
        MultilingualG2PModel::shared().phonemize("x", MultilingualG2PLanguage::hindi);
        FAIL();
    } catch (const MultilingualG2PError& e) {
        // The multilingual model needs no vocabulary file, so the first error names the missing
        // encoder bundle and its path.
        EXPECT_EQ(std::string(e.what()), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                             (folder / "MultilingualG2PEncoder.mlmodelc").string());
    }
    // With CI set to "true", phonemize returns none and logs, while ensureModelsAvailable still
    // throws.
    home.setEnv("CI", "true");
    testsupport::LogCapture log;
    EXPECT_FALSE(MultilingualG2PModel::shared().phonemize("x", MultilingualG2PLanguage::hindi).has_value());
    EXPECT_TRUE(log.contains("Multilingual G2P unavailable in CI, returning nil for word: x"));
    EXPECT_THROW(MultilingualG2PModel::shared().ensureModelsAvailable(), MultilingualG2PError);
}
