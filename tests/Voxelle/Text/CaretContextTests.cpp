/*
 * Checks how the text before the caret decides whether dictated text gets a capital and a leading
 * space. SentenceContext is tested as plain functions over a string, and LeadingSpace as a reader
 * of one stored setting. CaretContextReaderTest scripts a focused text area. That area answers
 * AXStringForRange from `content` and records every range asked for. Each test sets `content` and
 * the selection through caretAt, builds a CaretContextReader over the scripted system, and
 * compares read() with the expected CaretContext and with the calls the reader made.
 */
#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/ScriptedAccessibility.h"
#include "Voxelle/Text/CaretContextReader.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

using platform::AXError;
using platform::AXTextRange;
using platform::AXValue;
using platform::ScriptedElement;

TEST(SentenceContext, DecidesFromTheLastCharacter) {
    struct Case {
        std::optional<std::string> text;
        bool capitalise;
        bool space;
    };
    // The expectations turn on the last character. A sentence end followed by spaces or a tab
    // capitalises without a space, while 'wow!' capitalises and still needs one. Opening marks,
    // dashes and slashes need neither. Empty or all-blank text acts like a fresh start. 'line\n'
    // capitalises but 'line\r\n' does not, and a combining accent leaves the word's context in
    // place.
    const std::vector<Case> cases{
        {"", true, false},
        {"hello", false, true},
        {"done.  ", true, false},
        {"done.\t", true, false},
        {"line\n", true, false},
        {"line\r\n", false, false},
        {"note:", false, true},
        {"(", false, false},
        {"said \u201C", false, false},
        {"wait \u2014", false, false},
        {"range \u2013", false, false},
        {"a-", false, false},
        {"path/", false, false},
        {"x\\", false, false},
        {"\u00BF", false, false},
        {"\u00A1", false, false},
        {"\u00AB", false, false},
        {"it\u2018", false, false},
        {"<", false, false},
        {"[", false, false},
        {"{", false, false},
        {"\"", false, false},
        {"'", false, false},
        {"end.\u201D", false, true},
        {"wow!", true, true},
        {"what?", true, true},
        {"   ", true, false},
        {"nbsp\u00A0", false, false},
        {"para\u2029", false, false},
        {"e\u0301", false, true},
    };
    for (const auto& c : cases) {
        // Each case carries a value, so the trace names the failing text.
        SCOPED_TRACE(*c.text);
        EXPECT_EQ(SentenceContext::capitalisesStart(*c.text), c.capitalise);
        EXPECT_EQ(SentenceContext::needsLeadingSpace(c.text), c.space);
    }
    // capitalisesStart takes a plain string, but needsLeadingSpace takes an optional, and an
    // absent text never asks for a space.
    EXPECT_FALSE(SentenceContext::needsLeadingSpace(std::nullopt));
    // Pins the opening set at sixteen characters, so adding or removing one must change this count
    // too.
    EXPECT_EQ(SentenceContext::openingCharacters().size(), 16u);
}

TEST(LeadingSpace, OnlyAStoredTruthValueCounts) {
    platform::MemoryDefaults defaults;
    EXPECT_FALSE(LeadingSpace::stored(defaults));
    defaults.setBool("insertLeadingSpace", true);
    EXPECT_TRUE(LeadingSpace::stored(defaults));
    defaults.setBool("insertLeadingSpace", false);
    EXPECT_FALSE(LeadingSpace::stored(defaults));
    // A string value is not coerced to a truth value, so even a non-empty word reads as off.
    defaults.setString("insertLeadingSpace", "sometimes");
    EXPECT_FALSE(LeadingSpace::stored(defaults));
}

class CaretContextReaderTest : public ::testing::Test {
protected:
    CaretContextReaderTest() {
        app = system->setFrontmost(platform::RunningApplication{9, "com.example.notes", "Notes"});
        // The handler answers each string request from `content` and records the range, so tests
        // can check both the text the reader saw and the window it chose.
        field->role("AXTextArea").onParameterized("AXStringForRange", [this](const AXValue& p, AXValue& out) {
            const AXTextRange r = *p.asRange();
            requested.push_back(r);
            out = AXValue(content.substr(static_cast<std::size_t>(r.location), static_cast<std::size_t>(r.length)));
            return AXError::success;
        });
        // Focus is given after the field is scripted, so the system reports a field that already
        // answers string requests.
        system->focus(field);
    }

