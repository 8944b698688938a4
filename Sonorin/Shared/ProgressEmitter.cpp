/*
 * Carries progress values from a producer to readers. ProgressEmitter opens one stream at a time,
 * pushes clamped values into that stream's shared State, and ends it either normally or with an
 * error. Each ProgressStream copy pulls from the same State under the State's mutex. The emitter's
 * mutex_ is always taken before a State's mutex, never the other way round. After a finish or a
 * failure the emitter drops its State, so the next ensureSession starts a fresh stream while
 * readers of the old one can still drain it.
 */
#include "Sonorin/Shared/ProgressEmitter.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace sonorin {

struct ProgressStream::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<double> values;
    bool ended = false;
    std::exception_ptr error;

    // Values sent after the end are dropped, and waiters are woken outside the lock.
    void send(double v) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            values.push_back(v);
        }
        cv.notify_all();
    }
    // Only the first end counts, so a later failure cannot replace a normal end or an earlier
    // error.
    void finish(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            ended = true;
            error = std::move(e);
        }
        cv.notify_all();
    }
};

std::optional<double> ProgressStream::next() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->values.empty() || state_->ended; });
    // Buffered values are handed out before the end is reported, so a failed stream yields its
    // values first and then throws on each later call.
    if (!state_->values.empty()) {
        double v = state_->values.front();
        state_->values.pop_front();
        return v;
    }
    if (state_->error) std::rethrow_exception(state_->error);
    return std::nullopt;
}

std::optional<double> ProgressStream::tryNext() {
    std::lock_guard lock(state_->mutex);
    if (!state_->values.empty()) {
        double v = state_->values.front();
        state_->values.pop_front();
        return v;
    }
    if (state_->ended && state_->error) std::rethrow_exception(state_->error);
    return std::nullopt;
}

bool ProgressStream::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (continuation_) return ProgressStream(continuation_);
    continuation_ = std::make_shared<ProgressStream::State>();
    isActive_ = true;
    continuation_->send(0.0);
    return ProgressStream(continuation_);
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !continuation_) return;
    // For example, 1.3 is sent as 1.0 and -0.2 as 0.0.
    continuation_->send(std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->send(1.0);
        continuation_->finish(nullptr);
    }
    // Readers still hold the old State through their shared pointers. Resetting here means the
    // next ensureSession builds a new stream that starts again at 0.0.
    continuation_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace sonorin
