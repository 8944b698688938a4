#pragma once
// The dictation modes that shortcut bindings and trigger signals carry, and the two
// ways a recording runs. Kept here because the input side attaches them to every
// binding; the dictation core builds on these types.
#include <array>
#include <optional>
#include <string_view>

namespace platform {
class Defaults;
}

namespace voxelle {

enum class DictationMode { standard, livePreview, liveType };

inline constexpr std::array<DictationMode, 3> allDictationModes{DictationMode::standard, DictationMode::livePreview,
                                                                DictationMode::liveType};

constexpr std::string_view toRaw(DictationMode m) {
    switch (m) {
        case DictationMode::standard: return "standard";
        case DictationMode::livePreview: return "livePreview";
        case DictationMode::liveType: return "liveType";
    }
    return "standard";
}

constexpr std::optional<DictationMode> dictationModeFromRaw(std::string_view raw) {
    for (auto m : allDictationModes)
        if (toRaw(m) == raw) return m;
    return std::nullopt;
}

// The mode stored under "dictationMode"; standard when absent or holding another value.
DictationMode storedDictationMode(const platform::Defaults& defaults);

inline constexpr const char* kDictationModeKey = "dictationMode";

enum class RecordingMode { pushToTalk, handsFree };

constexpr std::string_view toRaw(RecordingMode m) { return m == RecordingMode::pushToTalk ? "pushToTalk" : "handsFree"; }

}  // namespace voxelle
