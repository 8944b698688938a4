#pragma once
// What the floating bar shows for one snapshot of the dictation, decided without a
// window system: which pieces are present, their texts and colours. The widget only
// lays these out.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Voxelle/Core/DictationCoordinator.h"
#include "Voxelle/Core/Shell/Appearance.h"

namespace voxelle {

// The level bars: `bars` fractions of the full height. At level 0 every bar stands at
// `minFraction`; at level 1 bar i reaches minFraction + (1 - minFraction) * pattern[i % 6].
// Levels outside 0...1 are clamped. Throws std::invalid_argument for a negative count.
struct Waveform {
    static constexpr std::array<double, 6> pattern{0.5, 0.8, 1.0, 0.7, 0.9, 0.4};
    static std::vector<double> barHeights(float level, int bars, double minFraction);
    // Above 0.05 the bars are drawn in the accent and the microphone counts as hearing.
    static bool isHearing(float level) { return level > 0.05f; }
    static constexpr const char* accessibleName = "Microphone level";
    // "Hearing you" or "Quiet".
    static const char* accessibleValue(float level);
};

struct FlowBarContent {
    bool waveform = false;      // while recording
    std::string time;           // "%d:%02d"
    bool handsFreeBadge = false;
    std::string hint;
    bool hintStrong = false;    // onSurfaceToken; else onSurfaceVariantToken at 0.6
    std::string partial;        // empty: no text line
    int partialMaxLines = 2;    // 2 compact, 10 full
    bool failure = false;       // the hint is what went wrong

    static constexpr const char* handsFreeText = "HANDS-FREE";
    static constexpr int partialWidth = 360;
    static constexpr int bottomOffset = 120;

    static FlowBarContent of(const FlowBarView& view);
    // Whole seconds as "%d:%02d" with whole minutes (not folded into hours): 0:00,
    // 75.9 → 1:15, 3600 → 60:00. A value that is not a finite number of seconds in
    // range reads as 0:00.
    static std::string timeString(double seconds);
    // The hint for a state the bar is shown in; empty for idle and inserting.
    static std::string hintFor(const DictationState& state, bool holdOverdue);
    // Whether the bar is shown at all.
    static bool isShown(const DictationState& state);
};

}  // namespace voxelle
