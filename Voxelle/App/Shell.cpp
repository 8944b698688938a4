/*
 * Hosts one Program on the Qt desktop. The constructor wires the X window manager's hooks, builds
 * the Program from the options and the desktop ends, forwards the session's signals into it, sets
 * up the permission probes and registers a factory for each window by identifier. launch() then
 * adds the fonts, the appearance, the Ctrl+, filter, the tray or tray-less panel and the setup
 * window, and the event loop runs. shutdown() stops the input tap and the HID listener and gives
 * back the clipboard, once. The service records handed to windows capture raw pointers into Impl
 * and the Program, so the destructor closes every window before dropping the Program.
 */
#include "Voxelle/App/Shell.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "Platform/Audio/AudioOutput.h"
#include "Platform/Audio/Capture.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Input/EventTap.h"
#include "Platform/Log/Log.h"
#include "Voxelle/App/Program.h"
#include "Voxelle/App/UI/AppActivation.h"
#include "Voxelle/App/UI/AppearanceApplier.h"
#include "Voxelle/App/UI/AudioDebugWindow.h"
#include "Voxelle/App/UI/FlowBar.h"
#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/App/UI/Tray.h"
#include "Voxelle/App/UI/WindowRegistry.h"
#include "Voxelle/Core/AudioRecorder.h"
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/Shell/AudioDebugViewModel.h"
#include "Voxelle/Core/Shell/BufferPlayback.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Core/Shell/SingleInstanceGuard.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/LogiOptionsAgentMonitor.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Qt/WindowManagerState.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Input/HIDPlusPlusMouseListener.h"
#include "Voxelle/Core/TranscriptionEngines.h"
#include "Voxelle/Settings/SettingsServices.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Setup/SupportRequest.h"
#include "Voxelle/Setup/UI/ReportMessage.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "Voxelle/Setup/UpdaterViewModel.h"
#include "Voxelle/Windows/UI/WindowViews.h"
#include "Voxelle/Text/TextInsertionService.h"

namespace voxelle {

namespace {

// The settings key read at launch: when it is false the setup window opens.
constexpr const char* kOnboardingComplete = "onboardingComplete";

// Ctrl+, anywhere in the program opens the settings.
class SettingsKey final : public QObject {
public:
    explicit SettingsKey(std::function<void()> action) : action_(std::move(action)) {}

protected:
    // Ctrl+, is caught in both phases: accepting the ShortcutOverride stops a widget's own
    // shortcut from taking the key, and returning false there lets Qt deliver the KeyPress, which
    // runs the action and is consumed.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Comma && (k->modifiers() & Qt::ControlModifier)) {
                if (e->type() == QEvent::KeyPress) action_();
                e->accept();
                return e->type() == QEvent::KeyPress;
            }
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> action_;
};

// Without a tray the panel window is the program's only way back to it and out of it
// (its menu holds "Quit Voxelle"): closing it minimises it instead, so that it stays in
// the taskbar or the desktop's overview while dictation goes on.
class MinimiseOnClose final : public QObject {
public:
    using QObject::QObject;

protected:
    // Only close events of widgets are swallowed: the event is ignored so the window stays alive,
    // and it is minimised instead; every other event passes on.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Close || !o->isWidgetType()) return QObject::eventFilter(o, e);
        e->ignore();
        static_cast<QWidget*>(o)->showMinimized();
        return true;
    }
};

}  // namespace

