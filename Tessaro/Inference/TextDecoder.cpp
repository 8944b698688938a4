/*
 * Runs the autoregressive text decoder for one audio window: it builds the key/value caches, masks
 * and alignment buffer, assembles the forced prompt, then repeatedly predicts logits, filters and
 * samples the next token, and writes each step's cache updates back into the inputs. The calls go
 * prepareDecoderInputs, then prefillDecoderInputs to set the prompt, then decodeText or
 * detectLanguage on the same DecodingInputs, which they change in place. Progress reaches the
 * caller through WindowReports on a serial executor, and a callback's answer can set the
 * early-stop flag kept for this window's id, which the loop checks each step. The tokenizer,
 * multilingual flag and filters sit behind mutex_, and decodeText takes its own copies of them at
 * the start.
 */
#include "Tessaro/Inference/TextDecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>

#include "Keelward/Hub/CoreMLExtensions.h"
#include "Keelward/Hub/FoundationExtensions.h"
#include "Keelward/Hub/Logging.h"
#include "Tessaro/Inference/CancellablePrediction.h"
#include "Tessaro/Inference/Models.h"
#include "Tessaro/Transcription/TextUtilities.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

namespace ml = platform::ml;
using keelward::Logging;

namespace {

// Returns nullopt without a model; otherwise asks the model description for the size of one
// dimension of a named input or output.
std::optional<std::int64_t> dimension(const std::shared_ptr<ml::Model>& model, bool input, const std::string& name,
                                      int position) {
    if (!model) return std::nullopt;
    return input ? keelward::ModelUtilities::getModelInputDimension(model.get(), name, position)
                 : keelward::ModelUtilities::getModelOutputDimension(model.get(), name, position);
}

std::shared_ptr<platform::Executor> sharedProgressExecutor() {
    // Created once on first use and shared by every decoder built without its own executor, so
    // their progress reports go through one serial queue.
    static const auto executor = std::make_shared<platform::SerialExecutor>("tessaro.progress");
    return executor;
}

// The progress reports of one window, delivered one at a time and in order: by the
// progress executor as it reaches them, and whatever it has not reached yet by the window
// itself before it returns, so that no report outlives the call that made it. The executor
// keeps only this object; once the window has finished, its items find nothing to do.
class WindowReports : public std::enable_shared_from_this<WindowReports> {
public:
    WindowReports(ProgressCallback callback, std::shared_ptr<keelward::EarlyStopActor> actor, keelward::Uuid window)
        : callback_(std::move(callback)), actor_(std::move(actor)), window_(window) {}

    // queueMutex_ guards only the deque, so posting never waits for a callback that is running
    // under deliveryMutex_.
    void post(platform::Executor& executor, TranscriptionProgress progress, bool mayStop) {
        {
            std::lock_guard lock(queueMutex_);
            pending_.push_back({std::move(progress), mayStop});
        }
        // Each post schedules one task that delivers at most one report, oldest first; the task
        // holds a shared pointer, so this object lives until the executor has run it.
        executor.post([self = shared_from_this()] { self->deliverNext(); });
    }

    // Delivers every report still waiting (after one that is being delivered), then lets
    // go of the callback.
    void finish() {
        // Holding deliveryMutex_ lets a delivery already running on the executor finish first, so
        // reports stay in order and none runs after this returns.
        std::lock_guard delivering(deliveryMutex_);
        while (auto report = take()) deliver(*report);
        // From here on, tasks still queued on the executor find an empty deque or no callback and
        // do nothing.
        callback_ = nullptr;
    }

private:
    struct Report {
        TranscriptionProgress progress;
        bool mayStop;
    };

    std::optional<Report> take() {
        std::lock_guard lock(queueMutex_);
        if (pending_.empty()) return std::nullopt;
        Report report = std::move(pending_.front());
        pending_.pop_front();
        return report;
    }

    void deliverNext() {
        std::lock_guard delivering(deliveryMutex_);
        if (auto report = take()) deliver(*report);
    }

    // Called with deliveryMutex_ held.
    void deliver(const Report& report) {
        if (!callback_) return;
        auto answer = callback_(report.progress);
        // Only an explicit false answer stops, and only for reports posted with mayStop; an empty
        // answer or true lets decoding go on.
        if (answer && !*answer && report.mayStop) {
            Logging::debug("Early stopping");
            actor_->set(true, window_);
        }
    }

