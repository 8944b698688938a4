/*
 * Speaker clustering for offline diarization: SpeakerCountConstraints::resolve turns optional
 * speaker counts into a clamped range, KMeansClustering partitions embeddings into a fixed number
 * of groups, and AHCClustering cuts a centroid-linkage dendrogram at a cosine threshold. Both
 * clusterers scale embeddings to unit length first, so Euclidean distance tracks cosine
 * similarity. AHC passes that normalised data to fastcluster, rebuilds the tree from its merge
 * rows, labels each subtree lying under the distance cut, and finally renumbers the labels by
 * first appearance. K-means draws from its own seeded generator, so a given seed reproduces the
 * same result.
 */
#include "Sonorin/Diarization/Offline/Clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Diarization/Offline/FastClusterWrapper/FastClusterWrapper.h"

namespace sonorin {

using platform::formatNumber;

// Shared signpost source for the diarization performance intervals.
platform::Signposter diarizationSignposter() {
    return platform::Signposter(platform::Logger("com.sonorin.diarization", "PointsOfInterest"));
}

// An exact numSpeakers overrides min and max; both bounds are clamped to [1, numEmbeddings]. For
// example, with 5 embeddings, min 4 and max 2, a warning is logged, min drops to 2, and since the
// bounds meet, numSpeakers becomes 2. With zero embeddings, both bounds become 1.
SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    static const AppLogger logger("SpeakerCountConstraints");
    const std::int64_t n = numEmbeddings;
    std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
    std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(n);
    lower = std::max<std::int64_t>(std::min(lower, n), 1);
    upper = std::max<std::int64_t>(std::min(upper, n), 1);
    if (lower > upper) {
        logger.warning("minSpeakers (" + formatNumber(lower) + ") > maxSpeakers (" + formatNumber(upper) +
                       "); clamping minSpeakers to " + formatNumber(upper));
        lower = upper;
    }
    SpeakerCountConstraints result;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    if (lower == upper) result.numSpeakers = lower;
    logger.debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? formatNumber(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + formatNumber(lower) + ", max=" + formatNumber(upper));
    return result;
}

