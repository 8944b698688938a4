#pragma once
// Whether the hub client should work from its cache: a process-wide monitor keeps the
// machine's connectivity in a small state object that snapshots ask.
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Net/PathMonitor.h"

namespace keelward {

class NetworkStateActor {
public:
    // Records one path report: connected when the path is usable.
    void apply(const platform::NetworkPath& path);
    // False when "CI_DISABLE_NETWORK_MONITOR" is exactly "1" (read at each call);
    // otherwise true when the last report said not connected. Starts connected.
    bool shouldUseOfflineMode() const;

    bool isConnected() const;
    bool isExpensive() const;
    bool isConstrained() const;

private:
    mutable std::mutex mutex_;
    bool isConnected_ = true;
    bool isExpensive_ = false;
    bool isConstrained_ = false;
};

// A source of path reports: the real one watches rtnetlink; tests install one they
// drive by hand.
class PathSource {
public:
    virtual ~PathSource() = default;
    virtual void start(std::function<void(const platform::NetworkPath&)> handler) = 0;
    virtual void cancel() = 0;
};

class NetworkMonitor {
public:
    NetworkMonitor();  // starts monitoring
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // The process-wide monitor, created on first use; the only one whose state is asked.
    static NetworkMonitor& shared();

    // Installs the report handler again (replacing the earlier one) and keeps the source
    // running; starts it on the first call.
    void startMonitoring();

    const std::shared_ptr<NetworkStateActor>& state() const { return state_; }

    // Makes every monitor created from now on, and the shared one at once, take its
    // reports from sources made by `factory` (nullptr: the rtnetlink monitor again).
    static void setPathSourceFactory(std::function<std::unique_ptr<PathSource>()> factory);

private:
    void replaceSource(std::unique_ptr<PathSource> source);
    std::shared_ptr<NetworkStateActor> state_;
    std::mutex mutex_;
    std::unique_ptr<PathSource> source_;
    std::shared_ptr<bool> alive_;
};

}  // namespace keelward
