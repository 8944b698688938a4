#pragma once
// The substitute CTC model pair of vocabulary boosting, written in C++ and registered as
// substitute models, for the tests of keyword spotting, rescoring and the recognisers
// that use them.
//
// - Mel model "MelSpectrogram": "audio" (declared (240000) or (1, 240000), float32 or
//   float16) + "audio_length" [1] -> "melspectrogram_features" [1, 1, F] (or, as rank 4,
//   [1, 1, F, 1]) with F = ceil(240000 / 1280) = 188, whose frame t is the first sample
//   of samples [t × 1280, …), and optionally "mel_length" = ceil(audio_length / 1280).
// - Encoder "AudioEncoder": "melspectrogram_features" + "mel_length" (+ "input_1") ->
//   "ctc_head_raw_output" and/or "ctc_head_output" as (1, F, C) or (1, C, 1, F). Frame t
//   below mel_length that carries token id k scores `spokenLogit` for k and 0 for every
//   other class; any other frame scores `spokenLogit` for the blank (the last class).
//
// Recordings "speak" token ids: a frame of 1280 samples filled with sampleValue(id);
// silence is 0.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SubstituteCtcOptions {
    // Vocabulary entries plus the blank, which is the last class.
    int classes = 1025;
    bool audioTwoDimensions = false;
    bool audioFloat16 = false;
    bool melLengthOutput = true;
    bool melRank4 = false;
    enum class Output { raw, softmax, both, none };
    Output output = Output::raw;
    bool rank4Output = false;
    float spokenLogit = 10.0f;
};

class SubstituteCtc {
public:
    using Options = SubstituteCtcOptions;
    static constexpr int frameSamples = 1280;
    static constexpr int modelSamples = 240000;
    static constexpr int modelFrames = 188;

    // Registers both models under names starting with `prefix`.
    explicit SubstituteCtc(std::string prefix, Options options = {});
    ~SubstituteCtc();
    SubstituteCtc(const SubstituteCtc&) = delete;
    SubstituteCtc& operator=(const SubstituteCtc&) = delete;

    std::string melName() const { return prefix_ + "MelSpectrogram"; }
    std::string encoderName() const { return prefix_ + "AudioEncoder"; }
    int blankId() const;

    // Writes "MelSpectrogram.mlmodelc" and "AudioEncoder.mlmodelc" into `folder`, and
    // "vocab.json" with `vocabJson` when given.
    void write(const std::filesystem::path& folder, const std::optional<std::string>& vocabJson = std::nullopt) const;

    // "audio_length" of each mel prediction, and the shape and element-type name of its
    // "audio" array, in order.
    struct MelCall {
        int audioLength = 0;
        std::vector<std::size_t> shape;
        std::string dataType;
    };
    std::vector<MelCall> melCalls() const;
    // "mel_length" of each encoder prediction, in order.
    std::vector<int> encoderLengths() const;

    static float sampleValue(int tokenId) { return static_cast<float>(tokenId + 1) / 1000.0f; }
    static int tokenOfValue(float v) { return static_cast<int>(v * 1000.0f + 0.5f) - 1; }
    // `frames` frames; frame i speaks tokens[i] for i < tokens.size() (−1 = silence).
    static std::vector<float> recording(const std::vector<int>& tokens, int frames);

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
