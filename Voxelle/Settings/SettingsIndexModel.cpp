/*
 * Builds the settings index once, at construction: a single group whose header kitLabel
 * upper-cases, and one row per entry of allSettingsSections in that order, taking each row's title
 * and symbol from the two switches. Rows are never updated afterwards; open only moves the main
 * window's router.
 */
#include "Voxelle/Settings/SettingsIndexModel.h"

namespace voxelle {

std::string_view settingsRowTitle(SettingsSection section) {
    switch (section) {
        case SettingsSection::general: return "General";
        case SettingsSection::shortcuts: return "Shortcuts";
        case SettingsSection::engine: return "Engine";
        case SettingsSection::cleanup: return "Clean-up";
        case SettingsSection::dictionary: return "Dictionary";
        case SettingsSection::snippets: return "Snippets";
    }
    // A value outside the listed sections yields an empty view, as does the symbol below.
    return {};
}

std::string_view settingsRowSymbol(SettingsSection section) {
    switch (section) {
        case SettingsSection::general: return "gearshape";
        case SettingsSection::shortcuts: return "keyboard";
        case SettingsSection::engine: return "waveform";
        case SettingsSection::cleanup: return "wand.and.stars";
        case SettingsSection::dictionary: return "character.book.closed";
        case SettingsSection::snippets: return "text.append";
    }
    return {};
}

SettingsIndexModel::SettingsIndexModel(MainWindowRoute& route) : route_(route) {
    SettingsIndexGroup group;
    group.header = kitLabel("Settings");
    for (auto section : allSettingsSections) {
        // The two flags: not coming soon, not selected.
        SidebarRowState row{std::string(settingsRowTitle(section)), std::string(settingsRowSymbol(section)), false,
                            false};
        group.rows.push_back({section, std::move(row)});
    }
    groups_.push_back(std::move(group));
}

// Navigates to the section's settings detail route.
void SettingsIndexModel::open(SettingsSection section) { route_.navigate(DetailRoute::settings(section)); }

}  // namespace voxelle
