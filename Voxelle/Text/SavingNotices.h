#pragma once
// Tells the user, in a desktop notice, when what they make is not being kept: the store
// runs in memory (nothing of this run will be kept, and why), an unusable store file was
// kept aside and a fresh one started, writes to the store fail, or the settings cannot be
// written; and when something in the store's way was set aside while the store kept its
// records. Each is told once a run, however often it recurs: a full disk refuses every
// dictation, and one notice says so. The reasons are said in the user's words (the disk
// is full, a folder is read-only), with what to do.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Signal.h"
#include "Platform/Store/Store.h"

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
    enum class Kind { storeInMemory, storeStartedAfresh, storeCompanionSetAside, historyNotSaved, settingsNotSaved };

    struct Notice {
        std::string identifier;
        std::string title;
        std::string body;
        bool operator==(const Notice&) const = default;
    };
    // The notice of `kind`; `detail` is why (the reason, as the user is told it), for
    // storeStartedAfresh where the old file was kept, for storeCompanionSetAside what was
    // set aside and how (companionsText()).
    static Notice notice(Kind kind, const std::string& detail);
    // The reasons as said in the notices: for a store in memory (to be tried again at the
    // next start), for writes that fail.
    static std::string inMemoryReason(const platform::PlainProblem& problem);
    static std::string notSavedReason(const platform::PlainProblem& problem);
    // "<path> was a FIFO, not a regular file, and was removed", "… was moved aside as
    // <path>", joined by "; ".
    static std::string companionsText(const std::vector<platform::StoreCompanionSetAside>& companions);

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

// "storeInMemory", "storeStartedAfresh", "storeCompanionSetAside", "historyNotSaved",
// "settingsNotSaved".
std::string_view caseName(SavingNotices::Kind kind);

}  // namespace voxelle
