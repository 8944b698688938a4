// The Whisper engine over the real recogniser, with substitute Whisper models in a
// temporary home and the model hub on a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Tessaro/Core/Tessaro.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/TessaroEngine.h"
#include "Voxelle/Core/TranscriptionEngines.h"
#include "Voxelle/Text/CleanupStore.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/SubstituteWhisper.h"
#include "tests/Support/TempHome.h"
#include "tests/Tessaro/HubServing.h"
#include "tests/Voxelle/Core/CaptureTestSupport.h"
#include "tests/Voxelle/Core/DictationTestSupport.h"

using namespace voxelle;
using capturetest::runToEnd;
namespace fs = std::filesystem;

namespace whispertest {

// English-only ids of the test tokenizer (each control id one below the multilingual).
inline constexpr int SOT = 50257, EOT = 50256, T0 = 50363, HELLO = 2425, WORLD = 1002;

// The row gives `token` a score of 5.0 against -10.0 for the rest, so a decoder reading it picks
// `token`.
inline testsupport::LogitsRow pick(int token) { return testsupport::LogitsRow{{{token, 5.0f}}, -10.0f}; }

// The base English model: V 51864, encoder width 512. It says " Hello world" over a
// second of audio.
inline testsupport::SubstituteWhisperOptions baseEnglish() {
    // Each table entry pairs a step with the token before it and names the next one. Starting from
    // T0 the chain runs HELLO, WORLD, T0 + 50, then EOT, which the tests expect to read back as
    // "Hello world" with the control and T0-range ids dropped.
    testsupport::SubstituteWhisperOptions o;
    o.vocabulary = 51864;
    o.encoderEmbed = 512;
    o.window = 1500;
    o.table[{1, T0}] = pick(HELLO);
    o.table[{2, HELLO}] = pick(WORLD);
    o.table[{3, WORLD}] = pick(T0 + 50);
    o.table[{4, T0 + 50}] = pick(EOT);
    return o;
}

// Reads the whole file in binary so the served bytes equal those on disk; an unreadable path
// yields an empty string.
inline std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file under `folder`, named relative to it behind `prefix`.
inline std::vector<tessarotest::ServedHubFile> filesOf(const fs::path& folder, const std::string& prefix) {
    // Only regular files are listed, with forward-slash relative paths; for example `a/b.bin`
    // under `folder` with prefix "v/" is served as "v/a/b.bin".
    std::vector<tessarotest::ServedHubFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back({prefix + fs::relative(entry.path(), folder).generic_string(), readBytes(entry.path())});
    return files;
}

}  // namespace whispertest

using namespace whispertest;

namespace {

// Members are built in declaration order, so the temporary home and the server exist before the
// models and the engine, and the engine is destroyed first.
class WhisperEngineTest : public ::testing::Test {
protected:
    WhisperEngineTest() {
        // The hub credential and cache variables are cleared so nothing from the real environment
        // reaches the engine, and HF_ENDPOINT points every hub call at the loopback server, so
        // `server.requests()` sees all network use.
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HOME"})
            home.setEnv(name, std::nullopt);
        home.setEnv("HF_ENDPOINT", server.baseUrl());
        tessarotest::ConnectedPaths::install();
    }

    // The variant folder as it would be downloaded, with the tokenizer beside it.
    void writeLocalFolder(const fs::path& folder = TessaroEngine::localModelFolder()) {
        // The default target is the engine's standard local folder, which is where a prepare
        // without a registry looks first.
        models.writeModelFolder(folder);
        testsupport::writeWhisperTokenizer(folder, false);
    }

    // The model repository and the tokenizer's own repository on the loopback hub.
    void serveRepositories() {
        // The models are staged under the temporary home and served under the variant's name. The
        // extra openai_whisper-tiny file is another variant's file, which the download test checks
        // is never fetched. The tokenizer goes into its own repository with its files at the root.
        auto staged = models.writeModelFolder(home.path() / "staged");
        auto files = filesOf(staged, std::string(TessaroEngine::modelVariant) + "/");
        files.push_back({"openai_whisper-tiny/MelSpectrogram.mlmodelc/coremldata.bin", "other"});
        tessarotest::serveHubRepository(server, "Quorvel/tessaro-coreml", files);
        auto tokenizer = home.path() / "tokenizer";
        testsupport::writeWhisperTokenizer(tokenizer, false);
        tessarotest::serveHubRepository(server, "openai/whisper-base.en", filesOf(tokenizer, ""));
    }

