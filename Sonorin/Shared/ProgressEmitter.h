#pragma once
// The source of a recogniser's progress stream: values from 0 to 1 that end normally
// (after a last 1.0) or with an error. The consumer pulls from a ProgressStream.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace sonorin {

// The reader end of a progress stream. Copies read from the same stream.
class ProgressStream {
public:
    struct State;
    explicit ProgressStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The next value; waits while none is buffered and the stream is open. nullopt
    // once the stream has ended normally and is drained; rethrows the error of a
    // stream that ended with one (after the values sent before it).
    std::optional<double> next();
    // The next buffered value without waiting (nullopt when none is buffered).
    // Throws like next() when the stream ended with an error and is drained.
    std::optional<double> tryNext();
    // True once the stream has ended (values may still be buffered).
    bool ended() const;

private:
    std::shared_ptr<State> state_;
};

class ProgressEmitter {
public:
    ProgressEmitter() = default;

    // The current stream, or a new one that starts with 0.0.
    ProgressStream ensureSession();
    // While active, sends the value clamped to 0...1.
    void report(double progress);
    // While active, sends 1.0 and ends the stream normally.
    void finishSession();
    // Ends the stream (when there is one) with the error; the emitter becomes inactive.
    void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProgressStream::State> continuation_;
    bool isActive_ = false;
};

}  // namespace sonorin
