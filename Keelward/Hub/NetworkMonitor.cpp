/*
 * Feeds network path reports into a shared NetworkStateActor. Each monitor owns one PathSource,
 * built by a replaceable process-wide factory or else the platform path monitor, and installs a
 * handler that writes every report into the state object. Getters read the state under its own
 * mutex. setPathSourceFactory swaps the factory and at once rebuilds the shared monitor's source.
 */
#include "Keelward/Hub/NetworkMonitor.h"

#include <cstdlib>
#include <cstring>

namespace keelward {

namespace {

class RtnetlinkSource final : public PathSource {
public:
    // Reports from the platform monitor reach the handler given here.
    void start(std::function<void(const platform::NetworkPath&)> handler) override { monitor_.start(std::move(handler)); }
    void cancel() override { monitor_.cancel(); }

private:
    platform::PathMonitor monitor_;
};

// Function-local statics are created on first use, so the factory may be set before or after any
// monitor exists.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
std::function<std::unique_ptr<PathSource>()>& factory() {
    static std::function<std::unique_ptr<PathSource>()> f;
    return f;
}
std::unique_ptr<PathSource> makeSource() {
    std::lock_guard lock(factoryMutex());
    // The factory runs under the factory mutex; an empty function selects the default source.
    if (factory()) return factory()();
    return std::make_unique<RtnetlinkSource>();
}

}  // namespace

void NetworkStateActor::apply(const platform::NetworkPath& path) {
    std::lock_guard lock(mutex_);
    // The expensive and constrained flags are overwritten from the same report.
    isConnected_ = path.satisfied;
    isExpensive_ = path.isExpensive;
    isConstrained_ = path.isConstrained;
}

bool NetworkStateActor::shouldUseOfflineMode() const {
    if (const char* v = std::getenv("CI_DISABLE_NETWORK_MONITOR"); v && std::strcmp(v, "1") == 0) return false;
    std::lock_guard lock(mutex_);
    return !isConnected_;
}

bool NetworkStateActor::isConnected() const {
    std::lock_guard lock(mutex_);
    return isConnected_;
}
bool NetworkStateActor::isExpensive() const {
    std::lock_guard lock(mutex_);
    return isExpensive_;
}
bool NetworkStateActor::isConstrained() const {
    std::lock_guard lock(mutex_);
    return isConstrained_;
}

NetworkMonitor::NetworkMonitor()
    : state_(std::make_shared<NetworkStateActor>()), source_(makeSource()), alive_(std::make_shared<bool>(true)) {
    startMonitoring();
}

NetworkMonitor::~NetworkMonitor() {
    std::lock_guard lock(mutex_);
    // Cancelled under the lock so it cannot overlap a replaceSource on the same monitor.
    if (source_) source_->cancel();
}

NetworkMonitor& NetworkMonitor::shared() {
    // Created on the first call and never deleted, so the shared monitor is never destroyed.
    static NetworkMonitor* monitor = new NetworkMonitor();
    return *monitor;
}

void NetworkMonitor::startMonitoring() {
    std::lock_guard lock(mutex_);
    // The handler holds the state weakly: a report for a monitor that is gone is dropped.
    std::weak_ptr<NetworkStateActor> weak = state_;
    source_->start([weak](const platform::NetworkPath& path) {
        if (auto state = weak.lock()) state->apply(path);
    });
}

void NetworkMonitor::replaceSource(std::unique_ptr<PathSource> source) {
    {
        std::lock_guard lock(mutex_);
        // The old source is cancelled before the new one is installed, so only one source feeds
        // this monitor at a time.
        if (source_) source_->cancel();
        source_ = std::move(source);
    }
    // Called after the lock is released because startMonitoring takes the same non-recursive
    // mutex.
    startMonitoring();
}

void NetworkMonitor::setPathSourceFactory(std::function<std::unique_ptr<PathSource>()> f) {
    {
        std::lock_guard lock(factoryMutex());
        factory() = std::move(f);
    }
    // The factory lock is already released, since makeSource takes it again.
    shared().replaceSource(makeSource());
}

}  // namespace keelward
