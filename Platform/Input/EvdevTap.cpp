#include "Platform/Input/EvdevTap.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <libudev.h>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Input/KeyCodes.h"
#include "Platform/Input/OwnDevices.h"
#include "Platform/Log/Log.h"

namespace platform {

namespace {

constexpr std::size_t kEventSize = sizeof(input_event);

using KeyBits = std::bitset<KEY_CNT>;

input_event makeEvent(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

// Key state as the kernel sees it; false when the descriptor is no input device.
bool readKernelKeys(int fd, KeyBits& out) {
    unsigned char bits[KEY_CNT / 8 + 1] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) return false;
    out.reset();
    for (unsigned code = 0; code < KEY_CNT; ++code)
        if (bits[code / 8] & (1u << (code % 8))) out.set(code);
    return true;
}

bool isKeyboard(const libevdev* dev) {
    return libevdev_has_event_code(dev, EV_KEY, KEY_A) && libevdev_has_event_code(dev, EV_KEY, KEY_Z) &&
           libevdev_has_event_code(dev, EV_KEY, KEY_SPACE);
}

// A relative pointer with at least one button besides left and right.
bool isMouseWithExtraButtons(const libevdev* dev) {
    if (!libevdev_has_event_code(dev, EV_REL, REL_X) || !libevdev_has_event_code(dev, EV_REL, REL_Y)) return false;
    for (unsigned code : {BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK})
        if (libevdev_has_event_code(dev, EV_KEY, code)) return true;
    return false;
}

struct Source {
    int id = 0;
    int inFd = -1;
    int outFd = -1;
    std::string name;
    std::string devnode;          // empty for sources given by the owner
    libevdev* dev = nullptr;      // for grabbed devices
    libevdev_uinput* uidev = nullptr;
    bool active = true;           // false until no key is down, then grabbed
    bool dropping = false;        // the kernel dropped events; discard up to the next report
    KeyBits down;                 // keys and buttons down on this source
    KeyBits passedDown;           // of those, the ones whose press reached the pass-through device
    std::vector<char> partial;    // bytes of an incomplete record
    std::vector<input_event> pending;  // events that pass, written at the next report

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (uidev) libevdev_uinput_destroy(uidev);
        if (dev) {
            libevdev_grab(dev, LIBEVDEV_UNGRAB);
            libevdev_free(dev);
        }
        if (outFd >= 0) close(outFd);
        if (inFd >= 0) close(inFd);
    }
};

// skipped: not a keyboard or mouse (or one of ours); denied: not permitted to read it;
// refused: a keyboard or mouse that could not be grabbed or cloned.
enum class AttachResult { attached, skipped, denied, refused };

}  // namespace

struct EvdevTap::Impl {
    // The wake-up descriptor lives as long as the tap, so that addSource() and
    // removeSource() on other threads never race with start() and stop().
    explicit Impl(Options o) : options(std::move(o)), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    Options options;
    Logger log{appIdentity().identifier, "InputTap"};

    mutable std::mutex mutex;  // guards commands, nextId, callback while starting
    std::deque<std::unique_ptr<Source>> additions;
    std::vector<int> removals;
    int nextId = 1;

    TapCallback callback;
    std::thread thread;
    const int wakeFd;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> activeSources{0};

    udev* udevContext = nullptr;
    udev_monitor* monitor = nullptr;

    // Tap thread only.
    std::vector<std::unique_ptr<Source>> sources;
    std::unordered_map<unsigned, int> modifierDown;  // evdev modifier code -> sources holding it
    bool capsLock = false;

    ~Impl() {
        if (monitor) udev_monitor_unref(monitor);
        if (udevContext) udev_unref(udevContext);
        if (wakeFd >= 0) close(wakeFd);
    }

    void wake() {
        if (wakeFd < 0) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
    }

    // --- starting -------------------------------------------------------------------

    // Whether the tap can run, and, when taking, the devices it takes. The one test of it:
    // start() takes the devices (a trial keeps nothing and logs nothing), canStart()
    // tries them, so the setup window's probe and the tap agree.
    enum class Survey { take, trial };

