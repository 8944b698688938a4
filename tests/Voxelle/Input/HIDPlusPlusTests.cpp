/*
 * Unit tests for the HID++ building blocks, each checked in isolation against fixed bytes or
 * values. They cover frame encoding and decoding, the decoding of held controls from a
 * notification, and the press and release edges the edge tracker reports. They also cover how the
 * diversion ledger reads and writes its defaults key, and how bound mouse buttons map to control
 * IDs. Bytes are compared as text, using the two helpers below, so a failure shows the whole
 * report.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Input/DiversionLedger.h"
#include "Voxelle/Input/HIDPlusPlus.h"

using namespace voxelle;
using Frame = HIDPlusPlusFrame;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Writes uppercase two-digit bytes separated by single spaces, with no trailing space, in the same
// form as the expected strings.
std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}
// Reads one byte from every three characters, two hex digits and a separator, so the input must
// keep that spacing.
Bytes bytes(const std::string& hexText) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 3) out.push_back(static_cast<std::uint8_t>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    return out;
}
// Zero padding that fills a long report to 20 bytes: 6 header bytes plus 14, or 9 header and
// parameter bytes plus 11.
const std::string z14 = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const std::string z11 = " 00 00 00 00 00 00 00 00 00 00 00";
}  // namespace

// Byte 0 is 0x11 for a 20-byte long report and 0x10 for a 7-byte short one. Next come the device
// index and the feature index, then one byte with the function in its high nibble and the software
// ID in its low nibble. The parameters are zero-padded or cut to fit, as when a short frame with 5
// parameters keeps only 1, 2, 3.
TEST(HIDPlusPlusFrame, EncodesEveryRequestByteForByte) {
    struct Case {
        Frame frame;
        std::string expected;
    } cases[] = {
        {Frame::getFeature(0x1B04), "11 FF 00 0B 1B 04" + z14},
        {Frame::getCidReporting(0x09, 0x53), "11 FF 09 2B 00 53" + z14},
        {Frame::getCidReporting(0x09, 0x1234), "11 FF 09 2B 12 34" + z14},
        {Frame::setCidReporting(0x09, 0x56, true), "11 FF 09 3B 00 56 03 00 00" + z11},
        {Frame::setCidReporting(0x0A, 0x53, false), "11 FF 0A 3B 00 53 02 00 00" + z11},
        {Frame{Frame::Length::longReport, 0x01, 0x02, 0, 0, {}}, "11 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {Frame{Frame::Length::shortReport, 0xFF, 0x05, 1, 2, {1, 2, 3, 4, 5}}, "10 FF 05 12 01 02 03"},
        {Frame{Frame::Length::shortReport, 0x01, 0x00, 0, 0, {}}, "10 01 00 00 00 00 00"},
        // Only the low nibbles are carried.
        {Frame{Frame::Length::longReport, 0xFF, 0x00, 0x12, 0x0B, {}}, "11 FF 00 2B" + std::string(" 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")},
        {Frame{Frame::Length::longReport, 0xFF, 0x00, 0x02, 0x1B, {}}, "11 FF 00 2B" + std::string(" 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")},
    };
    for (auto& c : cases) EXPECT_EQ(hex(c.frame.encode()), c.expected);
    // Thirty parameters are cut to the 16 a long report has room for, so the frame still ends in
    // 0xAB at byte 20.
    Bytes many(30, 0xAB);
    auto longFrame = Frame{Frame::Length::longReport, 0xFF, 0x01, 0, 0, many}.encode();
    EXPECT_EQ(longFrame.size(), 20u);
    EXPECT_EQ(longFrame.back(), 0xAB);
}

TEST(HIDPlusPlusFrame, DecodesOnlyWellFormedReports) {
    auto reply = Frame::decode(bytes("11 FF 00 0B 09 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->length, Frame::Length::longReport);
    EXPECT_EQ(reply->deviceIndex, 0xFF);
    EXPECT_EQ(reply->featureIndex, 0x00);
    EXPECT_EQ(reply->functionID, 0);
    EXPECT_EQ(reply->softwareID, 0x0B);
    EXPECT_EQ(reply->params.size(), 16u);
    EXPECT_EQ(reply->params[0], 0x09);

    auto shortFrame = Frame::decode(bytes("10 02 8F 2B 04 05 06"));
    // The error report's 0x8F is kept as the feature index, and its 0x2B byte is split into
    // function 2 and software ID 0x0B.
    ASSERT_TRUE(shortFrame);  // an HID++ error report decodes like any other
    EXPECT_EQ(shortFrame->length, Frame::Length::shortReport);
    EXPECT_EQ(shortFrame->featureIndex, 0x8F);
    EXPECT_EQ(shortFrame->functionID, 2);
    EXPECT_EQ(shortFrame->softwareID, 0x0B);
    EXPECT_EQ(shortFrame->params, (Bytes{4, 5, 6}));

    // Among these, a report is refused unless it is a 0x10 report of exactly 7 bytes or a 0x11
    // report of exactly 20; an empty input is refused too.
    const Bytes refused[] = {{},           Bytes(8, 0x10),  Bytes(6, 0x10), [] { Bytes b(19, 0); b[0] = 0x11; return b; }(),
                             [] { Bytes b(21, 0); b[0] = 0x11; return b; }(), [] { Bytes b(20, 0); b[0] = 0x10; return b; }(),
                             [] { Bytes b(20, 0); b[0] = 0x12; return b; }(), Bytes(7, 0x12)};
    for (auto& b : refused) EXPECT_FALSE(Frame::decode(b)) << hex(b);

    // Decoding then re-encoding gives the same 20 bytes back, including a nonzero device index and
    // trailing parameters.
    Bytes report = bytes("11 01 FF 5C 00 53 02 00 00 01 02 03 04 05 06 07 08 09 0A 0B");
    auto decoded = Frame::decode(report);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encode(), report);
}

// Parameters are read as big-endian 16-bit control IDs, with zero pairs skipped; inputs of 8 and
// 16 bytes decode, while 7 or 3 bytes give none.
TEST(DivertedButtonNotification, DecodesHeldControls) {
    struct Case {
        std::string params;
        std::optional<std::set<std::uint16_t>> held;
    } cases[] = {
        {"00 53 00 56 00 00 00 00 00 00 00 00 00 00 00 00", std::set<std::uint16_t>{0x53, 0x56}},
        {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", std::set<std::uint16_t>{}},
        {"00 00 00 56 00 00 00 00", std::set<std::uint16_t>{0x56}},
        {"12 34 00 00 00 00 00 53", std::set<std::uint16_t>{0x1234, 0x53}},
        {"00 53 00 56 00 00 00", std::nullopt},
        {"00 53 00", std::nullopt},
    };
    for (auto& c : cases) {
        auto n = DivertedButtonNotification::decode(bytes(c.params + " "));
        ASSERT_EQ(n.has_value(), c.held.has_value()) << c.params;
        if (n) {
            EXPECT_EQ(n->heldCIDs, *c.held) << c.params;
        }
    }
}

TEST(ButtonEdgeTracker, Sequences) {
    using S = ButtonEdgeTracker::Source;
    using P = ButtonPhase;
    struct Report {
        S source;
        bool down;
        double at;
        std::vector<P> edges;
    };
    // Each inner list is one sequence of reports for 0x53, with times in seconds. A held-set press
    // followed by an edge-sourced press gives nothing at 0.01 s or at 5 s. In the last case the
    // edge presses at 0.6 s and 1.1 s each give a release and a new press, but the one at 0.9 s,
    // 0.3 s after 0.6 s, does not.
    std::vector<std::vector<Report>> cases{
        {{S::heldSet, true, 0, {P::pressed}}, {S::edge, true, 0.01, {}}, {S::edge, false, 0.2, {P::released}},
         {S::heldSet, false, 0.21, {}}},
        {{S::edge, true, 0, {P::pressed}}, {S::heldSet, true, 0.01, {}}},
        {{S::edge, false, 0, {}}},
        {{S::heldSet, true, 0, {P::pressed}}, {S::edge, true, 0.1, {}}, {S::edge, true, 0.7, {P::released, P::pressed}}},
        {{S::edge, true, 0, {P::pressed}}, {S::edge, true, 0.4, {}}},
        {{S::edge, true, 0, {P::pressed}}, {S::edge, true, 0.5, {P::released, P::pressed}}},
        {{S::heldSet, true, 0, {P::pressed}}, {S::heldSet, true, 5, {}}},
        {{S::heldSet, true, 0, {P::pressed}}, {S::edge, true, 5, {}}},
        {{S::edge, true, 0, {P::pressed}}, {S::edge, false, 0.1, {P::released}}, {S::edge, false, 0.2, {}}},
        {{S::edge, true, 0, {P::pressed}}, {S::edge, true, 0.6, {P::released, P::pressed}},
         {S::edge, true, 0.9, {}}, {S::edge, true, 1.1, {P::released, P::pressed}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ButtonEdgeTracker t;
        for (std::size_t j = 0; j < cases[i].size(); ++j) {
            auto& r = cases[i][j];
            EXPECT_EQ(t.apply(0x53, r.down, r.source, r.at), r.edges) << "case " << i << ", report " << j;
        }
    }
    ButtonEdgeTracker two;
    EXPECT_EQ(two.apply(0x53, true, S::heldSet, 0), std::vector<P>{P::pressed});
    // State is kept per control, so pressing 0x56 leaves 0x53 as it was, and the later release
    // touches only 0x53.
    EXPECT_EQ(two.apply(0x56, true, S::heldSet, 0), std::vector<P>{P::pressed});  // controls are independent
    EXPECT_EQ(two.apply(0x53, false, S::heldSet, 1), std::vector<P>{P::released});
    EXPECT_EQ(two.believed.at(0x56).phase, P::pressed);
}

TEST(DiversionLedger, ReadsAndPersistsTheSortedList) {
    platform::MemoryDefaults defaults;
    // Stored values are decimal control IDs: 86 is 0x56 and 83 is 0x53.
    defaults.setIntegerList("hidpp.divertedCIDs", {86, 83});
    DiversionLedger ledger(defaults);
    EXPECT_EQ(ledger.held, (std::set<std::uint16_t>{0x53, 0x56}));
    EXPECT_EQ(ledger.stranded(), (std::set<std::uint16_t>{0x53, 0x56}));
    ledger.held.erase(0x56);
    ledger.persist();
    EXPECT_EQ(defaults.integerList("hidpp.divertedCIDs"), (std::vector<std::int64_t>{83}));
    // `stranded()` keeps what was read at construction, so later changes to `held` and later
    // persisting leave it unchanged.
    EXPECT_EQ(ledger.stranded(), (std::set<std::uint16_t>{0x53, 0x56}));  // fixed at construction
    ledger.held = {0x56, 0x53, 0x1B04};
    ledger.persist();
    // Persisting writes the IDs in ascending order, whatever order they were inserted in: 0x1B04
    // is stored as 6916, after 83 and 86.
    EXPECT_EQ(defaults.integerList("hidpp.divertedCIDs"), (std::vector<std::int64_t>{83, 86, 6916}));
    ledger.held.clear();
    ledger.persist();
    EXPECT_EQ(defaults.integerList("hidpp.divertedCIDs"), std::vector<std::int64_t>{});  // stored empty, not removed
}

TEST(DiversionLedger, UnreadableValuesGiveAnEmptyLedger) {
    platform::MemoryDefaults absent;
    EXPECT_TRUE(DiversionLedger(absent).held.empty());
    platform::MemoryDefaults texts;
    texts.setStringList("hidpp.divertedCIDs", {"83"});
    // A string list or a single integer under the key is not read at all, so the ledger starts
    // empty.
    EXPECT_TRUE(DiversionLedger(texts).held.empty());
    platform::MemoryDefaults number;
    number.setInteger("hidpp.divertedCIDs", 83);
    EXPECT_TRUE(DiversionLedger(number).stranded().empty());
    platform::MemoryDefaults outOfRange;
    outOfRange.setIntegerList("hidpp.divertedCIDs", {-1, 83, 65536});
    // Entries outside the 16-bit range, such as -1 and 65536, are dropped while valid entries are
    // kept.
    EXPECT_EQ(DiversionLedger(outOfRange).held, (std::set<std::uint16_t>{0x53}));
}

TEST(BoundMouseButtons, NumbersAndControls) {
    auto btn = [](std::int64_t b) { return Shortcut{{}, Shortcut::Trigger::mouseButton(b)}; };
    ShortcutTable table{{ShortcutAction::dictation, {Shortcut{{2}, Shortcut::Trigger::key(49)}, btn(3)}},
                        {ShortcutAction::cancel, {btn(5)}}};
    // Only mouse-button triggers are collected, from every action in the table; key triggers are
    // skipped.
    EXPECT_EQ(BoundMouseButtons::numbers(table), (std::set<std::int64_t>{3, 5}));
    // Button 3 maps to 0x53, while button 5 maps to no control.
    EXPECT_EQ(BoundMouseButtons::divertibleCIDs(table), (std::set<std::uint16_t>{0x53}));
    table[ShortcutAction::dictationLiveType] = {btn(4)};
    // Button 4 maps to 0x56.
    EXPECT_EQ(BoundMouseButtons::divertibleCIDs(table), (std::set<std::uint16_t>{0x53, 0x56}));
    ShortcutTable keys{{ShortcutAction::dictation, {Shortcut{{2}, Shortcut::Trigger::key(49)}}},
                       {ShortcutAction::dictationHold, {Shortcut{{16}, Shortcut::Trigger::modifiersOnly()}}}};
    EXPECT_TRUE(BoundMouseButtons::numbers(keys).empty());
    // A table of key and modifier triggers only gives no buttons and no controls.
    EXPECT_TRUE(BoundMouseButtons::divertibleCIDs(keys).empty());
}
