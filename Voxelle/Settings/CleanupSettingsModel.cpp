/*
 * Builds the Clean-up page's state from stored defaults and writes switches and the spelling
 * variant back. The constructor settles the variant shown while the key is absent, registers every
 * key the page reads, and builds once. rebuild re-reads each key into a fresh state, and the
 * setters write one key through writeThenRebuild.
 */
#include "Voxelle/Settings/CleanupSettingsModel.h"

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Settings/StoredSetting.h"
#include "Voxelle/Text/SpellingStage.h"

namespace voxelle {

namespace {

struct StageRow {
    std::string_view stage, title, caption;
};

// Rows appear in this order on the page; each stage name also forms its key, e.g. fillers is
// stored under cleanup.fillers.
constexpr StageRow kFirst[] = {
    {"fillers", "Remove filler words", "ums, uhs, ahs"},
    {"punctuation", "Spoken punctuation", "convert to symbols"},
    {"lists", "Numbered lists", "auto-format items"},
    {"capitalisation", "Fix capitalisation", "sentence casing"},
};
constexpr StageRow kSpelling{"spelling", "Normalise spelling", "match your English"};
constexpr StageRow kVocabulary[] = {
    {"dictionary", "Apply dictionary", "custom terms mapping"},
    {"snippets", "Expand snippets", "shorthand to full text"},
};

std::string stageKey(std::string_view stage) { return "cleanup." + std::string(stage); }

// Any text other than the three variants describes nothing.
std::string_view describe(const std::string& raw) {
    if (raw == "australian") return "Colour, organise, centre, licence.";
    if (raw == "british") return "Australian spelling, plus programme.";
    if (raw == "american") return "Leave the transcript exactly as dictated.";
    return "";
}

}  // namespace

// A stored value naming a valid variant is kept as the fallback; otherwise the region's default is
// used, from the localeRegion service when set, else the current locale.
CleanupSettingsModel::CleanupSettingsModel(const SettingsServices& services) : PageModel(services) {
    const auto storedText = services_.defaults->string(variantKey);
    if (storedText && spellingVariantFromRaw(*storedText))
        absentVariant_ = *storedText;
    else
        absentVariant_ = std::string(toRaw(defaultSpellingVariant(
            services_.localeRegion ? services_.localeRegion() : currentLocaleRegion())));
    // Eight keys: the variant plus the seven stage keys.
    std::set<std::string> keys{variantKey};
    for (const auto& r : kFirst) keys.insert(stageKey(r.stage));
    for (const auto& r : kVocabulary) keys.insert(stageKey(r.stage));
    keys.insert(stageKey(kSpelling.stage));
    watchKeys(std::move(keys));
    rebuild();
}

void CleanupSettingsModel::rebuild() {
    const platform::Defaults& d = *services_.defaults;
    // A stage whose key is absent reads as on.
    auto row = [&](const StageRow& r) {
        return CleanupSwitchState{std::string(r.stage),
                                  ToggleRowState::make(r.title, r.caption, stored::boolean(d, stageKey(r.stage), true))};
    };
    CleanupSettingsState s;
    for (const auto& r : kFirst) s.first.push_back(row(r));
    s.spelling = row(kSpelling);
    // The variant picker shows only while the spelling switch is on.
    s.showVariant = s.spelling.row.isOn;
    s.variant = {{{"australian", "Australian"}, {"british", "British"}, {"american", "American"}},
                 stored::text(d, variantKey, absentVariant_)};
    s.variantDescription = std::string(describe(s.variant.selection));
    for (const auto& r : kVocabulary) s.vocabulary.push_back(row(r));
    state_ = std::move(s);
}

// Any stage text is accepted and stored under cleanup. followed by it.
void CleanupSettingsModel::setStage(const std::string& stage, bool on) {
    writeThenRebuild([&] { services_.defaults->setBool(stageKey(stage), on); });
}

void CleanupSettingsModel::setVariant(const std::string& raw) {
    writeThenRebuild([&] { services_.defaults->setString(variantKey, raw); });
}

}  // namespace voxelle
