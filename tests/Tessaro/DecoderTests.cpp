// Decoder inputs, cache copies, the decoding loop over the scripted decoder, and
// language detection.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Keelward/Hub/CoreMLExtensions.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/WhisperErrorCapture.h"

using namespace tessaro;
using namespace tessarotest;
namespace ml = platform::ml;

namespace {

// With timestamps off the prefill ends in NOTS instead of T0, as the layout cases show.
DecodingOptions plainOptions() {
    DecodingOptions o;
    o.withoutTimestamps = true;
    return o;
}

// One (inputId, cacheLength) pair per decoder call, in call order: the token fed at each step and
// the cache position it was fed at.
std::vector<std::pair<int, int>> fed(const testsupport::SubstituteWhisper& models) {
    std::vector<std::pair<int, int>> out;
    for (const auto& c : models.decoderCalls()) out.emplace_back(c.inputId, c.cacheLength);
    return out;
}

}  // namespace

TEST(DecoderInputsTest, PrefillLayouts) {
    DecoderRig rig;
    // The English-only tokenizer's special ids sit one below the multilingual ones (SOT − 1, NOTS
    // − 1), and its prefill has no language or task token.
    DecoderRig english({}, false);
    std::vector<int> longList;
    // 149 ordinary ids 1000–1148 followed by 50300; the expectations below keep only tail ids from
    // the ordinary run, so 50300 is dropped from both prompts and prefixes.
    for (int i = 0; i < 150; ++i) longList.push_back(i == 149 ? 50300 : 1000 + i);
    struct Case {
        std::string name;
        DecoderRig* rig;
        std::optional<DecodingOptions> options;
        std::vector<int> expected;
    };
    DecodingOptions defaults;
    DecodingOptions german;
    german.language = "de";
    german.task = DecodingTask::translate;
    DecodingOptions unknown;
    unknown.language = "fr";
    DecodingOptions noStamps = plainOptions();
    DecodingOptions prompted = plainOptions();
    prompted.promptTokens = longList;
    DecodingOptions emptyPrompt = plainOptions();
    emptyPrompt.promptTokens = std::vector<int>{};
    DecodingOptions prefixed = plainOptions();
    prefixed.prefixTokens = longList;
    // After SOP, 110 prompt ids (1039–1148) come before the four-token prefill; 111 prefix ids
    // (1038–1148) come after it.
    std::vector<int> promptExpected = {SOP};
    for (int i = 150 - 111; i < 149; ++i) promptExpected.push_back(1000 + i);
    for (int t : {SOT, EN, TRANSCRIBE, NOTS}) promptExpected.push_back(t);
    std::vector<int> prefixExpected = {SOT, EN, TRANSCRIBE, NOTS};
    for (int i = 150 - 112; i < 149; ++i) prefixExpected.push_back(1000 + i);
    // With options, the prefill is SOT, language, task and then T0 or NOTS; a prompt goes in front
    // behind SOP, even when it is empty, and a prefix goes after.
    const std::vector<Case> cases = {
        {"no options, multilingual", &rig, std::nullopt, {SOT}},
        {"no options, English-only", &english, std::nullopt, {SOT - 1}},
        {"defaults", &rig, defaults, {SOT, EN, TRANSCRIBE, T0}},
        {"German translation", &rig, german, {SOT, DE, TRANSLATE, T0}},
        {"language missing from the vocabulary", &rig, unknown, {SOT, EN, TRANSCRIBE, T0}},
        {"English-only without timestamps", &english, noStamps, {SOT - 1, NOTS - 1}},
        {"150 prompt tokens", &rig, prompted, promptExpected},
        {"empty prompt", &rig, emptyPrompt, {SOP, SOT, EN, TRANSCRIBE, NOTS}},
        {"150 prefix tokens", &rig, prefixed, prefixExpected},
    };
    // Each case runs through its own rig, so the English-only cases use the tokenizer written with
    // multilingual false.
    for (const auto& c : cases) EXPECT_EQ(c.rig->inputs(c.options)->initialPrompt, c.expected) << c.name;
}

