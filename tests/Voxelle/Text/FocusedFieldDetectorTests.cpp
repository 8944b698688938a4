/*
 * Checks how the focused text field is found and classified. FieldClassification::classify is
 * tested as a table of role, subrole and attribute names. FocusedFieldDetector runs against a
 * scripted accessibility system with a frontmost app, where each test scripts what the focused
 * element, the app and the system-wide element answer. detect() tries the probes initial,
 * electron, chrome, descend-focused and descend-window in turn. They wake the app by attribute
 * writes and then search below a container. Tests read the probe labels from the log and the
 * writes from the app to see which probes ran and what they changed.
 */
#include <gtest/gtest.h>

#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/Text/FocusedFieldDetector.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

using platform::AXError;
using platform::AXValue;
using platform::ScriptedElement;
using platform::ScriptedElementRef;

TEST(FieldClassification, FirstMatchingRuleWins) {
    using K = FocusedFieldKind;
    struct Case {
        std::optional<std::string> role, subrole;
        std::vector<std::string> names;
        K kind;
    };
    // A secure subrole wins even over a text role with a selection. Text roles then match whatever
    // their subrole, and a selected-text-range name makes any other role text entry. Roles compare
    // case-sensitively, so 'axtextfield' is none.
    const std::vector<Case> cases{
        {"AXTextField", "AXSecureTextField", {"AXSelectedTextRange"}, K::secure},
        {std::nullopt, "AXSecureTextField", {}, K::secure},
        {"AXTextField", std::nullopt, {}, K::textEntry},
        {"AXTextArea", "AXSearchField", {}, K::textEntry},
        {"AXComboBox", std::nullopt, {}, K::textEntry},
        {"AXGroup", std::nullopt, {"AXRole", "AXSelectedTextRange"}, K::textEntry},
        {"AXWebArea", std::nullopt, {"AXRole", "AXValue"}, K::none},
        {std::nullopt, std::nullopt, {}, K::none},
        {"axtextfield", std::nullopt, {}, K::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FieldClassification::classify(c.role, c.subrole, c.names), c.kind) << c.role.value_or("nil");
}

class FocusedFieldDetectorTest : public ::testing::Test {
protected:
    // Every test starts with an app in front, held in `app` so its writes can be checked.
    FocusedFieldDetectorTest() { app = system->setFrontmost(platform::RunningApplication{7, "com.example.chat", "Chat"}); }

    FocusedFieldDetector detector() { return FocusedFieldDetector(system); }

    static ScriptedElementRef textField(const std::string& label = "field") {
        auto e = ScriptedElement::make(label);
        e->role("AXTextField");
        return e;
    }
    static ScriptedElementRef group(const std::string& label, const std::vector<platform::AXElementRef>& children) {
        auto e = ScriptedElement::make(label);
        e->role("AXGroup").children(children);
        return e;
    }
    // Pulls the label from log lines of the form 'probe[label]…'. 6 is the length of 'probe[', so
    // 'probe[initial]: …' yields 'initial'.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& m : log.messages("FocusedFieldDetector"))
            if (m.rfind("probe[", 0) == 0) out.push_back(m.substr(6, m.find(']') - 6));
        return out;
    }
    // Renders each app write as 'attribute=true' or 'attribute=false' for comparison.
    std::vector<std::string> appWrites() const {
        std::vector<std::string> out;
        for (const auto& w : app->writes()) out.push_back(w.attribute + "=" + (*w.value.asBool() ? "true" : "false"));
        return out;
    }

    testing::LogCapture log;
    std::shared_ptr<platform::ScriptedAccessibility> system = std::make_shared<platform::ScriptedAccessibility>();
    ScriptedElementRef app;
};

TEST_F(FocusedFieldDetectorTest, ANativeFieldIsFoundByTheFirstProbe) {
    auto field = textField();
    system->focus(field);
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::textEntry);
    EXPECT_EQ(finding.element, field);
    // A field found by the first probe needs no waking, so the app is never written to.
    EXPECT_TRUE(app->writes().empty());
    EXPECT_EQ(log.messages("FocusedFieldDetector"),
              std::vector<std::string>{
                  "probe[initial]: role=AXTextField subrole=nil kind=textEntry hasSelectedTextRange=false"});
    // A plain success logs only at debug level.
    for (const auto& e : log.entries()) EXPECT_EQ(e.level, platform::LogLevel::debug);
}

TEST_F(FocusedFieldDetectorTest, APasswordFieldIsSecure) {
    auto field = textField();
    field->subrole("AXSecureTextField");
    system->focus(field);
    EXPECT_EQ(detector().detect().kind, FocusedFieldKind::secure);
}

