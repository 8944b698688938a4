#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/Support/Desktop/DesktopSession.h"

namespace testsupport {
namespace {

// Running, as opposed to ended (gone, or a zombie nobody has reaped yet).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The fixture of every desktop test: it starts the X server, the session bus and the
// accessibility bus with its registry, points this process at them, and ends all of
// them by pid, putting the environment back.
TEST(DesktopSession, StartsItsOwnDesktopAndEndsEverythingByPid) {
    DesktopSession::shared();  // the shared one may run beside a second session
    const std::string displayBefore = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    std::vector<pid_t> pids;
    {
        DesktopSession session;
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), session.display());
        EXPECT_NE(session.display(), displayBefore);
        EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), session.sessionBusAddress());
        // Something on the accessibility bus makes it start the registry.
        auto probe = session.start({"zenity", "--entry", "--title=vx-session-probe"});
        ASSERT_TRUE(session.waitForWindow("vx-session-probe", std::chrono::seconds(20)));
        probe->terminate();
        pids = session.pids();
        ASSERT_GE(pids.size(), 4u) << "Xvfb, dbus-daemon, the launcher and its accessibility bus";
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(running(pids[i])) << pids[i];
    }
    for (pid_t p : pids) EXPECT_FALSE(running(p)) << p << " outlived the session";
    EXPECT_EQ(std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""), displayBefore);
}

}  // namespace
}  // namespace testsupport
