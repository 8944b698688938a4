// Speech segments over a whole signal, and the streaming speech events.
#include <algorithm>
#include <cmath>

#include "Sonorin/ASR/Additional/VadManager.h"

namespace sonorin {

namespace {

// A silence inside speech that is long enough to split at, recorded when speech resumes after it:
// its first sample, its length in samples, and the lowest probability seen during it.
struct CandidateSilence {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    float minProbability = 1.0f;
};

// Samples per frame; frame i starts at sample i × 4096.
constexpr std::int64_t kFrame = static_cast<std::int64_t>(VadManager::chunkSize);

// The candidate with the largest duration, the earliest among equals.
const CandidateSilence* longest(const std::vector<CandidateSilence>& candidates, float maxProbability) {
    const CandidateSilence* best = nullptr;
    for (const CandidateSilence& c : candidates) {
        // Only candidates whose lowest probability is at most `maxProbability` count; the negated
        // test also skips a NaN minimum. The strict `>` below keeps the earlier of two equal
        // durations, and null means no candidate qualified.
        if (!(c.minProbability <= maxProbability)) continue;
        if (!best || c.duration > best->duration) best = &c;
    }
    return best;
}

}  // namespace

// Hysteresis over frames. Speech opens at a frame at or above `threshold`. During speech, a frame
// below the negative threshold opens a silence or extends it. Frames between the two thresholds do
// not reset the silence; only a speech frame does. Once the silence has lasted `minSilence`, the
// range ends where the silence began.
std::vector<SpeechRange> VadManager::scanSpeechFrames(std::span<const float> probabilities,
                                                      std::int64_t audioLengthSamples, float threshold,
                                                      const VadSegmentationConfig& config) {
    std::vector<SpeechRange> ranges;
    if (probabilities.empty()) return ranges;
    const float negative = config.effectiveNegativeThreshold(threshold);
    const std::int64_t minSpeech = config.minSpeechSamples();
    const std::int64_t minSilence = config.minSilenceSamples();
    const std::int64_t minSplitSilence = config.minSplitSilenceSamples();
    const std::optional<std::int64_t> maxSpeech = config.maxSpeechSamples();
    const std::int64_t length = audioLengthSamples;

    bool inSpeech = false;
    std::int64_t speechStart = 0;
    std::optional<std::int64_t> silenceStart;
    std::optional<float> silenceMinimum;
    std::vector<CandidateSilence> candidates;

    auto clearSilence = [&] {
        silenceStart.reset();
        silenceMinimum.reset();
    };
    // Drops empty ranges and ranges shorter than `minSpeech`, measured before the end is clamped
    // to the signal length.
    auto append = [&](std::int64_t start, std::int64_t end) {
        if (start < end && end - start >= minSpeech) ranges.push_back({start, std::min(end, length)});
    };
    // Any split candidates belong to the closed range, so they are discarded with it.
    auto endSpeech = [&](std::int64_t end) {
        append(speechStart, end);
        candidates.clear();
        inSpeech = false;
        clearSilence();
    };
    // The silence rule for a frame inside speech.
    auto silenceStep = [&](float p, std::int64_t cur) {
        // NaN counts like a value between the thresholds. The lowest probability is kept so that
        // `longest` can later prefer quiet silences.
        if (p >= negative || std::isnan(p)) return;
        if (!silenceStart) silenceStart = cur;
        silenceMinimum = silenceMinimum ? std::min(p, *silenceMinimum) : p;
        // Defaults: `minSilence` is 0.75 s = 12000 samples. A silence opening at frame 10 (sample
        // 40960) reaches 53248 − 40960 = 12288 at frame 13, so the range ends at 40960.
        if (cur - *silenceStart >= minSilence) endSpeech(*silenceStart);
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const std::int64_t cur = static_cast<std::int64_t>(i) * kFrame;
        if (p >= threshold) {
            // A speech frame closes any pending silence. With the default 0.098 s (1568 samples),
            // even a one-frame silence of 4096 samples becomes a split candidate.
            if (silenceStart) {
                const std::int64_t silence = cur - *silenceStart;
                if (silence > minSplitSilence)
                    candidates.push_back({*silenceStart, silence, silenceMinimum.value_or(1.0f)});
            }
            clearSilence();
            // The frame that opens speech skips the length limit and the silence rule.
            if (!inSpeech) {
                inSpeech = true;
                speechStart = cur;
                continue;
            }
        } else if (!inSpeech) {
            continue;
        }

        // Default limit: 14 s = 224000 samples, minus 4096, minus 2 × 1600 padding = 216704
        // samples past the range start.
        if (maxSpeech && cur - speechStart > *maxSpeech) {
            // First preference is the longest silence quiet enough (lowest probability at or below
            // `silenceThresholdForSplit`). Failing that, the longest candidate or the most recent
            // one, depending on the flag.
            const CandidateSilence* split = longest(candidates, config.silenceThresholdForSplit);
            if (!split && !candidates.empty())
                split = config.useMaxPossibleSilenceAtMaxSpeech ? longest(candidates, INFINITY) : &candidates.back();
            // Copied out because `split` points into `candidates`, which is cleared next.
            const std::optional<CandidateSilence> chosen =
                split ? std::optional<CandidateSilence>(*split) : std::nullopt;
            // With no candidate, the range is cut at the current frame.
            append(speechStart, chosen ? chosen->start : cur);
            candidates.clear();
            // Example: a split silence at 40960 lasting 8192 restarts speech at 49152, and the
            // current frame then goes through the silence rule. Otherwise speech stops, and the
            // next speech frame opens a new range.
            if (chosen && chosen->start + chosen->duration < cur) {
                speechStart = chosen->start + chosen->duration;
                clearSilence();
                silenceStep(p, cur);
            } else {
                inSpeech = false;
                clearSilence();
            }
            continue;
        }
        silenceStep(p, cur);
    }
    // Speech still open at the end runs to the last sample if it lasts at least `minSpeech`.
    if (inSpeech && speechStart < length && length - speechStart >= minSpeech) ranges.push_back({speechStart, length});
    return ranges;
}

// Widens each range by `pad`. Neighbours closer than 2 × pad each move by half the gap, so they
// meet. Example: pad 1600, ends at 10000 and next starts at 12000 gives a gap of 2000, and both
// become 11000.
std::vector<SpeechRange> VadManager::padSpeechRanges(std::vector<SpeechRange> ranges, std::int64_t pad,
                                                     std::int64_t length) {
    if (ranges.empty()) return ranges;
    ranges.front().start = std::max<std::int64_t>(ranges.front().start - pad, 0);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        const std::int64_t gap = ranges[i + 1].start - ranges[i].end;
        const std::int64_t move = gap < 2 * pad ? gap / 2 : pad;
        ranges[i].end = std::min(ranges[i].end + move, length);
        ranges[i + 1].start = std::max<std::int64_t>(ranges[i + 1].start - move, 0);
    }
    ranges.back().end = std::min(ranges.back().end + pad, length);
    std::vector<SpeechRange> clamped;
    clamped.reserve(ranges.size());
    for (const SpeechRange& r : ranges) {
        // Clamps every range to 0…length and drops those left empty.
        const std::int64_t start = std::min(std::max<std::int64_t>(r.start, 0), length);
        const std::int64_t end = std::max(std::min(r.end, length), start);
        if (start != end) clamped.push_back({start, end});
    }
    return clamped;
}

