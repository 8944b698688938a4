#pragma once
// The sample rates every entry point of the audio converters is tried with: nothing, a
// rate below any recording's, a usual one, and the rates that once cost gigabytes, let
// a raw std::length_error out or crashed the resampler, and the non-numbers.
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace testsupport {

struct SampleRateCase {
    const char* name;
    double rate;
    // Above the highest rate audio is converted to or from (768 kHz).
    bool tooHigh = false;
    // Zero, infinite or not a number.
    bool notARate = false;
};

inline std::vector<SampleRateCase> sampleRateCases() {
    return {
        {"0 Hz", 0, false, true},
        {"500 Hz", 500},
        {"16 kHz", 16000},
        {"1e9 Hz", 1e9, true},
        {"9.2e18 Hz", 9.2e18, true},
        {"1e23 Hz", 1e23, true},
        {"1e24 Hz", 1e24, true},
        {"infinity", std::numeric_limits<double>::infinity(), false, true},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), false, true},
    };
}

// The resampler's reason for refusing a rate above 768 kHz: "target sample rate 1e+24 Hz
// is above 768000 Hz, the highest rate audio is converted to" (or "source ... from").
inline std::string rateTooHigh(double rate, bool target = true) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, rate).ptr;
    return std::string(target ? "target" : "source") + " sample rate " + std::string(digits, end) +
           " Hz is above 768000 Hz, the highest rate audio is converted " + (target ? "to" : "from");
}

}  // namespace testsupport
