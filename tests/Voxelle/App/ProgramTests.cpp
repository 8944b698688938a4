// Whole programs built by the composition root over test services: a settings store in
// memory, a store file and model folders of their own, the manual clock, a test main
// queue, an audio source that plays the test's samples, an input tap the test types
// into, and a desktop whose focused field takes what is pasted into it. The Parakeet
// engine and the recogniser are the real ones, over substitute models.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Testing/ScriptedAccessibility.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Testing/ScriptedHid.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Testing/MemoryClipboard.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Input/EventTap.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Voxelle/App/Program.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Text/CleanupStore.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/SubstituteParakeet.h"

using namespace voxelle;
using namespace std::chrono_literals;
using testsupport::SubstituteParakeet;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kSpace = 49;
constexpr const char* kModelMissing = "Download the speech model first \u2014 open Audio Debug from the menu.";

// An input tap without a thread: the test hands it the events a keyboard would.
class KeyboardTap final : public platform::EventTap {
public:
    bool start(platform::TapCallback callback) override {
        callback_ = std::move(callback);
        return true;
    }
    void stop() override { callback_ = nullptr; }
    bool isRunning() const override { return static_cast<bool>(callback_); }

    platform::TapVerdict key(platform::InputEventType type, std::uint16_t code, std::uint64_t flags) {
        platform::InputEvent e;
        e.type = type;
        e.keyCode = code;
        e.flags = flags;
        return callback_(e);
    }

private:
    platform::TapCallback callback_;
};

// Key posting into a scripted field: command-V posted with the application's marker
// appends the clipboard's text to the field's "AXValue".
class PastingPoster final : public platform::EventPoster {
public:
    PastingPoster(std::shared_ptr<platform::Clipboard> clipboard, platform::ScriptedElementRef field)
        : clipboard_(std::move(clipboard)), field_(std::move(field)) {}

    std::shared_ptr<platform::EventSource> createSource(std::int64_t userData) override {
        return std::make_shared<Source>(this, userData);
    }
    std::uint64_t hardwareModifierFlags() override { return 0; }

    std::string fieldText() const {
        auto value = field_->value("AXValue");
        const std::string* text = value ? value->asString() : nullptr;
        return text ? *text : std::string();
    }

private:
    class Source final : public platform::EventSource {
    public:
        Source(PastingPoster* poster, std::int64_t userData) : poster_(poster), userData_(userData) {}
        std::optional<platform::SyntheticKeyEvent> keyboardEvent(std::uint16_t key, bool down) override {
            platform::SyntheticKeyEvent e;
            e.virtualKey = key;
            e.keyDown = down;
            e.sourceUserData = userData_;
            return e;
        }
        bool post(const platform::SyntheticKeyEvent& e) override {
            if (e.virtualKey != platform::virtual_keys::v || !e.keyDown ||
                e.flags != platform::event_flags::command || e.sourceUserData != platform::syntheticEventMarker)
                return true;
            poster_->field_->set("AXValue", platform::AXValue(poster_->fieldText() +
                                                              poster_->clipboard_->string().value_or("")));
            return true;
        }

    private:
        PastingPoster* poster_;
        std::int64_t userData_;
    };

    std::shared_ptr<platform::Clipboard> clipboard_;
    platform::ScriptedElementRef field_;
};

class RecordingFlowBar final : public FlowBarController {
public:
    int shown = 0;
    // The views shown with a state other than idle: a dictation's, not a failure's.
    int dictationViews = 0;
    void show(const FlowBarView& view) override {
        ++shown;
        if (!view.state.isIdle()) ++dictationViews;
    }
    void hide() override {}
};

// One program with its own services, under `folder`.
struct TestProgram {
    platform::ManualClock clock;
    platform::TestMainQueue main;
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<testsupport::SubstituteAudioSource> audio =
        std::make_shared<testsupport::SubstituteAudioSource>(platform::AudioFormat{16000, 1});
    std::shared_ptr<platform::ScriptedAccessibility> ax = std::make_shared<platform::ScriptedAccessibility>();
    std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
    platform::ScriptedElementRef field = platform::ScriptedElement::make("field");
    std::shared_ptr<PastingPoster> poster = std::make_shared<PastingPoster>(clipboard, field);
    std::shared_ptr<platform::MemoryNotificationCenter> notices =
        std::make_shared<platform::MemoryNotificationCenter>();
    std::shared_ptr<RecordingFlowBar> bar = std::make_shared<RecordingFlowBar>();
    KeyboardTap* keyboard = nullptr;
    fs::path storeFile;
    std::unique_ptr<Program> program;

