/*
 * Turns the store's and the settings' saving problems into desktop notices, each kind at most once
 * per object. The constructor reports a condition already present at startup and subscribes to
 * both save-failure signals. Every report is deferred to the main queue through a closure that
 * locks a weak pointer to alive_, so closures still queued when the object is destroyed do
 * nothing. check() reads the current save problems, and tell() drops repeats, asks for
 * notification permission on first use and posts the notice built by notice().
 */
#include "Voxelle/Text/SavingNotices.h"

#include <algorithm>

#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Text/CleanupStore.h"

namespace voxelle {

std::string_view caseName(SavingNotices::Kind kind) {
    switch (kind) {
        case SavingNotices::Kind::storeInMemory: return "storeInMemory";
        case SavingNotices::Kind::storeStartedAfresh: return "storeStartedAfresh";
        case SavingNotices::Kind::storeCompanionSetAside: return "storeCompanionSetAside";
        case SavingNotices::Kind::historyNotSaved: return "historyNotSaved";
        case SavingNotices::Kind::settingsNotSaved: return "settingsNotSaved";
    }
    return "storeInMemory";
}

SavingNotices::Notice SavingNotices::notice(Kind kind, const std::string& detail) {
    Notice n;
    // The identifier is fixed per kind and built from the case name, as in
    // "voxelle.saving.historyNotSaved".
    n.identifier = "voxelle.saving." + std::string(caseName(kind));
    switch (kind) {
        case Kind::storeInMemory:
            n.title = "Voxelle can't save your dictations";
            n.body = "Your history, dictionary and snippets can't be kept on disk (" + detail +
                     "). Anything added now is lost when Voxelle quits.";
            break;
        case Kind::storeStartedAfresh:
            n.title = "Voxelle started a new history";
            n.body = "Its store file couldn't be read, so it was kept as " + detail +
                     " and a new one was started. Your earlier history, dictionary and snippets are in the kept file.";
            break;
        case Kind::storeCompanionSetAside:
            n.title = "Voxelle set a stray file aside";
            n.body = "Something stood in its store's way: " + detail +
                     ". Your history, dictionary and snippets are intact.";
            break;
        case Kind::historyNotSaved:
            n.title = "Your dictations aren't being saved";
            n.body = "Voxelle can't write to its store (" + detail +
                     "). New dictations, dictionary entries and snippets aren't kept until it can.";
            break;
        case Kind::settingsNotSaved:
            n.title = "Your settings aren't being saved";
            n.body = "Voxelle can't write its settings file (" + detail + "). Changes apply only until Voxelle quits.";
            break;
    }
    return n;
}

std::string SavingNotices::inMemoryReason(const platform::PlainProblem& problem) {
    // The store is tried again at the next start only.
    return problem.remedy.empty() ? problem.what : problem.what + "; " + problem.remedy + ", then restart Voxelle";
}

std::string SavingNotices::notSavedReason(const platform::PlainProblem& problem) { return problem.text(); }

std::string SavingNotices::companionsText(const std::vector<platform::StoreCompanionSetAside>& companions) {
    std::string out;
    for (const auto& c : companions) {
        if (!out.empty()) out += "; ";
        out += c.path.string() + " was " + c.kind + ", not a regular file, and was " +
               (c.movedTo ? "moved aside as " + c.movedTo->string() : std::string("removed"));
    }
    return out;
}

SavingNotices::SavingNotices(std::shared_ptr<ObjectStore> store, platform::Defaults& defaults,
                             std::shared_ptr<platform::NotificationCenter> notifications,
                             platform::MainQueue& mainQueue)
    : store_(std::move(store)), defaults_(defaults), notifications_(std::move(notifications)), mainQueue_(mainQueue) {
    // At most one startup notice is queued: a store in memory outranks a damaged file kept aside,
    // which outranks companions set aside. With no problem description, the open failure is used
    // as the reason, or an empty string when there is none.
    if (store_) {
        if (store_->isInMemory()) {
            const auto problem = store_->openProblem();
            later([this, why = problem ? inMemoryReason(*problem) : store_->openFailure().value_or("")] {
                tell(Kind::storeInMemory, why);
            });
        } else if (const auto aside = store_->damagedFileKeptAs()) {
            later([this, where = aside->string()] { tell(Kind::storeStartedAfresh, where); });
        } else if (const auto companions = store_->companionsSetAside(); !companions.empty()) {
            later([this, what = companionsText(companions)] { tell(Kind::storeCompanionSetAside, what); });
        }
    }
    // Writes fail on the thread that makes them (the settings' also off the main thread);
    // the slot touches nothing of this object there, and the notice goes out on the main
    // queue.
    auto onChange = [queue = &mainQueue_, alive = std::weak_ptr<bool>(alive_), this] {
        queue->post([alive, this] {
            if (alive.lock()) check();
        });
    };
    // The store's signal is watched only when a store was given. Both connections are held in
    // subscriptions_, which is declared last and so destroyed first.
    if (store_) subscriptions_.push_back(store_->saveFailureChanged().connect(onChange));
    subscriptions_.push_back(defaults_.saveFailureChanged().connect(onChange));
    // One check on the main queue also catches failures that arose before the signals were
    // connected.
    later([this] { check(); });
}

SavingNotices::~SavingNotices() = default;

void SavingNotices::later(std::function<void()> fn) {
    mainQueue_.post([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
        // This object and these closures live on the main thread, so once alive_ is released
        // during destruction the lock fails and fn is skipped.
        if (alive.lock()) fn();
    });
}

// Both sources are read on every signal; a problem already told is filtered out by tell(), so a
// failure that repeats still gives one notice.
void SavingNotices::check() {
    if (store_)
        if (const auto why = store_->saveProblem()) tell(Kind::historyNotSaved, notSavedReason(*why));
    if (const auto why = defaults_.saveFailure()) tell(Kind::settingsNotSaved, *why);
}

void SavingNotices::tell(Kind kind, const std::string& detail) {
    // The kind is recorded before any attempt to notify, so a missing notification center or a
    // failed post is not tried again for that kind.
    if (std::find(told_.begin(), told_.end(), kind) != told_.end()) return;
    told_.push_back(kind);
    const platform::Logger& log = CleanupStore::logger();
    if (!notifications_) return;
    // Permission is asked once per object, before its first notice; if the request throws, the
    // failure is logged and the notice is still attempted.
    if (!authorizationRequested_) {
        authorizationRequested_ = true;
        try {
            notifications_->requestAuthorization(platform::notification_options::alert |
                                                 platform::notification_options::sound);
        } catch (const std::exception& e) {
            log.error(std::string("requestAuthorization FAILED: ") + e.what());
        }
    }
    const Notice n = notice(kind, detail);
    try {
        notifications_->add(platform::NotificationRequest{n.identifier, {n.title, n.body, false}});
        log.notice("told the user: " + std::string(caseName(kind)));
    } catch (const std::exception& e) {
        log.error("notice " + std::string(caseName(kind)) + " not shown: " + e.what());
    }
}

}  // namespace voxelle
