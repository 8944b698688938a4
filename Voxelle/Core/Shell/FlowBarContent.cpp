/*
 * Turns one snapshot of the dictation into what the floating bar shows. of() sets the waveform and
 * badge from the state kind and recording mode, formats the elapsed time with timeString() and
 * takes the hint from hintFor(). A non-empty failure then replaces the hint, and once the bar
 * would no longer be shown it also clears the time and preview text. The Waveform helpers are pure
 * functions of the level.
 */
#include "Voxelle/Core/Shell/FlowBarContent.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace voxelle {

std::vector<double> Waveform::barHeights(float level, int bars, double minFraction) {
    if (bars < 0) throw std::invalid_argument("Waveform::barHeights: negative bar count");
    // std::clamp would pass NaN through, so NaN is read as silence; 1.7 becomes 1.0 and -0.2
    // becomes 0.0.
    const double clamped = std::isnan(level) ? 0.0 : std::clamp(static_cast<double>(level), 0.0, 1.0);
    const double scale = (1.0 - minFraction) * clamped;
    std::vector<double> heights;
    heights.reserve(static_cast<std::size_t>(bars));
    // For level 0.5 and minFraction 0.2 the scale is 0.4, so bar 2 is 0.2 + 0.4 * 1.0 = 0.6, and
    // bar 7 repeats pattern[1] at 0.2 + 0.4 * 0.8 = 0.52.
    for (int i = 0; i < bars; ++i) heights.push_back(minFraction + scale * pattern[static_cast<std::size_t>(i % 6)]);
    return heights;
}

const char* Waveform::accessibleValue(float level) { return isHearing(level) ? "Hearing you" : "Quiet"; }

std::string FlowBarContent::timeString(double seconds) {
    long long whole = 0;
    // The upper bound keeps the cast inside long long's range. NaN, infinities, negatives and huge
    // values stay at 0, and 75.9 truncates to 75, which prints as "1:15".
    if (std::isfinite(seconds) && seconds >= 0 && seconds < 9.2e18) whole = static_cast<long long>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string FlowBarContent::hintFor(const DictationState& state, bool holdOverdue) {
    switch (state.kind) {
        case DictationState::Kind::recording:
            if (state.recordingMode == RecordingMode::pushToTalk && holdOverdue)
                return "Press again to finish · Esc discards";
            return "Esc cancel";
        case DictationState::Kind::transcribing: return "Finishing…";
        case DictationState::Kind::idle:
        case DictationState::Kind::inserting: break;
    }
    return {};
}

bool FlowBarContent::isShown(const DictationState& state) {
    return state.kind == DictationState::Kind::recording || state.kind == DictationState::Kind::transcribing;
}

FlowBarContent FlowBarContent::of(const FlowBarView& view) {
    FlowBarContent c;
    const bool recording = view.state.kind == DictationState::Kind::recording;
    c.waveform = recording;
    c.time = timeString(view.elapsed);
    c.handsFreeBadge = recording && view.state.recordingMode == RecordingMode::handsFree;
    c.hint = hintFor(view.state, view.holdOverdue);
    c.hintStrong = view.holdOverdue;
    c.partial = view.partialTranscript;
    c.partialMaxLines = view.previewDisplay == PreviewDisplay::full ? 10 : 2;
    if (!view.failure.empty()) {
        // The error state: what went wrong, in the strong colour, in place of the hint;
        // once the dictation is over, it alone.
        c.failure = true;
        c.hint = view.failure;
        c.hintStrong = true;
        // Only while recording or transcribing do the time and preview stay beside the error.
        if (!isShown(view.state)) {
            c.time.clear();
            c.partial.clear();
        }
    }
    return c;
}

}  // namespace voxelle
