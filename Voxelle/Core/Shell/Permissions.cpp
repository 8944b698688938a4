/*
 * Tests and asks for the three permissions through injected probes, keeps the last status of each
 * in a map, and announces every assignment. refresh() re-probes all three, while request() differs
 * by kind. For the microphone it re-probes when the status is undetermined; for accessibility it
 * tries to switch the bus on; for input monitoring it counts the attempt in the defaults before
 * asking. That counter is cleared when input monitoring is granted or reset, and it drives
 * needsInputMonitoringGuidance(). SystemSettingsLink supplies the address handed to openSettings
 * and the Linux guidance text.
 */
#include "Voxelle/Core/Shell/Permissions.h"

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/Requirements.h"

namespace voxelle {

std::string_view toRaw(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "microphone";
        case PermissionKind::accessibility: return "accessibility";
        case PermissionKind::inputMonitoring: return "inputMonitoring";
    }
    // Reached only for a value outside the enumeration, which then reads as the microphone.
    return "microphone";
}

std::optional<PermissionKind> permissionKindFromRaw(std::string_view raw) {
    // Exact, case-sensitive match against the three raw names; any other string yields none.
    for (PermissionKind k : allPermissionKinds)
        if (toRaw(k) == raw) return k;
    return std::nullopt;
}

std::string SystemSettingsLink::url(PermissionKind kind) {
    // The pane's identifier is appended as the query. A value outside the enumeration gets the
    // bare base.
    std::string base = "x-apple.systempreferences:com.apple.preference.security?";
    switch (kind) {
        case PermissionKind::microphone: return base + "Privacy_Microphone";
        case PermissionKind::accessibility: return base + "Privacy_Accessibility";
        case PermissionKind::inputMonitoring: return base + "Privacy_ListenEvent";
    }
    return base;
}

std::string SystemSettingsLink::linuxGuidanceTitle(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "How to let Voxelle use the microphone";
        case PermissionKind::accessibility: return "How to switch on Accessibility for Voxelle";
        case PermissionKind::inputMonitoring: return "How to give Voxelle access to input devices";
    }
    return {};
}

std::string SystemSettingsLink::linuxGuidance(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone:
            return "Voxelle records from the default input device. Check that a microphone is connected and "
                   "chosen as the input in your sound settings, and that your user may use audio devices "
                   "(for example membership of the audio group).";
        case PermissionKind::accessibility:
            return "Voxelle reads the focused text field through the accessibility bus (AT-SPI) and types "
                   "through the X server. Turn on assistive technologies in your desktop's accessibility "
                   "settings, or run: gsettings set org.gnome.desktop.interface toolkit-accessibility true";
        case PermissionKind::inputMonitoring:
            // Each command stands on a line of its own after the sentence that leads to it, so
            // that no sentence is left open around one.
            return "The shortcuts read keyboards and mice through evdev and pass every key they do not use on "
                   "through /dev/uinput. Your user needs read access to /dev/input/event* and read-write access "
                   "to /dev/uinput. In a terminal, join the input group:"
                   "`" + std::string(kInputGroupCommand) + "`"
                   "Let that group use /dev/uinput with a udev rule in a file under /etc/udev/rules.d/:"
                   "`" + std::string(kUinputRuleCommand) + "`"
                   "Have the uinput module loaded at every start:"
                   "`" + std::string(kUinputModuleCommand) + "`"
                   "Load it now and make udev read the rule:"
                   "`" + std::string(kUdevReloadCommand) + "`"
                   "Then log out and log back in, so that the new group membership takes effect.";
    }
    return {};
}

namespace {
// Takes the probes by value and returns them so the check can run inside the constructor's
// initializer list, naming each function that is tested for emptiness.
PermissionProbes checkedProbes(PermissionProbes p) {
    requireAll("the permissions service", {
        {static_cast<bool>(p.microphone), "the microphone probe"},
        {static_cast<bool>(p.accessibilityTrusted), "the accessibility probe"},
        {static_cast<bool>(p.inputMonitoring), "the input monitoring probe"},
        {static_cast<bool>(p.enableAccessibility), "enabling accessibility"},
        {static_cast<bool>(p.requestInputMonitoring), "requesting input monitoring"},
        {static_cast<bool>(p.openSettings), "opening settings"},
        {static_cast<bool>(p.relaunch), "relaunching"},
    });
    return p;
}
}  // namespace

PermissionsService::PermissionsService(PermissionProbes probes, platform::Defaults& defaults)
    : probes_(checkedProbes(std::move(probes))), defaults_(defaults) {}

std::optional<PermissionStatus> PermissionsService::status(PermissionKind kind) const {
    auto it = statuses_.find(kind);
    if (it == statuses_.end()) return std::nullopt;
    return it->second;
}

void PermissionsService::assign(PermissionKind kind, PermissionStatus status) {
    // operator[] inserts or overwrites, and the signal fires after the map is updated, so a
    // listener calling status() sees the new value.
    statuses_[kind] = status;
    changed_.emit(kind, status);
}

void PermissionsService::refresh() {
    // Each refresh emits three signals, in the order microphone, accessibility, input monitoring.
    assign(PermissionKind::microphone, probes_.microphone());
    assign(PermissionKind::accessibility,
           probes_.accessibilityTrusted() ? PermissionStatus::granted : PermissionStatus::denied);
    assign(PermissionKind::inputMonitoring, probes_.inputMonitoring());
    // Denied or undetermined leaves the attempts counter as it is.
    if (statuses_[PermissionKind::inputMonitoring] == PermissionStatus::granted)
        platform::saveOrHold([&] { defaults_.remove(attemptsKey); });
}

void PermissionsService::request(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone:
            // Opening the default input is the only question there is; ask it again.
            if (status(kind) == PermissionStatus::notDetermined) {
                refresh();
                if (status(kind) == PermissionStatus::granted) return;
            }
            probes_.openSettings(SystemSettingsLink::url(kind));
            return;
        case PermissionKind::accessibility:
            // Switching the accessibility bus on is the grant: its row turns green now, and
            // only when it could not be switched on is the user shown how to do it.
            if (probes_.enableAccessibility()) {
                // The grant is re-probed rather than assumed, so a bus that was switched on but
                // still refuses reads as denied.
                assign(kind, probes_.accessibilityTrusted() ? PermissionStatus::granted : PermissionStatus::denied);
                return;
            }
            probes_.openSettings(SystemSettingsLink::url(kind));
            return;
        case PermissionKind::inputMonitoring:
            // The attempt is counted before asking: after the first request the counter is 1 and
            // after the second it is 2, which is when guidance starts.
            platform::saveOrHold([&] { defaults_.setInteger(attemptsKey, defaults_.integer(attemptsKey) + 1); });
            if (!probes_.requestInputMonitoring()) probes_.openSettings(SystemSettingsLink::url(kind));
            // The refresh after asking clears the counter at once when the request granted access.
            refresh();
            return;
    }
}

bool PermissionsService::needsInputMonitoringGuidance() const {
    const std::int64_t attempts = defaults_.integer(attemptsKey);
    // A granted status suppresses guidance whatever the count: 2 attempts while denied gives true,
    // 2 attempts once granted gives false. Before any refresh only the count decides.
    if (auto s = status(PermissionKind::inputMonitoring)) return *s != PermissionStatus::granted && attempts > 1;
    return attempts > 1;
}

void PermissionsService::resetInputMonitoring() {
    platform::saveOrHold([&] { defaults_.remove(attemptsKey); });
    // The counter is cleared first because relaunch ends this process.
    probes_.relaunch();
}

}  // namespace voxelle
