#pragma once
// The first-run setup window without a window system: the seven steps, the header's dots
// and counter, the footer's Back, Skip and primary button, the one-second permission
// poll (acting only on the permissions step), the appearance choice, the permission
// rows, the translocation card, the model download's status block, the two shortcut
// cards with their recorders, the try-it field and the closing summary.
//
// Only one recorder is open at a time: while one card records, the other card's button
// is disabled, so every raise of the tap's suspension is lowered exactly once. A
// download button pressed while a preparation runs joins it instead of starting a second
// one into the same model folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Core/ModelDownloadManager.h"
#include "Voxelle/Core/Shell/Appearance.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Input/ShortcutValidator.h"
#include "Voxelle/Settings/SettingsKit.h"

namespace platform {
class Defaults;
class TaskScope;
}  // namespace platform

namespace voxelle {

class EventTapManager;
class ShortcutStore;
class TranscriptionEngine;

enum class WizardStep { welcome, appearance, permissions, model, shortcut, tryIt, done };
inline constexpr std::array<WizardStep, 7> allWizardSteps{WizardStep::welcome,  WizardStep::appearance,
                                                          WizardStep::permissions, WizardStep::model,
                                                          WizardStep::shortcut, WizardStep::tryIt,
                                                          WizardStep::done};
int rawValue(WizardStep step);
std::optional<WizardStep> wizardStepFromRaw(int raw);
std::optional<WizardStep> nextStep(WizardStep step);
std::optional<WizardStep> previousStep(WizardStep step);

namespace SetupTexts {
inline constexpr std::string_view windowTitle = "Voxelle Setup";
inline constexpr std::string_view brand = "Voxelle";
inline constexpr std::string_view back = "Back";
inline constexpr std::string_view skip = "Skip";
inline constexpr std::string_view getStarted = "Get started";
inline constexpr std::string_view startUsing = "Start using Voxelle";
inline constexpr std::string_view continueTitle = "Continue";
inline constexpr std::string_view welcomeTitle = "Welcome to Voxelle";
inline constexpr std::string_view welcomeBody =
    "Hold a shortcut, speak, and your words are typed into whatever app you're using \u2014 fully on your computer, "
    "nothing sent to the cloud.";
inline constexpr std::string_view appearanceTitle = "Choose your look";
inline constexpr std::string_view appearanceBody =
    "Voxelle can follow your desktop's appearance, or stay light or dark. Change it any time in Settings.";
inline constexpr std::string_view permissionsTitle = "Grant permissions";
inline constexpr std::string_view permissionsBody =
    "These let Voxelle hear your shortcut, hear your voice, and type the result. Everything stays on this computer.";
inline constexpr std::string_view translocationTitle = "Move Voxelle to Applications first";
inline constexpr std::string_view translocationBody =
    "It looks like the app is running straight from the download. The system won't remember permissions granted from "
    "here. This moves Voxelle into your Applications folder and reopens it from there \u2014 takes a second.";
inline constexpr std::string_view moveButton = "Move to Applications & Relaunch";
inline constexpr std::string_view openApplications = "Open Applications Folder";
inline constexpr std::string_view dragYourself =
    "Drag Voxelle in yourself, then open it from Applications and come back to this step.";
inline constexpr std::string_view guidance =
    "Pressed this already and it's still not on? On Linux this one needs a few commands and a new login \u2014 "
    "here's how to switch it on by hand, step by step.";
inline constexpr std::string_view grant = "Grant";
inline constexpr std::string_view showMeHow = "Show me how";
inline constexpr std::string_view granted = "Granted";
inline constexpr std::string_view notGranted = "Not granted";
inline constexpr std::string_view modelTitle = "Speech model";
inline constexpr std::string_view modelBody =
    "Voxelle uses Parakeet \u2014 fast, accurate, and fully on-device. You can add other engines like Whisper, for "
    "wider language coverage, later in Settings.";
inline constexpr std::string_view modelReady = "Model ready.";
inline constexpr std::string_view stalled = "Download stalled \u2014 nothing has arrived for a while.";
inline constexpr std::string_view retry = "Retry download";
inline constexpr std::string_view download = "Download model (about 1 GB)";
inline constexpr std::string_view failedPrefix = "Download failed: ";
inline constexpr std::string_view shortcutTitle = "Set your shortcut";
inline constexpr std::string_view shortcutBody =
    "Hold this to dictate, release to insert. You can change it any time in Settings.";
inline constexpr std::string_view noShortcut = "No shortcut set";
inline constexpr std::string_view change = "Change";
inline constexpr std::string_view mouseTitle = "Got a mouse with extra buttons?";
inline constexpr std::string_view mouseUnbound = "Optional \u2014 bind a side button and dictate without touching the keyboard.";
inline constexpr std::string_view mouseBound = "Mouse button bound. Click it to dictate.";
inline constexpr std::string_view setUpMouse = "Set up mouse shortcut";
inline constexpr std::string_view tryTitle = "Try it";
inline constexpr std::string_view hold = "Hold";
inline constexpr std::string_view sayWords = "and say a few words.";
inline constexpr std::string_view tryPlaceholder = "Your words will appear here\u2026";
inline constexpr std::string_view itWorks = "It works \u2014 you're dictating.";
inline constexpr std::string_view doneTitle = "You're all set";
inline constexpr std::string_view dictateWith = "Dictate with";
inline constexpr std::string_view engineLine = "Engine: Parakeet \u2014 on-device";
inline constexpr std::string_view menuBar = "Voxelle lives in your system tray. Open it any time from the tray icon.";
// Where the desktop has no system tray (stock GNOME), the panel is a window of its own.
inline constexpr std::string_view noTray =
    "Voxelle lives in a small window of its own. Open it any time from your desktop's list of open windows.";
inline constexpr std::string_view dictateCaption = "dictate";
inline constexpr std::string_view mouseCaption = "mouse";
}  // namespace SetupTexts

// What the setup window stands on; the program (or a test) fills it in.
struct SetupServices {
    // The step shown first: the welcome, or the step a relaunch from the setup window
    // asked to come back to.
    WizardStep firstStep = WizardStep::welcome;
    platform::Defaults* defaults = nullptr;
    platform::Clock* clock = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    PermissionsService* permissions = nullptr;
    ShortcutStore* shortcutStore = nullptr;
    EventTapManager* tapManager = nullptr;