// Shell's state; most members are filled in the constructor or launch() rather than here, and
// ~Shell releases them in an explicit order rather than relying on reverse declaration order.
struct Shell::Impl {
    Options options;
    platform::SystemDesktop desktop;
    Settings settings;
    platform::Clock& clock;
    // Made with Impl, so the Program's desktop record can share it as its floating bar.
    std::shared_ptr<ui::QtFlowBarController> flowBar = std::make_shared<ui::QtFlowBarController>();
    // The work area and the compositor the X window manager publishes (none elsewhere).
    std::shared_ptr<platform::WindowManagerState> windowManager;
    // Every window of the program stays within what the panels leave.
    std::unique_ptr<settingsui::ScreenKeeper> screenKeeper;
    std::unique_ptr<Program> program;
    std::unique_ptr<PermissionsService> permissions;
    MainWindowRoute route;
    std::unique_ptr<ui::AppearanceApplier> appearance;
    std::unique_ptr<ui::AppActivation> activation;
    ui::WindowRegistry windows;
    std::unique_ptr<ui::ShellTray> tray;
    std::unique_ptr<platform::SerialExecutor> debugPrepareQueue;
    std::unique_ptr<BufferPlayback> playback;
    std::unique_ptr<SettingsKey> settingsKey;
    // What the settings pages stand on.
    std::unique_ptr<RecorderCapture> recorderCapture;
    std::unique_ptr<SystemLoginItems> loginItems;
    std::vector<platform::Subscription> subscriptions;
    // The setup window, the tray panel and the main window's pages.
    std::unique_ptr<UpdaterViewModel> updater;
    std::unique_ptr<windowsui::PanelView> panel;
    // Shows how to grant the permission of a settings address.
    std::function<void(const std::string&)> openSettings;
    // Set by the first shutdown(), so the call from runApplication and the one from ~Shell stop
    // the devices only once.
    bool shutDown = false;

    // A relaunch asked the setup window to open at this step; used by its first opening.
    std::optional<WizardStep> pendingSetupStep;

    WindowsServices windowsServices(Shell& shell);
    SetupServices setupServices(std::shared_ptr<QWidget*> window);

    // A clock in the options overrides the system clock; the same reference goes to the Program
    // and to the window services.
    Impl(Options o, platform::SystemDesktop d, Settings s)
        : options(std::move(o)),
          desktop(std::move(d)),
          settings(std::move(s)),
          clock(options.clock ? *options.clock : platform::Clock::system()) {}
};