TEST_F(FocusedFieldDetectorTest, AWebEditorWithASelectionIsTextEntry) {
    auto editor = ScriptedElement::make("editor");
    editor->role("AXGroup").set("AXSelectedTextRange", platform::AXTextRange{0, 0});
    system->focus(editor);
    EXPECT_EQ(detector().detect().kind, FocusedFieldKind::textEntry);
    // The selection range alone qualifies the group on the first probe, so no later probe runs.
    EXPECT_EQ(labels(), std::vector<std::string>{"initial"});
}

TEST_F(FocusedFieldDetectorTest, ManualAccessibilityWakesAnElectronApplication) {
    auto field = textField();
    // The system-wide focus answers only after AXManualAccessibility is true on the app.
    system->systemWide()->onRead("AXFocusedUIElement", [this, field](AXValue& v) {
        auto manual = app->value("AXManualAccessibility");
        if (!manual || !*manual->asBool()) return AXError::noValue;
        v = AXValue(platform::AXElementRef(field));
        return AXError::success;
    });
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::textEntry);
    EXPECT_EQ(finding.element, field);
    EXPECT_EQ(labels(), (std::vector<std::string>{"initial", "electron"}));
    // The second probe sets manual accessibility and stops there, and the enhanced interface is
    // never touched.
    EXPECT_EQ(appWrites(), std::vector<std::string>{"AXManualAccessibility=true"});
    const auto messages = log.messages("FocusedFieldDetector");
    EXPECT_EQ(messages[1], "frontmost app: com.example.chat");
    // The write's result code is logged, 0 for this write that succeeds.
    EXPECT_EQ(messages[2], "AXManualAccessibility set -> 0");
}

TEST_F(FocusedFieldDetectorTest, EnhancedInterfaceIsSwitchedOnOnlyForOneProbe) {
    auto field = textField();
    // This app exposes focus only while the enhanced interface is on.
    system->systemWide()->onRead("AXFocusedUIElement", [this, field](AXValue& v) {
        auto enhanced = app->value("AXEnhancedUserInterface");
        if (!enhanced || !*enhanced->asBool()) return AXError::noValue;
        v = AXValue(platform::AXElementRef(field));
        return AXError::success;
    });
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::textEntry);
    EXPECT_EQ(labels(), (std::vector<std::string>{"initial", "electron", "chrome"}));
    // Manual accessibility stays set. The enhanced interface is turned on for the third probe and
    // off again after it, even though that probe found the field.
    EXPECT_EQ(appWrites(), (std::vector<std::string>{"AXManualAccessibility=true", "AXEnhancedUserInterface=true",
                                                     "AXEnhancedUserInterface=false"}));
}

TEST_F(FocusedFieldDetectorTest, SearchesBelowTheFocusedContainer) {
    auto field = textField("deep");
    // The field sits at depth 3 below the focused web view, with a at 1 and b at 2, beside a plain
    // element that is not a field.
    auto webView = group("web view", {group("a", {ScriptedElement::make("x"), group("b", {field})})});
    system->focus(webView);
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::textEntry);
    EXPECT_EQ(finding.element, field);
    EXPECT_EQ(log.messages("FocusedFieldDetector").back(),
              "probe[descend-focused]: role=AXTextField subrole=nil kind=textEntry depth=3");
}

TEST_F(FocusedFieldDetectorTest, SearchesBelowTheFocusedWindowWhenNothingIsFocused) {
    auto field = textField();
    // Nothing has focus, so the first three probes find nothing and the fourth walks the app's
    // focused window, passing the empty toolbar.
    app->set("AXFocusedWindow", AXValue(platform::AXElementRef(group("window", {group("toolbar", {}), field}))));
    auto finding = detector().detect();
    EXPECT_EQ(finding.element, field);
    EXPECT_EQ(labels(), (std::vector<std::string>{"initial", "electron", "chrome", "descend-window"}));
}

TEST_F(FocusedFieldDetectorTest, TheSearchStopsBelowFiveLevels) {
    // A field at depth 6 below the focused element and below the window.
    platform::AXElementRef node = textField("too deep");
    // Five wrapping groups put the levels at depths 1 to 5 below `top`, and the field at 6.
    for (int i = 0; i < 5; ++i) node = group("level", {node});
    auto top = group("top", {node});
    system->focus(top);
    app->set("AXFocusedWindow", AXValue(platform::AXElementRef(top)));
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::none);
    EXPECT_EQ(finding.element, top);  // the chrome probe's element
    // The walk stops at depth 5 after visiting `top` and its five levels, 6 elements in all.
    EXPECT_EQ(log.messages("FocusedFieldDetector").back(), "probe[descend-window]: no text field (visited 6)");
}

