#pragma once
// What the settings pages stand on, handed in by the program (or a test): the user
// defaults, the clock and main queue, the object store, the shortcut store with the
// event tap and the recorder's capture of mouse buttons, the login item, and the
// shell's actions (bring to front, apply the appearance, refresh the bindings).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/LoginItem.h"
#include "Voxelle/Core/TranscriptionEngine.h"

namespace platform {
class Clock;
class Defaults;
class MainQueue;
}  // namespace platform

namespace voxelle {

class DictationCoordinator;
class EventTapManager;
class ObjectStore;
class ShortcutStore;

// The program's login item, as the General page switches it.
class LoginItems {
public:
    virtual ~LoginItems() = default;
    // Whether the session starts the program at login now.
    virtual bool isEnabled() const = 0;
    // Registers or removes the login item; throws std::exception saying why it failed.
    virtual void setEnabled(bool enabled) = 0;
};

// The XDG autostart entry of the program.
class SystemLoginItems final : public LoginItems {
public:
    explicit SystemLoginItems(platform::LoginItem item);
    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

private:
    platform::LoginItem item_;
};

// Shared by every open shortcut recorder: the coordinator's raw mouse-button hook and the
// HID++ listener's capture flag. A recorder that closes clears the hook only when it is
// still the one it set, and the flag only when no other recorder still captures.
class RecorderCapture {
public:
    using Hook = std::function<void(std::int64_t)>;
    struct Ends {
        // Sets (or, with an empty function, clears) the coordinator's hook.
        std::function<void(Hook)> setHook;
        // Sets the listener's capture flag under its lock.
        std::function<void(bool)> setCapturing;
        // Queues a diversion pass on the listener.
        std::function<void()> scheduleAssert;
    };
    using Token = std::uint64_t;

    explicit RecorderCapture(Ends ends);
    // Over the coordinator's hook and its HID++ listener.
    static std::unique_ptr<RecorderCapture> forCoordinator(DictationCoordinator& coordinator);

    // Installs `hook` (replacing any other) and raises the flag.
    Token begin(Hook hook);
    // Undoes what `token` did; a second end of the same token does nothing.
    void end(Token token);

    int capturingRecorders() const { return capturing_; }
    std::optional<Token> hookOwner() const { return owner_; }

private:
    Ends ends_;
    Token next_ = 1;
    std::optional<Token> owner_;
    std::vector<Token> open_;
    int capturing_ = 0;
};

// One raise of the event tap's suspend count, lowered exactly once: by release() or,
// when nobody released it, by the destructor.
class TapSuspension {
public:
    explicit TapSuspension(EventTapManager* tap);
    ~TapSuspension();
    TapSuspension(TapSuspension&& o) noexcept;
    TapSuspension& operator=(TapSuspension&&) = delete;
    TapSuspension(const TapSuspension&) = delete;
    void release();
    bool raised() const { return tap_ != nullptr; }

private:
    EventTapManager* tap_;
};

struct SettingsServices {
    platform::Defaults* defaults = nullptr;
    platform::Clock* clock = nullptr;
    // Where changes of the object store are delivered.
    platform::MainQueue* mainQueue = nullptr;
    std::shared_ptr<ObjectStore> store;

    ShortcutStore* shortcutStore = nullptr;
    EventTapManager* tapManager = nullptr;
    RecorderCapture* recorderCapture = nullptr;
    LoginItems* loginItems = nullptr;

    // The coordinator's rebuild of its bindings.
    std::function<void()> refreshBindings;
    // Applies the stored appearance to every window.
    std::function<void()> applyAppearance;
    // Brings the program's windows to the front.
    std::function<void()> bringToFront;
    // Whether an engine's model files are on disk, read now.
    std::function<bool(TranscriptionEngineKind)> modelsOnDisk;
    // The current locale's region code ("" when it has none).
    std::function<std::string()> localeRegion;
    // The version line's parts; empty reads the program's own version.
    std::string marketingVersion;
    std::string buildVersion;
};

}  // namespace voxelle