Shell::Shell(Options options, platform::SystemDesktop desktop, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(desktop), std::move(settings))) {
    Impl& s = *impl_;
    // An event poster from the options replaces the desktop's own before the Program copies the
    // events end.
    if (s.options.poster) s.desktop.events = s.options.poster;

    // The work area, compositing and frame hooks are set only under X (platform xcb); elsewhere
    // windowManager stays null and these hooks are not installed.
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        s.windowManager = std::make_shared<platform::WindowManagerState>();
        // The global hooks hold only a weak reference, so once Impl drops the manager each hook
        // falls back: no work area, blending on, no frame, nothing announced, pointer not held.
        std::weak_ptr<platform::WindowManagerState> manager = s.windowManager;
        settingsui::setWorkAreaSource([manager](const QScreen& screen) -> std::optional<QRect> {
            const auto m = manager.lock();
            return m ? m->workAreaOn(screen) : std::nullopt;
        });
        s.flowBar->setBlending([manager] {
            const auto m = manager.lock();
            return !m || m->compositing();
        });
        // The frames the window manager puts around the windows, in the windows' units.
        settingsui::WindowManagerReport report;
        report.frameOf = [manager](const QWidget& w) -> std::optional<QMargins> {
            const auto m = manager.lock();
            // The created check keeps winId() from forcing a native window on a widget that has
            // none yet.
            if (!m || !w.testAttribute(Qt::WA_WState_Created)) return std::nullopt;
            const auto frame = m->frameExtents(w.winId());
            return frame ? std::optional<QMargins>(settingsui::inUnitsOf(w, *frame)) : std::nullopt;
        };
        report.newWindowFrame = [manager](const QWidget& w) -> std::optional<QMargins> {
            const auto m = manager.lock();
            const auto frame = m ? m->newWindowFrame() : std::nullopt;
            return frame ? std::optional<QMargins>(settingsui::inUnitsOf(w, *frame)) : std::nullopt;
        };
        report.announce = [manager](const QWidget& w) {
            if (const auto m = manager.lock(); m && w.testAttribute(Qt::WA_WState_Created))
                m->requestFrameExtents(w.winId());
        };
        report.pointerHeld = [manager] {
            const auto m = manager.lock();
            return m && m->pointerButtonsHeld();
        };
        settingsui::setWindowManagerReport(std::move(report));
    }
    s.screenKeeper = std::make_unique<settingsui::ScreenKeeper>();

    Program::Services services;
    services.mainQueue = s.desktop.mainQueue.get();
    services.desktop = Program::Desktop{s.desktop.accessibility, s.desktop.events, s.desktop.clipboard,
                                        s.desktop.notifications, s.flowBar};
    services.clock = &s.clock;
    services.capture = s.options.capture;
    services.eventTap = std::move(s.options.eventTap);
    services.engine = s.options.engine;
    // Throws if any desktop end is missing; by then eventTap has already been moved out of the
    // options.
    s.program = std::make_unique<Program>(std::move(services));

    // Session signals are forwarded into the Program's own signals; the subscriptions are cleared
    // in ~Shell before the Program they point to is released.
    if (s.desktop.session) {
        Program* program = s.program.get();
        s.subscriptions.push_back(s.desktop.session->workspaceNotifications.connect(
            [program](const std::string& name) { program->workspaceNotifications().emit(name); }));
        s.subscriptions.push_back(s.desktop.session->applicationActivated.connect(
            [program](const std::optional<platform::RunningApplication>& app) {
                program->applicationActivated().emit(app);
            }));
    }

    // The permissions over the machine's own probes.
    PermissionProbes probes;
    Program* program = s.program.get();
    // Granted at once when the recorder already holds a prepared capture; otherwise a trial stream
    // decides: no default input device gives notDetermined, and an invalid input format or a throw
    // from makeStream or prepare gives denied.
    probes.microphone = [program] {
        if (program->coordinator().recorder().hasPreparedCapture()) return PermissionStatus::granted;
        platform::CaptureSystem& capture = program->capture();
        if (!capture.defaultInputDevice()) return PermissionStatus::notDetermined;
        try {
            auto stream = capture.makeStream(std::nullopt);
            if (!stream->inputFormat().isValid()) return PermissionStatus::denied;
            stream->prepare();
            return PermissionStatus::granted;
        } catch (const std::exception&) {
            return PermissionStatus::denied;
        }
    };
    auto accessibility = s.desktop.accessibility;
    probes.accessibilityTrusted = [accessibility] { return accessibility && accessibility->isProcessTrusted(); };
    // Input monitoring is whatever the tap itself would make of the devices now.
    auto inputAccess = [program] {
        return program->coordinator().tapManager().canStart() ? PermissionStatus::granted : PermissionStatus::denied;
    };
    probes.inputMonitoring = inputAccess;
    auto enable = s.desktop.enableAccessibility;
    // Without an enable hook from the desktop, enabling accessibility reports false.
    probes.enableAccessibility = [enable] { return enable ? enable() : false; };
    probes.requestInputMonitoring = [inputAccess] { return inputAccess() == PermissionStatus::granted; };
    // Maps a settings address back to its permission kind by comparing it with each kind's link;
    // an address matching none is ignored, and a match opens a guidance dialog that deletes itself
    // when closed.
    s.openSettings = [](const std::string& url) {
        std::optional<PermissionKind> kind;
        for (PermissionKind k : allPermissionKinds)
            if (SystemSettingsLink::url(k) == url) kind = k;
        if (!kind) return;
        // In the program's own colours, so that it follows light and dark like its windows.
        auto* box = new setupui::GuidanceDialog(SystemSettingsLink::linuxGuidanceTitle(*kind),
                                                SystemSettingsLink::linuxGuidance(*kind));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    };
    probes.openSettings = s.openSettings;
    // The relaunches come from the setup window's permissions step (its recovery sheet):
    // the program reopens there, not at the welcome.
    probes.relaunch = [this] { relaunchIntoSetup(WizardStep::permissions); };
    // Refreshed once here so the statuses are known before any window reads them.
    s.permissions = std::make_unique<PermissionsService>(std::move(probes), s.program->defaults());
    s.permissions->refresh();

    s.appearance = std::make_unique<ui::AppearanceApplier>(s.program->defaults(), s.settings.watchPortal);
    s.activation = std::make_unique<ui::AppActivation>(s.clock, *s.desktop.mainQueue);
    // The audio debug window prepares capture on its own serial queue, not on the Program's
    // audio-prepare queue.
    s.debugPrepareQueue = std::make_unique<platform::SerialExecutor>("com.voxelle.audio-debug.prepare");
    s.recorderCapture = RecorderCapture::forCoordinator(s.program->coordinator());
    s.loginItems = std::make_unique<SystemLoginItems>(platform::LoginItem::mainApp());
    ui::installKitLook();

    // The windows, by identifier.
    s.updater = std::make_unique<UpdaterViewModel>(std::make_unique<NoUpdaterController>(), *s.desktop.mainQueue,
                                                   [this] { impl_->activation->bringToFront(); });
    // Each factory builds a window on demand when the registry opens that identifier; the main
    // window asks for settings services through a lambda, each time it needs them.
    s.windows.add("main", [this] {
        return new windowsui::MainWindowView(impl_->windowsServices(*this), [this] { return settingsServices(); });
    });
    s.windows.add("onboarding", [this] {
        // The setup services are made before the window exists, so dismiss reads this shared slot,
        // filled once the window is made; a dismiss before that finds null and does nothing.
        auto window = std::make_shared<QWidget*>(nullptr);
        setupui::SetupWindow::Hooks hooks;
        hooks.sheet.openSettings = impl_->openSettings;
        hooks.sheet.relaunch = [this] { relaunchIntoSetup(WizardStep::permissions); };
        hooks.recorderCapture = impl_->recorderCapture.get();
        auto* w = new setupui::SetupWindow(std::make_unique<SetupModel>(impl_->setupServices(window)),
                                           std::move(hooks));
        *window = w;
        return w;
    });
    s.windows.add("audio-debug", [this] {
        Impl& i = *impl_;
        AudioDebugViewModel::Environment env;
        env.mainQueue = i.desktop.mainQueue.get();
        env.clock = &i.clock;
        env.defaults = &i.program->defaults();
        env.capture = &i.program->capture();
        env.prepareQueue = i.debugPrepareQueue.get();
        env.workspaceNotifications = &i.program->workspaceNotifications();
        Program* program = i.program.get();
        // A fixed engine from the options answers every kind, with its models counted as present.
        std::shared_ptr<TranscriptionEngine> fixed = i.options.engine;
        env.engine = [program, fixed](TranscriptionEngineKind kind) {
            return fixed ? fixed : program->engines().engine(kind);
        };
        env.modelsOnDisk = [program, fixed](TranscriptionEngineKind kind) {
            return fixed ? true : program->engines().modelsOnDisk(kind);
        };
        // The output layer is opened with the first debug window, not at launch.
        if (!i.playback) i.playback = std::make_unique<BufferPlayback>(platform::AudioOutput::shared());
        env.playback = i.playback.get();
        ui::AppActivation* activation = i.activation.get();
        // QPointer clears itself when the window is destroyed, so a late bring-to-front passes
        // null rather than a dangling pointer.
        auto self = std::make_shared<QPointer<QWidget>>();
        auto* w = new ui::AudioDebugWindow(std::make_unique<AudioDebugViewModel>(std::move(env)),
                                           [activation, self] { activation->bringToFront(self->data()); });
        *self = w;
        // Escape closes the debug window; the shortcut is parented to it and goes with it.
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), w);
        QObject::connect(escape, &QShortcut::activated, w, [w] { w->close(); });
        return w;
    });
}