TEST_F(FocusedFieldDetectorTest, OnlyTheFirstTwentyFourChildrenAreSearched) {
    auto list = group("list", {});
    auto children = [](std::size_t fieldAt, std::size_t total) {
        AXValue::List values;
        for (std::size_t i = 0; i < total; ++i)
            values.emplace_back(i == fieldAt ? textField("field") : ScriptedElement::make("other"));
        return values;
    };
    // Index 24 is the 25th child, just past the limit.
    list->set("AXChildren", children(24, 30));  // the 25th child
    system->focus(list);
    EXPECT_EQ(detector().detect().kind, FocusedFieldKind::none);

    // Entries that are not elements are skipped but still count among the 24.
    auto values = children(23, 30);
    // The field at index 23 is still within the first 24, even though entry 0 is a string.
    values[0] = AXValue("a text");
    list->set("AXChildren", values);
    EXPECT_EQ(detector().detect().kind, FocusedFieldKind::textEntry);
    // One more string in front pushes the field to index 24, outside the limit.
    values.insert(values.begin(), AXValue("another text"));
    list->set("AXChildren", values);
    EXPECT_EQ(detector().detect().kind, FocusedFieldKind::none);
}

TEST_F(FocusedFieldDetectorTest, TheSearchExaminesAtMostOneHundredTwentyElements) {
    // 24 groups of 24 leaves: the field sits at the end, beyond the 120th element.
    std::vector<platform::AXElementRef> groups;
    for (int g = 0; g < 24; ++g) {
        std::vector<platform::AXElementRef> leaves;
        for (int l = 0; l < 24; ++l) leaves.push_back(ScriptedElement::make("leaf"));
        if (g == 4) leaves[0] = textField("late");
        groups.push_back(group("group", leaves));
    }
    // The expected count fits a level-by-level walk. Root and its 24 groups make 25, and the
    // leaves of groups 0 to 3 add 96, giving 121. Group 4's leaves are never reached.
    system->focus(group("root", groups));
    EXPECT_EQ(detector().detect().kind, FocusedFieldKind::none);
    EXPECT_EQ(log.messages("FocusedFieldDetector").back(), "probe[descend-focused]: no text field (visited 121)");
}

TEST_F(FocusedFieldDetectorTest, CannotCompleteRetriesThroughTheFrontmostApplication) {
    auto field = textField();
    // The system-wide read fails with cannotComplete, so the detector asks the frontmost app for
    // its focused element instead.
    system->systemWide()->failRead("AXFocusedUIElement", AXError::cannotComplete);
    app->set("AXFocusedUIElement", AXValue(platform::AXElementRef(field)));
    auto d = detector();
    EXPECT_EQ(d.focusedElement(), field);
    EXPECT_EQ(d.detect().kind, FocusedFieldKind::textEntry);
}

TEST_F(FocusedFieldDetectorTest, WithoutAFrontmostApplicationOnlyTheFirstProbeRuns) {
    // With no frontmost app there is nothing to wake or search, so detect stops after the first
    // probe with no element.
    system->setFrontmost(std::nullopt);
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::none);
    EXPECT_FALSE(finding.element);
    EXPECT_TRUE(app->writes().empty());
    EXPECT_EQ(log.messages("FocusedFieldDetector"), std::vector<std::string>{"probe[initial]: no focused element"});
}

TEST_F(FocusedFieldDetectorTest, FailingCallsEndAsNothingFound) {
    auto broken = ScriptedElement::make("broken");
    // Every attribute read on the focused element fails, and the app refuses both wake writes and
    // has no window.
    broken->failRead("AXRole", AXError::invalidUIElement)
        .failRead("AXSubrole", AXError::invalidUIElement)
        .failNames(AXError::invalidUIElement)
        .failRead("AXChildren", AXError::invalidUIElement);
    system->focus(broken);
    app->failWrite("AXManualAccessibility", AXError::attributeUnsupported)
        .failWrite("AXEnhancedUserInterface", AXError::attributeUnsupported)
        .failRead("AXFocusedWindow", AXError::noValue);
    auto finding = detector().detect();
    EXPECT_EQ(finding.kind, FocusedFieldKind::none);
    // The element is still returned, though nothing could be read from it.
    EXPECT_EQ(finding.element, broken);
    const auto messages = log.messages("FocusedFieldDetector");
    // The failed write's numeric result is logged as it came back.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "AXManualAccessibility set -> -25205"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "probe[initial]: role=nil subrole=nil kind=none hasSelectedTextRange=false"),
              messages.end());
}

}  // namespace
}  // namespace voxelle