TEST(DecoderInputsTest, PreparedArraysResetAndMissingDimensions) {
    testsupport::SubstituteWhisperOptions o;
    o.maxSequence = 100;  // 200-byte rows, padded to 256
    o.kvEmbed = 8;
    DecoderRig rig(o);
    auto in = rig.decoder->prepareDecoderInputs({SOT});
    EXPECT_EQ(in->keyCache.shape(), (ml::Shape{1, 8, 1, 100}));
    // Element stride of dimension 1: a 100-wide row of 2-byte values is 200 bytes, padded to 256
    // bytes, which is 128 elements.
    EXPECT_EQ(in->keyCache.strides()[1], 128u);
    EXPECT_EQ(in->alignmentWeights.shape(), (ml::Shape{100, 16}));
    // Fresh inputs mark only position 0 for the cache update and leave position 0 open in the
    // padding mask.
    EXPECT_EQ(in->kvCacheUpdateMask.value(std::size_t{0}), 1);
    EXPECT_EQ(in->kvCacheUpdateMask.value(std::size_t{1}), 0);
    EXPECT_EQ(in->decoderKeyPaddingMask.value(std::size_t{0}), 0);
    // Reads element 1 as its raw 16-bit pattern rather than as a converted value.
    auto* bits = reinterpret_cast<const std::uint16_t*>(in->decoderKeyPaddingMask.dataPointer());
    EXPECT_EQ(bits[1], 0xF0E2);

    // Opens and marks the first ten positions and sets a cache length of 9, so the resets below
    // have something to undo.
    for (std::size_t i = 0; i < 10; ++i) {
        in->setMask(i, true);
        in->setUpdatePosition(i, true);
    }
    in->cacheLength.setValue(std::size_t{0}, 9);
    // reset(n) rewrites only positions below n: position 5 keeps the open value from setMask after
    // reset(1) and is masked only by reset(6), while position 6 stays open after reset(6).
    in->reset(1);
    EXPECT_EQ(in->cacheLength.value(std::size_t{0}), 0);
    EXPECT_EQ(in->decoderKeyPaddingMask.value(std::size_t{5}), 0);  // beyond maxTokenContext: untouched
    in->reset(6);
    EXPECT_EQ(in->decoderKeyPaddingMask.value(std::size_t{5}), -10000);
    EXPECT_EQ(in->kvCacheUpdateMask.value(std::size_t{5}), 0);
    EXPECT_EQ(in->decoderKeyPaddingMask.value(std::size_t{6}), 0);
    in->reset(500);  // bounded by the cache length
    EXPECT_EQ(in->decoderKeyPaddingMask.value(std::size_t{99}), -10000);

    // A decoder with no model loaded cannot size its caches, and without a tokenizer it cannot
    // prefill.
    TextDecoder empty(std::make_shared<InlineExecutor>());
    EXPECT_EQ(whisperError([&] { empty.prepareDecoderInputs({SOT}); }).message(), "Unable to determine kvCacheEmbedDim");
    EXPECT_EQ(whisperError([&] { empty.prefillDecoderInputs(in, std::nullopt); }).message(), "Tokenizer is unavailable");
}

