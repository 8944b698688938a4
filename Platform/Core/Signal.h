/*
 * Signal keeps its slots in a shared State that each Subscription reaches only through a weak
 * pointer, so disconnecting after the signal is gone does nothing. emit copies the slot pointers
 * under the mutex and calls them after releasing it, so a callback may connect or disconnect
 * without deadlock; a slot removed during an emit still runs in that emit.
 */
#pragma once
// A stream of values delivered to callbacks. Connecting returns a subscription that
// disconnects when destroyed; emitting calls every connected callback in order of
// connection, outside the signal's lock, on the emitting thread.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
    // Nulling the source means its destructor will not disconnect what this object now owns.
    Subscription(Subscription&& o) noexcept : disconnect_(std::exchange(o.disconnect_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            // Drops this object's own connection first, so it is not left connected with no way to
            // end it.
            reset();
            disconnect_ = std::exchange(o.disconnect_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        // Clearing before calling means the disconnect runs at most once, even if reset is called
        // again.
        if (auto d = std::exchange(disconnect_, nullptr)) d();
    }
    bool connected() const { return static_cast<bool>(disconnect_); }

private:
    std::function<void()> disconnect_;
};

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(const Args&...)>;

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription connect(Slot slot) {
        std::lock_guard lock(state_->mutex);
        // Ids only grow, so two connections of the same callable are erased separately.
        auto id = state_->next++;
        // The slot is shared so an emit's snapshot keeps it alive after a disconnect erases the
        // entry.
        state_->slots.push_back({id, std::make_shared<Slot>(std::move(slot))});
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                std::erase_if(s->slots, [id](auto& e) { return e.id == id; });
            }
        });
    }

    void emit(const Args&... args) const {
        std::vector<std::shared_ptr<Slot>> slots;
        {
            std::lock_guard lock(state_->mutex);
            slots.reserve(state_->slots.size());
            for (auto& e : state_->slots) slots.push_back(e.slot);
        }
        for (auto& s : slots) (*s)(args...);
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->slots.size();
    }

private:
    struct Entry {
        std::size_t id;
        std::shared_ptr<Slot> slot;
    };
    struct State {
        std::mutex mutex;
        std::vector<Entry> slots;
        std::size_t next = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform
