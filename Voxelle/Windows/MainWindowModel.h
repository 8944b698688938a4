#pragma once
// The main window: the sidebar ("New Dictation", Home and History, then Settings, the
// problem report, the update row and the version line), the detail route and Back and
// Forward over the shared route's history.
#include <string>
#include <string_view>

#include "Platform/Core/Signal.h"
#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "Voxelle/Windows/WindowsServices.h"

namespace voxelle {

namespace MainWindowTexts {
inline constexpr std::string_view windowTitle = "Voxelle";
inline constexpr std::string_view newDictation = "New Dictation";
inline constexpr std::string_view back = "Back";
inline constexpr std::string_view forward = "Forward";
inline constexpr int minimumWidth = 900;
inline constexpr int minimumHeight = 640;
inline constexpr int sidebarMinimum = 200;
inline constexpr int sidebarIdeal = 220;
}  // namespace MainWindowTexts

struct UpdateRowState {
    SidebarRowState row;
    bool enabled = false;
};

class MainWindowModel {
public:
    explicit MainWindowModel(const WindowsServices& services);
    ~MainWindowModel();
    MainWindowModel(const MainWindowModel&) = delete;
    MainWindowModel& operator=(const MainWindowModel&) = delete;

    const DetailRoute& current() const { return s_.route->current(); }
    // Home or History when one of them is shown.
    std::optional<MainSection> selectedSection() const;
    SidebarRowState sectionRow(MainSection section) const;
    SidebarRowState settingsRow() const;
    SidebarRowState reportRow() const;
    UpdateRowState updateRow() const;
    std::string versionLine() const;
    bool canGoBack() const { return s_.route->canGoBack(); }
    bool canGoForward() const { return s_.route->canGoForward(); }

    void newDictation();
    void select(MainSection section);
    void openSettings();
    void reportProblem();
    void checkForUpdates();
    void back();
    void forward();

    platform::Signal<>& changed() { return changed_; }

private:
    WindowsServices s_;
    platform::Signal<> changed_;
    std::vector<platform::Subscription> subscriptions_;
};

}  // namespace voxelle