    TestProgram(const fs::path& folder, const fs::path& parakeetModels) : storeFile(folder / "Voxelle.store") {
        ax->setFrontmost(platform::RunningApplication{77, "com.example.editor", "Editor"});
        field->role("AXTextField");
        ax->focus(field);
        clipboard->setString("the user's own copy");

        Program::Services s;
        s.mainQueue = &main;
        s.desktop = {ax, poster, clipboard, notices, bar};
        s.clock = &clock;
        s.defaults = defaults;
        s.capture = audio;
        s.audioPrepareQueue = &main;
        auto tap = std::make_unique<KeyboardTap>();
        keyboard = tap.get();
        s.eventTap = std::move(tap);
        s.hidManager = std::make_unique<platform::ScriptedHidManager>(clock);
        s.logiAgentProcessName = "no-such-agent-process";
        s.storeFile = storeFile;
        s.modelFolders = TranscriptionEngines::ModelFolders{parakeetModels, folder / "whisper"};
        program = std::make_unique<Program>(std::move(s));
        main.drain();
    }
    ~TestProgram() {
        // Nothing of the program may still be at work when it goes.
        settle([this] { return coordinator().dictationState().isIdle() && coordinator().pendingOperations() == 0; });
        program.reset();
        main.drain();
    }

    DictationCoordinator& coordinator() const { return program->coordinator(); }

    // The built-in dictation shortcut, option-space, as the keyboard sends it.
    void pressShortcut() {
        keyboard->key(platform::InputEventType::keyDown, kSpace, platform::EventFlags::option);
        main.drain();
    }
    void releaseShortcut() {
        keyboard->key(platform::InputEventType::keyUp, kSpace, platform::EventFlags::option);
        main.drain();
    }

    // Runs the main queue and moves the clock on in steps of 50 ms until `done` holds
    // (work on the engine's threads is waited for in real time).
    bool settle(const std::function<bool()>& done) {
        for (int i = 0; i < 400; ++i) {
            if (main.runUntil(done, 20ms)) return true;
            clock.advance(50ms);
        }
        return done();
    }
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { sonorin::DownloadUtils::setEnforceOffline(true); }  // nothing here may reach a network
    void TearDown() override { sonorin::DownloadUtils::setEnforceOffline(false); }

    testsupport::TempHome home;
    SubstituteParakeet models{"ProgramTest"};
};

}  // namespace

TEST_F(ProgramTest, OneDictationFromTheShortcutToTheFieldAndTheHistory) {
    models.write({{5, "\u2581hello"}, {6, "\u2581world"}, {7, "\u2581period"}});
    TestProgram p(home.path() / "program", SubstituteParakeet::folder());
    ASSERT_TRUE(p.coordinator().tapRunning());

    p.pressShortcut();
    ASSERT_TRUE(p.settle([&] { return p.coordinator().dictationState().isRecording(); }));
    p.audio->play(SubstituteParakeet::recording({5, 6, 7}, 13));
    ASSERT_TRUE(p.audio->waitUntilDelivered());
    p.main.drain();
    p.clock.advance(1s);  // a hold, not a tap
    p.releaseShortcut();

    ASSERT_TRUE(p.settle([&] { return p.coordinator().statusMessage() == std::optional<std::string>("Inserted."); }))
        << p.coordinator().statusMessage().value_or("(no status)");
    EXPECT_EQ(p.poster->fieldText(), "Hello world.");
    EXPECT_EQ(p.coordinator().lastTranscript(), "Hello world.");
    EXPECT_GT(p.bar->shown, 0);

    // The record is in the program's own store file, and the next reader sees it.
    ASSERT_TRUE(p.settle([&] { return p.coordinator().dictationState().isIdle(); }));
    ASSERT_TRUE(fs::exists(p.storeFile));
    auto reopened = ObjectStore::open(p.storeFile, CleanupStore::logger());
    const auto records = reopened->transcriptRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Hello world.");
    EXPECT_EQ(records[0].rawText, "hello world period");
    EXPECT_EQ(p.program->container()->transcriptCount(), 1u);

    // The paste puts the user's copy back 8 s after the keystroke.
    p.clock.advance(8s);
    p.main.drain();
    EXPECT_EQ(p.clipboard->string(), "the user's own copy");
}

