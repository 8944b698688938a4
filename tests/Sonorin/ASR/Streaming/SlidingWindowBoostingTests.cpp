// Vocabulary boosting in the sliding-window recogniser: the substitute Parakeet set
// mishears a word, the substitute CTC models "hear" the vocabulary term in the same
// frames, and confirmed windows are rescored into the term.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Core/Clock.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Streaming/SlidingWindowAsrManager.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "tests/Support/ParakeetBlank.h"
#include "tests/Support/SubstituteCtc.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using testsupport::SubstituteCtc;
using testsupport::SubstituteParakeet;

namespace fs = std::filesystem;

constexpr int heardToken = 1;     // the toy recogniser's token for the misheard word
constexpr int termFrame = 20;     // the term is spoken from 1.6 s on
constexpr int audioSeconds = 13;  // one full, confirmed window, then an empty flush window

const CtcTokenizer& tokenizer() {
    static const CtcTokenizer t = CtcTokenizer::load(fs::path(VX_TEST_CTC_TOKENIZER).parent_path());
    return t;
}

std::string vocabJson() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [piece, id] : tokenizer().bpeTokenizer().vocab()) j[std::to_string(id)] = piece;
    return j.dump();
}

int ctcClasses() { return static_cast<int>(tokenizer().bpeTokenizer().vocab().size()) + 1; }

CustomVocabularyTerm term(const std::string& text) {
    return CustomVocabularyTerm(text, 10.0f, std::nullopt, std::nullopt, tokenizer().encode(text));
}

// "nvidia" and `extra` filler terms that sound like nothing in the audio.
CustomVocabularyContext vocabulary(int extra = 0, float minSimilarity = ContextBiasingConstants::defaultMinSimilarity) {
    CustomVocabularyContext v;
    v.terms.push_back(term("nvidia"));
    for (int i = 0; i < extra; ++i) v.terms.push_back(term("zq" + std::to_string(i)));
    v.minSimilarity = minSimilarity;
    return v;
}

struct SlidingWindowBoosting : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    platform::ManualClock clock;
    std::vector<int> termTokens = tokenizer().encode("nvidia");
    // The toy hears the first term token's frame as "envidia" and the rest as silence.
    int headWord = testsupport::wordOfFrameValue(SubstituteCtc::sampleValue(termTokens.front()));
    SubstituteParakeet toy{"Boost", [this] {
                               SubstituteParakeet::Options o;
                               o.joint = [word = headWord](float value, int last) {
                                   if (testsupport::wordOfFrameValue(value) == word && last != heardToken)
                                       return testsupport::JointOutput{heardToken, 0.9f, 1};
                                   return testsupport::JointOutput{B, 0.9f, 1};
                               };
                               return o;
                           }()};
    SubstituteCtc ctc{"BoostCtc", [] {
                          SubstituteCtc::Options o;
                          o.classes = ctcClasses();
                          o.spokenLogit = 50.0f;
                          return o;
                      }()};
    CtcModels models = [this] {
        const fs::path folder = home.path() / "ctc";
        ctc.write(folder, vocabJson());
        return CtcModels::loadDirect(folder);
    }();

    void SetUp() override {
        platform::setLogSink(log);
        // The rescorer reads the CTC tokenizer from the models' default folder.
        const fs::path folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
        fs::create_directories(folder);
        fs::copy_file(VX_TEST_CTC_TOKENIZER, folder / "tokenizer.json");
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    std::unique_ptr<SlidingWindowAsrManager> manager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults()) {
        auto m = std::make_unique<SlidingWindowAsrManager>(config, &clock);
        auto words = testsupport::wordVocabulary(2, 3);
        words[heardToken] = "▁envidia";
        m->loadModels(toy.load(AsrModelVersion::v3, words));
        return m;
    }
    std::vector<float> audio() const {
        std::vector<int> frames(termFrame, -1);
        frames.insert(frames.end(), termTokens.begin(), termTokens.end());
        auto samples = SubstituteCtc::recording(frames, audioSeconds * 16000 / SubstituteCtc::frameSamples);
        samples.resize(audioSeconds * 16000, 0.0f);
        return samples;
    }
    // Streams the audio at once, finishes, and returns the transcript and the updates.
    std::pair<std::string, std::vector<SlidingWindowTranscriptionUpdate>> run(SlidingWindowAsrManager& m) {
        auto updates = m.transcriptionUpdates();
        m.startStreaming(AudioSource::microphone);
        m.streamAudio(AudioPCMBuffer::mono(audio(), 16000));
        auto text = m.finish();
        std::vector<SlidingWindowTranscriptionUpdate> all;
        while (auto u = updates->tryNext()) all.push_back(*u);
        return {text, all};
    }
    bool logged(const std::string& line) {
        for (const auto& message : log->messages("SlidingWindowASR"))
            if (message == line) return true;
        return false;
    }
};

TEST_F(SlidingWindowBoosting, WithoutBoostingTheMisheardWordStays) {
    auto m = manager();
    EXPECT_FALSE(m->isVocabularyBoostingEnabled());
    auto [text, updates] = run(*m);
    EXPECT_EQ(text, "envidia");
    EXPECT_TRUE(ctc.melCalls().empty());
}