namespace KMeansClustering {

// 64-bit linear congruential step; unsigned overflow wraps modulo 2^64.
std::uint64_t SeededRNG::next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

// Maps a 64-bit draw into [0, bound) using the high half of draw × bound. A draw is rejected when
// the low half falls below 2^64 mod bound (the value `(0 - bound) % bound` computes), so every
// result is equally likely.
std::uint64_t SeededRNG::nextBelow(std::uint64_t bound) {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        const std::uint64_t t = (0 - bound) % bound;
        while (low < t) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

namespace {

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

const platform::Signposter& kmeansSignposter() {
    static const platform::Signposter signposter = diarizationSignposter();
    return signposter;
}

std::uint64_t systemSeed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    // Vectors of unequal length are treated as infinitely far apart, so they never win the strict
    // nearest comparison below.
    if (a.size() != b.size()) return std::numeric_limits<double>::max();
    double sum = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

}  // namespace

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
    auto interval = kmeansSignposter().beginInterval("KMeans Clustering");
    Result result;
    // With no embeddings, both clusters and centroids are empty.
    if (embeddings.empty()) return result;
    const auto count = static_cast<std::int64_t>(embeddings.size());
    const std::size_t dim = embeddings.front().size();
    const std::int64_t k = std::min(count, numClusters);
    if (dim == 0 || k <= 0) {
        result.clusters.assign(embeddings.size(), 0);
        return result;
    }
    // With at least as many clusters as points, each point forms its own cluster, and the
    // centroids are the raw embeddings rather than normalised ones.
    if (numClusters >= count) {
        for (std::int64_t i = 0; i < count; ++i) result.clusters.push_back(i);
        result.centroids = embeddings;
        return result;
    }
    SeededRNG rng(seed ? *seed : systemSeed());

    std::vector<std::vector<double>> normalized = embeddings;
    for (auto& v : normalized) {
        double sum = 0;
        for (double x : v) sum += x * x;
        const double norm = std::sqrt(sum);
        // Near-zero vectors are left as they are, which avoids dividing by almost nothing.
        if (norm > 1e-10)
            for (double& x : v) x /= norm;
    }

    std::vector<std::int64_t> order(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) order[i] = i;
    // Partial Fisher–Yates shuffle; its first k entries give k distinct starting centroids.
    for (std::int64_t i = 0; count - i > 1; ++i) {
        const auto j = static_cast<std::int64_t>(rng.nextBelow(static_cast<std::uint64_t>(count - i)));
        std::swap(order[i], order[i + j]);
    }
    std::vector<std::vector<double>> centroids;
    for (std::int64_t c = 0; c < k; ++c) centroids.push_back(normalized[order[c]]);

    std::vector<std::int64_t> previous(static_cast<std::size_t>(count), 0);
    std::int64_t updates = 0;
    // One pass assigns points and then moves the centroids. It stops when the assignment repeats
    // or after maxIterations centroid updates; with maxIterations ≤ 0, it falls through to the
    // all-zero result below.
    for (std::int64_t iteration = 0; updates < maxIterations; ++iteration) {
        std::vector<std::int64_t> assignment(static_cast<std::size_t>(count), 0);
        for (std::int64_t i = 0; i < count; ++i) {
            double best = std::numeric_limits<double>::max();
            for (std::int64_t c = 0; c < k; ++c) {
                const double d = squaredDistance(normalized[i], centroids[c]);
                // Strict `<` sends ties to the lower cluster index.
                if (d < best) {
                    best = d;
                    assignment[i] = c;
                }
            }
        }
        if (assignment == previous) return {std::move(assignment), std::move(centroids)};

        for (std::int64_t c = 0; c < k; ++c) {
            std::vector<double> sum(dim, 0.0);
            std::int64_t members = 0;
            for (std::int64_t i = 0; i < count; ++i) {
                if (assignment[i] != c) continue;
                ++members;
                // Centroids are means of the unit vectors and are not normalised again.
                for (std::size_t d = 0; d < dim && d < normalized[i].size(); ++d) sum[d] += normalized[i][d];
            }
            if (members > 0) {
                for (double& x : sum) x /= static_cast<double>(members);
                centroids[c] = std::move(sum);
            } else {
                // An emptied cluster is reseeded with a randomly chosen normalised embedding, so
                // all k clusters stay in use.
                centroids[c] = normalized[rng.nextBelow(static_cast<std::uint64_t>(count))];
            }
        }
        ++updates;
        if (iteration >= 81)
            kmeansLogger().warning("K-Means slow convergence at iteration " + formatNumber(iteration + 1));
        // The returned assignment is the one computed before the final centroid update.
        if (updates == maxIterations) return {std::move(assignment), std::move(centroids)};
        previous = std::move(assignment);
    }
    result.clusters.assign(embeddings.size(), 0);
    result.centroids = std::move(centroids);
    return result;
}

}  // namespace KMeansClustering

// An empty input gives no labels, zero-dimensional vectors give a single cluster, and a single
// point gets label 0.
std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t dim = embeddingFeatures.front().size();
    if (dim == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    auto interval = signposter.beginInterval("Agglomerative Hierarchical Clustering");

    // A row-major matrix in the first vector's dimension: shorter vectors are zero-padded, longer
    // ones truncated, and zero vectors stay zero.
    std::vector<double> data(n * dim, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& v = embeddingFeatures[i];
        const std::size_t len = std::min(dim, v.size());
        double sum = 0;
        for (std::size_t d = 0; d < len; ++d) sum += v[d] * v[d];
        const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
        for (std::size_t d = 0; d < len; ++d) data[i * dim + d] = v[d] * scale;
    }

    // One merge row of four doubles per merge, n − 1 in all; the first two entries are the merged
    // node ids, the third the merge height.
    std::vector<double> rows(4 * (n - 1), 0.0);
    const fastcluster_wrapper_status status =
        fastcluster_compute_centroid_linkage(data.data(), n, dim, rows.data(), rows.size());
    // If fastcluster fails, every point becomes its own cluster.
    if (status != FASTCLUSTER_WRAPPER_OK) {
        logger.error("fastcluster failed with status " + formatNumber(static_cast<std::uint32_t>(status)));
        std::vector<std::int64_t> labels(n);
        for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i);
        return labels;
    }
    auto labels = remapClusterIds(
        assignmentsFromDendrogram(rows, static_cast<std::int64_t>(n), convertThresholdToDistance(threshold)));
    interval.end();
    return labels;
}

