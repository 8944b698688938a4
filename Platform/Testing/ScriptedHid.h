#pragma once
// A HID manager and devices driven by a test: devices connect and disconnect when the
// test says so, and each output report is answered by a script (replies after a delay
// on the given clock, no reply, a refused write). Everything the manager reports runs
// on the thread inside run(), as with the real manager.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/HID/HidManager.h"

namespace platform {

class ScriptedHidManager;

class ScriptedHidDevice final : public HidDevice {
public:
    struct Reply {
        Duration delay{};                 // after the write, on the manager's clock
        std::vector<std::uint8_t> report; // report ID first
    };
    struct Response {
        bool accepted = true;             // false: the write is refused
        std::vector<Reply> replies;
    };
    // Called on the writer's thread for every output report.
    using Responder = std::function<Response(std::span<const std::uint8_t> report)>;

    explicit ScriptedHidDevice(std::string path = "/dev/hidraw-scripted");
    ~ScriptedHidDevice() override;

    std::string path() const override;
    bool open() override;
    bool setOutputReport(std::span<const std::uint8_t> report) override;

    void setResponder(Responder responder);
    void setOpenable(bool openable);
    bool isOpen() const;

    // Every output report handed to the device, accepted or not, in order.
    std::vector<std::vector<std::uint8_t>> writes() const;
    std::size_t writeCount() const;
    // Blocks (for real) until at least `count` writes arrived or `timeout` passed.
    bool waitForWrites(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // An input report from the device, delivered on the manager's thread when the
    // device is open and connected.
    void sendInputReport(std::vector<std::uint8_t> report);

    struct State;

private:
    friend class ScriptedHidManager;
    std::shared_ptr<State> state_;
};

class ScriptedHidManager final : public HidManager {
public:
    explicit ScriptedHidManager(Clock& clock);
    ~ScriptedHidManager() override;

    // What open() answers.
    void setOpenResult(bool ok);
    // Any thread: the device arrives (reported as matched once the manager is open).
    void connect(const std::shared_ptr<ScriptedHidDevice>& device);
    // Any thread: the device goes away.
    void disconnect(const std::shared_ptr<ScriptedHidDevice>& device);

    bool open(const HidMatch& match, Callbacks callbacks) override;
    void run() override;
    void stop() override;

    // True inside run().
    bool isRunning() const;
    // Blocks (for real) until everything queued so far has been delivered.
    bool waitUntilDelivered(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    const HidMatch& match() const;

    struct Loop;

private:
    Clock& clock_;
    std::shared_ptr<Loop> loop_;
};

}  // namespace platform
