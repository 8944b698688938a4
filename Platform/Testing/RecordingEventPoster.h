#pragma once
// An event poster that records what is posted, from sources that create events the
// way the test decides.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Input/EventPoster.h"

namespace platform {

// Records what is posted; the test decides which keys can be made, whether a source
// opens at all and which modifiers the hardware holds.
class RecordingEventPoster final : public EventPoster {
public:
    std::shared_ptr<EventSource> createSource(std::int64_t userData) override {
        std::lock_guard lock(state_->mutex);
        ++state_->sourcesRequested;
        if (!state_->sourcesAvailable) return nullptr;
        return std::make_shared<Source>(state_, userData);
    }

    std::uint64_t hardwareModifierFlags() override {
        std::lock_guard lock(state_->mutex);
        ++state_->modifierReads;
        return state_->modifierFlags;
    }

    void setSourcesAvailable(bool available) {
        std::lock_guard lock(state_->mutex);
        state_->sourcesAvailable = available;
    }
    void setModifierFlags(std::uint64_t flags) {
        std::lock_guard lock(state_->mutex);
        state_->modifierFlags = flags;
    }
    // Posting refuses every event from now on (nothing is recorded), as a device that
    // cannot type the text would.
    void setPostingRefused(bool refused) {
        std::lock_guard lock(state_->mutex);
        state_->postingRefused = refused;
    }
    // Events for `virtualKey` can no longer be created.
    void refuseKey(std::uint16_t virtualKey) {
        std::lock_guard lock(state_->mutex);
        state_->refusedKeys.insert(virtualKey);
    }

    std::vector<SyntheticKeyEvent> posted() const {
        std::lock_guard lock(state_->mutex);
        return state_->posted;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->posted.clear();
    }
    std::size_t sourcesRequested() const {
        std::lock_guard lock(state_->mutex);
        return state_->sourcesRequested;
    }
    std::size_t modifierReads() const {
        std::lock_guard lock(state_->mutex);
        return state_->modifierReads;
    }

private:
    struct State {
        mutable std::mutex mutex;
        bool sourcesAvailable = true;
        bool postingRefused = false;
        std::uint64_t modifierFlags = 0;
        std::set<std::uint16_t> refusedKeys;
        std::vector<SyntheticKeyEvent> posted;
        std::size_t sourcesRequested = 0;
        std::size_t modifierReads = 0;
    };

    class Source final : public EventSource {
    public:
        Source(std::shared_ptr<State> state, std::int64_t userData) : state_(std::move(state)), userData_(userData) {}
        std::optional<SyntheticKeyEvent> keyboardEvent(std::uint16_t virtualKey, bool keyDown) override {
            std::lock_guard lock(state_->mutex);
            if (state_->refusedKeys.count(virtualKey)) return std::nullopt;
            SyntheticKeyEvent e;
            e.virtualKey = virtualKey;
            e.keyDown = keyDown;
            e.sourceUserData = userData_;
            return e;
        }
        bool post(const SyntheticKeyEvent& event) override {
            std::lock_guard lock(state_->mutex);
            if (state_->postingRefused) return false;
            state_->posted.push_back(event);
            return true;
        }

    private:
        std::shared_ptr<State> state_;
        std::int64_t userData_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
