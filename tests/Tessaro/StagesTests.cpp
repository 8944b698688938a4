// Logits filters, samplers, the Whisper tokenizer wrapper, the feature extractor (a real
// log-mel checked against numpy values) and the audio encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/CoreMLExtensions.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Inference/LogitsFilters.h"
#include "Tessaro/Inference/ModelStages.h"
#include "Tessaro/Inference/TokenSamplers.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Support/RunawayModel.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/WhisperErrorCapture.h"

using namespace tessaro;
using namespace tessarotest;
namespace ml = platform::ml;

namespace {

// A small vocabulary: text 0 ... 39, end 40, start 41, task tokens 44/45, no
// timestamps 49, timestamps 50 ... 59.
SpecialTokens small() {
    SpecialTokens s;
    s.endToken = 40;
    // Special ids start at the end token, so 40 ... 59 are special and the blank and timestamp
    // cases below treat only 0 ... 39 as text; whitespace 5 is the token the blank filter
    // suppresses along with the end token.
    s.specialTokenBegin = 40;
    s.startOfTranscriptToken = 41;
    s.englishToken = 42;
    s.translateToken = 44;
    s.transcribeToken = 45;
    s.noTimestampsToken = 49;
    s.timeTokenBegin = 50;
    s.whitespaceToken = 5;
    return s;
}
// Width of every test logits array, so ids from 60 up are out of range for the filters.
constexpr int V = 60;

// Builds a 1×1×width float16 array filled with one value; the filters write negative infinity into
// it in place.
ml::MultiArray logits(float value = 0.0f, std::size_t width = V) {
    return keelward::makeMultiArray({1, 1, width}, ml::MultiArrayDataType::float16, ml::Float16(value));
}

// Returns, in ascending order, the indices that hold negative infinity; NaN and positive infinity
// are not counted as suppressed.
std::vector<int> suppressed(const ml::MultiArray& l) {
    std::vector<int> out;
    for (std::size_t i = 0; i < l.count(); ++i)
        if (std::isinf(l.value(i)) && l.value(i) < 0) out.push_back(static_cast<int>(i));
    return out;
}

// Half-open range: range(50, 53) gives 50, 51, 52, and an empty vector when begin is not below
// end.
std::vector<int> range(int begin, int end) {
    std::vector<int> out;
    for (int i = begin; i < end; ++i) out.push_back(i);
    return out;
}

// Sorted union without duplicates, so expected lists match suppressed()'s ascending order even
// when parts overlap: join({49}, range(50, 52)) gives 49, 50, 51.
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

}  // namespace

TEST(LogitsFiltersTest, SuppressTokensAndBlank) {
    auto l = logits();
    // Ids -1, V and 1000 fall outside the 60-wide array and are skipped; only 3 and 7 end up
    // suppressed.
    SuppressTokensFilter({-1, 3, 7, V, 1000}).filterLogits(l, {});
    EXPECT_EQ(suppressed(l), (std::vector<int>{3, 7}));
    // Reads the raw half-precision bits: 0xFC00 is IEEE negative infinity, so suppression stores a
    // true -inf and not just a large negative value.
    auto* bits = reinterpret_cast<const std::uint16_t*>(l.dataPointer());
    EXPECT_EQ(bits[3], 0xFC00);

    // The blank filter with sample begin 3 acts only when exactly three tokens exist, the first
    // sampled position; there it suppresses whitespace 5 and end 40, and with 2 or 4 tokens it
    // does nothing.
    for (std::size_t count : {2u, 3u, 4u}) {
        auto b = logits();
        SuppressBlankFilter(small(), 3).filterLogits(b, std::vector<int>(count, 1));
        EXPECT_EQ(suppressed(b), (count == 3 ? std::vector<int>{5, 40} : std::vector<int>{})) << count;
    }
}

TEST(LogitsFiltersTest, LanguageFilter) {
    auto l = logits();
    // Allowed languages 42, 43, 58, logits dimension 50, sample begin 1; one token {41} meets the
    // sample begin, so every id below 50 except 42 and 43 is suppressed, and 58, above the
    // dimension, changes nothing.
    LanguageLogitsFilter filter({42, 43, 58}, 50, 1);
    filter.filterLogits(l, {41});
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i)
        if (i != 42 && i != 43) expected.push_back(i);
    EXPECT_EQ(suppressed(l), expected);  // 50 ... 59 lie beyond logitsDim: untouched
    auto untouched = logits();
    // With sample begin 2 and only one token the filter leaves every value as it was.
    LanguageLogitsFilter(std::set<int>{42}, 50, 2).filterLogits(untouched, {41});
    EXPECT_TRUE(suppressed(untouched).empty());
}

