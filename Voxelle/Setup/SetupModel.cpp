/*
 * Drives the setup wizard. It holds the current step and the progress of recording, downloading
 * and relocating, and builds each card's state from the services when asked. Every change ends in
 * publish(). The download manager's and permissions' signals republish too. A repeating poll timer
 * and a focus timer post their work onto the main queue; that work is skipped once the weak
 * pointer to alive_ can no longer be locked. Opening a recorder suspends the event tap, and
 * finishRecording() resumes it. That happens on capture, on leaving a step, on disappearance and
 * in the destructor. Advancing past the last step stores the onboarding flag and dismisses the
 * window.
 */
#include "Voxelle/Setup/SetupModel.h"

#include <cstdio>
#include <stdexcept>

#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/ShortcutStore.h"

namespace voxelle {

namespace {

// The defaults key set to true when the wizard finishes.
constexpr const char* kOnboardingComplete = "onboardingComplete";
constexpr std::string_view kTranslocation = "/AppTranslocation/";
constexpr std::string_view kCheck = "checkmark.circle.fill";

struct PermissionTexts {
    PermissionKind kind;
    std::string_view name;
    std::string_view description;
};
// The order of these entries is the order of the permission rows.
constexpr PermissionTexts kPermissionTexts[] = {
    {PermissionKind::microphone, "Microphone", "Hears your voice while you dictate. Audio never leaves this computer."},
    {PermissionKind::accessibility, "Accessibility", "Types the finished text into whichever app you're using."},
    {PermissionKind::inputMonitoring, "Input Devices",
     "Listens for your push-to-talk shortcut or mouse button, even when another app is in front."},
};

bool isMouse(const Shortcut& s) { return s.trigger.kind == Shortcut::TriggerKind::mouseButton; }

// Output longer than 255 characters is cut short by snprintf, which still ends it with a null
// character. For example, format("%.0f%%", 42.4) gives "42%".
std::string format(const char* pattern, double value) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

// A step's raw value is its enumerator's integer value.
int rawValue(WizardStep step) { return static_cast<int>(step); }

std::optional<WizardStep> wizardStepFromRaw(int raw) {
    // A raw value outside 0 to allWizardSteps.size() − 1 has no step.
    if (raw < 0 || raw >= static_cast<int>(allWizardSteps.size())) return std::nullopt;
    return static_cast<WizardStep>(raw);
}

// Stepping past either end gives nullopt: from raw 0, the previous step is −1, which has no step.
std::optional<WizardStep> nextStep(WizardStep step) { return wizardStepFromRaw(rawValue(step) + 1); }
std::optional<WizardStep> previousStep(WizardStep step) { return wizardStepFromRaw(rawValue(step) - 1); }

SetupModel::SetupModel(SetupServices services) : s_(std::move(services)) {
    // These services are required, and a missing one throws invalid_argument. The other services
    // are optional and are checked at each use.
    if (!s_.defaults || !s_.clock || !s_.mainQueue || !s_.permissions || !s_.shortcutStore)
        throw std::invalid_argument("SetupModel needs the defaults, clock, main queue, permissions and shortcuts");
    step_ = s_.firstStep;
    download_ = std::make_unique<ModelDownloadManager>(*s_.mainQueue, *s_.clock);
    tasks_ = std::make_unique<platform::TaskScope>(*s_.mainQueue);
    // Download phase and speed changes, and permission changes, all republish so the model step
    // and permission rows stay current.
    subscriptions_.push_back(download_->phaseChanged().connect([this](const ModelDownloadManager::Phase&) { publish(); }));
    subscriptions_.push_back(download_->speedChanged().connect([this](const std::optional<std::string>&) { publish(); }));
    subscriptions_.push_back(
        s_.permissions->changed().connect([this](const PermissionKind&, const PermissionStatus&) { publish(); }));
    // Starts the poll loop, which keeps rescheduling itself for the model's lifetime.
    schedulePoll();
}

SetupModel::~SetupModel() {
    *alive_ = false;
    // Both timers are cancelled before the subscriptions and tasks are torn down, so none of them
    // fires into a half-destroyed model.
    pollTimer_.cancel();
    focusTimer_.cancel();
    subscriptions_.clear();
    tasks_.reset();
    // If a recorder was still open, the event tap is resumed so it is not left suspended.
    if (suspended_ && s_.tapManager) s_.tapManager->resume();
}

// --- shell -------------------------------------------------------------------------

SetupHeaderState SetupModel::header() const {
    SetupHeaderState h;
    for (WizardStep s : allWizardSteps)
        h.dots.push_back(rawValue(s) <= rawValue(step_) ? ColourToken::primaryToken
                                                        : ColourToken::surfaceContainerHighest);
    // For step_ at raw 1 this reads "Step 2 of N", where N is allWizardSteps.size().
    h.counter = "Step " + std::to_string(rawValue(step_) + 1) + " of " + std::to_string(allWizardSteps.size());
    return h;
}

SetupFooterState SetupModel::footer() const {
    SetupFooterState f;
    // Back is hidden on the step with raw value 0.
    f.showBack = previousStep(step_).has_value();
    f.showSkip = step_ == WizardStep::shortcut || step_ == WizardStep::tryIt;
    f.primary.title = std::string(step_ == WizardStep::welcome ? SetupTexts::getStarted
                                  : step_ == WizardStep::done  ? SetupTexts::startUsing
                                                               : SetupTexts::continueTitle);
    // Continue waits for every permission on the permissions step and for the model on the model
    // step. It is always enabled on the other steps.
    f.primary.enabled = step_ == WizardStep::permissions ? allPermissionsGranted()
                        : step_ == WizardStep::model     ? modelReady()
                                                         : true;
    return f;
}

bool SetupModel::allPermissionsGranted() const {
    for (PermissionKind k : allPermissionKinds)
        if (s_.permissions->status(k) != PermissionStatus::granted) return false;
    return true;
}

bool SetupModel::modelReady() const {
    if (download_->phase().kind == ModelDownloadManager::Phase::Kind::ready) return true;
    // A model already on disk counts as ready whatever the download phase is.
    return s_.modelsOnDisk && s_.modelsOnDisk();
}

void SetupModel::setStep(WizardStep step) {
    // Returns early on the same step, so tryItShown() runs only when the try-it step is entered.
    if (step == step_) return;
    step_ = step;
    if (step_ == WizardStep::tryIt) tryItShown();
    publish();
}

void SetupModel::back() {
    const auto previous = previousStep(step_);
    if (!previous) return;
    // Leaving a step while recording ends the recording first, so the event tap resumes.
    if (recordingShortcut_ || recordingMouse_) finishRecording();
    setStep(*previous);
}

void SetupModel::advance() {
    if (recordingShortcut_ || recordingMouse_) finishRecording();
    if (step_ == WizardStep::done) {
        // On the done step, the flag is saved and the window dismissed; the step itself does not
        // change.
        platform::saveOrHold([&] { s_.defaults->setBool(kOnboardingComplete, true); });
        if (s_.dismiss) s_.dismiss();
        return;
    }
    // On any step other than done, the model moves to the next step.
    setStep(*nextStep(step_));
}

void SetupModel::finishRecording() {
    // The tap is resumed only if this model suspended it.
    if (suspended_ && s_.tapManager) s_.tapManager->resume();
    suspended_ = false;
    recordingShortcut_ = false;
    recordingMouse_ = false;
    publish();
}

void SetupModel::disappeared() {
    if (recordingShortcut_ || recordingMouse_) finishRecording();
}

void SetupModel::schedulePoll() {
    // Only a weak reference to alive_ is captured, so the model's lifetime is checked instead of
    // being extended.
    std::weak_ptr<bool> alive = alive_;
    pollTimer_ = s_.clock->schedule(platform::fromSeconds(pollSeconds), [this, alive] {
        // The clock fires on its own thread in the program: the tick runs on the main queue.
        s_.mainQueue->post([this, alive] {
            if (!alive.lock()) return;
            poll();
            // The next tick is scheduled only after this one has run on the main queue, so ticks
            // never overlap.
            schedulePoll();
        });
    });
}

void SetupModel::poll() {
    // Permissions are refreshed only on the permissions step. The loop still reschedules on other
    // steps.
    if (step_ != WizardStep::permissions) return;
    s_.permissions->refresh();
    // Once every permission is granted and the tap is not running, it is started without waiting
    // for a relaunch.
    if (allPermissionsGranted() && s_.tapRunning && !s_.tapRunning() && s_.startIfPermitted) s_.startIfPermitted();
    publish();
}

// --- appearance --------------------------------------------------------------------

SegmentedState SetupModel::appearance() const {
    SegmentedState st;
    st.options = {{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}};
    // An unset appearance reads as "system".
    st.selection = s_.defaults->string(kAppearanceKey).value_or("system");
    return st;
}

void SetupModel::chooseAppearance(const std::string& value) {
    const std::string before = s_.defaults->string(kAppearanceKey).value_or("system");
    platform::saveOrHold([&] { s_.defaults->setString(kAppearanceKey, value); });
    // The value is always saved, but applyAppearance runs only when the choice actually changed.
    if (value != before && s_.applyAppearance) s_.applyAppearance();
    publish();
}

// --- permissions -------------------------------------------------------------------

std::vector<PermissionRowState> SetupModel::permissionRows() const {
    std::vector<PermissionRowState> rows;
    // Asked once per call and used for the input-monitoring row.
    const bool guidance = s_.permissions->needsInputMonitoringGuidance();
    for (const auto& t : kPermissionTexts) {
        PermissionRowState r;
        r.kind = t.kind;
        r.name = std::string(t.name);
        r.description = std::string(t.description);
        r.granted = s_.permissions->status(t.kind) == PermissionStatus::granted;
        r.statusSymbol = r.granted ? std::string(kCheck) : "circle.dashed";
        r.statusLabel = std::string(r.granted ? SetupTexts::granted : SetupTexts::notGranted);
        // Only the input-monitoring row can carry guidance, and only when the permissions service
        // says it is needed.
        const bool help = t.kind == PermissionKind::inputMonitoring && guidance;
        if (help) r.guidance = std::string(SetupTexts::guidance);
        // A granted row has no action. An ungranted row with guidance offers showMeHow; any other
        // ungranted row offers grant.
        if (r.granted) {
            r.action = PermissionRowState::Action::none;
        } else if (help) {
            r.action = PermissionRowState::Action::showMeHow;
            r.actionTitle = std::string(SetupTexts::showMeHow);
        } else {
            r.action = PermissionRowState::Action::grant;
            r.actionTitle = std::string(SetupTexts::grant);
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

TranslocationCardState SetupModel::translocation() const {
    TranslocationCardState c;
    // Shown only when a programPath callback exists and the path contains kTranslocation.
    c.shown = s_.programPath && s_.programPath().find(kTranslocation) != std::string::npos;
    c.error = relocateError_;
    return c;
}

void SetupModel::grant(PermissionKind kind) {
    s_.permissions->request(kind);
    publish();
}

void SetupModel::showMeHow() {
    showingHelp_ = true;
    publish();
}

void SetupModel::dismissRecoverySheet() {
    showingHelp_ = false;
    publish();
}

void SetupModel::moveToApplications() {
    // The previous error is cleared and published before trying, so an old message is gone while
    // relocating.
    relocateError_.reset();
    publish();
    try {
        // A missing relocate callback is reported like a failed move, with its own message.
        if (!s_.relocate) throw std::runtime_error("The app can't be moved from here.");
        s_.relocate();
    } catch (const std::exception& e) {
        relocateError_ = e.what();
        publish();
    }
}

void SetupModel::openApplicationsFolder() {
    if (s_.openApplicationsFolder) s_.openApplicationsFolder();
}

// --- model -------------------------------------------------------------------------

ModelStatusState SetupModel::modelStatus() const {
    using K = ModelDownloadManager::Phase::Kind;
    ModelStatusState m;
    const auto& phase = download_->phase();
    // This check comes before the phase, so a model already on disk shows ready even while the
    // phase is idle or failed.
    if (modelReady()) {
        m.kind = ModelStatusState::Kind::ready;
        return m;
    }
    switch (phase.kind) {
        case K::downloading:
            m.fraction = phase.fraction;
            // A fraction of 0 shows an indeterminate bar. A fraction of 0.374 shows "37%" with the
            // speed text.
            if (phase.fraction > 0) {
                m.kind = ModelStatusState::Kind::progress;
                m.percent = format("%.0f%%", phase.fraction * 100);
                m.speed = download_->speedDescription();
            } else {
                m.kind = ModelStatusState::Kind::indeterminate;
            }
            return m;
        case K::stalled:
            m.kind = ModelStatusState::Kind::stalled;
            m.fraction = phase.fraction;
            m.sentence = std::string(SetupTexts::stalled);
            m.hint = "Some networks block " + s_.modelHubHost +
                     ", where the speech model is hosted. If you're on a work or school network, or a VPN, that's "
                     "the usual cause.";
            m.buttonTitle = std::string(SetupTexts::retry);
            return m;
        case K::insufficientSpace:
            m.kind = ModelStatusState::Kind::insufficientSpace;
            m.sentence = format(
                "Not enough free disk space \u2014 about %.0f GB free is needed while the model downloads and unpacks.",
                static_cast<double>(phase.requiredBytes) / 1e9);
            m.buttonTitle = std::string(SetupTexts::download);
            return m;
        case K::failed:
            m.kind = ModelStatusState::Kind::failed;
            m.sentence = std::string(SetupTexts::failedPrefix) + phase.message;
            m.buttonTitle = std::string(SetupTexts::download);
            return m;
        case K::idle:
        // A ready phase is already handled by modelReady() above, so it lands here only for
        // completeness, together with idle.
        case K::ready: break;
    }
    m.kind = ModelStatusState::Kind::idle;
    m.buttonTitle = std::string(SetupTexts::download);
    return m;
}

void SetupModel::startDownload() {
    // A preparation already running is joined: its phase is what the step shows.
    if (preparing_ || !s_.parakeet) return;
    std::shared_ptr<TranscriptionEngine> engine = s_.parakeet();
    // A null engine leaves preparing_ false, so a later call can try again.
    if (!engine) return;
    preparing_ = true;
    std::optional<std::filesystem::path> watch;
    // With an empty model folder, nothing is watched.
    if (!s_.modelFolder.empty()) watch = s_.modelFolder;
    tasks_->spawn(download_->prepare(std::move(engine), requiredBytes, s_.availableBytes, watch, expectedBytes),
                  [this](platform::Outcome<void>) {
                      // Cleared whatever the outcome, so a failed or stalled preparation can be
                      // started again.
                      preparing_ = false;
                      publish();
                  });
    // Publishes at once, so the view reflects the preparation before the first phase change
    // arrives.
    publish();
}

// --- shortcuts ---------------------------------------------------------------------

std::optional<Shortcut> SetupModel::keyboardBinding() const {
    for (const auto& s : s_.shortcutStore->shortcuts(ShortcutAction::dictation))
        if (!isMouse(s)) return s;
    return std::nullopt;
}

std::optional<Shortcut> SetupModel::mouseBinding() const {
    for (const auto& s : s_.shortcutStore->shortcuts(ShortcutAction::dictation))
        if (isMouse(s)) return s;
    return std::nullopt;
}

std::optional<Shortcut> SetupModel::firstDictationShortcut() const {
    const auto list = s_.shortcutStore->shortcuts(ShortcutAction::dictation);
    // With no dictation shortcut at all there is no hint and no done-step shortcut.
    if (list.empty()) return std::nullopt;
    return list.front();
}

ShortcutCardState SetupModel::keyboardCard() const {
    ShortcutCardState c;
    c.recording = recordingShortcut_;
    if (const auto k = keyboardBinding())
        c.chips = ShortcutChipsState::make(*k, SetupTexts::dictateCaption);
    else
        c.text = std::string(SetupTexts::noShortcut);
    c.buttonTitle = std::string(SetupTexts::change);
    // Each card's button is disabled while the other card's recorder is open.
    c.buttonEnabled = !recordingMouse_;
    return c;
}

ShortcutCardState SetupModel::mouseCard() const {
    ShortcutCardState c;
    c.recording = recordingMouse_;
    c.text = std::string(SetupTexts::mouseTitle);
    const auto m = mouseBinding();
    c.detail = std::string(m ? SetupTexts::mouseBound : SetupTexts::mouseUnbound);
    if (m) c.chips = ShortcutChipsState::make(*m, SetupTexts::mouseCaption);
    c.buttonTitle = std::string(m ? SetupTexts::change : SetupTexts::setUpMouse);
    c.buttonEnabled = !recordingShortcut_;
    return c;
}

void SetupModel::openRecorder(bool mouse) {
    if (recordingShortcut_ || recordingMouse_) return;  // one recorder at a time
    if (s_.tapManager) {
        s_.tapManager->suspend();
        // suspended_ records that this model paused the tap, so only this model resumes it.
        suspended_ = true;
    }
    (mouse ? recordingMouse_ : recordingShortcut_) = true;
    publish();
}

void SetupModel::openKeyboardRecorder() { openRecorder(false); }
void SetupModel::openMouseRecorder() { openRecorder(true); }

std::optional<ShortcutValidationError> SetupModel::validate(const Shortcut& shortcut) const {
    // Checked against every shortcut in the store, for the dictation action.
    return ShortcutValidator::validate(shortcut, ShortcutAction::dictation, s_.shortcutStore->all());
}

std::optional<ShortcutValidationError> SetupModel::captureKeyboard(const Shortcut& shortcut) {
    // On a validation error the recorder stays open, so the user can try another shortcut.
    if (const auto error = validate(shortcut)) return error;
    // The dictation list is replaced by this one shortcut, so any other dictation binding,
    // including a mouse one, is dropped.
    platform::saveOrHold([&] { s_.shortcutStore->set({shortcut}, ShortcutAction::dictation); });
    finishRecording();
    return std::nullopt;
}

std::optional<ShortcutValidationError> SetupModel::captureMouse(const Shortcut& shortcut) {
    if (const auto error = validate(shortcut)) return error;
    // A mouse binding is appended to the existing list, so the keyboard binding is kept.
    auto list = s_.shortcutStore->shortcuts(ShortcutAction::dictation);
    list.push_back(shortcut);
    platform::saveOrHold([&] { s_.shortcutStore->set(std::move(list), ShortcutAction::dictation); });
    finishRecording();
    return std::nullopt;
}

// --- try it and done ---------------------------------------------------------------

void SetupModel::tryItShown() {
    // Starts the tap if it is not running, so the try-it field can receive dictation.
    if (s_.tapRunning && !s_.tapRunning() && s_.startIfPermitted) s_.startIfPermitted();
    // An earlier focus timer is cancelled, so only the latest entry into the step gives focus.
    focusTimer_.cancel();
    std::weak_ptr<bool> alive = alive_;
    focusTimer_ = s_.clock->schedule(platform::fromSeconds(focusDelaySeconds), [this, alive] {
        s_.mainQueue->post([this, alive] {
            // Focus is given only if the model is still alive and still on the try-it step when
            // the delay ends.
            if (!alive.lock() || step_ != WizardStep::tryIt) return;
            setTryFieldFocused(true);
        });
    });
}

TryItState SetupModel::tryIt() const {
    TryItState t;
    if (const auto first = firstDictationShortcut()) t.hint = ShortcutChipsState::make(*first, SetupTexts::dictateCaption);
    // Any text in the field counts as success.
    t.success = !tryText_.empty();
    return t;
}

void SetupModel::setTryText(std::string text) {
    // The same text again publishes nothing.
    if (text == tryText_) return;
    tryText_ = std::move(text);
    publish();
}

void SetupModel::setTryFieldFocused(bool focused) {
    if (focused == tryFieldFocused_) return;
    tryFieldFocused_ = focused;
    publish();
}

std::string_view SetupModel::whereItLives() const {
    // Without a trayIconShown callback the tray is assumed present. noTray is used only when the
    // callback returns false.
    return !s_.trayIconShown || s_.trayIconShown() ? SetupTexts::menuBar : SetupTexts::noTray;
}

std::optional<ShortcutChipsState> SetupModel::doneShortcut() const {
    // The same first dictation shortcut that the try-it hint shows.
    if (const auto first = firstDictationShortcut()) return ShortcutChipsState::make(*first, SetupTexts::dictateCaption);
    return std::nullopt;
}

}  // namespace voxelle
