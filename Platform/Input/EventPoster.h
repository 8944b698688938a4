#pragma once
// Synthetic keyboard events: keystrokes and typed text posted into the focused
// application. Every event the application posts comes from a source that carries
// `syntheticEventMarker`, and the system-wide input tap lets events bearing it pass
// untouched, so the application's own keystrokes never trigger or cancel a dictation.
//
// Header-only and self-contained: the interface, the marker, the modifier bits and a
// recording poster for tests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

// The user data of every event source the application posts from. One constant for
// every posting path and for the input tap.
inline constexpr std::int64_t syntheticEventMarker = 0x56584C45;  // "VXLE"

// Modifier bits of event flags and of the hardware modifier state.
namespace event_flags {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;
}  // namespace event_flags

// Virtual key codes used by the posting paths.
namespace virtual_keys {
inline constexpr std::uint16_t a = 0;  // carries typed text
inline constexpr std::uint16_t v = 9;
inline constexpr std::uint16_t deleteBackward = 51;
}  // namespace virtual_keys

// One keyboard event, as created by a source and then completed by the caller.
struct SyntheticKeyEvent {
    std::uint16_t virtualKey = 0;
    bool keyDown = true;
    std::uint64_t flags = 0;
    // Text the event types instead of the key's own character (UTF-8); empty for none.
    std::string text;
    // The user data of the source the event was created from.
    std::int64_t sourceUserData = 0;

    bool operator==(const SyntheticKeyEvent&) const = default;
};

// A private source of events.
class EventSource {
public:
    virtual ~EventSource() = default;
    // A new keyboard event for `virtualKey`, not yet posted; nullopt when it cannot be made.
    virtual std::optional<SyntheticKeyEvent> keyboardEvent(std::uint16_t virtualKey, bool keyDown) = 0;
    // Posts the event at the hardware level, ahead of every other application.
    virtual void post(const SyntheticKeyEvent& event) = 0;
};

class EventPoster {
public:
    virtual ~EventPoster() = default;
    // A private source whose events carry `userData`; null when none can be opened.
    virtual std::shared_ptr<EventSource> createSource(std::int64_t userData) = 0;
    // The combined modifier state of every keyboard (event_flags bits).
    virtual std::uint64_t hardwareModifierFlags() = 0;
};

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
        void post(const SyntheticKeyEvent& event) override {
            std::lock_guard lock(state_->mutex);
            state_->posted.push_back(event);
        }

    private:
        std::shared_ptr<State> state_;
        std::int64_t userData_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