std::vector<SpeechRange> VadManager::detectSpeechSampleRanges(std::span<const float> probabilities,
                                                              std::int64_t audioLengthSamples, float threshold,
                                                              const VadSegmentationConfig& config) {
    return padSpeechRanges(scanSpeechFrames(probabilities, audioLengthSamples, threshold, config),
                           config.speechPadSamples(), audioLengthSamples);
}

// Uses the speech threshold from `config.thresholds`, so an explicit negative threshold overrides
// the detector's default. No results or no samples give no segments.
std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    if (results.empty() || totalSamples < 1) return segments;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& r : results) probabilities.push_back(r.probability);
    const float speechThreshold = config.thresholds(config_.defaultThreshold).first;
    for (const SpeechRange& r : detectSpeechSampleRanges(probabilities, totalSamples, speechThreshold, config)) {
        // Example: samples 16000…32000 become the segment 1.0 s to 2.0 s.
        const std::int64_t start = std::min(std::max<std::int64_t>(r.start, 0), totalSamples);
        const std::int64_t end = std::min(std::max(r.end, start), totalSamples);
        segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    // An empty signal returns before any inference.
    if (samples.empty()) return {};
    const std::vector<VadResult> results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::vector<std::vector<float>> pieces;
    const auto total = static_cast<std::int64_t>(samples.size());
    // Segment times are turned back into sample indices by truncation, then clamped so each slice
    // lies inside the signal with end ≥ start.
    for (const VadSegment& segment : segmentSpeech(samples, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, total);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, total);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

// The lock covers only inference. The event logic reads the caller's state and builds a fresh one,
// so a throw leaves the caller's state unchanged.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    if (chunk.size() > chunkSize)
        throw VadError::modelProcessingFailed("A streaming chunk holds at most " + std::to_string(chunkSize) +
                                              " samples, got " + std::to_string(chunk.size()));
    VadResult result;
    {
        std::lock_guard guard(lock_);
        result = processChunkLocked(chunk, state.modelState);
    }
    const float p = result.probability;
    const auto n = static_cast<std::int64_t>(chunk.size());
    const std::int64_t processed = state.processedSamples + n;
    const auto [speech, negative] = config.thresholds(config_.defaultThreshold);
    const std::int64_t pad = config.speechPadSamples();
    const std::int64_t minSilence = config.minSilenceSamples();

    VadStreamResult out;
    out.probability = p;
    out.state.modelState = std::move(result.outputState);
    out.state.processedSamples = processed;
    out.state.triggered = state.triggered;
    out.state.tempEndSample = state.tempEndSample;

    std::optional<VadStreamEvent> event;
    // The start is placed at the first sample of this chunk, moved back by the padding. Example:
    // processedSamples 45056 with pad 1600 gives 43456.
    if (p >= speech && !state.triggered) {
        event = VadStreamEvent{VadStreamEvent::Kind::speechStart,
                               std::max<std::int64_t>(state.processedSamples - pad, 0), std::nullopt};
        out.state.triggered = true;
        out.state.tempEndSample.reset();
    } else if (p >= speech) {
        out.state.triggered = true;
        out.state.tempEndSample.reset();
    } else if (p >= negative || std::isnan(p)) {
        // Between the thresholds: nothing changes.
    } else if (!state.triggered) {
        out.state.triggered = false;
    } else if (processed - state.tempEndSample.value_or(processed) >= minSilence) {
        event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                               std::max<std::int64_t>(state.tempEndSample.value_or(processed) + pad - n, 0),
                               std::nullopt};
        out.state.triggered = false;
        out.state.tempEndSample.reset();
    } else {
        // First quiet chunk while triggered: the pending end is recorded and kept through later
        // quiet chunks.
        out.state.triggered = true;
        out.state.tempEndSample = state.tempEndSample.value_or(processed);
    }
    if (event && returnSeconds) {
        // Rounds to `timeResolution` decimals. Example: 79424 / 16000 = 4.964 s becomes 5.0 at one
        // decimal.
        const double scale = std::pow(10.0, timeResolution);
        event->time = std::round(static_cast<double>(event->sampleIndex) / sampleRate * scale) / scale;
    }
    out.event = event;
    return out;
}

}  // namespace sonorin
