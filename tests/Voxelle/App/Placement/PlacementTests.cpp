// Where the program's windows open, under a real window manager: the running shell on a
// private X server with openbox and a panel along one edge (the screen, the panel and
// the scale are the run's: VX_PLACEMENT_SCREEN, VX_PLACEMENT_PANEL, QT_SCALE_FACTOR).
// Each window is opened as the user opens it, and once openbox has framed and placed it,
// its whole frame (_NET_FRAME_EXTENTS around it) lies within the work area openbox
// publishes (_NET_WORKAREA), centred on the screen's free part, a sheet across its
// window.
//
// Nothing waits for a fixed time: each step waits until openbox has handled what the
// program asked of it and the program what openbox answered, bounded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Platform/Input/EventTap.h"
#include "Platform/Testing/MemoryClipboard.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/App/Shell.h"
#include "Voxelle/App/UI/WindowRegistry.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Setup/SetupModel.h"
#include "Voxelle/Setup/SupportRequest.h"
#include "Voxelle/Setup/UI/ReportMessage.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "tests/Support/Desktop/WindowManagerSession.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/ShellStandIns.h"

// Last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>

using namespace voxelle;
using testsupport::WindowManagerSession;

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

double scale() { return std::atof(env("QT_SCALE_FACTOR", "1").c_str()); }

// The run's desktop and the program's QApplication on it, for the whole program.
class DesktopEnvironment final : public ::testing::Environment {
public:
    static WindowManagerSession* session;

    void SetUp() override {
        const std::string panel = env("VX_PLACEMENT_PANEL", "bottom:30");
        const auto colon = panel.find(':');
        const auto edge =
            panel.substr(0, colon) == "top" ? WindowManagerSession::Edge::top : WindowManagerSession::Edge::bottom;
        session_ = std::make_unique<WindowManagerSession>(env("VX_PLACEMENT_SCREEN", "1366x768"), edge,
                                                          std::atoi(panel.c_str() + colon + 1));
        session = session_.get();
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "voxelle_placement_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        app_.reset();
        session = nullptr;
        session_.reset();
    }

private:
    std::unique_ptr<WindowManagerSession> session_;
    std::unique_ptr<QApplication> app_;
};
WindowManagerSession* DesktopEnvironment::session = nullptr;
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

std::string text(const WindowManagerSession::Rect& r) {
    std::ostringstream out;
    out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
    return out.str();
}

class PlacementTest : public ::testing::Test {
protected:
    PlacementTest() { platform::Defaults::setShared(defaults); }

    void SetUp() override {
        ASSERT_NE(DesktopEnvironment::session, nullptr);
        platform::SystemDesktop d;
        d.mainQueue = queue;
        d.accessibility = std::make_shared<platform::ScriptedAccessibility>();
        d.events = std::make_shared<platform::RecordingEventPoster>();
        d.clipboard = std::make_shared<platform::MemoryClipboard>();
        d.notifications = std::make_shared<platform::MemoryNotificationCenter>();
        d.session = std::make_shared<platform::SessionEvents>();
        Options options;
        options.clock = &clock;
        options.engine = std::make_shared<testsupport::ReadyEngine>();
        options.capture = audio;
        options.eventTap = std::make_unique<testsupport::StillTap>();
        Shell::Settings settings;
        // openbox has no tray: the panel is a window of its own.
        settings.forcePanelWindow = true;
        settings.watchPortal = false;
        shell = std::make_unique<Shell>(std::move(options), std::move(d), settings);
        shell->launch();
    }

    void TearDown() override {
        shell.reset();
        queue->drain();
        QApplication::processEvents();
    }

    WindowManagerSession& desktop() { return *DesktopEnvironment::session; }

    // Runs the program's work until openbox has placed `window` and the program has
    // settled it: the same place through three exchanges with openbox in a row.
    std::optional<WindowManagerSession::Placed> settled(QWidget* window) {
        Display* display = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display();
        std::optional<WindowManagerSession::Placed> last;
        int same = 0;
        for (int round = 0; round < 60 && same < 3; ++round) {
            XSync(display, False);
            if (!desktop().roundTrip()) return std::nullopt;
            XSync(display, False);
            QApplication::processEvents();
            queue->drain();
            QApplication::processEvents();
            // The second pass of the window's activation, a quarter of a second later.
            clock.advance(platform::fromSeconds(0.05));
            queue->drain();
            const auto now = desktop().placed(window->winId());
            same = now && last && *now == *last && now->framed == framedWindow(window) ? same + 1 : 0;
            last = now;
        }
        return same >= 3 ? last : std::nullopt;
    }