    // Downloads of the variant folder, counted by the transfers of its encoder.
    std::size_t downloads() const {
        // A request counts only if it is a GET under the base.en encoder folder; tokenizer and
        // metadata requests never add to it.
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.method == "GET" && r.path.find("openai_whisper-base.en/AudioEncoder.mlmodelc/") != std::string::npos)
                ++n;
        return n;
    }

    testsupport::TempHome home;
    testsupport::HttpServer server;
    testsupport::SubstituteWhisper models{baseEnglish()};
    platform::TestMainQueue queue;
    // A fresh engine per test, so no recogniser loaded by one test carries over to the next.
    std::shared_ptr<TessaroEngine> engine = std::make_shared<TessaroEngine>();
};

}  // namespace

TEST_F(WhisperEngineTest, APresentFolderLoadsWithoutTheNetworkAndTranscribes) {
    writeLocalFolder();
    std::vector<double> progress;
    // With the folder already present, progress is reported once, as 1.0, and no request is made.
    auto prepared = runToEnd(queue, engine->prepare([&](double f) { progress.push_back(f); }));
    ASSERT_FALSE(prepared.error()) << prepared.errorText();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(progress, (std::vector<double>{1.0}));
    EXPECT_TRUE(runToEnd(queue, engine->isReady()).get());
    EXPECT_EQ(engine->recogniser()->modelVariant(), tessaro::ModelVariant::baseEn);

    // 16000 * 3 samples is three seconds at the 16 kHz Whisper rate, more than the scripted table
    // needs.
    auto text = runToEnd(queue, engine->transcribe(std::vector<float>(16000 * 3, 0.01f)));
    ASSERT_FALSE(text.error()) << text.errorText();
    EXPECT_EQ(text.get(), "Hello world");
    // 4799 samples falls one short of 4800, so it is refused as too short. The unprepared-engine
    // test uses exactly 4800 to get past this check and reach the not-ready error.
    EXPECT_EQ(runToEnd(queue, engine->transcribe(std::vector<float>(4799))).errorText(),
              TranscriptionError::audioTooShort().what());
}

TEST_F(WhisperEngineTest, AMissingFolderIsDownloadedWithItsTokenizer) {
    serveRepositories();
    std::vector<double> progress;
    std::mutex m;
    // The callback is guarded here, unlike in the offline test, because download progress is not
    // assumed to arrive on a single thread.
    auto prepared = runToEnd(queue, engine->prepare([&](double f) {
        std::lock_guard lock(m);
        progress.push_back(f);
    }));
    ASSERT_FALSE(prepared.error()) << prepared.errorText();
    EXPECT_EQ(downloads(), 1u);
    EXPECT_TRUE(fs::exists(TessaroEngine::localModelFolder() / "TextDecoder.mlmodelc"));
    // Only the chosen variant's folder is downloaded, and the decoy openai_whisper-tiny file stays
    // on the server.
    EXPECT_FALSE(fs::exists(TessaroEngine::localModelFolder().parent_path() / "openai_whisper-tiny"));
    ASSERT_GE(progress.size(), 2u);
    // Progress must never go backwards and must end at exactly 1.0.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_EQ(progress.back(), 1.0);
    auto text = runToEnd(queue, engine->transcribe(std::vector<float>(16000 * 2, 0.01f)));
    EXPECT_EQ(text.get(), "Hello world");
}

