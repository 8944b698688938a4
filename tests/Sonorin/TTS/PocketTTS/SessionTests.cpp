/*
 * Drives PocketTtsSession end to end against the substitute models. Each test makes a session over
 * an english pack written to a temporary home, feeds it text, finishes or cancels, then drains the
 * frame stream. It compares frame positions, sample values and what the scripted models recorded.
 * The script is one per process, so tests and table rows clear its callbacks and counters before
 * relying on them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using namespace pockettest;
namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using sonorintest::expectThrow;

namespace {

// End of speech at step 0: a long chunk yields 3 frames, a short one 5.
class SessionTest : public ::testing::Test {
protected:
    // Order matters: the models are registered and the script reset before the pack is written and
    // the store loaded. End of speech at step 0 fixes the frame counts. The destructor turns
    // offline mode back off for later tests.
    SessionTest() {
        registerModels();
        script().reset();
        script().eosLogit = [](int) { return 0.0f; };
        DownloadUtils::setEnforceOffline(true);
        writePack(root());
        store.loadIfNeeded();
    }
    ~SessionTest() override { DownloadUtils::setEnforceOffline(false); }
    fs::path root() const { return home.path() / "tts/Models/pocket-tts/v2.1/english"; }
    // makeSession runs inside withModelStore to get the store's loaded models through the context;
    // every session speaks english with the "alba" voice.
    std::shared_ptr<PocketTtsSession> session(std::uint64_t seed = 7, float temperature = 0.7f) {
        return S::withModelStore(store, [&](const S::Context& ctx) {
            return S::makeSession(ctx, store.voiceData("alba"), temperature, seed, PocketTtsLanguage::english);
        });
    }
    // The frames until the stream ends, and its error text ("" when it ended normally).
    static std::pair<std::vector<PocketTtsAudioFrame>, std::string> drain(PocketTtsFrameStream& stream) {
        std::vector<PocketTtsAudioFrame> frames;
        // An exception from next() is the stream's error; frames received before it are kept and
        // returned with its text.
        try {
            while (auto f = stream.next()) frames.push_back(std::move(*f));
        } catch (const std::exception& e) {
            return {frames, e.what()};
        }
        return {frames, ""};
    }
    struct Index {
        int utterance, chunk, frame;
        bool operator==(const Index&) const = default;
    };
    static std::vector<Index> indices(const std::vector<PocketTtsAudioFrame>& frames) {
        std::vector<Index> out;
        // A frame without an utterance index is recorded as -1, so a missing index fails the
        // comparison instead of being skipped.
        for (const auto& f : frames) out.push_back({f.utteranceIndex.value_or(-1), f.chunkIndex, f.frameIndex});
        return out;
    }

    testsupport::TempHome home;
    PocketTtsModelStore store{PocketTtsLanguage::english, home.path() / "tts", PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu};
};

}  // namespace

// Each row drives a fresh session one way and expects exact frame positions and error text. The
// blank text makes no utterance, so "the fox" becomes utterance 1 with its five frames.
TEST_F(SessionTest, PhaseTable) {
    const std::string longText = "the quick brown fox jumps";
    const struct {
        const char* label;
        std::function<void(PocketTtsSession&)> drive;
        std::vector<Index> frames;
        std::string error;
    } cases[] = {
        {"finish without text", [](PocketTtsSession& s) { s.finish(); }, {}, ""},
        {"cancel while waiting", [](PocketTtsSession& s) { s.cancel(); }, {}, ""},
        {"two texts, a blank one between",
         [&](PocketTtsSession& s) {
             s.enqueue(longText);
             s.enqueue(" \n\t ");
             s.enqueue("the fox");
             s.finish();
         },
         {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}},
         ""},
        {"text after finish is dropped",
         [&](PocketTtsSession& s) {
             s.enqueue(longText);
             s.finish();
             s.enqueue("the fox");
         },
         {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}},
         ""},
        {"cancel during a chunk keeps the frames made",
         [&](PocketTtsSession& s) {
             script().onFlowStep = [&s](int step) {
                 if (step == 1) s.cancel();  // from the generation thread: stops before the next step
             };
             // No finish here: the cancel ends the stream, and the second text is never started.
             s.enqueue(longText);
             s.enqueue("the fox");
         },
         {{0, 0, 0}, {0, 0, 1}},
         ""},
        {"a failing chunk ends the stream with its error",
         [&](PocketTtsSession& s) {
             // Passing four flow calls falls inside the second text, after the first text's three
             // frames are out, so the stream ends with this error.
             script().onFlowStep = [](int) {
                 if (script().flowCalls > 4) throw std::runtime_error("flow step failed");
             };
             s.enqueue(longText);
             s.enqueue("the fox");
             s.finish();
         },
         {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}},
         "flow step failed"},
    };
    for (const auto& c : cases) {
        // The script is shared, so the callback and flow count are cleared before each row.
        script().onFlowStep = nullptr;
        script().flowCalls = 0;
        auto s = session();
        c.drive(*s);
        auto [frames, error] = drain(s->frames());
        EXPECT_EQ(indices(frames), c.frames) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        s->enqueue("the fox");  // never spoken, no error
        // Repeated cancels on an ended stream must not throw.
        s->cancel();
        s->cancel();
        // Cleared again because the cancel row's callback captures the session, which goes out of
        // scope here.
        script().onFlowStep = nullptr;
    }
}

TEST_F(SessionTest, ChunksOfATextAndTheMimiStateRunOn) {
    // Temperature 0: each latent is the transformer output, so every sample is known.
    auto s = session(7, 0.0f);
    std::string text;
    // Eight repetitions make the text long enough to split into at least two chunks.
    for (int i = 0; i < 8; ++i) text += "the quick brown fox jumps over the lazy garden while the fox reads slowly. ";
    s->enqueue(text);
    s->finish();
    auto [frames, error] = drain(s->frames());
    ASSERT_EQ(error, "");
    ASSERT_GE(frames.size(), 6u);
    // The last frame closes the last chunk, so its chunkCount is its index plus one.
    EXPECT_EQ(frames.back().chunkCount, frames.back().chunkIndex + 1);
    EXPECT_GE(frames.back().chunkCount, 2);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // counter (5 from the initial state, then one per frame) and the step's latent.
        const float expected = 0.001f * static_cast<float>(5 + i) + 0.01f * 0.01f * static_cast<float>(frames[i].frameIndex);
        EXPECT_NEAR(frames[i].samples[0], expected, 1e-6f) << i;
        // A new chunk restarts frame numbering at 0.
        if (i > 0 && frames[i].chunkIndex != frames[i - 1].chunkIndex) {
            EXPECT_EQ(frames[i].frameIndex, 0);
        }
    }
    // Each chunk starts from the voice: its first flow step sits right after the voice and its text rows.
    EXPECT_TRUE(std::isnan(script().firstSequenceValues.at(0)));
}

TEST_F(SessionTest, SameSeedSameNoiseAndStoppingTheConsumerCancels) {
    for (int run = 0; run < 2; ++run) {
        auto s = session(1234);
        s->enqueue("the quick brown fox jumps");
        s->finish();
        drain(s->frames());
    }
    const auto& noises = script().noises;
    ASSERT_EQ(noises.size(), 6u);
    // Two runs with seed 1234 make three flow decodes each, so decodes 0–2 must repeat as 3–5,
    // while decodes within a run differ.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(noises[i], noises[i + 3]);
    EXPECT_NE(noises[0], noises[1]);

    // End of speech is pushed away at every step, so only the stop can end this session before its
    // estimated maximum.
    script().eosLogit = [](int) { return -10.0f; };
    auto s = session();
    s->enqueue("the quick brown fox jumps");
    ASSERT_TRUE(s->frames().next());
    s->frames().stop();  // returns once generation has ended
    const int calls = script().flowCalls;
    EXPECT_LT(calls, S::estimateMaxFrames("the quick brown fox jumps"));
    EXPECT_TRUE(s->frameChannel()->isClosed());
    // Nothing is generated after the stop, neither the rest of the text nor a text given
    // later: the frames still buffered end the stream and no flow step follows.
    s->enqueue("the quick brown fox jumps");
    s->finish();
    // Draining the channel directly empties what was already buffered; the flow count must not
    // have moved.
    while (s->frameChannel()->receive()) {
    }
    EXPECT_EQ(script().flowCalls, calls);
}

TEST_F(SessionTest, ClonedVoicesAreConditionedOnce) {
    PocketTtsVoiceData cloned;
    cloned.promptLength = 3;
    // Three prompt rows of 1024 values; making the session must prefill this voice once, before
    // any text arrives.
    cloned.audioPrompt.assign(3 * 1024, 0.125f);
    testsupport::LogCapture log;
    auto s = S::withModelStore(store, [&](const S::Context& ctx) {
        return S::makeSession(ctx, cloned, 0.7f, 1, PocketTtsLanguage::english);
    });
    EXPECT_EQ(script().validLens, (std::vector<int>{4}));  // bos_before_voice and three rows, once
    EXPECT_TRUE(log.contains("Session voice prefill at position 4"));
    s->enqueue("the quick brown fox jumps. the quick brown fox jumps over the lazy garden while the fox reads.");
    s->finish();
    drain(s->frames());
    // Text prefills only after that: every further block is a chunk's text.
    for (std::size_t i = 1; i < script().validLens.size(); ++i) EXPECT_LE(script().validLens[i], 50);

    // Prompts shorter than their length says, or too long for the cache, are refused
    // before any prediction.
    PocketTtsVoiceData shortPrompt = cloned;
    // 100 values fall short of the 3 × 1024 the length promises.
    shortPrompt.audioPrompt.resize(100);
    PocketTtsVoiceData huge;
    huge.promptLength = 600;
    huge.audioPrompt.assign(600 * 1024, 0.0f);
    // Resetting condCalls lets the check below show that both voices are refused before any
    // conditioning call.
    script().condCalls = 0;
    for (const auto* voice : {&shortPrompt, &huge})
        EXPECT_THROW(S::withModelStore(store, [&](const S::Context& ctx) {
                         return S::makeSession(ctx, *voice, 0.7f, 1, PocketTtsLanguage::english);
                     }),
                     PocketTTSError);
    EXPECT_EQ(script().condCalls, 0);
}

TEST_F(SessionTest, StateFormSpeaksThroughTheStateEngine) {
    script().layers = 6;
    const auto model = platform::ml::Model::load(testsupport::writeSubstituteModel(home.path() / "s.mlmodelc", "pocket_state"));
    auto makeState = [&](std::uint64_t seed) {
        PocketTtsSession::StateForm form;
        form.constants = store.constants();
        // The same loaded pocket_state model fills both state slots. Constants, voice, Mimi
        // decoder and keys, and the bos embedding come from the store, and the session is started
        // before it is handed out.
        form.stateModels = {model, model};
        form.voiceData = store.voiceData("alba");
        form.mimi = store.mimiDecoder();
        form.mimiKeys = store.mimiDecoderKeys();
        form.bosEmb = S::createBosEmbedding(form.constants->bosEmbedding);
        auto mimi = S::loadMimiInitialState(root(), form.mimiKeys);
        auto s = std::make_shared<PocketTtsSession>(std::move(form), std::move(mimi), 0.7f, seed,
                                                    PocketTtsLanguage::english, 50);
        s->start();
        return s;
    };
    testsupport::LogCapture log;
    auto s = makeState(9);
    s->enqueue("the quick brown fox jumps");
    s->enqueue("the fox");
    s->finish();
    auto [frames, error] = drain(s->frames());
    EXPECT_EQ(error, "");
    // Same positions as in the phase table, so the state path must split and number frames like
    // the default path.
    EXPECT_EQ(indices(frames), (std::vector<Index>{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}}));
    EXPECT_EQ(log.messages("PocketTtsSession").size() > 0, true);
    int snapshotLines = 0;
    // Exactly one log line must begin with the snapshot message: the voice is prefilled once for
    // both texts.
    for (const auto& m : log.messages("PocketTtsSession")) snapshotLines += m.rfind("Session state voice snapshot ready at position 4", 0) == 0;
    EXPECT_EQ(snapshotLines, 1);
    // 32 Gaussian draws on every step run, the discarded last step of each chunk included.
    SeededRNG expected(9);
    // Four steps for the three-frame text and six for the five-frame one, so ten noise calls bring
    // a fresh seed-9 generator to the session's state.
    for (int i = 0; i < 4 + 6; ++i) expected.noise(0.7f);
    EXPECT_EQ(s->rng().state(), expected.state());
    EXPECT_EQ(script().noises.size(), 10u);
}

TEST_F(SessionTest, AneStateStoreSpeaksThroughItsTwoLoadedFunctions) {
    // The store loads pocket_state once per function; the session's state is made by one
    // and used by both.
    testsupport::writeSubstituteModel(root() / "pocket_state.mlmodelc", "pocket_state");
    PocketTtsModelStore stateStore{PocketTtsLanguage::english, home.path() / "tts", PocketTtsPrecision::fp16,
                                   PocketTtsModelPlacement::aneState};
    stateStore.loadIfNeeded();
    const auto models = stateStore.stateModels();
    // Distinct models for prefill and generate show that the store loaded pocket_state once per
    // function.
    ASSERT_NE(models.prefill, models.generate);
    auto s = S::withModelStore(stateStore, [&](const S::Context& ctx) {
        return S::makeSession(ctx, stateStore.voiceData("alba"), 0.7f, 9, PocketTtsLanguage::english);
    });
    s->enqueue("the quick brown fox jumps");
    s->enqueue("the fox");
    s->finish();
    auto [frames, error] = drain(s->frames());
    EXPECT_EQ(error, "");
    EXPECT_EQ(indices(frames), (std::vector<Index>{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}}));
    EXPECT_FALSE(script().validLens.empty()) << "the text went through prefill";
    // Ten flow calls: four for the first text and six for the second, as in the state-form test.
    EXPECT_EQ(script().flowCalls, 10) << "and the frames through generate";
}
