#pragma once
// The substitute Parakeet TDT model set of every test and benchmark: four models written
// in C++, registered as substitute models and loaded from real model folders, either
// straight (load()) or from the toolkit's model folder of the current home (write()), so
// that presence checks, loading, recovery and the real recogniser run over real files.
//
// - Preprocessor: "audio_signal" [1, N] + "audio_length" [1] -> "mel" [1, 1, T] and
//   "mel_length" [1], T = ceil(N / 1280). Frame t of "mel" is the first sample of the
//   frame (samples[t × 1280]), or t itself with `frameIndexContent`. With
//   `fusedPreprocessor` it yields "encoder"/"encoder_length" directly.
// - Encoder: "mel" + "mel_length" -> "encoder" [1, hidden, T] (or [1, T, hidden]) whose
//   hidden value 0 of frame t is mel frame t, and "encoder_length" = mel_length.
// - Decoder: "targets", "target_length", "h_in", "c_in" -> "decoder" [1, 640, 1] whose
//   element 0 is the target token, "h_out" = h_in with element 0 increased by 1, "c_out"
//   = c_in with element 0 set to the target.
// - Joint: "encoder_step" + "decoder_step" -> "token_id", "token_prob", "duration"
//   (and optionally "top_k_ids"/"top_k_logits") from a rule of (frame value, last token).
//
// Recordings "say" words: a word with token id w occupies one 1280-sample frame filled
// with w / 10000 (wordSampleValue); silence is 0.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonorin/ASR/Offline/AsrModels.h"

namespace testsupport {

struct JointOutput {
    int token = 0;
    float probability = 1.0f;
    int durationBin = 1;
    std::optional<std::vector<int>> topKIds = std::nullopt;
    std::optional<std::vector<float>> topKLogits = std::nullopt;
};

// (value 0 of the encoder frame, last token fed to the decoder) -> decision.
using JointRule = std::function<JointOutput(float frameValue, int lastToken)>;

inline float wordSampleValue(int token) { return static_cast<float>(token) / 10000.0f; }
inline int wordOfFrameValue(float v) { return static_cast<int>(v * 10000.0f + 0.5f); }

// The joint of recordings whose words are numbered in the order they are spoken: a
// frame carrying word w yields w (duration bin 1) unless the last token is w or a later
// word, anything else yields the blank (duration bin 1). So a frame that is decoded
// again after a later word (the final phase of a last chunk revisits the last frames)
// gives nothing new, as a trained model would.
JointRule wordJoint(int blankId);

// The joint of recordings whose words come in any order: a frame carrying word w yields
// w unless w is the last token, anything else the blank; every decision has probability
// 0.9 and duration bin 1.
JointRule wordChangeJoint(int blankId);

struct SubstituteParakeetOptions {
    int hiddenSize = 1024;
    bool encoderTimeMajor = false;
    bool frameIndexContent = false;
    bool fusedPreprocessor = false;
    // An extra input the encoder declares and nobody provides (for error tests).
    std::optional<std::string> encoderExtraInput;
    // Called by the preprocessor with "audio_length" and the number of samples.
    std::function<void(int audioLength, std::size_t samples)> onPreprocess;
    // Called by the encoder with the mel frame values of each window, on the predicting
    // thread; may block or throw. setOnEncode() replaces it.
    std::function<void(const std::vector<float>& frames)> onEncode;
    // Busy work per encoder call (to make the encoder CPU-bound), in rounds of arithmetic.
    long long encoderWork = 0;
    // None: wordChangeJoint of the version 3 blank (8192).
    JointRule joint;
    bool jointDeclaresTopK = false;
};

class SubstituteParakeet {
public:
    using Options = SubstituteParakeetOptions;

    // Registers the four models under names starting with `prefix` (and puts the
    // substitute backend in place).
    explicit SubstituteParakeet(std::string prefix, Options options = {});
    ~SubstituteParakeet();
    SubstituteParakeet(const SubstituteParakeet&) = delete;
    SubstituteParakeet& operator=(const SubstituteParakeet&) = delete;

    std::string preprocessorName() const { return prefix_ + "Preprocessor"; }
    std::string encoderName() const { return prefix_ + "Encoder"; }
    std::string decoderName() const { return prefix_ + "Decoder"; }
    std::string jointName() const { return prefix_ + "Joint"; }

    // Writes the model folders of `version` into `repositoryFolder`, and the vocabulary
    // file when one is given (as a JSON list when `asList`, else as an object).
    void writeRepository(const std::filesystem::path& repositoryFolder, sonorin::AsrModelVersion version,
                         sonorin::ParakeetEncoderPrecision precision = sonorin::ParakeetEncoderPrecision::int8,
                         const std::optional<sonorin::Vocabulary>& vocabulary = std::nullopt, bool asList = false) const;
    // The set loaded straight from model folders written under a temporary folder.
    sonorin::AsrModels load(sonorin::AsrModelVersion version, sonorin::Vocabulary vocabulary) const;

    // The toolkit's model folder of the version 3 repository (under the current home).
    static std::filesystem::path folder();
    // Writes the four version 3 model folders and "parakeet_vocab.json" into folder().
    void write(const std::map<int, std::string>& vocabulary) const;
    // Writes everything but the vocabulary file.
    void writeModelsOnly() const;

    // Holds every model load until release() (loads already past the gate go on).
    void closeGate();
    void release();
    // Waits for real (at most 10 s) until a load is waiting at the closed gate.
    bool waitForLoadAtGate();
    // Model loads so far (one per model of each set loaded).
    int loads() const;

    // Replaces the encoder's hook (Options::onEncode).
    void setOnEncode(std::function<void(const std::vector<float>& frames)> hook);

    int encoderCalls() const;
    int decoderCalls() const;
    int jointCalls() const;
    // The most encoder calls that ran at the same time.
    int peakConcurrentEncoders() const;
    // Time spent inside the four model bodies, for benchmarks.
    double bodySeconds() const;

    // A recording of `frames` frames with word tokens[i] in frame i (the rest silent).
    static std::vector<float> recording(const std::vector<int>& tokens, int frames);

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
    std::filesystem::path scratch_;
};

// "▁w<id>" for every id in [first, last].
sonorin::Vocabulary wordVocabulary(int first, int last);

// A recording of `totalSamples` zeros with word `tokens[i]` in frame `frames[i]`.
std::vector<float> wordRecording(long long totalSamples, const std::vector<int>& frames, const std::vector<int>& tokens);

}  // namespace testsupport
