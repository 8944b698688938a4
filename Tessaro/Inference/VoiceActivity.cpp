/*
 * Finds speech in audio and cuts long recordings into chunks. A detector yields one boolean per
 * frame. The base class merges runs of active frames into sample spans, converts them to seconds
 * and finds the longest silent run, while EnergyVAD supplies the decisions from frame energy
 * through AudioProcessor. VADAudioChunker walks each seek clip in windows of at most
 * maxChunkLength samples, cutting each window at the middle of the longest silence in its second
 * half. updateSeekOffsetsForResults then shifts each chunk's transcription by that chunk's first
 * sample.
 */
#include "Tessaro/Inference/VoiceActivity.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Keelward/Hub/Logging.h"
#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

VoiceActivityDetector::VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                                             std::int64_t frameOverlapSamples)
    : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {}

std::vector<bool> VoiceActivityDetector::voiceActivity(std::span<const float>) const {
    throw std::logic_error("`voiceActivity` must be implemented by subclass");
}

// Frame i covers samples [i·L, min(n, (i+1)·L)) with L the frame length, and the overlap plays no
// part; adjacent active frames extend one span. With L = 1600, n = 7000 and decisions F T T F T,
// the spans are [1600, 4800) and [6400, 7000).
std::vector<SampleSpan> VoiceActivityDetector::calculateActiveChunks(std::span<const float> samples) const {
    auto decisions = voiceActivity(samples);
    std::vector<SampleSpan> spans;
    auto count = static_cast<std::int64_t>(samples.size());
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        if (!decisions[i]) continue;
        std::int64_t start = static_cast<std::int64_t>(i) * frameLengthSamples_;
        std::int64_t end = std::min(count, start + frameLengthSamples_);
        if (i == 0 || !decisions[i - 1] || spans.empty())
            spans.push_back({start, end});
        else
            spans.back().endIndex = end;
    }
    return spans;
}

// Works in frame indices, not samples. T F F T F F F gives {4, 7}; a list with no false decision
// gives none.
std::optional<SampleSpan> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& decisions) const {
    std::optional<SampleSpan> best;
    std::size_t i = 0;
    while (i < decisions.size()) {
        if (decisions[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < decisions.size() && !decisions[j]) ++j;
        if (!best || static_cast<std::int64_t>(j - i) > best->endIndex - best->startIndex)
            best = SampleSpan{static_cast<std::int64_t>(i), static_cast<std::int64_t>(j)};
        i = j;
    }
    return best;
}

// Seconds are the sample index over the rate: at 16000 Hz the span [1600, 4800) gives 0.1 and 0.3.
std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(std::span<const float> samples) const {
    std::vector<float> out;
    for (const auto& s : calculateActiveChunks(samples)) {
        out.push_back(static_cast<float>(s.startIndex) / static_cast<float>(sampleRate_));
        out.push_back(static_cast<float>(s.endIndex) / static_cast<float>(sampleRate_));
    }
    return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> VoiceActivityDetector::calculateNonSilentSeekClips(
    std::span<const float> samples) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& s : calculateActiveChunks(samples)) out.emplace_back(s.startIndex, s.endIndex);
    return out;
}

std::vector<std::pair<float, float>> VoiceActivityDetector::calculateSeekTimestamps(
    std::span<const float> samples) const {
    std::vector<std::pair<float, float>> out;
    for (const auto& s : calculateActiveChunks(samples))
        out.emplace_back(static_cast<float>(s.startIndex) / static_cast<float>(sampleRate_),
                         static_cast<float>(s.endIndex) / static_cast<float>(sampleRate_));
    return out;
}

EnergyVAD::EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
                     float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(energyThreshold) {}

EnergyVAD EnergyVAD::withSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold) {
    auto rate = static_cast<float>(sampleRate);
    // The products are truncated toward zero: 0.1 s at 16000 Hz gives 1600 samples.
    return EnergyVAD(sampleRate, static_cast<std::int64_t>(frameLength * rate),
                     static_cast<std::int64_t>(frameOverlap * rate), energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
    // A frame length below 1 would make the frame count divide by zero or turn negative, so no
    // decisions are returned.
    if (frameLengthSamples() < 1) return {};
    // The last frame may be partial: 7000 samples in frames of 1600 give ceil(4.375) = 5 frames.
    auto frames = static_cast<std::size_t>(
        std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples())));
    return AudioProcessor::calculateVoiceActivityInChunks(samples, frames,
                                                          static_cast<std::size_t>(frameLengthSamples()),
                                                          static_cast<std::size_t>(frameOverlapSamples()),
                                                          energyThreshold_);
}

