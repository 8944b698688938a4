/*
 * Connects the panel to the long-lived services in WindowsServices. Free helpers gather the
 * warning inputs and run the panel's actions, and PanelModel reads the current state from the
 * services each time a getter is called. Every service member may be absent, so each read tests it
 * and falls back to a neutral value: idle dictation, ready, no shortcuts, no update. Beyond its
 * TranscriptList, PanelModel keeps no state. Its constructor forwards the change signals of the
 * list, coordinator, permissions, updater and route into its one changed signal, for as long as
 * the model lives.
 */
#include "Voxelle/Windows/PanelModel.h"

#include "Platform/Core/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Input/LogiOptionsAgentMonitor.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Setup/UpdaterViewModel.h"

namespace voxelle {

WarningInputs warningInputs(const WindowsServices& s) {
    WarningInputs in;
    // With no permissions service, allGranted stays false, so the permissions warning shows.
    in.allGranted = s.permissions && allPermissionsGranted(*s.permissions);
    // Capturing counts only when the agent runs and the stored shortcuts include mouse bindings. A
    // missing callback or store means no agent warning.
    in.agentCapturing = s.agentRunning && s.agentRunning() && s.shortcutStore &&
                        LogiOptionsAgentMonitor::mouseBindingsExist(s.shortcutStore->all());
    // With no tapRunning callback the tap reads as running, so no shortcuts warning is raised.
    in.tapRunning = !s.tapRunning || s.tapRunning();
    // Access is denied only when the input-monitoring status is known and not granted. An unknown
    // status leaves it false, so a stopped tap then shows shortcutsDisabled instead of
    // inputAccess.
    if (s.permissions)
        if (const auto st = s.permissions->status(PermissionKind::inputMonitoring))
            in.inputAccessDenied = *st != PermissionStatus::granted;
    return in;
}

void runWarningAction(PanelWarning warning, const WindowsServices& s) {
    switch (warning) {
        case PanelWarning::permissions:
        case PanelWarning::inputAccess:
            if (s.openWindow) s.openWindow("onboarding");
            break;
        case PanelWarning::logiAgent:
            if (s.stopAgent) {
                // The status setter is copied into the completion, which may run after this call
                // returns, so the completion never refers back to `s`. The message is set only
                // when the stop succeeded.
                auto set = s.setStatusMessage;
                s.stopAgent([set](bool stopped) {
                    if (stopped && set) set(std::string(kLogiStoppedMessage));
                });
            }
            break;
        case PanelWarning::shortcutsDisabled:
            if (s.startIfPermitted) s.startIfPermitted();
            break;
    }
}

void openMainWindow(const WindowsServices& s, const DetailRoute& route) {
    // Navigating before opening means the window appears already on the route.
    if (s.route) s.route->navigate(route);
    if (s.openWindow) s.openWindow("main");
}

void toggleDictation(const WindowsServices& s) {
    if (s.toggleDictation) s.toggleDictation();
    // Both callbacks are optional and run independently; the deadline moves even when no toggle
    // callback exists.
    if (s.rescheduleDeadline) s.rescheduleDeadline();
}

// list_ gets the shared store and the main queue, so with a queue its changes reach changed_ on
// the main thread.
PanelModel::PanelModel(const WindowsServices& services) : s_(services), list_(services.store, services.mainQueue) {
    subscriptions_.push_back(list_.changed().connect([this] { changed_.emit(); }));
    if (s_.coordinatorChanged) subscriptions_.push_back(s_.coordinatorChanged->connect([this] { changed_.emit(); }));
    if (s_.permissions)
        subscriptions_.push_back(
            s_.permissions->changed().connect([this](const PermissionKind&, const PermissionStatus&) { changed_.emit(); }));
    if (s_.updater) subscriptions_.push_back(s_.updater->changed().connect([this] { changed_.emit(); }));
    if (s_.route) subscriptions_.push_back(s_.route->changed().connect([this](const DetailRoute&) { changed_.emit(); }));
}

PanelModel::~PanelModel() = default;

std::string PanelModel::dictateLabel() const {
    const DictationState st = s_.dictationState ? s_.dictationState() : DictationState::idle();
    switch (st.kind) {
        case DictationState::Kind::recording: return "Listening\u2026";
        case DictationState::Kind::idle: return "Click to Dictate";
        case DictationState::Kind::transcribing: return "Transcribing\u2026";
        case DictationState::Kind::inserting: return "Inserting\u2026";
    }
    // Reached only for a kind outside the four enumerators.
    return {};
}

std::string PanelModel::engineName() const {
    // Without stored defaults, the non-whisper engine is named.
    return s_.defaults && whisperChosen(*s_.defaults) ? "Whisper \u2014 on-device" : "Parakeet \u2014 on-device";
}

std::string PanelModel::engineLine() const { return "Engine: " + engineName(); }

std::optional<ShortcutChipsState> PanelModel::primaryChips() const {
    if (!s_.shortcutStore) return std::nullopt;
    if (const auto p = primaryShortcut(*s_.shortcutStore)) return ShortcutChipsState::make(*p, PanelTexts::toggleCaption);
    return std::nullopt;
}

std::optional<ShortcutChipsState> PanelModel::cancelChips() const {
    // The chips row exists only with a primary shortcut.
    if (!s_.shortcutStore || !primaryShortcut(*s_.shortcutStore)) return std::nullopt;
    if (const auto c = cancelShortcut(*s_.shortcutStore)) return ShortcutChipsState::make(*c, PanelTexts::cancelCaption);
    return std::nullopt;
}

std::vector<WarningBannerState> PanelModel::warnings() const {
    std::vector<WarningBannerState> out;
    // The banners follow panelWarnings' order and are recomputed from the services on every call.
    for (PanelWarning w : panelWarnings(warningInputs(s_))) out.push_back(warningBanner(w));
    return out;
}

bool PanelModel::updateAvailable() const { return s_.updater && s_.updater->updateAvailable(); }

std::string PanelModel::updateBanner() const {
    return updateBannerText(s_.updater ? s_.updater->availableVersion() : std::nullopt);
}

std::vector<PanelMenuItem> PanelModel::menu() const {
    using A = PanelMenuItem::Action;
    // Only Check for Updates can be disabled, and only Quit has a divider before it. The panel
    // view's menu walks these items in this order when it re-enables actions, so the list must
    // keep its order.
    const bool canCheck = s_.updater && s_.updater->canCheckForUpdates();
    return {{A::history, "History\u2026", true, false},         {A::settings, "Settings\u2026", true, false},
            {A::welcome, "Welcome\u2026", true, false},         {A::checkForUpdates, "Check for Updates\u2026", canCheck, false},
            {A::audioDebug, "Audio Debug\u2026", true, false},  {A::reportProblem, kReportProblemTitle, true, false},
            {A::quit, "Quit Voxelle", true, true}};
}

StatusBadgeState PanelModel::badge() const {
    const DictationState st = s_.dictationState ? s_.dictationState() : DictationState::idle();
    return statusBadge(st, s_.readiness ? s_.readiness() : DictationReadiness::ready);
}

DictateButtonState PanelModel::dictateButton() const {
    return voxelle::dictateButton(s_.dictationState ? s_.dictationState() : DictationState::idle());
}

float PanelModel::level() const { return s_.audioLevel ? s_.audioLevel() : 0.0f; }

PanelFooterState PanelModel::footer() const {
    return panelFooter(s_.frontmostAppName ? s_.frontmostAppName() : std::nullopt,
                       s_.dictationState ? s_.dictationState() : DictationState::idle(),
                       s_.readiness ? s_.readiness() : DictationReadiness::ready);
}

std::vector<RecentRow> PanelModel::recent() const {
    // Relative times in the rows are measured from the injected clock when there is one, else from
    // the system clock.
    const auto now = s_.clock ? s_.clock->wallNow() : std::chrono::system_clock::now();
    return recentRows(list_.records(), now, s_.locale);
}

void PanelModel::openApp() { openMainWindow(s_, DetailRoute::home()); }
void PanelModel::openSettings() { openMainWindow(s_, DetailRoute::settingsIndex()); }
void PanelModel::viewAllHistory() { openMainWindow(s_, DetailRoute::history()); }

void PanelModel::checkForUpdates() {
    if (s_.updater) s_.updater->checkForUpdates();
}

void PanelModel::choose(PanelMenuItem::Action action) {
    using A = PanelMenuItem::Action;
    switch (action) {
        case A::history: openMainWindow(s_, DetailRoute::history()); break;
        case A::settings: openMainWindow(s_, DetailRoute::settingsIndex()); break;
        case A::welcome:
            if (s_.openWindow) s_.openWindow("onboarding");
            break;
        case A::checkForUpdates:
            // canCheckForUpdates is tested again when the item is chosen, not only when the menu's
            // enabled states were set.
            if (s_.updater && s_.updater->canCheckForUpdates()) s_.updater->checkForUpdates();
            break;
        case A::audioDebug:
            if (s_.openWindow) s_.openWindow("audio-debug");
            break;
        case A::reportProblem:
            if (s_.reportProblem) s_.reportProblem();
            break;
        case A::quit:
            if (s_.quit) s_.quit();
            break;
    }
}

void PanelModel::dictate() { toggleDictation(s_); }
void PanelModel::warningAction(PanelWarning warning) { runWarningAction(warning, s_); }

}  // namespace voxelle
