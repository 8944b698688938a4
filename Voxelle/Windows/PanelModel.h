#pragma once
// The tray panel: header and toolbar, the "More options" menu, the action area (badge,
// dictate button, level, state and engine lines), every warning that holds, the update
// banner and pill, the shortcut chips, the recent transcripts and the footer. Everything
// is derived afresh from the long-lived objects at each read; the actions call them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Signal.h"
#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "Voxelle/Windows/HistoryModel.h"
#include "Voxelle/Windows/PanelElements.h"
#include "Voxelle/Windows/TranscriptList.h"
#include "Voxelle/Windows/WindowsServices.h"

namespace voxelle {

namespace PanelTexts {
inline constexpr std::string_view brand = "Voxelle";
// The title of the panel where it is a window of its own (no tray): the taskbar tells it
// from the main window, "Voxelle".
inline constexpr std::string_view windowTitle = "Voxelle Panel";
inline constexpr std::string_view openApp = "Open App";
inline constexpr std::string_view updatePill = "Update available";
inline constexpr std::string_view settings = "Settings";
inline constexpr std::string_view moreOptions = "More options";
inline constexpr std::string_view toggleCaption = "toggle";
inline constexpr std::string_view cancelCaption = "cancel";
}  // namespace PanelTexts

// What the warnings' inputs are now.
WarningInputs warningInputs(const WindowsServices& services);
// Runs a warning's action: the setup window, the agent's stop, or the tap's start.
void runWarningAction(PanelWarning warning, const WindowsServices& services);
// Opens the main window on `route`.
void openMainWindow(const WindowsServices& services, const DetailRoute& route);
// Toggles dictation and moves the tap-window deadline, as every dictate button does.
void toggleDictation(const WindowsServices& services);

struct PanelMenuItem {
    enum class Action { history, settings, welcome, checkForUpdates, audioDebug, reportProblem, quit };
    Action action;
    std::string title;
    bool enabled = true;
    // A divider comes before this item.
    bool dividerBefore = false;
};

class PanelModel {
public:
    explicit PanelModel(const WindowsServices& services);
    ~PanelModel();
    PanelModel(const PanelModel&) = delete;
    PanelModel& operator=(const PanelModel&) = delete;

    std::string dictateLabel() const;
    std::string engineName() const;
    // "Engine: " and the engine name.
    std::string engineLine() const;
    std::optional<ShortcutChipsState> primaryChips() const;
    std::optional<ShortcutChipsState> cancelChips() const;
    std::vector<WarningBannerState> warnings() const;
    bool updateAvailable() const;
    std::string updateBanner() const;
    std::vector<PanelMenuItem> menu() const;
    StatusBadgeState badge() const;
    DictateButtonState dictateButton() const;
    float level() const;
    PanelFooterState footer() const;
    std::vector<RecentRow> recent() const;

    void openApp();
    void openSettings();
    void checkForUpdates();
    void choose(PanelMenuItem::Action action);
    void dictate();
    void warningAction(PanelWarning warning);
    void viewAllHistory();

    platform::Signal<>& changed() { return changed_; }

private:
    WindowsServices s_;
    TranscriptList list_;
    platform::Signal<> changed_;
    std::vector<platform::Subscription> subscriptions_;
};

}  // namespace voxelle