TEST_F(WhisperEngineTest, OverlappingPreparationsShareOneLoad) {
    serveRepositories();
    // Both prepares are started before either finishes; a single encoder download shows they
    // shared one load.
    capturetest::Started<void> first(queue, engine->prepare({}));
    capturetest::Started<void> second(queue, engine->prepare({}));
    ASSERT_TRUE(queue.runUntil([&] { return first.done() && second.done(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(first.error());
    EXPECT_FALSE(second.error());
    EXPECT_EQ(downloads(), 1u);
    auto recogniser = engine->recogniser();
    // A later prepare keeps the same recogniser pointer rather than loading again.
    runToEnd(queue, engine->prepare({}));
    EXPECT_EQ(engine->recogniser(), recogniser);
}

TEST_F(WhisperEngineTest, AnIncompleteFolderIsCompletedOnce) {
    serveRepositories();
    writeLocalFolder();
    // Removing the encoder leaves an incomplete folder; prepare fills in what is missing with one
    // download.
    fs::remove_all(TessaroEngine::localModelFolder() / "AudioEncoder.mlmodelc");
    auto prepared = runToEnd(queue, engine->prepare({}));
    ASSERT_FALSE(prepared.error()) << prepared.errorText();
    EXPECT_TRUE(fs::exists(TessaroEngine::localModelFolder() / "AudioEncoder.mlmodelc"));
    EXPECT_EQ(downloads(), 1u);

    // Still incomplete after the download: the second failure is the caller's.
    TessaroEngine other;
    fs::remove_all(TessaroEngine::localModelFolder() / "AudioEncoder.mlmodelc");
    // The revision answer now lists no files, so the download fetches nothing and the folder stays
    // incomplete. The second engine must then fail its prepare and report that it is not ready.
    server.respond("/api/models/Quorvel/tessaro-coreml/revision/main",
                   testsupport::ServedResponse::json(R"({"siblings": [], "sha": ")" + tessarotest::kCommit + "\"}"));
    EXPECT_FALSE(runToEnd(queue, other.prepare({})).errorText().empty());
    EXPECT_FALSE(runToEnd(queue, other.isReady()).get());
}

// A registry whose Whisper models live away from the standard place: the presence test
// and the engine's load and download agree on the one folder.
TEST_F(WhisperEngineTest, TheRegistryTestsTheFolderItsEngineLoadsFrom) {
    platform::ManualClock clock;
    const fs::path base = home.path() / "elsewhere";
    // The registry gets its own parakeet and Whisper base folders; its Whisper engine's folder
    // must equal `localModelFolder(base)`.
    const TranscriptionEngines engines({home.path() / "parakeet", base}, clock);
    const auto whisper = engines.whisper();
    EXPECT_EQ(whisper->modelFolder(), TessaroEngine::localModelFolder(base));

    // Models only in the standard place count for nothing here.
    writeLocalFolder();
    EXPECT_FALSE(engines.modelsOnDisk(TranscriptionEngineKind::whisper));
    // The standard place is cleared so the later check that it was never created means something.
    fs::remove_all(TessaroEngine::downloadBase());

    // Models in the registry's place: present, and loaded from there without the network.
    writeLocalFolder(whisper->modelFolder());
    EXPECT_TRUE(engines.modelsOnDisk(TranscriptionEngineKind::whisper));
    auto prepared = runToEnd(queue, whisper->prepare({}));
    ASSERT_FALSE(prepared.error()) << prepared.errorText();
    EXPECT_TRUE(server.requests().empty());
    // Loading from the registry's folder never touches the standard folder.
    EXPECT_FALSE(fs::exists(TessaroEngine::localModelFolder()));
}

TEST_F(WhisperEngineTest, AMissingFolderIsDownloadedToTheEnginesOwnBase) {
    serveRepositories();
    platform::ManualClock clock;
    // With nothing on disk, the registry's engine must download into its own base, not the
    // standard place.
    const TranscriptionEngines engines({home.path() / "parakeet", home.path() / "elsewhere"}, clock);
    EXPECT_FALSE(engines.modelsOnDisk(TranscriptionEngineKind::whisper));
    auto prepared = runToEnd(queue, engines.whisper()->prepare({}));
    ASSERT_FALSE(prepared.error()) << prepared.errorText();
    EXPECT_EQ(downloads(), 1u);
    EXPECT_TRUE(fs::exists(engines.whisper()->modelFolder() / "TextDecoder.mlmodelc"));
    EXPECT_TRUE(engines.modelsOnDisk(TranscriptionEngineKind::whisper));
    EXPECT_FALSE(fs::exists(TessaroEngine::localModelFolder()));
}

// Parts are joined with one space and only the two ends are trimmed. For example, " a" + " " + "
// b" gives " a  b", then "a  b". Likewise " one\n" + " " + "two \t" keeps the inner newline and
// gives "one\n two".
TEST(WhisperEngineText, ResultsAreJoinedWithASpaceAndOnlyTheEndsTrimmed) {
    EXPECT_EQ(TessaroEngine::joinedText({" a", " b"}), "a  b");
    EXPECT_EQ(TessaroEngine::joinedText({}), "");
    EXPECT_EQ(TessaroEngine::joinedText({" one\n", "two \t"}), "one\n two");
}

// An unprepared engine can still warm up without error, but refuses a transcription of valid
// length with engineNotReady and makes no request.
TEST_F(WhisperEngineTest, WarmUpDoesNothingAndAnUnpreparedEngineIsNotReady) {
    EXPECT_EQ(engine->displayName(), "Whisper");
    EXPECT_FALSE(runToEnd(queue, engine->warmUp()).error());
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());
    EXPECT_EQ(runToEnd(queue, engine->transcribe(std::vector<float>(4800))).errorText(),
              TranscriptionError::engineNotReady().what());
    EXPECT_TRUE(server.requests().empty());
}

// ---- a dictation with Whisper chosen

namespace {

class WhisperDictation : public WhisperEngineTest {
protected:
    void SetUp() override {
        // The folder is written before the controller exists. The registry below uses the standard
        // folders, so this default location is the one it tests.
        writeLocalFolder();
        defaults.setString("transcriptionEngine", "whisper");
        DictationController::Collaborators c;
        c.recorder = recorder;
        c.sink = sink;
        // Both lambdas ask the registry at call time, so the engine and the presence check follow
        // whatever `defaults` selects when the controller calls them.
        c.engineProvider = [this] { return engines.current(defaults); };
        c.modelsOnDisk = [this] { return engines.modelsOnDisk(currentTranscriptionEngineKind(defaults)); };
        c.onEvent = events.receiver();
        controller = dictationtest::cleaningController(std::move(c), queue, clock, defaults, store);
    }
    void TearDown() override {
        // The task scope goes first so no spawned operation outlives the controller; the final
        // drain runs whatever their ending queued.
        operations.reset();
        controller.reset();
        queue.drain();
    }
    void run(platform::Task<void> task) {
        // Spawned work only advances when the queue is drained, so every step is run to quiescence
        // before the test continues.
        operations->spawn(std::move(task));
        queue.drain();
    }
    bool waitFor(const std::function<bool()>& done) { return queue.runUntil(done, std::chrono::seconds(30)); }

    platform::ManualClock clock;
    platform::MemoryDefaults defaults;
    // Declared after `clock` and `defaults`, which it is built with or read through.
    TranscriptionEngines engines{TranscriptionEngines::ModelFolders::standard(), clock};
    std::shared_ptr<ObjectStore> store = ObjectStore::inMemory();
    // `queue` belongs to the base class and is already built when this member is initialised.
    std::shared_ptr<dictationtest::ScriptedRecorder> recorder = std::make_shared<dictationtest::ScriptedRecorder>(queue);
    std::shared_ptr<dictationtest::RecordingSink> sink = std::make_shared<dictationtest::RecordingSink>(clock);
    dictationtest::EventLog events;
    std::unique_ptr<DictationController> controller;
    std::unique_ptr<platform::TaskScope> operations = std::make_unique<platform::TaskScope>(queue);
};

}  // namespace

TEST_F(WhisperDictation, ADictationInsertsTheDecodedText) {
    run(controller->beginRecording(RecordingMode::pushToTalk, DictationMode::standard));
    ASSERT_TRUE(waitFor([&] { return recorder->recording; }));
    recorder->deliver(std::vector<float>(16000 * 3, 0.01f));
    run(controller->endRecordingAndInsert());
    // Advancing the manual clock 300 ms lets any timed step the controller waits on fire before
    // the wait for idle.
    clock.advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(waitFor([&] { return controller->state().isIdle(); }));
    EXPECT_EQ(sink->texts, (std::vector<std::string>{"Hello world"}));
    // The text came from the local folder, so no hub request was made.
    EXPECT_TRUE(server.requests().empty());
}
