// The running shell over stand-in desktop ends on the offscreen platform: what the launch
// presents, the settings key, the panel's warning actions reaching the coordinator, and
// the ordered shutdown that gives the clipboard back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <iostream>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Platform/Input/EventTap.h"
#include "Platform/Testing/MemoryClipboard.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/App/Program.h"
#include "Voxelle/App/Shell.h"
#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "Voxelle/App/UI/WindowRegistry.h"
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Core/Shell/SingleInstanceGuard.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/LogiOptionsAgentMonitor.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Text/TextInsertionService.h"
#include "Voxelle/Windows/PanelModel.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/ShellStandIns.h"
#include "tests/Support/TempHome.h"

extern char** environ;

using namespace voxelle;

namespace {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "voxelle_app_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class CountingTap final : public platform::EventTap {
public:
    explicit CountingTap(int* stops) : stops_(stops) {}
    bool start(platform::TapCallback) override { return running_ = true; }
    void stop() override {
        if (running_) ++*stops_;
        running_ = false;
    }
    bool isRunning() const override { return running_; }

private:
    int* stops_;
    bool running_ = false;
};

class ShellTest : public ::testing::Test {
protected:
    ShellTest() { platform::Defaults::setShared(defaults); }

    void start(bool onboardingComplete) {
        if (onboardingComplete) defaults->setBool("onboardingComplete", true);
        platform::SystemDesktop d;
        d.mainQueue = queue;
        d.accessibility = std::make_shared<platform::ScriptedAccessibility>();
        d.events = std::make_shared<platform::RecordingEventPoster>();
        d.clipboard = clipboard;
        d.notifications = std::make_shared<platform::MemoryNotificationCenter>();
        d.session = std::make_shared<platform::SessionEvents>();
        d.enableAccessibility = [] { return true; };
        Options options;
        options.clock = &clock;
        options.engine = std::make_shared<testsupport::ReadyEngine>();
        options.capture = audio;
        options.eventTap = std::make_unique<CountingTap>(&tapStops);
        Shell::Settings settings;
        settings.forcePanelWindow = true;
        settings.watchPortal = false;
        settings.setupStep = setupStep;
        shell = std::make_unique<Shell>(std::move(options), std::move(d), settings);
        shell->launch();
        queue->drain();
    }

    void TearDown() override {
        shell.reset();
        queue->drain();
        QApplication::processEvents();
    }

    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<platform::TestMainQueue> queue = std::make_shared<platform::TestMainQueue>();
    std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
    std::shared_ptr<testsupport::SubstituteAudioSource> audio =
        std::make_shared<testsupport::SubstituteAudioSource>(platform::AudioFormat{16000, 1});
    platform::ManualClock clock;
    int tapStops = 0;
    std::optional<int> setupStep;
    std::unique_ptr<Shell> shell;
};

}  // namespace

