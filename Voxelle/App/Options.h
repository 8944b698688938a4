#pragma once
// What an end-to-end run of the program replaces; everything left empty is the
// machine's own.
#include <functional>
#include <memory>
#include <string>

#include "Platform/Input/EventTap.h"

namespace platform {
class CaptureSystem;
class Clock;
class EventPoster;
}  // namespace platform

namespace voxelle {

class TranscriptionEngine;

struct Options {
    platform::Clock* clock = nullptr;
    std::shared_ptr<TranscriptionEngine> engine;
    std::shared_ptr<platform::CaptureSystem> capture;
    std::unique_ptr<platform::EventTap> eventTap;
    std::shared_ptr<platform::EventPoster> poster;
    // Called on the main thread once the program has launched, with what opens one of its
    // windows ("main", "onboarding", "audio-debug") as the user's actions do.
    std::function<void(std::function<void(const std::string&)> openWindow)> launched;
};

}  // namespace voxelle
