/*
 * Transcribes one array of audio samples, treated as 16000 samples per second, into text, segments
 * and timings. run splits each seek clip into windows and takes each window through padding, the
 * log-mel features, the encoder and decodeWithFallback. The segment seeker then gives the window's
 * segments and the next seek position. decodeWithFallback tries rising half-precision temperatures
 * and may re-detect the language, and both methods add into the shared timings_ and reset the
 * shared decoder inputs. finalizeTranscriptionResult turns the collected tokens into trimmed text.
 * TaskProgress counts completed samples against the clips' total and, once finished, credits a
 * parent exactly once.
 */
#include "Tessaro/Core/TranscribeTask.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "Keelward/Hub/Logging.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/NumberFormat.h"
#include "Platform/ML/Float16/Float16.h"
#include "Tessaro/Inference/Models.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

namespace ml = platform::ml;
using keelward::Logging;

namespace {

// Wall-clock seconds since the epoch as a double; the differences between two calls are the
// durations, in seconds, that are added into timings_.
double clockNow() {
    return std::chrono::duration<double>(platform::Clock::system().now().time_since_epoch()).count();
}

// Rounds to the nearest half-precision value and back, so float arithmetic here gives the same
// results as Float16 arithmetic.
float half(float value) { return ml::Float16(value).toFloat(); }

// The shortest decimal text that reads back as the same half-precision value.
std::string halfText(float value) {
    // Tries 1 to 9 significant digits and keeps the first text that rounds back to the same half
    // value. For example, half(0.2) is 0.199951171875, "%.1g" gives "0.2", and half(0.2) matches,
    // so "0.2" is printed.
    for (int digits = 1; digits <= 9; ++digits) {
        std::string text = platform::format("%.*g", digits, static_cast<double>(value));
        double back = std::strtod(text.c_str(), nullptr);
        if (half(static_cast<float>(back)) == value) return platform::formatNumber(back);
    }
    // Reached when no digit count reads back as the same value, for example for NaN, which never
    // compares equal.
    return platform::formatNumber(value);
}

// Joins the items with ", " inside square brackets and wraps each item in double quotes when
// quoted is set; an empty list gives "[]".
std::string bracketed(const std::vector<std::string>& items, bool quoted) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += quoted ? "\"" + items[i] + "\"" : items[i];
    }
    return s + "]";
}

// An id the tokenizer cannot convert shows up as an empty quoted string, so the list keeps one
// entry per prompt id.
std::string promptText(const WhisperTokenizer& tokenizer, const std::vector<int>& prompt) {
    std::vector<std::string> texts;
    for (int id : prompt) texts.push_back(tokenizer.convertIdToToken(id).value_or(""));
    return bracketed(texts, true);
}

// run calls this between the stages of a window, so a stop request ends the run at the next check
// rather than in the middle of a stage.
void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Trims the tab and the Unicode space separators at both ends; line breaks stay.
std::string trimSpaces(const std::string& text) {
    // Returns the byte length of the separator that starts at `at` (forwards) or ends at `at`
    // (backwards), or 0 when there is none. Separators are matched as whole byte sequences, so a
    // multi-byte character is never cut.
    auto blankAt = [&](std::size_t at, bool backwards) -> std::size_t {
        static const char* const spaces[] = {"\t",           " ",            "\u00A0",       "\u1680",
                                             "\u2000",       "\u2001",       "\u2002",       "\u2003",
                                             "\u2004",       "\u2005",       "\u2006",       "\u2007",
                                             "\u2008",       "\u2009",       "\u200A",       "\u202F",
                                             "\u205F",       "\u3000"};
        for (const char* sp : spaces) {
            std::string_view s(sp);
            if (!backwards && text.compare(at, s.size(), s) == 0) return s.size();
            // The at >= size test keeps at - size from wrapping around near the start of the
            // string.
            if (backwards && at >= s.size() && text.compare(at - s.size(), s.size(), s) == 0) return s.size();
        }
        return 0;
    };
    // The backward loop stops at begin, so text made only of separators gives an empty string.
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        auto n = blankAt(begin, false);
        if (!n) break;
        begin += n;
    }
    while (end > begin) {
        auto n = blankAt(end, true);
        if (!n) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

// UTC time in a fixed format; gmtime_r fills the caller's tm instead of a shared static, and 64
// bytes hold the formatted text with room to spare.
std::string currentDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buffer;
}

}  // namespace