TEST(LogitsFiltersTest, TimestampRules) {
    const int T = 50, E = 40;
    struct Case {
        std::string name;
        bool multilingual;
        std::int64_t sampleBegin;
        std::vector<int> tokens;
        std::vector<int> expected;
    };
    // Each case gives the tokens so far and the ids expected at -inf; for example, after timestamp
    // T+5 then text 7, timestamps 50 ... 55 are barred, so the next timestamp cannot go back to or
    // repeat T+5, while after text then T+5 all text is barred and only timestamps below T+5 are.
    const std::vector<Case> cases = {
        {"multilingual, prompt only", true, 1, {41, 42, 45}, {49}},
        {"multilingual, no task token in the first three", true, 1, {41, 42, 43, 45}, {}},
        {"English-only, prompt only", false, 3, {41, 49, 50}, {49}},
        {"a single sampled timestamp", false, 2, {41, 50, T + 3}, join({49}, range(T, V))},
        {"text then a timestamp", false, 2, {41, 50, 7, T + 5}, join(join({49}, range(0, E)), range(T, T + 5))},
        {"two timestamps", false, 2, {41, 50, T + 5, T + 7}, join({49}, range(T, V))},
        {"a timestamp then text", false, 2, {41, 50, T + 5, 7}, join({49}, range(T, T + 6))},
        {"fewer tokens than the sample begin", false, 4, {41, 50}, {}},
    };
    for (const auto& c : cases) {
        auto l = logits();
        // Text scores high enough that the timestamp mass never wins here.
        for (int i = 0; i < T; ++i) l.setValue(static_cast<std::size_t>(i), 4.0);
        // The fourth argument stays empty in every case, so only the multilingual flag and the
        // sample begin vary.
        TimestampRulesFilter(small(), c.sampleBegin, std::nullopt, c.multilingual).filterLogits(l, c.tokens);
        EXPECT_EQ(suppressed(l), c.expected) << c.name;
    }
    // Text at -5 with 7 at 3.5 against ten timestamps at 3: the timestamp log-mass is 3 + ln 10 ≈
    // 5.30, above 3.5, so every id below T, the specials 40 ... 49 included, is suppressed to
    // force a timestamp.
    auto heavy = logits(-5.0f);
    for (int i = T; i < V; ++i) heavy.setValue(static_cast<std::size_t>(i), 3.0);
    heavy.setValue(std::size_t{7}, 3.5);
    TimestampRulesFilter(small(), 2, std::nullopt, false).filterLogits(heavy, {41, 50});
    EXPECT_EQ(suppressed(heavy), range(0, T));
    // With all-NaN logits the comparison yields false, so the filter does not force timestamps on
    // garbage input.
    EXPECT_FALSE(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits(NAN), T));
}

