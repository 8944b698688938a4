// What a test or benchmark of the whole program puts in place of the speech engine and the
// global key tap: an engine that is ready at once and gives a fixed transcript (nothing
// loads or warms up on a worker thread that could outlive the program at the end of a
// test), and a tap that starts and stops but never sees a key.
#pragma once

#include "Platform/Input/EventTap.h"
#include "Voxelle/Core/TranscriptionEngine.h"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ReadyEngine final : public voxelle::TranscriptionEngine {
public:
    explicit ReadyEngine(std::string transcript = "hello") : transcript_(std::move(transcript)) {}
    std::string_view displayName() const override { return "Parakeet"; }
    platform::Task<bool> isReady() override { co_return true; }
    platform::Task<void> prepare(Progress) override { co_return; }
    platform::Task<std::string> transcribe(std::vector<float>) override { co_return transcript_; }
    platform::Task<void> warmUp() override { co_return; }

private:
    std::string transcript_;
};

class StillTap final : public platform::EventTap {
public:
    bool start(platform::TapCallback) override { return running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }

private:
    bool running_ = false;
};

}  // namespace testsupport
