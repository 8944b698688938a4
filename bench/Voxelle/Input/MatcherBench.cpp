// The shortcut matcher's decision per event (target: at most 1 µs), alone and behind
// the tap manager's lock, with a realistic set of bindings.
#include <benchmark/benchmark.h>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Input/EvdevTap.h"
#include "Voxelle/Input/EventTapManager.h"
#include "Voxelle/Input/ShortcutMatcher.h"

using namespace voxelle;

namespace {

// Six bindings: three key shortcuts with modifiers, one modifiers-only shortcut and two mouse
// buttons, spread over the combined, hold and toggle modes.
std::vector<DictationBinding> bindings() {
    auto key = [](std::int64_t m, std::uint16_t k) { return Shortcut{{m}, Shortcut::Trigger::key(k)}; };
    return {
        {key(2, 49), TriggerMode::combined, DictationMode::standard},
        {key(6, 2), TriggerMode::hold, DictationMode::standard},
        {key(5, 17), TriggerMode::toggle, DictationMode::standard},
        {Shortcut{{16}, Shortcut::Trigger::modifiersOnly()}, TriggerMode::combined, DictationMode::livePreview},
        {Shortcut{{}, Shortcut::Trigger::mouseButton(3)}, TriggerMode::combined, DictationMode::liveType},
        {Shortcut{{}, Shortcut::Trigger::mouseButton(4)}, TriggerMode::hold, DictationMode::standard},
    };
}

// The bindings above plus one cancel shortcut on key 53.
ShortcutMatcher matcher() {
    ShortcutMatcher m;
    m.dictationBindings = bindings();
    m.cancelShortcuts = {Shortcut{{}, Shortcut::Trigger::key(53)}};
    return m;
}

// Typing: keys that belong to no shortcut (the common case).
void BM_MatcherOrdinaryKey(benchmark::State& state) {
    auto m = matcher();
    TapEvent e{0, 0, {}};
    std::uint16_t k = 0;
    for (auto _ : state) {
        // Key codes cycle from 0 to 39 with no modifiers; each code is pressed and then released.
        e.keyCode = static_cast<std::uint16_t>(k++ % 40);
        auto d = m.classifyKeyDown(e, false);
        benchmark::DoNotOptimize(d);
        d = m.classifyKeyUp(e);
        benchmark::DoNotOptimize(d);
    }
    // Two decisions per iteration, so items per second counts single events.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MatcherOrdinaryKey);

// A shortcut pressed and released: a match, a held binding, a signal each way.
void BM_MatcherShortcutPressRelease(benchmark::State& state) {
    auto m = matcher();
    // Key 49 with modifiers {2}, the same values as the first binding, key(2, 49).
    TapEvent e{49, 0, {2}};
    for (auto _ : state) {
        auto d = m.classifyKeyDown(e, false);
        benchmark::DoNotOptimize(d);
        d = m.classifyKeyUp(e);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MatcherShortcutPressRelease);

void BM_MatcherFlagsAndButtons(benchmark::State& state) {
    auto m = matcher();
    for (auto _ : state) {
        // The modifiers go to {16}, the modifiers-only binding's set, and then clear; after that
        // button 3, which the liveType binding uses, goes down and up.
        auto d = m.classifyFlagsChanged({63, 0, {16}});
        benchmark::DoNotOptimize(d);
        d = m.classifyFlagsChanged({63, 0, {}});
        benchmark::DoNotOptimize(d);
        d = m.classifyMouseDown({0, 3, {1}});
        benchmark::DoNotOptimize(d);
        d = m.classifyMouseUp({0, 3, {}});
        benchmark::DoNotOptimize(d);
    }
    // Four decisions per iteration.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_MatcherFlagsAndButtons);

// The tap callback as a whole: conversion, the lock, classification (no signal).
void BM_TapManagerDecision(benchmark::State& state) {
    platform::TestMainQueue queue;
    platform::EvdevTap::Options o;
    // Device use is turned off, and the manager is never started; it only supplies the event
    // callback under test.
    o.useDevices = false;
    EventTapManager manager(queue, platform::Clock::system(), std::make_unique<platform::EvdevTap>(o));
    // The same bindings and cancel shortcut as matcher().
    manager.updateBindings(bindings(), {Shortcut{{}, Shortcut::Trigger::key(53)}});
    platform::InputEvent e;
    e.type = platform::InputEventType::keyDown;
    std::uint16_t k = 0;
    for (auto _ : state) {
        e.keyCode = static_cast<std::uint16_t>(k++ % 40);
        // Only key-down events are sent, cycling key codes 0 to 39.
        benchmark::DoNotOptimize(manager.handleEvent(e));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TapManagerDecision);

}  // namespace