// shutdown() runs first (a no-op if already done); then the windows close before the services they
// point into, the subscriptions go before the Program they forward to, the Program before the flow
// bar is hidden, and the global window-manager hooks are cleared last.
Shell::~Shell() {
    shutdown();
    Impl& s = *impl_;
    // The filter is removed only if launch() installed it and the application object still exists.
    if (s.settingsKey && qApp) qApp->removeEventFilter(s.settingsKey.get());
    s.windows.closeAll();
    s.panel.reset();
    s.updater.reset();
    s.recorderCapture.reset();
    s.tray.reset();
    s.subscriptions.clear();
    s.activation.reset();
    s.appearance.reset();
    s.permissions.reset();
    s.program.reset();
    s.flowBar->hide();
    s.screenKeeper.reset();
    settingsui::setWorkAreaSource(nullptr);
    settingsui::setWindowManagerReport({});
}

// The steps after construction, run once before the event loop: fonts and appearance, the Ctrl+,
// filter, the tray or the tray-less panel, and the setup window when it is due.
void Shell::launch() {
    Impl& s = *impl_;
    // 3. The bundled fonts; 4. the stored appearance. (5: notices need no delegate here.)
    ui::registerBundledFonts(s.settings.resources);
    s.appearance->apply();

    s.settingsKey = std::make_unique<SettingsKey>([this] { showSettings(); });
    qApp->installEventFilter(s.settingsKey.get());
    // The last argument is the negation of forcePanelWindow; whether a tray icon results is read
    // back from icon() below.
    s.tray = std::make_unique<ui::ShellTray>(
        std::vector<ui::TrayItem>{{"Audio Debug…", [this] { openWindow("audio-debug"); }},
                                  {"Quit Voxelle", [this] { quit(); }, true}},
        !s.settings.forcePanelWindow);
    // The tray panel: a popup beside the icon, or a normal window where there is no tray.
    QSystemTrayIcon* icon = s.tray->icon();
    s.panel = std::make_unique<windowsui::PanelView>(s.windowsServices(*this), icon != nullptr);
    if (icon) {
        windowsui::PanelView* panel = s.panel.get();
        QObject::connect(icon, &QSystemTrayIcon::activated, panel, [panel, icon](QSystemTrayIcon::ActivationReason r) {
            // Only a plain activation (Trigger) toggles the panel; it is placed by the icon's
            // geometry on the screen under the icon's centre, falling back to the primary screen,
            // and to an empty area if there is no screen at all.
            if (r != QSystemTrayIcon::Trigger) return;
            // Beside the icon, within what the panels of its screen leave.
            const QRect at = icon->geometry();
            const QScreen* screen = QGuiApplication::screenAt(at.center());
            if (!screen) screen = QGuiApplication::primaryScreen();
            panel->toggle(at, screen ? settingsui::availableArea(*screen) : QRect());
        });
    } else {
        // Tray-less: the tray's own items panel is hidden, and the panel window is shown with a
        // close filter parented to it.
        if (QWidget* items = s.tray->panel()) items->hide();
        s.panel->installEventFilter(new MinimiseOnClose(s.panel.get()));
        s.panel->show();
    }
    // A setup step passed on relaunch forces the setup window open even when onboarding is already
    // complete; setupServices consumes it on that first opening.
    if (s.settings.setupStep) s.pendingSetupStep = wizardStepFromRaw(*s.settings.setupStep);
    if (s.pendingSetupStep || !s.program->defaults().boolValue(kOnboardingComplete)) s.windows.open("onboarding");
    // The setup window, when it is presented, is the one in front (over the tray-less panel).
    s.activation->activateAndRaise(s.windows.window("onboarding"));
    // Written on the event loop's first turn: from here on the program answers.
    QTimer::singleShot(0, qApp, [] { platform::Logger("com.voxelle.mac", "launch").notice("launch: running"); });
}

