#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "Platform/Desktop/Qt/WindowManagerState.h"
#include "tests/Support/Desktop/Qt/DesktopQtSupport.h"

namespace platform {
namespace {

using testsupport::DesktopSession;
using testsupport::pumpUntil;

// The private desktop runs no window manager: the test publishes what one would, on the
// root window, and starts and ends a compositor by owning its selection.
class WindowManagerStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::desktopWithQt();
        d = XOpenDisplay(DesktopSession::shared().display().c_str());
        ASSERT_NE(d, nullptr);
        root = DefaultRootWindow(d);
        workArea = XInternAtom(d, "_NET_WORKAREA", False);
        currentDesktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
        compositor = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
        width = DisplayWidth(d, DefaultScreen(d));
        height = DisplayHeight(d, DefaultScreen(d));
    }
    void TearDown() override {
        if (!d) return;
        XDeleteProperty(d, root, workArea);
        XDeleteProperty(d, root, currentDesktop);
        XCloseDisplay(d);
    }
    void publish(Atom property, std::vector<long> values) {
        XChangeProperty(d, root, property, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(d, False);
    }

    Display* d = nullptr;
    Window root = 0;
    Atom workArea = None, currentDesktop = None, compositor = None;
    int width = 0, height = 0;
};

TEST_F(WindowManagerStateTest, TheWorkAreaOfTheCurrentDesktopAndTheCompositorAreFollowed) {
    XDeleteProperty(d, root, workArea);
    XDeleteProperty(d, root, currentDesktop);
    XSync(d, False);
    WindowManagerState state;
    ASSERT_TRUE(state.watching());
    EXPECT_EQ(state.workArea(), std::nullopt) << "nothing published";
    EXPECT_FALSE(state.compositing());

    // Two desktops: a 30 px panel at the foot of the first, a 32 px bar at the head of the
    // second.
    publish(workArea, {0, 0, width, height - 30, 0, 32, width, height - 32});
    ASSERT_TRUE(pumpUntil([&] { return state.workArea() == QRect(0, 0, width, height - 30); }));
    publish(currentDesktop, {1});
    ASSERT_TRUE(pumpUntil([&] { return state.workArea() == QRect(0, 32, width, height - 32); }));
    // On the screen (at the session's scale of 1): the same rectangle.
    EXPECT_EQ(state.workAreaOn(*QGuiApplication::primaryScreen()), QRect(0, 32, width, height - 32));
    // A desktop the work area says nothing of.
    publish(currentDesktop, {5});
    ASSERT_TRUE(pumpUntil([&] { return !state.workArea(); }));

    // A compositing manager starts (it owns the selection), and ends.
    const Window manager = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, compositor, manager, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(pumpUntil([&] { return state.compositing(); }));
    XDestroyWindow(d, manager);
    XSync(d, False);
    ASSERT_TRUE(pumpUntil([&] { return !state.compositing(); }));

    WindowManagerState nowhere(std::string(":9999"));
    EXPECT_FALSE(nowhere.watching());
    EXPECT_EQ(nowhere.workArea(), std::nullopt);
    EXPECT_TRUE(nowhere.compositing()) << "without X, the compositor is the display server's own";
}

// The frames it reports: the one it announces for a new window (asked of a window of the
// state's own at once), the one around a window, none around a window without one or
// gone; the answer of a window manager that offers no announcement is none.
TEST_F(WindowManagerStateTest, TheFramesTheWindowManagerAnnouncesAndReportsAreRead) {
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
    const Atom request = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    {
        WindowManagerState silent;
        EXPECT_EQ(silent.newWindowFrame(), std::nullopt) << "no window manager offers it";
    }
    // The test stands in for a window manager that answers a request at once: left 2,
    // right 3, top 24, bottom 4.
    XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&request),
                    1);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    // Answers the requests that came; how many it has answered so far.
    int answered = 0;
    auto answer = [&] {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != ClientMessage || e.xclient.message_type != request) continue;
            const long frame[4] = {2, 3, 24, 4};
            XChangeProperty(d, e.xclient.window, extents, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(frame), 4);
            ++answered;
        }
        XSync(d, False);
        return answered;
    };
    WindowManagerState state;
    ASSERT_TRUE(pumpUntil([&] { return answer() == 1; }));
    EXPECT_EQ(state.newWindowFrame(), QMargins(2, 24, 3, 4));

    const Window framed = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    const Window bare = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    XSync(d, False);
    EXPECT_EQ(state.frameExtents(framed), std::nullopt);
    state.requestFrameExtents(framed);
    ASSERT_TRUE(pumpUntil([&] { return answer() == 2; }));
    EXPECT_EQ(state.frameExtents(framed), QMargins(2, 24, 3, 4));
    EXPECT_EQ(state.frameExtents(bare), std::nullopt);
    XDestroyWindow(d, framed);
    XSync(d, False);
    EXPECT_EQ(state.frameExtents(framed), std::nullopt) << "a window gone";
    XDestroyWindow(d, bare);
    EXPECT_FALSE(state.pointerButtonsHeld());
    XDeleteProperty(d, root, supported);
    XSelectInput(d, root, NoEventMask);
    XSync(d, False);
}

}  // namespace
}  // namespace platform
