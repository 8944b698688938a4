/*
 * Turns window-level speaker activity into timed global speaker turns. buildSegments places every
 * window's frames on one grid spanning the recording and folds each local speaker's weight into
 * its assigned cluster. It then estimates how many speakers talk in each grid frame and marks that
 * many top-ranked clusters active. Runs of active frames become segments named after the cluster,
 * with its centroid as embedding, and pass through mergeSegments and then sanitize, which may call
 * excludeOverlaps. buildSpeakerDatabase averages the embeddings of segments that share a speaker
 * id.
 */
#include "Sonorin/Diarization/Offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>

#include "Platform/Core/NumberFormat.h"

namespace sonorin {

namespace {

// An open turn of one cluster: its start and end seconds on the grid, plus the sum of its
// per-frame averaged activations over frameCount frames.
struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
};

// Turn quality is the mean averaged activation, clamped to [0, 1]; a turn without frames scores 0.
float clampedQuality(const Accumulator& a) {
    const double mean = a.frameCount > 0 ? a.scoreSum / static_cast<double>(a.frameCount) : 0.0;
    return static_cast<float>(std::clamp(mean, 0.0, 1.0));
}

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
    const double fd = segmentation.frameDuration;
    // No windows, no frames, or a frame duration that is not positive (NaN included) gives no
    // segments.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(fd > 0)) return {};
    const auto chunks = static_cast<std::size_t>(segmentation.numChunks);
    // Window start in seconds: the recorded offset, or the index times the window duration where
    // offsets run short.
    auto windowStart = [&](std::size_t i) {
        return i < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[i]
                                                    : static_cast<double>(i) * config.segmentation.windowDurationSeconds;
    };
    double end = 0;
    for (std::size_t i = 0; i < chunks; ++i)
        end = std::max(end, windowStart(i) + static_cast<double>(segmentation.numFrames) * fd);
    // The grid covers every window's last frame: a last window at 50 s holding 500 frames of 0.02
    // s ends at 60 s, so G = 3000.
    const auto G = static_cast<std::int64_t>(std::max(1.0, std::ceil(end / fd)));
    // One column per centroid; with no centroids one column remains, so the grid is never empty.
    const auto K = static_cast<std::int64_t>(std::max<std::size_t>(1, centroids.size()));
    const auto cells = static_cast<std::size_t>(G * K);

    std::vector<double> activationSums(cells, 0.0), activationCounts(cells, 0.0), averaged(cells, 0.0);
    std::vector<double> speakerSums(static_cast<std::size_t>(G), 0.0), coverage(static_cast<std::size_t>(G), 0.0);
    std::vector<double> activation(static_cast<std::size_t>(K));
    for (std::size_t j = 0; j < chunks && j < segmentation.speakerWeights.size(); ++j) {
        const auto& weights = segmentation.speakerWeights[j];
        if (weights.empty()) continue;
        // Windows without a hardClusters row map every local speaker to -2, which selects no
        // cluster, yet their weights still count toward the speaker-count estimate.
        const std::vector<std::int64_t> missing(static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2);
        const auto& row = j < hardClusters.size() ? hardClusters[j] : missing;
        const double start = windowStart(j);
        for (std::size_t k = 0; k < weights.size(); ++k) {
            // Rounding puts frames that carry floating error on one grid index: start 1.0, fd 0.02
            // and k 3 give 1.06 / 0.02 = 53.
            const double position = std::round((start + fd * static_cast<double>(k)) / fd);
            const auto g = static_cast<std::size_t>(std::clamp(position, 0.0, static_cast<double>(G - 1)));
            std::fill(activation.begin(), activation.end(), 0.0);
            const auto& frame = weights[k];
            // Local speakers assigned to the same cluster combine by their larger weight, not
            // their sum.
            for (std::size_t l = 0; l < std::min(row.size(), frame.size()); ++l) {
                const std::int64_t c = row[l];
                if (c >= 0 && c < K) activation[c] = std::max(activation[c], static_cast<double>(frame[l]));
            }
            double sum = 0;
            for (float w : frame) sum += static_cast<double>(w);
            // Every local weight counts here, whether clustered or not; coverage counts the
            // windows overlapping this grid frame.
            speakerSums[g] += sum;
            coverage[g] += 1;
            for (std::int64_t c = 0; c < K; ++c) {
                if (activation[c] > 0) {
                    activationSums[g * K + c] += activation[c];
                    activationCounts[g * K + c] += 1;
                }
            }
        }
    }
    // Each cell's mean over the windows where the cluster was active; it becomes the per-frame
    // turn score.
    for (std::size_t i = 0; i < cells; ++i)
        averaged[i] = activationCounts[i] > 0 ? activationSums[i] / activationCounts[i] : 0.0;

