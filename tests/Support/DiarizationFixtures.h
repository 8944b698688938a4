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

// The tone amplitudes of the 589 frames (270-sample hop, 991-sample analysis) of a
// 160000-sample window; frames past `count` see nothing.
std::vector<std::vector<double>> frameToneAmplitudes(const float* audio, std::size_t count);
// One-hot powerset scores (589 × 7): the tones present in the window are its local
// speakers in order of arrival (at most three); a frame's class names those active in it.
std::vector<float> powersetScores(const std::vector<std::vector<double>>& frameAmplitudes);

// Segmentation substitute: "audio" [1, 1, 160000] → "segments" [1, 589, 7], one-hot
// powerset scores per 270-sample frame (991-sample analysis) with the tones present in
// the window as local speakers in order of arrival (at most three).
platform::ml::SubstituteModel diarSegmentationSubstitute();
// Embedding substitute: "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256]:
// row 0 holds the tone energies of the frames weighted by mask row 0 at indices 0…3
// (unit length), the other rows zero.
platform::ml::SubstituteModel diarEmbeddingSubstitute();

// The offline diarizer's substitutes over the same tones.
// "audio" [1…32, 1, 160000] → `output` [batch, 589, 7]: one-hot powerset scores per window.
platform::ml::SubstituteModel offlineSegmentationSubstitute(const std::string& output = "segments");
// "audio" [1, 1, 160000] → "fbank_features" [1, 589, 4]: the tone amplitudes per frame.
platform::ml::SubstituteModel offlineFbankSubstitute();
// "fbank_features" [1, 589, 4] + "weights" [1, 589] → "embedding" [1, 256]: the
// weight-summed tone energies at indices 0…3, unit length.
platform::ml::SubstituteModel offlineEmbeddingSubstitute();
// "embeddings" [1…32, 256] → "rho" [n, 128]: `scale` × the first 128 values.
platform::ml::SubstituteModel offlinePldaSubstitute(float scale = 10.0f);
// A "plda-parameters.json" document holding `psi` as Base64 little-endian float32.
std::string pldaParametersJson(const std::vector<float>& psi);
// Standard Base64 with padding.
std::string base64(const std::string& bytes);
}  // namespace testsupport

namespace testsupport {

// Where a speaker's tone shows in a log-mel frame: its band and the level above which
// the band counts as speech (probability 0.5).
struct ToneBand {
    std::size_t band;
    float threshold;
};

struct SortformerSubstituteOptions {
    std::int64_t chunkMelFrames = 112;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    bool outNames = true;           // "_out" output names, else the plain ones
    bool halfEmbeddings = false;    // embeddings as float16
    bool paddedPredictions = false; // predictions with a padded innermost stride
};

// Sortformer substitute: per model frame of the chunk (8 mel frames), slot s's
// probability is a logistic of the mean log-mel level of band s above its threshold;
// its 512-value embedding holds the four probabilities first. Cache and FIFO frames get
// their probabilities back from their embeddings.
platform::ml::SubstituteModel sortformerSubstitute(std::vector<ToneBand> bands, SortformerSubstituteOptions options = {});

}  // namespace testsupport

namespace testsupport {

// The LS-EEND substitute's configuration: 8 kHz, 23 mel bands, 0.1 s frames, steps of
// 5 frames, 2 frames of convolution delay, 4 speakers.
std::string lseendSubstituteConfigJson(bool snakeCase = true);

// LS-EEND substitute: slot s's probability per output frame is a logistic of the
// level of band s over the frame (the front end's running mean followed in
// "enc_conv_cache" and added back); outputs are delayed by the configuration's
// convDelay frames, carried in "cnn_window"; the other four state tensors are
// incremented by one per step, so that in-place binding shows.
platform::ml::SubstituteModel lseendSubstitute(std::vector<std::size_t> bands, std::string configJson);

}  // namespace testsupport