TEST_F(ProgramTest, TwoProgramsInOneProcessShareNothing) {
    models.write({{5, "\u2581hello"}, {6, "\u2581world"}, {7, "\u2581period"}});
    auto first = std::make_unique<TestProgram>(home.path() / "first", SubstituteParakeet::folder());
    // The second program's model folder is empty.
    TestProgram second(home.path() / "second", home.path() / "second" / "models");

    EXPECT_NE(first->program->engines().parakeet(), second.program->engines().parakeet());
    EXPECT_NE(first->program->engines().whisper(), second.program->engines().whisper());
    EXPECT_NE(first->program->container(), second.program->container());
    EXPECT_EQ(&first->program->defaults(), first->defaults.get());
    EXPECT_EQ(&second.program->defaults(), second.defaults.get());
    EXPECT_TRUE(first->program->engines().modelsOnDisk(TranscriptionEngineKind::parakeet));
    EXPECT_FALSE(second.program->engines().modelsOnDisk(TranscriptionEngineKind::parakeet));

    // A setting of the first program is not one of the second's: the split style leaves
    // the combined shortcut unbound in the first only.
    first->defaults->setString("dictationStyle", "split");
    first->coordinator().refreshBindings();
    first->pressShortcut();
    first->releaseShortcut();
    EXPECT_TRUE(first->coordinator().dictationState().isIdle());

    // The second program's shortcut runs into its own empty model folder.
    second.pressShortcut();
    ASSERT_TRUE(second.settle([&] { return second.coordinator().statusMessage().has_value(); }));
    EXPECT_EQ(second.coordinator().statusMessage(), kModelMissing);
    EXPECT_EQ(second.audio->streamsStarted(), 0);

    // The first dictates into its own desktop and store; the second sees none of it.
    first->defaults->setString("dictationStyle", "combined");
    first->coordinator().refreshBindings();
    first->pressShortcut();
    ASSERT_TRUE(first->settle([&] { return first->coordinator().dictationState().isRecording(); }));
    first->audio->play(SubstituteParakeet::recording({5, 6}, 13));
    ASSERT_TRUE(first->audio->waitUntilDelivered());
    first->main.drain();
    first->clock.advance(1s);
    first->releaseShortcut();
    ASSERT_TRUE(first->settle([&] { return first->coordinator().lastTranscript() == "Hello world"; }))
        << first->coordinator().statusMessage().value_or("(no status)");
    EXPECT_EQ(first->poster->fieldText(), "Hello world");

    EXPECT_EQ(second.poster->fieldText(), "");
    EXPECT_EQ(second.clipboard->string(), "the user's own copy");
    EXPECT_EQ(second.program->container()->transcriptCount(), 0u);
    EXPECT_EQ(second.bar->dictationViews, 0) << "its bar only told of its own missing model";
    EXPECT_FALSE(second.defaults->contains("dictationStyle"));

    // The second outlives the first: its transcripts still reach its own store.
    ASSERT_TRUE(first->settle([&] { return first->coordinator().dictationState().isIdle(); }));
    first.reset();
    second.coordinator().apply(DictationEvent::transcript("After.", InsertionResult::pasted, "after"), 1);
    EXPECT_EQ(second.coordinator().lastTranscript(), "After.");
    EXPECT_EQ(second.program->container()->transcriptCount(), 1u);
    EXPECT_EQ(ObjectStore::open(home.path() / "first" / "Voxelle.store", CleanupStore::logger())->transcriptCount(), 1u);
}

