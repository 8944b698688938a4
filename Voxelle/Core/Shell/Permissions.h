#pragma once
// The three permissions dictation needs, tested over the machine's own probes:
//   microphone       the default input opens;
//   accessibility    the accessibility bus answers and keys can be posted;
//   input monitoring the input tap can read the keyboards and write its pass-through.
// Linux has no prompts of its own for them: asking for one turns the accessibility bus
// on where that is what is missing, and otherwise shows how to grant it (the input
// group, the uinput rule).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Core/Signal.h"

namespace platform {
class Defaults;
}

namespace voxelle {

enum class PermissionKind { microphone, accessibility, inputMonitoring };
inline constexpr std::array<PermissionKind, 3> allPermissionKinds{
    PermissionKind::microphone, PermissionKind::accessibility, PermissionKind::inputMonitoring};
std::string_view toRaw(PermissionKind kind);
std::optional<PermissionKind> permissionKindFromRaw(std::string_view raw);

enum class PermissionStatus { granted, denied, notDetermined };

// The addresses of the other platform's settings panes, kept as the stored and shown
// identity of each permission.
struct SystemSettingsLink {
    static std::string url(PermissionKind kind);
    // What opening the address shows on Linux: how to grant the permission here, under a
    // heading that names it. Commands stand between backticks, each on a line of its own.
    static std::string linuxGuidanceTitle(PermissionKind kind);
    static std::string linuxGuidance(PermissionKind kind);
};

// The commands that grant input devices, as the guidance and the recovery sheet show them:
// the input group, the udev rule for /dev/uinput written where udev reads rules, the
// module loaded at every start (so that the rule holds after a restart), and the module
// loaded now with udev made to read the rule. Each fits a line of a laptop's screen.
inline constexpr std::string_view kInputGroupCommand = "sudo usermod -aG input $USER";
inline constexpr std::string_view kUinputRule = R"(KERNEL=="uinput", MODE="0660", GROUP="input")";
inline constexpr std::string_view kUinputRuleCommand =
    R"(echo 'KERNEL=="uinput", MODE="0660", GROUP="input"' | sudo tee /etc/udev/rules.d/60-uinput.rules)";
inline constexpr std::string_view kUinputModuleCommand = "echo uinput | sudo tee /etc/modules-load.d/uinput.conf";
inline constexpr std::string_view kUdevReloadCommand =
    "sudo modprobe uinput && sudo udevadm control --reload-rules && sudo udevadm trigger";

// How the machine answers. Every field is required.
struct PermissionProbes {
    std::function<PermissionStatus()> microphone;
    std::function<bool()> accessibilityTrusted;
    std::function<PermissionStatus()> inputMonitoring;
    // Turns the accessibility bus on (org.a11y.Status IsEnabled); false when unreachable.
    std::function<bool()> enableAccessibility;
    // Asks for input monitoring where something can be asked; true when granted.
    std::function<bool()> requestInputMonitoring;
    // Shows the settings address (on Linux: its guidance).
    std::function<void(const std::string& url)> openSettings;
    // Starts this program again once it has exited, and ends this process.
    std::function<void()> relaunch;
};

class PermissionsService {
public:
    static constexpr const char* attemptsKey = "inputMonitoring.grantAttempts";

    PermissionsService(PermissionProbes probes, platform::Defaults& defaults);

    // Empty until the first refresh().
    const std::map<PermissionKind, PermissionStatus>& statuses() const { return statuses_; }
    std::optional<PermissionStatus> status(PermissionKind kind) const;

    // Re-tests all three, each assignment announced; a granted input monitoring clears
    // the attempts counter.
    void refresh();
    void request(PermissionKind kind);
    // Input monitoring not granted and at least two attempts to grant it.
    bool needsInputMonitoringGuidance() const;
    // Clears the counter and relaunches (there is no stored decision to reset on Linux).
    void resetInputMonitoring();

    // After every assignment of a status.
    platform::Signal<PermissionKind, PermissionStatus>& changed() { return changed_; }

private:
    void assign(PermissionKind kind, PermissionStatus status);

    PermissionProbes probes_;
    platform::Defaults& defaults_;
    std::map<PermissionKind, PermissionStatus> statuses_;
    platform::Signal<PermissionKind, PermissionStatus> changed_;
};

}  // namespace voxelle