    bool openDevices(std::vector<std::unique_ptr<Source>>& found, Survey survey) {
        const bool take = survey == Survey::take;
        auto unavailable = [&](const std::string& why) {
            if (take) log.error("input tap unavailable: " + why);
            return false;
        };
        std::error_code ec;
        if (!std::filesystem::is_directory(options.inputDirectory, ec) ||
            access(options.inputDirectory.c_str(), R_OK | X_OK) != 0)
            return unavailable(options.inputDirectory.string() + " is missing or unreadable");
        // Opened as each pass-through device will be.
        int probe = open(options.uinputPath.c_str(), O_RDWR | O_CLOEXEC);
        if (probe < 0)
            return unavailable("cannot open " + options.uinputPath.string() + ": " + std::strerror(errno));
        struct stat st {};
        bool isCharDevice = fstat(probe, &st) == 0 && S_ISCHR(st.st_mode);
        close(probe);
        if (!isCharDevice) return unavailable(options.uinputPath.string() + " is not a device");
        std::vector<std::string> nodes;
        for (auto& entry : std::filesystem::directory_iterator(options.inputDirectory, ec)) {
            auto name = entry.path().filename().string();
            if (name.rfind("event", 0) == 0) nodes.push_back(entry.path().string());
        }
        std::sort(nodes.begin(), nodes.end());
        std::size_t attached = 0, denied = 0, refused = 0;
        for (auto& node : nodes) {
            auto result = attachDevice(node, found, survey);
            if (result == AttachResult::attached) ++attached;
            if (result == AttachResult::denied) ++denied;
            if (result == AttachResult::refused) ++refused;
        }
        // Devices we may not read are most likely the keyboards: with none taken, the
        // tap would run blind and the shortcuts would silently do nothing.
        if (attached == 0 && denied > 0)
            return unavailable("no permission to read the devices in " + options.inputDirectory.string());
        if (attached == 0 && refused > 0) return unavailable("no keyboard or mouse could be taken over");
        return true;
    }

    AttachResult attachDevice(const std::string& node, std::vector<std::unique_ptr<Source>>& into, Survey survey) {
        int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return (errno == EACCES || errno == EPERM) ? AttachResult::denied : AttachResult::skipped;
        libevdev* dev = nullptr;
        if (libevdev_new_from_fd(fd, &dev) < 0) {
            close(fd);
            return AttachResult::skipped;
        }
        std::string name = libevdev_get_name(dev) ? libevdev_get_name(dev) : "";
        if (isOwnInputDevice(name) || !(isKeyboard(dev) || isMouseWithExtraButtons(dev))) {
            libevdev_free(dev);
            close(fd);
            return AttachResult::skipped;
        }
        KeyBits kernel;
        readKernelKeys(fd, kernel);
        if (survey == Survey::trial) {
            // Taken as start() would take it: a device with keys down is waited for,
            // any other must be grabbed, and is given back at once.
            bool taken = kernel.any();
            if (!taken && libevdev_grab(dev, LIBEVDEV_GRAB) == 0) {
                libevdev_grab(dev, LIBEVDEV_UNGRAB);
                taken = true;
            }
            libevdev_free(dev);
            close(fd);
            return taken ? AttachResult::attached : AttachResult::refused;
        }
        auto source = std::make_unique<Source>();
        source->inFd = fd;
        source->dev = dev;
        source->name = name;
        source->devnode = node;
        {
            std::lock_guard lock(mutex);
            source->id = nextId++;
        }
        source->down = kernel;
        // A device is grabbed only while nothing is held on it: a key grabbed while down
        // would never be released for the reader that saw it go down.
        source->active = kernel.none() && activate(*source);
        if (source->active || kernel.any()) {
            log.notice("input device " + node + " (" + name + ")" + (source->active ? " grabbed" : " waiting for its keys to be released"));
            into.push_back(std::move(source));
            return AttachResult::attached;
        }
        return AttachResult::refused;
    }

    // Clones the device into a pass-through device and grabs it.
    bool activate(Source& s) {
        if (!s.dev) return true;
        int ufd = open(options.uinputPath.c_str(), O_RDWR | O_CLOEXEC);
        if (ufd < 0) {
            log.error("cannot open " + options.uinputPath.string() + ": " + std::strerror(errno));
            return false;
        }
        libevdev_set_name(s.dev, passThroughDeviceName(s.name).c_str());
        int rc = libevdev_uinput_create_from_device(s.dev, ufd, &s.uidev);
        libevdev_set_name(s.dev, s.name.c_str());
        if (rc < 0) {
            close(ufd);
            s.uidev = nullptr;
            log.error("cannot create the pass-through device for " + s.name + ": " + std::strerror(-rc));
            return false;
        }
        if (libevdev_grab(s.dev, LIBEVDEV_GRAB) < 0) {
            libevdev_uinput_destroy(s.uidev);
            s.uidev = nullptr;
            close(ufd);
            log.error("cannot grab " + s.devnode + " (" + s.name + "): another program holds it");
            return false;
        }
        s.outFd = ufd;
        return true;
    }