    std::mutex deliveryMutex_;
    std::mutex queueMutex_;
    std::deque<Report> pending_;
    ProgressCallback callback_;
    std::shared_ptr<keelward::EarlyStopActor> actor_;
    keelward::Uuid window_;
};

// Element 0, read as a double and truncated to int.
int intAt(const ml::MultiArray& a) { return static_cast<int>(a.value(std::size_t{0})); }

// Wall-clock time in UTC, for the debug log.
std::string dateDescription(const platform::Clock& clock) {
    auto t = std::chrono::system_clock::to_time_t(clock.wallNow());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return b;
}

// Arithmetic mean in float; an empty list gives 0.
float mean(const std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : values) sum += v;
    return sum / static_cast<float>(values.size());
}

}  // namespace

// ---- shared input preparation

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(const std::vector<int>& prompt) const {
    // E, S and W come from the model's declared shapes: key_cache dimensions 1 and 3 and
    // encoder_output_embeds dimension 3.
    auto E = kvCacheEmbedDim();
    if (!E) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    auto S = kvCacheMaxSequenceLength();
    if (!S) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
    auto W = windowSize();
    if (!W) throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
    // Each size must lie in 1 through 65536 before it becomes an array dimension; a value outside
    // that range throws the same error whichever size it is.
    if (*E < 1 || *S < 1 || *W < 1 || *E > (1 << 16) || *S > (1 << 16) || *W > (1 << 16))
        throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
    auto e = static_cast<std::size_t>(*E), s = static_cast<std::size_t>(*S), w = static_cast<std::size_t>(*W);
    using keelward::makeMultiArray;
    auto f16 = ml::MultiArrayDataType::float16;
    auto i32 = ml::MultiArrayDataType::int32;
    auto inputIds = makeMultiArray({1}, i32, std::int32_t{0});
    auto cacheLength = makeMultiArray({1}, i32, std::int32_t{0});
    // The caches are 1 × E × 1 × S and the alignment buffer S × W, so there is one cache and one
    // alignment slot per sequence position up to S.
    auto keyCache = makeMultiArray({1, e, 1, s}, f16, ml::Float16(0.0f));
    auto valueCache = makeMultiArray({1, e, 1, s}, f16, ml::Float16(0.0f));
    auto alignment = makeMultiArray({s, w}, f16, ml::Float16(0.0f));
    auto updateMask = makeMultiArray({1, s}, i32, std::int32_t{0});
    // The padding mask starts filled with kHiddenPosition and every other array with zeros;
    // position 0 is then set for update and mask, because cacheLength 0 makes it the first
    // position decodeText writes.
    auto paddingMask = makeMultiArray({1, s}, f16, ml::Float16(kHiddenPosition));
    auto inputs = std::make_shared<DecodingInputs>(prompt, inputIds, cacheLength, keyCache, valueCache, alignment,
                                                   updateMask, paddingMask);
    inputs->setUpdatePosition(0, true);
    inputs->setMask(0, true);
    return inputs;
}

