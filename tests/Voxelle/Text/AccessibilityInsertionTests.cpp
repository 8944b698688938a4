/*
 * Exercises the two ways dictated text reaches the user: AXInserter writing into a scripted
 * accessibility element, and ClipboardFallback copying the text and posting a notice when it
 * cannot be written. The AXInserter tests build elements whose selected-text write may or may not
 * move the selection range. They check that insert succeeds only when that range changes or cannot
 * be read. The ClipboardFallback fixture pairs an in-memory clipboard and notification center with
 * a captured log and a test main queue. It runs each delivery to completion, then inspects
 * clipboard items, delivered notices and log lines.
 */
#include <gtest/gtest.h>


#include "Platform/Core/Executor.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Testing/MemoryClipboard.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/Text/AXInserter.h"
#include "Voxelle/Text/ClipboardFallback.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

using platform::AXError;
using platform::AXTextRange;
using platform::AXValue;
using platform::ScriptedElement;
using Reason = ClipboardFallback::Reason;

// Upper-case hex in groups of 8-4-4-4-12, version 4, variant 10xx.
bool isRandomUuid(const std::string& s) {
    // Only 36-character strings pass: 32 hex digits plus hyphens at indices 8, 13, 18 and 23, as
    // the loop checks.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) {
            return false;
        }
    }
    // Index 14 is the first digit of the third group and must be 4; index 19 starts the fourth
    // group, where only 8, 9, A or B are allowed.
    return s[14] == '4' && std::string("89AB").find(s[19]) != std::string::npos;
}

// Builds an element with AXSelectedText settable and its selection at {3, 2}. With movesSelection,
// each write collapses the selection to just past the inserted text: writing "hello" (5
// characters) gives {8, 0}.
std::shared_ptr<ScriptedElement> field(bool movesSelection) {
    auto f = ScriptedElement::make("field");
    f->settable("AXSelectedText").set("AXSelectedTextRange", AXTextRange{3, 2});
    // The callback captures a raw pointer rather than f itself; the returned shared_ptr keeps the
    // element alive for as long as the callback is used.
    auto* raw = f.get();
    f->onWrite("AXSelectedText", [raw, movesSelection](const AXValue& v) {
        if (movesSelection) raw->set("AXSelectedTextRange", AXTextRange{3 + static_cast<std::int64_t>(v.asString()->size()), 0});
        return AXError::success;
    });
    return f;
}

TEST(AXInserter, TrustsAWriteThatMovesTheSelection) {
    auto f = field(true);
    EXPECT_TRUE(AXInserter::insert("hello", f));
    ASSERT_EQ(f->writes().size(), 1u);
    EXPECT_EQ(*f->writes()[0].value.asString(), "hello");
    // 8 is the start 3 plus the five characters of "hello", with the selection collapsed to length
    // 0.
    EXPECT_EQ(AXInserter::selectedRange(f), (AXTextRange{8, 0}));
}

TEST(AXInserter, AWriteThatLeavesTheSelectionFails) {
    EXPECT_FALSE(AXInserter::insert("hello", field(false)));
    // A change of length alone counts as a move.
    auto f = ScriptedElement::make("field");
    f->settable("AXSelectedText").set("AXSelectedTextRange", AXTextRange{3, 2});
    auto* raw = f.get();
    f->onWrite("AXSelectedText", [raw](const AXValue&) {
        // Only the length changes, from 2 to 0, while the start stays at 3; insert still reports
        // success.
        raw->set("AXSelectedTextRange", AXTextRange{3, 0});
        return AXError::success;
    });
    EXPECT_TRUE(AXInserter::insert("hello", f));
}

TEST(AXInserter, NotSettableMeansNoWrite) {
    auto f = field(true);
    // When the attribute is reported unsettable, insert returns false without attempting a write,
    // so the recorded writes stay empty.
    f->settable("AXSelectedText", false);
    EXPECT_FALSE(AXInserter::insert("hello", f));
    EXPECT_TRUE(f->writes().empty());

    auto g = field(true);
    // A failing settable query is handled like an unsettable answer: no write and a false result.
    g->failSettableQuery("AXSelectedText", AXError::cannotComplete);
    EXPECT_FALSE(AXInserter::insert("hello", g));
    EXPECT_TRUE(g->writes().empty());
}

TEST(AXInserter, AFailedWriteFails) {
    auto f = field(true);
    // The write returns AXError::failure, which insert reports as false.
    f->failWrite("AXSelectedText", AXError::failure);
    EXPECT_FALSE(AXInserter::insert("hello", f));
}

TEST(AXInserter, WithoutAReadableSelectionTheWriteIsTrusted) {
    auto f = field(false);
    // The selection is never moved here, yet insert succeeds because reading the range after the
    // write fails with noValue.
    f->failRead("AXSelectedTextRange", AXError::noValue);
    EXPECT_TRUE(AXInserter::insert("hello", f));
    auto g = field(false);
    // A range attribute holding a string instead of a text range is handled the same way as an
    // unreadable one.
    g->set("AXSelectedTextRange", "not a range");
    EXPECT_TRUE(AXInserter::insert("hello", g));
}

