#pragma once
// The input tap on Linux. Keyboards and mice under /dev/input are grabbed (no other
// reader sees their events) and every event that the callback does not swallow is
// written again, unchanged, into a uinput pass-through device cloned from the source,
// which the display server reads instead. This works under X11 and Wayland alike.
// Devices come and go (hot-plug through udev); devices this application created itself
// are never grabbed (see OwnDevices.h).
//
// The decoding runs on raw `struct input_event` records read from a file descriptor and
// writes what passes to another descriptor, so a source can as well be a pipe.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Input/EventTap.h"

namespace platform {

class EvdevTap final : public EventTap {
public:
    struct Options {
        std::filesystem::path inputDirectory = "/dev/input";
        std::filesystem::path uinputPath = "/dev/uinput";
        // False: no device is opened and no hot-plug is watched; the owner gives every
        // source through addSource().
        bool useDevices = true;
        // The tap thread's name; empty: "<identifier>.eventtap" of the program's identity.
        std::string threadName;
    };

    EvdevTap();
    explicit EvdevTap(Options options);
    ~EvdevTap() override;
    EvdevTap(const EvdevTap&) = delete;
    EvdevTap& operator=(const EvdevTap&) = delete;

    // With devices: fails (returns false, nothing left running) when the input folder
    // is missing or unreadable, when /dev/uinput cannot be opened for writing, or when
    // no keyboard or mouse was taken while some device could not be read (no
    // permission) or a keyboard or mouse could not be grabbed. Calling it again while
    // running returns true and starts nothing.
    //
    // Whatever the callback decides, a key or button whose press was passed on is
    // released on the pass-through device too, so that nothing stays stuck down.
    bool start(TapCallback callback) override;
    void stop() override;
    bool isRunning() const override;
    // start()'s own test, made without keeping anything: each keyboard or mouse is opened
    // and grabbed as start() would take it, and given back at once (a device that is
    // readable but held by another program fails here as it fails start()). Nothing is
    // logged. True while running, and without devices.
    bool canStart() const override;

    // A source of input_event records read from `inputFd`; what passes is written to
    // `outputFd` (either may be the other end of a pipe). Takes both descriptors.
    // End of file or a read error on `inputFd` counts as the device going away.
    // Any thread, before or after start(). Returns the source's id.
    int addSource(int inputFd, int outputFd, std::string name);
    // Removes a source as if its device had gone away.
    void removeSource(int id);
    // Sources currently read by the running tap.
    std::size_t sourceCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