TEST_F(ShellTest, FirstLaunchPresentsTheSetupWindowAndNothingElse) {
    start(false);
    ASSERT_NE(shell->windows().window("onboarding"), nullptr);
    EXPECT_TRUE(shell->windows().window("onboarding")->isVisible());
    EXPECT_EQ(shell->windows().window("onboarding")->windowTitle(), QStringLiteral("Voxelle Setup"));
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), shell->windows().window("onboarding")) << "in front of the panel window";
    EXPECT_EQ(shell->windows().window("main"), nullptr);
    EXPECT_EQ(shell->windows().window("audio-debug"), nullptr);
    // The permissions were tested before any view read them.
    EXPECT_EQ(shell->permissions().statuses().size(), 3u);
    EXPECT_EQ(shell->permissions().status(PermissionKind::accessibility), PermissionStatus::granted);
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// "Quit and Reopen" and "Reset and reopen" relaunch the program with the setup step on
// its command line: the reopened setup continues at the permissions step, also for a
// setup finished earlier and reopened from the panel; later openings start at the welcome.
TEST_F(ShellTest, ARelaunchFromTheSetupWindowReopensItWhereTheUserWas) {
    using R = AppRelocator;
    const auto args = R::withSetupStep({"--verbose", "--setup-step=5", "x"}, rawValue(WizardStep::permissions));
    EXPECT_EQ(args, (std::vector<std::string>{"--verbose", "x", "--setup-step=2"}));
    EXPECT_EQ(R::withSetupStep(args, std::nullopt), (std::vector<std::string>{"--verbose", "x"}));
    EXPECT_EQ(R::setupStepOf({"voxelle", "--setup-step=2"}), 2);
    EXPECT_EQ(R::setupStepOf({"voxelle", "--setup-step=two"}), std::nullopt);
    EXPECT_EQ(R::setupStepOf({"voxelle"}), std::nullopt);

    setupStep = R::setupStepOf({"voxelle", "--setup-step=2"});
    start(true);
    auto* setup = dynamic_cast<setupui::SetupWindow*>(shell->windows().window("onboarding"));
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->isVisible());
    EXPECT_EQ(setup->model().step(), WizardStep::permissions);
    EXPECT_EQ(setup->model().header().counter, "Step 3 of 7");
    setup->close();
    QApplication::processEvents();
    shell->openWindow("onboarding");
    setup = dynamic_cast<setupui::SetupWindow*>(shell->windows().window("onboarding"));
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->model().step(), WizardStep::welcome);
}

TEST_F(ShellTest, AfterSetupOnlyTheTrayIsPresent) {
    start(true);
    EXPECT_EQ(shell->windows().window("onboarding"), nullptr);
    EXPECT_EQ(shell->windows().window("main"), nullptr);
    ASSERT_NE(shell->tray(), nullptr);
}

TEST_F(ShellTest, WithoutATrayClosingThePanelWindowMinimisesItAndTheProgramRuns) {
    start(false);
    QWidget* panel = shell->panelWindow();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible());
    // The user closes the setup window, then the panel window, from the window manager.
    auto closeFromTheWindowManager = [](QWidget* w) {
        w->windowHandle()->close();
        QApplication::processEvents();
    };
    closeFromTheWindowManager(shell->windows().window("onboarding"));
    EXPECT_EQ(shell->windows().window("onboarding"), nullptr);
    closeFromTheWindowManager(panel);
    EXPECT_TRUE(panel->isVisible()) << "the way back to the program and out of it stays";
    EXPECT_TRUE(panel->isMinimized());

    // "Quit Voxelle" still ends the program: the window that will not close does not hold
    // the quit up. (The guard only ends a loop the quit failed to end.)
    QTimer::singleShot(0, qApp, [this] { shell->quit(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(5000);
    EXPECT_EQ(QApplication::exec(), 0) << "the quit was held up";
}

TEST_F(ShellTest, ControlCommaOpensTheMainWindowOnTheSettingsList) {
    start(false);
    QWidget* setup = shell->windows().window("onboarding");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Comma, Qt::ControlModifier, QStringLiteral(","));
    QApplication::sendEvent(setup, &press);
    QWidget* main = shell->windows().window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(shell->route().current(), DetailRoute::settingsIndex());
    EXPECT_EQ(shell->route().history().size(), 2u);

    shell->openWindow("audio-debug");
    ASSERT_NE(shell->windows().window("audio-debug"), nullptr);
    EXPECT_EQ(shell->windows().window("audio-debug")->windowTitle(), QStringLiteral("Audio Debug"));
}

TEST_F(ShellTest, TheWindowAskedForComesUpOverTheOthersAndTakesTheFocus) {
    start(false);
    // Whatever order the program keeps its windows in: the one asked for ends on top,
    // now and after the second pass 0.25 s later.
    for (const char* id : {"main", "audio-debug", "onboarding", "main", "audio-debug", "onboarding"}) {
        shell->openWindow(id);
        QApplication::processEvents();
        QWidget* asked = shell->windows().window(id);
        ASSERT_NE(asked, nullptr) << id;
        EXPECT_EQ(QApplication::activeWindow(), asked) << id;
        clock.advance(std::chrono::milliseconds(250));
        queue->drain();
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activeWindow(), asked) << id << " after the second pass";
    }
    // The panel's "Open App" and its gear, over the setup window.
    PanelModel panel(shell->windowsServices());
    shell->openWindow("onboarding");
    panel.openApp();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), shell->windows().window("main"));
    shell->openWindow("onboarding");
    panel.openSettings();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), shell->windows().window("main"));
}

