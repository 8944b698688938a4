/*
 * Tests TdtDecoderV3 greedy decoding against a toy Parakeet model whose joint network follows a
 * script keyed by encoder frame and last token. ScriptedDecoding builds the toy, loads its models
 * and makes encoder frames that carry their own index, so each joint call can tell its frame. A
 * table of cases runs through decodeWithTimings and checks tokens, timings, confidences, the end
 * state and the joint and decoder call counts. Further tests cover state priming, cached
 * projections, cancellation, and the language filter and English blocklist, which swap a decision
 * for another of the joint's top-K candidates.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>

#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/ASR/Offline/TdtDecoder.h"
#include "tests/Support/ParakeetBlank.h"
#include "tests/Support/SubstituteParakeet.h"

namespace {

using namespace sonorin;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testsupport::JointOutput;

// Hidden size shared by the toy model and the decoder config.
constexpr int kHidden = 16;

// A joint scripted by (frame, last token) -> decision; anything else is a blank of one
// frame. The encoder frames carry their own index.
struct ScriptedDecoding : ::testing::Test {
    std::map<std::pair<int, int>, JointOutput> script;
    std::vector<std::pair<int, int>> visits;
    // The joint callback logs each (frame, last token) pair into visits before the lookup, so
    // tests can see where decoding went. Pairs missing from script give a blank of one frame.
    testsupport::SubstituteParakeet toy{"Scripted", [this] {
                                            testsupport::SubstituteParakeet::Options o;
                                            o.hiddenSize = kHidden;
                                            // Top-K outputs let a scripted JointOutput carry
                                            // candidate ids and logits, which the language filter
                                            // and blocklist read.
                                            o.jointDeclaresTopK = true;
                                            o.joint = [this](float frame, int last) {
                                                const int f = static_cast<int>(frame);
                                                visits.emplace_back(f, last);
                                                auto it = script.find({f, last});
                                                return it != script.end() ? it->second : JointOutput{B, 1.0f, 1};
                                            };
                                            return o;
                                        }()};
    AsrModels models = toy.load(AsrModelVersion::v3, {});

    static MultiArray frames(int count) {
        // Only hidden row 0 is written. In [1, H, T] order element (0, t) sits at offset t, so the
        // joint sees frame t as the value t.
        MultiArray a({1, kHidden, static_cast<std::size_t>(count)}, MultiArrayDataType::float32);
        for (int t = 0; t < count; ++t) a.data<float>()[t] = static_cast<float>(t);
        return a;
    }
    static ASRConfig config(int maxSymbols = 10, int maxTokens = 150) {
        ASRConfig c;
        c.encoderHiddenSize = kHidden;
        c.tdtConfig.maxSymbolsPerStep = maxSymbols;
        c.tdtConfig.maxTokensPerChunk = maxTokens;
        return c;
    }
};

// Sentinels for endTimeJump, outside any frame count the cases use.
constexpr int kUnchecked = INT_MAX;  // the time jump is not checked
constexpr int kAbsent = INT_MIN;     // the state ends without a time jump

struct Case {
    std::string name = {};
    std::map<std::pair<int, int>, JointOutput> script = {};
    int frames = 10;
    int encoderLength = -1;  // frames when negative
    int actualFrames = -1;   // frames when negative
    int contextAdjustment = 0;
    bool lastChunk = false;
    int offset = 0;
    std::optional<int> emitAfter = std::nullopt;
    std::optional<int> startOverride = std::nullopt;
    std::optional<int> stateTimeJump = std::nullopt;
    std::optional<int> stateLastToken = std::nullopt;
    int maxSymbols = 10;
    int maxTokens = 150;
    // Expected.
    std::vector<int> tokens = {};
    std::vector<int> timestamps = {};
    std::vector<int> durations = {};
    std::optional<int> hypothesisLastToken = std::nullopt;
    int endTimeJump = kUnchecked;
    std::optional<int> endLastToken = std::nullopt;
    // -1 leaves the call count unchecked.
    int jointCalls = -1;
    int decoderCalls = -1;
    std::vector<float> confidences = {};
    std::string error = {};
};

// emit defaults to duration bin 1 and probability 0.9; blank takes only its bin.
JointOutput emit(int token, int bin = 1, float p = 0.9f) { return JointOutput{token, p, bin}; }
JointOutput blank(int bin) { return JointOutput{B, 1.0f, bin}; }

TEST_F(ScriptedDecoding, GreedyDecodingFollowsItsSteps) {
    // A NaN probability for the clamping case.
    const float nan = std::nanf("");
    // Worked counts. A 10-frame chunk with one token of bin 1 at frame 0 makes one joint call per
    // frame, 10 in all, and two decoder calls: the priming blank and token 5. A blank of bin 3 at
    // frame 0 skips to frame 3, so the joint visits 0 and 3..9, 8 calls. Script entries one frame
    // before the expected start, at 6, 11 and 24, would add a token if decoding began early. The
    // threshold case records global frame 40 = offset 30 + 10 yet feeds 31 to the decoder, as key
    // (10, 31) shows.
    const std::vector<Case> cases{
        {.name = "a fresh state is primed with the blank and decodes from frame 0",
         .script = {{{0, B}, emit(5)}},
         .tokens = {5}, .timestamps = {0}, .durations = {1}, .hypothesisLastToken = 5, .endTimeJump = 0,
         .endLastToken = 5, .jointCalls = 10, .decoderCalls = 2},
        {.name = "a blank of three frames skips them without a decoder prediction",
         .script = {{{0, B}, blank(3)}, {{3, B}, emit(6)}},
         .tokens = {6}, .timestamps = {3}, .durations = {1}, .jointCalls = 8, .decoderCalls = 2},
        {.name = "a blank of duration bin 0 still advances one frame",
         .script = {{{0, B}, blank(0)}, {{1, B}, emit(6)}},
         .tokens = {6}, .timestamps = {1}, .jointCalls = 10},
        {.name = "two zero-duration tokens at one frame: the second gets duration 1",
         .script = {{{4, B}, emit(11, 0)}, {{4, 11}, emit(12, 0)}, {{5, 12}, emit(13, 1)}},
         .tokens = {11, 12, 13}, .timestamps = {4, 4, 5}, .durations = {0, 1, 1}, .hypothesisLastToken = 13},
        {.name = "with one symbol per step a zero-duration token forces the next frame",
         .script = {{{2, B}, emit(11, 0)}, {{3, 11}, emit(12, 1)}},
         .maxSymbols = 1, .tokens = {11, 12}, .timestamps = {2, 3}, .durations = {0, 1}},
        {.name = "a token whose advance reaches the end is dropped; the time jump is 0",
         .script = {{{8, B}, emit(7, 2)}},
         .tokens = {}, .hypothesisLastToken = std::nullopt, .endTimeJump = 0, .endLastToken = std::nullopt},
        {.name = "the token past maxTokensPerChunk ends the loop unrecorded",
         .script = {{{1, B}, emit(21)}, {{2, 21}, emit(22)}, {{3, 22}, emit(23, 2)}},
         .maxTokens = 2, .tokens = {21, 22}, .timestamps = {1, 2}, .hypothesisLastToken = 22, .endTimeJump = -5,
         .endLastToken = 22},
        {.name = "tokens before the emission threshold are fed to the decoder but not recorded",
         .script = {{{5, B}, emit(31)}, {{10, 31}, emit(32)}},
         .frames = 12, .offset = 30, .emitAfter = 40, .tokens = {32}, .timestamps = {40}, .hypothesisLastToken = 32},
        {.name = "time jump 0 and no context start at frame 25",
         .script = {{{24, 9}, emit(40)}, {{25, 9}, emit(41)}},
         .frames = 30, .stateTimeJump = 0, .stateLastToken = 9, .tokens = {41}, .timestamps = {25}, .jointCalls = 5,
         .decoderCalls = 2},
        {.name = "time jump 3 with adjustment -5 starts at 0",
         .script = {{{0, B}, emit(41)}}, .contextAdjustment = -5, .stateTimeJump = 3, .tokens = {41}, .timestamps = {0}},
        {.name = "no time jump: the context adjustment is the start",
         .script = {{{6, B}, emit(40)}, {{7, B}, emit(41)}}, .contextAdjustment = 7, .tokens = {41}, .timestamps = {7}},
        {.name = "an override wins over the time jump",
         .script = {{{11, B}, emit(40)}, {{12, B}, emit(41)}},
         .frames = 20, .startOverride = 12, .stateTimeJump = 3, .tokens = {41}, .timestamps = {12}},
        {.name = "a start at or past the usable frames gives the empty hypothesis and leaves the state",
         .script = {{{0, B}, emit(5)}}, .actualFrames = 6, .contextAdjustment = 6, .stateTimeJump = std::nullopt,
         .tokens = {}, .endTimeJump = kAbsent, .jointCalls = 0, .decoderCalls = 0},
        {.name = "an encoder length below 2 gives the empty hypothesis and keeps the time jump",
         .script = {{{0, B}, emit(5)}}, .encoderLength = 1, .stateTimeJump = 4, .tokens = {}, .endTimeJump = 4,
         .jointCalls = 0, .decoderCalls = 0},
        {.name = "a continued state runs the decoder on its carried last token",
         .script = {{{2, 5}, emit(6)}}, .stateTimeJump = 2, .stateLastToken = 5, .tokens = {6}, .timestamps = {2},
         .decoderCalls = 2},
        {.name = "the final phase of the last chunk recovers the token dropped at the last frame",
         .script = {{{9, B}, emit(55)}}, .lastChunk = true, .offset = 100, .tokens = {55}, .timestamps = {109},
         .durations = {1}, .jointCalls = 16},
        {.name = "the final phase cycles through position, last and second-to-last frame and records what they give",
         // Frame 8 gives 54 in the main loop; 55 at frame 9 runs past the end. The final
         // phase starts at position 10 (frame view clipped to 9), then visits 9 and 8 in
         // turn; every non-blank it meets is recorded at offset + last frame.
         .script = {{{8, B}, emit(54)}, {{9, 54}, emit(55)}, {{8, 55}, emit(54)}}, .lastChunk = true, .offset = 100,
         .tokens = {54, 55, 54, 55, 54, 55, 54, 55}, .timestamps = {108, 109, 109, 109, 109, 109, 109, 109},
         .durations = {1, 1, 1, 1, 1, 1, 1, 1}, .hypothesisLastToken = 55, .endLastToken = 55, .jointCalls = 20},
        {.name = "the final phase stops after maxSymbolsPerStep steps",
         .script = {}, .lastChunk = true, .maxSymbols = 3, .tokens = {}, .jointCalls = 13},
        {.name = "probabilities are clamped to 0...1",
         .script = {{{0, B}, emit(5, 1, 1.7f)}, {{1, 5}, emit(6, 1, nan)}},
         .tokens = {5, 6}, .confidences = {1.0f, 0.0f}},
        {.name = "a duration bin outside the bins fails",
         .script = {{{0, B}, emit(5, 5)}}, .error = "ASR processing failed: Duration bin index out of range: 5"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture serves all cases, so the script is replaced each time.
        script = c.script;
        TdtDecoderState state = TdtDecoderState::make(2);
        // A marker in the hidden array: a case with no decoder calls must still find 42.
        state.hiddenState.setValue(0, 42);
        state.timeJump = c.stateTimeJump;
        state.lastToken = c.stateLastToken;
        // The toy's counters run across cases, so only the difference is compared.
        const int jointBefore = toy.jointCalls(), decoderBefore = toy.decoderCalls();
        TdtDecoderV3 decoder(config(c.maxSymbols, c.maxTokens));
        // Negative lengths stand for the case's frame count.
        const int encoderLength = c.encoderLength < 0 ? c.frames : c.encoderLength;
        const int actual = c.actualFrames < 0 ? c.frames : c.actualFrames;
        try {
            const TdtHypothesis h = decoder.decodeWithTimings(frames(c.frames), *models.decoder, *models.joint, state,
                                                              {.encoderSequenceLength = encoderLength,
                                                               .actualAudioFrames = actual,
                                                               .contextFrameAdjustment = c.contextAdjustment,
                                                               .isLastChunk = c.lastChunk,
                                                               .globalFrameOffset = c.offset,
                                                               .emitTokensAfterGlobalFrame = c.emitAfter,
                                                               .initialTimeIndexOverride = c.startOverride});
            EXPECT_TRUE(c.error.empty()) << "expected " << c.error;
            EXPECT_EQ(h.ySequence, c.tokens);
            // Timestamps are compared when given, or when no tokens are expected, in which case
            // they must be empty too.
            if (!c.timestamps.empty() || c.tokens.empty()) {
                EXPECT_EQ(h.timestamps, c.timestamps);
            }
            if (!c.durations.empty()) {
                EXPECT_EQ(h.tokenDurations, c.durations);
            }
            if (!c.confidences.empty()) {
                EXPECT_EQ(h.tokenConfidences, c.confidences);
            }
            // In every case each token has a confidence and a duration.
            EXPECT_EQ(h.ySequence.size(), h.tokenConfidences.size());
            EXPECT_EQ(h.ySequence.size(), h.tokenDurations.size());
            if (c.hypothesisLastToken || c.tokens.empty()) {
                EXPECT_EQ(h.lastToken, c.hypothesisLastToken);
            }
            // The score is the plain sum of the token confidences, compared exactly.
            float score = 0;
            for (float p : h.tokenConfidences) score += p;
            EXPECT_EQ(h.score, score);
            // A decoder state comes back even when nothing is decoded.
            EXPECT_TRUE(h.decState.has_value());
            // The end time jump is the final position minus the encoder length. Ending at frame 10
            // of 10 gives 0. The maxTokens case stops at 3 + 2 = 5, which gives -5, even though
            // token 23 is not recorded.
            if (c.endTimeJump != kUnchecked) {
                EXPECT_EQ(state.timeJump, c.endTimeJump == kAbsent ? std::nullopt : std::optional<int>(c.endTimeJump));
            }
            // After the last chunk no time jump is carried.
            if (c.lastChunk) {
                EXPECT_FALSE(state.timeJump);
            }
            // When no tokens are expected, the state keeps the carried last token unless the case
            // names another; otherwise the state's last token matches the hypothesis.
            if (c.endLastToken || c.tokens.empty()) {
                EXPECT_EQ(state.lastToken, c.endLastToken ? c.endLastToken : c.stateLastToken);
            } else {
                EXPECT_EQ(state.lastToken, h.lastToken);
            }
            // The final phase adds decisions after the main loop. With maxSymbolsPerStep 3 and no
            // script, 10 main-loop calls plus 3 give 13; the recovery case has 16, that is 6 after
            // the main loop.
            if (c.jointCalls >= 0) {
                EXPECT_EQ(toy.jointCalls() - jointBefore, c.jointCalls);
            }
            if (c.decoderCalls >= 0) {
                EXPECT_EQ(toy.decoderCalls() - decoderBefore, c.decoderCalls);
            }
            // In the cases with no decoder calls, the early exits, the 42 marker shows the state
            // was left as it was.
            if (c.decoderCalls == 0) {
                EXPECT_EQ(state.hiddenState.value(0), 42) << "the state was not touched";
            }
        } catch (const ASRError& e) {
            // A case that throws must expect exactly this message; an unexpected error fails
            // against the empty string.
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(ScriptedDecoding, PrimingZeroesTheStateAndTheResultIsWrittenBack) {
    // Token 5 at frame 0, then 6 at frame 3 keyed on last token 5; frames 1 and 2 are blanks of
    // one frame.
    script = {{{0, B}, emit(5)}, {{3, 5}, emit(6)}};
    TdtDecoderState state = TdtDecoderState::make(2);
    state.hiddenState.setValue(0, 42);
    state.cellState.setValue(0, 42);
    const MultiArray hidden = state.hiddenState;
    TdtDecoderV3 decoder(config());
    const TdtHypothesis h = decoder.decodeWithTimings(frames(10), *models.decoder, *models.joint, state,
                                                      {.encoderSequenceLength = 10, .actualAudioFrames = 10});
    // Zeroed, then three predictions (blank, 5, 6), each adding 1 in place.
    EXPECT_EQ(state.hiddenState.value(0), 3);
    EXPECT_TRUE(state.hiddenState.isSameArray(hidden)) << "the decoder writes into the caller's arrays";
    EXPECT_EQ(state.cellState.value(0), 6);
    EXPECT_TRUE(h.decState->hiddenState.isSameArray(hidden));
    EXPECT_EQ(state.lastToken, 6);
    EXPECT_FALSE(state.predictorOutput) << "a state that began without a projection ends without one";
    // Ending at frame 10 of 10 leaves a time jump of 0.
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(visits.front(), (std::pair<int, int>{0, B})) << "the first decision uses the primed blank projection";
}

TEST_F(ScriptedDecoding, AProjectionSurvivesTheCallUnlessItEndsOnPunctuation) {
    for (int last : {6, 7883}) {
        SCOPED_TRACE(last);
        // The state enters with last token 5 and a cached projection, so the first decision keys
        // on (0, 5).
        script = {{{0, 5}, emit(last)}};
        TdtDecoderState state = TdtDecoderState::make(2);
        MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
        projection.setValue(0, 5);
        state.lastToken = 5;
        state.predictorOutput = projection;
        TdtDecoderV3 decoder(config());
        // The cached projection serves the first decision, so the single decoder call counted is
        // the prediction for the emitted token.
        const int decoderBefore = toy.decoderCalls();
        decoder.decodeWithTimings(frames(10), *models.decoder, *models.joint, state,
                                  {.encoderSequenceLength = 10, .actualAudioFrames = 10});
        EXPECT_EQ(toy.decoderCalls() - decoderBefore, 1) << "the cached projection served the first decision";
        // For 7883 the state ends without a projection; for 6 it keeps the very array passed in.
        if (last == 7883) {
            EXPECT_FALSE(state.predictorOutput);
        } else {
            ASSERT_TRUE(state.predictorOutput);
            EXPECT_TRUE(state.predictorOutput->isSameArray(projection));
        }
    }
}

TEST_F(ScriptedDecoding, ACancelledCallStopsBeforeTheNextDecision) {
    std::stop_source stop;
    // The stop is requested before the call, so no joint decision runs.
    stop.request_stop();
    TdtDecoderState state = TdtDecoderState::make(2);
    TdtDecoderV3 decoder(config());
    EXPECT_THROW(decoder.decodeWithTimings(frames(10), *models.decoder, *models.joint, state,
                                           {.encoderSequenceLength = 10, .actualAudioFrames = 10}, stop.get_token()),
                 CancellationError);
    // Each TEST_F gets a fresh fixture, so the absolute count is 0 here.
    EXPECT_EQ(toy.jointCalls(), 0);
}

// ---- language filter and blocklist

const Vocabulary kVocabulary{{5, "\u2581hello"}, {6, "\u2581\u043f\u0440\u0438\u0432\u0435\u0442"}, {7, ","},
                             {8, "\u2581"}, {9, "caf\u00e9"}, {10, "\u2581\u03b3\u03b5\u03b9\u03b1"},
                             {506, "\u2581the"}, {547, "\u2581and"}, {11, "\u2581der"}};

// Reference probability of logit i over the top-K list. Subtracting the maximum keeps exp from
// overflowing without changing the ratio.
float softmax(const std::vector<float>& logits, std::size_t i) {
    float m = -INFINITY, sum = 0;
    for (float l : logits) m = std::max(m, l);
    for (float l : logits) sum += std::exp(l - m);
    return std::exp(logits[i] - m) / sum;
}

TEST(TokenLanguageCorrections, ScriptFilterReplacesOnlyTokensOfAnotherScript) {
    struct Case {
        Language language;
        int label;
        std::vector<int> ids;
        std::vector<float> logits;
        int expected;
    };
    // Each case gives the current label and the joint's top-K ids and logits; expected is the
    // label after filtering.
    const std::vector<Case> cases{
        {Language::russian, 5, {5, 6, 7}, {3, 2, 1}, 6},    // Latin piece -> best Cyrillic one
        {Language::russian, 5, {5, 9}, {3, 2}, 5},          // no qualifying candidate: stays
        {Language::russian, 8, {6}, {1}, 8},                // the bare word mark fits any script
        {Language::russian, 7, {6}, {1}, 7},                // punctuation fits
        {Language::french, 9, {10}, {5}, 9},                // ASCII with é is Latin
        {Language::greek, 9, {9, 10}, {5, 1}, 10},          // ...but not Greek
        {Language::russian, B, {6}, {1}, B},                // the blank is never replaced
    };
    for (const Case& c : cases) {
        int label = c.label;
        float score = 0.5f;
        // Label and score are updated in place.
        TdtDecoderV3::tokenLanguageFilter(label, score, c.ids, c.logits, c.language, &kVocabulary, B);
        EXPECT_EQ(label, c.expected) << toRaw(c.language) << " " << c.label;
        // When the label changes, the score becomes the softmax probability of the new id among
        // the top-K logits; otherwise it stays 0.5.
        if (c.expected != c.label) {
            const auto pos = static_cast<std::size_t>(std::find(c.ids.begin(), c.ids.end(), c.expected) - c.ids.begin());
            EXPECT_FLOAT_EQ(score, softmax(c.logits, pos));
        } else {
            EXPECT_EQ(score, 0.5f);
        }
    }
    int label = 5;
    float score = 0.5f;
    // Without top-K ids and logits there is no candidate to switch to.
    TdtDecoderV3::tokenLanguageFilter(label, score, std::nullopt, std::nullopt, Language::russian, &kVocabulary, B);
    EXPECT_EQ(label, 5) << "no top-K outputs: unchanged";
}

TEST(TokenLanguageCorrections, EnglishBlocklistPicksTheBestAllowedLatinCandidate) {
    EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
    const std::vector<int> ids{506, B, 547, 6, 11, 5};
    const std::vector<float> logits{9, 8, 7, 6, 4, 4};
    int label = 506;
    float score = 0.9f;
    // In logit order, 506 itself and 547 are listed, B is the blank and 6 is Cyrillic. That leaves
    // 11 and 5 with equal logits 4, and 11 comes first, with a score of softmax over all six
    // logits at index 4.
    TdtDecoderV3::applyEnglishBlocklist(label, score, ids, logits, kVocabulary, B);
    EXPECT_EQ(label, 11) << "blank, listed and Cyrillic candidates are passed over; the first of equal logits wins";
    EXPECT_FLOAT_EQ(score, softmax(logits, 4));

    label = 5;
    score = 0.9f;
    TdtDecoderV3::applyEnglishBlocklist(label, score, ids, logits, kVocabulary, B);
    EXPECT_EQ(label, 5) << "a token that is not listed stays";
}

TEST_F(ScriptedDecoding, LanguageHintsCorrectMainLoopDecisions) {
    // At frame 0 after the blank, the joint picks 5 with candidates 5 and 6. A Russian hint makes
    // it 6, while no hint or English keeps 5.
    script = {{{0, B}, JointOutput{5, 0.9f, 1, std::vector<int>{5, 6}, std::vector<float>{3, 2}}},
              {{2, B}, JointOutput{506, 0.9f, 1, std::vector<int>{506, 11}, std::vector<float>{3, 2}}}};
    struct Case {
        std::optional<Language> language;
        std::vector<int> tokens;
    };
    // Decisions after a token see the corrected token as the last one; the script keys on
    // the blank, so only the first decision of each case is scripted.
    for (const Case& c : std::vector<Case>{{std::nullopt, {5}}, {Language::english, {5}}, {Language::russian, {6}}}) {
        TdtDecoderState state = TdtDecoderState::make(2);
        TdtDecoderV3 decoder(config());
        const TdtHypothesis h = decoder.decodeWithTimings(
            frames(10), *models.decoder, *models.joint, state,
            {.encoderSequenceLength = 10, .actualAudioFrames = 10, .language = c.language, .vocabulary = &kVocabulary});
        EXPECT_EQ(h.ySequence, c.tokens) << (c.language ? toRaw(*c.language) : "none");
    }
    // A German hint swaps the listed 506 for the candidate 11, while English keeps 506.
    script = {{{0, B}, JointOutput{506, 0.9f, 1, std::vector<int>{506, 11}, std::vector<float>{3, 2}}}};
    for (const auto& [language, expected] : std::vector<std::pair<Language, int>>{{Language::german, 11}, {Language::english, 506}}) {
        TdtDecoderState state = TdtDecoderState::make(2);
        TdtDecoderV3 decoder(config());
        const TdtHypothesis h = decoder.decodeWithTimings(
            frames(10), *models.decoder, *models.joint, state,
            {.encoderSequenceLength = 10, .actualAudioFrames = 10, .language = language, .vocabulary = &kVocabulary});
        ASSERT_EQ(h.ySequence.size(), 1u);
        EXPECT_EQ(h.ySequence[0], expected) << toRaw(language);
    }
}

}  // namespace
