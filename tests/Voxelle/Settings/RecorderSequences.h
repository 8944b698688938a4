// Key sequences for the shortcut recorder, as a person presses and releases the keys, with
// the binding each must leave behind (or none) and the refusal still shown at its end. The
// Shortcuts page, the setup window's keyboard card and the recorder's window all run them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Settings/ShortcutRecorderModel.h"

namespace voxelle {
// A failed comparison names the shortcut as the recorder shows it.
inline void PrintTo(const Shortcut& s, std::ostream* os) { *os << '"' << s.displayString() << '"'; }
}  // namespace voxelle

namespace recordertest {

enum class Key { leftAlt, rightAlt, leftShift, leftCtrl, leftSuper, tab, space, a, c, del, e };

struct KeyInfo {
    std::int64_t modifier;    // its modifier bit; 0 for any other key
    std::uint16_t virtualKey;  // the stored form's key code
    unsigned xkb;              // the X server's key code (evdev + 8)
};

inline KeyInfo info(Key k) {
    using M = voxelle::ShortcutModifiers;
    switch (k) {
        case Key::leftAlt: return {M::optionBit, 58, 64};
        case Key::rightAlt: return {M::optionBit, 61, 108};
        case Key::leftShift: return {M::shiftBit, 56, 50};
        case Key::leftCtrl: return {M::controlBit, 59, 37};
        case Key::leftSuper: return {M::commandBit, 55, 133};
        case Key::tab: return {0, 48, 23};
        case Key::space: return {0, 49, 65};
        case Key::a: return {0, 0, 38};
        case Key::c: return {0, 8, 54};
        case Key::del: return {0, 117, 119};
        case Key::e: return {0, 14, 26};
    }
    return {};
}

struct Step {
    bool press;
    Key key;
};
inline Step press(Key k) { return {true, k}; }
inline Step release(Key k) { return {false, k}; }

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    // What the recorder stores; none: nothing, and the recorder stays open.
    std::optional<voxelle::Shortcut> binding;
    // The refusal on screen at the end while the recorder stays open.
    std::optional<std::string> refusal;
};

