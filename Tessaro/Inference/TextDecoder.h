#pragma once
// The text decoder: one "TextDecoder" prediction per token over a key/value cache,
// prompt forcing, filters, sampling, progress with per-window stop flags, the window's
// result, and language detection from one step.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Keelward/Hub/Concurrency.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Tessaro/Inference/DecodingInputs.h"
#include "Tessaro/Inference/LogitsFilters.h"
#include "Tessaro/Inference/ModelStages.h"
#include "Tessaro/Inference/TokenSamplers.h"
#include "Tessaro/Inference/WhisperTokenizer.h"
#include "Tessaro/Transcription/DecodingResult.h"

namespace tessaro {

// The seven arrays of one step.
struct TextDecoderStepInput {
    platform::ml::MultiArray inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask, encoderOutputEmbeds,
        decoderKeyPaddingMask;
};

struct TextDecoderStepOutput {
    std::optional<platform::ml::MultiArray> logits;
    std::optional<DecodingCache> cache;
};

// Answers false to stop the window; true or none lets it go on.
using ProgressCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

class TextDecoding {
public:
    virtual ~TextDecoding() = default;
    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
    virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
    virtual bool isModelMultilingual() const = 0;
    virtual void setIsModelMultilingual(bool multilingual) = 0;
    virtual bool supportsWordTimestamps() const = 0;
    virtual std::optional<std::int64_t> logitsSize() const = 0;
    virtual std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const = 0;
    virtual void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) = 0;
    virtual std::optional<std::int64_t> kvCacheEmbedDim() const = 0;
    virtual std::optional<std::int64_t> kvCacheMaxSequenceLength() const = 0;
    virtual std::optional<std::int64_t> windowSize() const = 0;
    virtual std::optional<std::int64_t> embedSize() const = 0;
    virtual std::optional<TextDecoderStepOutput> predictLogits(const TextDecoderStepInput& input,
                                                               std::stop_token stop = {}) = 0;

    // Fresh inputs sized for the loaded model. Throws WhisperError prepareDecoderInputsFailed.
    std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<int>& prompt) const;
    // The window's prompt from the options, and position 0 of the masks. Throws
    // WhisperError tokenizerUnavailable.
    std::shared_ptr<DecodingInputs> prefillDecoderInputs(std::shared_ptr<DecodingInputs> inputs,
                                                         const std::optional<DecodingOptions>& options) const;

    virtual DecodingResult decodeText(const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                                      TokenSampling& sampler, const DecodingOptions& options,
                                      const ProgressCallback& callback = {}, std::stop_token stop = {}) = 0;
    virtual DecodingResult detectLanguage(const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                                          TokenSampling& sampler, const DecodingOptions& options, float temperature,
                                          std::stop_token stop = {}) = 0;
};

class TextDecoder : public TextDecoding, public WhisperMLModel {
public:
    // Progress callbacks run on `progressExecutor` (a shared low-priority serial
    // executor when null), one at a time and in order; the reports of a window that it
    // has not run yet when the window ends are delivered by decodeText before it returns,
    // so that no callback runs after the call. Stage times come from `clock` (the system
    // clock when null).
    explicit TextDecoder(std::shared_ptr<platform::Executor> progressExecutor = nullptr,
                         const platform::Clock* clock = nullptr);

    std::shared_ptr<const WhisperTokenizer> tokenizer() const override;
    void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override;
    bool isModelMultilingual() const override;
    void setIsModelMultilingual(bool multilingual) override;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters() const override;
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) override;
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter() const;
    const std::shared_ptr<keelward::EarlyStopActor>& earlyStopActor() const { return earlyStopActor_; }

    bool supportsWordTimestamps() const override;
    std::optional<std::int64_t> logitsSize() const override;
    std::optional<std::int64_t> kvCacheEmbedDim() const override;
    std::optional<std::int64_t> kvCacheMaxSequenceLength() const override;
    std::optional<std::int64_t> windowSize() const override;
    std::optional<std::int64_t> embedSize() const override;

    void unloadModel() override;
    void debugCaches(const DecodingInputs& inputs, std::int64_t tokenIndex, std::int64_t prefillSize) const;
    // None without a model. Throws CancellationError and the prediction's errors.
    std::optional<TextDecoderStepOutput> predictLogits(const TextDecoderStepInput& input,
                                                       std::stop_token stop = {}) override;
    DecodingResult detectLanguage(const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                                  TokenSampling& sampler, const DecodingOptions& options, float temperature,
                                  std::stop_token stop = {}) override;
    DecodingResult decodeText(const platform::ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                              TokenSampling& sampler, const DecodingOptions& options,
                              const ProgressCallback& callback = {}, std::stop_token stop = {}) override;
    std::vector<std::shared_ptr<LogitsFiltering>> createLogitsFilters(const DecodingOptions& options,
                                                                      std::int64_t prefilledIndex,
                                                                      std::int64_t initialPromptIndex,
                                                                      const WhisperTokenizer& tokenizer) const;

private:
    double seconds() const;
    mutable std::mutex mutex_;
    std::shared_ptr<const WhisperTokenizer> tokenizer_;
    bool isModelMultilingual_ = false;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters_{std::vector<std::shared_ptr<LogitsFiltering>>{}};
    std::shared_ptr<keelward::EarlyStopActor> earlyStopActor_ = std::make_shared<keelward::EarlyStopActor>();
    std::shared_ptr<LanguageLogitsFilter> languageLogitsFilter_;
    std::shared_ptr<platform::Executor> progressExecutor_;
    const platform::Clock* clock_;
};

}  // namespace tessaro