TEST(DecoderInputsTest, CacheCopiesMatchANaiveCopyOnPaddedRows) {
    // Fixed seed, so every run writes the same values.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-4, 4);
    auto key = keelward::makeMultiArray({1, 6, 1, 100}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    auto val = keelward::makeMultiArray({1, 6, 1, 100}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    // The expected arrays are cloned while still all zero and then updated by plain element
    // writes, in the same order as the real copies, so later slices overwrite earlier ones in
    // both.
    auto expectedKey = key.clone(), expectedVal = val.clone();
    for (int position : {0, 37, 98}) {
        for (std::size_t width : {std::size_t{1}, std::size_t{3}}) {
            // Skips any slice that would run past position 99: 98 + 3 = 101 > 100.
            if (position + static_cast<int>(width) > 100) continue;
            auto ks = keelward::makeMultiArray({1, 6, 1, width}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
            auto vs = keelward::makeMultiArray({1, 6, 1, width}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
            for (std::size_t c = 0; c < 6; ++c)
                for (std::size_t j = 0; j < width; ++j) {
                    ks.setValue({0, c, 0, j}, value(random));
                    vs.setValue({0, c, 0, j}, value(random));
                    // The expected value is read back from the slice rather than taken from the
                    // random draw, so both sides hold the same float16-rounded number.
                    expectedKey.setValue({0, c, 0, position + j}, ks.value({0, c, 0, j}));
                    expectedVal.setValue({0, c, 0, position + j}, vs.value({0, c, 0, j}));
                }
            updateKVCache(key, ks, val, vs, position);
        }
    }
    EXPECT_EQ(key.toVector<float>(), expectedKey.toVector<float>());
    EXPECT_EQ(val.toVector<float>(), expectedVal.toVector<float>());
    // A slice past the cache's end is not written.
    auto before = key.toVector<float>();
    // Position 100 is one past the last column, so copying the whole cache there must change
    // nothing.
    updateKVCache(key, key, val, val, 100);
    EXPECT_EQ(key.toVector<float>(), before);

    auto alignment = keelward::makeMultiArray({4, 5}, ml::MultiArrayDataType::float16, ml::Float16(0.0f));
    auto row = keelward::makeMultiArray({1, 5}, ml::MultiArrayDataType::float16, ml::Float16(0.5f));
    // Index 0 writes row 1, not row 0: {0, 0} stays 0 while {1, 4} takes the row's 0.5.
    updateAlignmentWeights(alignment, row, 0);
    EXPECT_EQ(alignment.value({0, 0}), 0);
    EXPECT_EQ(alignment.value({1, 4}), 0.5);
    // Index 3 would write row 4 of a 4-row array; element 15 (row 3, column 0) shows row 3 is not
    // written instead.
    updateAlignmentWeights(alignment, row, 3);  // row 4 does not exist
    EXPECT_EQ(alignment.toVector<float>()[15], 0);
}

TEST(DecodingLoopTest, PromptForcingThenSampledTokensWithMasksAndCaches) {
    testsupport::SubstituteWhisperOptions o;
    // Table keys are (cache length, token fed): feeding NOTS at position 3 yields HELLO, and so on
    // until EOT.
    o.table[{3, NOTS}] = pick(HELLO);
    o.table[{4, HELLO}] = pick(WORLD);
    o.table[{5, WORLD}] = pick(EOT);
    DecoderRig rig(o);
    auto options = plainOptions();
    auto in = rig.inputs(options);
    GreedyTokenSampler sampler(0.0f, EOT, options);
    auto result = rig.decoder->decodeText(rig.encoderOutput(), *in, sampler, options);
    // Four forced prompt steps and two sampled ones make six calls; the EOT that ends the loop is
    // never fed.
    EXPECT_EQ(fed(rig.models), (std::vector<std::pair<int, int>>{{SOT, 0}, {EN, 1}, {TRANSCRIBE, 2}, {NOTS, 3}, {HELLO, 4}, {WORLD, 5}}));
    EXPECT_EQ(result.tokens, (std::vector<int>{SOT, EN, TRANSCRIBE, NOTS, HELLO, WORLD, EOT}));
    EXPECT_EQ(result.text, "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello world<|endoftext|>");
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(result.temperature, 0.0f);
    EXPECT_EQ(result.noSpeechProb, 0.0f);
    EXPECT_EQ(result.tokenLogProbs.size(), 7u);
    // 5 − log(e^5 + 51864 e^−10)
    EXPECT_NEAR(result.tokenLogProbs[4].at(HELLO), -0.01574f, 2e-4f);
    auto calls = rig.models.decoderCalls();
    // At call k the padding mask opens positions 0 to k and the update mask marks position k
    // alone, across the first 224 positions.
    for (std::size_t k = 0; k < calls.size(); ++k) {
        for (std::size_t p = 0; p < 224; ++p) {
            ASSERT_EQ(calls[k].paddingMask[p], p <= k ? 0.0f : -10000.0f) << k << " " << p;
            ASSERT_EQ(calls[k].updateMask[p], p == k ? 1 : 0) << k << " " << p;
        }
    }
    // The substitute writes p + 1 into key channel 3, −(p + 1) into value channel 0 and (p +
    // 1)/1024 into alignment row p + 1, column 2; position 5 stays empty because only five of the
    // six steps updated the caches (totalKVUpdateRuns 5).
    for (std::size_t p = 0; p < 6; ++p) {
        float expected = p < 5 ? static_cast<float>(p + 1) : 0.0f;
        EXPECT_EQ(in->keyCache.value({0, 3, 0, p}), expected) << p;
        EXPECT_EQ(in->valueCache.value({0, 0, 0, p}), -expected) << p;
        EXPECT_EQ(in->alignmentWeights.value({p + 1, 2}), p < 5 ? (p + 1) / 1024.0 : 0.0) << p;
    }
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->totalDecodingLoops, 6);
    EXPECT_EQ(result.timings->totalKVUpdateRuns, 5);
    EXPECT_FALSE(result.fallback);
}

TEST(DecodingLoopTest, ScriptedEdgeCases) {
    struct Case {
        std::string name;
        std::function<void(testsupport::SubstituteWhisperOptions&)> script;
        std::function<void(DecodingOptions&)> change;
        std::vector<std::pair<int, int>> fed;
        std::vector<int> tokens;
        std::optional<std::string> fallback;
    };
    // Every case's substitute answers THERE for any (position, token) not scripted, so a run that
    // wanders off script shows up in the fed list.
    const std::vector<Case> cases = {
        {"a predicted timestamp replaces the last prompt token",
         [](auto& o) {
             // A timestamp predicted after TRANSCRIBE is fed at position 3 in place of the forced
             // NOTS.
             o.table[{2, TRANSCRIBE}] = pick(T0 + 5);
             o.table[{3, T0 + 5}] = pick(EOT);
         },
         [](auto& d) { d.withoutTimestamps = false; },
         {{SOT, 0}, {EN, 1}, {TRANSCRIBE, 2}, {T0 + 5, 3}},
         {SOT, EN, TRANSCRIBE, T0 + 5, EOT},
         std::nullopt},
        {"completion in a forced step",
         [](auto& o) { o.table[{1, EN}] = pick(EOT); },
         [](auto&) {},
         {{SOT, 0}, {EN, 1}},
         {SOT, EN, TRANSCRIBE, NOTS, EOT},
         std::nullopt},
        {"the first sampled token too unlikely",
         [](auto& o) {
             // A row with every score −10 is uniform, so each token's log probability is about
             // −ln(51865) ≈ −10.86, below the −1.5 threshold.
             o.table[{0, SOT}] = testsupport::LogitsRow{{}, -10.0f};
             o.table[{3, NOTS}] = testsupport::LogitsRow{{}, -10.0f};
         },
         [](auto& d) { d.firstTokenLogProbThreshold = -1.5f; },
         {{SOT, 0}, {EN, 1}, {TRANSCRIBE, 2}, {NOTS, 3}},
         {SOT, EN, TRANSCRIBE, NOTS, EOT},
         "firstTokenLogProbThreshold"},
        {"an unlikely prediction while the start token is fed is no first token",
         [](auto& o) {
             o.table[{0, SOT}] = testsupport::LogitsRow{{}, -10.0f};
             o.table[{3, NOTS}] = pick(HELLO);
             o.table[{4, HELLO}] = pick(EOT);
         },
         [](auto& d) { d.firstTokenLogProbThreshold = -1.5f; },
         {{SOT, 0}, {EN, 1}, {TRANSCRIBE, 2}, {NOTS, 3}, {HELLO, 4}},
         {SOT, EN, TRANSCRIBE, NOTS, HELLO, EOT},
         std::nullopt},
        {"sample length 0",
         [](auto&) {},
         [](auto& d) { d.sampleLength = 0; },
         {},
         {SOT, EN, TRANSCRIBE, NOTS, EOT},
         std::nullopt},
        {"blank suppressed at the first sampled position",
         [](auto& o) {
             o.table[{3, NOTS}] = testsupport::LogitsRow{{{SPACE, 6.0f}, {HELLO, 5.0f}}, -10.0f};
             o.table[{4, HELLO}] = pick(EOT);
         },
         [](auto& d) { d.suppressBlank = true; },
         {{SOT, 0}, {EN, 1}, {TRANSCRIBE, 2}, {NOTS, 3}, {HELLO, 4}},
         {SOT, EN, TRANSCRIBE, NOTS, HELLO, EOT},
         std::nullopt},
        {"suppressed tokens, out-of-range ids skipped",
         [](auto& o) {
             o.table[{3, NOTS}] = testsupport::LogitsRow{{{WORLD, 6.0f}, {HELLO, 5.0f}}, -10.0f};
             o.table[{4, HELLO}] = pick(EOT);
         },
         [](auto& d) { d.suppressTokens = {-1, WORLD, 51865, 60000}; },
         {{SOT, 0}, {EN, 1}, {TRANSCRIBE, 2}, {NOTS, 3}, {HELLO, 4}},
         {SOT, EN, TRANSCRIBE, NOTS, HELLO, EOT},
         std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::SubstituteWhisperOptions o;
        o.fallback = pick(THERE);
        c.script(o);
        DecoderRig rig(o);
        auto options = plainOptions();
        c.change(options);
        auto result = rig.decode(options);
        EXPECT_EQ(fed(rig.models), c.fed) << c.name;
        EXPECT_EQ(result.tokens, c.tokens) << c.name;
        EXPECT_EQ(result.fallback ? std::optional<std::string>(result.fallback->fallbackReason) : std::nullopt,
                  c.fallback)
            << c.name;
    }
}

TEST(DecodingLoopTest, SampleLengthZeroHasNoLoopTimings) {
    DecoderRig rig;
    auto options = plainOptions();
    options.sampleLength = 0;
    auto result = rig.decode(options);
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->totalDecodingLoops, 0);
    EXPECT_EQ(result.timings->decodingLoop, 0);
    // No token is sampled, so the first-token time keeps its starting value, the largest double.
    EXPECT_EQ(result.timings->firstTokenTime, std::numeric_limits<double>::max());
}

TEST(DecodingLoopTest, StepCapsAndModelLength) {
    struct Case {
        int maxSequence;
        std::size_t calls;
        std::size_t tokens;
    };
    // The substitute answers HELLO everywhere, so only the length limits end the loop. With
    // maxSequence 224 there are 223 calls and 224 tokens; with 64 there are 63 calls and 65
    // tokens. In each case the last call is fed at position calls − 1 and the result ends in EOT.
    for (const auto& c : {Case{224, 223, 224}, Case{64, 63, 65}}) {
        testsupport::SubstituteWhisperOptions o;
        o.maxSequence = c.maxSequence;
        o.kvEmbed = 4;
        o.fallback = pick(HELLO);
        DecoderRig rig(o);
        auto result = rig.decode(plainOptions());
        auto calls = rig.models.decoderCalls();
        EXPECT_EQ(calls.size(), c.calls) << c.maxSequence;
        EXPECT_EQ(calls.back().cacheLength, static_cast<int>(c.calls) - 1);
        EXPECT_EQ(result.tokens.size(), c.tokens) << c.maxSequence;
        EXPECT_EQ(result.tokens.back(), EOT);
    }
}

TEST(DecodingLoopTest, ProgressCallbacksStopOnlyAfterThePrompt) {
    struct Case {
        std::string name;
        std::function<std::optional<bool>(const TranscriptionProgress&)> answer;
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"false once sampling: stops after that step",
         [](const TranscriptionProgress& p) { return p.tokens.size() >= 5 ? std::optional<bool>(false) : std::nullopt; },
         4},
        {"false during forced steps only: no stop",
         [](const TranscriptionProgress& p) { return p.tokens.size() <= 4 ? std::optional<bool>(false) : std::nullopt; },
         8},
        {"nil never stops", [](const TranscriptionProgress&) { return std::nullopt; }, 8},
        {"true never stops", [](const TranscriptionProgress&) { return std::optional<bool>(true); }, 8},
    };
    for (const auto& c : cases) {
        testsupport::SubstituteWhisperOptions o;
        o.fallback = pick(HELLO);
        // The EOT at position 7 makes eight calls the full length of a run that is not stopped.
        o.table[{7, HELLO}] = pick(EOT);
        DecoderRig rig(o);
        std::vector<TranscriptionProgress> reports;
        auto result = rig.decode(plainOptions(), [&](const TranscriptionProgress& p) {
            reports.push_back(p);
            return c.answer(p);
        });
        EXPECT_EQ(rig.models.decoderCalls().size(), c.calls) << c.name;
        // The early-stop entries are cleared whether or not the callback asked to stop.
        EXPECT_EQ(rig.decoder->earlyStopActor()->size(), 0u) << c.name;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().windowId, 0);
        EXPECT_FALSE(reports.back().temperature);
        EXPECT_TRUE(reports.back().avgLogprob);
    }
}

TEST(DecodingLoopTest, LanguageAndPreviousContextInTheResult) {
    testsupport::SubstituteWhisperOptions o;
    o.fallback = pick(EOT);
    // With prompt THERE and language de, the prefill is SOP, THERE, SOT, DE, TRANSCRIBE, NOTS, so
    // NOTS is fed at position 5.
    o.table[{5, NOTS}] = pick(HELLO);
    DecoderRig rig(o);
    auto options = plainOptions();
    options.language = "de";
    options.promptTokens = std::vector<int>{THERE};
    auto result = rig.decode(options);
    EXPECT_EQ(result.language, "de");
    // A given language is reported with log probability 0 and no others.
    EXPECT_EQ(result.languageProbs, (std::map<std::string, float>{{"de", 0.0f}}));
    // The result starts at SOT: the prompt and its SOP are not part of the returned tokens.
    EXPECT_EQ(result.tokens.front(), SOT);
    EXPECT_EQ(std::count(result.tokens.begin(), result.tokens.end(), THERE), 0);

    options.language.reset();
    options.promptTokens.reset();
    auto detected = rig.decode(options);
    // Without a language or prompt, the same rig reports en.
    EXPECT_EQ(detected.language, "en");
}

TEST(DecodingLoopTest, NoAlignmentOutput) {
    testsupport::SubstituteWhisperOptions o;
    o.alignment = false;
    o.fallback = pick(EOT);
    DecoderRig rig(o);
    EXPECT_FALSE(rig.decoder->supportsWordTimestamps());
    auto result = rig.decode(plainOptions());
    ASSERT_TRUE(result.cache);
    // Without the alignment output the result still has a cache, but with no alignment weights in
    // it.
    EXPECT_FALSE(result.cache->alignmentWeights);
    DecoderRig with;
    EXPECT_TRUE(with.decoder->supportsWordTimestamps());
}

TEST(DecodingLoopTest, BadModelOutputsAreErrors) {
    struct Case {
        std::string name;
        std::function<void(testsupport::SubstituteWhisperOptions&)> script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"logits not [1, 1, V]", [](auto& o) { o.logitsShape = std::vector<std::size_t>{1, 2, 51865}; },
         "Unable to decode logits"},
        {"all minus infinity", [](auto& o) { o.constantLogits = -INFINITY; }, "Unable to decode logits"},
        {"not a number", [](auto& o) { o.constantLogits = NAN; }, "Unable to decode logits"},
    };
    for (const auto& c : cases) {
        testsupport::SubstituteWhisperOptions o;
        c.script(o);
        DecoderRig rig(o);
        // Each bad logits form fails the decoding with the same kind and message, and the
        // early-stop entries are cleared even then.
        auto e = whisperError([&] { rig.decode(plainOptions()); });
        EXPECT_EQ(e.kind(), WhisperError::Kind::decodingLogitsFailed) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
        EXPECT_EQ(rig.decoder->earlyStopActor()->size(), 0u) << c.name;
    }
    DecoderRig rig;
    rig.decoder->setTokenizer(nullptr);
    // Preparing inputs needs only the model, so it succeeds without a tokenizer; decodeText is
    // where the missing tokenizer is reported.
    auto in = rig.decoder->prepareDecoderInputs({SOT});
    GreedyTokenSampler sampler(0, EOT, {});
    EXPECT_EQ(whisperError([&] { rig.decoder->decodeText(rig.encoderOutput(), *in, sampler, {}); }).message(),
              "Tokenizer is unavailable");
}

