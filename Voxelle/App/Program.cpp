/*
 * Builds every service of one dictation program and wires them into the dictation coordinator. The
 * constructor first checks the required ends. Impl then fills each field, taking the caller's
 * service where one is given and otherwise making one or borrowing a process-wide object. The
 * coordinator comes last, from a Services record that points into the fields before it. The
 * accessors hand out references into Impl, and Impl's destructor drops the coordinator before
 * anything it calls into.
 */
#include "Voxelle/App/Program.h"
#include "Voxelle/Core/Requirements.h"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>

#include "Platform/Audio/Capture.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/HID/HidapiManager.h"
#include "Platform/Input/EvdevTap.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/HttpSession.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/ModelDownloadManager.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Input/HIDPlusPlus.h"
#include "Voxelle/Text/CaretContextReader.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/SavingNotices.h"
#include "Voxelle/Text/TextInsertionService.h"

namespace voxelle {

namespace {

// A reference to one of the process's own objects, which live until exit.
template <class T>
std::shared_ptr<T> processWide(T& object) {
    // Uses the aliasing constructor with an empty owner: the pointer is non-null but owns nothing,
    // so no reset or last copy ever deletes the object, and use_count() stays 0.
    return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

// Runs before Impl is built, so a missing main queue or desktop end throws instead of being
// dereferenced; the services pass through unchanged.
Program::Services checked(Program::Services services) {
    const Program::Desktop& d = services.desktop;
    requireAll("the program", {
        {services.mainQueue != nullptr, "the main queue"},
        {d.accessibility != nullptr, "the accessibility tree"},
        {d.events != nullptr, "key posting"},
        {d.clipboard != nullptr, "the clipboard"},
        {d.notifications != nullptr, "notices"},
        {d.flowBar != nullptr, "the floating bar"},
    });
    return services;
}

}  // namespace

// Holds the services by value, by owning pointer or by shared pointer; the coordinator and the
// lambdas given to it keep raw pointers to other fields, which stay put because Impl itself lives
// on the heap behind impl_.
struct Program::Impl {
    // In the order they are made; the coordinator goes first, the settings last.
    platform::MainQueue& mainQueue;
    platform::Clock& clock;
    Desktop desktop;
    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<platform::LogSink> log;
    std::shared_ptr<platform::HttpSession> http;
    std::shared_ptr<platform::CaptureSystem> capture;
    // Set only when the caller gave no queue; audioPrepareQueue then points into it, and otherwise
    // points to the caller's executor, which Program does not own.
    std::unique_ptr<platform::SerialExecutor> ownAudioPrepareQueue;
    platform::Executor* audioPrepareQueue;
    platform::Signal<std::string> workspaceNotifications;
    platform::Signal<std::optional<platform::RunningApplication>> applicationActivated;
    std::shared_ptr<ObjectStore> container;
    std::unique_ptr<SavingNotices> savingNotices;
    std::unique_ptr<TranscriptionEngines> engines;
    std::unique_ptr<ModelDownloadManager> downloads;
    std::shared_ptr<TextInsertionService> insertionService;
    std::shared_ptr<CaretContextReader> caretContextReader;
    std::unique_ptr<DictationCoordinator> coordinator;