// Stops the input tap, then the HID++ listener, then gives back the clipboard if the insertion
// service has a release hook; the flag makes repeated calls do nothing.
void Shell::shutdown() {
    Impl& s = *impl_;
    if (s.shutDown || !s.program) return;
    s.shutDown = true;
    DictationCoordinator& coordinator = s.program->coordinator();
    coordinator.tapManager().stop();
    coordinator.hidPlusPlusListener().stop();
    const auto& release = s.program->insertionService().dependencies().releaseClipboard;
    if (release) release();
}

void Shell::openWindow(const std::string& identifier) {
    // The window asked for comes up over the program's others and takes the focus.
    impl_->activation->bringToFront(impl_->windows.open(identifier));
}

// Builds the service record of the main window and the panel. Most entries are lambdas over raw
// coordinator, Program and permissions pointers, valid while Impl holds the Program; openWindow
// and quit capture the Shell by reference.
WindowsServices Shell::Impl::windowsServices(Shell& shell) {
    WindowsServices out;
    DictationCoordinator* coordinator = &program->coordinator();
    out.defaults = &program->defaults();
    out.clock = &clock;
    out.mainQueue = desktop.mainQueue.get();
    out.store = program->container();
    out.permissions = permissions.get();
    out.route = &route;
    out.updater = updater.get();
    out.shortcutStore = &coordinator->shortcutStore();
    out.dictationState = [coordinator] { return coordinator->dictationState(); };
    out.audioLevel = [coordinator] { return coordinator->audioLevel(); };
    out.tapRunning = [coordinator] { return coordinator->tapRunning(); };
    out.frontmostAppName = [coordinator] { return coordinator->frontmostAppName(); };
    out.coordinatorChanged = &coordinator->changed();
    out.toggleDictation = [coordinator] { coordinator->toggleDictation(); };
    out.rescheduleDeadline = [coordinator] { coordinator->rescheduleDeadline(); };
    out.startIfPermitted = [coordinator] { coordinator->startIfPermitted(); };
    out.setStatusMessage = [coordinator](std::optional<std::string> message) {
        coordinator->setStatusMessage(std::move(message));
    };
    out.agentRunning = [coordinator] { return coordinator->logiAgentMonitor().agentRunning(); };
    out.stopAgent = [coordinator](std::function<void(bool)> done) { coordinator->logiAgentMonitor().stopAgent(std::move(done)); };
    Program* p = program.get();
    PermissionsService* perms = permissions.get();
    out.readiness = [p, perms, coordinator] {
        DictationReadinessInputs in;
        // Relocation is never required here, so readiness depends only on the permissions, the tap
        // and the engines.
        in.needsRelocation = [] { return false; };
        // A name that permissionKindFromRaw cannot parse counts as not granted.
        in.isGranted = [perms](std::string_view name) {
            const auto kind = permissionKindFromRaw(name);
            return kind && perms->status(*kind) == PermissionStatus::granted;
        };
        in.tapRunning = [coordinator] { return coordinator->tapRunning(); };
        in.defaults = &p->defaults();
        in.engines = &p->engines();
        return currentDictationReadiness(in);
    };
    platform::MainQueue* queue = desktop.mainQueue.get();
    out.insertText = [coordinator, queue](const std::string& text) {
        // The insertion task is spawned on the main queue and not awaited, so insertText returns
        // before the text lands.
        platform::spawn(*queue, coordinator->insertionService().insert(text));
    };
    auto board = desktop.clipboard;
    out.copyText = [board](const std::string& text) {
        if (!board) return;
        // Cleared before setting so the clipboard holds only the new string; with no clipboard the
        // copy is dropped.
        board->clearContents();
        board->setString(text);
    };
    out.openWindow = [&shell](const std::string& id) { shell.openWindow(id); };
    platform::Defaults* defaults = &program->defaults();
    out.reportProblem = [defaults] { setupui::reportProblem(*defaults); };
    out.quit = [&shell] { shell.quit(); };
    return out;
}

