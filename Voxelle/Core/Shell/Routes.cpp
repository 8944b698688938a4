/*
 * Maps settings and main sections to and from their raw strings, and keeps the main window's route
 * history. navigate() appends an entry and truncates the forward entries, while goBack() and
 * goForward() move an index through that list. Each move emits changed() with the new current
 * route. history_ starts with one home entry, so index_ always points at a valid element.
 */
#include "Voxelle/Core/Shell/Routes.h"

#include <functional>

namespace voxelle {

std::string_view toRaw(SettingsSection section) {
    switch (section) {
        case SettingsSection::general: return "general";
        case SettingsSection::shortcuts: return "shortcuts";
        case SettingsSection::engine: return "engine";
        case SettingsSection::cleanup: return "cleanup";
        case SettingsSection::dictionary: return "dictionary";
        case SettingsSection::snippets: return "snippets";
    }
    // Reached only for a value outside the six enumerators, which is then spelled "general".
    return "general";
}

std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw) {
    for (SettingsSection s : allSettingsSections)
        if (toRaw(s) == raw) return s;
    return std::nullopt;
}

std::string_view toRaw(MainSection section) { return section == MainSection::history ? "history" : "home"; }

std::optional<MainSection> mainSectionFromRaw(std::string_view raw) {
    for (MainSection s : allMainSections)
        if (toRaw(s) == raw) return s;
    return std::nullopt;
}

int DetailRoute::caseNumber() const {
    switch (kind) {
        case Kind::home: return 0;
        case Kind::history: return 1;
        case Kind::settingsIndex: return 2;
        case Kind::settings: return 3;
    }
    return 0;
}

std::size_t DetailRoute::hash() const {
    std::size_t h = std::hash<int>{}(caseNumber());
    // Only settings routes mix in the section, matching operator==, which ignores the section for
    // the other kinds. So settings(engine) and settings(cleanup) hash apart, while two home routes
    // with different sections hash alike.
    if (kind == Kind::settings) h = h * 31 + std::hash<std::string_view>{}(toRaw(section));
    return h;
}

void MainWindowRoute::navigate(const DetailRoute& route) {
    if (route == current()) return;
    // Drops the forward entries: with [home, history, settingsIndex] at index 0, navigating to
    // settings(general) leaves [home, settings(general)] at index 1.
    if (index_ + 1 < history_.size()) history_.resize(index_ + 1);
    history_.push_back(route);
    index_ = history_.size() - 1;
    changed_.emit(current());
}

void MainWindowRoute::goBack() {
    if (index_ < 1) return;
    --index_;
    changed_.emit(current());
}

void MainWindowRoute::goForward() {
    if (index_ + 1 >= history_.size()) return;
    ++index_;
    changed_.emit(current());
}

}  // namespace voxelle