TEST(SamplersTest, GreedyTopKAndFinalize) {
    auto l = logits(-2.0f);
    l.setValue(std::size_t{7}, 3.0);
    l.setValue(std::size_t{9}, 2.0);
    l.setValue(std::size_t{11}, 1.0);
    DecodingOptions options;
    options.topK = 3;
    GreedyTokenSampler greedy(0.0f, 40, options);
    // Temperature 0 takes the argmax, 7, appends it to the tokens and appends its log-probability
    // over the full vocabulary to the given log-probs.
    auto r = greedy.update({1, 2}, l, {0.0f, -0.5f});
    EXPECT_EQ(r.tokens, (std::vector<int>{1, 2, 7}));
    ASSERT_EQ(r.logProbs.size(), 3u);
    // Softmax denominator: the three raised logits plus the other 57 ids at -2.
    double norm = std::exp(3.0) + std::exp(2.0) + std::exp(1.0) + 57 * std::exp(-2.0);
    EXPECT_NEAR(r.logProbs[2], 3.0 - std::log(norm), 1e-5);
    EXPECT_FALSE(r.completed);
    l.setValue(std::size_t{40}, 9.0);
    EXPECT_TRUE(greedy.update({}, l, {}).completed);
    l.setValue(std::size_t{40}, -2.0);

    struct Draw {
        double u;
        int token;
    };
    // Probabilities at temperature 1: 7, 9, 11 in that order; u scales their sum.
    for (auto d : {Draw{0.0, 7}, Draw{0.6, 7}, Draw{0.8, 9}, Draw{0.99, 11}}) {
        // At temperature 1 the top three weigh e^3 : e^2 : e^1 ≈ 0.665 : 0.245 : 0.090, so
        // cumulative bounds 0.665 and 0.910 send u = 0.6 to 7, 0.8 to 9 and 0.99 to 11.
        GreedyTokenSampler sampler(1.0f, 40, options, [u = d.u] { return u; });
        auto pick = sampler.update({}, l, {});
        EXPECT_EQ(pick.tokens.back(), d.token) << d.u;
        if (d.token == 11) {
            EXPECT_NEAR(pick.logProbs.back(), 1.0 - std::log(norm), 1e-5);  // not renormalised
        }
    }
    // With top-k 1 only 7 remains, so even u = 0.999 picks it.
    options.topK = 1;
    GreedyTokenSampler one(1.0f, 40, options, [] { return 0.999; });
    EXPECT_EQ(one.update({}, l, {}).tokens.back(), 7);

    // Finalize appends the end token with log-prob 0 when the sequence does not already end with
    // it, and marks the result completed.
    auto f = greedy.finalize({1, 2}, {0.1f, 0.2f});
    EXPECT_EQ(f.tokens, (std::vector<int>{1, 2, 40}));
    EXPECT_EQ(f.logProbs, (std::vector<float>{0.1f, 0.2f, 0.0f}));
    EXPECT_TRUE(f.completed);
    EXPECT_EQ(greedy.finalize({1, 40}, {0.1f, 0.2f}).tokens, (std::vector<int>{1, 40}));
    // On empty tokens the end token is still appended and the 0 log-prob goes after the existing
    // 0.5, even though the two lists started with different lengths.
    auto empty = greedy.finalize({}, {0.5f});
    EXPECT_EQ(empty.tokens, (std::vector<int>{40}));
    EXPECT_EQ(empty.logProbs, (std::vector<float>{0.5f, 0.0f}));

    // Logits that are all -inf or all NaN leave nothing to pick and surface as
    // decodingLogitsFailed.
    for (float bad : {-INFINITY, NAN})
        EXPECT_EQ(whisperError([&] { greedy.update({}, logits(bad), {}); }).kind(), WhisperError::Kind::decodingLogitsFailed);
    EXPECT_THROW(greedy.update({}, ml::MultiArray({1, 2, 3}, ml::MultiArrayDataType::float16), {}), WhisperError);
}

TEST(SamplersTest, BeamSearchRefusesAndIsNotImplemented) {
    try {
        // Beam size 0 is rejected at construction, and the message prints patience with one
        // decimal.
        BeamSearchTokenSampler(0, 40, 1.0f);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid beam size 0 or patience 1.0");
    }
    BeamSearchTokenSampler beam(5, 40, 1.5f);
    // 5 beams × patience 1.5 = 7.5, reported as 7 candidates.
    EXPECT_EQ(beam.maxCandidates(), 7);
    EXPECT_THROW(beam.update({}, logits(), {}), std::logic_error);
    EXPECT_THROW(beam.finalize({}, {}), std::logic_error);
}

TEST(WhisperTokenizerTest, SpecialTokensByExactLookup) {
    testsupport::TempHome home;
    auto multilingual = testTokenizer(home.path() / "m");
    const auto& s = multilingual->specialTokens();
    EXPECT_EQ(s.endToken, EOT);
    EXPECT_EQ(s.specialTokenBegin, s.endToken);
    EXPECT_EQ(s.startOfTranscriptToken, SOT);
    EXPECT_EQ(s.noSpeechToken, 50362);  // missing text: its fixed id, not the unknown token's
    EXPECT_EQ(s.timeTokenBegin, T0);
    EXPECT_EQ(s.whitespaceToken, SPACE);
    // The multilingual tokenizer collects exactly these five language tokens; a language tag
    // absent from the vocabulary has no id.
    EXPECT_EQ(multilingual->allLanguageTokens(), (std::set<int>{50259, 50260, 50261, 50262, JA}));
    EXPECT_FALSE(multilingual->convertTokenToId("<|fr|>"));
    // Tokens come back in their stored byte-level form, where U+0120 marks the leading space.
    EXPECT_EQ(multilingual->convertIdToToken(HELLO), "\u0120Hello");

    // The English-only vocabulary shifts the special ids down and has no language tokens at all.
    auto english = testTokenizer(home.path() / "e", false);
    const auto& e = english->specialTokens();
    EXPECT_EQ(e.endToken, 50256);
    EXPECT_EQ(e.startOfTranscriptToken, 50257);
    EXPECT_EQ(e.englishToken, 50259);
    EXPECT_EQ(e.noTimestampsToken, 50362);
    EXPECT_TRUE(english->allLanguageTokens().empty());
}

