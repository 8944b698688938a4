#pragma once
// The model load of a transcription engine: one at a time, run as a task of its own on
// the engine's executor and shared by every caller that waits for it.
#include <exception>
#include <memory>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"

namespace voxelle {

class EngineLoad {
public:
    struct Run {
        platform::TaskHandle handle;
        // Set when the load has failed.
        std::exception_ptr error;
    };

    // The load under way or, when there is none, the task `makeRoutine()` started on
    // `executor`; a load stops being under way when it ends, whoever started it. Call on
    // `executor` only.
    template <class MakeRoutine>
    std::shared_ptr<Run> joinOrStart(platform::Executor& executor, MakeRoutine&& makeRoutine) {
        if (state_->current) return state_->current;
        auto run = std::make_shared<Run>();
        state_->current = run;
        std::weak_ptr<State> weak = state_;
        run->handle = platform::spawn(executor, makeRoutine(), [weak, run](platform::Outcome<void> outcome) {
            run->error = outcome.error;
            if (auto state = weak.lock(); state && state->current == run) state->current.reset();
        });
        return run;
    }

    // Joins the load under way or starts one as joinOrStart does, and waits for it to end;
    // its failure is rethrown. Call on `executor` only.
    template <class MakeRoutine>
    platform::Task<void> joinOrStartAndWait(platform::Executor& executor, MakeRoutine makeRoutine) {
        const std::shared_ptr<Run> run = joinOrStart(executor, makeRoutine);
        co_await run->handle.join();
        if (run->error) std::rethrow_exception(run->error);
    }

private:
    struct State {
        std::shared_ptr<Run> current;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace voxelle