    static bool framedWindow(const QWidget* window) {
        return !window->windowFlags().testFlag(Qt::FramelessWindowHint);
    }

    // `window` stands within the work area with its frame, centred on it, or, given its
    // window `host`, across that window.
    void expectPlaced(QWidget* window, const std::string& what, QWidget* host = nullptr) {
        SCOPED_TRACE(what);
        ASSERT_NE(window, nullptr);
        const auto placed = settled(window);
        ASSERT_TRUE(placed) << "openbox did not settle the window";
        const WindowManagerSession::Rect area = desktop().workArea();
        const WindowManagerSession::Rect frame = placed->frame();
        EXPECT_EQ(placed->framed, framedWindow(window));
        EXPECT_TRUE(area.contains(frame)) << "frame " << text(frame) << " outside the work area " << text(area);
        // Within a unit of the program's (the frame it first placed by can differ by one
        // from the one openbox then draws).
        const int near = static_cast<int>(2 * scale()) + 1;
        auto centredIn = [&](int at, int length, int start, int room) {
            return length >= room - 1 || std::abs((2 * at + length) - (2 * start + room)) <= 2 * near;
        };
        if (host) {
            const auto under = desktop().placed(host->winId());
            ASSERT_TRUE(under);
            EXPECT_TRUE(centredIn(frame.x, frame.width, under->content.x, under->content.width))
                << text(frame) << " not across its window " << text(under->content);
        } else {
            EXPECT_TRUE(centredIn(frame.x, frame.width, area.x, area.width) &&
                        centredIn(frame.y, frame.height, area.y, area.height))
                << "frame " << text(frame) << " not centred in " << text(area);
        }
    }

    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<platform::TestMainQueue> queue = std::make_shared<platform::TestMainQueue>();
    std::shared_ptr<testsupport::SubstituteAudioSource> audio =
        std::make_shared<testsupport::SubstituteAudioSource>(platform::AudioFormat{16000, 1});
    platform::ManualClock clock;
    std::unique_ptr<Shell> shell;
};

}  // namespace

// Every window the program opens, one after the other, as the user opens it.
TEST_F(PlacementTest, EveryWindowOpensWithItsWholeFrameInTheWorkAreaCentred) {
    const WindowManagerSession::Rect area = desktop().workArea();
    ASSERT_LT(area.height, desktop().height()) << "the panel reserves its edge";

    // At launch: the panel window (no tray) and the setup window over it.
    expectPlaced(shell->panelWindow(), "panel window");
    auto* setup = dynamic_cast<setupui::SetupWindow*>(shell->windows().window("onboarding"));
    ASSERT_NE(setup, nullptr);
    expectPlaced(setup, "setup");
    // The recovery sheet, across the setup window.
    SetupModel& model = setup->model();
    while (model.step() != WizardStep::permissions) model.advance();
    queue->drain();
    model.showMeHow();
    ASSERT_NE(setup->sheet(), nullptr);
    setup->sheet()->model().setShowingLastResort(true);
    expectPlaced(setup->sheet(), "recovery sheet", setup);
    setup->sheet()->close();
    setup->close();

    struct Row {
        const char* what;
        std::function<QWidget*()> open;
    };
    const Row rows[] = {
        {"main window",
         [&] {
             shell->openWindow("main");
             return shell->windows().window("main");
         }},
        {"settings",
         [&] {
             shell->showSettings();
             return shell->windows().window("main");
         }},
        {"audio debug",
         [&] {
             shell->openWindow("audio-debug");
             return shell->windows().window("audio-debug");
         }},
        {"setup again",
         [&] {
             shell->openWindow("onboarding");
             return shell->windows().window("onboarding");
         }},
        {"report",
         [&]() -> QWidget* {
             auto* message = new setupui::ReportMessage(
                 SupportRequest::unsentNotice(std::filesystem::path("/home/someone/Downloads/Voxelle-Diagnostics.txt"),
                                              SupportRequest::KeptIn::downloads),
                 nullptr);
             message->setAttribute(Qt::WA_DeleteOnClose);
             message->show();
             return message;
         }},
        {"guidance",
         [&]() -> QWidget* {
             auto* guidance = new setupui::GuidanceDialog(SystemSettingsLink::linuxGuidanceTitle(PermissionKind::inputMonitoring),
                                                          SystemSettingsLink::linuxGuidance(PermissionKind::inputMonitoring));
             guidance->setAttribute(Qt::WA_DeleteOnClose);
             guidance->show();
             return guidance;
         }},
    };
    for (const Row& row : rows) {
        QWidget* window = row.open();
        expectPlaced(window, row.what);
        if (window) window->close();
        QApplication::processEvents();
    }
}