    // Every optional service falls back the same way: the caller's object when set, else a new one
    // or a non-owning handle to the process-wide one from processWide().
    explicit Impl(Services s)
        : mainQueue(*s.mainQueue),
          clock(s.clock ? *s.clock : platform::Clock::system()),
          desktop(std::move(s.desktop)),
          defaults(s.defaults ? std::move(s.defaults) : processWide(platform::Defaults::shared())),
          log(platform::logSink()),
          http(processWide(sonorin::DownloadUtils::sharedSession())),
          capture(s.capture ? std::move(s.capture) : processWide(platform::CaptureSystem::shared())) {
        if (s.audioPrepareQueue) {
            audioPrepareQueue = s.audioPrepareQueue;
        } else {
            ownAudioPrepareQueue = std::make_unique<platform::SerialExecutor>("com.voxelle.audio.prepare");
            audioPrepareQueue = ownAudioPrepareQueue.get();
        }

        // The object store, the engines and their downloads.
        container = s.storeFile ? ObjectStore::open(*s.storeFile, CleanupStore::logger()) : CleanupStore::container();
        // The user hears of what is not being kept: a store in memory, one started afresh,
        // writes to it or to the settings that fail.
        savingNotices = std::make_unique<SavingNotices>(container, *defaults, desktop.notifications, mainQueue);
        engines = std::make_unique<TranscriptionEngines>(
            s.modelFolders ? *s.modelFolders : TranscriptionEngines::ModelFolders::standard(), clock);
        downloads = std::make_unique<ModelDownloadManager>(mainQueue, clock);

        // Insertion over the desktop, and the caret context.
        TextInsertionService::Desktop ends;
        ends.accessibility = desktop.accessibility;
        ends.clipboard = desktop.clipboard;
        ends.events = desktop.events;
        ends.notifications = desktop.notifications;
        ends.clock = &clock;
        ends.mainQueue = &mainQueue;
        // TextInsertionService::live is built from the shared handles and from the addresses of
        // Impl's own clock and mainQueue references, which stay valid for Impl's lifetime.
        insertionService = std::make_shared<TextInsertionService>(TextInsertionService::live(ends));
        caretContextReader = std::make_shared<CaretContextReader>(desktop.accessibility);

        // The dictation system.
        DictationCoordinator::Services c;
        c.mainQueue = &mainQueue;
        c.clock = &clock;
        c.defaults = defaults.get();
        c.accessibility = desktop.accessibility;
        c.events = desktop.events;
        // The caller's tap and HID manager are moved into the coordinator; when absent, an evdev
        // tap and a hidapi manager filtered to the short and long HID++ report ids are made.
        c.eventTap = s.eventTap ? std::move(s.eventTap) : std::make_unique<platform::EvdevTap>();
        c.hidManager = s.hidManager ? std::move(s.hidManager)
                                    : std::make_unique<platform::HidapiManager>(std::set<std::uint8_t>{
                                          hidpp::kShortReportId, hidpp::kLongReportId});
        c.logiAgentProcessName = s.logiAgentProcessName;
        c.capture = capture.get();
        c.audioPrepareQueue = audioPrepareQueue;
        c.workspaceNotifications = &workspaceNotifications;
        c.applicationActivated = &applicationActivated;
        c.insertionService = insertionService;
        c.container = container;
        // The lambda copies the shared_ptr, so the reader lives as long as the coordinator keeps
        // the callback.
        c.caretContext = [reader = caretContextReader] { return reader->read(); };
        TranscriptionEngines* registry = engines.get();
        platform::Defaults* settings = defaults.get();
        // A fixed engine bypasses both the registry and the models check: modelsOnDisk always
        // answers true and the same engine is live.
        if (s.engine) {
            c.engineProvider = [engine = s.engine] { return engine; };
            c.modelsOnDisk = [] { return true; };
            c.liveEngine = s.engine;
        } else {
            // Both lambdas read the settings on every call, so a change to the stored engine
            // choice takes effect at the next call without rebuilding the coordinator.
            c.engineProvider = [registry, settings] { return registry->current(*settings); };
            c.modelsOnDisk = [registry, settings] {
                return registry->modelsOnDisk(currentTranscriptionEngineKind(*settings));
            };
            // Without a fixed engine the live engine is the registry's parakeet one, whatever the
            // stored choice.
            c.liveEngine = engines->parakeet();
        }
        c.flowBar = desktop.flowBar;
        coordinator = std::make_unique<DictationCoordinator>(std::move(c));
    }

    ~Impl() {
        // The coordinator's callbacks reach into everything else: it goes first.
        coordinator.reset();
    }
};

// checked() runs in the initialiser, so a bad Services record throws before any member is made and
// impl_ is never left half-built.
Program::Program(Services services) : impl_(std::make_unique<Impl>(checked(std::move(services)))) {}
Program::~Program() = default;

platform::MainQueue& Program::mainQueue() const { return impl_->mainQueue; }
platform::Clock& Program::clock() const { return impl_->clock; }
platform::Defaults& Program::defaults() const { return *impl_->defaults; }
const std::shared_ptr<platform::LogSink>& Program::log() const { return impl_->log; }
platform::HttpSession& Program::http() const { return *impl_->http; }
platform::CaptureSystem& Program::capture() const { return *impl_->capture; }
const Program::Desktop& Program::desktop() const { return impl_->desktop; }
platform::Signal<std::string>& Program::workspaceNotifications() { return impl_->workspaceNotifications; }
platform::Signal<std::optional<platform::RunningApplication>>& Program::applicationActivated() {
    return impl_->applicationActivated;
}
TranscriptionEngines& Program::engines() const { return *impl_->engines; }
ModelDownloadManager& Program::downloads() const { return *impl_->downloads; }
const std::shared_ptr<ObjectStore>& Program::container() const { return impl_->container; }
TextInsertionService& Program::insertionService() const { return *impl_->insertionService; }
const CaretContextReader& Program::caretContextReader() const { return *impl_->caretContextReader; }
DictationCoordinator& Program::coordinator() const { return *impl_->coordinator; }

}  // namespace voxelle
