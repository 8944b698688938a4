/*
 * Implements the warmer around a shared Impl whose task scope owns at most one warm-up at a time,
 * tracked by an optional handle and a generation counter. Each warm-up task holds only a weak
 * pointer back. When it finishes, it clears the handle, but only if no cancel() or newer warm-up
 * has raised the generation since it began. start() warms once, then subscribes to the workspace
 * signal and calls warm() when either of the two notification names arrives.
 */
#include "Voxelle/Core/ModelWarmer.h"

#include <optional>
#include <utility>
#include <vector>

#include "Platform/Core/NumberFormat.h"
#include "Platform/Core/Task.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Core/TranscriptionLog.h"

namespace voxelle {

struct ModelWarmer::Impl : std::enable_shared_from_this<Impl> {
    platform::Executor* mainQueue;
    EngineProvider engineProvider;
    std::function<bool()> isIdle;
    platform::Signal<std::string>* notifications;
    std::optional<platform::TaskHandle> warmTask;
    std::int64_t warmGeneration = 0;
    std::vector<platform::Subscription> observers;
    // Last member: unfinished warm-ups end before the rest goes.
    std::unique_ptr<platform::TaskScope> scope;

    Impl(platform::Executor& queue, EngineProvider provider, std::function<bool()> idle,
         platform::Signal<std::string>& signal)
        : mainQueue(&queue),
          engineProvider(std::move(provider)),
          isIdle(std::move(idle)),
          notifications(&signal),
          scope(std::make_unique<platform::TaskScope>(queue)) {}

    static platform::Task<void> run(std::weak_ptr<Impl> weak, std::shared_ptr<TranscriptionEngine> engine,
                                    std::string reason, std::int64_t generation) {
        co_await engine->warmUp();
        transcriptionLogger().notice(platform::format("warm requested (%s)", reason.c_str()));
        // The generation check keeps a warm-up that finishes after cancel() from clearing the
        // handle of a later warm-up.
        if (auto self = weak.lock(); self && self->warmGeneration == generation) self->warmTask.reset();
    }

    void warm(const std::string& reason) {
        // A warm-up in flight makes every other request a no-op; the request is not queued.
        if (warmTask) return;
        if (!isIdle || !isIdle()) return;
        // Raised before the engine is fetched, so a call that finds no engine still raises the
        // generation.
        const std::int64_t generation = ++warmGeneration;
        std::shared_ptr<TranscriptionEngine> engine = engineProvider ? engineProvider() : nullptr;
        if (!engine) return;
        warmTask = scope->spawn(run(weak_from_this(), std::move(engine), reason, generation));
    }

    void cancel() {
        if (warmTask) warmTask->cancel();
        warmTask.reset();
        ++warmGeneration;
    }
};

ModelWarmer::ModelWarmer(platform::Executor& mainQueue, EngineProvider engineProvider, std::function<bool()> isIdle,
                         platform::Signal<std::string>& workspaceNotifications)
    : impl_(std::make_shared<Impl>(mainQueue, std::move(engineProvider), std::move(isIdle), workspaceNotifications)) {}

// Drops the subscriptions first, so no notification can start a warm-up, then resets the scope to
// end an unfinished one.
ModelWarmer::~ModelWarmer() {
    impl_->observers.clear();
    impl_->scope.reset();
}

void ModelWarmer::start() {
    impl_->warm("launch");
    std::weak_ptr<Impl> weak = impl_;
    // One observer for each notification kind, as the workspace delivers them.
    for (const char* name : {WorkspaceNotifications::didWake, WorkspaceNotifications::sessionDidBecomeActive}) {
        std::string wanted = name;
        impl_->observers.push_back(impl_->notifications->connect([weak, wanted](const std::string& received) {
            if (received != wanted) return;
            if (auto self = weak.lock()) self->warm(received);
        }));
    }
}

void ModelWarmer::cancel() { impl_->cancel(); }
bool ModelWarmer::isWarming() const { return impl_->warmTask.has_value(); }
std::int64_t ModelWarmer::warmGeneration() const { return impl_->warmGeneration; }

}  // namespace voxelle