std::shared_ptr<DecodingInputs> TextDecoding::prefillDecoderInputs(std::shared_ptr<DecodingInputs> inputs,
                                                                   const std::optional<DecodingOptions>& options) const {
    auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable();
    if (!inputs) throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
    const auto& special = tok->specialTokens();
    // Order: an optional previous-context block, start of transcript, language and task for
    // multilingual models only, a timestamp or no-timestamps token, then prefix tokens. Example
    // for a multilingual model with language "fr", transcribe and timestamps: start-of-previous,
    // prompt text, start of transcript, <|fr|>, <|transcribe|>, timeTokenBegin, prefix text.
    std::vector<int> prompt = {special.startOfTranscriptToken};
    if (options) {
        if (isModelMultilingual()) {
            std::string language = options->language.value_or("en");
            // An unset language means "en"; a language or task with no token id falls back to the
            // English or transcribe token.
            prompt.push_back(tok->convertTokenToId("<|" + language + "|>").value_or(special.englishToken));
            const char* task = options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            prompt.push_back(tok->convertTokenToId(task).value_or(special.transcribeToken));
        }
        prompt.push_back(options->withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        if (options->promptTokens) {
            const auto& p = *options->promptTokens;
            std::vector<int> previous = {special.startOfPreviousToken};
            // Only the last 111 prompt tokens are looked at and special ids among them are
            // dropped, so fewer may remain; the block is placed before everything else.
            for (std::size_t i = p.size() > 111 ? p.size() - 111 : 0; i < p.size(); ++i)
                if (p[i] < special.specialTokenBegin) previous.push_back(p[i]);
            prompt.insert(prompt.begin(), previous.begin(), previous.end());
        }
        if (options->prefixTokens) {
            const auto& p = *options->prefixTokens;
            // The last 112 prefix tokens, minus special ids, likewise follow the timestamp-mode
            // token, so decoding continues from them.
            for (std::size_t i = p.size() > 112 ? p.size() - 112 : 0; i < p.size(); ++i)
                if (p[i] < special.specialTokenBegin) prompt.push_back(p[i]);
        }
    }
    // Without options the prompt is the start-of-transcript token alone.
    inputs->initialPrompt = prompt;
    inputs->setUpdatePosition(0, true);
    inputs->setMask(0, true);
    return inputs;
}

// ---- the decoder

TextDecoder::TextDecoder(std::shared_ptr<platform::Executor> progressExecutor, const platform::Clock* clock)
    : progressExecutor_(progressExecutor ? std::move(progressExecutor) : sharedProgressExecutor()),
      clock_(clock ? clock : &platform::Clock::system()) {}

// Each accessor copies under mutex_, so a caller keeps a consistent value while a setter runs on
// another thread.
std::shared_ptr<const WhisperTokenizer> TextDecoder::tokenizer() const {
    std::lock_guard lock(mutex_);
    return tokenizer_;
}
void TextDecoder::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
}
bool TextDecoder::isModelMultilingual() const {
    std::lock_guard lock(mutex_);
    return isModelMultilingual_;
}
void TextDecoder::setIsModelMultilingual(bool multilingual) {
    std::lock_guard lock(mutex_);
    isModelMultilingual_ = multilingual;
}
std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> TextDecoder::logitsFilters() const {
    std::lock_guard lock(mutex_);
    return logitsFilters_;
}
void TextDecoder::setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) {
    std::lock_guard lock(mutex_);
    logitsFilters_ = std::move(filters);
}
std::shared_ptr<LanguageLogitsFilter> TextDecoder::languageLogitsFilter() const {
    std::lock_guard lock(mutex_);
    return languageLogitsFilter_;
}

// True when the model declares an alignment_heads_weights output with a readable first dimension.
bool TextDecoder::supportsWordTimestamps() const {
    return dimension(model(), false, "alignment_heads_weights", 0).has_value();
}
// These size queries read declared shapes and return nullopt when no model is loaded.
std::optional<std::int64_t> TextDecoder::logitsSize() const { return dimension(model(), false, "logits", 2); }
std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const { return dimension(model(), true, "key_cache", 1); }
std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const {
    return dimension(model(), true, "key_cache", 3);
}
std::optional<std::int64_t> TextDecoder::windowSize() const {
    return dimension(model(), true, "encoder_output_embeds", 3);
}
std::optional<std::int64_t> TextDecoder::embedSize() const {
    return dimension(model(), true, "encoder_output_embeds", 1);
}

void TextDecoder::unloadModel() {
    WhisperMLModel::unloadModel();
    std::lock_guard lock(mutex_);
    // The language filter was built with the old model's logits width, so it is dropped and
    // rebuilt by the next detectLanguage.
    languageLogitsFilter_.reset();
}

// Used only for differences between two readings.
double TextDecoder::seconds() const {
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

// Does nothing unless debug logging is on.
void TextDecoder::debugCaches(const DecodingInputs& inputs, std::int64_t, std::int64_t prefillSize) const {
    if (!Logging::shared().isLoggingEnabled(Logging::LogLevel::debug)) return;
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    char line[160];
    std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f", inputs.cacheLength.value(std::size_t{0}),
                  inputs.inputIds.value(std::size_t{0}));
    Logging::debug(std::string(line));
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    // Prints up to four positions past the prefill, at most 224 rows and never past the mask's
    // length.
    auto end = std::min<std::int64_t>(prefillSize + 4, 224);
    for (std::int64_t i = 0; i < end; ++i) {
        auto u = static_cast<std::size_t>(i);
        if (u >= inputs.kvCacheUpdateMask.count()) break;
        // The alignment read stays inside the array whatever its window length.
        std::size_t alignIndex = u * 1500;
        double align = alignIndex < inputs.alignmentWeights.count() ? inputs.alignmentWeights.value(alignIndex) : 0.0;
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d",
                      inputs.keyCache.value(u), inputs.valueCache.value(u), align, inputs.kvCacheUpdateMask.value(u),
                      inputs.decoderKeyPaddingMask.value(u), static_cast<int>(i));
        Logging::debug(std::string(line));
    }
}

