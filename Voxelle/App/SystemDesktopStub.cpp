// Stand-in desktop ends for this branch until the machine's own ends are merged: the Qt
// main queue, and ends that report failure (no accessibility, no key posting, a clipboard
// private to the process, notices written to standard error). Replaced at merge.
#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <mutex>

#include "Platform/Core/Executor.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Platform/Input/EventPoster.h"

namespace platform {

namespace {

// Runs posted work on the thread of the QCoreApplication instance by queueing it on that object's
// event loop. Work posted while no application exists is dropped without running.
class QtMainQueue final : public MainQueue {
public:
    void post(std::function<void()> fn) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
    // False when no application exists, so a caller checking before main-thread work never takes
    // its own thread for the main one.
    bool isCurrent() const override {
        QCoreApplication* app = QCoreApplication::instance();
        return app && QThread::currentThread() == app->thread();
    }
};

class NoElement final : public AXElement {
public:
    // Every attribute call reports apiDisabled, so callers see accessibility switched off rather
    // than an element with no attributes.
    AXError copyAttributeValue(const std::string&, AXValue&) override { return AXError::apiDisabled; }
    AXError copyAttributeNames(std::vector<std::string>&) override { return AXError::apiDisabled; }
    AXError isAttributeSettable(const std::string&, bool&) override { return AXError::apiDisabled; }
    AXError setAttributeValue(const std::string&, const AXValue&) override { return AXError::apiDisabled; }
    AXError copyParameterizedAttributeValue(const std::string&, const AXValue&, AXValue&) override {
        return AXError::apiDisabled;
    }
    // The one element call that reports success, though nothing changes.
    AXError setMessagingTimeout(float) override { return AXError::success; }
};

class NoAccessibility final : public AccessibilitySystem {
public:
    AXElementRef createSystemWide() override { return std::make_shared<NoElement>(); }
    AXElementRef createApplication(std::int32_t) override { return std::make_shared<NoElement>(); }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    // Reports the process as not trusted; makeSystemDesktop's enableAccessibility also answers
    // false, so this route never opens.
    bool isProcessTrusted() override { return false; }
    bool isSecureEventInputEnabled() override { return false; }
};

class NoPoster final : public EventPoster {
public:
    // Returns no source, so callers receive a null pointer for every source id.
    std::shared_ptr<EventSource> createSource(std::int64_t) override { return nullptr; }
    std::uint64_t hardwareModifierFlags() override { return 0; }
};

// The clipboard lives in this process's memory behind one mutex. Every clear or write bumps the
// change count, so a caller can compare a saved changeCount() to see if anything wrote since. For
// example, from 0, writeItems gives 1 and a following setData gives 2.
class ProcessClipboard final : public Clipboard {
public:
    std::int64_t changeCount() const override {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::int64_t clearContents() override {
        std::lock_guard lock(mutex_);
        items_.clear();
        return ++count_;
    }
    std::vector<ClipboardItem> items() const override {
        std::lock_guard lock(mutex_);
        return items_;
    }
    bool writeItems(const std::vector<ClipboardItem>& items) override {
        std::lock_guard lock(mutex_);
        // Appends rather than replaces: writing one item twice leaves two items until
        // clearContents runs.
        items_.insert(items_.end(), items.begin(), items.end());
        ++count_;
        return true;
    }
    bool setData(const ClipboardBytes& data, const std::string& type) override {
        std::lock_guard lock(mutex_);
        // With no items, an empty first item is made to hold the data; otherwise the data goes on
        // the existing first item under that type.
        if (items_.empty()) items_.emplace_back();
        items_.front().setData(type, data);
        ++count_;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ClipboardItem> items_;
    std::int64_t count_ = 0;
};

class StandardErrorNotices final : public NotificationCenter {
public:
    // Always reports authorized and grants any request, so notices are never held back for
    // permission. add writes each title and body as one line to standard error.
    NotificationAuthorizationStatus authorizationStatus() override { return NotificationAuthorizationStatus::authorized; }
    bool requestAuthorization(std::uint32_t) override { return true; }
    void add(const NotificationRequest& r) override {
        std::fprintf(stderr, "Voxelle: %s — %s\n", r.content.title.c_str(), r.content.body.c_str());
    }
};

}  // namespace

// Puts the desktop together from these ends. session is a plain SessionEvents, and
// enableAccessibility always answers false.
SystemDesktop makeSystemDesktop() {
    SystemDesktop d;
    d.mainQueue = std::make_shared<QtMainQueue>();
    d.accessibility = std::make_shared<NoAccessibility>();
    d.events = std::make_shared<NoPoster>();
    d.clipboard = std::make_shared<ProcessClipboard>();
    d.notifications = std::make_shared<StandardErrorNotices>();
    d.session = std::make_shared<SessionEvents>();
    d.enableAccessibility = [] { return false; };
    return d;
}

}  // namespace platform