SetupServices Shell::Impl::setupServices(std::shared_ptr<QWidget*> window) {
    SetupServices out;
    // Consumes pendingSetupStep: the first setup window after a relaunch starts at that step,
    // later ones at the default.
    if (pendingSetupStep) out.firstStep = *pendingSetupStep;
    pendingSetupStep.reset();
    DictationCoordinator* coordinator = &program->coordinator();
    out.defaults = &program->defaults();
    out.clock = &clock;
    out.mainQueue = desktop.mainQueue.get();
    out.permissions = permissions.get();
    out.shortcutStore = &coordinator->shortcutStore();
    out.tapManager = &coordinator->tapManager();
    out.tapRunning = [coordinator] { return coordinator->tapRunning(); };
    out.startIfPermitted = [coordinator] { coordinator->startIfPermitted(); };
    ui::AppearanceApplier* applier = appearance.get();
    out.applyAppearance = [applier] { applier->apply(); };
    out.dismiss = [window] {
        if (*window) (*window)->close();
    };
    Program* p = program.get();
    std::shared_ptr<TranscriptionEngine> fixed = options.engine;
    // The setup flow checks and loads only the parakeet engine, or the fixed engine from the
    // options.
    out.modelsOnDisk = [p, fixed] { return fixed ? true : p->engines().modelsOnDisk(TranscriptionEngineKind::parakeet); };
    out.parakeet = [p, fixed]() -> std::shared_ptr<TranscriptionEngine> { if (fixed) return fixed;
        return p->engines().parakeet();
    };
    out.modelFolder = program->engines().folders().parakeet;
    out.modelHubHost = "huggingface.co";
    // Read at call time, so it reflects whether launch() has made a tray with an icon.
    out.trayIconShown = [this] { return tray && tray->icon(); };
    // When read_symlink fails, ec is set and the empty path gives an empty string.
    out.programPath = [] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/exe", ec).string();
    };
    return out;
}