// Returns nullopt with no model; a stop request before the call throws CancellationError, and the
// prediction itself receives the same stop token.
std::optional<TextDecoderStepOutput> TextDecoder::predictLogits(const TextDecoderStepInput& in, std::stop_token stop) {
    auto m = model();
    if (!m) return std::nullopt;
    if (stop.stop_requested()) throw CancellationError();
    TextDecoderInput provider(in.inputIds, in.cacheLength, in.keyCache, in.valueCache, in.kvCacheUpdateMask,
                              in.encoderOutputEmbeds, in.decoderKeyPaddingMask);
    auto output = cancellablePrediction(*m, provider, stop);
    auto logits = arrayFeature(output, "logits");
    auto keys = arrayFeature(output, "key_cache_updates");
    auto values = arrayFeature(output, "value_cache_updates");
    // Logits and both cache updates are required; alignment weights are optional and absent for
    // models without that output.
    if (!logits || !keys || !values) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    return TextDecoderStepOutput{logits, DecodingCache{keys, values, arrayFeature(output, "alignment_heads_weights")}};
}

// Filters run in list order: the decoder's own filters first, then blank suppression, token
// suppression and timestamp rules as the options call for them.
std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(const DecodingOptions& options,
                                                                               std::int64_t,
                                                                               std::int64_t initialPromptIndex,
                                                                               const WhisperTokenizer& tokenizer) const {
    std::vector<std::shared_ptr<LogitsFiltering>> filters;
    if (auto own = logitsFilters()) filters = *own;
    const auto& special = tokenizer.specialTokens();
    if (options.suppressBlank)
        // The first sampled position is the prompt's length: the filter fires when that
        // many tokens are there.
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    if (!options.suppressTokens.empty()) {
        std::vector<int> kept;
        // Ids at or above specialTokenBegin are removed from the suppression list before the
        // filter is built.
        for (int t : options.suppressTokens)
            if (t < special.specialTokenBegin) kept.push_back(t);
        filters.push_back(std::make_shared<SuppressTokensFilter>(kept));
    }
    if (!options.withoutTimestamps) {
        std::optional<std::int64_t> maxIndex;
        if (options.maxInitialTimestamp) {
            // A time limit in seconds becomes a timestamp index at 0.02 s per step, so 1.0 s gives
            // 50; non-finite or out-of-range values leave no limit.
            double index = static_cast<double>(*options.maxInitialTimestamp) / 0.02;
            if (std::isfinite(index) && std::fabs(index) < 9.0e18) maxIndex = static_cast<std::int64_t>(index);
        }
        filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, maxIndex,
                                                                 isModelMultilingual()));
    }
    return filters;
}

namespace {

// The checked parts of one step's output.
struct StepArrays {
    ml::MultiArray logits;
    ml::MultiArray keys;
    ml::MultiArray values;
    std::optional<ml::MultiArray> alignment;
};

// Rejects a missing or wrongly shaped logits array, a vocabulary width (dimension 2) other than
// the model's, and a missing key or value update.
StepArrays checkedOutput(const std::optional<TextDecoderStepOutput>& output, std::optional<std::int64_t> logitsSize) {
    if (!output || !output->logits || !isLogitsShape(*output->logits))
        throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    if (logitsSize && static_cast<std::int64_t>(output->logits->shape()[2]) != *logitsSize)
        throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    if (!output->cache || !output->cache->keyCache || !output->cache->valueCache)
        throw WhisperError::decodingLogitsFailed("Invalid model output");
    return StepArrays{*output->logits, *output->cache->keyCache, *output->cache->valueCache,
                      output->cache->alignmentWeights};
}

}  // namespace