// ---- progress

std::int64_t TaskProgress::totalUnitCount() const {
    // Each accessor takes the same mutex, so it reads a value that no concurrent setter is halfway
    // through writing.
    std::lock_guard lock(mutex_);
    return total_;
}

// The lock is released before checkFinished, which locks mutex_ again itself; holding the
// non-recursive std::mutex here would deadlock.
void TaskProgress::setTotalUnitCount(std::int64_t units) {
    {
        std::lock_guard lock(mutex_);
        total_ = units;
    }
    checkFinished();
}

std::int64_t TaskProgress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

// Overwrites rather than adds, so the count may go down again. Once credited_ is set, though, the
// parent is not credited a second time.
void TaskProgress::setCompletedUnitCount(std::int64_t units) {
    {
        std::lock_guard lock(mutex_);
        completed_ = units;
    }
    checkFinished();
}

// Only the child's mutex is taken. Attaching again clears credited_, so a re-attached child can
// credit its new parent. The check afterwards credits the parent at once when the child is already
// finished.
void TaskProgress::addChild(const std::shared_ptr<TaskProgress>& child, std::int64_t pendingUnitCount) {
    {
        std::lock_guard lock(child->mutex_);
        child->parent_ = weak_from_this();
        child->pendingInParent_ = pendingUnitCount;
        child->credited_ = false;
    }
    child->checkFinished();
}

bool TaskProgress::isFinished() const {
    std::lock_guard lock(mutex_);
    // A total of zero or below is never finished, so a progress whose total has not been set yet
    // cannot credit its parent.
    return total_ > 0 && completed_ >= total_;
}

double TaskProgress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    // Clamped at 1, so completed 150 of total 100 gives 1.0; a total of zero gives 0.0 rather than
    // dividing by zero.
    return total_ > 0 ? std::min(1.0, static_cast<double>(completed_) / static_cast<double>(total_)) : 0.0;
}

// Called by a finished child with its pending count; the parent's own checkFinished can then pass
// the credit further up the chain.
void TaskProgress::credit(std::int64_t units) {
    {
        std::lock_guard lock(mutex_);
        completed_ += units;
    }
    checkFinished();
}

// Decides under the lock and sets credited_ before unlocking, so two racing calls credit the
// parent only once. The parent is credited after the lock is released, so no thread ever holds a
// child's and a parent's lock together. An expired parent leaves credited_ unset.
void TaskProgress::checkFinished() {
    std::shared_ptr<TaskProgress> parent;
    std::int64_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        if (credited_ || !(total_ > 0 && completed_ >= total_)) return;
        parent = parent_.lock();
        if (!parent) return;
        credited_ = true;
        pending = pendingInParent_;
    }
    parent->credit(pending);
}

// ---- the task

TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<TaskProgress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor,
                               std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker,
                               std::shared_ptr<TextDecoding> textDecoder,
                               std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : std::make_shared<TaskProgress>()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)) {}

// Default hook that does nothing; subclasses may override it to inspect the padded window.
void TranscribeTask::windowPreprocess(const ml::MultiArray&, std::int64_t, std::int64_t) {}

// Default hook that returns the segments unchanged.
std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(std::int64_t, std::int64_t,
                                                                    std::vector<TranscriptionSegment> segments) {
    return segments;
}

// Each step is rounded to half precision like Float16 arithmetic, and there are count + 1 entries.
// For example, temperature 0, increment 0.2 and count 2 give 0, 0.199951171875 and 0.39990234375.
// A negative count gives an empty list.
std::vector<float> TranscribeTask::fallbackTemperatures(const DecodingOptions& options) {
    const float t = half(options.temperature);
    const float d = half(options.temperatureIncrementOnFallback);
    std::vector<float> temperatures;
    for (std::int64_t i = 0; i <= options.temperatureFallbackCount; ++i)
        temperatures.push_back(half(t + half(half(static_cast<float>(i)) * d)));
    return temperatures;
}