    // The speaker count per grid frame is the window-averaged number of active local speakers,
    // rounded by nearbyint and capped at numSpeakers and the cluster count. Two windows summing 2
    // and 1 give 1.5, which rounds to 2 under the default ties-to-even mode. Uncovered frames stay
    // 0.
    const std::int64_t maxCount = std::min(segmentation.numSpeakers, K);
    std::vector<std::int64_t> speakerCounts(static_cast<std::size_t>(G), 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t g = 0; g < G; ++g) {
        if (!(coverage[g] > 0)) continue;
        const double estimate = std::nearbyint(speakerSums[g] / coverage[g]);
        speakerCounts[g] = static_cast<std::int64_t>(std::clamp(estimate, 0.0, static_cast<double>(std::max<std::int64_t>(maxCount, 0))));
        ++histogram[speakerCounts[g]];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram)
            text += (text.empty() ? "" : ", ") + platform::formatNumber(count) + ":" + platform::formatNumber(frames);
        logger.debug("Speaker-count histogram " + text);
    }

    std::vector<TimedSpeakerSegment> segments;
    // Names the turn S plus the one-based cluster index and copies that centroid as its embedding;
    // with no centroids the embedding stays empty.
    auto emit = [&](std::int64_t c, double from, double to, float quality) {
        std::vector<float> embedding;
        if (c < static_cast<std::int64_t>(centroids.size()))
            for (double v : centroids[c]) embedding.push_back(static_cast<float>(v));
        segments.emplace_back("S" + platform::formatNumber(c + 1), std::move(embedding), static_cast<float>(from),
                              static_cast<float>(to), quality);
    };
    std::map<std::int64_t, Accumulator> open;
    std::vector<std::int64_t> ranking(static_cast<std::size_t>(K));
    std::vector<bool> active(static_cast<std::size_t>(K));
    for (std::int64_t g = 0; g < G; ++g) {
        const double t = static_cast<double>(g) * fd;
        std::fill(active.begin(), active.end(), false);
        if (speakerCounts[g] > 0) {
            for (std::int64_t c = 0; c < K; ++c) ranking[c] = c;
            // Clusters are ranked by summed, not averaged, activation; ties keep lower indices
            // first, and the top speakerCounts[g] become active.
            std::stable_sort(ranking.begin(), ranking.end(), [&](std::int64_t a, std::int64_t b) {
                return activationSums[g * K + a] > activationSums[g * K + b];
            });
            for (std::int64_t i = 0; i < std::min(speakerCounts[g], K); ++i) active[ranking[i]] = true;
        }
        // Turns whose cluster is no longer active are closed, ending at this frame's start.
        for (auto it = open.begin(); it != open.end();) {
            if (active[it->first]) {
                ++it;
                continue;
            }
            if (it->second.start < t) emit(it->first, it->second.start, t, clampedQuality(it->second));
            it = open.erase(it);
        }
        // Each active cluster either extends its open turn by one frame or opens a turn covering
        // [t, t + fd).
        for (std::int64_t c = 0; c < K; ++c) {
            if (!active[c]) continue;
            const double score = averaged[g * K + c];
            auto found = open.find(c);
            if (found != open.end()) {
                found->second.end = t + fd;
                found->second.scoreSum += score;
                found->second.frameCount += 1;
            } else {
                open[c] = {t, t + fd, score, 1};
            }
        }
    }
    // Turns still open after the last frame end at their last active frame.
    for (const auto& [c, a] : open)
        if (a.start < a.end) emit(c, a.start, a.end, clampedQuality(a));

    // The larger of the two configured gaps decides which same-speaker turns join before duration
    // filtering.
    const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    std::vector<TimedSpeakerSegment> merged;
    if (segments.empty()) return merged;
    sortByStart(segments);
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        const double gapSeconds =
            static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        // Only neighbours in start order merge, so another speaker's turn starting in between
        // keeps two same-speaker turns apart; overlaps give a negative gap and merge.
        if (next.speakerId == current.speakerId && gapSeconds <= gapThreshold) {
            const double a = current.durationSeconds();
            const double b = next.durationSeconds();
            const double total = a + b;
            // Quality is weighted by duration: 1 s at 0.8 joined with 1.9 s at 0.5 gives (0.8 +
            // 0.95) / 2.9 ≈ 0.60. The merged turn keeps the first turn's embedding.
            const double quality = total > 0 ? (a * current.qualityScore + b * next.qualityScore) / total
                                             : (current.qualityScore + next.qualityScore) * 0.5;
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds),
                                          static_cast<float>(std::clamp(quality, 0.0, 1.0)));
        } else {
            merged.push_back(current);
            current = next;
        }
    }
    merged.push_back(current);
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& s : segments)
        if (s.durationSeconds() >= minimum) kept.push_back(std::move(s));
    if (config.postProcessing.exclusiveSegments) return excludeOverlaps(kept);
    return kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> result;
    for (const auto& s : segments) {
        // Each turn starts no earlier than the end of the last kept turn; dropped turns do not
        // push later ones.
        const float start = result.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, result.back().endTimeSeconds);
        if (!(s.endTimeSeconds > start && s.endTimeSeconds - start >= minimum)) continue;
        const float old = s.endTimeSeconds - s.startTimeSeconds;
        // Quality shrinks with the share kept: [1.5, 3.5] at 0.8 after a turn ending at 2.0
        // becomes [2.0, 3.5] at 0.8 × 1.5 / 2 = 0.6.
        const float factor = old > 0 ? (s.endTimeSeconds - start) / old : 1.0f;
        const float quality = std::max(std::min(s.qualityScore * factor, 1.0f), 0.0f);
        result.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds, quality);
    }
    return result;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, std::int64_t> counts;
    for (const auto& s : segments) {
        auto found = sums.find(s.speakerId);
        if (found == sums.end()) {
            sums.emplace(s.speakerId, s.embedding);
        } else {
            // A speaker's first segment fixes the embedding length; longer later embeddings are
            // cut to it, and shorter ones add only their own elements.
            for (std::size_t i = 0; i < found->second.size() && i < s.embedding.size(); ++i)
                found->second[i] += s.embedding[i];
        }
        ++counts[s.speakerId];
    }
    for (auto& [id, sum] : sums) {
        // Dividing by the segment count gives the mean; segments with shorter embeddings still
        // count in the divisor.
        const float scale = 1.0f / static_cast<float>(counts[id]);
        for (float& v : sum) v *= scale;
    }
    return sums;
}

}  // namespace sonorin
