#pragma once
// A scripted HID device that answers like the supported Logitech mouse: the root
// feature lookup, and getCidReporting / setCidReporting for its controls, with the
// reporting flags it keeps per control. Each kind of request can be answered at once,
// late, never, refused, or with an HID++ error report.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Testing/ScriptedHid.h"
#include "Voxelle/Input/HIDPlusPlus.h"

namespace inputtest {

class ScriptedMouse {
public:
    enum class Behaviour { answer, silent, refuse, error };

    explicit ScriptedMouse(std::string path = "/dev/hidraw4")
        : device(std::make_shared<platform::ScriptedHidDevice>(std::move(path))) {
        device->setResponder([this](std::span<const std::uint8_t> r) { return respond(r); });
    }

    std::shared_ptr<platform::ScriptedHidDevice> device;

    void setFeatureIndex(std::uint8_t index) { with([&] { featureIndex_ = index; }); }
    void setFlags(std::uint16_t cid, std::uint8_t flags) { with([&] { flags_[cid] = flags; }); }
    std::uint8_t flags(std::uint16_t cid) {
        std::lock_guard lock(mutex_);
        return flags_[cid];
    }
    // How requests of one function are met: 0 root lookup, 2 get, 3 set.
    void setBehaviour(std::uint8_t function, Behaviour b) { with([&] { behaviour_[function] = b; }); }
    // Replies about `cid` come this late.
    void setDelay(std::uint16_t cid, platform::Duration d) { with([&] { delay_[cid] = d; }); }

    // The requests received, as "getFeature 1b04", "get 0x0053", "set 0x0056 03".
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clearRequests() { with([&] { requests_.clear(); }); }

    // While held, a request hangs in the write until releaseWrites() (a mouse whose
    // link stalls): the control queue stays busy without the clock moving.
    void holdWrites() {
        std::lock_guard lock(holdMutex_);
        held_ = true;
    }
    void releaseWrites() {
        {
            std::lock_guard lock(holdMutex_);
            held_ = false;
        }
        holdCv_.notify_all();
    }

    // Device events.
    static std::vector<std::uint8_t> divertedButtons(std::uint8_t featureIndex, std::vector<std::uint16_t> held,
                                                     std::uint8_t softwareID = 0) {
        voxelle::HIDPlusPlusFrame f{voxelle::HIDPlusPlusFrame::Length::longReport, 0xFF, featureIndex, 0, softwareID, {}};
        for (auto cid : held) {
            f.params.push_back(static_cast<std::uint8_t>(cid >> 8));
            f.params.push_back(static_cast<std::uint8_t>(cid & 0xFF));
        }
        return f.encode();
    }
    static std::vector<std::uint8_t> analyticsKey(std::uint8_t featureIndex, std::uint16_t cid, bool pressed) {
        return voxelle::HIDPlusPlusFrame{voxelle::HIDPlusPlusFrame::Length::longReport, 0xFF, featureIndex, 2, 0,
                                         {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid & 0xFF),
                                          static_cast<std::uint8_t>(pressed ? 1 : 0)}}
            .encode();
    }

private:
    template <class F>
    void with(F f) {
        std::lock_guard lock(mutex_);
        f();
    }

    platform::ScriptedHidDevice::Response respond(std::span<const std::uint8_t> report) {
        using voxelle::HIDPlusPlusFrame;
        {
            std::unique_lock hold(holdMutex_);
            holdCv_.wait(hold, [&] { return !held_; });
        }
        std::lock_guard lock(mutex_);
        platform::ScriptedHidDevice::Response response;
        auto frame = HIDPlusPlusFrame::decode(report);
        if (!frame) return response;
        char buf[64];
        std::uint16_t cid = frame->params.size() >= 2 ? static_cast<std::uint16_t>((frame->params[0] << 8) | frame->params[1]) : 0;
        const std::uint8_t function = frame->featureIndex == 0 ? 0 : frame->functionID;
        if (frame->featureIndex == 0) {
            std::snprintf(buf, sizeof buf, "getFeature %02x%02x", frame->params[0], frame->params[1]);
        } else if (frame->functionID == 2) {
            std::snprintf(buf, sizeof buf, "get 0x%04x", cid);
        } else {
            std::snprintf(buf, sizeof buf, "set 0x%04x %02x", cid, frame->params[2]);
        }
        requests_.push_back(buf);
        auto behaviour = behaviour_.count(function) ? behaviour_[function] : Behaviour::answer;
        if (behaviour == Behaviour::refuse) {
            response.accepted = false;
            return response;
        }
        if (behaviour == Behaviour::silent) return response;
        HIDPlusPlusFrame reply = *frame;
        reply.params.clear();
        if (behaviour == Behaviour::error) {
            // Feature index 0xFF: the request's feature index and function byte, then an error code.
            reply.featureIndex = 0xFF;
            reply.params = {frame->featureIndex, static_cast<std::uint8_t>((frame->functionID << 4) | frame->softwareID), 0x05};
        } else if (frame->featureIndex == 0) {
            reply.params = {featureIndex_, 0x00, 0x00};
        } else if (frame->functionID == 2) {
            reply.params = {frame->params[0], frame->params[1], flags_[cid], 0x00, 0x00};
        } else {
            auto& f = flags_[cid];
            if (frame->params[2] & 0x02) f = static_cast<std::uint8_t>((f & ~0x01) | (frame->params[2] & 0x01));
            reply.params = {frame->params[0], frame->params[1], f, 0x00, 0x00};
        }
        auto delay = delay_.count(cid) ? delay_[cid] : platform::Duration::zero();
        response.replies.push_back({delay, reply.encode()});
        return response;
    }

    std::mutex holdMutex_;
    std::condition_variable holdCv_;
    bool held_ = false;
    std::mutex mutex_;
    std::uint8_t featureIndex_ = 0x09;
    std::map<std::uint16_t, std::uint8_t> flags_{{0x53, 0x00}, {0x56, 0x00}};
    std::map<std::uint8_t, Behaviour> behaviour_;
    std::map<std::uint16_t, platform::Duration> delay_;
    std::vector<std::string> requests_;
};

}  // namespace inputtest