// For unit vectors, the Euclidean distance is sqrt(2 − 2·cos), so threshold 0.5 gives 1 and −1
// gives 2. A threshold of 1 or more gives 0, and NaN gives infinity, which puts every point in one
// cluster.
double AHCClustering::convertThresholdToDistance(double threshold) const {
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::abs(threshold) > 1)
        logger.debug("Clustering threshold " + formatNumber(threshold) + " outside cosine range; clamping to [-1, 1]");
    if (threshold >= 1) return 0;
    const double value = 2 - 2 * std::max(threshold, -1.0);
    return std::sqrt(std::max(value, 0.0));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& rows,
                                                                   std::int64_t count, double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    // Leaves are 0…count−1, merge row i creates node count+i, and the last node is the root.
    const std::int64_t nodes = 2 * count - 1;
    std::vector<std::int64_t> left(static_cast<std::size_t>(nodes), -1), right(static_cast<std::size_t>(nodes), -1);
    std::vector<double> height(static_cast<std::size_t>(nodes), 0.0);
    auto asId = [&](double value) -> std::int64_t {
        // Ids that are negative, NaN or beyond the tree become −1 (no child).
        if (!(value >= 0 && value < static_cast<double>(nodes))) return -1;
        return static_cast<std::int64_t>(value);
    };
    for (std::int64_t i = 0; i + 1 < count && static_cast<std::size_t>(4 * i + 3) < rows.size(); ++i) {
        const std::int64_t node = count + i;
        // A child must have been made before its parent; anything else is not a tree.
        const std::int64_t a = asId(rows[4 * i]);
        const std::int64_t b = asId(rows[4 * i + 1]);
        left[node] = a < node ? a : -1;
        right[node] = b < node ? b : -1;
        height[node] = rows[4 * i + 2];
    }

    std::vector<std::int64_t> labels(static_cast<std::size_t>(count), -1);
    std::int64_t next = 0;
    std::vector<std::int64_t> stack{nodes - 1};
    std::vector<std::int64_t> below;
    while (!stack.empty()) {
        const std::int64_t x = stack.back();
        stack.pop_back();
        if (x < 0) continue;
        if (x >= count) {
            // A subtree whose merge height lies within the cut becomes one cluster: each leaf
            // under it gets the current label.
            if (distanceThreshold >= height[x]) {
                below.assign(1, x);
                while (!below.empty()) {
                    const std::int64_t y = below.back();
                    below.pop_back();
                    if (y < 0) continue;
                    if (y < count) {
                        labels[y] = next;
                    } else {
                        below.push_back(left[y]);
                        below.push_back(right[y]);
                    }
                }
                ++next;
            } else {
                // Above the cut, the walk descends; the right child is pushed last, so it is
                // visited first.
                if (left[x] != -1) stack.push_back(left[x]);
                if (right[x] != -1) stack.push_back(right[x]);
            }
        } else if (labels[x] == -1) {
            labels[x] = next++;
        }
    }
    // Leaves the walk never reached, through a malformed tree, each receive a fresh label.
    for (auto& label : labels)
        if (label == -1) label = next++;
    return labels;
}

// Renumbers labels in order of first appearance by point index, so [2, 0, 2, 1] becomes [0, 1, 0,
// 2].
std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> numbers;
    std::vector<std::int64_t> result;
    result.reserve(labels.size());
    for (std::int64_t label : labels) {
        auto [it, inserted] = numbers.emplace(label, static_cast<std::int64_t>(numbers.size()));
        result.push_back(it->second);
    }
    return result;
}

}  // namespace sonorin
