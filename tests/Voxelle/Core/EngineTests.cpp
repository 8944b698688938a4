/*
 * Tests the transcription engines and what surrounds them: the error sentences, the stored engine
 * choice, the cleaning of unknown-token marks, the Whisper slot, the registry that hands out one
 * engine of each kind, and the Parakeet engine run over substitute model files in a temporary
 * home. Async calls are driven to their end on a TestMainQueue through runToEnd or Started. Time
 * comes from a ManualClock that moves only when a test advances it, which makes the timing lines
 * exact. The Parakeet fixture switches downloads offline around each test and uses the
 * substitute's gate to hold a model load part-way, so that overlapping calls can be watched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Core/TessaroEngine.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Core/TranscriptionEngines.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Core/CaptureTestSupport.h"
#include "tests/Voxelle/Core/PredictionCounter.h"

using namespace voxelle;
using capturetest::runToEnd;
namespace fs = std::filesystem;

// ---- errors and the engine choice

TEST(TranscriptionError, EachCaseCarriesItsSentence) {
    // The sentences are compared character for character, so any change to an error's wording must
    // be repeated here. Two errors are equal when they are the same case.
    EXPECT_STREQ(TranscriptionError::audioTooShort().what(),
                 "The recording was too short to transcribe \u2014 speak for at least half a second.");
    EXPECT_STREQ(TranscriptionError::engineNotReady().what(), "The speech model isn't loaded yet.");
    EXPECT_EQ(TranscriptionError::audioTooShort(), TranscriptionError::audioTooShort());
    EXPECT_FALSE(TranscriptionError::audioTooShort() == TranscriptionError::engineNotReady());
}

TEST(TranscriptionEngineKind, OnlyTheExactTextWhisperSelectsWhisper) {
    platform::MemoryDefaults d;
    // An absent key gives Parakeet. The loop then shows that only the exact text "whisper" picks
    // Whisper; case changes, a leading space, an empty text, another name, an integer and a
    // boolean all fall back to Parakeet.
    EXPECT_EQ(currentTranscriptionEngineKind(d), TranscriptionEngineKind::parakeet);  // absent
    const std::pair<platform::DefaultsValue, TranscriptionEngineKind> cases[] = {
        {std::string("whisper"), TranscriptionEngineKind::whisper},
        {std::string("Whisper"), TranscriptionEngineKind::parakeet},
        {std::string("WHISPER"), TranscriptionEngineKind::parakeet},
        {std::string(""), TranscriptionEngineKind::parakeet},
        {std::string("parakeet"), TranscriptionEngineKind::parakeet},
        {std::string(" whisper"), TranscriptionEngineKind::parakeet},
        {std::int64_t{1}, TranscriptionEngineKind::parakeet},
        {true, TranscriptionEngineKind::parakeet},
    };
    for (const auto& [value, expected] : cases) {
        // set replaces whatever value is stored, of any type. The failure message shows the text
        // when there is one and a placeholder otherwise.
        d.set("transcriptionEngine", value);
        EXPECT_EQ(currentTranscriptionEngineKind(d), expected) << d.string("transcriptionEngine").value_or("(not text)");
    }
}

TEST(TranscriptionEngineKind, RawValuesAndTitles) {
    EXPECT_EQ(toRaw(TranscriptionEngineKind::parakeet), "parakeet");
    EXPECT_EQ(toRaw(TranscriptionEngineKind::whisper), "whisper");
    EXPECT_EQ(title(TranscriptionEngineKind::parakeet), "Parakeet by NVIDIA");
    EXPECT_EQ(title(TranscriptionEngineKind::whisper), "Whisper by OpenAI (experimental)");
    // Parsing a raw name is case-sensitive like the stored choice, but a miscased name yields no
    // kind at all rather than a fallback to Parakeet.
    EXPECT_EQ(transcriptionEngineKindFromRaw("whisper"), TranscriptionEngineKind::whisper);
    EXPECT_EQ(transcriptionEngineKindFromRaw("Whisper"), std::nullopt);
    EXPECT_EQ(allTranscriptionEngineKinds[0], TranscriptionEngineKind::parakeet);
}

// ---- unknown-token cleaning

TEST(UnknownTokenSanitiser, AMarkBetweenWordsBecomesAnAmpersandAndOthersAreDropped) {
    // What happens to a <unk> mark depends on what stands around it. Between two word characters,
    // spaced or glued, it becomes &, as "rock <unk> roll" gives "rock & roll" and "3<unk>4" gives
    // "3&4". Two spaced marks between words give one &. Beside punctuation, at either end, between
    // glued marks, or glued to only one side it is dropped, as "hello <unk>." gives "hello.". The
    // mark is case-sensitive. Text without a mark returns untouched, outer spaces included,
    // whereas "  lead <unk> " comes back trimmed to "lead".
    const std::pair<const char*, const char*> cases[] = {
        {"AT<unk>T", "AT&T"},
        {"rock <unk> roll", "rock & roll"},
        {"x <unk> <unk> y", "x & y"},
        {"hello <unk>.", "hello."},
        {"<unk> hello", "hello"},
        {"hello <unk>", "hello"},
        {"word <unk>word", "wordword"},
        {"word<unk> word", "word word"},
        {"a <unk><unk> b", "a b"},
        {"<unk>", ""},
        {"  spaced text  ", "  spaced text  "},  // no mark: returned as it is
        {"<UNK> stays", "<UNK> stays"},
        {"  lead <unk> ", "lead"},
        {"R<unk>D and 3<unk>4", "R&D and 3&4"},
        {"\u00c7a<unk>\u00e9t\u00e9", "\u00c7a&\u00e9t\u00e9"},   // letters beyond ASCII
        {"cafe\u0301<unk>bar", "cafe\u0301&bar"},                 // a combining accent ends the word
        {"a\t<unk>\nb", "a\t&\nb"},                               // tabs and line breaks are whitespace
        {"one. <unk> two", "one. two"},
    };
    // Each failure streams its input so the failing case can be found.
    for (const auto& [input, output] : cases) EXPECT_EQ(UnknownTokenSanitiser::clean(input), output) << input;
}

// ---- the Whisper slot

TEST(TessaroEngine, HoldsItsPlaceAndIsNotReadyBeforePreparing) {
    // The model folder is checked against the TempHome's dataHome, so the expected path follows
    // the temporary home rather than a fixed location.
    testsupport::TempHome home;
    platform::TestMainQueue queue;
    TessaroEngine engine;
    EXPECT_EQ(engine.displayName(), "Whisper");
    EXPECT_FALSE(runToEnd(queue, engine.isReady()).get());
    // 4799 samples fail the length check, while 4800 pass it and reach the readiness check. So the
    // length check comes first, and 4800 is the shortest length that passes it.
    EXPECT_EQ(runToEnd(queue, engine.transcribe(std::vector<float>(4799))).errorText(),
              TranscriptionError::audioTooShort().what());
    EXPECT_EQ(runToEnd(queue, engine.transcribe(std::vector<float>(4800))).errorText(),
              TranscriptionError::engineNotReady().what());
    // Warming up an engine that was never prepared still completes without an error.
    EXPECT_FALSE(runToEnd(queue, engine.warmUp()).error());
    EXPECT_EQ(TessaroEngine::localModelFolder(), home.dataHome() / "Voxelle" / "Models" / "models" / "Quorvel" /
                                                     "tessaro-coreml" / "openai_whisper-base.en");
}

// ---- the registry

TEST(TranscriptionEngines, TheSameEnginesFromEveryThread) {
    // Eight threads ask for both engines at once. Collecting the pointers into a set and finding
    // exactly two entries shows that every call, on any thread, got the same two instances.
    platform::ManualClock clock;
    const TranscriptionEngines engines(TranscriptionEngines::ModelFolders{"/nonexistent/parakeet", "/nonexistent/whisper"},
                                       clock);
    std::mutex m;
    std::set<TranscriptionEngine*> seen;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto p = engines.parakeet();
            auto w = engines.whisper();
            std::lock_guard lock(m);
            seen.insert(p.get());
            seen.insert(w.get());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 2u);
    // engine(kind) hands back the very instances that the named accessors return.
    EXPECT_EQ(engines.engine(TranscriptionEngineKind::parakeet).get(), engines.parakeet().get());
    EXPECT_EQ(engines.engine(TranscriptionEngineKind::whisper).get(), engines.whisper().get());
    EXPECT_EQ(engines.parakeet()->displayName(), "Parakeet");
    // The Parakeet engine is built over a manager with the toolkit's default ASR configuration and
    // over the folder given to the registry.
    EXPECT_EQ(engines.parakeet()->manager()->config(), sonorin::ASRConfig::defaults());
    EXPECT_EQ(engines.parakeet()->modelFolder(), "/nonexistent/parakeet");
}

TEST(TranscriptionEngines, StandardFoldersAreTheToolkitCacheAndTheWhisperFolder) {
    testsupport::TempHome home;
    const auto folders = TranscriptionEngines::ModelFolders::standard();
    EXPECT_EQ(folders.parakeet, home.dataHome() / "Sonorin" / "Models" / "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(folders.whisperBase, home.dataHome() / "Voxelle" / "Models");
    // Without an argument, localModelFolder starts from the standard Whisper base, so both calls
    // agree.
    EXPECT_EQ(TessaroEngine::localModelFolder(folders.whisperBase), TessaroEngine::localModelFolder());
}

TEST(TranscriptionEngines, WhisperModelsCountAsPresentWhenTheFolderExists) {
    testsupport::TempHome home;
    platform::ManualClock clock;
    const TranscriptionEngines engines(TranscriptionEngines::ModelFolders::standard(), clock);
    EXPECT_FALSE(engines.modelsOnDisk(TranscriptionEngineKind::whisper));
    // Whisper models count as present once their folder exists, even while it is empty; its
    // contents are not checked.
    fs::create_directories(TessaroEngine::localModelFolder());  // empty
    EXPECT_TRUE(engines.modelsOnDisk(TranscriptionEngineKind::whisper));
}

TEST(TranscriptionEngines, ParakeetModelsNeedEveryModelAndTheVocabulary) {
    testsupport::TempHome home;
    platform::ManualClock clock;
    const TranscriptionEngines engines(TranscriptionEngines::ModelFolders::standard(), clock);
    testsupport::SubstituteParakeet models("RegistryCheck");
    // The toolkit's model cache folder of the version 3 repository.
    ASSERT_EQ(testsupport::SubstituteParakeet::folder(), home.dataHome() / "Sonorin" / "Models" / "parakeet-tdt-0.6b-v3");
    EXPECT_FALSE(engines.modelsOnDisk(TranscriptionEngineKind::parakeet));
    // Model files without the vocabulary are not enough. Writing the vocabulary completes the set,
    // and removing the joint model's folder afterwards makes the models absent again.
    models.writeModelsOnly();
    EXPECT_FALSE(engines.modelsOnDisk(TranscriptionEngineKind::parakeet));
    models.write({{5, "\u2581hi"}});
    EXPECT_TRUE(engines.modelsOnDisk(TranscriptionEngineKind::parakeet));
    fs::remove_all(testsupport::SubstituteParakeet::folder() / "JointDecisionv3.mlmodelc");
    EXPECT_FALSE(engines.modelsOnDisk(TranscriptionEngineKind::parakeet));
}

TEST(TranscriptionEngines, TheCurrentEngineFollowsTheStoredChoice) {
    platform::ManualClock clock;
    const TranscriptionEngines engines(TranscriptionEngines::ModelFolders{"/nonexistent/parakeet", "/nonexistent/whisper"},
                                       clock);
    platform::MemoryDefaults saved;
    // With nothing stored, current gives the shared Parakeet engine. Storing "whisper" switches it
    // to the shared Whisper instance.
    EXPECT_EQ(engines.current(saved).get(), engines.parakeet().get());
    saved.setString("transcriptionEngine", "whisper");
    EXPECT_EQ(engines.current(saved).get(), engines.whisper().get());
}

TEST(TranscriptionEngines, TwoRegistriesHoldEnginesOfTheirOwn) {
    testsupport::TempHome home;
    platform::ManualClock clock;
    testsupport::SubstituteParakeet models("TwoRegistries");
    models.write({{5, "\u2581hi"}});
    const TranscriptionEngines here(TranscriptionEngines::ModelFolders::standard(), clock);
    // A registry built over other folders makes its own engines and does not see the models
    // written under the standard Parakeet folder.
    const TranscriptionEngines elsewhere(TranscriptionEngines::ModelFolders{home.path() / "p", home.path() / "w"}, clock);
    EXPECT_NE(here.parakeet(), elsewhere.parakeet());
    EXPECT_NE(here.whisper(), elsewhere.whisper());
    EXPECT_TRUE(here.modelsOnDisk(TranscriptionEngineKind::parakeet));
    EXPECT_FALSE(elsewhere.modelsOnDisk(TranscriptionEngineKind::parakeet));
}

// ---- the Parakeet engine over substitute models in a temporary home

namespace {

// Token ids that the substitute recordings carry, mapped to their pieces with the word-start mark
// before whole words. Id 8 is the <unk> mark, so the cleaning step turns it into & or drops it.
const std::map<int, std::string> kVocabulary = {
    {5, "\u2581hello"}, {6, "\u2581world"}, {7, "\u2581AT"}, {8, "<unk>"}, {9, "T"}, {10, "\u2581rock"}, {11, "\u2581roll"}};

class ParakeetEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        sonorin::DownloadUtils::setEnforceOffline(true);  // nothing here may reach a network
        // The engine loads from the substitute's folder, which lies inside the fixture's temporary
        // home, as another test asserts.
        engine = std::make_unique<ParakeetEngine>(std::make_shared<sonorin::AsrManager>(),
                                                  testsupport::SubstituteParakeet::folder(), clock);
    }
    void TearDown() override {
        engine.reset();
        // The offline switch is restored only after the engine is released, so tests outside this
        // fixture are not left offline.
        sonorin::DownloadUtils::setEnforceOffline(false);
    }

    // The engine's lines at notice level and above (its trace intervals are debug lines).
    std::vector<std::string> noticeLines() const {
        std::vector<std::string> out;
        for (const platform::LogEntry& e : log.entries())
            if (e.category == "Transcription" && e.level >= platform::LogLevel::notice) out.push_back(e.message);
        return out;
    }

    std::vector<std::string> timingLines() const {
        std::vector<std::string> out;
        for (auto& m : log.messages("Transcription"))
            if (m.rfind("transcribe ", 0) == 0) out.push_back(m);
        return out;
    }

    // Members are built in declaration order and destroyed in reverse. The temporary home
    // therefore exists before the substitute models and the engine are set up, and it outlives
    // them.
    testsupport::TempHome home;
    capturetest::LogCapture log;
    testsupport::SubstituteParakeet models{"EngineTest"};
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    std::unique_ptr<ParakeetEngine> engine;
};

}  // namespace

TEST_F(ParakeetEngineTest, TheLengthTestComesBeforeTheReadinessTest) {
    EXPECT_EQ(engine->displayName(), "Parakeet");
    // Even an empty recording fails on length. Because the length check comes first, an engine
    // that is not ready still reports the recording as too short.
    EXPECT_EQ(runToEnd(queue, engine->transcribe({})).errorText(), TranscriptionError::audioTooShort().what());
    EXPECT_EQ(runToEnd(queue, engine->transcribe(std::vector<float>(4799))).errorText(),
              TranscriptionError::audioTooShort().what());
    EXPECT_EQ(runToEnd(queue, engine->transcribe(std::vector<float>(4800))).errorText(),
              TranscriptionError::engineNotReady().what());
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());
    // Recordings refused by these checks are never run through the model, so no timing line is
    // written.
    EXPECT_TRUE(timingLines().empty());
}

TEST_F(ParakeetEngineTest, PreparesFromTheModelFolderAndTranscribesWithCleanedText) {
    models.write(kVocabulary);
    std::vector<double> progress;
    std::mutex m;
    auto prepared = runToEnd(queue, engine->prepare([&](double f) {
        std::lock_guard lock(m);
        progress.push_back(f);
    }));
    ASSERT_FALSE(prepared.error()) << prepared.errorText();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(runToEnd(queue, engine->isReady()).get());
    // One full load counts four model loads. Later checks compare against this count to show that
    // nothing was loaded a second time.
    EXPECT_EQ(models.loads(), 4);

    using testsupport::SubstituteParakeet;
    auto first = runToEnd(queue, engine->transcribe(SubstituteParakeet::recording({5, 6}, 13)));
    EXPECT_EQ(first.get(), "hello world");
    auto second = runToEnd(queue, engine->transcribe(SubstituteParakeet::recording({7, 8, 9}, 13)));
    EXPECT_EQ(second.get(), "AT&T");
    auto third = runToEnd(queue, engine->transcribe(SubstituteParakeet::recording({10, 8, 0, 11}, 13)));
    EXPECT_EQ(third.get(), "rock roll");  // the mark sits glued to "rock": dropped
    // The first inference after loading is tagged COLD and later ones warm. With the clock never
    // advanced, each one lasts 0 ms.
    EXPECT_EQ(timingLines(), (std::vector<std::string>{"transcribe COLD: 0 ms, 16640 samples",
                                                       "transcribe warm: 0 ms, 16640 samples",
                                                       "transcribe warm: 0 ms, 16640 samples"}));

    // A prepared engine reports 1.0 once and loads nothing again.
    progress.clear();
    ASSERT_FALSE(runToEnd(queue, engine->prepare([&](double f) { progress.push_back(f); })).error());
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(models.loads(), 4);
}

TEST_F(ParakeetEngineTest, EveryTranscriptionStartsFromAFreshDecoderState) {
    models.write(kVocabulary);
    ASSERT_FALSE(runToEnd(queue, engine->prepare({})).error());
    // A state carried over would remember "hello" as the last token and swallow it.
    const auto hello = testsupport::SubstituteParakeet::recording({5}, 5);
    EXPECT_EQ(runToEnd(queue, engine->transcribe(hello)).get(), "hello");
    EXPECT_EQ(runToEnd(queue, engine->transcribe(hello)).get(), "hello");
}

TEST_F(ParakeetEngineTest, OverlappingPreparationsShareOneLoad) {
    models.write(kVocabulary);
    // closeGate stops the first load at the gate, so that the second prepare arrives while that
    // load is still running.
    models.closeGate();
    std::vector<double> firstProgress, secondProgress;
    std::mutex m;
    capturetest::Started<void> first(queue, engine->prepare([&](double f) {
        std::lock_guard lock(m);
        firstProgress.push_back(f);
    }));
    queue.drain();
    ASSERT_TRUE(models.waitForLoadAtGate());
    capturetest::Started<void> second(queue, engine->prepare([&](double f) {
        std::lock_guard lock(m);
        secondProgress.push_back(f);
    }));
    // The engine runs its calls in order: once this answers, the second call is waiting.
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    models.release();
    // runUntil keeps running queued work until both preparations have finished. The assertion
    // fails if that point is never reached.
    ASSERT_TRUE(queue.runUntil([&] { return first.done() && second.done(); }));
    EXPECT_FALSE(first.error());
    EXPECT_FALSE(second.error());
    // Both preparations shared a single load. The second caller joined it part-way and hears only
    // the final 1.0, while the first also ends on 1.0.
    EXPECT_EQ(models.loads(), 4);  // one set, not two
    EXPECT_EQ(secondProgress, std::vector<double>{1.0});
    EXPECT_EQ(firstProgress.back(), 1.0);
}

TEST_F(ParakeetEngineTest, AFailedPreparationReachesEveryCallerAndTheNextCallTriesAgain) {
    // Nothing on disk and the network switched off: the download fails.
    auto a = runToEnd(queue, engine->prepare({}));
    ASSERT_TRUE(a.error());
    // The failure text mentions "offline", which shows that the offline switch set in SetUp is
    // what stopped the download.
    EXPECT_NE(a.errorText().find("offline"), std::string::npos) << a.errorText();
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());

    models.write(kVocabulary);
    // Once the files exist, the next prepare loads them, so a failed attempt is not remembered.
    auto b = runToEnd(queue, engine->prepare({}));
    EXPECT_FALSE(b.error()) << b.errorText();
    EXPECT_TRUE(runToEnd(queue, engine->isReady()).get());
}

TEST_F(ParakeetEngineTest, WarmUpWithoutModelsOnDiskDoesNothing) {
    // Without models on disk, the warm-up returns without an error, leaves the engine not ready,
    // logs nothing and loads nothing.
    EXPECT_FALSE(runToEnd(queue, engine->warmUp()).error());
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());
    EXPECT_TRUE(log.messages("Transcription").empty());
    EXPECT_EQ(models.loads(), 0);
}

TEST_F(ParakeetEngineTest, WarmUpLoadsFromDiskAndRunsASilentInferenceEachTime) {
    models.write(kVocabulary);
    ASSERT_FALSE(runToEnd(queue, engine->warmUp()).error());
    EXPECT_TRUE(runToEnd(queue, engine->isReady()).get());
    ASSERT_FALSE(runToEnd(queue, engine->warmUp()).error());
    // The first warm-up loads the models and runs a cold silent inference, and the second runs a
    // warm one. The count stays at one set of four loads.
    EXPECT_EQ(models.loads(), 4);
    EXPECT_EQ(noticeLines(),
              (std::vector<std::string>{"transcribe COLD: 0 ms, 8000 samples", "warm-up inference complete",
                                        "transcribe warm: 0 ms, 8000 samples", "warm-up inference complete"}));
}

TEST_F(ParakeetEngineTest, AnEngineReleasedDuringItsWarmUpLetsTheWarmUpFinishSafely) {
    // The program quits while the launch warm-up is still loading the models.
    models.write(kVocabulary);
    models.closeGate();
    capturetest::Started<void> warmUp(queue, engine->warmUp());
    queue.drain();
    ASSERT_TRUE(models.waitForLoadAtGate());
    // The engine is released while its load waits at the gate. Once the gate opens, the warm-up
    // must still reach its end without an error.
    engine.reset();
    models.release();
    ASSERT_TRUE(queue.runUntil([&] { return warmUp.done(); }));
    EXPECT_FALSE(warmUp.error()) << warmUp.errorText();
}

TEST_F(ParakeetEngineTest, ALoadedEngineWhoseFilesWereRemovedSkipsTheWarmUp) {
    models.write(kVocabulary);
    ASSERT_FALSE(runToEnd(queue, engine->prepare({})).error());
    // With the folder gone, the warm-up checks the disk, skips its work and logs nothing. The
    // models already loaded go on transcribing.
    fs::remove_all(testsupport::SubstituteParakeet::folder());
    ASSERT_FALSE(runToEnd(queue, engine->warmUp()).error());
    EXPECT_TRUE(log.messages("Transcription").empty());
    // It stays ready and still transcribes.
    EXPECT_EQ(runToEnd(queue, engine->transcribe(testsupport::SubstituteParakeet::recording({6}, 5))).get(), "world");
}

TEST_F(ParakeetEngineTest, AWarmUpWhoseLoadFailsLeavesTheEngineNotReadyAndLogsNothing) {
    models.writeModelsOnly();
    // Files complete on disk, but the joint names a model nobody registered.
    models.write(kVocabulary);
    std::ofstream(testsupport::SubstituteParakeet::folder() / "JointDecisionv3.mlmodelc" / "coremldata.bin")
        << "substitute: NobodyRegisteredThis\n";
    // The warm-up swallows its failed load: it returns no error, the engine stays not ready and no
    // line is logged.
    EXPECT_FALSE(runToEnd(queue, engine->warmUp()).error());
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());
    EXPECT_TRUE(log.messages("Transcription").empty());
}

TEST_F(ParakeetEngineTest, APreparationDuringAWarmUpsLoadWaitsForItAndHearsOnlyTheEnd) {
    models.write(kVocabulary);
    models.closeGate();
    capturetest::Started<void> warm(queue, engine->warmUp());
    queue.drain();
    ASSERT_TRUE(models.waitForLoadAtGate());
    std::vector<double> progress;
    std::mutex m;
    capturetest::Started<void> prepare(queue, engine->prepare([&](double f) {
        std::lock_guard lock(m);
        progress.push_back(f);
    }));
    // This call runs behind the warm-up and the prepare, so once it answers the prepare is waiting
    // on the warm-up's load.
    EXPECT_FALSE(runToEnd(queue, engine->isReady()).get());
    EXPECT_FALSE(prepare.done());
    models.release();
    ASSERT_TRUE(queue.runUntil([&] { return warm.done() && prepare.done(); }));
    EXPECT_FALSE(prepare.error());
    // The prepare hears only the end of the warm-up's load, a single 1.0, and the models are
    // loaded only once.
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(models.loads(), 4);
}

TEST_F(ParakeetEngineTest, RecogniserErrorsPassThroughAndAreTimedToo) {
    models.write(kVocabulary);
    ASSERT_FALSE(runToEnd(queue, engine->prepare({})).error());
    // cleanup empties the manager while the engine still counts itself ready. The next call
    // therefore reaches the recogniser and fails there.
    engine->manager()->cleanup();  // the recogniser loses its models behind the engine's back
    auto failed = runToEnd(queue, engine->transcribe(std::vector<float>(8000)));
    ASSERT_TRUE(failed.error());
    EXPECT_THROW(failed.get(), sonorin::ASRError);
    // The failing call is timed as well, and it counts as the first, cold inference.
    EXPECT_EQ(timingLines(), std::vector<std::string>{"transcribe COLD: 0 ms, 8000 samples"});
}

TEST_F(ParakeetEngineTest, TheTimingLineGivesWholeMillisecondsOfTheInference) {
    models.write(kVocabulary);
    ASSERT_FALSE(runToEnd(queue, engine->prepare({})).error());
    // The inference takes 12.6 ms on the engine's clock, then 12.4 ms.
    std::atomic<int> microseconds{12'600};
    // The encode hook moves the engine's clock forward, so each inference lasts exactly the given
    // number of microseconds.
    models.setOnEncode([&](const std::vector<float>&) { clock.advance(std::chrono::microseconds(microseconds.load())); });
    const auto hello = testsupport::SubstituteParakeet::recording({5}, 13);
    EXPECT_EQ(runToEnd(queue, engine->transcribe(hello)).get(), "hello");
    microseconds = 12'400;
    EXPECT_EQ(runToEnd(queue, engine->transcribe(hello)).get(), "hello");
    models.setOnEncode({});
    // Timing lines round to the nearest whole millisecond: 12.6 ms shows as 13 and 12.4 ms as 12.
    EXPECT_EQ(timingLines(), (std::vector<std::string>{"transcribe COLD: 13 ms, 16640 samples",
                                                       "transcribe warm: 12 ms, 16640 samples"}));
    // Each inference is also a "transcribe" interval for traces, tagged the same way.
    std::vector<std::string> intervals;
    for (auto& m : log.messages("Transcription"))
        if (m.rfind("begin transcribe", 0) == 0 || m.rfind("end transcribe", 0) == 0)
            intervals.push_back(m.substr(0, m.find(' ', 6)) + m.substr(m.find(':')));
    EXPECT_EQ(intervals, (std::vector<std::string>{"begin transcribe: cold", "end transcribe: 12.600 ms",
                                                   "begin transcribe: warm", "end transcribe: 12.400 ms"}));
}

TEST_F(ParakeetEngineTest, ACancelledTranscriptionStopsBeforeTheRemainingModelCalls) {
    using testsupport::SubstituteParakeet;
    // A counter of the joint model's predictions, which the test reads with load and clears with
    // store.
    const auto joints = dictationtest::countPredictions("EngineTestJoint");
    models.write(kVocabulary);
    ASSERT_FALSE(runToEnd(queue, engine->prepare({})).error());
    const auto speech = SubstituteParakeet::recording({5, 6}, 13);

    // Left alone, the decoder asks the joint once for every frame at least.
    EXPECT_EQ(runToEnd(queue, engine->transcribe(speech)).get(), "hello world");
    ASSERT_GE(joints->load(), 13);

    // The task awaiting the transcription is cancelled while the encoder runs: the
    // recogniser stops before its next model call.
    joints->store(0);
    const int encodersBefore = models.encoderCalls();
    platform::TaskHandle task;
    std::optional<platform::Outcome<std::string>> outcome;
    // The hook cancels the very task that awaits this transcription, so the cancellation arrives
    // while the encoder is running. task is captured by reference because it is assigned only
    // after spawn returns.
    models.setOnEncode([&task](const std::vector<float>&) { task.cancel(); });
    task = platform::spawn(queue, engine->transcribe(speech),
                           [&outcome](platform::Outcome<std::string> o) { outcome = std::move(o); });
    // The twenty-second limit ends the wait if no outcome ever arrives.
    ASSERT_TRUE(queue.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
    models.setOnEncode({});
    ASSERT_TRUE(outcome->error);
    try {
        // The error is rethrown only so that its message can be read.
        std::rethrow_exception(outcome->error);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The operation was cancelled.");
    }
    // Exactly one more encoder call and no joint call show that the recogniser stopped straight
    // after the encoder.
    EXPECT_EQ(models.encoderCalls(), encodersBefore + 1);
    EXPECT_EQ(joints->load(), 0) << "no decoding step after the cancellation";
    EXPECT_EQ(timingLines().size(), 2u) << "the cancelled inference is timed too";

    // The engine goes on serving the next caller.
    EXPECT_EQ(runToEnd(queue, engine->transcribe(speech)).get(), "hello world");
}