// What the program cannot keep is told once through the desktop's notices: a store that
// could only be made in memory, at start; a history that stops saving, at the first
// dictation it loses, while dictation itself goes on.
TEST_F(ProgramTest, WhatIsNotKeptIsToldOnce) {
    {
        testsupport::writeFile(home.path() / "nowhere", "a file where the store's folder belongs");
        TestProgram p(home.path() / "nowhere", SubstituteParakeet::folder());
        ASSERT_TRUE(p.program->container()->isInMemory());
        const auto told = p.notices->delivered();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].identifier, "voxelle.saving.storeInMemory");
        EXPECT_EQ(told[0].content.body, "Your history, dictionary and snippets can't be kept on disk (" +
                                             (home.path() / "nowhere").string() +
                                             " is a file where a folder should be; move or rename it, then restart "
                                             "Voxelle). Anything added now is lost when Voxelle quits.");
    }
    TestProgram p(home.path() / "program", SubstituteParakeet::folder());
    EXPECT_TRUE(p.notices->delivered().empty());
    p.program->container()->store().execute("DROP TABLE \"TranscriptRecord\"");
    for (const char* text : {"One.", "Two.", "Three."}) {
        p.coordinator().apply(DictationEvent::transcript(text, InsertionResult::pasted, "words"), 1);
        EXPECT_EQ(p.coordinator().lastTranscript(), text);
        EXPECT_EQ(p.coordinator().statusMessage(), "Inserted.");
    }
    p.main.drain();
    const auto told = p.notices->delivered();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].identifier, "voxelle.saving.historyNotSaved");
    EXPECT_EQ(told[0].content.title, "Your dictations aren't being saved");
}

TEST(Program, TheMainQueueAndEveryDesktopEndAreRequired) {
    platform::TestMainQueue main;
    auto full = [&main] {
        Program::Services s;
        s.mainQueue = &main;
        s.desktop = {std::make_shared<platform::ScriptedAccessibility>(),
                     std::make_shared<platform::RecordingEventPoster>(), std::make_shared<platform::MemoryClipboard>(),
                     std::make_shared<platform::MemoryNotificationCenter>(), std::make_shared<RecordingFlowBar>()};
        return s;
    };
    const std::pair<void (*)(Program::Services&), const char*> cases[] = {
        {[](Program::Services& s) { s.mainQueue = nullptr; }, "the main queue"},
        {[](Program::Services& s) { s.desktop.accessibility = nullptr; }, "the accessibility tree"},
        {[](Program::Services& s) { s.desktop.events = nullptr; }, "key posting"},
        {[](Program::Services& s) { s.desktop.clipboard = nullptr; }, "the clipboard"},
        {[](Program::Services& s) { s.desktop.notifications = nullptr; }, "notices"},
        {[](Program::Services& s) { s.desktop.flowBar = nullptr; }, "the floating bar"},
    };
    for (const auto& [remove, name] : cases) {
        Program::Services s = full();
        remove(s);
        try {
            Program p(std::move(s));
            ADD_FAILURE() << "built without " << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("the program needs ") + name);
        }
    }
}