std::vector<std::pair<std::int64_t, std::int64_t>> AudioProcessor::calculateNonSilentChunks(
    const std::vector<float>& samples) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Uses a default EnergyVAD: 16000 Hz, 1600-sample frames, no overlap and threshold 0.02.
    for (const auto& s : EnergyVAD().calculateActiveChunks(samples)) out.emplace_back(s.startIndex, s.endIndex);
    return out;
}

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float>& audio, std::int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    auto count = static_cast<std::int64_t>(audio.size());
    // Audio no longer than one window becomes a single chunk at offset 0, without consulting the
    // detector or the decoding options.
    if (count <= maxChunkLength) return {AudioChunk{0, std::span<const float>(audio)}};
    DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
    std::vector<AudioChunk> chunks;
    for (auto [start, clipEnd] : options.prepareSeekClips(count)) {
        std::int64_t seek = start;
        // Clips with no more than windowPadding samples after their start produce no chunk.
        if (seek >= clipEnd - windowPadding_) continue;
        // A clip that ends past the samples is cut at their end.
        std::int64_t end = std::min(clipEnd, count);
        // limit is where the padding begins; once a cut reaches it the clip is done.
        std::int64_t limit = end - windowPadding_;
        while (true) {
            if (seek < 0 || seek >= count) throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
            std::int64_t windowEnd = seek + maxChunkLength;
            std::int64_t cut;
            if (windowEnd >= end) {
                cut = end;
            } else {
                std::int64_t m = std::min(windowEnd, count);
                // The detector runs only on the window's second half, so every cut lands at least
                // halfway through the window. With seek 0 and a window of 480000, the frames cover
                // 240000 to 480000; a longest silence of frames {100, 104} gives cut 240000 +
                // 102·1600 = 403200.
                std::int64_t middle = seek + (m - seek) / 2;
                auto decisions = vad_->voiceActivity(
                    std::span<const float>(audio).subspan(static_cast<std::size_t>(middle),
                                                          static_cast<std::size_t>(m - middle)));
                auto silence = decisions.empty() ? std::nullopt : vad_->findLongestSilence(decisions);
                if (silence) {
                    auto s = silence->startIndex, e = silence->endIndex;
                    cut = middle + (s + (e - s) / 2) * vad_->frameLengthSamples();
                } else {
                    // With no silence in the second half, or no decisions at all, the cut falls at
                    // the full window.
                    cut = m;
                }
            }
            // Stops when a cut would not move past seek, so the loop always advances.
            if (cut <= seek) break;
            char line[96];
            // The seconds in the log assume 16000 samples per second, whatever the detector's
            // rate.
            std::snprintf(line, sizeof line, "Found chunk from %.2f to %.2f", static_cast<double>(seek) / 16000.0,
                          static_cast<double>(cut) / 16000.0);
            keelward::Logging::debug(std::string(line));
            chunks.push_back(AudioChunk{seek, std::span<const float>(audio).subspan(static_cast<std::size_t>(seek),
                                                                                   static_cast<std::size_t>(cut - seek))});
            seek = cut;
            // Continues only while the last cut lies before limit, that is while more than
            // windowPadding samples remain before the clip end.
            if (!(cut < limit)) break;
        }
    }
    return chunks;
}

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<ChunkTranscription>& chunkedResults, const std::vector<AudioChunk>& audioChunks) const {
    std::vector<std::shared_ptr<TranscriptionResult>> out;
    // Chunks and results are paired by index; any extra entries in the longer list are ignored.
    for (std::size_t i = 0; i < chunkedResults.size() && i < audioChunks.size(); ++i) {
        const auto& entry = chunkedResults[i];
        if (entry.error) {
            std::string what = "unknown error";
            // Rethrows the stored exception to read its message; an exception not derived from
            // std::exception keeps "unknown error".
            try {
                std::rethrow_exception(entry.error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            keelward::Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + what);
            continue;
        }
        std::int64_t offset = audioChunks[i].seekOffsetIndex;
        // The offset in seconds at 16000 samples per second: offset 480000 gives 30.0 s.
        float t = static_cast<float>(offset) / 16000.0f;
        for (const auto& result : entry.results) {
            // The segments are copied, shifted and written back, so the shared result objects
            // themselves change.
            auto segments = result->segments();
            for (auto& s : segments) {
                // The chunk's own first sample, not the float product that can be one short.
                s.seek += offset;
                s.start += t;
                s.end += t;
                if (s.words)
                    for (auto& w : *s.words) {
                        w.start += t;
                        w.end += t;
                    }
            }
            result->setSeekTime(t);
            result->setSegments(std::move(segments));
            out.push_back(result);
        }
    }
    return out;
}

std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> toOptionalArrays(
    const std::vector<ChunkTranscription>& outcomes) {
    std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> out;
    out.reserve(outcomes.size());
    // Keeps one entry per outcome, in order, so the indices still match the chunks.
    for (const auto& outcome : outcomes) {
        if (outcome.error)
            out.emplace_back(std::nullopt);
        else
            out.emplace_back(outcome.results);
    }
    return out;
}

}  // namespace tessaro