// The confirmed window is rescored on its own samples; the flush window has no tokens
// and never reaches the spotter. Token ids and timings still describe what was heard.
TEST_F(SlidingWindowBoosting, AConfirmedWindowIsRescoredIntoTheTerm) {
    auto m = manager();
    m->configureVocabularyBoosting(vocabulary(), models);
    EXPECT_TRUE(m->isVocabularyBoostingEnabled());
    auto [text, updates] = run(*m);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(updates[0].isConfirmed);
    EXPECT_EQ(updates[0].text, "nvidia");
    EXPECT_EQ(updates[0].tokenIds, std::vector<int>{heardToken});
    ASSERT_EQ(updates[0].tokenTimings.size(), 1u);
    EXPECT_EQ(updates[0].tokenTimings[0].token, " envidia");
    EXPECT_EQ(updates[1].text, "");
    EXPECT_EQ(text, "nvidia") << "finish builds on the transcripts that carry the replacement";
    EXPECT_EQ(m->volatileTranscript(), "nvidia");

    const auto calls = ctc.melCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].audioLength, audioSeconds * 16000) << "the window's samples, without zero extension";
    EXPECT_TRUE(logged("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
    EXPECT_TRUE(logged("  'envidia' \u2192 'nvidia'"));
}

// CTC models that give no scores: spotting fails, the window keeps what was heard and
// the stream goes on.
TEST_F(SlidingWindowBoosting, ASpottingFailureNeverFailsTheWindow) {
    SubstituteCtc::Options options;
    options.classes = ctcClasses();
    options.output = SubstituteCtc::Options::Output::none;
    SubstituteCtc broken("BoostCtcBroken", options);
    broken.write(home.path() / "broken", vocabJson());
    auto m = manager();
    m->configureVocabularyBoosting(vocabulary(), CtcModels::loadDirect(home.path() / "broken"));
    auto [text, updates] = run(*m);
    EXPECT_EQ(text, "envidia");
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(updates[0].isConfirmed);
    EXPECT_EQ(updates[0].text, "envidia");
    EXPECT_EQ(m->failedWindowCount(), 0);
    bool warned = false;
    for (const auto& message : log->messages("SlidingWindowASR"))
        warned = warned || message.rfind("Vocabulary rescoring failed: ", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(SlidingWindowBoosting, UnconfirmedWindowsAreNeverRescored) {
    SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults();
    config.confirmationThreshold = 0.95;  // the toy hears with 0.9
    auto m = manager(config);
    m->configureVocabularyBoosting(vocabulary(), models);
    auto [text, updates] = run(*m);
    EXPECT_EQ(text, "envidia");
    EXPECT_TRUE(ctc.melCalls().empty());
}

TEST_F(SlidingWindowBoosting, SizeTuningFollowsTheNumberOfTerms) {
    struct Case {
        int terms;
        float minSimilarity;
        const char* large;
    };
    for (const Case& c : {Case{10, 0.50f, "false"}, Case{11, 0.55f, "true"}, Case{101, 0.60f, "true"}}) {
        auto m = manager();
        m->configureVocabularyBoosting(vocabulary(c.terms - 1), models);
        const auto tuning = m->vocabSizeConfig();
        ASSERT_TRUE(tuning) << c.terms;
        EXPECT_FLOAT_EQ(tuning->minSimilarity, c.minSimilarity) << c.terms;
        EXPECT_FLOAT_EQ(tuning->cbw, 4.5f) << c.terms;
        EXPECT_TRUE(logged("Vocabulary boosting configured with " + std::to_string(c.terms) +
                           " terms (isLargeVocab: " + c.large + ")"))
            << c.terms;
    }
}

// Models whose tokenizer folder is missing: the call throws and the boosting in force
// (none, or the earlier vocabulary with its tuning) is left exactly as it was.
TEST_F(SlidingWindowBoosting, AFailedConfigurationChangesNothing) {
    CtcModels elsewhere = models;
    elsewhere.variant = CtcModelVariant::ctc06b;

    auto off = manager();
    EXPECT_THROW(off->configureVocabularyBoosting(vocabulary(), elsewhere), CtcTokenizer::Error);
    EXPECT_FALSE(off->isVocabularyBoostingEnabled());
    EXPECT_FALSE(off->vocabSizeConfig());
    EXPECT_EQ(run(*off).first, "envidia");
    EXPECT_TRUE(ctc.melCalls().empty()) << "no spotter was installed";

    auto on = manager();
    on->configureVocabularyBoosting(vocabulary(), models);
    CustomVocabularyContext other = vocabulary(100);
    other.terms.front() = term("envied");
    EXPECT_THROW(on->configureVocabularyBoosting(other, elsewhere), CtcTokenizer::Error);
    ASSERT_TRUE(on->vocabSizeConfig());
    EXPECT_FLOAT_EQ(on->vocabSizeConfig()->minSimilarity, 0.50f);
    EXPECT_EQ(run(*on).first, "nvidia") << "the earlier vocabulary still rescores";
}

// reset() and cleanup() keep the boosting.
TEST_F(SlidingWindowBoosting, ResetAndCleanupKeepTheBoosting) {
    auto m = manager();
    m->configureVocabularyBoosting(vocabulary(11), models);
    m->reset();
    EXPECT_TRUE(m->isVocabularyBoostingEnabled());
    m->cleanup();
    EXPECT_TRUE(m->isVocabularyBoostingEnabled());
    ASSERT_TRUE(m->vocabSizeConfig());
    EXPECT_FLOAT_EQ(m->vocabSizeConfig()->minSimilarity, 0.55f);
}

}  // namespace