DecodingResult TextDecoder::decodeText(const ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                                       TokenSampling& sampler, const DecodingOptions& options,
                                       const ProgressCallback& callback, std::stop_token stop) {
    auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable();
    if (encoderOutput.rank() == 0) throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
    if (inputs.initialPrompt.empty())
        throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
    const auto& special = tok->specialTokens();
    // Decoding resumes at the position cacheLength holds, which prepareDecoderInputs leaves at 0.
    const auto prefilledIndex = static_cast<std::int64_t>(intAt(inputs.cacheLength));
    const auto initialPromptIndex = static_cast<std::int64_t>(inputs.initialPrompt.size());
    std::vector<int> currentTokens = inputs.initialPrompt;
    int nextToken = currentTokens.back();
    // One zero log-probability per prompt token keeps logProbs index-aligned with currentTokens.
    std::vector<float> logProbs(currentTokens.size(), 0.0f);
    auto filters = createLogitsFilters(options, prefilledIndex, initialPromptIndex, *tok);
    const auto S = static_cast<std::int64_t>(inputs.maxSequenceLength());
    // Every position written (masks and caches at tokenIndex + 1) stays below S.
    std::int64_t loopCount = std::min<std::int64_t>({options.sampleLength, Constants::maxTokenContext - 1, S - 1});
    Logging::debug("Running main loop for a maximum of " + std::to_string(loopCount) +
                   " iterations, starting at index " + std::to_string(prefilledIndex));
    // Each call gets a fresh id, and the early-stop flag for it is set to false before the loop;
    // every exit path below removes it.
    auto windowUUID = keelward::Uuid::random();
    earlyStopActor_->set(false, windowUUID);
    const auto logitsWidth = logitsSize();

    TranscriptionTimings timings;
    bool hasAlignment = false;
    bool firstTokenLogProbTooLow = false;

    auto removeFlag = [&] {
        if (!earlyStopActor_->remove(windowUUID))
            Logging::error("Early stop flag not found for window: " + windowUUID.string());
    };
    auto reports = callback ? std::make_shared<WindowReports>(callback, earlyStopActor_, windowUUID) : nullptr;

    try {
        // One model step per position; the loop ends at loopCount, on completion, or when the
        // early-stop flag is set.
        for (std::int64_t tokenIndex = prefilledIndex; tokenIndex < loopCount; ++tokenIndex) {
            double loopStart = seconds();
            // Positions inside the prompt feed the prompt's own token, whatever the previous step
            // sampled.
            if (tokenIndex < initialPromptIndex) {
                auto at = static_cast<std::size_t>(tokenIndex);
                // At the last prompt position, if the prompt ends in a timestamp and the previous
                // step sampled a timestamp too, the sampled one replaces it and is fed instead.
                if (tokenIndex == initialPromptIndex - 1 && currentTokens[at] >= special.timeTokenBegin &&
                    nextToken >= special.timeTokenBegin) {
                    currentTokens[at] = nextToken;
                    Logging::debug("Skipping prompt tokenIndex: " + std::to_string(tokenIndex) +
                                   ", token: " + std::to_string(nextToken) + ", text: " + tok->decode({nextToken}));
                } else {
                    nextToken = currentTokens[at];
                    Logging::debug("Forcing prompt tokenIndex: " + std::to_string(tokenIndex) +
                                   ", token: " + std::to_string(nextToken) + ", text: " + tok->decode({nextToken}));
                }
            }
            // The model reads the single input token and its position from these arrays.
            inputs.inputIds.setValue(std::size_t{0}, nextToken);
            inputs.cacheLength.setValue(std::size_t{0}, static_cast<double>(tokenIndex));
            if (tokenIndex <= prefilledIndex + 3) debugCaches(inputs, tokenIndex, prefilledIndex);

            double inferenceStart = seconds();
            auto output = predictLogits(TextDecoderStepInput{inputs.inputIds, inputs.cacheLength, inputs.keyCache,
                                                             inputs.valueCache, inputs.kvCacheUpdateMask,
                                                             encoderOutput, inputs.decoderKeyPaddingMask},
                                        stop);
            auto step = checkedOutput(output, logitsWidth);
            double predictionTime = seconds() - inferenceStart;
            double afterPrediction = seconds();

            ml::MultiArray logits = step.logits;
            // Each filter sees the output of the one before it together with the tokens so far.
            for (const auto& filter : filters) logits = filter->filterLogits(logits, currentTokens);
            double filteringTime = seconds() - afterPrediction;

            double samplingStart = seconds();
            // The sampler gets the tokens and log-probabilities so far; the last entries of its
            // result are the new token and its log-probability.
            auto result = sampler.update(currentTokens, logits, logProbs);
            if (result.tokens.empty() || result.logProbs.empty())
                throw WhisperError::decodingLogitsFailed("Unable to decode logits");
            nextToken = result.tokens.back();
            float nextTokenLogProb = result.logProbs.back();
            if (Logging::shared().isLoggingEnabled(Logging::LogLevel::debug))
                Logging::debug("Predicted next tokenIndex: " + std::to_string(tokenIndex + 1) + ", token: " +
                               std::to_string(nextToken) + ", text: " + tok->decode({nextToken}));
            double samplingTime = seconds() - samplingStart;

            // The first sampled token is the prediction made while the last prompt token is fed.
            firstTokenLogProbTooLow = tokenIndex == initialPromptIndex - 1 && options.firstTokenLogProbThreshold &&
                                      nextTokenLogProb < *options.firstTokenLogProbThreshold;
            // Decoding stops when the sampler reports completion, when 223 tokens are held, or
            // when the first sampled token's log-probability falls below
            // firstTokenLogProbThreshold. The stopping token is then not appended and no cache is
            // written for it, but this step's timings are still counted.
            bool complete = result.completed || currentTokens.size() >= 223 || firstTokenLogProbTooLow;
            if (complete) {
                timings.decodingPredictions += predictionTime;
                timings.decodingFiltering += filteringTime;
                timings.decodingSampling += samplingTime;
                timings.decodingNonPrediction += seconds() - afterPrediction;
                timings.decodingLoop += seconds() - loopStart;
                timings.totalDecodingLoops += 1;
                break;
            }
            // Samples made while the prompt is still forced are dropped; from the last prompt
            // position on, each sample is appended with its log-probability.
            if (tokenIndex >= initialPromptIndex - 1) {
                currentTokens.push_back(nextToken);
                logProbs.push_back(nextTokenLogProb);
            }

            double kvStart = seconds();
            // This step's key and value updates go in at tokenIndex; the mask is then set for
            // tokenIndex + 1 and the update position moves from tokenIndex to tokenIndex + 1,
            // ready for the next token.
            updateKVCache(inputs.keyCache, step.keys, inputs.valueCache, step.values, tokenIndex);
            auto nextPosition = static_cast<std::size_t>(tokenIndex + 1);
            inputs.setMask(nextPosition, true);
            inputs.setUpdatePosition(static_cast<std::size_t>(tokenIndex), false);
            inputs.setUpdatePosition(nextPosition, true);
            // Alignment rows accumulate per position; hasAlignment records that at least one step
            // returned weights, and the result carries the buffer only then.
            if (step.alignment) {
                updateAlignmentWeights(inputs.alignmentWeights, *step.alignment, tokenIndex);
                hasAlignment = true;
            }
            double kvTime = seconds() - kvStart;

            timings.decodingPredictions += predictionTime;
            timings.decodingFiltering += filteringTime;
            timings.decodingSampling += samplingTime;
            timings.decodingKvCaching += kvTime;
            timings.totalKVUpdateRuns += 1;

            if (callback) {
                std::vector<int> textTokens;
                if (options.skipSpecialTokens) {
                    for (int t : currentTokens)
                        if (t < special.specialTokenBegin) textTokens.push_back(t);
                } else {
                    textTokens = currentTokens;
                }
                // The report gets a snapshot of the timings; mayStop is true only once sampling
                // has begun, so the forced prompt cannot be stopped early.
                TranscriptionTimings progressTimings = timings;
                TranscriptionProgress progress{progressTimings,
                                               tok->decode(textTokens),
                                               currentTokens,
                                               std::nullopt,
                                               mean(logProbs),
                                               TextUtilities::compressionRatio(currentTokens),
                                               0};
                reports->post(*progressExecutor_, std::move(progress), tokenIndex >= initialPromptIndex - 1);
            }

            double nonPredictionTime = seconds() - afterPrediction;
            double loopTime = seconds() - loopStart;
            // firstTokenTime is wall-clock seconds since the epoch, taken during the first loop
            // step.
            if (tokenIndex == prefilledIndex) {
                Logging::debug("Found first token at: " + dateDescription(*clock_));
                timings.firstTokenTime =
                    std::chrono::duration<double>(clock_->wallNow().time_since_epoch()).count();
            }
            // Read after the report was posted, so a stop set by an already delivered report takes
            // effect on this step, and one still queued on the executor on a later step at the
            // earliest.
            bool stopRequested = earlyStopActor_->get(windowUUID);
            timings.decodingNonPrediction += nonPredictionTime;
            timings.decodingLoop += loopTime;
            timings.totalDecodingLoops += 1;
            if (stopRequested) break;
        }
    } catch (...) {
        // On any error the pending reports are still delivered first, so none runs after the call
        // returns; a callback's error raised here is dropped in favour of the first one, then the
        // flag is removed and the first error rethrown.
        if (reports) {
            try {
                reports->finish();
            } catch (...) {  // the window's own error is the one to report
            }
        }
        earlyStopActor_->remove(windowUUID);
        throw;
    }
    // On a normal finish, an error thrown by a callback while the reports drain propagates after
    // the flag is removed.
    if (reports) {
        try {
            reports->finish();
        } catch (...) {  // a callback's own error
            earlyStopActor_->remove(windowUUID);
            throw;
        }
    }
    // Logs an error when the flag is already gone.
    removeFlag();

    DecodingResult r;
    // The caches are returned as the loop left them, and the alignment buffer only when some step
    // filled it.
    r.cache = DecodingCache{inputs.keyCache, inputs.valueCache,
                            hasAlignment ? std::optional<ml::MultiArray>(inputs.alignmentWeights) : std::nullopt};
    // The window runs from the first start-of-transcript token through the first end token after
    // it, both included, so previous-context prompt tokens before it are left out. Without a start
    // token the window starts at 0; without an end token it runs to the last token.
    auto final = sampler.finalize(currentTokens, logProbs);
    auto startIt = std::find(final.tokens.begin(), final.tokens.end(), special.startOfTranscriptToken);
    std::size_t startIndex = startIt == final.tokens.end() ? 0 : static_cast<std::size_t>(startIt - final.tokens.begin());
    auto endIt = std::find(final.tokens.begin() + static_cast<std::ptrdiff_t>(startIndex), final.tokens.end(),
                           special.endToken);
    std::size_t endIndex = endIt == final.tokens.end() ? final.tokens.size() - 1
                                                       : static_cast<std::size_t>(endIt - final.tokens.begin());
    // The end is also clamped to the last log-probability, so both slices have the same length.
    endIndex = std::min({endIndex, final.tokens.size() - 1, final.logProbs.size() - 1});
    std::vector<int> windowTokens(final.tokens.begin() + static_cast<std::ptrdiff_t>(startIndex),
                                  final.tokens.begin() + static_cast<std::ptrdiff_t>(endIndex) + 1);
    std::vector<float> windowLogProbs(final.logProbs.begin() + static_cast<std::ptrdiff_t>(startIndex),
                                      final.logProbs.begin() + static_cast<std::ptrdiff_t>(endIndex) + 1);
    r.tokens = windowTokens;
    // The average includes the prompt's zero entries that fall inside the window.
    r.avgLogProb = mean(windowLogProbs);
    // Each position gets a one-entry map from its token to its log-probability, the form
    // findSeekPointAndSegments slices and addWordTimestamps looks up.
    for (std::size_t i = 0; i < windowTokens.size(); ++i) r.tokenLogProbs.push_back({{windowTokens[i], windowLogProbs[i]}});
    r.text = tok->decode(windowTokens);
    Logging::debug("Completed window: " + r.text);
    std::vector<int> textTokens;
    for (int t : windowTokens)
        if (t < special.specialTokenBegin) textTokens.push_back(t);
    // Compression ratio is computed over text tokens only.
    r.compressionRatio = TextUtilities::compressionRatio(textTokens);
    // A greedy sampler reports its own temperature, rounded to three decimals; any other sampler's
    // result takes the option's value.
    if (auto* greedy = dynamic_cast<GreedyTokenSampler*>(&sampler))
        r.temperature = keelward::rounded(greedy->temperature(), 3);
    else
        r.temperature = options.temperature;
    // A fixed language is reported with probability 0; otherwise the first language token in the
    // window names it, with its log-probability, and a window without one reports "en".
    if (options.language) {
        r.language = *options.language;
        r.languageProbs = {{*options.language, 0.0f}};
    } else {
        const auto& languages = tok->allLanguageTokens();
        auto found = std::find_if(windowTokens.begin(), windowTokens.end(), [&](int t) { return languages.count(t) > 0; });
        if (found != windowTokens.end()) {
            r.language = trimmingSpecialTokenCharacters(tok->decode({*found}));
            r.languageProbs = {{r.language, windowLogProbs[static_cast<std::size_t>(found - windowTokens.begin())]}};
        } else {
            r.language = "en";
            r.languageProbs = {{"en", 0.0f}};
        }
    }
    // noSpeechProb is fixed at 0 here, and the fallback decision gets the first-token flag, the
    // compression ratio and the average log-probability.
    r.noSpeechProb = 0;
    r.fallback = DecodingFallback::evaluate(options, firstTokenLogProbTooLow, 0.0f, r.compressionRatio, r.avgLogProb);
    // Only the decoding fields are carried into the result's timings; the rest keep their
    // defaults.
    TranscriptionTimings resultTimings;
    resultTimings.firstTokenTime = timings.firstTokenTime;
    resultTimings.decodingLoop = timings.decodingLoop;
    resultTimings.decodingPredictions = timings.decodingPredictions;
    resultTimings.decodingFiltering = timings.decodingFiltering;
    resultTimings.decodingSampling = timings.decodingSampling;
    resultTimings.decodingKvCaching = timings.decodingKvCaching;
    resultTimings.decodingNonPrediction = timings.decodingNonPrediction;
    resultTimings.totalDecodingLoops = timings.totalDecodingLoops;
    resultTimings.totalKVUpdateRuns = timings.totalKVUpdateRuns;
    r.timings = resultTimings;
    return r;
}