    // A zero length is a plain caret. A longer selection still has its context read before the
    // selection's start.
    void caretAt(std::int64_t location, std::int64_t length = 0) {
        field->set("AXSelectedTextRange", AXTextRange{location, length});
    }

    testing::LogCapture log;
    std::shared_ptr<platform::ScriptedAccessibility> system = std::make_shared<platform::ScriptedAccessibility>();
    platform::ScriptedElementRef app;
    platform::ScriptedElementRef field = ScriptedElement::make("field");
    std::string content;
    std::vector<AXTextRange> requested;
};

TEST_F(CaretContextReaderTest, ReadsUpToSixtyFourCharactersBeforeTheSelection) {
    content = std::string(90, 'x') + "Done. ";
    // Caret at 96 with four characters selected: the window ends at the selection start and
    // reaches back 64, so it begins at 96 − 64 = 32.
    caretAt(96, 4);
    CaretContextReader reader(system);
    // The window ends in 'Done. ', so the text is capitalised and needs no space.
    EXPECT_EQ(reader.read(), (CaretContext{true, false}));
    EXPECT_EQ(requested, (std::vector<AXTextRange>{{32, 64}}));
    // Reading also sets a half-second messaging timeout on the system-wide element.
    EXPECT_EQ(system->systemWide()->messagingTimeout(), std::optional<float>(0.5f));

    content = "mid sentence";
    // Only 12 characters lie before the caret, so the window starts at 0 and shrinks to length 12.
    caretAt(12);
    EXPECT_EQ(reader.read(), (CaretContext{false, true}));
    EXPECT_EQ(requested.back(), (AXTextRange{0, 12}));
}

TEST_F(CaretContextReaderTest, TheStartOfAFieldCapitalisesWithoutASpace) {
    // At location 0 there is nothing to read, so the reader answers with no string request and
    // without waking the app.
    caretAt(0, 3);
    EXPECT_EQ(CaretContextReader(system).read(), (CaretContext{true, false}));
    EXPECT_TRUE(requested.empty());
    EXPECT_TRUE(app->writes().empty());
}

TEST_F(CaretContextReaderTest, WakesTheTreeOnceThenGivesTheDefault) {
    CaretContextReader reader(system);
    // The field has no selected range, so the reader wakes the app. It turns manual accessibility
    // on, turns the enhanced interface on and off again, and reads the range a second time. It
    // then falls back to the default without logging.
    EXPECT_EQ(reader.read(), CaretContext{});
    std::vector<std::string> writes;
    for (const auto& w : app->writes()) writes.push_back(w.attribute + "=" + (*w.value.asBool() ? "true" : "false"));
    EXPECT_EQ(writes, (std::vector<std::string>{"AXManualAccessibility=true", "AXEnhancedUserInterface=true",
                                                "AXEnhancedUserInterface=false"}));
    EXPECT_EQ(field->readCount("AXSelectedTextRange"), 2u);
    EXPECT_TRUE(log.messages("CaretContextReader").empty());
}

TEST_F(CaretContextReaderTest, ReadableOnlyAfterWaking) {
    content = "hello";
    // The range reads only once the app's AXManualAccessibility is true, so success here depends
    // on the wake step, and the reader logs that it needed it.
    field->onRead("AXSelectedTextRange", [this](AXValue& v) {
        auto manual = app->value("AXManualAccessibility");
        if (!manual || !*manual->asBool()) return AXError::cannotComplete;
        v = AXValue(AXTextRange{5, 0});
        return AXError::success;
    });
    EXPECT_EQ(CaretContextReader(system).read(), (CaretContext{false, true}));
    EXPECT_EQ(log.messages("CaretContextReader"),
              std::vector<std::string>{"caret context readable only after waking the AX tree"});
}

TEST_F(CaretContextReaderTest, WithoutAFrontmostApplicationNothingIsWoken) {
    // With no frontmost app and no focus there is nothing to wake, so `app`, still the element
    // from the constructor, receives no writes.
    system->setFrontmost(std::nullopt);
    system->focus(nullptr);
    EXPECT_EQ(CaretContextReader(system).read(), CaretContext{});
    EXPECT_TRUE(app->writes().empty());
}

TEST_F(CaretContextReaderTest, AnUnreadableStringGivesTheDefault) {
    caretAt(5);
    // The caret reads but its text does not, and the reader returns the default context.
    field->failRead("AXStringForRange", AXError::parameterizedAttributeUnsupported);
    EXPECT_EQ(CaretContextReader(system).read(), CaretContext{});
}

}  // namespace
}  // namespace voxelle