    void startHotplug() {
        udevContext = udev_new();
        if (!udevContext) return;
        monitor = udev_monitor_new_from_netlink(udevContext, "udev");
        if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "input", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor) udev_monitor_unref(monitor);
            monitor = nullptr;
            log.error("input hot-plug unavailable: devices connected later are not watched");
            return;
        }
        int fd = udev_monitor_get_fd(monitor);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    // --- the tap thread ------------------------------------------------------------

    void run() {
        const std::string threadName =
            options.threadName.empty() ? appIdentity().identifier + ".eventtap" : options.threadName;
        pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
        // A reader that went away must fail the write, not end the process.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);

        std::vector<pollfd> fds;
        std::vector<int> ready;
        while (!stopping.load()) {
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            if (monitor) fds.push_back({udev_monitor_get_fd(monitor), POLLIN, 0});
            std::size_t base = fds.size();
            for (auto& s : sources) fds.push_back({s->inFd, POLLIN, 0});
            int r = poll(fds.data(), fds.size(), -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                log.error(std::string("input tap poll failed: ") + std::strerror(errno));
                break;
            }
            if (fds[0].revents) {
                std::uint64_t v;
                [[maybe_unused]] auto n = read(wakeFd, &v, sizeof v);
                takeCommands();
            }
            if (stopping.load()) break;
            if (monitor && (fds[1].revents & POLLIN)) handleHotplug();
            ready.clear();
            for (std::size_t i = base; i < fds.size(); ++i)
                if (fds[i].revents) ready.push_back(fds[i].fd);
            for (int fd : ready) {
                auto it = std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s->inFd == fd; });
                if (it != sources.end()) pump(it);
            }
        }
        sources.clear();
        modifierDown.clear();
        activeSources.store(0);
    }

    void takeCommands() {
        std::deque<std::unique_ptr<Source>> add;
        std::vector<int> remove;
        {
            std::lock_guard lock(mutex);
            add.swap(additions);
            remove.swap(removals);
        }
        for (auto& s : add) sources.push_back(std::move(s));
        for (int id : remove) {
            auto it = std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s->id == id; });
            if (it != sources.end()) lose(it);
        }
        activeSources.store(sources.size());
    }

    void handleHotplug() {
        while (udev_device* d = udev_monitor_receive_device(monitor)) {
            const char* action = udev_device_get_action(d);
            const char* node = udev_device_get_devnode(d);
            std::string path = node ? node : "";
            auto folder = options.inputDirectory.string() + "/event";
            if (action && path.rfind(folder, 0) == 0) {
                if (std::strcmp(action, "add") == 0) {
                    bool known = std::any_of(sources.begin(), sources.end(), [&](auto& s) { return s->devnode == path; });
                    if (!known) {
                        std::vector<std::unique_ptr<Source>> found;
                        attachDevice(path, found, Survey::take);
                        for (auto& s : found) sources.push_back(std::move(s));
                    }
                } else if (std::strcmp(action, "remove") == 0) {
                    auto it = std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s->devnode == path; });
                    if (it != sources.end()) lose(it);
                }
            }
            udev_device_unref(d);
        }
        activeSources.store(sources.size());
    }

    TapVerdict deliver(const InputEvent& event) {
        if (!callback) return TapVerdict::pass;
        try {
            return callback(event);
        } catch (...) {
            return TapVerdict::pass;
        }
    }

    std::uint64_t flags() const {
        std::uint64_t f = capsLock ? EventFlags::alphaShift : 0;
        for (auto& [code, count] : modifierDown) {
            if (count <= 0) continue;
            if (auto* row = keyCodeRowForEvdev(code)) {
                if (row->modifierFlag != EventFlags::alphaShift) f |= row->modifierFlag;
                f |= row->sideFlag;
            }
        }
        return f;
    }

    void lose(std::vector<std::unique_ptr<Source>>::iterator it) {
        auto source = std::move(*it);
        sources.erase(it);
        activeSources.store(sources.size());
        bool heldSomething = source->active && source->down.any();
        // Only a grabbed source counted its modifiers (an ungrabbed one is not read for
        // them), so only its keys are taken off the count.
        if (source->active)
            for (auto& [code, count] : modifierDown)
                if (source->down.test(code) && count > 0) --count;
        log.notice("input device " + (source->devnode.empty() ? source->name : source->devnode) + " went away");
        source.reset();  // ungrab and remove its pass-through device
        if (heldSomething) {
            InputEvent e;
            e.type = InputEventType::tapInterrupted;
            e.interruption = TapInterruption::deviceLost;
            e.resumed = running.load() && !stopping.load();
            e.flags = flags();
            deliver(e);
        }
    }

    // Reads everything available on one source.
    void pump(std::vector<std::unique_ptr<Source>>::iterator it) {
        Source& s = **it;
        char buf[64 * kEventSize];
        for (;;) {
            ssize_t n = read(s.inFd, buf, sizeof buf);
            if (n > 0) {
                s.partial.insert(s.partial.end(), buf, buf + n);
                std::size_t whole = s.partial.size() / kEventSize * kEventSize;
                bool ok = true;
                for (std::size_t off = 0; off < whole && ok; off += kEventSize) {
                    input_event ev;
                    std::memcpy(&ev, s.partial.data() + off, kEventSize);
                    ok = process(s, ev);
                }
                s.partial.erase(s.partial.begin(), s.partial.begin() + static_cast<std::ptrdiff_t>(whole));
                if (!ok) {
                    lose(it);
                    return;
                }
                if (static_cast<std::size_t>(n) < sizeof buf) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            lose(it);  // end of file, or the device is gone (ENODEV)
            return;
        }
    }

    // Handles one record; false when the source must be given up (its pass-through
    // write failed, or it could not be grabbed).
    bool process(Source& s, const input_event& ev) {
        if (s.dropping) {
            if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
                s.dropping = false;
                return resync(s);
            }
            return true;
        }
        if (ev.type == EV_SYN && ev.code == SYN_DROPPED) {
            s.dropping = true;
            s.pending.clear();
            return true;
        }
        if (!s.active) {
            if (ev.type == EV_KEY && ev.code < KEY_CNT) s.down.set(ev.code, ev.value != 0);
            if (ev.type == EV_SYN && ev.code == SYN_REPORT && s.down.none()) {
                s.active = activate(s);
                if (!s.active) return false;  // cannot be grabbed: leave it to the system
                log.notice("input device " + s.devnode + " (" + s.name + ") grabbed");
            }
            return true;
        }
        if (ev.type == EV_SYN && ev.code == SYN_REPORT) return flush(s, ev);
        if (ev.type == EV_KEY && ev.code < KEY_CNT) {
            const bool swallowed = handleKey(s, ev) == TapVerdict::swallow;
            if (ev.value == 0) {
                // A key whose press went through must also be released there, whatever
                // the decision: swallowing that release would leave it stuck down (and
                // repeating) for every application.
                if (swallowed && !s.passedDown.test(ev.code)) return true;
                s.passedDown.reset(ev.code);
            } else {
                if (swallowed) return true;
                s.passedDown.set(ev.code);
            }
        }
        s.pending.push_back(ev);
        return true;
    }

    bool flush(Source& s, const input_event& report) {
        if (s.pending.empty()) return true;
        s.pending.push_back(report);
        const char* data = reinterpret_cast<const char*>(s.pending.data());
        std::size_t left = s.pending.size() * kEventSize;
        s.pending.clear();
        if (s.outFd < 0) return true;
        while (left > 0) {
            ssize_t n = write(s.outFd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                log.error("input pass-through write failed for " + s.name + ": " + std::strerror(errno));
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    TapVerdict handleKey(Source& s, const input_event& ev) {
        if (ev.code >= KEY_CNT) return TapVerdict::pass;
        const bool pressed = ev.value != 0;
        const bool repeat = ev.value == 2;
        const bool wasDown = s.down.test(ev.code);
        s.down.set(ev.code, pressed);

        if (auto button = mouseButtonFromEvdev(ev.code)) {
            if (*button < 2 || repeat) return TapVerdict::pass;  // left and right are never tapped
            InputEvent e;
            e.type = pressed ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
            e.buttonNumber = *button;
            e.flags = flags();
            return deliver(e);
        }
        const KeyCodeRow* row = keyCodeRowForEvdev(ev.code);
        if (!row) return TapVerdict::pass;
        if (row->modifierFlag) {
            if (repeat || pressed == wasDown) return TapVerdict::pass;
            modifierDown[ev.code] += pressed ? 1 : -1;
            if (modifierDown[ev.code] < 0) modifierDown[ev.code] = 0;
            if (row->modifierFlag == EventFlags::alphaShift && pressed) capsLock = !capsLock;
            InputEvent e;
            e.type = InputEventType::flagsChanged;
            e.keyCode = row->virtualKey;
            e.flags = flags();
            return deliver(e);
        }
        InputEvent e;
        e.type = pressed ? InputEventType::keyDown : InputEventType::keyUp;
        e.keyCode = row->virtualKey;
        e.isAutorepeat = repeat;
        e.flags = flags();
        return deliver(e);
    }

    // After the kernel dropped events: take the key state from the kernel where it can
    // tell (nothing is down otherwise), release on the pass-through device what went up
    // meanwhile, and report that a release may have been lost.
    bool resync(Source& s) {
        KeyBits kernel;
        if (!readKernelKeys(s.inFd, kernel)) kernel.reset();
        if (!s.active) {
            // Not grabbed yet: only the wait for its keys to be released depends on it.
            s.down = kernel;
            return true;
        }
        for (unsigned code = 0; code < KEY_CNT; ++code) {
            if (!s.down.test(code) || kernel.test(code)) continue;
            s.down.reset(code);
            if (auto* row = keyCodeRowForEvdev(code); row && row->modifierFlag) {
                auto& count = modifierDown[code];
                if (count > 0) --count;
            }
            if (s.passedDown.test(code)) {
                s.passedDown.reset(code);
                s.pending.push_back(makeEvent(EV_KEY, static_cast<std::uint16_t>(code), 0));
            }
        }
        bool ok = flush(s, makeEvent(EV_SYN, SYN_REPORT, 0));
        InputEvent e;
        e.type = InputEventType::tapInterrupted;
        e.interruption = TapInterruption::eventsDropped;
        e.resumed = ok;
        e.flags = flags();
        deliver(e);
        return ok;
    }
};

EvdevTap::EvdevTap() : EvdevTap(Options{}) {}

EvdevTap::EvdevTap(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

EvdevTap::~EvdevTap() { stop(); }

bool EvdevTap::start(TapCallback callback) {
    auto& d = *impl_;
    if (d.running.load()) return true;
    std::vector<std::unique_ptr<Source>> found;
    if (d.wakeFd < 0) {
        d.log.error("input tap unavailable: no event descriptor for its thread");
        return false;
    }
    if (d.options.useDevices && !d.openDevices(found, Impl::Survey::take)) return false;
    if (d.options.useDevices) d.startHotplug();
    d.callback = std::move(callback);
    {
        std::lock_guard lock(d.mutex);
        for (auto& s : found) d.additions.push_back(std::move(s));
    }
    d.stopping.store(false);
    d.running.store(true);
    d.thread = std::thread([impl = impl_.get()] { impl->run(); });
    d.wake();
    return true;
}

void EvdevTap::stop() {
    auto& d = *impl_;
    if (!d.running.load()) return;
    d.stopping.store(true);
    d.wake();
    if (d.thread.joinable()) d.thread.join();
    d.running.store(false);
    {
        std::lock_guard lock(d.mutex);
        d.additions.clear();
        d.removals.clear();
    }
    if (d.monitor) udev_monitor_unref(d.monitor);
    if (d.udevContext) udev_unref(d.udevContext);
    d.monitor = nullptr;
    d.udevContext = nullptr;
    d.capsLock = false;
}

bool EvdevTap::isRunning() const { return impl_->running.load(); }

bool EvdevTap::canStart() const {
    auto& d = *impl_;
    if (d.running.load()) return true;
    if (d.wakeFd < 0) return false;
    if (!d.options.useDevices) return true;
    std::vector<std::unique_ptr<Source>> none;
    return d.openDevices(none, Impl::Survey::trial);
}

int EvdevTap::addSource(int inputFd, int outputFd, std::string name) {
    auto& d = *impl_;
    fcntl(inputFd, F_SETFL, fcntl(inputFd, F_GETFL) | O_NONBLOCK);
    auto source = std::make_unique<Source>();
    source->inFd = inputFd;
    source->outFd = outputFd;
    source->name = std::move(name);
    int id;
    {
        std::lock_guard lock(d.mutex);
        id = source->id = d.nextId++;
        d.additions.push_back(std::move(source));
    }
    d.wake();
    return id;
}

void EvdevTap::removeSource(int id) {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        auto it = std::find_if(d.additions.begin(), d.additions.end(), [&](auto& s) { return s->id == id; });
        if (it != d.additions.end()) {
            d.additions.erase(it);
            return;
        }
        d.removals.push_back(id);
    }
    d.wake();
}

std::size_t EvdevTap::sourceCount() const { return impl_->activeSources.load(); }

}  // namespace platform