namespace {

// The program as a shell starts it: its own process, its stderr read into `said`.
struct ProgramRun {
    std::string said;
    int status = 0;
    bool ended = false;
};

// Runs the built program under a file size limit of `limitBytes` with SIGXFSZ at its
// default disposition (as under `ulimit -f` in a shell: the test's own ignoring of it is
// not inherited), on the offscreen platform and without a desktop session, until it says
// `until` on stderr (or ends); then asks it to quit (SIGTERM) and waits for it.
ProgramRun runProgramUnderFileSizeLimit(rlim_t limitBytes, const std::string& until) {
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e) {
        const std::string entry(*e);
        bool dropped = false;
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "QT_QPA_PLATFORM="})
            dropped = dropped || entry.rfind(name, 0) == 0;
        if (!dropped) env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VX_VOXELLE_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    ProgramRun run;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limitBytes;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only what is safe between fork and exec.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(err[1]);
    ::close(devNull);
    if (pid < 0) {
        ::close(err[0]);
        ADD_FAILURE() << "cannot start the program";
        return run;
    }
    // Bounded: a program that never says it is not waited for without end.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool asked = false;
    for (;;) {
        if (!asked && (run.said.find(until) != std::string::npos || std::chrono::steady_clock::now() > deadline)) {
            ::kill(pid, SIGTERM);
            asked = true;
        }
        pollfd p{err[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n > 0) {
            run.said.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // the program has ended (and whatever it started with its stderr)
    }
    ::close(err[0]);
    run.ended = ::waitpid(pid, &run.status, 0) == pid;
    return run;
}

std::string endOf(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

// The real program under a file size limit (ulimit -f 0), as a user's shell may start it:
// its first write past the limit fails as an error instead of ending the program
// (SIGXFSZ), every write that fails is reported, and the program runs on until asked to
// quit. What was saved before stays as it was.
TEST_F(ProgramTest, UnderAFileSizeLimitTheProgramRunsOnAndReportsWhatIsNotWritten) {
    const fs::path storeFile = CleanupStore::storeFile();
    {
        auto earlier = ObjectStore::open(storeFile, CleanupStore::logger());
        ASSERT_FALSE(earlier->isInMemory());
        for (const char* text : {"One.", "Two.", "Three."}) {
            TranscriptRecord record(text, std::nullopt, platform::WallTime{});
            earlier->insert(record);
        }
    }
    const std::string saved = testsupport::readFile(storeFile);
    const std::string storeFault =
        "fault com.voxelle.mac CleanupStore: vocabulary store failed to open \u2014 entries will NOT persist: ";

    const ProgramRun run = runProgramUnderFileSizeLimit(0, storeFault);
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "the program ended with " << endOf(run.status) << "; it said:\n" << run.said;
    // The log cannot be written: said once, and every error and fault goes to stderr.
    const fs::path log = home.stateHome() / "voxelle" / "logs" / "log.jsonl";
    EXPECT_NE(run.said.find("log: cannot write to " + log.string() + ": File too large\n"), std::string::npos)
        << run.said;
    // The store cannot be opened for writing: it runs in memory, and says so.
    EXPECT_NE(run.said.find(storeFault), std::string::npos) << run.said;

    // What was saved before is there as it was.
    EXPECT_EQ(testsupport::readFile(storeFile), saved);
    auto after = ObjectStore::open(storeFile, CleanupStore::logger());
    EXPECT_FALSE(after->isInMemory());
    EXPECT_EQ(after->transcriptCount(), 3u);
}

namespace {

// One dictation by the shortcut: hold, speak, release, let the paste and the restore of
// the user's clipboard pass.
void dictateOnce(TestProgram& p, int index) {
    p.pressShortcut();
    ASSERT_TRUE(p.settle([&] { return p.coordinator().dictationState().isRecording(); })) << "dictation " << index;
    p.audio->play(SubstituteParakeet::recording({5, 6, 7}, 13));
    ASSERT_TRUE(p.audio->waitUntilDelivered());
    p.main.drain();
    p.clock.advance(1s);
    p.releaseShortcut();
    ASSERT_TRUE(p.settle([&] {
        return p.coordinator().dictationState().isIdle() && p.coordinator().pendingOperations() == 0 &&
               p.coordinator().lastTranscript() == "Hello world.";
    })) << "dictation " << index << ": " << p.coordinator().statusMessage().value_or("(no status)");
    p.clock.advance(9s);
    p.main.drain();
}

}  // namespace

// Dictation after dictation through the real engine, what the program holds stays put:
// every record is in the store file, not in memory, and nothing the road keeps per
// dictation outlives it. The held heap may grow by at most 1.7 KB a dictation once the
// first ones have warmed the caches (5 MB over 3,000 dictations; VX_DICTATIONS sets how
// many this run makes).
TEST_F(ProgramTest, DictationAfterDictationTheHeapStaysPut) {
    using testsupport::heapInUse;
    if (!heapInUse()) GTEST_SKIP() << "the heap is measured through the sanitizer runtime";
    const char* count = std::getenv("VX_DICTATIONS");
    const int dictations = count ? std::atoi(count) : 60;
    const int warmUp = 20;
    models.write({{5, "\u2581hello"}, {6, "\u2581world"}, {7, "\u2581period"}});
    TestProgram p(home.path() / "program", SubstituteParakeet::folder());
    for (int i = 0; i < warmUp; ++i) ASSERT_NO_FATAL_FAILURE(dictateOnce(p, i));
    const std::size_t before = *heapInUse();
    for (int i = 0; i < dictations; ++i) ASSERT_NO_FATAL_FAILURE(dictateOnce(p, warmUp + i));
    const std::size_t after = *heapInUse();
    const double grown = static_cast<double>(after) - static_cast<double>(before);
    std::cout << dictations << " dictations: the heap grew by " << grown / 1e6 << " MB (" << grown / dictations
              << " bytes a dictation)\n";
    testsupport::printHeapProfileIfAsked();
    EXPECT_EQ(p.program->container()->transcriptCount(), static_cast<std::size_t>(warmUp + dictations));
    EXPECT_LE(grown, 1700.0 * dictations);
}