class ClipboardFallbackTest : public ::testing::Test {
protected:
    // Seeds the clipboard with two identical items, each carrying RTF and plain text. A copying
    // delivery must therefore replace every item and type rather than add to them.
    ClipboardFallbackTest() {
        platform::ClipboardItem rich;
        rich.setData("text/rtf", platform::toClipboardBytes("{\\rtf1 old}"));
        rich.setData(std::string(platform::Clipboard::plainTextType), platform::toClipboardBytes("old"));
        clipboard->writeItems({rich, rich});
    }

    void deliver(const std::string& text, Reason reason) {
        // Starts the delivery on the test queue and requires it to report done, so each test can
        // inspect results straight after this call.
        testing::Started<void> task(queue, fallback.deliver(text, reason));
        EXPECT_TRUE(task.done());
    }

    testing::LogCapture log;
    platform::TestMainQueue queue;
    std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
    std::shared_ptr<platform::MemoryNotificationCenter> notifications =
        std::make_shared<platform::MemoryNotificationCenter>();
    // Declared after clipboard and notifications because members initialise in declaration order,
    // and fallback is built from both pointers.
    ClipboardFallback fallback{clipboard, notifications};
};

struct NoticeCase {
    Reason reason;
    std::string title;
    std::string body;
    // True when the reason should replace the clipboard with the transcript; false when the
    // clipboard must stay exactly as seeded.
    bool copies;
};

class ClipboardFallbackNotices : public ClipboardFallbackTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(ClipboardFallbackNotices, CopiesAndTellsWhy) {
    const auto before = clipboard->items();
    deliver("Dictated text", GetParam().reason);
    if (GetParam().copies) {
        ASSERT_EQ(clipboard->items().size(), 1u);
        EXPECT_EQ(clipboard->items()[0].types(), std::vector<std::string>{std::string(platform::Clipboard::plainTextType)});
        EXPECT_EQ(clipboard->string(), std::optional<std::string>("Dictated text"));
    } else {
        // For secureField the two seeded rich items must survive unchanged.
        EXPECT_EQ(clipboard->items(), before);
    }
    const auto delivered = notifications->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].content.title, GetParam().title);
    EXPECT_EQ(delivered[0].content.body, GetParam().body);
    EXPECT_FALSE(delivered[0].content.playsSound);
    // Each notice needs an upper-case version 4 UUID identifier; on failure the actual identifier
    // is printed.
    EXPECT_TRUE(isRandomUuid(delivered[0].identifier)) << delivered[0].identifier;
    // The last log line names the reason through caseName, e.g. "(reason=noFieldFocused)".
    EXPECT_EQ(log.messages("ClipboardFallback").back(),
              "notification request added successfully (reason=" + std::string(caseName(GetParam().reason)) + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ClipboardFallbackNotices,
    ::testing::Values(
        NoticeCase{Reason::noFieldFocused, "Copied to the clipboard",
                   "No text field was focused, so your dictation was copied instead. Paste it wherever you like.", true},
        NoticeCase{Reason::secureField, "Dictation not inserted",
                   "A secure field is focused — dictation never types into password fields.", false},
        NoticeCase{Reason::insertionUnavailable, "Copied to the clipboard",
                   "The transcript couldn't be inserted automatically, so it was copied instead.", true}));

TEST_F(ClipboardFallbackTest, AsksForPermissionOncePerObject) {
    notifications->setAuthorizationAnswer(false);
    deliver("a", Reason::noFieldFocused);
    deliver("b", Reason::noFieldFocused);
    EXPECT_EQ(notifications->authorizationRequests(),
              std::vector<std::uint32_t>{platform::notification_options::alert | platform::notification_options::sound});
    EXPECT_TRUE(fallback.authorizationRequested());
    EXPECT_EQ(notifications->delivered().size(), 2u);  // added even when refused
    // The authorisation status is logged before every delivery and differs after the refused
    // request; only the first delivery logs a request result.
    EXPECT_EQ(log.messages("ClipboardFallback"),
              (std::vector<std::string>{"authorizationStatus before request: 0", "requestAuthorization granted=false",
                                        "notification request added successfully (reason=noFieldFocused)",
                                        "authorizationStatus before request: 1",
                                        "notification request added successfully (reason=noFieldFocused)"}));
}

TEST_F(ClipboardFallbackTest, FailuresAreOnlyLogged) {
    // Both the authorisation request and adding the notice fail with messages. Yet the clipboard
    // copy still happens and the delivery still completes.
    notifications->setAuthorizationAnswer(false, "no notification service");
    notifications->setAddFailure("refused");
    deliver("kept", Reason::insertionUnavailable);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("kept"));
    const auto messages = log.messages("ClipboardFallback");
    // Status line, failed authorisation, failed notice, in that order.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "requestAuthorization FAILED: no notification service");
    EXPECT_EQ(messages[2], "notification request FAILED: refused");
    // Every log entry mentioning FAILED, from any category, must be at error level.
    for (const auto& e : log.entries()) {
        if (e.message.find("FAILED") != std::string::npos) {
            EXPECT_EQ(e.level, platform::LogLevel::error);
        }
    }
}

}  // namespace
}  // namespace voxelle
