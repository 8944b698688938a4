/*
 * Decides whether the machine has a usable network path by combining two kernel views: interface
 * flags from getifaddrs, and a default route in the IPv4 or IPv6 route table under /proc. start()
 * launches a thread that reports this verdict once, then again each time an rtnetlink socket bound
 * to link, address and route groups becomes readable. The handler is shared with that thread under
 * the mutex. A pipe is the wake-up that cancel() writes to before joining.
 */
#include "Platform/Net/PathMonitor.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace platform {

namespace {

// A default route is a row whose destination and mask are both zero, for example a /proc/net/route
// row on eth0 with destination 00000000 and mask 00000000. Rows on lo never count, and a match in
// either family is enough.
bool hasDefaultRoute() {
    {
        std::ifstream in("/proc/net/route");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
            if (fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask) {
                if (iface != "lo" && destination == "00000000" && mask == "00000000") return true;
            }
        }
    }
    // This table has no header line. The destination is 32 hex digits and the prefix length is two
    // hex digits, so ::/0 reads as 32 zeros with prefix "00".
    std::ifstream in6("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(in6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags, iface;
        if (fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refcnt >> use >> flags >>
            iface) {
            if (iface != "lo" && prefix == "00" && destination == std::string(32, '0')) return true;
        }
    }
    return false;
}

// A getifaddrs failure counts as no interface. The loop stops at the first match, and the list is
// freed after any successful call.
bool hasUsableInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING) && !(a->ifa_flags & IFF_LOOPBACK)) found = true;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

NetworkPath currentNetworkPath() {
    NetworkPath path;
    // isExpensive and isConstrained keep their false defaults.
    path.satisfied = hasUsableInterface() && hasDefaultRoute();
    return path;
}

struct PathMonitor::Impl {
    std::mutex mutex;
    Handler handler;
    std::thread thread;
    int wakeRead = -1;
    int wakeWrite = -1;

    // The path is evaluated before the lock is taken, and a copy of the handler is called outside
    // the lock. A slow handler therefore never blocks start(), and a handler swapped in meanwhile
    // applies from the next report.
    void report() {
        const NetworkPath path = currentNetworkPath();
        Handler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h(path);
    }

    void run(int socketFd) {
        report();
        char buffer[8192];
        while (true) {
            pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // Any event on the wake pipe, including a hang-up, ends the loop before queued netlink
            // messages are reported, so no report follows cancel().
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                // Drain what is queued, then look at the whole path once.
                while (recv(socketFd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
                report();
            }
        }
        // The thread owns the netlink socket. The pipe ends are closed by cancel() after the join.
        close(socketFd);
    }
};

PathMonitor::PathMonitor() : impl_(std::make_unique<Impl>()) {}

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::start(Handler handler) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->handler = std::move(handler);
    }
    // A later start() only swaps the handler and triggers no report of its own.
    if (impl_->thread.joinable()) return;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int pipeFds[2];
    if (fd < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (fd >= 0) close(fd);
        // Without rtnetlink there is only the one report of the path as it is now.
        impl_->report();
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    impl_->wakeRead = pipeFds[0];
    impl_->wakeWrite = pipeFds[1];
    // The raw Impl pointer stays valid because the destructor's cancel() joins the thread before
    // impl_ is destroyed.
    impl_->thread = std::thread([impl = impl_.get(), fd] { impl->run(fd); });
}

void PathMonitor::cancel() {
    if (impl_->thread.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const auto written = write(impl_->wakeWrite, &byte, 1);
        impl_->thread.join();
        close(impl_->wakeRead);
        close(impl_->wakeWrite);
        impl_->wakeRead = impl_->wakeWrite = -1;
    }
}

}  // namespace platform
