#include "Voxelle/App/Application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Clock.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Platform/Input/EventTap.h"
#include "Voxelle/App/Shell.h"
#include "Voxelle/Core/AppIdentity.h"
#include "Voxelle/Core/Shell/SingleInstanceGuard.h"

namespace voxelle {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

std::filesystem::path resourceFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("resources") : exe.parent_path() / "resources";
}

}  // namespace

int runApplication(int argc, char** argv, Options options) {
    platform::setAppIdentity(identity());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Voxelle"));
    // No display name: the window manager would show it after every window's own title
    // ("Voxelle Setup — Voxelle").
    QApplication::setDesktopFileName(QStringLiteral("voxelle"));
    // A tray program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    platform::Clock& clock = options.clock ? *options.clock : platform::Clock::system();
    // 1. Earlier instances end before this one takes the input devices, the mouse's
    //    buttons and the clipboard. 2. The launch location needs nothing on Linux.
    SingleInstanceGuard::takeOver(SingleInstanceGuard::Self::current(), clock);
    LaunchLocationGate::enforce();

    // SIGTERM and SIGINT end the event loop; the ordered shutdown follows it.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        // exit, not quit: quit asks the windows to close first, and the panel window
        // without a tray does not close (it minimises).
        QCoreApplication::exit(0);
    });

    int status = 0;
    {
        Shell::Settings settings;
        settings.resources = resourceFolder();
        settings.setupStep = AppRelocator::setupStepOf(std::vector<std::string>(argv, argv + argc));
        auto desktop = platform::makeSystemDesktop(options.poster);
        auto launched = std::move(options.launched);
        Shell shell(std::move(options), std::move(desktop), settings);
        shell.launch();
        if (launched) launched([&shell](const std::string& identifier) { shell.openWindow(identifier); });
        status = QApplication::exec();
        shell.shutdown();
    }
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    return status;
}

}  // namespace voxelle
