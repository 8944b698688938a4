/*
 * Replaces spoken punctuation commands in space-separated dictation with marks and line breaks.
 * apply splits the text on spaces and compares each word's key (lowercased, outer punctuation
 * trimmed) with commands() in table order. It builds the output piece by piece, joining each
 * command's text by its Joining rule and putting one space before each other word.
 */
#include "Voxelle/Text/SpokenPunctuationStage.h"

#include <string_view>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

const std::vector<SpokenPunctuationStage::Command>& SpokenPunctuationStage::commands() {
    static const std::vector<Command> table{
        {{"full", "stop"}, ".", Joining::attach},
        {{"question", "mark"}, "?", Joining::attach},
        {{"exclamation", "mark"}, "!", Joining::attach},
        {{"new", "paragraph"}, "\n\n", Joining::verbatim},
        {{"new", "line"}, "\n", Joining::verbatim},
        {{"open", "quote"}, "\u201C", Joining::spaced},
        {{"close", "quote"}, "\u201D", Joining::attach},
        {{"period"}, ".", Joining::attach},
        {{"comma"}, ",", Joining::attach},
        {{"colon"}, ":", Joining::attach},
        {{"semicolon"}, ";", Joining::attach},
        {{"dash"}, "-", Joining::spaced},
    };
    return table;
}

std::string SpokenPunctuationStage::apply(const std::string& text) const {
    // Only ASCII spaces separate words, so runs of spaces collapse, and tabs or newlines stay
    // inside a word.
    const auto words = textunits::words(text);
    std::vector<std::string> keys;
    keys.reserve(words.size());
    for (auto w : words) keys.push_back(textunits::wordKey(w));

    static constexpr std::string_view strippable = ",.;:!?";
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < words.size()) {
        const Command* match = nullptr;
        // The first command whose phrase matches at p wins, so table order settles overlapping
        // phrases.
        for (const auto& command : commands()) {
            const std::size_t n = command.phrase.size();
            if (p + n > words.size()) continue;
            bool equal = true;
            for (std::size_t i = 0; i < n && equal; ++i) equal = keys[p + i] == command.phrase[i];
            if (equal) {
                match = &command;
                break;
            }
        }
        if (match) {
            switch (match->joining) {
                case Joining::attach:
                    while (!out.empty() && strippable.find(out.back()) != std::string_view::npos) out.pop_back();
                    out += match->text;
                    break;
                case Joining::verbatim:
                    out += match->text;
                    break;
                case Joining::spaced:
                    if (!out.empty()) out += ' ';
                    out += match->text;
                    break;
            }
            p += match->phrase.size();
        } else {
            // A matched command keeps none of its spoken words. An unmatched word is copied as
            // spoken, punctuation included, with a space before it unless the output is empty or
            // ends in a line break.
            if (!out.empty() && out.back() != '\n') out += ' ';
            out += words[p];
            ++p;
        }
    }
    return out;
}

}  // namespace voxelle