DecodingResult TextDecoder::detectLanguage(const ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                                           TokenSampling& sampler, const DecodingOptions&, float,
                                           std::stop_token stop) {
    auto tok = tokenizer();
    if (!tok) throw WhisperError::tokenizerUnavailable();
    auto width = logitsSize();
    if (!width) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
    const auto& special = tok->specialTokens();
    std::vector<int> tokens = {special.startOfTranscriptToken};
    std::vector<float> logProbs = {0.0f};
    // The language filter is built once under mutex_ with the current logits width and shared by
    // later calls until unloadModel drops it.
    std::shared_ptr<LanguageLogitsFilter> filter;
    {
        std::lock_guard lock(mutex_);
        if (!languageLogitsFilter_)
            languageLogitsFilter_ = std::make_shared<LanguageLogitsFilter>(tok->allLanguageTokens(), *width, 0);
        filter = languageLogitsFilter_;
    }
    // A single step at position 0 with only the start-of-transcript token; the caches and masks
    // are read but not written.
    inputs.inputIds.setValue(std::size_t{0}, special.startOfTranscriptToken);
    inputs.cacheLength.setValue(std::size_t{0}, 0.0);
    double start = seconds();
    Logging::debug("Detecting language...");
    if (encoderOutput.rank() == 0) throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
    auto output = predictLogits(TextDecoderStepInput{inputs.inputIds, inputs.cacheLength, inputs.keyCache,
                                                     inputs.valueCache, inputs.kvCacheUpdateMask, encoderOutput,
                                                     inputs.decoderKeyPaddingMask},
                                stop);
    // Besides its shape, the logits width must equal the model's declared logits size.
    if (!output || !output->logits || !isLogitsShape(*output->logits) ||
        static_cast<std::int64_t>(output->logits->shape()[2]) != *width) {
        Logging::error("Unable to decode logits");
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    }
    double predictionTime = seconds() - start;
    auto logits = filter->filterLogits(*output->logits, tokens);
    double samplingStart = seconds();
    // The sampler picks from the language-filtered logits; each returned token that is a language
    // token is recorded with its log-probability, keyed by its decoded code without the
    // special-token characters.
    auto result = sampler.update(tokens, logits, logProbs);
    double samplingTime = seconds() - samplingStart;
    if (result.tokens.empty() || result.tokens.size() != result.logProbs.size())
        throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
    DecodingResult r;
    const auto& languages = tok->allLanguageTokens();
    for (std::size_t i = 0; i < result.tokens.size(); ++i)
        if (languages.count(result.tokens[i]))
            r.languageProbs[trimmingSpecialTokenCharacters(tok->decode({result.tokens[i]}))] = result.logProbs[i];
    // The language is the last sampled token; a code missing from Constants::languageCodes is
    // replaced by "en" and an error is logged.
    r.language = trimmingSpecialTokenCharacters(tok->decode({result.tokens.back()}));
    if (Constants::languageCodes().count(r.language)) {
        Logging::debug("Detected language: " + r.language);
    } else {
        Logging::error("Detected language " + r.language + " is not supported, defaulting to en");
        r.language = "en";
    }
    TranscriptionTimings t;
    t.decodingPredictions = predictionTime;
    t.decodingSampling = samplingTime;
    r.timings = t;
    return r;
}

}  // namespace tessaro