std::shared_ptr<TranscriptionResult> TranscribeTask::run(const std::vector<float>& audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const ProgressCallback& callback, std::stop_token stop) {
    auto interval = Signposts::transcribeTask().beginInterval("TranscribeAudio");
    // min keeps an earlier start already carried in the timings passed to the constructor.
    timings_.pipelineStart = std::min(timings_.pipelineStart, clockNow());
    Logging::debug("Starting pipeline at: " + currentDate());

    DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
    // The caller's verbose flag is replaced by whether logging is enabled, and that flag decides
    // the verbose segment and word dumps further down.
    options.verbose = Logging::shared().isLoggingEnabled();
    const auto sampleCount = static_cast<std::int64_t>(audioArray.size());
    // The first clip timestamp, in seconds, is not counted as input. For example, 480000 samples
    // with a first clip at 5.0 s give 30.0 - 5.0 = 25.0 s.
    const double clipStart =
        decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0;
    timings_.inputAudioSeconds = static_cast<double>(sampleCount) / 16000.0 - clipStart;

    const auto& tokenizer = *tokenizer_;
    const auto& special = tokenizer.specialTokens();
    double t = clockNow();
    // The decoder inputs start from the start-of-transcript token. The same inputs object is
    // reused and reset after every window.
    std::shared_ptr<DecodingInputs> decoderInputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
    timings_.decodingInit = clockNow() - t;
    Logging::debug("Decoder init time: " + platform::formatNumber(timings_.decodingInit));
    if (options.usePrefillPrompt) decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, options);
    Logging::debug("Prefill prompt: " + promptText(tokenizer, decoderInputs->initialPrompt));

    // Each clip is a pair of start and end sample positions. The sum of the clip lengths becomes
    // the progress total, so (0, 160000) and (320000, 480000) give 320000.
    auto clips = options.prepareSeekClips(sampleCount);
    {
        std::vector<std::string> texts;
        std::int64_t total = 0;
        for (const auto& [start, end] : clips) {
            texts.push_back("(start: " + std::to_string(start) + ", end: " + std::to_string(end) + ")");
            total += end - start;
        }
        Logging::debug("Decoding seek clips: " + bracketed(texts, false));
        progress_->setTotalUnitCount(total);
    }
    const double loopStart = clockNow();
    // Checked before the integer cast, because converting a non-finite or out-of-range float to an
    // integer is undefined behaviour.
    const float paddingSamples = options.windowClipTime * 16000.0f;
    if (!std::isfinite(paddingSamples) || std::fabs(paddingSamples) > 9.0e15f)
        throw WhisperError::transcriptionFailed("Window clip time out of range");
    const auto windowPadding = static_cast<std::int64_t>(paddingSamples);

    std::optional<std::string> detectedLanguage;
    std::vector<TranscriptionSegment> allSegments;
    std::vector<int> allTokens;

    for (const auto& [clipStartSample, clipEnd] : clips) {
        std::int64_t seek = clipStartSample;
        // The completed count at the start of the clip is the baseline, so progress within a clip
        // is this baseline plus how far seek has moved.
        const std::int64_t progressAtClipStart = progress_->completedUnitCount();
        const std::int64_t windowSamples = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
        // A tail shorter than the padding is not decoded. For example, with clipEnd 480000 and a
        // padding of 1600 samples, the loop ends once seek reaches 478400.
        while (seek < clipEnd - windowPadding) {
            // The window is limited by the clip end, the audio end and the extractor's window. For
            // example, seek 470000, clipEnd 480000 and a 480000-sample window give 10000. The size
            // is zero or negative when seek lies at or past the audio end.
            const std::int64_t segmentSize = std::min({clipEnd - seek, sampleCount - seek, windowSamples});
            const std::int64_t windowEnd = seek + segmentSize;
            Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" +
                           platform::format("%.2f", static_cast<double>(static_cast<float>(seek) / 16000.0f)) + "s)");
            Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                           platform::format("%.2f", static_cast<double>(windowEnd) / 16000.0 -
                                                        static_cast<double>(seek) / 16000.0) +
                           "s)");

            t = clockNow();
            std::vector<float> windowSamplesCopy;
            // Samples are copied only when the range lies inside the audio; otherwise an empty
            // vector goes to padOrTrim for the window length.
            if (segmentSize > 0 && seek >= 0 && seek < sampleCount)
                windowSamplesCopy.assign(audioArray.begin() + seek, audioArray.begin() + windowEnd);
            auto padded = audioProcessor_->padOrTrim(windowSamplesCopy, 0, windowSamples);
            if (!padded) throw WhisperError::transcriptionFailed("Audio samples are nil");
            windowPreprocess(*padded, seek, segmentSize);
            timings_.audioProcessing += clockNow() - t;
            timings_.totalAudioProcessingRuns += 1;
            // First of the three cancellation checks in each window; the others follow the
            // features and the encoder.
            checkCancellation(stop);

            t = clockNow();
            auto mel = featureExtractor_->logMelSpectrogram(*padded, stop);
            if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
            timings_.logmels += clockNow() - t;
            timings_.totalLogmelRuns += 1;
            checkCancellation(stop);

            t = clockNow();
            auto encoded = audioEncoder_->encodeFeatures(*mel, stop);
            if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
            timings_.encoding += clockNow() - t;
            timings_.totalEncodingRuns += 1;

            Logging::info("Decoding " + platform::format("%.2f", static_cast<double>(seek) / 16000.0) + "s - " +
                          platform::format("%.2f", static_cast<double>(windowEnd) / 16000.0) + "s");

            // The id is computed before decoding, and the lambda captures the callback by value,
            // so every progress report of this window carries the same windowId. An empty callback
            // gives nullopt.
            const auto windowId =
                static_cast<std::int64_t>(timings_.totalDecodingWindows - timings_.totalDecodingFallbacks);
            ProgressCallback windowCallback = [callback, windowId](const TranscriptionProgress& p) -> std::optional<bool> {
                if (!callback) return std::nullopt;
                TranscriptionProgress copy = p;
                copy.windowId = windowId;
                return callback(copy);
            };
            checkCancellation(stop);

            // May replace decoderInputs and set detectedLanguage through the references it gets;
            // the language then carries over to later windows.
            auto result = decodeWithFallback(*encoded, options, decoderInputs, detectedLanguage, windowCallback, stop);

            t = clockNow();
            auto found = segmentSeeker_->findSeekPointAndSegments(
                result, options, static_cast<std::int64_t>(allSegments.size()), seek, segmentSize, 16000,
                special.timeTokenBegin, special.specialTokenBegin, tokenizer);
            // The seeker's point is never allowed to move seek backwards.
            std::int64_t nextSeek = std::max(seek, found.seek);
            auto segments = std::move(found.segments);

            // Runs only when word timestamps are asked for and the decoder kept alignment weights.
            // Segments with start >= end are dropped, and seek is moved to the last kept end. For
            // example, an end at 12.5 s gives 200000 samples.
            if (options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
                double wordStart = clockNow();
                auto timed = segmentSeeker_->addWordTimestamps(
                    segments.value_or(std::vector<TranscriptionSegment>{}), *result.cache->alignmentWeights,
                    tokenizer, seek, segmentSize, kPrependPunctuations, kAppendPunctuations,
                    static_cast<float>(static_cast<double>(seek) / 16000.0), options, timings_);
                timings_.decodingWordTimestamps += clockNow() - wordStart;
                timings_.totalTimestampAlignmentRuns += 1;
                if (timed) {
                    std::vector<TranscriptionSegment> kept;
                    for (auto& s : *timed)
                        if (s.start < s.end) kept.push_back(std::move(s));
                    if (!kept.empty())
                        nextSeek = std::max(nextSeek, static_cast<std::int64_t>(kept.back().end * 16000.0f));
                    segments = std::move(kept);
                } else {
                    // When no timed segments come back, this window adds no segments and does not
                    // update progress, though seek still moves on.
                    segments.reset();
                }
                if (options.verbose && segments) {
                    Logging::debug("Word timestamps:");
                    for (const auto& s : *segments)
                        for (const auto& w : s.words.value_or(std::vector<WordTiming>{}))
                            Logging::debug("[" + platform::format("%.3g", static_cast<double>(w.start)) + " -> " +
                                           platform::format("%.3g", static_cast<double>(w.end)) +
                                           "] prob: " + platform::formatNumber(w.probability) + ", word: " + w.word);
                }
            }
            if (options.maxWindowSeek) {
                // A cap past the largest position caps nothing.
                const std::int64_t cap = *options.maxWindowSeek;
                // A cap larger than the room left before the int64 maximum would overflow seek +
                // cap, so it is skipped.
                if (cap <= std::numeric_limits<std::int64_t>::max() - seek) nextSeek = std::min(nextSeek, seek + cap);
            }

            if (segments) {
                // The hook's output, not the seeker's, is what the discovery callback sees and
                // what is kept.
                auto windowSegments = windowPostProcess(seek, segmentSize, std::move(*segments));
                if (options.verbose) {
                    Logging::debug("Segments for window:");
                    for (const auto& s : windowSegments)
                        Logging::debug("[" + platform::format("%.2f", static_cast<double>(s.start)) + " --> " +
                                       platform::format("%.2f", static_cast<double>(s.end)) + "] " + s.text);
                }
                if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(windowSegments);
                for (const auto& s : windowSegments) allTokens.insert(allTokens.end(), s.tokens.begin(), s.tokens.end());
                allSegments.insert(allSegments.end(), windowSegments.begin(), windowSegments.end());
                timings_.decodingWindowing += clockNow() - t;
                timings_.totalDecodingWindows += 1;
                // Without caller options, the reset length falls back to 224.
                decoderInputs->reset(decodeOptions ? decodeOptions->sampleLength : 224);
                // For example, a clip starting at 320000 with a baseline of 160000 and nextSeek
                // 400000 gives 240000. min stops a seek past clipEnd from counting samples beyond
                // the clip.
                progress_->setCompletedUnitCount(progressAtClipStart + std::min(nextSeek, clipEnd) - clipStartSample);
            }
            // A window must move on: a seek point that does not pass the window's start
            // would decode the same window again for ever.
            if (nextSeek <= seek) {
                Logging::info("Seek did not advance past " + std::to_string(seek) + ", moving on by " +
                              std::to_string(segmentSize) + " samples");
                // At least one sample, because segmentSize is zero or negative when seek sits at
                // or past the end of the audio.
                nextSeek = seek + std::max<std::int64_t>(segmentSize, 1);
            }
            seek = nextSeek;
        }
    }

    // Marks everything done, including padding tails the loop skipped, which may credit a parent
    // progress.
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
    timings_.decodingLoop = clockNow() - loopStart;
    timings_.fullPipeline = clockNow() - timings_.pipelineStart;
    return finalizeTranscriptionResult(allTokens, allSegments, detectedLanguage, timings_);
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int>& tokens, const std::vector<TranscriptionSegment>& segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
    std::vector<int> text;
    const int special = tokenizer_->specialTokens().specialTokenBegin;
    // Ids at or above specialTokenBegin are control and timestamp tokens, so only text tokens are
    // decoded.
    for (int t : tokens)
        if (t < special) text.push_back(t);
    // The text is trimmed of blanks at both ends, and "en" is used when no language was found.
    return std::make_shared<TranscriptionResult>(trimSpaces(tokenizer_->decode(text)), segments,
                                                 language.value_or("en"), timings, std::nullopt);
}

