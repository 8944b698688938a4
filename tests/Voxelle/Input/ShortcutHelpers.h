/*
 * Gives the input tests one-line builders for a shortcut: a modifier bit mask plus a key code, a
 * mouse button number, or nothing (a modifier-only chord). It also gives short aliases for the
 * modifier bits and the press and release signals of a combined-mode standard dictation.
 */
#pragma once
// Short ways to write shortcuts and the dictation signals in the input tests.
#include <cstdint>

#include "Voxelle/Input/Shortcut.h"
#include "Voxelle/Input/TriggerSignal.h"

namespace {

// Each alias is a single bit, so tests combine them with |, as in ctl | sft.
constexpr std::int64_t cmd = voxelle::ShortcutModifiers::commandBit, opt = voxelle::ShortcutModifiers::optionBit,
                       ctl = voxelle::ShortcutModifiers::controlBit, sft = voxelle::ShortcutModifiers::shiftBit,
                       fn = voxelle::ShortcutModifiers::functionBit;

inline voxelle::Shortcut key(std::int64_t mods, std::uint16_t code) {
    return {{mods}, voxelle::Shortcut::Trigger::key(code)};
}
inline voxelle::Shortcut button(std::int64_t mods, std::int64_t b) {
    return {{mods}, voxelle::Shortcut::Trigger::mouseButton(b)};
}
inline voxelle::Shortcut chord(std::int64_t mods) { return {{mods}, voxelle::Shortcut::Trigger::modifiersOnly()}; }

const voxelle::TriggerSignal downCS =
    voxelle::TriggerSignal::dictationDown(voxelle::TriggerMode::combined, voxelle::DictationMode::standard);
const voxelle::TriggerSignal upCS =
    voxelle::TriggerSignal::dictationUp(voxelle::TriggerMode::combined, voxelle::DictationMode::standard);

}  // namespace
