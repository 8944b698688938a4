#include "Voxelle/Text/CapitalisationStage.h"

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

std::string CapitalisationStage::apply(const std::string& text) const {
    const auto chars = textunits::characters(text);
    std::string out;
    out.reserve(text.size() + 8);
    bool capitaliseNext = capitaliseFirstWord;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string_view c = chars[i];
        const bool letter = textunits::isAlphabetic(textunits::firstCodePoint(c));
        if (capitaliseNext && letter) {
            out += textunits::uppercased(c);
            capitaliseNext = false;
            continue;
        }
        out += c;
        if (letter) continue;
        if (c == ".") {
            capitaliseNext = i + 1 == chars.size() || textunits::isWhiteSpace(textunits::firstCodePoint(chars[i + 1]));
        } else if (c == ",") {
            capitaliseNext = false;
        } else if (c == "!" || c == "?" || c == "\n") {
            capitaliseNext = true;
        }
    }
    return out;
}

}  // namespace voxelle