    // The coordinator's published tap state and its start.
    std::function<bool()> tapRunning;
    std::function<void()> startIfPermitted;
    // Applies the stored appearance to every window.
    std::function<void()> applyAppearance;
    // Closes the setup window.
    std::function<void()> dismiss;

    // The Parakeet v3 models with the int8 encoder are in the toolkit's model folder.
    std::function<bool()> modelsOnDisk;
    // The Parakeet engine the model step prepares.
    std::function<std::shared_ptr<TranscriptionEngine>()> parakeet;
    // The toolkit's Parakeet v3 model folder, watched while downloading.
    std::filesystem::path modelFolder;
    // Free bytes handed to the manager; none: it measures them itself.
    std::optional<std::int64_t> availableBytes;
    // The host of the model hub the downloads come from.
    std::string modelHubHost;

    // Whether the program shows a tray icon (else its panel is a window of its own); none:
    // it does.
    std::function<bool()> trayIconShown;

    // The running program's path (for the translocation test).
    std::function<std::string()> programPath;
    // Moves the program to the Applications folder and relaunches; throws std::exception.
    std::function<void()> relocate;
    std::function<void()> openApplicationsFolder;
};

struct SetupHeaderState {
    // One per step: primaryToken up to the current step, surfaceContainerHighest after.
    std::vector<ColourToken> dots;
    std::string counter;
};

struct SetupFooterState {
    bool showBack = false;
    bool showSkip = false;
    PrimaryButtonState primary;
};

struct PermissionRowState {
    PermissionKind kind = PermissionKind::microphone;
    std::string name;
    std::string description;
    bool granted = false;
    // "checkmark.circle.fill" in green, or "circle.dashed" in onSurfaceVariantToken.
    std::string statusSymbol;
    std::string statusLabel;
    std::optional<std::string> guidance;
    enum class Action { none, grant, showMeHow };
    Action action = Action::grant;
    std::string actionTitle;
};

struct TranslocationCardState {
    bool shown = false;
    std::optional<std::string> error;
};

struct ModelStatusState {
    enum class Kind { ready, indeterminate, progress, stalled, insufficientSpace, failed, idle };
    Kind kind = Kind::idle;
    double fraction = 0;
    std::string percent;
    std::optional<std::string> speed;
    // The sentence in tertiaryToken (stalled, insufficientSpace, failed).
    std::string sentence;
    // The stall hint naming the hub's host.
    std::string hint;
    std::optional<std::string> buttonTitle;
};

struct ShortcutCardState {
    bool recording = false;
    std::optional<ShortcutChipsState> chips;
    // Keyboard card: shown when there are no chips. Mouse card: the title.
    std::string text;
    // Mouse card: the bound or unbound sentence.
    std::string detail;
    std::string buttonTitle;
    // False while the other card records.
    bool buttonEnabled = true;
};

struct TryItState {
    std::optional<ShortcutChipsState> hint;
    bool success = false;
};

class SetupModel {
public:
    static constexpr std::int64_t requiredBytes = 3'000'000'000;
    static constexpr std::int64_t expectedBytes = 1'000'000'000;
    static constexpr double pollSeconds = 1.0;
    static constexpr double focusDelaySeconds = 0.35;

