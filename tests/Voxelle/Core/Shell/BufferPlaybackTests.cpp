/*
 * Tests how BufferPlayback turns a float buffer into a 16 kHz mono 32-bit float WAV, refuses an
 * empty buffer, reuses one file name and swaps its player on each play. They also check where that
 * file goes, that it is private, and that it is removed by discard and at destruction. The last
 * test checks that whatever already sits at the name is replaced rather than followed.
 * ReadingOutput stands in for the audio output. It decodes each file at the moment it is asked to
 * play it and counts its players that have not yet been destroyed, so the tests can see both what
 * was written and when a player was released.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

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
    // Each Player adds one to the shared counter when made and takes one away when destroyed, so
    // the counter shows how many players the playback still holds; the output must outlive them
    // because they point at its field.
    struct Player final : platform::AudioPlayer {
        explicit Player(int* live) : live(live) { ++*live; }
        ~Player() override { --*live; }
        bool isPlaying() const override { return true; }
        void stop() override {}
        int* live;
    };
    // With fail set it throws before reading anything or making a player, which lets a test check
    // that a failed play keeps the previous player; otherwise it decodes the file as it is now, so
    // later overwrites do not change what was recorded.
    std::unique_ptr<platform::AudioPlayer> play(const std::filesystem::path& file) override {
        if (fail) throw platform::CaptureError(platform::CaptureError::Kind::streamFailed, -1, "no output");
        played.push_back(platform::readAudioFile(file));
        return std::make_unique<Player>(&live);
    }
    std::vector<platform::AudioData> played;
    // Number of Players alive; 1 after two plays means the first was released.
    int live = 0;
    bool fail = false;
};

}  // namespace

TEST(BufferPlaybackTest, TheFileIsSixteenKilohertzMonoFloatWithTheSameSamples) {
    testsupport::TempHome home;
    // The values include 1.5 (outside -1…1), a tiny negative value and one with more digits than a
    // float keeps, so exact equality proves nothing was clamped or rounded on the way through the
    // file.
    const std::vector<float> samples{0.0f, 0.25f, -0.5f, 1.5f, -1.0e-7f, 0.123456789f};
    const auto path = home.path() / "take.wav";
    BufferPlayback::write(samples, path);
    const platform::AudioFileInfo info = platform::AudioFileReader(path).info();
    EXPECT_EQ(info.sampleRate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, 6);
    EXPECT_NE(info.formatDescription.find("32 bit float"), std::string::npos) << info.formatDescription;
    EXPECT_EQ(platform::readAudioFile(path).samples, samples);  // bit for bit, 1.5 included

    // A shorter second write must replace the file entirely: leftover frames from the six-sample
    // take would make the read return more than one sample.
    const std::vector<float> one{0.5f};
    BufferPlayback::write(one, path);
    EXPECT_EQ(platform::readAudioFile(path).samples, one);
}

TEST(BufferPlaybackTest, AnEmptyBufferWritesNothingAndStartsNoPlayer) {
    testsupport::TempHome home;
    ReadingOutput output;
    BufferPlayback playback(output, home.path());
    // Content is placed at the path first, so finding "earlier" there afterwards proves the empty
    // play never touched the file.
    testsupport::writeFile(playback.file(), "earlier");
    try {
        playback.play({});
        FAIL();
    } catch (const BufferPlayback::PlaybackError& e) {
        EXPECT_EQ(e.kind(), BufferPlayback::PlaybackError::Kind::emptyBuffer);
        // The message text is pinned exactly, error code 0 included.
        EXPECT_STREQ(e.what(), "The operation couldn’t be completed. (Voxelle.BufferPlayback.PlaybackError error 0.)");
    }
    EXPECT_TRUE(output.played.empty());
    EXPECT_EQ(testsupport::readFile(playback.file()), "earlier");
}

TEST(BufferPlaybackTest, EachPlayOverwritesTheOneFileAndReplacesThePlayer) {
    testsupport::TempHome home;
    ReadingOutput output;
    BufferPlayback playback(output, home.path());
    // Given an explicit folder, the file is that folder joined with the fixed name.
    EXPECT_EQ(playback.file(), home.path() / "voxelle-debug-playback.wav");
    playback.play(std::vector<float>{0.1f, 0.2f});
    const platform::AudioPlayer* first = playback.player();
    playback.play(std::vector<float>{0.3f});
    EXPECT_NE(playback.player(), first);
    EXPECT_EQ(output.live, 1);  // the first player was released
    ASSERT_EQ(output.played.size(), 2u);
    // played[1] holds what the file contained when the second play ran.
    EXPECT_EQ(output.played[1].samples, std::vector<float>{0.3f});
    EXPECT_EQ(platform::readAudioFile(playback.file()).samples, std::vector<float>{0.3f});

    // An output that cannot play keeps the previous player.
    output.fail = true;
    // The current player's address is taken before the failing play, so it can be compared with
    // the player afterwards.
    const platform::AudioPlayer* kept = playback.player();
    // The output's CaptureError comes out of play unchanged.
    EXPECT_THROW(playback.play(std::vector<float>{0.4f}), platform::CaptureError);
    EXPECT_EQ(playback.player(), kept);
    EXPECT_EQ(output.live, 1);
}

namespace {

// Returns the permission bits of the name itself, since lstat does not follow a link, or 0 when it
// cannot be read, so a missing file never compares equal to 0600.
mode_t playbackModeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

}  // namespace

// The recording is the user's speech: it goes to their runtime folder, readable by them
// alone under the usual umask, and is gone once the window lets it go.
TEST(BufferPlaybackTest, TheFileIsPrivateInTheRuntimeFolderAndRemovedWhenDone) {
    testsupport::TempHome home;
    // Under umask 022 a plain new file would be 0644, so finding 0600 shows the playback sets the
    // mode itself; the saved mask is restored at the end of the test.
    const mode_t savedMask = ::umask(022);
    const auto runtime = home.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // The runtime folder is given through XDG_RUNTIME_DIR, which the constructor without a folder
    // argument consults.
    home.setEnv("XDG_RUNTIME_DIR", runtime.string());
    ReadingOutput output;
    {
        BufferPlayback playback(output);
        EXPECT_EQ(playback.file(), runtime / "voxelle-debug-playback.wav");
        playback.play(std::vector<float>{0.1f, 0.2f});
        EXPECT_EQ(playbackModeOf(playback.file()), 0600u);
        EXPECT_EQ(platform::readAudioFile(playback.file()).samples, (std::vector<float>{0.1f, 0.2f}));
        // After discard the file and the player are gone, yet a later play still works and writes
        // the file again.
        playback.discard();  // the window closed
        EXPECT_FALSE(std::filesystem::exists(playback.file()));
        EXPECT_EQ(playback.player(), nullptr);
        EXPECT_EQ(output.live, 0);
        playback.play(std::vector<float>{0.3f});
        EXPECT_TRUE(std::filesystem::exists(playback.file()));
    }
    // The playback went out of scope at the closing brace, and its destruction removed the file
    // written by the second play.
    EXPECT_FALSE(std::filesystem::exists(runtime / "voxelle-debug-playback.wav"));  // at exit

    // No usable runtime folder: a private temporary folder of the program's own.
    home.setEnv("XDG_RUNTIME_DIR", std::nullopt);
    BufferPlayback playback(output);
    playback.play(std::vector<float>{0.5f});
    const auto folder = playback.file().parent_path();
    EXPECT_EQ(folder.parent_path(), home.tmp());
    EXPECT_EQ(playbackModeOf(folder), 0700u);
    EXPECT_EQ(playbackModeOf(playback.file()), 0600u);
    EXPECT_EQ(playback.file().filename(), "voxelle-debug-playback.wav");
    ::umask(savedMask);
}

// Whatever is planted at the name is removed, never followed; what cannot be removed
// makes the play fail cleanly.
TEST(BufferPlaybackTest, SomethingPlantedAtTheNameIsNeverFollowed) {
    testsupport::TempHome home;
    const auto victim = home.path() / "victim.txt";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        bool plays;
    };
    // Three of the plants must give way to a fresh regular file holding the new samples; a folder
    // cannot be replaced that way, so that play has to fail.
    const std::vector<Case> cases = {
        {"a link to another file", [&](const auto& p) { std::filesystem::create_symlink(victim, p); }, true},
        {"a dangling link", [&](const auto& p) { std::filesystem::create_symlink(home.path() / "nowhere", p); }, true},
        {"a file open to everybody",
         [](const auto& p) {
             testsupport::writeFile(p, "planted");
             ::chmod(p.c_str(), 0666);
         },
         true},
        {"a folder", [](const auto& p) { std::filesystem::create_directories(p / "inside"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an emptied folder and a reset victim file, so no case sees what an
        // earlier one left behind.
        const auto folder = home.path() / "shared";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        testsupport::writeFile(victim, "theirs");
        ReadingOutput output;
        BufferPlayback playback(output, folder);
        c.plant(playback.file());
        if (c.plays) {
            playback.play(std::vector<float>{0.25f});
            // symlink_status looks at the name without following it, so this checks the link
            // itself was replaced by a regular file.
            EXPECT_EQ(std::filesystem::symlink_status(playback.file()).type(), std::filesystem::file_type::regular);
            EXPECT_EQ(playbackModeOf(playback.file()), 0600u);
            EXPECT_EQ(platform::readAudioFile(playback.file()).samples, std::vector<float>{0.25f});
        } else {
            // The write fails with AudioFileError::writeFailed, and no player is made.
            try {
                playback.play(std::vector<float>{0.25f});
                ADD_FAILURE() << "played";
            } catch (const platform::AudioFileError& e) {
                EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::writeFailed);
            }
            EXPECT_EQ(playback.player(), nullptr);
            // The planted folder and its contents are left as they were.
            EXPECT_TRUE(std::filesystem::exists(playback.file() / "inside"));
        }
        // The victim keeps "theirs", so neither the write nor the removal went through the link.
        EXPECT_EQ(testsupport::readFile(victim), "theirs");
        // The dangling link's target was never created, which would happen if the write had
        // followed it.
        EXPECT_FALSE(std::filesystem::exists(home.path() / "nowhere"));
    }
}
