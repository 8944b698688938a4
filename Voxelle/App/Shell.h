#pragma once
// The long-lived objects of the running program and its windows: the permissions
// service, the program (whose coordinator starts dictation), the main window's route,
// the tray, the window registry and window activation, the appearance.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Voxelle/App/Options.h"

class QObject;
class QWidget;

namespace platform {
class SerialExecutor;
}

namespace voxelle {

class BufferPlayback;
enum class WizardStep;
class MainWindowRoute;
class PermissionsService;
class Program;
struct SettingsServices;
struct WindowsServices;

namespace ui {
class AppActivation;
class AppearanceApplier;
class QtFlowBarController;
class ShellTray;
class WindowRegistry;
}  // namespace ui

class Shell {
public:
    struct Settings {
        // Show the items in a window even where a system tray exists.
        bool forcePanelWindow = false;
        // Read the desktop's colour scheme from the settings portal.
        bool watchPortal = true;
        // Where bundled fonts are looked for.
        std::filesystem::path resources;
        // The setup step (raw value) to open the setup window at on launch, whether or not
        // the setup was finished: a relaunch from the setup window comes back to it.
        std::optional<int> setupStep;
    };

    // Makes the four long-lived objects; requires a QApplication.
    Shell(Options options, platform::SystemDesktop desktop, Settings settings);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The launch steps after the guards: fonts, appearance; then the tray and the
    // windows presented at launch ("onboarding" unless "onboardingComplete").
    void launch();
    // Ends dictation's hold on the desktop in order: the input tap, the diverted mouse
    // buttons, the user's clipboard (restored when nothing else wrote to it since).
    // Runs once; the destructor runs it when nobody did.
    void shutdown();

    // Opens a window by identifier and brings it forward.
    void openWindow(const std::string& identifier);
    // "Settings…": the settings list in the main window, brought forward.
    void showSettings();
    // What the settings pages of the main window stand on.
    SettingsServices settingsServices();
    // What the panel, the main window and its pages stand on.
    WindowsServices windowsServices();
    // "Quit Voxelle": ends the event loop.
    void quit();
    // Starts the program again once this one has ended, with the setup window at `step`,
    // and ends this one.
    void relaunchIntoSetup(WizardStep step);

    Program& program();
    PermissionsService& permissions();
    MainWindowRoute& route();
    ui::WindowRegistry& windows();
    ui::AppActivation& activation();
    ui::ShellTray* tray();
    // The tray panel: a popup beside the icon, or the window that stands in for it.
    QWidget* panelWindow();
    ui::AppearanceApplier& appearance();
    ui::QtFlowBarController& flowBar();
    const platform::SystemDesktop& desktop() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace voxelle
