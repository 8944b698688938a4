// Shortcuts written briefly, for tables of settings cases.
#pragma once

#include <cstdint>

#include "Voxelle/Input/Shortcut.h"

namespace {

// A shortcut made of the modifier mask `mods` and the key with virtual code `code`.
inline voxelle::Shortcut key(std::int64_t mods, std::uint16_t code) { return {{mods}, voxelle::Shortcut::Trigger::key(code)}; }
// A shortcut made of `mods` and mouse button number `b`.
inline voxelle::Shortcut button(std::int64_t mods, std::int64_t b) { return {{mods}, voxelle::Shortcut::Trigger::mouseButton(b)}; }
// A chord of the modifiers in `mods` alone, with no key or button.
inline voxelle::Shortcut chord(std::int64_t mods) { return {{mods}, voxelle::Shortcut::Trigger::modifiersOnly()}; }

}  // namespace
