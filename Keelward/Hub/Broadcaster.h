#pragma once
// Fans a stream of states out to any number of subscribers. A new subscriber first
// receives the latest state, or the initial state when nothing was broadcast yet.
// Streams are unbounded and never closed by the broadcaster.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Core/Channel.h"

namespace keelward {

template <class State>
class Broadcaster {
public:
    using Stream = std::shared_ptr<platform::Channel<State>>;

    explicit Broadcaster(std::function<std::optional<State>()> initialState) : initialState_(std::move(initialState)) {}

    Stream subscribe() {
        std::lock_guard lock(mutex_);
        auto stream = std::make_shared<platform::Channel<State>>();
        if (latest_) {
            stream->send(State(*latest_));
        } else if (initialState_) {
            if (auto first = initialState_()) stream->send(std::move(*first));
        }
        subscribers_.push_back(stream);
        return stream;
    }

    void broadcast(const State& state) {
        std::lock_guard lock(mutex_);
        latest_ = state;
        // A subscriber that dropped its stream is forgotten.
        std::erase_if(subscribers_, [](const std::weak_ptr<platform::Channel<State>>& w) { return w.expired(); });
        for (auto& weak : subscribers_)
            if (auto s = weak.lock()) s->send(State(state));
    }

private:
    std::mutex mutex_;
    std::function<std::optional<State>()> initialState_;
    std::optional<State> latest_;
    std::vector<std::weak_ptr<platform::Channel<State>>> subscribers_;
};

}  // namespace keelward