TEST(WhisperTokenizerTest, WordSplits) {
    testsupport::TempHome home;
    auto tok = testTokenizer(home.path() / "m");
    // LETTER_S carries no leading space, so it joins WORLD into " worlds" while the comma stands
    // alone.
    auto words = tok->splitToWordTokens({HELLO, COMMA, WORLD, LETTER_S});
    EXPECT_EQ(words.words, (std::vector<std::string>{" Hello", ",", " worlds"}));
    EXPECT_EQ(words.wordTokens, (std::vector<std::vector<int>>{{HELLO}, {COMMA}, {WORLD, LETTER_S}}));
    auto control = tok->splitToWordTokens({T0, HELLO, COMMA, 0});
    // A control token starts a word; each punctuation mark alone is a word of its own.
    EXPECT_EQ(control.words, (std::vector<std::string>{"<|0.00|>", " Hello", ",", "!"}));
    EXPECT_EQ(tok->splitToWordTokens({}).words.size(), 0u);

    // "こ" is two tokens, the first alone an incomplete character.
    auto japanese = tok->splitToWordTokens({1000, 1001, 1000, 1001});
    // Each group of tokens closes only once its bytes decode to a whole character, giving one word
    // per "こ".
    EXPECT_EQ(japanese.words, (std::vector<std::string>{"\u3053", "\u3053"}));
    EXPECT_EQ(japanese.wordTokens, (std::vector<std::vector<int>>{{1000, 1001}, {1000, 1001}}));

    struct Case {
        std::string text;
        std::optional<std::string> language;
    };
    const Case cases[] = {{"\u4f60\u597d\u4e16\u754c", "zh"}, {"\u3053\u3093\u306b\u3061\u306f\u4e16\u754c", "ja"},
                          {"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", "th"}, {"\u0eaa\u0eb0\u0e9a\u0eb2\u0e8d", "lo"},
                          {"\u1019\u1004\u103a\u1039\u1002\u101c\u102c", "my"}, {"Hello world", std::nullopt},
                          {"123 !", std::nullopt}};
    // Han alone gives zh, kana mixed with Han gives ja, and Thai, Lao and Myanmar map to their
    // codes; Latin text, digits and punctuation give no language.
    for (const auto& c : cases) EXPECT_EQ(dominantScriptLanguage(c.text), c.language) << c.text;
}

