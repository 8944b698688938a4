/*
 * Tests PocketTtsManager end to end on substitute models. It covers which calls need initialize,
 * retrying after a failed initialize, default and explicit voices, WAV output, clearing files left
 * by killed saves, and cloning voices. Each test registers the substitutes, resets the shared
 * Script, forces offline mode, and writes a language pack into a temporary cache with an extra
 * two-row voice named marius. The positions and counters the Script records show how the manager
 * drove the models.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "Platform/Audio/AudioFile.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsManager.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using namespace pockettest;
namespace fs = std::filesystem;
using sonorintest::expectThrow;

namespace {

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        registerModels();
        script().reset();
        script().eosLogit = [](int) { return 0.0f; };
        // Offline mode is process-wide, which is why the destructor turns it off again for later
        // tests.
        DownloadUtils::setEnforceOffline(true);
        writePack(root());
        // marius has six layers of two rows, offset 2 and keys of 0.125, next to the pack's
        // four-row alba.
        testsupport::writeFile(root() / "constants_bin/marius.safetensors", safetensors(voiceTensors(6, 2, 2, 0.125f)));
    }
    ~ManagerTest() override { DownloadUtils::setEnforceOffline(false); }
    fs::path cache() const { return home.path() / "tts"; }
    fs::path root() const { return cache() / "Models/pocket-tts/v2.1/english"; }

    testsupport::TempHome home;
    // manager is built from home.path() / "tts", the same folder cache() returns, so home must
    // stay declared before it.
    PocketTtsManager manager{"alba", PocketTtsLanguage::english, home.path() / "tts"};
};

const char* kNotInitialized = "Model PocketTTS model not initialized not found";

}  // namespace

// Every entry point must throw the same not-initialized error, both before initialize and after
// cleanup. A second initialize after cleanup must log no "Loaded " line.
TEST_F(ManagerTest, NothingSynthesizesBeforeInitializeOrAfterCleanup) {
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.isVoiceCloningAvailable());
    const std::function<void()> calls[] = {
        [&] { manager.synthesize("the fox"); },
        [&] { manager.synthesizeDetailed("the fox"); },
        [&] { manager.synthesizeStreaming("the fox"); },
        [&] { manager.makeSession(); },
        [&] { manager.makeSession(PocketTtsVoiceData{}); },
    };
    for (const auto& call : calls) EXPECT_STREQ(expectThrow<PocketTTSError>(call).what(), kNotInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(manager.synthesize("the fox").empty());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    for (const auto& call : calls) EXPECT_STREQ(expectThrow<PocketTTSError>(call).what(), kNotInitialized);
    testsupport::LogCapture log;
    manager.initialize();
    EXPECT_FALSE(log.contains("Loaded "));
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(ManagerTest, AFailedInitializeLeavesTheManagerUninitialized) {
    // Removing only the tokenizer makes the constants load fail. The store must then have no cond
    // prefill model, and rewriting the pack lets the same manager initialize.
    fs::remove_all(root() / "constants_bin/tokenizer.model");
    EXPECT_THROW(manager.initialize(), PocketTtsConstantsLoader::LoadError);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.modelStore().hasCondPrefill());
    EXPECT_THROW(manager.modelStore().condStep(), PocketTTSError);
    writePack(root());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(ManagerTest, TheDefaultVoiceAndDetailedResults) {
    manager.initialize();
    const auto viaAlba = manager.synthesizeDetailed("the quick brown fox jumps");
    // Records where alba's first flow step starts, for comparison with marius below.
    const int albaStart = script().flowPositions.at(0);
    EXPECT_FALSE(viaAlba.eosStep);
    EXPECT_EQ(viaAlba.frameCount, 3);
    EXPECT_EQ(viaAlba.samples.size(), 3u * 1920);
    // Calls without a voice now use marius, and the first recorded flow position must move back by
    // the difference in voice rows.
    manager.setDefaultVoice("marius");
    script().flowPositions.clear();
    manager.synthesizeDetailed("the quick brown fox jumps");
    EXPECT_EQ(script().flowPositions.at(0), albaStart - 2);  // marius holds two rows, alba four
    // Naming alba overrides the new default for this call; "the fox" runs five frames.
    auto stream = manager.synthesizeStreaming("the fox", std::string("alba"));
    int frames = 0;
    while (auto f = stream.next()) ++frames;
    EXPECT_EQ(frames, 5);
    // The session's one enqueued text becomes utterance 0. finish lets frames() end after the
    // fifth frame.
    auto session = manager.makeSession(std::nullopt, 0.7f, 3);
    session->enqueue("the fox");
    session->finish();
    frames = 0;
    while (auto f = session->frames().next()) {
        EXPECT_EQ(f->utteranceIndex, 0);
        ++frames;
    }
    EXPECT_EQ(frames, 5);
}

TEST_F(ManagerTest, SynthesizeToFileReplacesTheFileOnlyOnSuccess) {
    const fs::path out = home.path() / "out" / "speech.wav";
    // Seeding out with 7 bytes makes any replacement visible in its size.
    testsupport::writeFile(out, "keep me");
    EXPECT_STREQ(expectThrow<PocketTTSError>([&] { manager.synthesizeToFile("the fox", out); }).what(), kNotInitialized);
    EXPECT_EQ(fs::file_size(out), 7u);
    manager.initialize();
    // An unknown voice makes the save fail. The old file stays, and the folder still holds only
    // that one entry, so no temporary file is left beside it.
    EXPECT_ANY_THROW(manager.synthesizeToFile("the fox", out, std::string("nobody")));
    EXPECT_EQ(fs::file_size(out), 7u);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
    testsupport::LogCapture log;
    manager.synthesizeToFile("the fox", out);
    EXPECT_TRUE(log.contains("Saved synthesized audio to: speech.wav"));
    // The written file must be 24000 Hz mono with five frames of 1920 samples.
    platform::AudioFileReader reader(out);
    EXPECT_EQ(reader.info().sampleRate, 24000);
    EXPECT_EQ(reader.info().channels, 1);
    EXPECT_EQ(reader.info().frames, 5 * 1920);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

// A save killed while it writes leaves its temporary file; the next save to that folder,
// of synthesised audio or of a cloned voice, removes it, and those of killed saves of other
// files there, but never the file of a save still in progress (another process holds it
// locked), a link, or the user's own files.
TEST_F(ManagerTest, TheNextSaveRemovesWhatKilledSavesLeftInItsFolder) {
    manager.initialize();
    // A two-row cloned voice of 2 × 1024 prompt floats, so saveClonedVoice has data to write.
    PocketTtsVoiceData voice;
    voice.promptLength = 2;
    voice.audioPrompt.assign(2 * 1024, 0.25f);
    const struct {
        std::string name;
        std::function<void(const fs::path&)> save;
        std::function<void(const fs::path&)> expectSaved;
    } saves[] = {
        {"speech.wav", [&](const fs::path& f) { manager.synthesizeToFile("the fox", f); },
         [](const fs::path& f) { EXPECT_EQ(platform::AudioFileReader(f).info().frames, 5 * 1920); }},
        {"me.voice", [&](const fs::path& f) { PocketTtsManager::saveClonedVoice(voice, f); },
         [&](const fs::path& f) { EXPECT_EQ(PocketTtsManager::loadClonedVoice(f).audioPrompt, voice.audioPrompt); }},
    };
    for (const auto& save : saves) {
        const fs::path folder = home.path() / ("saves of " + save.name);
        const fs::path out = folder / save.name;
        fs::create_directories(folder);
        // A save killed in its write: the file size limit ends the process there, as
        // kill -9 would (neither can be caught).
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const testsupport::LogCapture logsInMemory;  // the only file written is the save's
            // The child sets RLIMIT_FSIZE to 4096 bytes, so the write that crosses that size
            // raises SIGXFSZ, whose default action ends the child. A core limit of 0 stops the
            // child from writing a core file.
            const rlimit small{4096, 4096}, noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::setrlimit(RLIMIT_FSIZE, &small);
            // Reaching _exit means the save finished or threw within the limit, and the parent's
            // SIGXFSZ check then fails. _exit skips the copied process's atexit handlers and
            // static destructors.
            try {
                save.save(out);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << save.name << ": status " << status;
        std::vector<fs::path> killed;
        for (const auto& entry : fs::directory_iterator(folder)) killed.push_back(entry.path());
        ASSERT_EQ(killed.size(), 1u) << save.name;
        // The killed save left exactly one file, named "." plus the target name plus ".saving-"
        // and a suffix, cut off at the 4096-byte limit.
        EXPECT_EQ(killed[0].filename().string().rfind("." + save.name + ".saving-", 0), 0u) << killed[0];
        EXPECT_EQ(fs::file_size(killed[0]), 4096u) << save.name;

        // Three leftovers the save must remove: the killed save's file, another leftover for the
        // same target, and one left for a different file in the folder.
        const std::vector<fs::path> leftovers = {killed[0], folder / ("." + save.name + ".saving-k1lled00"),
                                                 folder / ".other.wav.saving-zz99zz99"};
        for (const auto& f : std::vector<fs::path>(leftovers.begin() + 1, leftovers.end()))
            testsupport::writeFile(f, std::string(4096, 'x'));
        // inProgress matches the pattern but stays under an exclusive flock on a separate
        // descriptor for the whole save. Cleanup must therefore treat it as a save still being
        // written.
        const fs::path inProgress = folder / ("." + save.name + ".saving-live0001");
        testsupport::writeFile(inProgress, "being written");
        const fs::path outside = home.path() / "outside.wav";
        testsupport::writeFile(outside, "theirs");
        // The link matches the pattern too but must survive, and the file it points to must keep
        // its contents.
        const fs::path link = folder / ("." + save.name + ".saving-l1nk0000");
        fs::create_symlink(outside, link);
        // Near misses that must be kept: an unrelated name, the prefix with an empty suffix, and a
        // different extension.
        const std::vector<fs::path> kept = {folder / "notes.txt", folder / ("." + save.name + ".saving-"),
                                            folder / ("." + save.name + ".tmp")};
        for (const auto& f : kept) testsupport::writeFile(f, "mine");

        const int held = ::open(inProgress.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        testsupport::LogCapture log;
        // The expected "Removed 3" count is the killed save's file plus the two planted leftovers.
        save.save(out);
        ::close(held);

        for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_TRUE(log.contains("Removed 3 unfinished save(s) beside " + save.name)) << save.name;
        EXPECT_TRUE(fs::exists(inProgress));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(testsupport::readFile(outside), "theirs");
        for (const auto& f : kept) EXPECT_EQ(testsupport::readFile(f), "mine") << f;
        // expectSaved reads the new file back, by frame count for audio and by prompt values for a
        // voice. The count that follows is 6: the new file, inProgress, the link and the three
        // kept files.
        save.expectSaved(out);
        // Only what was planted is left beside the new file.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1 + 1 + 1 + 3)
            << save.name;
    }
}

TEST_F(ManagerTest, CloningWorksWithoutInitialize) {
    // The encoder model sits in the cache's Models/pocket-tts folder, outside the language pack.
    testsupport::writeSubstituteModel(cache() / "Models/pocket-tts/mimi_encoderv2.mlmodelc", "pocket_mimi_encoder");
    EXPECT_FALSE(manager.isVoiceCloningAvailable());  // the store has not learnt its folder yet
    // 48000 samples at 1920 per frame give 25 frames, the promptLength the clone must report.
    const auto voice = manager.cloneVoice(std::vector<float>(48000, 0.2f));
    EXPECT_EQ(voice.promptLength, 25);
    const fs::path file = home.path() / "me.voice";
    manager.saveClonedVoice(voice, file);
    const auto loaded = PocketTtsManager::loadClonedVoice(file);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 25);
    manager.initialize();
    // After initialize the store knows its folder, so cloning reports itself available.
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    // A cloned voice speaks: bos_before_voice and its rows condition the session once.
    script().validLens.clear();
    // validLens records each conditioning call's valid_len. The expected single entry of 26 is the
    // 25 prompt rows plus the one bos_before_voice row.
    auto session = manager.makeSession(loaded, 0.7f, 5);
    EXPECT_EQ(script().validLens, (std::vector<int>{26}));
    session->cancel();
    // Preset voices cannot be saved: nothing is written.
    const auto preset = manager.modelStore().voiceData("alba");
    EXPECT_THROW(PocketTtsManager::saveClonedVoice(preset, home.path() / "preset.voice"), PocketTTSError);
    EXPECT_FALSE(fs::exists(home.path() / "preset.voice"));
}
