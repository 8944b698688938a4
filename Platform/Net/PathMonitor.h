#pragma once
// Watches the machine's network path: whether some interface other than loopback is up
// with an address and there is a default route. Reports come from a thread of the
// monitor's own that listens to rtnetlink for link, address and route changes.
#include <functional>
#include <memory>

namespace platform {

struct NetworkPath {
    // A usable path: a non-loopback interface up with an address, and a default route.
    bool satisfied = false;
    bool isExpensive = false;
    bool isConstrained = false;
};

// The path as the kernel describes it now.
NetworkPath currentNetworkPath();

class PathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    PathMonitor();
    ~PathMonitor();  // cancels
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Installs the handler (replacing an earlier one) and, on the first call, starts the
    // watching thread, which reports the current path at once and after every change.
    // The handler runs on that thread.
    void start(Handler handler);
    // Stops the thread; no report follows.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
