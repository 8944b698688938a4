#pragma once
// An input device for the evdev tap made of two pipes: the test writes raw input_event
// records into one, the tap writes what it passes into the other.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Input/EvdevTap.h"

namespace inputtest {

inline input_event event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

class PipeDevice {
public:
    explicit PipeDevice(platform::EvdevTap& tap, std::string name = "pipe keyboard") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        writeEnd_ = in[1];
        readEnd_ = out[0];
        id_ = tap.addSource(in[0], out[1], std::move(name));
    }
    ~PipeDevice() {
        if (writeEnd_ >= 0) close(writeEnd_);
        close(readEnd_);
    }
    PipeDevice(const PipeDevice&) = delete;
    PipeDevice& operator=(const PipeDevice&) = delete;

    int id() const { return id_; }

    void write(const std::vector<input_event>& events) {
        writeRaw(events.data(), events.size() * sizeof(input_event));
    }
    void writeRaw(const void* bytes, std::size_t left) {
        const auto* data = static_cast<const char*>(bytes);
        while (left) {
            auto n = ::write(writeEnd_, data, left);
            if (n <= 0) throw std::runtime_error("write");
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // A key or button event and its report.
    void key(std::uint16_t code, std::int32_t value) { write({event(EV_KEY, code, value), event(EV_SYN, SYN_REPORT, 0)}); }
    void press(std::uint16_t code) { key(code, 1); }
    void release(std::uint16_t code) { key(code, 0); }
    void repeat(std::uint16_t code) { key(code, 2); }
    void tap(std::uint16_t code) {
        press(code);
        release(code);
    }
    // The device goes away (end of file for the tap).
    void unplug() {
        close(writeEnd_);
        writeEnd_ = -1;
    }

    // The next record the tap passed on, waiting for real at most `timeout`.
    std::optional<input_event> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        input_event e;
        std::size_t got = 0;
        auto* p = reinterpret_cast<char*>(&e);
        while (got < sizeof e) {
            pollfd fd{readEnd_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            auto n = ::read(readEnd_, p + got, sizeof e - got);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return e;
    }
    // The records passed up to and including the next report.
    std::vector<input_event> nextReport(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::vector<input_event> out;
        while (auto e = next(timeout)) {
            out.push_back(*e);
            if (e->type == EV_SYN && e->code == SYN_REPORT) break;
        }
        return out;
    }

private:
    int writeEnd_ = -1;
    int readEnd_ = -1;
    int id_ = 0;
};

// "EV_KEY 30 1" style descriptions for comparisons.
inline std::string describe(const std::vector<input_event>& events) {
    std::string s;
    for (auto& e : events) {
        if (!s.empty()) s += ", ";
        if (e.type == EV_SYN) {
            s += e.code == SYN_REPORT ? "SYN" : "SYN " + std::to_string(e.code);
        } else {
            s += (e.type == EV_KEY ? "KEY " : "EV" + std::to_string(e.type) + " ") + std::to_string(e.code) + " " +
                 std::to_string(e.value);
        }
    }
    return s;
}

}  // namespace inputtest
