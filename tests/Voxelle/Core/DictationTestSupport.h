#pragma once
// Substitutes of the dictation road's collaborators for the controller, live-mode and
// coordinator tests: an engine with scripted readiness, answers, delays and failures; a
// recorder that hands the test's samples to the live handler; a sink that writes down
// what it receives; a field guard with scripted answers; a live transcriber whose
// partials the test emits; and a replay of posted key events into the text they typed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Task.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/DictationController.h"
#include "Voxelle/Core/DictationTypes.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Text/CleanupPipelineFactory.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/TextUnits.h"

namespace dictationtest {

using voxelle::Samples;

inline Samples tone(std::size_t count, float amplitude = 0.3f) {
    Samples s(count);
    for (std::size_t i = 0; i < count; ++i) s[i] = (i % 2 == 0) ? amplitude : -amplitude;
    return s;
}
inline Samples silence(std::size_t count) { return Samples(count, 0.0f); }
// A sine of `frequency` Hz at `rate` samples per second.
inline Samples sine(std::size_t count, double frequency = 440, double rate = 48000, float amplitude = 0.3f) {
    Samples s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2 * 3.14159265358979323846 * frequency * static_cast<double>(i) / rate));
    return s;
}

// An engine whose behaviour the test scripts. Delays run on the given clock.
class ScriptedEngine final : public voxelle::TranscriptionEngine {
public:
    explicit ScriptedEngine(platform::Clock& clock, std::string name = "Scripted") : clock_(clock), name_(std::move(name)) {}

    // ---- script
    bool ready = true;
    bool readyAfterPrepare = true;
    std::optional<std::string> prepareFailure;
    platform::Duration prepareDelay{};
    // Answers in order; the last one repeats. A function, when set, answers instead.
    std::deque<std::string> answers{"hello world"};
    std::function<std::string(const Samples&)> answerFor;
    std::optional<std::string> transcribeFailure;
    bool throwTooShort = false;
    platform::Duration transcribeDelay{};

    // ---- observed
    int prepareCalls = 0;
    int warmUps = 0;
    int warmUpsCancelled = 0;
    std::vector<Samples> transcribed;
    // Transcriptions whose caller was cancelled during the delay (they end early, as
    // a recogniser stops before its next model call).
    int transcriptionsCancelled = 0;

    std::string_view displayName() const override { return name_; }
    platform::Task<bool> isReady() override { co_return ready; }
    platform::Task<void> prepare(Progress progress) override {
        ++prepareCalls;
        if (prepareDelay > platform::Duration::zero()) co_await clock_.sleep(prepareDelay);
        if (prepareFailure) throw std::runtime_error(*prepareFailure);
        if (readyAfterPrepare) ready = true;
        if (progress) progress(1.0);
    }
    platform::Task<std::string> transcribe(std::vector<float> samples) override {
        transcribed.push_back(samples);
        if (samples.size() < voxelle::kMinimumTranscriptionSamples && throwTooShort)
            throw voxelle::TranscriptionError::audioTooShort();
        if (transcribeDelay > platform::Duration::zero()) {
            const bool slept = co_await clock_.sleep(transcribeDelay);
            if (!slept) ++transcriptionsCancelled;
        }
        if (transcribeFailure) throw std::runtime_error(*transcribeFailure);
        if (answerFor) co_return answerFor(samples);
        std::string text = answers.empty() ? std::string() : answers.front();
        if (answers.size() > 1) answers.pop_front();
        co_return text;
    }
    platform::Task<void> warmUp() override {
        ++warmUps;
        const bool slept = co_await clock_.sleep(std::chrono::seconds(5));
        if (!slept) ++warmUpsCancelled;
    }

private:
    platform::Clock& clock_;
    std::string name_;
};

// A recorder whose samples the test delivers. Its calls must come on the main queue.
class ScriptedRecorder final : public voxelle::AudioCapturing {
public:
    explicit ScriptedRecorder(platform::Executor& mainQueue) : mainQueue_(mainQueue) {}

    std::optional<std::string> startFailure;
    std::vector<std::string> calls;
    bool recording = false;

    void start(std::optional<voxelle::AudioInputDevice> device) override {
        EXPECT_TRUE(mainQueue_.isCurrent());
        EXPECT_FALSE(device.has_value());
        calls.push_back("start");
        if (startFailure) throw std::runtime_error(*startFailure);
        recording = true;
        samples_.clear();
    }
    Samples stop() override {
        EXPECT_TRUE(mainQueue_.isCurrent());
        calls.push_back("stop");
        if (!recording) return {};
        recording = false;
        return std::exchange(samples_, {});
    }
    void setSampleHandler(SampleHandler handler) override {
        EXPECT_TRUE(mainQueue_.isCurrent());
        calls.push_back(handler ? "handler" : "no handler");
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // One captured buffer, as the capture thread would hand it over.
    void deliver(const Samples& samples) {
        if (!recording) return;
        samples_.insert(samples_.end(), samples.begin(), samples.end());
        SampleHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(samples);
    }
    bool hasHandler() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
    }

private:
    platform::Executor& mainQueue_;
    mutable std::mutex mutex_;
    SampleHandler handler_;
    Samples samples_;
};

// Writes down every text and answers with `result`, after `delay` when set.
class RecordingSink final : public voxelle::TranscriptSink {
public:
    explicit RecordingSink(platform::Clock& clock) : clock_(clock) {}
    voxelle::InsertionResult result = voxelle::InsertionResult::pasted;
    platform::Duration delay{};
    std::vector<std::string> texts;

    platform::Task<voxelle::InsertionResult> insert(std::string text) override {
        if (delay > platform::Duration::zero()) co_await clock_.sleep(delay);
        texts.push_back(text);
        co_return result;
    }

private:
    platform::Clock& clock_;
};

