#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Platform/Input/Posting/XTestEventPoster.h"
#include "tests/Support/Desktop/DesktopSession.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DesktopSession;

DesktopSession& session() { return DesktopSession::shared(); }

// A zenity entry dialog with the keyboard focus; its answer is printed when Return
// accepts it.
struct ZenityEntry {
    std::unique_ptr<ChildProcess> process;
    unsigned long window = 0;

    explicit ZenityEntry(const std::string& title, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"zenity", "--entry", "--title=" + title, "--text=Type here"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = session().start(argv);
        auto w = session().waitForWindow(title, 20s);
        if (!w) throw std::runtime_error("zenity did not show its window: " + process->standardError());
        window = *w;
        session().activate(window);
    }
};

SyntheticKeyEvent keyEvent(std::uint16_t virtualKey, bool down, std::uint64_t flags = 0, std::string text = {}) {
    SyntheticKeyEvent e;
    e.virtualKey = virtualKey;
    e.keyDown = down;
    e.flags = flags;
    e.text = std::move(text);
    e.sourceUserData = syntheticEventMarker;
    return e;
}

TEST(XTestEventPoster, TypesUnicodeTextIntoAnEntryAndPutsTheKeymapBack) {
    const auto keymapBefore = session().keymap();
    auto poster = XTestEventPoster::open(session().display());
    ASSERT_TRUE(poster);
    ZenityEntry entry("vx-typing");
    auto source = poster->createSource(syntheticEventMarker);
    ASSERT_TRUE(source);
    // Characters outside the keymap (ï, é, the dash, the emoji), shifted ones, and the
    // same remapped character twice.
    const std::string text = "naïve café — 😀 Été!";
    auto down = source->keyboardEvent(virtual_keys::a, true);
    auto up = source->keyboardEvent(virtual_keys::a, false);
    ASSERT_TRUE(down && up);
    down->text = text;
    up->text = text;
    EXPECT_TRUE(source->post(*down));
    EXPECT_TRUE(source->post(*up));
    EXPECT_TRUE(source->post(keyEvent(36, true)));  // Return accepts the dialog
    EXPECT_TRUE(source->post(keyEvent(36, false)));
    ASSERT_TRUE(entry.process->waitForExit(20s)) << entry.process->standardError();
    EXPECT_EQ(entry.process->standardOutput(), text + "\n");
    EXPECT_EQ(poster->hardwareModifierFlags() & ~event_flags::capsLock, 0u);
    EXPECT_NE(session().keymap(), keymapBefore) << "characters outside the keymap were remapped";
    source.reset();
    poster.reset();
    EXPECT_EQ(session().keymap(), keymapBefore);
}

TEST(XTestEventPoster, CommandVPastesWithControlAndHeldModifiersDoNotLeak) {
    auto poster = XTestEventPoster::open(session().display());
    ASSERT_TRUE(poster);
    ZenityEntry entry("vx-paste");
    auto source = poster->createSource(syntheticEventMarker);
    const std::string typed = "abc";
    EXPECT_TRUE(source->post(keyEvent(virtual_keys::a, true, 0, typed)));
    EXPECT_TRUE(source->post(keyEvent(virtual_keys::a, false, 0, typed)));
    // While the user still holds Alt (the dictation shortcut's modifier): select all
    // (Command+A as Control+A), cut (Control+X), then paste twice (Control+V).
    EXPECT_TRUE(source->post(keyEvent(58, true)));  // the user's Option (Alt) is held down
    EXPECT_EQ(poster->hardwareModifierFlags() & event_flags::option, event_flags::option);
    for (std::uint16_t key : {std::uint16_t(0), std::uint16_t(7), std::uint16_t(9), std::uint16_t(9)}) {
        EXPECT_TRUE(source->post(keyEvent(key, true, event_flags::command)));
        EXPECT_TRUE(source->post(keyEvent(key, false, event_flags::command)));
        EXPECT_EQ(poster->hardwareModifierFlags() & event_flags::option, event_flags::option)
            << "the held Alt comes back after each post";
    }
    EXPECT_TRUE(source->post(keyEvent(58, false)));
    EXPECT_EQ(poster->hardwareModifierFlags() & ~event_flags::capsLock, 0u);
    EXPECT_TRUE(source->post(keyEvent(36, true)));
    EXPECT_TRUE(source->post(keyEvent(36, false)));
    ASSERT_TRUE(entry.process->waitForExit(20s)) << entry.process->standardError();
    EXPECT_EQ(entry.process->standardOutput(), "abcabc\n");
}

TEST(XTestEventPoster, KeysymTables) {
    struct Row {
        char32_t cp;
        unsigned long keysym;
    };
    for (const Row& r : {Row{U'a', 0x61}, Row{U'é', 0xE9}, Row{U'—', 0x01002014}, Row{U'😀', 0x0101F600},
                         Row{U'\n', 0xFF0D}, Row{U'\t', 0xFF09}, Row{U'\x07', 0}, Row{U'\x85', 0}})
        EXPECT_EQ(XTestEventPoster::keysymForCodePoint(r.cp), r.keysym) << static_cast<unsigned>(r.cp);
    EXPECT_EQ(XTestEventPoster::keysymForVirtualKey(virtual_keys::v), 0x76u);
    EXPECT_EQ(XTestEventPoster::keysymForVirtualKey(virtual_keys::deleteBackward), 0xFF08u);
    EXPECT_EQ(XTestEventPoster::keysymForVirtualKey(10), 0u);  // ISO section key: no ANSI keysym
    for (const char* t : {"XTerm", "gnome-terminal-server", "kitty", "Alacritty", "konsole"})
        EXPECT_TRUE(XTestEventPoster::isTerminalClass(t)) << t;
    for (const char* t : {"Zenity", "firefox", "", "terminal-notes"}) EXPECT_FALSE(XTestEventPoster::isTerminalClass(t)) << t;
}

TEST(XTestEventPoster, InvalidUtf8IsRefusedWithNothingTyped) {
    auto poster = XTestEventPoster::open(session().display());
    ASSERT_TRUE(poster);
    EXPECT_FALSE(poster->typeText(std::string("ab\xC3", 3)));
    EXPECT_FALSE(poster->typeText("bell\a"));
}

}  // namespace
}  // namespace platform
