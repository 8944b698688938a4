#include "Voxelle/Text/SnippetStage.h"

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

std::string SnippetStage::normalised(std::string_view text) {
    return textunits::lowercased(textunits::trim(textunits::trim(text, textunits::isWhiteSpace), textunits::isPunctuation));
}

std::string SnippetStage::apply(const std::string& text) const {
    // Nothing was said: no cue applies, not even one made of punctuation alone, which
    // would otherwise expand an empty dictation.
    if (textunits::trim(text, textunits::isWhiteSpace).empty()) return text;
    const std::string key = normalised(text);
    for (const auto& item : snippets)
        if (normalised(item.cue) == key) return item.expansion;
    return text;
}

}  // namespace voxelle