class ScriptedGuard final : public voxelle::LiveTypingFieldGuard {
public:
    explicit ScriptedGuard(platform::Executor& mainQueue) : mainQueue_(mainQueue) {}
    bool beginAnswer = true;
    bool allowsAnswer = true;
    int begins = 0;
    int checks = 0;

    platform::Task<bool> beginUtterance() override {
        EXPECT_TRUE(mainQueue_.isCurrent());
        ++begins;
        co_return beginAnswer;
    }
    platform::Task<bool> allowsTyping() override {
        EXPECT_TRUE(mainQueue_.isCurrent());
        ++checks;
        co_return allowsAnswer;
    }

private:
    platform::Executor& mainQueue_;
};

// A live transcriber whose partials the test emits and whose final text it scripts.
class ScriptedLiveTranscriber final : public voxelle::LiveTranscribing {
public:
    std::optional<std::string> startFailure;
    std::string finalText;
    std::optional<std::string> finishFailure;

    std::vector<std::string> calls;
    std::size_t appended = 0;
    PartialHandler onPartial;

    platform::Task<void> start(PartialHandler handler) override {
        calls.push_back("start");
        if (startFailure) throw std::runtime_error(*startFailure);
        onPartial = std::move(handler);
        co_return;
    }
    platform::Task<void> append(Samples samples) override {
        appended += samples.size();
        co_return;
    }
    platform::Task<void> reset() override {
        calls.push_back("reset");
        co_return;
    }
    platform::Task<std::string> finish() override {
        calls.push_back("finish");
        onPartial = nullptr;
        if (finishFailure) throw std::runtime_error(*finishFailure);
        co_return finalText;
    }
    platform::Task<void> cancel() override {
        calls.push_back("cancel");
        onPartial = nullptr;
        co_return;
    }

    void partial(const std::string& text) {
        ASSERT_TRUE(onPartial) << "no utterance running";
        onPartial(text);
    }
};

// The text that the posted key events typed: Delete removes the last character, events
// carrying text type it (each text is posted on key down and key up; down counts).
inline std::string replayTyped(const std::vector<platform::SyntheticKeyEvent>& events, std::string start = {}) {
    std::string text = std::move(start);
    for (const auto& e : events) {
        if (!e.keyDown) continue;
        if (e.virtualKey == platform::virtual_keys::deleteBackward) {
            auto chars = voxelle::textunits::characters(text);
            if (!chars.empty()) text.resize(text.size() - chars.back().size());
        } else if (!e.text.empty()) {
            text += e.text;
        }
    }
    return text;
}

// Events as "n description" lines.
struct EventLog {
    std::vector<std::pair<std::int64_t, voxelle::DictationEvent>> events;

    std::function<void(const voxelle::DictationEvent&, std::int64_t)> receiver() {
        return [this](const voxelle::DictationEvent& e, std::int64_t n) { events.emplace_back(n, e); };
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& [n, e] : events) out.push_back(std::to_string(n) + " " + e.description());
        return out;
    }
    std::vector<std::string> descriptions() const {
        std::vector<std::string> out;
        for (auto& [n, e] : events) out.push_back(e.description());
        return out;
    }
    void clear() { events.clear(); }
};

// The controller of `c` on `main` and `clock`, cleaning texts through the cleanup pipeline
// of `store` and `defaults` (the dictations over real engines).
inline std::unique_ptr<voxelle::DictationController> cleaningController(
    voxelle::DictationController::Collaborators c, platform::Executor& main, platform::Clock& clock,
    platform::Defaults& defaults, std::shared_ptr<voxelle::ObjectStore> store) {
    auto factory = std::make_shared<voxelle::CleanupPipelineFactory>(std::move(store), defaults);
    c.cleanup = [factory](const std::string& text, bool capitalise) { return factory->clean(text, capitalise); };
    c.vocabularyCleanup = [factory](const std::string& text) { return factory->cleanVocabulary(text); };
    voxelle::DictationController::Environment env;
    env.mainQueue = &main;
    env.clock = &clock;
    env.defaults = &defaults;
    return std::make_unique<voxelle::DictationController>(std::move(c), env);
}

// A controller over the scripted recorder, engine and sink on the manual clock and the
// test main queue. Fixtures fill in the collaborators of their own road and call build().
class ControllerHarness : public ::testing::Test {
public:
    platform::ManualClock clock;
    platform::TestMainQueue main;
    platform::MemoryDefaults defaults;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(clock);
    std::shared_ptr<ScriptedRecorder> recorder = std::make_shared<ScriptedRecorder>(main);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(clock);
    EventLog log;
    std::unique_ptr<voxelle::DictationController> controller;
    // Operations still waiting when a test ends are ended with it.
    std::unique_ptr<platform::TaskScope> operations = std::make_unique<platform::TaskScope>(main);

    void TearDown() override {
        operations.reset();
        controller.reset();
        main.drain();
    }

    // Adds the scripted recorder, sink, engine and event log to `c` and makes the controller.
    void build(voxelle::DictationController::Collaborators c) {
        c.recorder = recorder;
        c.sink = sink;
        c.engineProvider = [this] { return engine; };
        c.onEvent = log.receiver();
        voxelle::DictationController::Environment env;
        env.mainQueue = &main;
        env.clock = &clock;
        env.defaults = &defaults;
        controller = std::make_unique<voxelle::DictationController>(std::move(c), env);
    }

    void run(platform::Task<void> task) {
        operations->spawn(std::move(task));
        main.drain();
    }
    void advance(platform::Duration d) {
        clock.advance(d);
        main.drain();
    }
};

}  // namespace dictationtest
