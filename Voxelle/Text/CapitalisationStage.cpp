#include "Voxelle/Text/CapitalisationStage.h"

#include <array>
#include <string_view>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

// Abbreviations that run on inside a sentence: the full stop that ends one is not a
// sentence end ("e.g. this", "Dr. Smith"). Lower case; compared after lowercasing.
// Those that often close a sentence ("etc.", "a.m.") are left out on purpose.
constexpr std::array<std::string_view, 13> kAbbreviations{
    "e.g.", "i.e.", "cf.", "vs.", "viz.", "approx.", "incl.", "esp.", "mr.", "mrs.", "ms.", "dr.", "prof.",
};

// Whether the full stop at `stop` ends a known abbreviation: the characters since the
// last white space, without opening marks ("(e.g."), read in lower case.
bool endsAbbreviation(const std::vector<std::string_view>& chars, std::size_t stop) {
    std::size_t start = stop;
    while (start > 0 && !textunits::isWhiteSpace(textunits::firstCodePoint(chars[start - 1]))) --start;
    while (start < stop && !textunits::isAlphabetic(textunits::firstCodePoint(chars[start]))) ++start;
    std::string word;
    for (std::size_t k = start; k <= stop; ++k) word += chars[k];
    const std::string key = textunits::lowercased(word);
    for (std::string_view a : kAbbreviations)
        if (key == a) return true;
    return false;
}

}  // namespace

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
            const bool stopThenSpace =
                i + 1 == chars.size() || textunits::isWhiteSpace(textunits::firstCodePoint(chars[i + 1]));
            capitaliseNext = stopThenSpace && !endsAbbreviation(chars, i);
        } else if (c == ",") {
            capitaliseNext = false;
        } else if (c == "!" || c == "?" || c == "\n") {
            capitaliseNext = true;
        }
    }
    return out;
}

}  // namespace voxelle