WindowsServices Shell::windowsServices() { return impl_->windowsServices(*this); }

// Built fresh on each call from the main window; the lambdas hold raw pointers into the Program
// and Impl, as the window services do.
SettingsServices Shell::settingsServices() {
    Impl& s = *impl_;
    SettingsServices out;
    Program* program = s.program.get();
    DictationCoordinator* coordinator = &program->coordinator();
    out.defaults = &program->defaults();
    out.clock = &s.clock;
    out.mainQueue = s.desktop.mainQueue.get();
    out.store = program->container();
    out.shortcutStore = &coordinator->shortcutStore();
    out.tapManager = &coordinator->tapManager();
    out.recorderCapture = s.recorderCapture.get();
    out.loginItems = s.loginItems.get();
    out.refreshBindings = [coordinator] { coordinator->refreshBindings(); };
    ui::AppearanceApplier* appearance = s.appearance.get();
    out.applyAppearance = [appearance] { appearance->apply(); };
    ui::AppActivation* activation = s.activation.get();
    ui::WindowRegistry* windows = &s.windows;
    // The settings pages live in the main window.
    out.bringToFront = [activation, windows] { activation->bringToFront(windows->window("main")); };
    std::shared_ptr<TranscriptionEngine> fixed = s.options.engine;
    out.modelsOnDisk = [program, fixed](TranscriptionEngineKind kind) {
        return fixed ? true : program->engines().modelsOnDisk(kind);
    };
    return out;
}

// Navigates first so the main window, whether already open or just made, shows the settings page
// when it comes up.
void Shell::showSettings() {
    impl_->route.navigate(DetailRoute::settingsIndex());
    impl_->activation->bringToFront(impl_->windows.open("main"));
}

// Ends the event loop at once. (QCoreApplication::quit() would first ask every window to
// close and give up when one refuses, as the tray-less panel window does.)
void Shell::quit() { QCoreApplication::exit(0); }

// A failed relaunch is only logged; the program quits either way.
void Shell::relaunchIntoSetup(WizardStep step) {
    try {
        AppRelocator::relaunchSelf(rawValue(step));
    } catch (const std::exception& e) {
        platform::Logger("com.voxelle.mac", "launch").error(std::string("cannot relaunch: ") + e.what());
    }
    quit();
}

// These accessors dereference Impl's members; program, permissions, activation and appearance are
// set in the constructor, while tray and panelWindow stay null until launch().
Program& Shell::program() { return *impl_->program; }
PermissionsService& Shell::permissions() { return *impl_->permissions; }
MainWindowRoute& Shell::route() { return impl_->route; }
ui::WindowRegistry& Shell::windows() { return impl_->windows; }
ui::AppActivation& Shell::activation() { return *impl_->activation; }
ui::ShellTray* Shell::tray() { return impl_->tray.get(); }
QWidget* Shell::panelWindow() { return impl_->panel.get(); }
ui::AppearanceApplier& Shell::appearance() { return *impl_->appearance; }
ui::QtFlowBarController& Shell::flowBar() { return *impl_->flowBar; }
const platform::SystemDesktop& Shell::desktop() const { return impl_->desktop; }

}  // namespace voxelle