    explicit SetupModel(SetupServices services);
    ~SetupModel();
    SetupModel(const SetupModel&) = delete;
    SetupModel& operator=(const SetupModel&) = delete;

    WizardStep step() const { return step_; }
    SetupHeaderState header() const;
    SetupFooterState footer() const;
    bool allPermissionsGranted() const;
    bool modelReady() const;

    void back();
    void advance();
    void finishRecording();
    // The window went away (closed by other means than the last step).
    void disappeared();

    // Appearance step.
    SegmentedState appearance() const;
    void chooseAppearance(const std::string& value);

    // Permissions step.
    std::vector<PermissionRowState> permissionRows() const;
    TranslocationCardState translocation() const;
    void grant(PermissionKind kind);
    void showMeHow();
    bool showingRecoverySheet() const { return showingHelp_; }
    PermissionsService& permissions() { return *s_.permissions; }
    void dismissRecoverySheet();
    void moveToApplications();
    void openApplicationsFolder();

    // Model step.
    ModelStatusState modelStatus() const;
    void startDownload();
    ModelDownloadManager& download() { return *download_; }

    // Shortcut step.
    std::optional<Shortcut> keyboardBinding() const;
    std::optional<Shortcut> mouseBinding() const;
    ShortcutCardState keyboardCard() const;
    ShortcutCardState mouseCard() const;
    void openKeyboardRecorder();
    void openMouseRecorder();
    bool recordingShortcut() const { return recordingShortcut_; }
    bool recordingMouse() const { return recordingMouse_; }
    std::optional<ShortcutValidationError> captureKeyboard(const Shortcut& shortcut);
    std::optional<ShortcutValidationError> captureMouse(const Shortcut& shortcut);

    // Try-it step.
    TryItState tryIt() const;
    const std::string& tryText() const { return tryText_; }
    void setTryText(std::string text);
    bool tryFieldFocused() const { return tryFieldFocused_; }
    void setTryFieldFocused(bool focused);
    // Done step: the "Dictate with" chips, when there is a dictation shortcut.
    std::optional<ShortcutChipsState> doneShortcut() const;
    // Done step: where the program lives on this desktop, the tray or a window.
    std::string_view whereItLives() const;

    // After every change of what the window shows.
    platform::Signal<>& changed() { return changed_; }

private:
    void setStep(WizardStep step);
    void tryItShown();
    void poll();
    void schedulePoll();
    std::optional<Shortcut> firstDictationShortcut() const;
    std::optional<ShortcutValidationError> validate(const Shortcut& shortcut) const;
    void openRecorder(bool mouse);
    void publish() { changed_.emit(); }

    SetupServices s_;
    WizardStep step_ = WizardStep::welcome;
    std::unique_ptr<ModelDownloadManager> download_;
    std::string tryText_;
    bool recordingShortcut_ = false;
    bool recordingMouse_ = false;
    bool suspended_ = false;
    std::optional<std::string> relocateError_;
    bool showingHelp_ = false;
    bool tryFieldFocused_ = false;
    bool preparing_ = false;
    platform::TimerHandle pollTimer_;
    platform::TimerHandle focusTimer_;
    std::vector<platform::Subscription> subscriptions_;
    platform::Signal<> changed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<platform::TaskScope> tasks_;
};

}  // namespace voxelle
