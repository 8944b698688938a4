#pragma once
// Tells the user, in a desktop notice, when what they make is not being kept: the store
// runs in memory (nothing of this run will be kept, and why), an unusable store file was
// kept aside and a fresh one started, writes to the store fail, or the settings cannot be
// written. Each is told once a run, however often it recurs: a full disk refuses every
// dictation, and one notice says so.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Signal.h"

namespace platform {
class Defaults;
class MainQueue;
class NotificationCenter;
}  // namespace platform

namespace voxelle {

class ObjectStore;

// Made, used and destroyed on the main thread.
class SavingNotices {
public:
    enum class Kind { storeInMemory, storeStartedAfresh, historyNotSaved, settingsNotSaved };

    struct Notice {
        std::string identifier;
        std::string title;
        std::string body;
        bool operator==(const Notice&) const = default;
    };
    // The notice of `kind`; `detail` is why (the error), or for storeStartedAfresh where
    // the old file was kept.
    static Notice notice(Kind kind, const std::string& detail);

    // Watches the store and the settings from now on; what already holds (a store in
    // memory or started afresh) is told once the main queue runs.
    SavingNotices(std::shared_ptr<ObjectStore> store, platform::Defaults& defaults,
                  std::shared_ptr<platform::NotificationCenter> notifications, platform::MainQueue& mainQueue);
    ~SavingNotices();
    SavingNotices(const SavingNotices&) = delete;
    SavingNotices& operator=(const SavingNotices&) = delete;

    // The kinds told so far, in order.
    const std::vector<Kind>& told() const { return told_; }

private:
    void check();
    void later(std::function<void()> fn);
    void tell(Kind kind, const std::string& detail);

    std::shared_ptr<ObjectStore> store_;
    platform::Defaults& defaults_;
    std::shared_ptr<platform::NotificationCenter> notifications_;
    platform::MainQueue& mainQueue_;
    std::vector<Kind> told_;
    bool authorizationRequested_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<platform::Subscription> subscriptions_;
};

// "storeInMemory", "storeStartedAfresh", "historyNotSaved", "settingsNotSaved".
std::string_view caseName(SavingNotices::Kind kind);

}  // namespace voxelle