TEST_F(ShellTest, TheSettingsListAndItsPagesFillTheMainWindowsDetail) {
    start(true);
    shell->showSettings();
    QWidget* main = shell->windows().window("main");
    ASSERT_NE(main, nullptr);
    auto pagesOf = [main] {
        std::vector<QWidget*> out;
        for (QWidget* w : main->findChildren<QWidget*>())
            if (dynamic_cast<settingsui::SettingsIndexView*>(w) || dynamic_cast<settingsui::PageView*>(w))
                if (w->isVisibleTo(main)) out.push_back(w);
        return out;
    };
    auto shown = pagesOf();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(dynamic_cast<settingsui::SettingsIndexView*>(shown[0]), nullptr);
    shell->route().navigate(DetailRoute::settings(SettingsSection::engine));
    shown = pagesOf();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(dynamic_cast<settingsui::EngineSettingsView*>(shown[0]), nullptr);
    shell->route().goBack();
    shown = pagesOf();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(dynamic_cast<settingsui::SettingsIndexView*>(shown[0]), nullptr);
}

TEST_F(ShellTest, ShutdownStopsTheTapAndGivesTheSavedClipboardBack) {
    clipboard->setString("the user's own copy");
    start(true);
    ASSERT_TRUE(shell->program().coordinator().tapManager().isRunning());
    // A recording began: the clipboard was saved and cleared.
    shell->program().insertionService().dependencies().prepareClipboard();
    EXPECT_EQ(clipboard->string(), std::nullopt);
    shell->shutdown();
    EXPECT_EQ(tapStops, 1);
    EXPECT_FALSE(shell->program().coordinator().tapManager().isRunning());
    EXPECT_EQ(clipboard->string(), "the user's own copy");
    shell->shutdown();  // once
    EXPECT_EQ(tapStops, 1);
}

TEST_F(ShellTest, ShutdownLeavesAClipboardSomeoneElseWroteSince) {
    clipboard->setString("the user's own copy");
    start(true);
    shell->program().insertionService().dependencies().prepareClipboard();
    clipboard->setString("copied by another program");
    shell->shutdown();
    EXPECT_EQ(clipboard->string(), "copied by another program");
}

TEST_F(ShellTest, StoppingTheMouseAgentFromThePanelPublishesTheStatusSentence) {
    start(true);
    DictationCoordinator& coordinator = shell->program().coordinator();
    coordinator.shortcutStore().set({{{0}, Shortcut::Trigger::mouseButton(3)}}, ShortcutAction::dictation);
    PanelModel panel(shell->windowsServices());
    std::optional<std::string> heard;  // the sentence as the panel's last rebuild reads it
    auto watch = panel.changed().connect([&] { heard = coordinator.statusMessage(); });
    ASSERT_EQ(coordinator.statusMessage(), std::nullopt);

    // No agent of that name runs here: once the stop has settled it is gone.
    panel.warningAction(PanelWarning::logiAgent);
    queue->drain();
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt) << "the stop settles for a second first";
    clock.advance(std::chrono::seconds(1));
    queue->drain();
    EXPECT_EQ(coordinator.statusMessage(), std::string(kLogiStoppedMessage));
    EXPECT_EQ(heard, std::string(kLogiStoppedMessage)) << "the panel is told of the new sentence";
}