DecodingResult TranscribeTask::decodeWithFallback(const ml::MultiArray& encoderSegment,
                                                  const DecodingOptions& decodingOptions,
                                                  std::shared_ptr<DecodingInputs>& decoderInputs,
                                                  std::optional<std::string>& detectedLanguage,
                                                  const ProgressCallback& callback, std::stop_token stop) {
    auto interval = Signposts::transcribeTask().beginInterval("Decode");
    // A negative count would give an empty temperature list, so no decoding would be tried.
    if (decodingOptions.temperatureFallbackCount < 0)
        throw WhisperError::decodingFailed("Invalid temperature fallback count " +
                                           std::to_string(decodingOptions.temperatureFallbackCount));
    const auto temperatures = fallbackTemperatures(decodingOptions);
    {
        std::vector<std::string> texts;
        // Logged with halfText, so 0.199951171875 shows as 0.2.
        for (float temperature : temperatures) texts.push_back(halfText(temperature));
        Logging::debug("Decoding with temperatures " + bracketed(texts, false));
    }
    const auto& tokenizer = *tokenizer_;
    std::optional<DecodingResult> latest;
    // Each try uses the next temperature and stops at the first result that does not ask for a
    // fallback. If every try asks for one, the last result is returned.
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        const float temperature = temperatures[i];
        Logging::info("Decoding Temperature: " + halfText(temperature));
        const double tryStart = clockNow();
        GreedyTokenSampler sampler(temperature, tokenizer.specialTokens().endToken, decodingOptions);
        DecodingOptions tryOptions = decodingOptions;

        // Runs on every try, but only for a multilingual model that was given no language and has
        // detection enabled.
        if (textDecoder_->isModelMultilingual() && !decodingOptions.language && decodingOptions.detectLanguage) {
            std::optional<DecodingResult> detected;
            try {
                detected = textDecoder_->detectLanguage(encoderSegment, *decoderInputs, sampler, decodingOptions,
                                                        temperature, stop);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // Any failure other than cancellation leaves the language unset, so this try
                // decodes with no language and detectedLanguage becomes empty.
                detected.reset();
            }
            detectedLanguage = detected ? std::optional<std::string>(detected->language) : std::nullopt;
            tryOptions.language = detectedLanguage;
            // The prompt is built again so that it carries the language just detected.
            if (decodingOptions.usePrefillPrompt)
                decoderInputs = textDecoder_->prefillDecoderInputs(decoderInputs, tryOptions);
            Logging::debug("Prefill prompt updated to: " + promptText(tokenizer, decoderInputs->initialPrompt));
            if (detected && detected->timings) {
                timings_.decodingPredictions += detected->timings->decodingPredictions;
                timings_.decodingSampling += detected->timings->decodingSampling;
            }
        }

        latest = textDecoder_->decodeText(encoderSegment, *decoderInputs, sampler, tryOptions, callback, stop);
        // With no detected language, the decoder's own reported language is used.
        if (!detectedLanguage) detectedLanguage = latest->language;
        if (const auto& r = latest->timings) {
            // min keeps the earliest first token time seen across windows and tries.
            timings_.firstTokenTime = std::min(timings_.firstTokenTime, r->firstTokenTime);
            timings_.decodingNonPrediction += r->decodingNonPrediction;
            timings_.decodingPredictions += r->decodingPredictions;
            timings_.decodingFiltering += r->decodingFiltering;
            timings_.decodingSampling += r->decodingSampling;
            timings_.decodingKvCaching += r->decodingKvCaching;
            timings_.totalDecodingLoops += r->totalDecodingLoops;
            timings_.totalKVUpdateRuns += r->totalKVUpdateRuns;
        }
        if (latest->fallback && latest->fallback->needsFallback) {
            timings_.decodingFallback += clockNow() - tryStart;
            // This sets the counter to the index of the try rather than adding to it. The decoder
            // inputs are reset, so the next try starts from a fresh prompt.
            timings_.totalDecodingFallbacks = static_cast<double>(i);
            decoderInputs->reset(decodingOptions.sampleLength);
            Logging::info("Fallback #" + std::to_string(i + 1) + " (" + latest->fallback->fallbackReason + ")");
            continue;
        }
        break;
    }
    if (!latest) throw WhisperError::decodingFailed("Decoding failed");
    return *latest;
}

}  // namespace tessaro
