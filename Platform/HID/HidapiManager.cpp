#include "Platform/HID/HidapiManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <hidapi.h>
#include <libudev.h>

#include "Platform/Core/AppIdentity.h"
#include "Platform/HID/ReportDescriptor.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace {

constexpr int kReadPollMilliseconds = 10;      // while a device is open
constexpr int kEnumeratePollMilliseconds = 2000;  // without udev

class HidapiDevice final : public HidDevice {
public:
    explicit HidapiDevice(std::string path) : path_(std::move(path)) {}
    ~HidapiDevice() override { close(); }

    std::string path() const override { return path_; }

    bool open() override {
        std::lock_guard lock(mutex_);
        if (handle_) return true;
        handle_ = hid_open_path(path_.c_str());
        if (handle_) hid_set_nonblocking(handle_, 1);
        return handle_ != nullptr;
    }

    bool setOutputReport(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(mutex_);
        if (!handle_ || report.empty()) return false;
        return hid_write(handle_, report.data(), report.size()) == static_cast<int>(report.size());
    }

    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return handle_ != nullptr;
    }

    // One waiting input report, if any; false when the device failed.
    bool readReport(std::vector<std::uint8_t>& out) {
        std::lock_guard lock(mutex_);
        out.clear();
        if (!handle_) return true;
        unsigned char buf[64];
        int n = hid_read(handle_, buf, sizeof buf);
        if (n < 0) return false;
        out.assign(buf, buf + n);
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        if (handle_) hid_close(handle_);
        handle_ = nullptr;
    }

private:
    std::string path_;
    mutable std::mutex mutex_;
    hid_device* handle_ = nullptr;
};

std::vector<std::uint8_t> readSysfsDescriptor(const std::string& devicePath) {
    auto node = std::filesystem::path(devicePath).filename();
    std::ifstream in(std::filesystem::path("/sys/class/hidraw") / node / "device" / "report_descriptor",
                     std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

struct HidapiManager::Impl {
    std::set<std::uint8_t> requiredReportIds;
    HidMatch match;
    Callbacks callbacks;
    bool initialised = false;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    udev* udevContext = nullptr;
    udev_monitor* monitor = nullptr;
    std::map<std::string, std::shared_ptr<HidapiDevice>> devices;  // by path, run thread only
    Logger log{appIdentity().identifier, "HID"};

    ~Impl() {
        devices.clear();
        if (monitor) udev_monitor_unref(monitor);
        if (udevContext) udev_unref(udevContext);
        if (wakeFd >= 0) ::close(wakeFd);
        if (initialised) hid_exit();
    }

    bool nodeQualifies(const std::string& path) const {
        if (requiredReportIds.empty()) return true;
        auto descriptor = readSysfsDescriptor(path);
        if (descriptor.empty()) return true;  // cannot tell: let opening decide
        auto ids = reportIdsInDescriptor(descriptor);
        return std::all_of(requiredReportIds.begin(), requiredReportIds.end(),
                           [&](std::uint8_t id) { return ids.count(id) != 0; });
    }

    std::set<std::string> enumerate() const {
        std::set<std::string> paths;
        hid_device_info* list = hid_enumerate(match.vendorId, match.productId);
        for (auto* d = list; d; d = d->next)
            if (d->path && nodeQualifies(d->path)) paths.insert(d->path);
        hid_free_enumeration(list);
        return paths;
    }

    void refresh() {
        auto present = enumerate();
        for (auto it = devices.begin(); it != devices.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            auto device = it->second;
            it = devices.erase(it);
            device->close();
            if (callbacks.removed) callbacks.removed(device);
        }
        for (auto& path : present) {
            if (devices.count(path)) continue;
            auto device = std::make_shared<HidapiDevice>(path);
            devices.emplace(path, device);
            if (callbacks.matched) callbacks.matched(device);
        }
    }

    void drainHotplug() {
        bool changed = false;
        while (udev_device* d = udev_monitor_receive_device(monitor)) {
            changed = true;
            udev_device_unref(d);
        }
        if (changed) refresh();
    }

    void readReports() {
        std::vector<std::uint8_t> report;
        for (auto it = devices.begin(); it != devices.end();) {
            auto device = it->second;
            bool failed = false;
            for (int i = 0; i < 64 && device->isOpen(); ++i) {
                if (!device->readReport(report)) {
                    failed = true;
                    break;
                }
                if (report.empty()) break;
                if (callbacks.inputReport) callbacks.inputReport(device, report);
            }
            if (failed) {
                // The node failed (unplugged): treat it as removed.
                it = devices.erase(it);
                device->close();
                if (callbacks.removed) callbacks.removed(device);
            } else {
                ++it;
            }
        }
    }
};

HidapiManager::HidapiManager(std::set<std::uint8_t> requiredReportIds) : impl_(std::make_unique<Impl>()) {
    impl_->requiredReportIds = std::move(requiredReportIds);
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HidapiManager::~HidapiManager() = default;

bool HidapiManager::open(const HidMatch& match, Callbacks callbacks) {
    auto& d = *impl_;
    if (!d.initialised) {
        if (hid_init() != 0) return false;
        d.initialised = true;
    }
    d.match = match;
    d.callbacks = std::move(callbacks);
    d.devices.clear();  // a new opening reports every present device again
    if (!d.udevContext) d.udevContext = udev_new();
    if (d.udevContext && !d.monitor) {
        d.monitor = udev_monitor_new_from_netlink(d.udevContext, "udev");
        if (d.monitor && (udev_monitor_filter_add_match_subsystem_devtype(d.monitor, "hidraw", nullptr) < 0 ||
                          udev_monitor_enable_receiving(d.monitor) < 0)) {
            udev_monitor_unref(d.monitor);
            d.monitor = nullptr;
        }
        if (d.monitor) {
            int fd = udev_monitor_get_fd(d.monitor);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        } else {
            d.log.notice("udev unavailable: looking for HID devices every 2 s");
        }
    }
    d.refresh();
    return true;
}

void HidapiManager::run() {
    auto& d = *impl_;
    auto lastEnumeration = std::chrono::steady_clock::now();
    while (!d.stopping.load()) {
        pollfd fds[2] = {{d.wakeFd, POLLIN, 0}, {d.monitor ? udev_monitor_get_fd(d.monitor) : -1, POLLIN, 0}};
        bool anyOpen = std::any_of(d.devices.begin(), d.devices.end(), [](auto& e) { return e.second->isOpen(); });
        int timeout = anyOpen ? kReadPollMilliseconds : (d.monitor ? -1 : kEnumeratePollMilliseconds);
        int r = poll(fds, d.monitor ? 2 : 1, timeout);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t v;
            [[maybe_unused]] auto n = read(d.wakeFd, &v, sizeof v);
        }
        if (d.stopping.load()) break;
        if (d.monitor && (fds[1].revents & POLLIN)) d.drainHotplug();
        if (!d.monitor && std::chrono::steady_clock::now() - lastEnumeration >= std::chrono::milliseconds(kEnumeratePollMilliseconds)) {
            lastEnumeration = std::chrono::steady_clock::now();
            d.refresh();
        }
        d.readReports();
    }
    d.stopping.store(false);
}

void HidapiManager::stop() {
    impl_->stopping.store(true);
    std::uint64_t one = 1;
    if (impl_->wakeFd >= 0) {
        [[maybe_unused]] auto n = write(impl_->wakeFd, &one, sizeof one);
    }
}

}  // namespace platform
