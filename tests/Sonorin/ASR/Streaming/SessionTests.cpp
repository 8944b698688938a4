// The sliding-window session: one shared model set, streams and engines per source.
#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Streaming/SlidingWindowAsrSession.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "tests/Support/SubstituteEou.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;

// Checks that a sliding-window session keeps one stream and one engine per audio source, shares
// one loaded model set among its streams, and drops all of them on cleanup. The fixture sends the
// process log to an in-memory sink and writes a substitute Parakeet set into a temporary home,
// with vocabulary ids 1 to 20 read as w1 to w20. count() tallies the "SlidingWindowSession" log
// lines that contain a fragment. Tests check both the objects returned and exactly how often a log
// line appeared, so a repeated or missing line fails them.
struct Session : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    testsupport::SubstituteParakeet toy{"Session"};
    void SetUp() override {
        // The sink must be set before any session is built, or its log lines are lost to count().
        platform::setLogSink(log);
        std::map<int, std::string> vocabulary;
        // Each piece starts with the word-start marker, so decoded transcripts read "w7" rather
        // than "▁w7".
        for (int i = 1; i <= 20; ++i) vocabulary[i] = "\u2581w" + std::to_string(i);
        toy.write(vocabulary);
    }
    // Detach the sink so later tests never write into this fixture's sink.
    void TearDown() override { platform::setLogSink(nullptr); }
    int count(const std::string& fragment) {
        int n = 0;
        for (const auto& m : log->messages("SlidingWindowSession"))
            if (m.find(fragment) != std::string::npos) ++n;
        return n;
    }
};

TEST_F(Session, StreamsShareOneModelSet) {
    SlidingWindowAsrSession session;
    auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    // The differing configuration is ignored: the existing stream keeps its defaults, as the next
    // line checks.
    auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(4.0, 0.5));
    EXPECT_EQ(mic, again);
    EXPECT_EQ(again->config(), SlidingWindowAsrConfig::defaults());
    EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream."), 1);
    auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    // Three createStream calls but one model load, so the system stream reuses the set the
    // microphone stream loaded.
    EXPECT_EQ(count("Loading ASR models for session..."), 1);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    system->streamAudio(AudioPCMBuffer::mono(testsupport::wordRecording(16000, {3}, {7}), 16000));
    EXPECT_EQ(system->finish(), "w7");

    // 11.5 + 2 + 2 = 15.5 s of window, beyond the model's 15 s input, so creating the stream
    // throws.
    SlidingWindowAsrConfig tooLong{11.5, 1, 2, 2, 10, 0.85, std::nullopt};
    session.removeStream(AudioSource::system);
    EXPECT_THROW(session.createStream(AudioSource::system, tooLong), SlidingWindowAsrError);
    EXPECT_EQ(session.activeStreams().size(), 1u);
    // Removing a source that has no stream logs nothing, so the removal line is still counted
    // once.
    session.removeStream(AudioSource::system);
    EXPECT_EQ(count("Removed stream for source: system"), 1);

    // Taken before cleanup so the test can see that the microphone stream's updates end.
    auto updates = mic->transcriptionUpdates();
    session.cleanup();
    EXPECT_EQ(updates->next(), std::nullopt) << "cleanup cancels the streams";
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    EXPECT_FALSE(session.hasModels());
    session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    EXPECT_EQ(count("Loading ASR models for session..."), 2) << "loads anew after cleanup";
}

TEST_F(Session, EnginesBesideStreams) {
    testsupport::SubstituteEou eou("SessionEou");
    // The engine reads its model from the default models directory, which lies inside the
    // temporary home.
    eou.writeFolder(MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming" /
                    "parakeet-eou-streaming/160ms");
    SlidingWindowAsrSession session;
    session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), engine);
    // A different variant for the same source still returns the existing engine.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_EQ(count("Engine already exists for source: microphone. Returning existing engine."), 1);
    EXPECT_EQ(count("Creating Parakeet EOU 120M (160ms) engine for source: microphone"), 1);
    engine->appendAudio(AudioPCMBuffer::mono(testsupport::SubstituteEou::recording({4, 0, 0, 0}, 640), 16000));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "w4");
    session.cleanup();
    // The engine pointer held by the test is still valid after cleanup, but its state is cleared.
    EXPECT_EQ(engine->getPartialTranscript(), "") << "engines are reset";
    EXPECT_EQ(count("Reset engine for source: microphone"), 1);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
}

}  // namespace
