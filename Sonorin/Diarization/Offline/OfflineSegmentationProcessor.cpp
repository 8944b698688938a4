/*
 * Runs the segmentation model over the whole recording in overlapping windows and turns its
 * per-frame powerset class scores into log-probabilities and hard local-speaker weights. process
 * slides a window of samplesPerWindow samples forward by samplesPerStep and fills windows in
 * batches of up to 32 through one reusable buffer. It runs one prediction per batch and decodes
 * each output row into a SegmentationChunk. Each chunk is appended to the returned
 * SegmentationOutput and is also passed to the chunk handler until the handler asks to stop. The
 * statistics gathered along the way are only logged. Cancellation is checked after warmup, before
 * each prediction and after each batch.
 */
#include "Sonorin/Diarization/Offline/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Diarization/Offline/Clustering.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineUtilities.h"
#include "Sonorin/Diarization/Online/AudioValidation.h"
#include "Sonorin/Shared/FeatureProviders.h"

namespace sonorin {

namespace ml = platform::ml;
using platform::format;
using platform::formatNumber;

namespace {

// At most this many windows share one prediction; the last batch may hold fewer.
constexpr std::size_t maxBatch = 32;
// Powerset classes the decoder knows: the subsets of three local speakers, 2^3 = 8.
constexpr std::size_t powersetSize = 8;
// Thresholds of the winning-probability histogram. A frame is counted under every threshold it
// reaches, so counts never rise from left to right.
constexpr double winThresholds[9] = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

using Clock = std::chrono::steady_clock;

// The output array: "segments", else "log_probs", else the first multi-array output.
const ml::MultiArray* selectOutput(const ml::DictionaryFeatureProvider& output, std::optional<ml::FeatureValue>& hold) {
    for (const char* name : {"segments", "log_probs"}) {
        hold = output.featureValue(name);
        if (hold && hold->multiArrayValue()) return hold->multiArrayValue();
    }
    for (const auto& name : output.featureNames()) {
        hold = output.featureValue(name);
        if (hold && hold->multiArrayValue()) return hold->multiArrayValue();
    }
    std::string available = "[";
    bool first = true;
    for (const auto& name : output.featureNames()) {
        available += (first ? "\"" : ", \"") + name + "\"";
        first = false;
    }
    available += "]";
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: " + available);
}

// Renders a shape for error text, e.g. {4, 5} as "[4, 5]".
std::string bracketed(const ml::Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + formatNumber(shape[i]);
    return s + "]";
}

// Diagnostics across all batches; none of it reaches the returned segmentation. winMin starts at 1
// and winMax at 0, so the first winning frame sets both.
struct Statistics {
    std::int64_t classWins[powersetSize] = {};
    double classProbabilities[powersetSize] = {};
    std::int64_t winCounts[9] = {};
    std::int64_t winning = 0;
    double winSum = 0;
    double emptySum = 0;
    double winMin = 1.0;
    double winMax = 0.0;
    std::int64_t maskSpeech = 0;
    double prepareSeconds = 0;
    double predictionSeconds = 0;
};

}  // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor() : signposter_(diarizationSignposter()) {}

const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    // Entry k lists the local speakers active in class k: 0 is silence, 1 to 3 a single speaker, 4
    // to 6 a pair and 7 all three. Decoding relies on the model's classes following this order.
    static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

void OfflineSegmentationProcessor::emitProfileLog(const std::string& message) {
    // Function-local static created on first use; it only receives a warning when writing the
    // profiling line fails.
    static const AppLogger profilingLogger("OfflineSegmentation");
    writeProfilingLine(message, profilingLogger);
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
    const std::int64_t total = audioSource.sampleCount();
    // An empty source is reported as no speech rather than returning an empty output.
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    // Kept at least one sample, so the buffer and the model input are never empty.
    const std::int64_t chunkSize = std::max<std::int64_t>(1, config.samplesPerWindow());
    const std::int64_t stepSize = config.samplesPerStep();
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const float onset = config.segmentation.speechOnsetThreshold;
    logger_.debug("Offline segmentation: chunkSize=" + formatNumber(chunkSize) + ", stepSize=" +
                  formatNumber(stepSize) + ", totalSamples=" + formatNumber(total));

    Statistics stats;
    const auto window = static_cast<std::size_t>(chunkSize);
    std::vector<float> buffer(window, 0.0f);

    // Warmup runs one prediction on an all-zero single-window input from the pool; any failure is
    // only logged and processing continues.
    try {
        const std::string key = "offline_segmentation_warmup_" + formatNumber(chunkSize);
        ml::MultiArray warm = memoryOptimizer_->getPooledBuffer(key, {1, 1, window}, ml::MultiArrayDataType::float32);
        warm.zeroStorage();
        ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{"audio", ml::FeatureValue(warm)}});
        (void)segmentationModel.prediction(provider);
    } catch (const std::exception& e) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
    }
    checkCancellation(stop);

    SegmentationOutput out;
    // The decoder always yields three local speakers, matching the powerset table.
    out.numSpeakers = 3;
    // Cleared once the handler answers stop. Later chunks are still decoded into out but are no
    // longer handed over.
    bool handlerActive = static_cast<bool>(chunkHandler);
    std::int64_t nextStart = 0;
    std::int64_t previousStart = -1;
    std::int64_t chunkIndex = 0;
    std::size_t outFrames = 0;

    // Fills buffer with the window starting at sample start and zero-pads past the end of the
    // audio. When windows overlap and start is exactly one step after the previous window, only
    // the new tail is read. With chunkSize 160000 and stepSize 16000, the last 144000 samples move
    // to the front and 16000 fresh samples are read from start + 144000. Otherwise the whole
    // window is read again.
    auto fillWindow = [&](std::int64_t start) {
        if (previousStart < 0 || stepSize >= chunkSize || start - previousStart != stepSize) {
            const std::int64_t available = std::max<std::int64_t>(0, std::min(total - start, chunkSize));
            if (available > 0)
                audioSource.copySamples(std::span<float>(buffer.data(), static_cast<std::size_t>(available)),
                                        static_cast<int>(start), static_cast<int>(available));
            std::fill(buffer.begin() + available, buffer.end(), 0.0f);
        } else {
            const auto keep = static_cast<std::size_t>(chunkSize - stepSize);
            std::memmove(buffer.data(), buffer.data() + stepSize, keep * sizeof(float));
            const std::int64_t position = start + (chunkSize - stepSize);
            const std::int64_t fresh = std::max<std::int64_t>(0, std::min(stepSize, total - position));
            if (fresh > 0)
                audioSource.copySamples(std::span<float>(buffer.data() + keep, static_cast<std::size_t>(fresh)),
                                        static_cast<int>(position), static_cast<int>(fresh));
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(keep) + fresh, buffer.end(), 0.0f);
        }
        // Recorded so the next call can tell whether it may slide.
        previousStart = start;
    };

    for (bool firstBatch = true;; firstBatch = false) {
        std::vector<std::int64_t> starts;
        // Starts advance by stepSize while inside the audio, so the final windows can run past
        // total and are zero-padded.
        while (starts.size() < maxBatch && nextStart < total) {
            starts.push_back(nextStart);
            nextStart += stepSize;
        }
        // No remaining start ends the loop; on the first pass it means no window was formed at
        // all.
        if (starts.empty()) {
            if (firstBatch) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        const std::size_t batch = starts.size();
        // The pool key includes batch and window size, so a smaller final batch gets its own
        // buffer of matching shape.
        ml::MultiArray input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + formatNumber(batch) + "_" + formatNumber(chunkSize), {batch, 1, window},
            ml::MultiArrayDataType::float32);
        const auto prepareStart = Clock::now();
        float* rows = input.data<float>();
        // Rows are placed by the array's own first stride, which may exceed window if rows are
        // padded.
        const std::size_t rowStride = input.strides()[0];
        for (std::size_t i = 0; i < batch; ++i) {
            // Windows are filled in start order, which lets fillWindow slide between consecutive
            // rows and across batch boundaries.
            fillWindow(starts[i]);
            std::memcpy(rows + i * rowStride, buffer.data(), window * sizeof(float));
        }
        stats.prepareSeconds += secondsSince(prepareStart);

        ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{"audio", ml::FeatureValue(input)}});
        ml::DictionaryFeatureProvider result;
        {
            auto interval = signposter_.beginInterval("Segmentation Model Prediction");
            // A stop already requested skips the prediction; the prediction itself runs through
            // withCancellation with the same token.
            checkCancellation(stop);
            const auto predictionStart = Clock::now();
            result = withCancellation(stop, [&] { return segmentationModel.prediction(provider); });
            stats.predictionSeconds += secondsSince(predictionStart);
        }

        // hold owns the selected feature value and scores points into it, so hold must stay alive
        // while scores is read.
        std::optional<ml::FeatureValue> hold;
        const ml::MultiArray* scores = selectOutput(result, hold);
        std::size_t outBatch = 1, frames = 0, classes = 0;
        // Rank 3 is read as batch, frames and classes. Rank 2 is one window's frames and classes,
        // so then only the batch's first window is decoded.
        if (scores->rank() == 3) {
            outBatch = scores->shape()[0];
            frames = scores->shape()[1];
            classes = scores->shape()[2];
        } else if (scores->rank() == 2) {
            frames = scores->shape()[0];
            classes = scores->shape()[1];
        } else {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            bracketed(scores->shape()));
        }
        if (classes == 0)
            throw OfflineDiarizationError::processingFailed("Segmentation model returned no classes");
        // Classes past eight still enter the log-probabilities but have no powerset entry; a
        // winner among them is decoded as class 7.
        if (classes > powersetSize)
            logger_.error("Segmentation model returned " + formatNumber(classes) + " classes but only " +
                          formatNumber(powersetSize) + " powerset entries available");
        // Frames are spread evenly over the window: 10 s with 500 frames gives 0.02 s per frame.
        // numFrames and frameDuration are rewritten per batch, so the last batch's values are
        // returned.
        const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        out.numFrames = static_cast<std::int64_t>(frames);
        out.frameDuration = frameDuration;
        outFrames = frames;
        // Indexing by (j * frames + f) * classes needs dense float32 storage; other types or
        // layouts are converted first.
        const ml::MultiArray dense = scores->dataType() == ml::MultiArrayDataType::float32 && scores->isContiguous()
                                         ? *scores
                                         : scores->convertedTo(ml::MultiArrayDataType::float32);
        const float* data = dense.data<float>();

        std::vector<float> logRow(classes), probability(classes);
        // Only windows present in both the input batch and the output batch are decoded.
        for (std::size_t j = 0; j < batch && j < outBatch; ++j) {
            SegmentationChunk chunk;
            chunk.chunkIndex = chunkIndex;
            chunk.chunkOffsetSeconds = static_cast<double>(starts[j]) / sampleRate;
            chunk.frameDuration = frameDuration;
            chunk.logProbs.reserve(frames);
            chunk.speakerWeights.reserve(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                const float* row = data + (j * frames + f) * classes;
                std::size_t winner = 0;
                // Starts at the lowest finite float so any finite score can win; the strict
                // comparison keeps the first class on ties.
                float best = -3.4028235e38f;
                for (std::size_t k = 0; k < classes; ++k)
                    if (row[k] > best) {
                        best = row[k];
                        winner = k;
                    }
                // Log-softmax: subtracting the log-sum-exp makes the row's probabilities sum to
                // one, so scores {0, 0} give about -0.693 and 0.5 each.
                const float lse = VDSPOperations::logSumExp(std::span<const float>(row, classes));
                for (std::size_t k = 0; k < classes; ++k) {
                    logRow[k] = row[k] - lse;
                    probability[k] = std::exp(logRow[k]);
                }
                for (std::size_t k = 0; k < std::min(powersetSize, classes); ++k)
                    stats.classProbabilities[k] += probability[k];
                if (winner < powersetSize) stats.classWins[winner] += 1;
                // The hard decision comes from the arg-max class alone: winner 5 maps to speakers
                // {0, 2}, giving weights [1, 0, 1], while class 0 leaves all three weights at
                // zero.
                const std::size_t k = std::min(winner, powersetSize - 1);
                const float pEmpty = probability[0];
                std::vector<float> weights(3, 0.0f);
                bool any = false;
                for (int s : powerset()[k])
                    if (s < 3) {
                        weights[static_cast<std::size_t>(s)] = 1.0f;
                        any = true;
                    }
                // Winning-probability statistics cover only frames whose winning class contains a
                // speaker.
                if (any) {
                    const double winP = k < classes ? probability[k] : 0.0;
                    stats.winning += 1;
                    for (int t = 0; t < 9; ++t)
                        if (winP >= winThresholds[t]) stats.winCounts[t] += 1;
                    stats.winSum += winP;
                    stats.emptySum += pEmpty;
                    stats.winMin = std::min(stats.winMin, winP);
                    stats.winMax = std::max(stats.winMax, winP);
                }
                // Speech probability is one minus the silence probability, clamped to [0, 1]; it
                // only feeds the logged mask-speech count.
                const float speech = std::clamp(1.0f - pEmpty, 0.0f, 1.0f);
                if (speech >= onset) stats.maskSpeech += 1;
                chunk.logProbs.push_back(logRow);
                chunk.speakerWeights.push_back(std::move(weights));
            }
            // The chunk is copied into out before the handler sees it, so the returned output is
            // complete whatever the handler answers.
            out.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            out.logProbs.push_back(chunk.logProbs);
            out.speakerWeights.push_back(chunk.speakerWeights);
            if (handlerActive && chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
            // For chunk 0 only, logs how many frames of each local speaker have a hard weight at
            // or above the onset threshold.
            if (chunkIndex == 0) {
                std::int64_t counts[3] = {};
                for (const auto& w : out.speakerWeights.back())
                    for (int s = 0; s < 3; ++s)
                        if (w[static_cast<std::size_t>(s)] >= onset) counts[s] += 1;
                logger_.debug("Chunk 0 speaker frame counts: [" + formatNumber(counts[0]) + ", " +
                              formatNumber(counts[1]) + ", " + formatNumber(counts[2]) + "]");
            }
            // Counts decoded windows across batches; it becomes numChunks.
            ++chunkIndex;
        }
        checkCancellation(stop);
    }
    out.numChunks = chunkIndex;

    // T is the number of frames whose arg-max falls among the first eight classes; wins of class 0
    // count as non-speech.
    std::int64_t T = 0;
    for (auto c : stats.classWins) T += c;
    if (T > 0)
        logger_.debug("Segmentation histogram: speechFrames=" + formatNumber(T - stats.classWins[0]) +
                      " totalFrames=" + formatNumber(T) + " speechRatio=" +
                      format("%.3f", static_cast<double>(T - stats.classWins[0]) / static_cast<double>(T)) +
                      " avgNonSpeechProb=" + format("%.3f", stats.classProbabilities[0] / static_cast<double>(T)));
    // Applies the last batch's frame count to every window.
    const std::int64_t M = out.numChunks * static_cast<std::int64_t>(outFrames);
    if (M >= 1)
        logger_.debug("Segmentation mask speech frames = " + formatNumber(stats.maskSpeech) + " / " +
                      formatNumber(M) + " (ratio=" +
                      format("%.3f", static_cast<double>(stats.maskSpeech) / static_cast<double>(M)) +
                      ", speechSeconds≈" + format("%.1f", out.frameDuration * static_cast<double>(stats.maskSpeech)) +
                      "s)");
    if (stats.winning > 0) {
        const double W = static_cast<double>(stats.winning);
        logger_.debug("Winning speaker probability stats: count=" + formatNumber(stats.winning) + ", avg=" +
                      format("%.3f", stats.winSum / W) + ", min=" + format("%.3f", stats.winMin) + ", max=" +
                      format("%.3f", stats.winMax));
        std::string line = "Winning probability distribution ";
        for (int t = 0; t < 9; ++t)
            line += (t ? ", " : "") + std::string("≥") + format("%.3f", winThresholds[t]) + ":" +
                    formatNumber(stats.winCounts[t]);
        logger_.debug(line);
        logger_.debug("Empty-class probability on speech frames: avg=" + format("%.3f", stats.emptySum / W));
    }
    // The timing line goes both to the debug log and to the profiling output.
    if (out.numChunks > 0) {
        const double N = static_cast<double>(out.numChunks);
        const double prepareMs = milliseconds(stats.prepareSeconds);
        const double predictionMs = milliseconds(stats.predictionSeconds);
        const std::string line = "Segmentation timings: windows=" + formatNumber(out.numChunks) + " prepareTotal=" +
                                 format("%.2f", prepareMs) + "ms (perWindow=" + format("%.4f", prepareMs / N) +
                                 "ms) predictionTotal=" + format("%.2f", predictionMs) + "ms (perWindow=" +
                                 format("%.4f", predictionMs / N) + "ms)";
        logger_.debug(line);
        emitProfileLog(line);
    }
    return out;
}

}  // namespace sonorin
