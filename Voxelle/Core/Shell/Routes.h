#pragma once
// What the main window's detail column shows, and the browser-like history of it.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Core/Signal.h"

namespace voxelle {

enum class SettingsSection { general, shortcuts, engine, cleanup, dictionary, snippets };
inline constexpr std::array<SettingsSection, 6> allSettingsSections{
    SettingsSection::general,    SettingsSection::shortcuts,  SettingsSection::engine,
    SettingsSection::cleanup,    SettingsSection::dictionary, SettingsSection::snippets};
std::string_view toRaw(SettingsSection section);
std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw);

enum class MainSection { home, history };
inline constexpr std::array<MainSection, 2> allMainSections{MainSection::home, MainSection::history};
std::string_view toRaw(MainSection section);
std::optional<MainSection> mainSectionFromRaw(std::string_view raw);

enum class SettingsGroup { settings };
inline constexpr std::string_view toRaw(SettingsGroup) { return "settings"; }

struct DetailRoute {
    enum class Kind { settings, home, history, settingsIndex };
    Kind kind = Kind::home;
    SettingsSection section = SettingsSection::general;  // settings only

    static DetailRoute home() { return {Kind::home, SettingsSection::general}; }
    static DetailRoute history() { return {Kind::history, SettingsSection::general}; }
    static DetailRoute settingsIndex() { return {Kind::settingsIndex, SettingsSection::general}; }
    static DetailRoute settings(SettingsSection s) { return {Kind::settings, s}; }

    // The case and, for settings, the section.
    bool operator==(const DetailRoute& o) const {
        return kind == o.kind && (kind != Kind::settings || section == o.section);
    }
    // home 0, history 1, settingsIndex 2, settings 3.
    int caseNumber() const;
    std::size_t hash() const;
};

// The main window's route, shared by the views; lives for the process.
class MainWindowRoute {
public:
    const DetailRoute& current() const { return history_[index_]; }
    bool canGoBack() const { return index_ >= 1; }
    bool canGoForward() const { return index_ + 1 < history_.size(); }

    // Shows `route`, dropping the forward history; a repeat of the current route does
    // nothing.
    void navigate(const DetailRoute& route);
    void goBack();
    void goForward();

    const std::vector<DetailRoute>& history() const { return history_; }
    std::size_t index() const { return index_; }

    // After every change of the current route.
    platform::Signal<DetailRoute>& changed() { return changed_; }

private:
    std::vector<DetailRoute> history_{DetailRoute::home()};
    std::size_t index_ = 0;
    platform::Signal<DetailRoute> changed_;
};

}  // namespace voxelle
