#pragma once
// Synthetic conversations and substitute diarization models. Speakers are sine tones of
// distinct frequencies; the substitutes read who is talking from the energy of each
// tone's band, so that a diarizer run over a rendered script can be scored against it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Testing/SubstituteModels.h"

namespace testsupport {

struct ScriptTurn {
    int speaker;   // index into toneFrequencies()
    double start;  // seconds
    double end;
};

// The tones of speakers 0, 1, 2, 3 (Hz): all below 4 kHz so that 8 kHz audio keeps them.
const std::vector<double>& toneFrequencies();

// A 100-second script of four speakers with overlaps and pauses; speaker 0 stops at 19 s
// and returns at 80.5 s. No 10-second window [10k, 10k + 10) holds more than three
// speakers and no moment more than two.
const std::vector<ScriptTurn>& standardConversation();
double standardConversationSeconds();

// The script as mono samples: each turn a sine of its speaker's tone at `amplitude`,
// with 10 ms raised-cosine edges.
std::vector<float> renderConversation(const std::vector<ScriptTurn>& turns, double seconds, double sampleRate,
                                      double amplitude = 0.3);

// The amplitude of each frequency in `samples` (Hann-windowed single-bin DFT).
std::vector<double> toneAmplitudes(std::span<const float> samples, double sampleRate,
                                   const std::vector<double>& frequencies);

// Segmentation substitute: "audio" [1, 1, 160000] → "segments" [1, 589, 7], one-hot
// powerset scores per 270-sample frame (991-sample analysis) with the tones present in
// the window as local speakers in order of arrival (at most three).
platform::ml::SubstituteModel diarSegmentationSubstitute();
// Embedding substitute: "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256]:
// row 0 holds the tone energies of the frames weighted by mask row 0 at indices 0…3
// (unit length), the other rows zero.
platform::ml::SubstituteModel diarEmbeddingSubstitute();

}  // namespace testsupport
