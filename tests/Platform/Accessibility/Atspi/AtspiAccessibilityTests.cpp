/*
 * Drives the AT-SPI accessibility layer against real zenity dialogs in a shared desktop session,
 * reading and writing their fields through the AX-style attribute interface. The fixture turns the
 * accessibility bus on, then builds an AtspiAccessibility for the session's display and a
 * system-wide element with a two-second messaging timeout. Each test opens a dialog, polls until
 * the wanted element has the focus, then calls attributes on it and checks the results. Dialogs
 * end through a synthetic key posted with XTest, after which zenity's output is read, or by
 * terminating the process. A separate table checks the mapping from AT-SPI role constants to AX
 * role and subrole names.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atspi/atspi-constants.h>
#include <glib.h>

#include <chrono>
#include <deque>
#include <string>

#include "Platform/Accessibility/Atspi/AtspiAccessibility.h"
#include "Platform/Input/Posting/XTestEventPoster.h"
#include "tests/Support/Desktop/DesktopSession.h"
#include "tests/Support/TempHome.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DesktopSession;

DesktopSession& session() { return DesktopSession::shared(); }

// Returns nullopt both when the call fails and when the value is not a string, so a comparison
// with an expected string fails in either case.
std::optional<std::string> stringOf(const AXElementRef& e, const std::string& attribute) {
    AXValue v;
    if (e->copyAttributeValue(attribute, v) != AXError::success) return std::nullopt;
    if (auto* s = v.asString()) return *s;
    return std::nullopt;
}

// Reads the selection as an AXTextRange of location and length, or nullopt when the call fails or
// the value is not a range.
std::optional<AXTextRange> rangeOf(const AXElementRef& e) {
    AXValue v;
    if (e->copyAttributeValue("AXSelectedTextRange", v) != AXError::success) return std::nullopt;
    if (auto* r = v.asRange()) return *r;
    return std::nullopt;
}

std::vector<std::string> namesOf(const AXElementRef& e) {
    std::vector<std::string> names;
    e->copyAttributeNames(names);
    return names;
}

bool lists(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The sources attached to `context` now.
std::size_t sourcesOn(GMainContext* context) {
    // Attaching a fresh idle source yields the next id handed out, and the probe is then removed
    // again. Every id below it that the context still finds is counted.
    GSource* probe = g_idle_source_new();
    const guint last = g_source_attach(probe, context);
    g_source_destroy(probe);
    g_source_unref(probe);
    std::size_t n = 0;
    for (guint id = 1; id < last; ++id) n += g_main_context_find_source_by_id(context, id) != nullptr;
    return n;
}

// A zenity dialog with the keyboard focus.
class Dialog {
public:
    // Starts zenity with the title plus the extra arguments and waits up to 20 seconds for a
    // window with that title. The window is then activated so it takes the keyboard focus. On
    // timeout the constructor throws with zenity's standard error output, so the cause appears in
    // the failure.
    Dialog(const std::string& title, std::vector<std::string> args) {
        std::vector<std::string> argv{"zenity", "--title=" + title};
        argv.insert(argv.end(), args.begin(), args.end());
        process = session().start(argv);
        auto w = session().waitForWindow(title, 20s);
        if (!w) throw std::runtime_error("zenity did not show " + title + ": " + process->standardError());
        session().activate(*w);
    }
    // Owned by the dialog; tests use it for the pid, the exit, the output and termination.
    std::unique_ptr<ChildProcess> process;
};

class AtspiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared session is reached first so it exists before its display is read. The bus is
        // then enabled, which is the state in which the trust test expects isProcessTrusted to be
        // true.
        session();
        AtspiAccessibility::setAccessibilityEnabled(true);
        accessibility = std::make_shared<AtspiAccessibility>(AtspiAccessibility::Options{session().display(), [] { return true; }});
        systemWide = accessibility->createSystemWide();
        // Bounds each call made through the system-wide element to two seconds.
        systemWide->setMessagingTimeout(2.0f);
    }

    // The focused element once the dialog's field has the focus.
    AXElementRef waitForFocus(const std::string& role) {
        // Polls the system-wide focused element until one with the wanted role appears or 20
        // seconds pass, then returns null. A failed call or a null element simply continues the
        // loop.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            AXValue v;
            if (systemWide->copyAttributeValue("AXFocusedUIElement", v) == AXError::success)
                if (auto* e = v.asElement(); e && *e && stringOf(*e, "AXRole") == role) return *e;
        }
        return nullptr;
    }

    void pressReturn() {
        // Opens an XTest poster on the session display and posts a press and then a release of key
        // code 36, tagged with syntheticEventMarker.
        auto poster = XTestEventPoster::open(session().display());
        ASSERT_TRUE(poster);
        auto source = poster->createSource(syntheticEventMarker);
        for (bool down : {true, false}) EXPECT_TRUE(source->post(*source->keyboardEvent(36, down)));
    }

    std::shared_ptr<AtspiAccessibility> accessibility;
    AXElementRef systemWide;
};

TEST_F(AtspiTest, EntryRoleSelectionAndWriteThroughEditableText) {
    Dialog dialog("vx-ax-entry", {"--entry", "--text=Name", "--entry-text=hello world"});
    auto field = waitForFocus("AXTextField");
    ASSERT_TRUE(field) << "no focused text field";
    field->setMessagingTimeout(2.0f);
    EXPECT_EQ(stringOf(field, "AXSubrole"), std::nullopt);
    EXPECT_TRUE(lists(namesOf(field), "AXSelectedTextRange"));
    EXPECT_FALSE(accessibility->isSecureEventInputEnabled());
    bool settable = false;
    ASSERT_EQ(field->isAttributeSettable("AXSelectedText", settable), AXError::success);
    EXPECT_TRUE(settable);

    // Select "world" and replace it.
    ASSERT_EQ(field->setAttributeValue("AXSelectedTextRange", AXValue(AXTextRange{6, 5})), AXError::success);
    EXPECT_EQ(rangeOf(field), (AXTextRange{6, 5}));
    EXPECT_EQ(stringOf(field, "AXSelectedText"), "world");
    // Setting the selected text replaces the selection. The new text has six characters, so the
    // caret lands at 6 + 6 = 12 with no selection, and the whole value is twelve characters long.
    ASSERT_EQ(field->setAttributeValue("AXSelectedText", AXValue("café ☕")), AXError::success);
    EXPECT_EQ(rangeOf(field), (AXTextRange{12, 0})) << "the caret follows the new text";
    AXValue before;
    // AXStringForRange takes its range as a parameter; {0, 12} covers the whole new value.
    ASSERT_EQ(field->copyParameterizedAttributeValue("AXStringForRange", AXValue(AXTextRange{0, 12}), before),
              AXError::success);
    EXPECT_EQ(before.asString() ? *before.asString() : "", "hello café ☕");
    EXPECT_EQ(stringOf(field, "AXValue"), "hello café ☕");
    AXValue number;
    ASSERT_EQ(field->copyAttributeValue("AXNumberOfCharacters", number), AXError::success);
    // The count is held as a 64-bit integer in the value's variant; std::get would throw if
    // another type were held.
    EXPECT_EQ(std::get<std::int64_t>(number.value), 12);

    // The same node reached again is the same element.
    auto again = waitForFocus("AXTextField");
    EXPECT_TRUE(sameElement(field, again));

    // Submitting the dialog makes zenity print the entry's text and exit, so the output shows that
    // the write reached the application itself.
    pressReturn();
    ASSERT_TRUE(dialog.process->waitForExit(20s));
    EXPECT_EQ(dialog.process->standardOutput(), "hello café ☕\n");
}

TEST_F(AtspiTest, PasswordFieldIsSecureInput) {
    Dialog dialog("vx-ax-password", {"--password"});
    auto field = waitForFocus("AXTextField");
    ASSERT_TRUE(field);
    EXPECT_EQ(stringOf(field, "AXSubrole"), "AXSecureTextField");
    // With the password field focused, the accessibility object reports secure input as enabled.
    EXPECT_TRUE(accessibility->isSecureEventInputEnabled());
    AXValue value;
    EXPECT_NE(field->copyAttributeValue("AXValue", value), AXError::success) << "a password is never read";
    dialog.process->terminate();
}

TEST_F(AtspiTest, FrontmostApplicationWindowAndTextAreaFoundBelowIt) {
    // The file lives in a temporary home so zenity has text to load into the editable area.
    testsupport::TempHome home;
    testsupport::writeFile(home.path() / "notes.txt", "first line\n");
    Dialog dialog("vx-ax-text", {"--text-info", "--editable", "--filename=" + (home.path() / "notes.txt").string()});
    std::optional<RunningApplication> app;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!app && std::chrono::steady_clock::now() < deadline) app = accessibility->frontmostApplication();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->processIdentifier, dialog.process->pid());
    EXPECT_EQ(app->bundleIdentifier, std::optional<std::string>("zenity"));
    EXPECT_EQ(app->localizedName, std::optional<std::string>("Zenity"));

    auto appElement = accessibility->createApplication(app->processIdentifier);
    ASSERT_TRUE(appElement);
    appElement->setMessagingTimeout(2.0f);
    EXPECT_EQ(stringOf(appElement, "AXRole"), "AXApplication");
    AXValue window;
    ASSERT_EQ(appElement->copyAttributeValue("AXFocusedWindow", window), AXError::success);
    ASSERT_TRUE(window.asElement() && *window.asElement());
    EXPECT_EQ(stringOf(*window.asElement(), "AXRole"), "AXWindow");

    // Walk the window's children down to the text area, as the field detector does.
    AXElementRef area;
    std::deque<AXElementRef> queue{*window.asElement()};
    // Breadth-first walk over AXChildren, capped at 300 visited elements.
    for (int visited = 0; !queue.empty() && !area && visited < 300; ++visited) {
        auto e = queue.front();
        queue.pop_front();
        if (stringOf(e, "AXRole") == "AXTextArea") {
            area = e;
            break;
        }
        AXValue children;
        if (e->copyAttributeValue("AXChildren", children) == AXError::success)
            for (const auto& c : *children.asList()) queue.push_back(*c.asElement());
    }
    ASSERT_TRUE(area) << "no text area below the window";
    area->setMessagingTimeout(2.0f);
    // Putting the caret at 0 first makes the write an insertion at the start. "dictated " has nine
    // characters, so the caret ends at 9.
    ASSERT_EQ(area->setAttributeValue("AXSelectedTextRange", AXValue(AXTextRange{0, 0})), AXError::success);
    ASSERT_EQ(area->setAttributeValue("AXSelectedText", AXValue("dictated ")), AXError::success);
    EXPECT_EQ(stringOf(area, "AXValue"), "dictated first line\n");
    EXPECT_EQ(rangeOf(area), (AXTextRange{9, 0}));
    AXValue parent;
    // The parent is only checked to be readable.
    EXPECT_EQ(area->copyAttributeValue("AXParent", parent), AXError::success);
    dialog.process->terminate();
}

TEST_F(AtspiTest, CallsToAnApplicationThatDoesNotAnswerEndAtTheTimeout) {
    Dialog dialog("vx-ax-stopped", {"--entry"});
    auto field = waitForFocus("AXTextField");
    ASSERT_TRUE(field);
    // A 0.3-second timeout keeps the blocked call short; SIGSTOP then freezes zenity so it cannot
    // answer.
    field->setMessagingTimeout(0.3f);
    ASSERT_EQ(::kill(dialog.process->pid(), SIGSTOP), 0);
    AXValue value;
    const AXError error = field->copyAttributeValue("AXSelectedTextRange", value);
    ::kill(dialog.process->pid(), SIGCONT);
    EXPECT_EQ(error, AXError::cannotComplete);
    dialog.process->terminate();
}

// The private connection libatspi opens to an application once it has talked to it is
// dispatched on the AT-SPI thread: attached to the default context, the main thread's
// loop would dispatch it while the AT-SPI thread calls through it.
TEST_F(AtspiTest, ConnectionsToApplicationsStayOffTheDefaultContext) {
    // Counted before the dialog starts, so any source added for the new connection would raise the
    // count.
    const std::size_t before = sourcesOn(g_main_context_default());
    Dialog dialog("vx-ax-connection", {"--entry", "--entry-text=hello"});
    auto field = waitForFocus("AXTextField");
    ASSERT_TRUE(field);
    field->setMessagingTimeout(2.0f);
    // Twenty reads ensure that the connection to the application is open and in use before
    // counting again.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(stringOf(field, "AXValue"), "hello");
    EXPECT_EQ(sourcesOn(g_main_context_default()), before);
    dialog.process->terminate();
}

TEST_F(AtspiTest, TrustFollowsTheAccessibilityBusAndKeyPosting) {
    // Turning the bus off makes isProcessTrusted false for the same accessibility object, and
    // turning it back on restores trust.
    ASSERT_TRUE(AtspiAccessibility::setAccessibilityEnabled(false));
    EXPECT_EQ(AtspiAccessibility::accessibilityEnabled(), std::optional<bool>(false));
    EXPECT_FALSE(accessibility->isProcessTrusted());
    ASSERT_TRUE(AtspiAccessibility::setAccessibilityEnabled(true));
    EXPECT_EQ(AtspiAccessibility::accessibilityEnabled(), std::optional<bool>(true));
    EXPECT_TRUE(accessibility->isProcessTrusted());
    // With the second option's callback returning false, trust is denied even though the bus is
    // on.
    AtspiAccessibility noPosting({session().display(), [] { return false; }});
    EXPECT_FALSE(noPosting.isProcessTrusted());
}

TEST(AtspiRoles, RolesAndSubrolesAsTheTextRoadReadsThem) {
    struct Row {
        int role;
        const char* name;
        std::optional<std::string> subrole;
    };
    // Entry and text roles map to AXTextField or AXTextArea, and among these rows only the
    // password role carries a subrole. The redundant-object role maps to AXUnknown.
    const Row rows[] = {
        {ATSPI_ROLE_ENTRY, "AXTextField", std::nullopt},
        {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField", "AXSecureTextField"},
        {ATSPI_ROLE_TEXT, "AXTextArea", std::nullopt},
        {ATSPI_ROLE_PARAGRAPH, "AXTextArea", std::nullopt},
        {ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea", std::nullopt},
        {ATSPI_ROLE_DOCUMENT_WEB, "AXTextArea", std::nullopt},
        {ATSPI_ROLE_COMBO_BOX, "AXComboBox", std::nullopt},
        {ATSPI_ROLE_PUSH_BUTTON, "AXButton", std::nullopt},
        {ATSPI_ROLE_FRAME, "AXWindow", std::nullopt},
        {ATSPI_ROLE_REDUNDANT_OBJECT, "AXUnknown", std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(AtspiAccessibility::roleName(r.role), r.name) << r.role;
        EXPECT_EQ(AtspiAccessibility::subroleName(r.role), r.subrole) << r.role;
    }
}

}  // namespace
}  // namespace platform
