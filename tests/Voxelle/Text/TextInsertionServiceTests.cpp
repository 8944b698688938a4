/*
 * Checks how TextInsertionService picks a way to deliver dictated text and what each way leaves
 * behind. The Routing fake answers each dependency as a case sets it and records every call as a
 * string. That lets the parameterised table compare both the result and the exact order in which
 * the service consults secure input, the focused-field detector, event posting, paste,
 * accessibility writing and the clipboard fallback. LiveInsertionTest instead builds the service
 * with TextInsertionService::live over scripted accessibility, an in-memory clipboard, a recording
 * event poster and notification center, a manual clock and a test main queue. It then checks
 * clipboard contents, posted events, written text and delivered notices.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Testing/MemoryClipboard.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Platform/Testing/RecordingEventPoster.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/Text/TextInsertionService.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

using namespace std::chrono_literals;
using Reason = ClipboardFallback::Reason;

// Both helpers return tasks that finish without waiting, so every fake completes within the single
// drain that Started performs and the table test can assert the insertion has ended at once.
platform::Task<void> done() { co_return; }
platform::Task<bool> answer(bool value) { co_return value; }

// The eight operations, answering as the case says and writing down every call.
struct Routing {
    // Each flag sets one fake's answer; the defaults describe a text field with an element where
    // events may be posted and every step succeeds.
    FocusedFieldKind kind = FocusedFieldKind::textEntry;
    bool withElement = true;
    bool secureInput = false;
    bool canPost = true;
    bool axAccepts = true;
    bool pastePosted = true;

    // Every dependency call is appended in order, with its text or reason in the entry, e.g.
    // "paste Hello" or "fallback Hello secureField".
    std::vector<std::string> calls;
    std::vector<Reason> reasons;

    // The lambdas capture this, so the Routing must stay alive and in place for as long as the
    // returned service is used.
    TextInsertionService service() {
        TextInsertionService::Dependencies d;
        d.detect = [this] {
            calls.push_back("detect");
            // With withElement false the finding carries a null element, which the table uses to
            // show that accessibility writing is then skipped.
            return FocusedFieldDetector::Finding{kind, withElement ? platform::ScriptedElement::make() : nullptr};
        };
        d.isSecureInputActive = [this] {
            calls.push_back("isSecureInputActive");
            return secureInput;
        };
        d.canPostEvents = [this] {
            calls.push_back("canPostEvents");
            return canPost;
        };
        d.axInsert = [this](const std::string& text, const platform::AXElementRef& element) {
            calls.push_back("axInsert " + text);
            // Fails the test if the service ever asks for an accessibility write without an
            // element.
            EXPECT_TRUE(element);
            return axAccepts;
        };
        d.paste = [this](std::string text) {
            calls.push_back("paste " + text);
            return answer(pastePosted);
        };
        d.fallback = [this](std::string text, Reason reason) {
            // caseName spells the reason with the same words the expected call lists use, such as
            // insertionUnavailable.
            calls.push_back("fallback " + text + " " + std::string(caseName(reason)));
            reasons.push_back(reason);
            return done();
        };
        d.prepareClipboard = [this] { calls.push_back("prepareClipboard"); };
        d.releaseClipboard = [this] { calls.push_back("releaseClipboard"); };
        return TextInsertionService(std::move(d));
    }
};

struct RouteCase {
    std::string name;
    Routing routing;
    InsertionResult result;
    std::vector<std::string> calls;
};

// Lets gtest show the case name in failure output instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class InsertionRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(InsertionRoutes, RoutesByWhatHasTheFocus) {
    testing::LogCapture log;
    platform::TestMainQueue queue;
    // GetParam returns a const case, so a copy is taken to get a Routing whose calls can be
    // recorded.
    Routing routing = GetParam().routing;
    auto service = routing.service();
    testing::Started<InsertionResult> insert(queue, service.insert("Hello"));
    // The fakes finish synchronously, so the task must have ended after the drain in Started's
    // constructor.
    ASSERT_TRUE(insert.done());
    EXPECT_EQ(*insert.value(), GetParam().result);
    EXPECT_EQ(routing.calls, GetParam().calls);
}

// Arguments come in a different order from the fields: kind, canPost, withElement, axAccepts,
// secureInput; e.g. routing(textEntry, false, true, false) is a text field without event posting
// whose accessibility write is refused.
Routing routing(FocusedFieldKind kind, bool canPost, bool withElement = true, bool axAccepts = true,
                bool secureInput = false) {
    Routing r;
    r.kind = kind;
    r.canPost = canPost;
    r.withElement = withElement;
    r.axAccepts = axAccepts;
    r.secureInput = secureInput;
    return r;
}

constexpr auto textEntry = FocusedFieldKind::textEntry;

// Event posting is allowed but the paste task answers false, so the service has to go on to the
// routes it would take without posting.
Routing refusedPaste(bool axAccepts) {
    Routing r = routing(textEntry, true, true, axAccepts);
    r.pastePosted = false;
    return r;
}

// Read together, the rows give the routing order. Secure input is asked first and ends everything
// with a secureField fallback. Otherwise detect and canPostEvents are both called whatever the
// field kind. A secure kind falls back with secureField and no field with noFieldFocused. A text
// entry pastes when posting is allowed and the paste is posted. Otherwise it writes through
// accessibility if there is an element, and falls back with insertionUnavailable when there is
// none or the write is refused. The last argument names each instantiation after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, InsertionRoutes,
    ::testing::Values(
        RouteCase{"SecureInputBlocksBeforeAnythingElse", routing(textEntry, true, true, true, true),
                  InsertionResult::blockedSecureField, {"isSecureInputActive", "fallback Hello secureField"}},
        RouteCase{"TextFieldWithEventsPastes", routing(textEntry, true), InsertionResult::pasted,
                  {"isSecureInputActive", "detect", "canPostEvents", "paste Hello"}},
        RouteCase{"TextFieldWithoutEventsWritesThroughAccessibility", routing(textEntry, false),
                  InsertionResult::axInserted, {"isSecureInputActive", "detect", "canPostEvents", "axInsert Hello"}},
        RouteCase{"RefusedAccessibilityWriteCopies", routing(textEntry, false, true, false),
                  InsertionResult::copiedToClipboard,
                  {"isSecureInputActive", "detect", "canPostEvents", "axInsert Hello",
                   "fallback Hello insertionUnavailable"}},
        RouteCase{"NoElementCopiesWithoutTryingAccessibility", routing(textEntry, false, false),
                  InsertionResult::copiedToClipboard,
                  {"isSecureInputActive", "detect", "canPostEvents", "fallback Hello insertionUnavailable"}},
        RouteCase{"SecureFieldIsRefused", routing(FocusedFieldKind::secure, true), InsertionResult::blockedSecureField,
                  {"isSecureInputActive", "detect", "canPostEvents", "fallback Hello secureField"}},
        // The paste keystroke could not be posted: nothing was pasted, so the text goes
        // the way it would without posting, never reported as pasted.
        RouteCase{"RefusedPasteWritesThroughAccessibility", refusedPaste(true),
                  InsertionResult::axInserted,
                  {"isSecureInputActive", "detect", "canPostEvents", "paste Hello", "axInsert Hello"}},
        RouteCase{"RefusedPasteAndAccessibilityWriteCopies", refusedPaste(false),
                  InsertionResult::copiedToClipboard,
                  {"isSecureInputActive", "detect", "canPostEvents", "paste Hello", "axInsert Hello",
                   "fallback Hello insertionUnavailable"}},
        RouteCase{"NoFieldCopies", routing(FocusedFieldKind::none, true), InsertionResult::copiedToClipboard,
                  {"isSecureInputActive", "detect", "canPostEvents", "fallback Hello noFieldFocused"}}),
    [](const auto& info) { return info.param.name; });

// The detector reports no field and posting is refused, so the one log line shows kind=none
// canPostEvents=false.
TEST(TextInsertionService, LogsTheRoutingDecision) {
    testing::LogCapture log;
    platform::TestMainQueue queue;
    Routing r = routing(FocusedFieldKind::none, false);
    auto service = r.service();
    testing::Started<InsertionResult> insert(queue, service.insert("x"));
    EXPECT_EQ(log.messages("TextInsertionService"),
              std::vector<std::string>{"routing: kind=none canPostEvents=false"});

    // The same LogCapture stays installed, so a count still at one shows the secure-input path
    // adds no message in this category.
    Routing secure = routing(textEntry, true, true, true, true);
    auto blocked = secure.service();
    testing::Started<InsertionResult> again(queue, blocked.insert("x"));
    EXPECT_EQ(log.messages("TextInsertionService").size(), 1u);  // nothing logged when secure input is on
}

// Whitespace-only text is not filtered out before routing; it is pasted like any other text.
TEST(TextInsertionService, BlankTextStillTakesThePasteRoute) {
    platform::TestMainQueue queue;
    Routing r = routing(textEntry, true);
    auto service = r.service();
    testing::Started<InsertionResult> insert(queue, service.insert("   "));
    EXPECT_EQ(insert.value(), InsertionResult::pasted);
}

// The live wiring, end to end over the in-memory desktop.
class LiveInsertionTest : public ::testing::Test {
protected:
    // The clipboard starts with the user's own content so each test can tell whether it was
    // restored, overwritten or left alone.
    LiveInsertionTest() {
        clipboard->setString("user's own copy");
        // Scripts a text field with a settable selected text and a caret at offset 5 with an empty
        // selection.
        field->role("AXTextField").settable("AXSelectedText").set("AXSelectedTextRange", platform::AXTextRange{5, 0});
        // Each write records the text and, unless fieldMovesCaret is false, moves the caret one
        // place to 6. The ignored-write test shows that a caret left at 5 makes the live service
        // fall back to the clipboard.
        field->onWrite("AXSelectedText", [this](const platform::AXValue& v) {
            written = *v.asString();
            if (fieldMovesCaret) field->set("AXSelectedTextRange", platform::AXTextRange{5 + 1, 0});
            return platform::AXError::success;
        });
        accessibility->setFrontmost(platform::RunningApplication{42, "org.example.editor", "Editor"});
        accessibility->focus(field);
    }

    // The clock and queue are passed by address, so the fixture must outlive the service it
    // returns.
    TextInsertionService service() {
        TextInsertionService::Desktop desktop;
        desktop.accessibility = accessibility;
        desktop.clipboard = clipboard;
        desktop.events = poster;
        desktop.notifications = notifications;
        desktop.clock = &clock;
        desktop.mainQueue = &queue;
        return TextInsertionService::live(desktop);
    }

    // Advancing the manual clock by 100ms and draining lets short waits finish. The paste tests
    // show the clipboard restore is still pending after those 100ms, so it only runs when a test
    // advances further.
    InsertionResult insert(TextInsertionService& s, const std::string& text) {
        testing::Started<InsertionResult> task(queue, s.insert(text));
        clock.advance(100ms);
        queue.drain();
        EXPECT_TRUE(task.done());
        return task.value().value_or(InsertionResult::pasted);
    }

    testing::LogCapture log;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    // Shared pointers let the desktop hold the same fakes the tests then inspect.
    std::shared_ptr<platform::ScriptedAccessibility> accessibility = std::make_shared<platform::ScriptedAccessibility>();
    std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
    std::shared_ptr<platform::RecordingEventPoster> poster = std::make_shared<platform::RecordingEventPoster>();
    std::shared_ptr<platform::MemoryNotificationCenter> notifications =
        std::make_shared<platform::MemoryNotificationCenter>();
    platform::ScriptedElementRef field = platform::ScriptedElement::make("field");
    std::string written;
    // True by default, so a write moves the caret and counts as accepted.
    bool fieldMovesCaret = true;
};

// The clipboard is prepared before inserting. Right after the paste it holds the transcript and
// two events were posted, the first carrying the synthetic marker; eight seconds later the user's
// copy is back and no notice was shown.
TEST_F(LiveInsertionTest, PastesWhenTrustedAndRestoresTheUsersCopy) {
    auto s = service();
    s.dependencies().prepareClipboard();
    EXPECT_EQ(insert(s, "Hello."), InsertionResult::pasted);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("Hello."));
    ASSERT_EQ(poster->posted().size(), 2u);
    EXPECT_EQ(poster->posted()[0].sourceUserData, platform::syntheticEventMarker);
    clock.advance(8s);
    queue.drain();
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("user's own copy"));
    EXPECT_TRUE(notifications->delivered().empty());
}

// Preparing empties the clipboard, as has_value shows, and releasing without any insertion puts
// the user's content back.
TEST_F(LiveInsertionTest, ReleaseRestoresWhenNothingWasInserted) {
    auto s = service();
    s.dependencies().prepareClipboard();
    EXPECT_FALSE(clipboard->string().has_value());
    s.dependencies().releaseClipboard();
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("user's own copy"));
}

// With accessibility not trusted no events are posted, and the text goes through the accessibility
// write, leaving clipboard and notices untouched.
TEST_F(LiveInsertionTest, WritesThroughAccessibilityWhenEventsAreNotAllowed) {
    accessibility->setTrusted(false);
    auto s = service();
    EXPECT_EQ(insert(s, "Hello."), InsertionResult::axInserted);
    EXPECT_EQ(written, "Hello.");
    EXPECT_TRUE(poster->posted().empty());
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("user's own copy"));
    EXPECT_TRUE(notifications->delivered().empty());
}

// The write reports success but the caret stays put, so the result is a clipboard copy with
// exactly one notice.
TEST_F(LiveInsertionTest, AnIgnoredWriteEndsOnTheClipboardWithANotice) {
    accessibility->setTrusted(false);
    fieldMovesCaret = false;
    auto s = service();
    EXPECT_EQ(insert(s, "Hello."), InsertionResult::copiedToClipboard);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("Hello."));
    ASSERT_EQ(notifications->delivered().size(), 1u);
    EXPECT_EQ(notifications->delivered()[0].content.body,
              "The transcript couldn't be inserted automatically, so it was copied instead.");
}

// Secure input stops everything: clipboard, events and field stay untouched and only a titled
// notice is delivered.
TEST_F(LiveInsertionTest, SecureInputIsNeverTypedOrCopied) {
    accessibility->setSecureInput(true);
    auto s = service();
    EXPECT_EQ(insert(s, "hunter2"), InsertionResult::blockedSecureField);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("user's own copy"));
    EXPECT_TRUE(poster->posted().empty());
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(notifications->delivered().size(), 1u);
    EXPECT_EQ(notifications->delivered()[0].content.title, "Dictation not inserted");
}

// A secure-text subrole makes the detector report a secure field, which is refused like secure
// input and leaves the clipboard alone.
TEST_F(LiveInsertionTest, APasswordFieldIsRefused) {
    field->subrole("AXSecureTextField");
    auto s = service();
    EXPECT_EQ(insert(s, "hunter2"), InsertionResult::blockedSecureField);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("user's own copy"));
    EXPECT_TRUE(poster->posted().empty());
}

// With no focused element the text is copied and the notice carries the copied title.
TEST_F(LiveInsertionTest, NothingFocusedCopiesWithANotice) {
    accessibility->focus(nullptr);
    auto s = service();
    EXPECT_EQ(insert(s, "Hello."), InsertionResult::copiedToClipboard);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("Hello."));
    ASSERT_EQ(notifications->delivered().size(), 1u);
    EXPECT_EQ(notifications->delivered()[0].content.title, "Copied to the clipboard");
}

// A transcript left on the clipboard belongs to the user: a later "Paste again" puts it
// back after its own paste, not the content saved before that dictation.
TEST_F(LiveInsertionTest, AClipboardCopySurvivesALaterPaste) {
    // The first insertion with no focus leaves "First." on the clipboard as the user's content;
    // the later paste of "Again." restores "First." eight seconds on, not the content saved by
    // prepareClipboard.
    auto s = service();
    s.dependencies().prepareClipboard();
    accessibility->focus(nullptr);
    EXPECT_EQ(insert(s, "First."), InsertionResult::copiedToClipboard);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("First."));

    accessibility->focus(field);
    EXPECT_EQ(insert(s, "Again."), InsertionResult::pasted);
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("Again."));
    clock.advance(8s);
    queue.drain();
    EXPECT_EQ(clipboard->string(), std::optional<std::string>("First."));
}

// Merely building the live service is enough for the system-wide element to carry a half-second
// messaging timeout.
TEST_F(LiveInsertionTest, TheDetectorAsksWithAShortTimeout) {
    auto s = service();
    EXPECT_EQ(accessibility->systemWide()->messagingTimeout(), std::optional<float>(0.5f));
}

}  // namespace
}  // namespace voxelle
