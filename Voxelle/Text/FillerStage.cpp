/*
 * Drops every word whose wordKey is a filler, then one "so" if it is the first word left, and
 * rejoins with single spaces: "um so hi there" gives "hi there".
 */
#include "Voxelle/Text/FillerStage.h"

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

const std::set<std::string, std::less<>>& FillerStage::fillers() {
    static const std::set<std::string, std::less<>> set{"um", "uh", "ah", "er", "hmm"};
    return set;
}

std::string FillerStage::apply(const std::string& text) const {
    const auto& table = fillers();
    std::vector<std::string_view> kept;
    for (auto word : textunits::words(text))
        if (!table.count(textunits::wordKey(word))) kept.push_back(word);
    if (!kept.empty() && textunits::wordKey(kept.front()) == "so") kept.erase(kept.begin());
    return textunits::join(kept, " ");
}

}  // namespace voxelle
