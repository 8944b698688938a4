#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include "Platform/Input/Posting/UinputEventPoster.h"
#include "tests/Support/TestMain.h"

namespace platform {
namespace {

using K = UinputEventPoster::KeyEvent;

SyntheticKeyEvent event(std::uint16_t virtualKey, bool down, std::uint64_t flags = 0, std::string text = {}) {
    SyntheticKeyEvent e;
    e.virtualKey = virtualKey;
    e.keyDown = down;
    e.flags = flags;
    e.text = std::move(text);
    return e;
}

TEST(UinputEventPoster, PlansKeysByPositionAndTextOnlyAsTheUsLayoutTypesIt) {
    EXPECT_EQ(UinputEventPoster::plan(event(virtual_keys::a, true, 0, "Hi!\n")),
              (std::vector<K>{{KEY_LEFTSHIFT, true}, {KEY_H, true}, {KEY_H, false}, {KEY_LEFTSHIFT, false},
                              {KEY_I, true}, {KEY_I, false},
                              {KEY_LEFTSHIFT, true}, {KEY_1, true}, {KEY_1, false}, {KEY_LEFTSHIFT, false},
                              {KEY_ENTER, true}, {KEY_ENTER, false}}));
    EXPECT_EQ(UinputEventPoster::plan(event(virtual_keys::a, false, 0, "Hi")), std::vector<K>{})
        << "the text goes with the key-down";
    for (const char* refused : {"café", "😀", "a\x01"})
        EXPECT_EQ(UinputEventPoster::plan(event(virtual_keys::a, true, 0, refused)), std::nullopt) << refused;
    EXPECT_EQ(UinputEventPoster::plan(event(virtual_keys::v, true, event_flags::command)),
              (std::vector<K>{{KEY_LEFTCTRL, true}, {KEY_V, true}}));
    EXPECT_EQ(UinputEventPoster::plan(event(virtual_keys::v, false, event_flags::command)),
              (std::vector<K>{{KEY_V, false}, {KEY_LEFTCTRL, false}}));
    EXPECT_EQ(UinputEventPoster::plan(event(virtual_keys::deleteBackward, true)),
              (std::vector<K>{{KEY_BACKSPACE, true}}));
}

TEST(UinputEventPoster, WritesKeyRecordsAndRefusesUntypableTextWhole) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    auto poster = UinputEventPoster::overDescriptor(fds[1], "/nonexistent");
    auto source = poster->createSource(syntheticEventMarker);
    ASSERT_TRUE(source);
    auto down = source->keyboardEvent(virtual_keys::a, true);
    ASSERT_TRUE(down);
    down->text = "naïve";
    EXPECT_FALSE(source->post(*down)) << "a refused text is reported through the source";
    input_event buffer[64];
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), -1) << "nothing of a refused text is typed";
    EXPECT_FALSE(poster->post(*down));

    down->text = "ok";
    EXPECT_TRUE(poster->post(*down));
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    ASSERT_EQ(got, static_cast<ssize_t>(8 * sizeof(input_event)));
    const std::uint16_t codes[] = {KEY_O, KEY_O, KEY_K, KEY_K};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(buffer[2 * i].type, EV_KEY);
        EXPECT_EQ(buffer[2 * i].code, codes[i]);
        EXPECT_EQ(buffer[2 * i].value, i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(buffer[2 * i + 1].type, EV_SYN);
    }
    EXPECT_EQ(poster->hardwareModifierFlags(), 0u);
    ::close(fds[0]);
}

TEST(UinputEventPoster, TheDeviceCarriesTheProgramsNameAndNeedsUinput) {
    EXPECT_EQ(UinputEventPoster::deviceName(), testsupport::testIdentity().displayName + " keyboard");
    EXPECT_EQ(UinputEventPoster::open("/nonexistent/uinput"), nullptr);
}

}  // namespace
}  // namespace platform