inline const std::vector<Sequence>& sequences() {
    using K = Key;
    using S = voxelle::Shortcut;
    constexpr std::int64_t opt = 2, ctl = 4, sft = 8;
    const auto chord = [](std::int64_t m) { return S{{m}, S::Trigger::modifiersOnly()}; };
    const std::string desktop = "That combination is reserved by your desktop.";
    const std::string apps = "That combination is reserved for your apps' own shortcuts.";
    const std::string assigned = "That shortcut is already assigned.";
    const std::vector<Step> altShiftTab{press(K::leftAlt), press(K::leftShift), press(K::tab), release(K::tab),
                                        release(K::leftShift), release(K::leftAlt)};
    auto then = [](std::vector<Step> first, const std::vector<Step>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    static const std::vector<Sequence> all{
        // What is left held of a refused key chord is no chord of its own, in whichever order
        // it goes up.
        {"Alt+Shift+Tab refused, Shift released, then Alt", altShiftTab, std::nullopt, desktop},
        {"Alt+Shift+Tab refused, Alt released, then Shift",
         {press(K::leftAlt), press(K::leftShift), press(K::tab), release(K::tab), release(K::leftAlt),
          release(K::leftShift)},
         std::nullopt, desktop},
        {"Alt+Shift+Tab refused, the modifiers released before Tab",
         {press(K::leftAlt), press(K::leftShift), press(K::tab), release(K::leftShift), release(K::leftAlt),
          release(K::tab)},
         std::nullopt, desktop},
        {"Shift first: Shift+Alt+Tab refused, Alt released, then Shift",
         {press(K::leftShift), press(K::leftAlt), press(K::tab), release(K::tab), release(K::leftAlt),
          release(K::leftShift)},
         std::nullopt, desktop},
        {"Shift first: Shift+Alt+Tab refused, Shift released, then Alt",
         {press(K::leftShift), press(K::leftAlt), press(K::tab), release(K::tab), release(K::leftShift),
          release(K::leftAlt)},
         std::nullopt, desktop},
        {"Alt+Tab refused, the other Alt pressed before both go up",
         {press(K::leftAlt), press(K::tab), release(K::tab), press(K::rightAlt), release(K::leftAlt),
          release(K::rightAlt)},
         std::nullopt, desktop},
        {"Alt+Tab refused, Ctrl added before Alt goes up",
         {press(K::leftAlt), press(K::tab), release(K::tab), press(K::leftCtrl), release(K::leftAlt),
          release(K::leftCtrl)},
         std::nullopt, desktop},
        {"Alt+Tab refused twice (the key repeats), then Alt released",
         {press(K::leftAlt), press(K::tab), press(K::tab), release(K::tab), release(K::leftAlt)}, std::nullopt,
         desktop},
        {"Ctrl+C refused, Ctrl released",
         {press(K::leftCtrl), press(K::c), release(K::c), release(K::leftCtrl)}, std::nullopt, apps},
        {"Ctrl+Alt+Delete refused, Ctrl released, then Alt",
         {press(K::leftCtrl), press(K::leftAlt), press(K::del), release(K::del), release(K::leftCtrl),
          release(K::leftAlt)},
         std::nullopt, desktop},
        {"Ctrl+Alt+Delete refused, Alt released, then Ctrl",
         {press(K::leftCtrl), press(K::leftAlt), press(K::del), release(K::del), release(K::leftAlt),
          release(K::leftCtrl)},
         std::nullopt, desktop},
        {"Alt+Space, already assigned, then Alt released",
         {press(K::leftAlt), press(K::space), release(K::space), release(K::leftAlt)}, std::nullopt, assigned},
        // A chord begins anew once every modifier is up.
        {"Alt+Tab refused and all released, then Alt alone",
         {press(K::leftAlt), press(K::tab), release(K::tab), release(K::leftAlt), press(K::leftAlt),
          release(K::leftAlt)},
         chord(opt), std::nullopt},
        {"Alt+Shift+Tab refused, then a deliberate Ctrl+Alt",
         then(altShiftTab, {press(K::leftCtrl), press(K::leftAlt), release(K::leftAlt), release(K::leftCtrl)}),
         chord(ctl | opt), std::nullopt},
        {"Tab alone refused, then Ctrl alone",
         {press(K::tab), release(K::tab), press(K::leftCtrl), release(K::leftCtrl)}, chord(ctl), std::nullopt},
        // Deliberate modifier-only chords, released in either order.
        {"Ctrl alone", {press(K::leftCtrl), release(K::leftCtrl)}, chord(ctl), std::nullopt},
        {"Ctrl+Alt, Ctrl released first",
         {press(K::leftCtrl), press(K::leftAlt), release(K::leftCtrl), release(K::leftAlt)}, chord(ctl | opt),
         std::nullopt},
        {"Ctrl+Alt, Alt released first",
         {press(K::leftCtrl), press(K::leftAlt), release(K::leftAlt), release(K::leftCtrl)}, chord(ctl | opt),
         std::nullopt},
        {"Shift+Ctrl, Shift released first",
         {press(K::leftShift), press(K::leftCtrl), release(K::leftShift), release(K::leftCtrl)}, chord(sft | ctl),
         std::nullopt},
        {"Shift+Ctrl, Ctrl released first",
         {press(K::leftShift), press(K::leftCtrl), release(K::leftCtrl), release(K::leftShift)}, chord(sft | ctl),
         std::nullopt},
        {"Shift alone is the desktop's", {press(K::leftShift), release(K::leftShift)}, std::nullopt, desktop},
        {"Ctrl+Shift+E", {press(K::leftCtrl), press(K::leftShift), press(K::e)}, S{{ctl | sft}, S::Trigger::key(14)},
         std::nullopt},
    };
    return all;
}

// Plays `steps` into the recorder as its window does: a modifier key's press or release as
// the modifiers held now, another key's press as a key down with them. Stops once it closed.
inline void play(voxelle::ShortcutRecorderModel& recorder, const std::vector<Step>& steps, const bool& closed) {
    std::vector<Key> down;
    auto held = [&] {
        std::int64_t raw = 0;
        for (Key k : down) raw |= info(k).modifier;
        return voxelle::ShortcutModifiers{raw};
    };
    for (const Step& s : steps) {
        if (closed) return;
        const KeyInfo k = info(s.key);
        if (k.modifier != 0) {
            if (s.press)
                down.push_back(s.key);
            else
                std::erase(down, s.key);
            recorder.flagsChanged(held());
        } else if (s.press) {
            recorder.keyDown(k.virtualKey, held());
        }
    }
}

}  // namespace recordertest
