#pragma once
// The Clean-up page: one switch per cleanup stage and the spelling variant. While
// "spellingVariant" is absent the picker shows the variant dictation uses (the current
// region's default), which is never written; a stored text that is no variant selects
// nothing and describes nothing.
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Settings/PageModel.h"
#include "Voxelle/Settings/SettingsKit.h"

namespace voxelle {

namespace CleanupTexts {
inline constexpr std::string_view title = "Transcript Clean-up";
inline constexpr std::string_view subtitle = "Refine your dictation automatically.";
inline constexpr std::string_view spelling = "Spelling";
inline constexpr std::string_view vocabulary = "Vocabulary";
inline constexpr std::string_view note =
    "Where a word can be a noun or a verb \u2014 licence, practice \u2014 we use the noun. Add a dictionary entry to "
    "override any word, including these.";
}  // namespace CleanupTexts

struct CleanupSwitchState {
    // The stage name: the key is "cleanup." followed by it.
    std::string stage;
    ToggleRowState row;
    bool operator==(const CleanupSwitchState&) const = default;
};

struct CleanupSettingsState {
    // Fillers, punctuation, lists, capitalisation.
    std::vector<CleanupSwitchState> first;
    CleanupSwitchState spelling;
    bool showVariant = false;
    SegmentedState variant;
    std::string variantDescription;
    // Dictionary, snippets.
    std::vector<CleanupSwitchState> vocabulary;
};

class CleanupSettingsModel final : public PageModel {
public:
    static constexpr const char* variantKey = "spellingVariant";

    // Works out the variant shown while the key is absent, from the region now.
    explicit CleanupSettingsModel(const SettingsServices& services);
    const CleanupSettingsState& state() const { return state_; }

    // `stage` is one of the seven stage names.
    void setStage(const std::string& stage, bool on);
    void setVariant(const std::string& raw);

private:
    void rebuild() override;
    std::string absentVariant_;
    CleanupSettingsState state_;
};

}  // namespace voxelle