TEST_F(ShellTest, TheMouseVendorsAgentIsNotWatchedForAndNeverWarnedAbout) {
    // A process under the other platform's agent name: whatever runs under it here, it is
    // not the vendor's agent (which has no Linux build), and the program says nothing of it.
    testsupport::TempHome home;
    const std::filesystem::path agent = home.tmp() / "com.logi.cp-dev-mgr";
    std::filesystem::create_directories(agent.parent_path());
    std::filesystem::copy_file("/bin/sleep", agent);
    std::string path = agent.string();
    char seconds[] = "600";
    char* argv[] = {path.data(), seconds, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

    start(true);
    shell->program().coordinator().shortcutStore().set({{{0}, Shortcut::Trigger::mouseButton(3)}},
                                                       ShortcutAction::dictation);
    clock.advance(std::chrono::seconds(10));  // the monitor's next look
    queue->drain();
    EXPECT_FALSE(shell->program().coordinator().logiAgentMonitor().agentRunning());
    PanelModel panel(shell->windowsServices());
    for (const auto& banner : panel.warnings()) EXPECT_NE(banner.warning, PanelWarning::logiAgent) << banner.message;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The whole shell (the dictation road, the flow bar shown and hidden, the tray panel
// rebuilt on every change) over dictation after dictation: what the process holds stays
// put once the first dictations have warmed the caches. At most 1.7 KB a dictation may
// stay (5 MB over 3,000); a panel that made a new icon at every rebuild left 52 KB a
// dictation over the first sixty and 27 MB over 3,000. VX_DICTATIONS sets how many this
// run makes.
TEST_F(ShellTest, DictationAfterDictationTheShellHoldsNoMoreMemory) {
    if (!testsupport::heapInUse()) GTEST_SKIP() << "the heap is measured through the sanitizer runtime";
    testsupport::TempHome home;
    start(true);
    DictationCoordinator& coordinator = shell->program().coordinator();
    const char* count = std::getenv("VX_DICTATIONS");
    const int dictations = count ? std::atoi(count) : 60;
    // The event loop's turn: posted events, and the widgets let go with deleteLater().
    auto pump = [] {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    auto once = [&] {
        coordinator.handleTriggerSignal(TriggerSignal::dictationDown(TriggerMode::combined, DictationMode::standard),
                                        triggerSeconds(clock));
        queue->drain();
        pump();
        audio->play(std::vector<float>(16000, 0.2f));
        ASSERT_TRUE(audio->waitUntilDelivered());
        queue->drain();
        clock.advance(std::chrono::seconds(1));
        coordinator.handleTriggerSignal(TriggerSignal::dictationUp(TriggerMode::combined, DictationMode::standard),
                                        triggerSeconds(clock));
        // The grace, the transcription, the paste and the restore of the clipboard.
        for (int i = 0; i < 100; ++i) {
            queue->drain();
            pump();
            clock.advance(std::chrono::milliseconds(100));
        }
        queue->drain();
        pump();
    };
    const int warmUp = 30;
    for (int i = 0; i < warmUp; ++i) ASSERT_NO_FATAL_FAILURE(once());
    const std::size_t before = *testsupport::heapInUse();
    for (int i = 0; i < dictations; ++i) ASSERT_NO_FATAL_FAILURE(once());
    const double grown = static_cast<double>(*testsupport::heapInUse()) - static_cast<double>(before);
    std::cout << dictations << " dictations through the shell: the heap grew by " << grown / 1e6 << " MB ("
              << grown / dictations << " bytes a dictation)\n";
    testsupport::printHeapProfileIfAsked();
    EXPECT_EQ(shell->program().container()->transcriptCount(), static_cast<std::size_t>(warmUp + dictations));
    EXPECT_LE(grown, 1700.0 * dictations);
}
