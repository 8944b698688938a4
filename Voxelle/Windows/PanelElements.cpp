/*
 * Turns dictation state, readiness, permission facts and stored shortcuts into the plain values
 * that the panel and the Home page draw: warning banners, the dictate button, the status badge,
 * the footer and the update text. Every function is free and keeps no state, so the same inputs
 * always give the same value and callers can recompute them on each refresh. The warning functions
 * share one WarningInputs. panelWarnings lists every warning that holds, while homeWarning picks
 * the single most pressing one.
 */
#include "Voxelle/Windows/PanelElements.h"

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Settings/SettingsKit.h"

namespace voxelle {

// Each warning maps to its message and the title of its action button. A value outside the four
// enumerators falls through to an empty state.
WarningBannerState warningBanner(PanelWarning warning) {
    switch (warning) {
        case PanelWarning::permissions: return {warning, "Permissions needed to dictate.", "Set up"};
        case PanelWarning::logiAgent: return {warning, "Logi Options+ is capturing your mouse buttons.", "Stop"};
        case PanelWarning::shortcutsDisabled: return {warning, "Shortcuts are disabled.", "Enable"};
        case PanelWarning::inputAccess: return {warning, "Voxelle needs access to input devices.", "Set up"};
    }
    return {};
}

std::vector<PanelWarning> panelWarnings(const WarningInputs& in) {
    std::vector<PanelWarning> out;
    if (!in.allGranted) out.push_back(PanelWarning::permissions);
    if (in.agentCapturing) out.push_back(PanelWarning::logiAgent);
    // A stopped tap adds exactly one entry, so at most three warnings come back. For example,
    // missing permissions plus a stopped tap with input access denied gives permissions, then
    // inputAccess.
    if (!in.tapRunning)
        out.push_back(in.inputAccessDenied ? PanelWarning::inputAccess : PanelWarning::shortcutsDisabled);
    return out;
}

std::optional<PanelWarning> homeWarning(const WarningInputs& in) {
    // Input access outranks permissions only while the tap is stopped. With the tap running, a
    // denied input access raises no warning of its own here.
    if (!in.tapRunning && in.inputAccessDenied) return PanelWarning::inputAccess;
    if (!in.allGranted) return PanelWarning::permissions;
    if (!in.tapRunning) return PanelWarning::shortcutsDisabled;
    if (in.agentCapturing) return PanelWarning::logiAgent;
    return std::nullopt;
}

DictateButtonState dictateButton(DictationState state) {
    DictateButtonState b;
    b.recording = state.isRecording();
    b.symbol = b.recording ? "stop.fill" : "mic.fill";
    b.accessibilityLabel = b.recording ? "Stop dictation" : "Start dictation";
    b.scale = b.recording ? DictateSpring::recordingScale : 1.0;
    b.shadowOpacity = b.recording ? 0.5 : 0.2;
    b.shadowRadius = b.recording ? 30 : 12;
    return b;
}

StatusBadgeState statusBadge(DictationState state, DictationReadiness readiness) {
    StatusBadgeState s;
    std::string_view label;
    switch (state.kind) {
        case DictationState::Kind::recording:
            s.dot = ColourToken::primaryToken;
            label = "Recording";
            break;
        case DictationState::Kind::transcribing:
            s.dot = ColourToken::secondaryToken;
            label = "Transcribing";
            break;
        case DictationState::Kind::inserting:
            s.dot = ColourToken::secondaryToken;
            label = "Inserting";
            break;
        case DictationState::Kind::idle: {
            s.dot = ColourToken::tertiaryToken;
            // Only the idle badge can turn green, and only when ready. Its label then comes from
            // readinessText rather than from the state.
            s.green = readiness == DictationReadiness::ready;
            s.label = kitLabel(readinessText(readiness));
            return s;
        }
    }
    s.label = kitLabel(label);
    return s;
}

std::string readinessText(DictationReadiness readiness) {
    switch (readiness) {
        case DictationReadiness::ready: return "Ready to transcribe";
        case DictationReadiness::wrongLocation: return "Move to Applications";
        case DictationReadiness::permissionsMissing: return "Permissions needed";
        case DictationReadiness::modelMissing: return "Model not downloaded";
        case DictationReadiness::shortcutsDisabled: return "Shortcuts disabled";
    }
    return "Ready to transcribe";
}

PanelFooterState panelFooter(const std::optional<std::string>& appName, DictationState state,
                             DictationReadiness readiness) {
    // Readiness wins over the app name. Idle with the model missing shows that reason even when a
    // frontmost app is known, while transcribing with an app shows the auto-insert prefix and the
    // name.
    if (state.isIdle() && readiness != DictationReadiness::ready) return {std::nullopt, readinessText(readiness)};
    if (appName) return {std::string("Auto-insert into "), *appName};
    return {std::nullopt, "Ready"};
}

std::string updateBannerText(const std::optional<std::string>& version) {
    return version ? "Update available: " + *version : std::string("Update available");
}

bool allPermissionsGranted(const PermissionsService& permissions) {
    // status gives an optional here, so a kind with no known status compares unequal to granted
    // and counts as not granted.
    for (PermissionKind k : allPermissionKinds)
        if (permissions.status(k) != PermissionStatus::granted) return false;
    return true;
}

bool whisperChosen(const platform::Defaults& defaults) {
    // A missing engine key compares unequal to "whisper", so the other engine is what an unset
    // store means.
    return defaults.string("transcriptionEngine") == std::optional<std::string>("whisper");
}

std::optional<Shortcut> primaryShortcut(const ShortcutStore& store) {
    // The lists are tried in this order, and the first shortcut of the first non-empty list wins.
    // Later lists are not read once one matches.
    for (ShortcutAction a : {ShortcutAction::dictation, ShortcutAction::dictationToggle, ShortcutAction::dictationHold}) {
        const auto list = store.shortcuts(a);
        if (!list.empty()) return list.front();
    }
    return std::nullopt;
}

std::optional<Shortcut> cancelShortcut(const ShortcutStore& store) {
    const auto list = store.shortcuts(ShortcutAction::cancel);
    if (list.empty()) return std::nullopt;
    return list.front();
}

}  // namespace voxelle
