#pragma once
// The two settings of the multilingual recogniser's loudness gate, read from the
// environment once per process: the RMS threshold ("SONORIN_VAD_RMS_THRESHOLD", 0 turns
// the gate off) and the hangover in chunks ("SONORIN_VAD_HANGOVER_CHUNKS", 2).
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonorin::LoudnessGateSettings {

// A value strictly between 0 and 1 read as one whole float (sign, decimal or hex digits,
// exponent, inf and nan forms read too, no white space before or characters after);
// anything else, or no value, gives 0.
float parseRmsThreshold(std::optional<std::string_view> value);
// A base-10 integer of at least 1 (optional sign, digits only, within 64 bits); anything
// else, or no value, gives 2.
std::int64_t parseHangoverChunks(std::optional<std::string_view> value);

// The process's settings, read at first use.
float vadRmsThreshold();
std::int64_t vadHangoverChunks();
// Makes the next use read the environment again (tests).
void resetForTesting();

}  // namespace sonorin::LoudnessGateSettings
