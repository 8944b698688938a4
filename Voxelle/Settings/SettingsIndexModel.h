#pragma once
// The settings list: one row per settings section under the single group header, none
// selected or coming soon; a click moves the main window's router to the section's page.
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Settings/SettingsKit.h"

namespace voxelle {

struct SettingsIndexRow {
    SettingsSection section = SettingsSection::general;
    SidebarRowState row;
};

struct SettingsIndexGroup {
    SettingsGroup group = SettingsGroup::settings;
    // Upper-cased.
    std::string header;
    std::vector<SettingsIndexRow> rows;
};

// The row title and symbol of a section.
std::string_view settingsRowTitle(SettingsSection section);
std::string_view settingsRowSymbol(SettingsSection section);

class SettingsIndexModel {
public:
    static constexpr std::string_view heading = "Settings";

    explicit SettingsIndexModel(MainWindowRoute& route);
    const std::vector<SettingsIndexGroup>& groups() const { return groups_; }
    // A row's click.
    void open(SettingsSection section);

private:
    MainWindowRoute& route_;
    std::vector<SettingsIndexGroup> groups_;
};

}  // namespace voxelle