TEST(ModelStagesTest, LogMelMatchesTheNumpyFixture) {
    testsupport::TempHome home;
    testsupport::SubstituteWhisper models;
    auto folder = models.writeModelFolder(home.path() / "model");
    FeatureExtractor extractor;
    EXPECT_FALSE(extractor.melCount());
    EXPECT_FALSE(extractor.windowSamples());
    // An unloaded extractor reports the missing model for a valid array, but an empty array fails
    // the input check first, so input validation runs before the model check.
    EXPECT_EQ(whisperError([&] { extractor.logMelSpectrogram(ml::MultiArray({4}, ml::MultiArrayDataType::float32)); }).message(),
              "Models are unavailable");
    EXPECT_EQ(whisperError([&] { extractor.logMelSpectrogram(ml::MultiArray()); }).message(),
              "FeatureExtractor input must be MLMultiArray");
    extractor.loadModel(folder / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    // After loading, the band count and window size are read from the model: 80 bands over 480000
    // samples, 30 s at the 16 kHz used for the signal.
    EXPECT_EQ(extractor.melCount(), 80);
    EXPECT_EQ(extractor.windowSamples(), 480000);

    // First second: two steady tones at 440 and 1234.5 Hz; second second: a chirp whose frequency
    // 200 + 3000t sweeps from 200 to 3200 Hz; the rest stays silent.
    std::vector<float> signal(480000, 0.0f);
    for (int n = 0; n < 16000; ++n)
        signal[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * n / 16000) + 0.25 * std::sin(2 * M_PI * 1234.5 * n / 16000));
    for (int n = 16000; n < 32000; ++n) {
        double t = (n - 16000) / 16000.0;
        signal[n] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 * t + 1500.0 * t * t)));
    }
    auto window = AudioProcessor::padOrTrimAudio(signal, 0, 480000);
    std::stop_source cancelled;
    // A stop requested before the call throws CancellationError without running the mel model,
    // which melCalls() staying 0 confirms.
    cancelled.request_stop();
    EXPECT_THROW(extractor.logMelSpectrogram(*window, cancelled.get_token()), CancellationError);
    EXPECT_EQ(models.melCalls(), 0);
    auto mel = extractor.logMelSpectrogram(*window);
    ASSERT_TRUE(mel);
    // 3000 frames over 480000 samples is one frame per 160 samples.
    EXPECT_EQ(mel->shape(), (ml::Shape{1, 80, 1, 3000}));

    std::ifstream in(std::string(VX_TESSARO_FIXTURES) + "/logmel_fixture.json");
    auto fixture = nlohmann::json::parse(in);
    const auto& frames = fixture["frames"];
    // The fixture lists frame indices and, per frame, 80 band values; each must match within 4e-3.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto frame = frames[i].get<std::size_t>();
        for (std::size_t band = 0; band < 80; ++band)
            ASSERT_NEAR(mel->value({0, band, 0, frame}), fixture["values"][i][band].get<double>(), 4e-3)
                << "frame " << frame << " band " << band;
    }

    AudioEncoder encoder;
    EXPECT_FALSE(encoder.embedSize());
    // The encoder follows the extractor's pattern: no embed size before loading, and the same two
    // errors.
    EXPECT_EQ(whisperError([&] { encoder.encodeFeatures(*mel); }).message(), "Models are unavailable");
    EXPECT_EQ(whisperError([&] { encoder.encodeFeatures(ml::MultiArray()); }).message(),
              "AudioEncoder input must be MLMultiArray");
    encoder.loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    EXPECT_EQ(encoder.embedSize(), 384);
    EXPECT_EQ(encoder.sequenceLength(), 16);
    auto embeds = encoder.encodeFeatures(*mel);
    ASSERT_TRUE(embeds);
    // Ties the encoder output to its input: embed channel 81 at position 3 holds mel band 1 at
    // frame 3.
    EXPECT_EQ(embeds->value({0, 81, 0, 3}), mel->value({0, 1, 0, 3}));
}

TEST(ModelStagesTest, TheStopReachesAPredictionThatWouldRunForEver) {
    // The encoder asks for the stop and then runs a model whose loop never ends by
    // itself: only the stop reaching the predictions of the encoder's thread ends it.
    testsupport::TempHome home;
    const auto runaway = testsupport::loadRunawayModel(home.path());
    std::stop_source stop;
    testsupport::SubstituteWhisperOptions options;
    // The stop is requested inside the encode callback, before the runaway model runs, so only
    // cancellation reaching that prediction can end the call.
    options.onEncode = [&] {
        stop.request_stop();
        testsupport::runRunaway(*runaway);
    };
    testsupport::SubstituteWhisper models(options);
    const auto folder = models.writeModelFolder(home.path() / "model");
    AudioEncoder encoder;
    encoder.loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    const ml::MultiArray mel({1, 80, 1, 3000}, ml::MultiArrayDataType::float16);
    EXPECT_THROW(encoder.encodeFeatures(mel, stop.get_token()), CancellationError);
}

TEST(ModelStagesTest, LoadPrewarmUnloadAndFailedLoads) {
    testsupport::TempHome home;
    testsupport::SubstituteWhisper models;
    auto folder = models.writeModelFolder(home.path() / "model");
    AudioEncoder encoder;
    // Loading with the last flag true leaves the stage unloaded; only the second load keeps the
    // model.
    encoder.loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly, true);
    EXPECT_EQ(encoder.modelState(), keelward::ModelState::unloaded);
    encoder.loadModel(folder / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    EXPECT_EQ(encoder.modelState(), keelward::ModelState::loaded);
    auto loaded = encoder.model();
    auto damaged = testsupport::writeCorruptModel(home.path() / "bad" / "AudioEncoder.mlmodelc");
    // A failed load throws and keeps the previously loaded model object in place.
    EXPECT_ANY_THROW(encoder.loadModel(damaged, ml::ComputeUnits::cpuOnly, false));
    EXPECT_EQ(encoder.model(), loaded);
    encoder.unloadModel();
    EXPECT_EQ(encoder.modelState(), keelward::ModelState::unloaded);

    // A model file inside a package loads the package.
    auto package = testsupport::writeSubstitutePackage(home.path() / "pkg" / "TextDecoder.mlpackage", models.decoderName());
    TextDecoder decoder(std::make_shared<InlineExecutor>());
    // The path points at the model file inside the package, yet the decoder's logits size and
    // cache length are read as from the whole package.
    decoder.loadModel(package / "Data/com.apple.CoreML/model.mlmodel", ml::ComputeUnits::cpuOnly, false);
    EXPECT_EQ(decoder.logitsSize(), 51865);
    EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), 224);
}

