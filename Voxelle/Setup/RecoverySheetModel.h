#pragma once
// The input-monitoring recovery sheet: four numbered steps for granting the permission by
// hand (the input group, the uinput rule, a new login, a restart), the button that shows
// the same guidance, "Quit and Reopen", and, behind "Still not working?", the reset that
// clears the counter and relaunches. Escape acts as "Close".
#include <array>
#include <functional>
#include <string_view>

#include "Platform/Core/Signal.h"

namespace voxelle {

class PermissionsService;

namespace InputMonitoringRecovery {
// The commands stand between backticks, each shown on a line of its own that copies whole.
// A new group membership needs a new login, which starts Voxelle again by itself; only
// without one (the user was in the group already) does Quit and Reopen apply it.
inline constexpr std::array<std::string_view, 4> steps{
    "Add yourself to the input group: in a terminal, run`sudo usermod -aG input $USER`",
    "Let that group use /dev/uinput: write the udev rule into a file under /etc/udev/rules.d/ with"
    "`echo 'KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\"' | sudo tee /etc/udev/rules.d/60-uinput.rules`"
    "have the uinput module loaded at every start:"
    "`echo uinput | sudo tee /etc/modules-load.d/uinput.conf`"
    "and load it now and make udev read the rule:"
    "`sudo modprobe uinput && sudo udevadm control --reload-rules && sudo udevadm trigger`",
    "Log out and log back in, so that the new group membership takes effect. Voxelle picks up the permission when "
    "it starts again.",
    "Were you in the input group already? Then there is no need to log out: choose Quit and Reopen \u2014 Voxelle "
    "only picks up this permission when the app restarts.",
};
inline constexpr std::string_view title = "Let's get access to input devices switched on";
inline constexpr std::string_view body =
    "Linux has no permission pop-up for reading the keyboard, so pressing Grant can't switch it on for this computer. "
    "Nothing is broken \u2014 it just has to be switched on by hand now. It takes about a minute.";
inline constexpr std::string_view openSettings = "Open input devices guidance";
inline constexpr std::string_view quitAndReopen = "Quit and Reopen";
inline constexpr std::string_view close = "Close";
inline constexpr std::string_view stillNotWorking = "Still not working?";
inline constexpr std::string_view lastResort =
    "As a last resort, Voxelle can forget how often you pressed Grant and start over, which brings the Grant button "
    "back. Your groups and udev rules stay as they are, and the app will reopen itself.";
inline constexpr std::string_view resetAndReopen = "Reset and reopen";
}  // namespace InputMonitoringRecovery

class RecoverySheetModel {
public:
    struct Actions {
        // Opens a settings address (on Linux: shows how to grant the permission).
        std::function<void(const std::string& url)> openSettings;
        // Starts the program again once this process has ended, and ends it.
        std::function<void()> relaunch;
        std::function<void()> onDismiss;
    };

    RecoverySheetModel(PermissionsService& permissions, Actions actions);

    bool showingLastResort() const { return showingLastResort_; }
    // "Reset and reopen" is on screen only while the disclosure is open.
    bool resetVisible() const { return showingLastResort_; }

    void openInputMonitoringSettings();
    void quitAndReopen();
    // "Close" and Escape.
    void close();
    void setShowingLastResort(bool expanded);
    // Does nothing while the disclosure is closed.
    void resetAndReopen();

    platform::Signal<>& changed() { return changed_; }

private:
    PermissionsService& permissions_;
    Actions actions_;
    bool showingLastResort_ = false;
    platform::Signal<> changed_;
};

}  // namespace voxelle
