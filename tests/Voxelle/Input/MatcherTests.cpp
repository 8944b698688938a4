/*
 * Table-driven tests of ShortcutMatcher, checking what it reports and swallows. Each scenario
 * gives a fresh matcher its dictation bindings and cancel shortcuts. `run` then feeds the
 * scenario's steps one by one to the matching classify method. It compares each decision's signal,
 * by description, and its swallow flag with the step's expectation. Activate and deactivate steps
 * only toggle `dictationActive` between events, which is how the cancel cases are staged. A second
 * test checks that `clearHoldState` forgets a held binding, swallowed extra triggers and a held
 * Escape, so their releases then pass untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Voxelle/Input/ShortcutMatcher.h"
#include "tests/Voxelle/Input/ShortcutHelpers.h"

using namespace voxelle;

namespace {
// Unless a scenario says otherwise, a binding is combined-mode standard dictation, the pairing the
// first matching binding's signal carries.
DictationBinding bind(Shortcut s, TriggerMode m = TriggerMode::combined, DictationMode d = DictationMode::standard) {
    return {s, m, d};
}

// `activate` and `deactivate` are not input events: they set `dictationActive`, the flag that
// cancel matching depends on.
enum class Ev { keyDown, keyRepeat, keyUp, flags, mouseDown, mouseUp, activate, deactivate };

// A step with only an event and code expects no signal and no swallowing; the modifier mask
// defaults to none.
struct Step {
    Ev ev;
    // The same value fills the first two TapEvent fields, narrowed to 16 bits for the first, so
    // key and button numbers must fit in a uint16_t.
    std::int64_t code = 0;  // key code or button number
    std::int64_t mods = 0;
    std::optional<TriggerSignal> signal = std::nullopt;
    bool swallow = false;
};

// Expected signal for a cancel shortcut that fires; it carries no binding modes.
const auto cancel = TriggerSignal::cancelPressed();

// Signals are compared through their descriptions, so an EXPECT failure prints readable text, and
// an absent signal prints "none".
std::string describe(const std::optional<TriggerSignal>& s) { return s ? s->description() : "none"; }

// Steps run in order against one matcher, so hold state built by earlier steps shapes later
// decisions.
void run(ShortcutMatcher& m, const std::vector<Step>& steps, const std::string& name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& st = steps[i];
        TapEvent e{static_cast<std::uint16_t>(st.code), st.code, {st.mods}};
        MatchDecision d;
        switch (st.ev) {
            case Ev::keyDown: d = m.classifyKeyDown(e, false); break;
            // A repeat goes through the key-down classifier with the repeat flag set; a held
            // binding swallows it without a new signal.
            case Ev::keyRepeat: d = m.classifyKeyDown(e, true); break;
            case Ev::keyUp: d = m.classifyKeyUp(e); break;
            case Ev::flags: d = m.classifyFlagsChanged(e); break;
            case Ev::mouseDown: d = m.classifyMouseDown(e); break;
            case Ev::mouseUp: d = m.classifyMouseUp(e); break;
            // These cases `continue` past the checks below, because no decision was made.
            case Ev::activate: m.dictationActive = true; continue;
            case Ev::deactivate: m.dictationActive = false; continue;
        }
        // The scenario name and step index identify the failing step, since one TEST covers every
        // scenario.
        EXPECT_EQ(describe(d.signal), describe(st.signal)) << name << ", step " << i;
        EXPECT_EQ(d.swallow, st.swallow) << name << ", step " << i;
    }
}

// One table row: the bindings in priority order, the cancel shortcuts (possibly empty), and the
// event script.
struct Scenario {
    const char* name;
    std::vector<DictationBinding> bindings;
    std::vector<Shortcut> cancel;
    std::vector<Step> steps;
};

}  // namespace

TEST(ShortcutMatcher, Scenarios) {
    // Key code 53 with no modifiers is the cancel shortcut most rows use; rows that pass their own
    // list replace it.
    const std::vector<Shortcut> escape{key(0, 53)};
    const std::vector<Scenario> scenarios{
        {"option Space held with repeat",
         {bind(key(opt, 49))},
         escape,
         {{Ev::flags, 58, opt}, {Ev::keyDown, 49, opt, downCS, true}, {Ev::keyRepeat, 49, opt, {}, true},
          {Ev::keyUp, 49, opt, upCS, true}, {Ev::flags, 58, 0}}},
        {"extra modifier does not match a key binding",
         {bind(key(opt, 49))},
         escape,
         {{Ev::keyDown, 49, opt | sft}, {Ev::keyUp, 49, opt | sft}}},
        {"missing modifier does not match a key binding", {bind(key(opt | cmd, 49))}, escape, {{Ev::keyDown, 49, opt}}},
        {"key up ignores modifiers released first",
         {bind(key(opt, 49))},
         escape,
         {{Ev::keyDown, 49, opt, downCS, true}, {Ev::flags, 58, 0}, {Ev::keyUp, 49, 0, upCS, true}}},
        {"first press while the first is held reports again, without repeat flag",
         {bind(key(opt, 49))},
         escape,
         {{Ev::keyDown, 49, opt, downCS, true}, {Ev::keyDown, 49, opt, downCS, true}, {Ev::keyUp, 49, opt, upCS, true}}},
        {"a repeat arriving first still starts the hold", {bind(key(opt, 49))}, escape, {{Ev::keyRepeat, 49, opt, downCS, true}}},
        {"fn chord ended by a key",
         {bind(chord(fn))},
         escape,
         {{Ev::flags, 63, fn, downCS, false}, {Ev::keyDown, 0, fn, upCS, false}, {Ev::keyUp, 0, fn},
          {Ev::flags, 63, 0}}},
        {"control option chord",
         {bind(chord(ctl | opt))},
         escape,
         {{Ev::flags, 59, ctl}, {Ev::flags, 58, ctl | opt, downCS, false}, {Ev::flags, 56, ctl | opt | sft},
          {Ev::flags, 58, ctl | sft, upCS, false}, {Ev::flags, 59, sft}}},
        {"chords need exact modifiers to begin",
         {bind(chord(ctl | opt))},
         escape,
         {{Ev::flags, 59, ctl | opt | sft}, {Ev::flags, 56, ctl | opt, downCS, false}}},
        {"key binding held: flag changes and chords are ignored",
         {bind(key(opt, 49)), bind(chord(opt | ctl))},
         escape,
         {{Ev::keyDown, 49, opt, downCS, true}, {Ev::flags, 59, opt | ctl}, {Ev::keyUp, 49, opt | ctl, upCS, true}}},
        {"button binding without modifiers matches with command held",
         {bind(button(0, 3))},
         escape,
         {{Ev::mouseDown, 3, cmd, downCS, true}, {Ev::mouseUp, 3, 0, upCS, true}}},
        {"button binding with command does not match a plain press",
         {bind(button(cmd, 3))},
         escape,
         {{Ev::mouseDown, 3, 0}, {Ev::mouseUp, 3, 0}, {Ev::mouseDown, 3, cmd | sft, downCS, true}}},
        {"other button passes", {bind(button(0, 3))}, escape, {{Ev::mouseDown, 4, 0}, {Ev::mouseUp, 4, 0}}},
        {"second binding pressed while one is held is swallowed with its release",
         {bind(key(opt, 49)), bind(button(0, 3), TriggerMode::hold), bind(key(ctl, 2))},
         escape,
         {{Ev::keyDown, 49, opt, downCS, true},
          {Ev::mouseDown, 3, opt, {}, true},
          {Ev::keyDown, 2, ctl | opt},  // key bindings need exact modifiers: passes
          {Ev::keyUp, 2, ctl | opt},
          {Ev::mouseUp, 3, opt, {}, true},
          {Ev::keyUp, 49, opt, upCS, true},
          {Ev::mouseUp, 3, 0}}},
        {"second key binding while held",
         {bind(button(0, 3)), bind(key(ctl, 2))},
         escape,
         {{Ev::mouseDown, 3, 0, downCS, true},
          {Ev::keyDown, 2, ctl, {}, true},
          {Ev::keyUp, 2, 0, {}, true},
          {Ev::keyUp, 2, 0},
          {Ev::mouseUp, 3, 0, upCS, true}}},
        {"Escape cancels only while a dictation is active",
         {bind(key(opt, 49))},
         escape,
         {{Ev::keyDown, 53, 0}, {Ev::keyUp, 53, 0}, {Ev::activate},
          {Ev::keyDown, 53, 0, cancel, true}, {Ev::keyRepeat, 53, 0, {}, true}, {Ev::keyDown, 53, 0, {}, true},
          {Ev::keyUp, 53, 0, {}, true}, {Ev::keyDown, 53, 0, cancel, true}, {Ev::deactivate},
          {Ev::keyDown, 53, 0, {}, true},  // still swallowing the held Escape
          {Ev::keyUp, 53, 0, {}, true}, {Ev::keyDown, 53, 0}, {Ev::keyDown, 53, sft}}},
        {"shift Escape passes while active",
         {bind(key(opt, 49))},
         escape,
         {{Ev::activate}, {Ev::keyDown, 53, sft}, {Ev::keyUp, 53, sft}}},
        {"cancel on control X: nothing matches, Escape is an ordinary key",
         {bind(key(opt, 49))},
         {key(ctl, 7)},
         {{Ev::activate}, {Ev::keyDown, 7, ctl}, {Ev::keyDown, 53, 0}, {Ev::keyUp, 53, 0}}},
        {"Escape with fn held ends a chord like any other key",
         {bind(chord(fn))},
         escape,
         {{Ev::activate}, {Ev::flags, 63, fn, downCS, false}, {Ev::keyDown, 53, fn, upCS, false}}},
        {"Escape as a binding when cancel holds no Escape",
         {bind(key(0, 53))},
         {},
         {{Ev::keyDown, 53, 0, downCS, true}, {Ev::keyUp, 53, 0, upCS, true}}},
        {"first binding in list order wins, with its modes",
         {bind(key(opt, 49), TriggerMode::hold, DictationMode::liveType), bind(key(opt, 49))},
         escape,
         {{Ev::keyDown, 49, opt, TriggerSignal::dictationDown(TriggerMode::hold, DictationMode::liveType), true},
          {Ev::keyUp, 49, opt, TriggerSignal::dictationUp(TriggerMode::hold, DictationMode::liveType), true}}},
        {"a chord binding with no modifiers never matches", {bind(chord(0))}, escape, {{Ev::flags, 58, 0}, {Ev::flags, 58, opt}}},
        {"release of an unpressed button passes", {bind(button(0, 3))}, escape, {{Ev::mouseUp, 3, 0}}},
    };
    // Each scenario gets its own matcher, so hold or swallow state left by one script cannot leak
    // into the next.
    for (auto& sc : scenarios) {
        ShortcutMatcher m;
        m.dictationBindings = sc.bindings;
        m.cancelShortcuts = sc.cancel;
        run(m, sc.steps, sc.name);
    }
}

// Builds every kind of hold state at once, then checks that `clearHoldState` drops it and that the
// pending releases are no longer swallowed.
TEST(ShortcutMatcher, ClearingTheHoldStateLetsTheReleasesPass) {
    ShortcutMatcher m;
    m.dictationBindings = {bind(key(opt, 49)), bind(button(0, 3))};
    m.cancelShortcuts = {key(0, 53)};
    m.dictationActive = true;
    // ⌥Space starts the hold, button 3 pressed meanwhile is swallowed as an extra trigger, and
    // Escape cancels because dictation is active, leaving its key-up marked for swallowing.
    run(m, {{Ev::keyDown, 49, opt, downCS, true}, {Ev::mouseDown, 3, opt, {}, true}, {Ev::keyDown, 53, 0, cancel, true}},
        "before");
    EXPECT_TRUE(m.heldBinding());
    EXPECT_TRUE(m.swallowingEscapeUp());
    // Exactly one extra trigger, button 3, is remembered for swallowing its release.
    EXPECT_EQ(m.swallowedExtraTriggers().size(), 1u);
    m.clearHoldState();
    EXPECT_FALSE(m.heldBinding());
    EXPECT_TRUE(m.dictationActive);  // not part of the hold state
    // With the state cleared, all three releases get the Step defaults: no signal and no swallow.
    run(m, {{Ev::keyUp, 49, opt}, {Ev::mouseUp, 3, 0}, {Ev::keyUp, 53, 0}}, "after");
}
