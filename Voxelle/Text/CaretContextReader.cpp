/*
 * Reads the text before the caret in the focused element through the system-wide accessibility
 * element, and turns it into a CaretContext: whether the dictated text starts a sentence and
 * whether it needs a leading space. When the first read fails, read() sets attributes on the
 * frontmost application to wake its tree and tries once more. Any failure gives the default
 * context.
 */
#include "Voxelle/Text/CaretContextReader.h"

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

using platform::AXError;
using platform::AXValue;

const platform::Logger& caretReaderLogger() {
    static const platform::Logger l("com.voxelle.mac", "CaretContextReader");
    return l;
}

}  // namespace

const std::u32string& SentenceContext::openingCharacters() {
    // Characters after which no space is needed: opening brackets and quotes, the slashes, the
    // hyphen and the dashes.
    static const std::u32string set = U"([{<\"'\u201C\u2018\u00AB\u00BF\u00A1/\\-\u2014\u2013";
    return set;
}

bool SentenceContext::capitalisesStart(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return true;
    const auto chars = textunits::characters(text);
    const std::string_view last = chars.back();
    return last == "\n" || last == "." || last == "!" || last == "?";
}

bool SentenceContext::needsLeadingSpace(const std::optional<std::string>& text) {
    // No text, or an empty one, needs no space.
    if (!text || text->empty()) return false;
    const auto chars = textunits::characters(*text);
    const std::string_view last = chars.back();
    if (textunits::isWhitespaceOrNewline(textunits::firstCodePoint(last))) return false;
    std::size_t pos = 0;
    const char32_t c = textunits::decodeAt(last, pos);
    // pos reaching the end means the last character is a single code point; a character made of
    // several code points never counts as opening. "(" needs no space, "word" does.
    if (pos == last.size() && openingCharacters().find(c) != std::u32string::npos) return false;
    return true;
}

bool LeadingSpace::stored(const platform::Defaults& defaults) {
    auto value = defaults.object("insertLeadingSpace");
    if (!value) return false;
    // Only a stored bool counts; a missing value or one of another type gives false.
    if (const bool* b = std::get_if<bool>(&*value)) return *b;
    return false;
}

CaretContextReader::CaretContextReader(std::shared_ptr<platform::AccessibilitySystem> system)
    : system_(std::move(system)), systemWide_(system_->createSystemWide()) {
    // The timeout bounds how long each accessibility request waits on an application.
    if (systemWide_) systemWide_->setMessagingTimeout(0.5f);
}

platform::AXElementRef CaretContextReader::focusedElement() const {
    if (!systemWide_) return nullptr;
    AXValue value;
    if (systemWide_->copyAttributeValue("AXFocusedUIElement", value) != AXError::success) return nullptr;
    if (const auto* element = value.asElement(); element && *element) return *element;
    return nullptr;
}

std::optional<std::string> CaretContextReader::textBeforeCaret() const {
    auto element = focusedElement();
    if (!element) return std::nullopt;
    AXValue selection;
    if (element->copyAttributeValue("AXSelectedTextRange", selection) != AXError::success) return std::nullopt;
    const auto* range = selection.asRange();
    if (!range) return std::nullopt;
    // A caret at 0 gives an empty string, which means a sentence start and no leading space.
    if (range->location <= 0) return std::string();
    // At most maxCharacters before the caret are fetched. Example: location 1000 and a limit of
    // 200 ask for {800, 200}.
    const std::int64_t start = range->location >= maxCharacters ? range->location - maxCharacters : 0;
    AXValue text;
    if (element->copyParameterizedAttributeValue("AXStringForRange",
                                                 AXValue(platform::AXTextRange{start, range->location - start}),
                                                 text) != AXError::success)
        return std::nullopt;
    if (const auto* s = text.asString()) return *s;
    return std::nullopt;
}

bool CaretContextReader::wakeAccessibilityTree() const {
    auto app = system_->frontmostApplication();
    if (!app) return false;
    auto appElement = system_->createApplication(app->processIdentifier);
    if (!appElement) return false;
    // The results of these writes are ignored; true only means the application's element exists.
    appElement->setAttributeValue("AXManualAccessibility", AXValue(true));
    appElement->setAttributeValue("AXEnhancedUserInterface", AXValue(true));
    // Enhanced UI is switched on and then straight back off.
    appElement->setAttributeValue("AXEnhancedUserInterface", AXValue(false));
    return true;
}

CaretContext CaretContextReader::read() const {
    auto text = textBeforeCaret();
    if (!text) {
        if (!wakeAccessibilityTree()) return {};
        text = textBeforeCaret();
        if (!text) return {};
        caretReaderLogger().notice("caret context readable only after waking the AX tree");
    }
    return {SentenceContext::capitalisesStart(*text), SentenceContext::needsLeadingSpace(text)};
}

}  // namespace voxelle
