#include <gtest/gtest.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Audio/Capture.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"
#include "tests/Support/TempHome.h"

using namespace voxelle;

namespace {

// An output that reads what it is given to play and records the players it made.
class ReadingOutput final : public platform::AudioOutput {
public:
    struct Player final : platform::AudioPlayer {
        explicit Player(int* live) : live(live) { ++*live; }
        ~Player() override { --*live; }
        bool isPlaying() const override { return true; }
        void stop() override {}
        int* live;
    };
    std::unique_ptr<platform::AudioPlayer> play(const std::filesystem::path& file) override {
        if (fail) throw platform::CaptureError(platform::CaptureError::Kind::streamFailed, -1, "no output");
        played.push_back(platform::readAudioFile(file));
        return std::make_unique<Player>(&live);
    }
    std::vector<platform::AudioData> played;
    int live = 0;
    bool fail = false;
};

}  // namespace

TEST(BufferPlaybackTest, TheFileIsSixteenKilohertzMonoFloatWithTheSameSamples) {
    testsupport::TempHome home;
    const std::vector<float> samples{0.0f, 0.25f, -0.5f, 1.5f, -1.0e-7f, 0.123456789f};
    const auto path = home.path() / "take.wav";
    BufferPlayback::write(samples, path);
    const platform::AudioFileInfo info = platform::AudioFileReader(path).info();
    EXPECT_EQ(info.sampleRate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, 6);
    EXPECT_NE(info.formatDescription.find("32 bit float"), std::string::npos) << info.formatDescription;
    EXPECT_EQ(platform::readAudioFile(path).samples, samples);  // bit for bit, 1.5 included

    const std::vector<float> one{0.5f};
    BufferPlayback::write(one, path);
    EXPECT_EQ(platform::readAudioFile(path).samples, one);
}

TEST(BufferPlaybackTest, AnEmptyBufferWritesNothingAndStartsNoPlayer) {
    testsupport::TempHome home;
    ReadingOutput output;
    BufferPlayback playback(output, home.path());
    testsupport::writeFile(playback.file(), "earlier");
    try {
        playback.play({});
        FAIL();
    } catch (const BufferPlayback::PlaybackError& e) {
        EXPECT_EQ(e.kind(), BufferPlayback::PlaybackError::Kind::emptyBuffer);
        EXPECT_STREQ(e.what(), "The operation couldn’t be completed. (Voxelle.BufferPlayback.PlaybackError error 0.)");
    }
    EXPECT_TRUE(output.played.empty());
    EXPECT_EQ(testsupport::readFile(playback.file()), "earlier");
}

TEST(BufferPlaybackTest, EachPlayOverwritesTheOneFileAndReplacesThePlayer) {
    testsupport::TempHome home;
    ReadingOutput output;
    BufferPlayback playback(output, home.path());
    EXPECT_EQ(playback.file(), home.path() / "voxelle-debug-playback.wav");
    playback.play(std::vector<float>{0.1f, 0.2f});
    const platform::AudioPlayer* first = playback.player();
    playback.play(std::vector<float>{0.3f});
    EXPECT_NE(playback.player(), first);
    EXPECT_EQ(output.live, 1);  // the first player was released
    ASSERT_EQ(output.played.size(), 2u);
    EXPECT_EQ(output.played[1].samples, std::vector<float>{0.3f});
    EXPECT_EQ(platform::readAudioFile(playback.file()).samples, std::vector<float>{0.3f});

    // An output that cannot play keeps the previous player.
    output.fail = true;
    const platform::AudioPlayer* kept = playback.player();
    EXPECT_THROW(playback.play(std::vector<float>{0.4f}), platform::CaptureError);
    EXPECT_EQ(playback.player(), kept);
    EXPECT_EQ(output.live, 1);
}