TEST(ModelStagesTest, FeatureProvidersByName) {
    auto a = [](float v) { return keelward::makeMultiArray({1}, ml::MultiArrayDataType::float32, v); };
    // The seven constructor arrays map in order to the names below, so value i + 1 must come back
    // under names[i].
    TextDecoderInput input(a(1), a(2), a(3), a(4), a(5), a(6), a(7));
    const char* names[] = {"input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask",
                           "encoder_output_embeds", "decoder_key_padding_mask"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(input.featureValue(names[i])->multiArrayValue()->value(std::size_t{0}), i + 1);
    // Assigning a field is seen by featureValue, so lookups read the current fields.
    input.key_cache = a(9);
    EXPECT_EQ(input.featureValue("key_cache")->multiArrayValue()->value(std::size_t{0}), 9);
    EXPECT_FALSE(input.featureValue("logits"));
    EXPECT_EQ(input.featureNames().size(), 7u);
    TextDecoderOutput output(a(1), a(2), a(3), a(4));
    // Four arrays are passed, yet only three names are listed and alignment_heads_weights reads
    // empty.
    EXPECT_EQ(output.featureNames(), (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_FALSE(output.alignment_heads_weights());
    EXPECT_EQ(MelSpectrogramInput(a(1)).featureNames(), std::set<std::string>{"audio"});
}

TEST(ModelStagesTest, OutputWrappersOfTheMelAndEncoderModels) {
    ml::MultiArray features({1, 2, 1, 3}, ml::MultiArrayDataType::float32);
    // Values -1.0, -0.5, 0, 0.5, 1.0, 1.5 are exact in float16, so the half-precision views
    // compare equal to the float32 source without rounding.
    for (std::size_t i = 0; i < 6; ++i) features.setValue(i, 0.5 * static_cast<double>(i) - 1.0);
    // Built from an array: exactly that one feature; its plain read is the array itself
    // and its shaped view the same values as 16-bit floats.
    struct Case {
        std::string feature;
        std::set<std::string> names;
        ml::MultiArray plain, view;
    };
    MelSpectrogramOutput mel(features);
    AudioEncoderOutput encoder(features);
    const std::vector<Case> built = {
        {"melspectrogram_features", mel.featureNames(), mel.melspectrogramFeatures(),
         mel.melspectrogram_featuresShapedArray()},
        {"encoder_output_embeds", encoder.featureNames(), encoder.encoder_output_embeds(),
         encoder.encoder_output_embedsShapedArray()},
    };
    for (const auto& c : built) {
        EXPECT_EQ(c.names, std::set<std::string>{c.feature});
        // Same data pointer: the plain accessor hands back the wrapped array, not a copy.
        EXPECT_EQ(c.plain.dataPointer(), features.dataPointer()) << c.feature;
        EXPECT_EQ(c.view.dataType(), ml::MultiArrayDataType::float16) << c.feature;
        EXPECT_EQ(c.view.shape(), features.shape()) << c.feature;
        EXPECT_EQ(c.view.toVector<float>(), features.toVector<float>()) << c.feature;
    }
    // Wrapping a prediction's provider: its names, whatever they are, and its values.
    auto provider = std::make_shared<ml::DictionaryFeatureProvider>(
        ml::FeatureMap{{"melspectrogram_features", features}, {"encoder_output_embeds", features}, {"extra", features}});
    // Wrapped around a provider, the outputs report every name it has, "extra" included.
    EXPECT_EQ(MelSpectrogramOutput(provider).featureNames(), provider->featureNames());
    EXPECT_EQ(AudioEncoderOutput(provider).featureNames(), provider->featureNames());
    EXPECT_TRUE(AudioEncoderOutput(provider).featureValue("extra"));
    // Reading a feature the provider lacks throws std::out_of_range.
    EXPECT_THROW(MelSpectrogramOutput(std::make_shared<ml::DictionaryFeatureProvider>(ml::FeatureMap{}))
                     .melspectrogramFeatures(),
                 std::out_of_range);
    TextDecoderOutput decoded(features, features, features, features);
    EXPECT_EQ(decoded.logitsShapedArray().dataType(), ml::MultiArrayDataType::float16);
    EXPECT_FALSE(decoded.alignment_heads_weightsShapedArray());
}
