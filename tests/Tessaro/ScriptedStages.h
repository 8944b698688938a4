#pragma once
// Stages in C++ for the transcription task's tests: features and encoder that pass on
// the window's first sample (so a test can write each window's start time into the
// audio), and a decoder that replays scripted results per window and temperature.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/ML/MultiArray.h"
#include "Tessaro/Inference/ModelStages.h"
#include "Tessaro/Inference/TextDecoder.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessarotest {

// A one-element float32 array holding v, the carrier every stage passes on.
inline platform::ml::MultiArray oneValue(double v) {
    platform::ml::MultiArray a({1}, platform::ml::MultiArrayDataType::float32);
    a.setValue(0, v);
    return a;
}

// answerNone makes the stage return no features, for tests of a failing mel stage.
class PassingFeatures : public tessaro::FeatureExtracting {
public:
    // The default of 480000 is 30 s at 16 kHz. A test may set it to none.
    std::optional<std::int64_t> window = 480000;
    bool answerNone = false;
    // Batched transcription asks from several threads at once.
    std::atomic<int> calls = 0;
    std::optional<std::int64_t> melCount() const override { return 80; }
    std::optional<std::int64_t> windowSamples() const override { return window; }
    std::optional<platform::ml::MultiArray> logMelSpectrogram(const platform::ml::MultiArray& audio,
                                                              std::stop_token) override {
        // Calls are counted even when the stage then answers none.
        ++calls;
        if (answerNone) return std::nullopt;
        return oneValue(audio.value(0));
    }
};

class PassingEncoder : public tessaro::AudioEncoding {
public:
    bool answerNone = false;
    std::optional<std::int64_t> embedSize() const override { return 384; }
    std::optional<platform::ml::MultiArray> encodeFeatures(const platform::ml::MultiArray& features,
                                                           std::stop_token) override {
        if (answerNone) return std::nullopt;
        return oneValue(features.value(0));
    }
};

// One record per decodeText call, read back through calls().
struct DecodeCall {
    float windowStart = 0;  // the window's first sample
    float temperature = 0;
    std::optional<std::string> language;
    std::vector<int> prompt;
    // This counts the leading zero entries of the padding mask. For a mask {0, 0, 0, -1, ...} it
    // is 3, and for an all-zero mask it is the mask's size.
    std::size_t maskedFrom = 0;  // first hidden position of the padding mask
};

// predictLogits always answers none, so only the decodeText and detectLanguage paths give results.
class ScriptedDecoder : public tessaro::TextDecoding {
public:
    // (window start, temperature) -> result.
    std::function<tessaro::DecodingResult(float, float)> script;
    // Language detection: the language, or none to fail.
    std::function<std::optional<std::string>(float)> detect;
    bool multilingual = false;
    // If set, this runs inside decodeText after the call is recorded and receives the caller's
    // progress callback.
    std::function<void(const tessaro::ProgressCallback&)> duringDecode;

    std::vector<DecodeCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int detectCalls() const {
        std::lock_guard lock(mutex_);
        return detectCalls_;
    }

    std::shared_ptr<const tessaro::WhisperTokenizer> tokenizer() const override { return tokenizer_; }
    void setTokenizer(std::shared_ptr<const tessaro::WhisperTokenizer> t) override { tokenizer_ = std::move(t); }
    bool isModelMultilingual() const override { return multilingual; }
    void setIsModelMultilingual(bool m) override { multilingual = m; }
    bool supportsWordTimestamps() const override { return true; }
    // The multilingual flag switches between a 51865 and a 51864 vocabulary.
    std::optional<std::int64_t> logitsSize() const override { return multilingual ? 51865 : 51864; }
    std::optional<std::vector<std::shared_ptr<tessaro::LogitsFiltering>>> logitsFilters() const override {
        return std::nullopt;
    }
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<tessaro::LogitsFiltering>>>) override {}
    std::optional<std::int64_t> kvCacheEmbedDim() const override { return 8; }
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override { return 224; }
    std::optional<std::int64_t> windowSize() const override { return 1500; }
    std::optional<std::int64_t> embedSize() const override { return 384; }
    std::optional<tessaro::TextDecoderStepOutput> predictLogits(const tessaro::TextDecoderStepInput&,
                                                                std::stop_token) override {
        return std::nullopt;
    }
    tessaro::DecodingResult decodeText(const platform::ml::MultiArray& encoderOutput, tessaro::DecodingInputs& inputs,
                                       tessaro::TokenSampling& sampler, const tessaro::DecodingOptions& options,
                                       const tessaro::ProgressCallback& callback, std::stop_token) override {
        DecodeCall call;
        call.windowStart = static_cast<float>(encoderOutput.value(0));
        // The reference cast throws std::bad_cast if the sampler is not a GreedyTokenSampler.
        call.temperature = dynamic_cast<tessaro::GreedyTokenSampler&>(sampler).temperature();
        call.language = options.language;
        call.prompt = inputs.initialPrompt;
        auto mask = inputs.decoderKeyPaddingMask.toVector<float>();
        while (call.maskedFrom < mask.size() && mask[call.maskedFrom] == 0.0f) ++call.maskedFrom;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        // What a decoded window leaves behind: positions past the prompt in use.
        for (std::size_t p = 0; p < 5; ++p) inputs.setMask(p, true);
        // This runs after the mask positions are marked, so the hook sees the mask as the decoded
        // window leaves it.
        if (duringDecode) duringDecode(callback);
        // script must be set: an empty std::function throws std::bad_function_call here.
        return script(call.windowStart, call.temperature);
    }
    tessaro::DecodingResult detectLanguage(const platform::ml::MultiArray& encoderOutput, tessaro::DecodingInputs&,
                                           tessaro::TokenSampling&, const tessaro::DecodingOptions&, float,
                                           std::stop_token) override {
        {
            std::lock_guard lock(mutex_);
            ++detectCalls_;
        }
        // Through the pass-through stages, the encoder output's first value is the window's first
        // sample.
        auto language = detect ? detect(static_cast<float>(encoderOutput.value(0))) : std::nullopt;
        if (!language) throw tessaro::WhisperError::decodingFailed("Language detection failed");
        tessaro::DecodingResult r;
        r.language = *language;
        tessaro::TranscriptionTimings t;
        // Fixed nonzero timings that a test can find in the result.
        t.decodingPredictions = 1.0;
        t.decodingSampling = 2.0;
        r.timings = t;
        return r;
    }

private:
    // The mutex is mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<DecodeCall> calls_;
    int detectCalls_ = 0;
    std::shared_ptr<const tessaro::WhisperTokenizer> tokenizer_;
};

// Samples whose every value is its own time in seconds, so each window's first sample
// names its start.
inline std::vector<float> timeRamp(std::size_t samples) {
    std::vector<float> a(samples);
    // For example, sample 16000 holds 1.0 and sample 8000 holds 0.5.
    for (std::size_t i = 0; i < samples; ++i) a[i] = static_cast<float>(i) / 16000.0f;
    return a;
}

}  // namespace tessarotest