TEST(LanguageDetectionTest, OneStepThroughTheLanguageFilter) {
    testsupport::SubstituteWhisperOptions o;
    // Text and the start token outscore every language; the filter lets only languages through.
    o.table[{0, SOT}] = testsupport::LogitsRow{{{HELLO, 9.0f}, {DE, 2.0f}, {EN, 1.0f}, {50300, 8.0f}}, -10.0f};
    DecoderRig rig(o);
    auto in = rig.decoder->prepareDecoderInputs({SOT});
    // A nonzero cache length before detection shows that detection leaves the inputs at position 0
    // with the start token, while the key cache and padding mask stay as they were.
    in->cacheLength.setValue(std::size_t{0}, 7);
    auto keysBefore = in->keyCache.toVector<float>();
    auto maskBefore = in->decoderKeyPaddingMask.toVector<float>();
    GreedyTokenSampler sampler(0, EOT, {});
    CapturedLog log;
    auto result = rig.decoder->detectLanguage(rig.encoderOutput(), *in, sampler, {}, 0.7f);
    EXPECT_EQ(result.language, "de");
    ASSERT_EQ(result.languageProbs.size(), 1u);
    EXPECT_LT(result.languageProbs.at("de"), 0.0f);
    EXPECT_GT(result.languageProbs.at("de"), -1.0f);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(result.temperature, 0.0f);
    EXPECT_TRUE(log.contains("Detected language: de"));
    EXPECT_EQ(in->cacheLength.value(std::size_t{0}), 0);
    EXPECT_EQ(in->inputIds.value(std::size_t{0}), SOT);
    EXPECT_EQ(in->keyCache.toVector<float>(), keysBefore);
    EXPECT_EQ(in->decoderKeyPaddingMask.toVector<float>(), maskBefore);

    // The filter is built once and the same one is used by later detections; unloading the model
    // drops it.
    auto filter = rig.decoder->languageLogitsFilter();
    ASSERT_TRUE(filter);
    rig.decoder->detectLanguage(rig.encoderOutput(), *in, sampler, {}, 0);
    EXPECT_EQ(rig.decoder->languageLogitsFilter(), filter);
    auto folder = rig.home.path() / "model" / "TextDecoder.mlmodelc";
    rig.decoder->unloadModel();
    EXPECT_FALSE(rig.decoder->languageLogitsFilter());
    // After unloading, detection cannot read the logits size and fails with that message.
    EXPECT_EQ(whisperError([&] { rig.decoder->detectLanguage(rig.encoderOutput(), *in, sampler, {}, 0); }).message(),
              "Failed to read logits size from model");
}
