/*
 * Tests speaker-count resolution, seeded k-means and cosine-threshold agglomerative clustering,
 * using hand-written cases and text fixtures. A fixture block starts with "case" and a header,
 * continues with whitespace-separated rows and a tagged label list, and ends with one more word;
 * readRows and readLabels consume these parts in that order. k-means output must match its fixture
 * exactly. AHC labels are compared with samePartition, because only the grouping has to agree, and
 * the first label must be 0. LogCapture checks the log lines that resolution and clustering emit.
 */
#include "Sonorin/Diarization/Offline/Clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/Support/LogCapture.h"

namespace sonorin {
namespace {

using Vectors = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

std::string fixture(const std::string& name) { return std::string(VX_OFFLINE_FIXTURES) + "/" + name; }

Vectors readRows(std::istream& in, std::size_t n, std::size_t dim) {
    Vectors rows(n, std::vector<double>(dim));
    for (auto& row : rows)
        for (double& v : row) in >> v;
    return rows;
}

Labels readLabels(std::istream& in, const char* tag, std::size_t n) {
    std::string word;
    in >> word;
    EXPECT_EQ(word, tag);
    Labels labels(n);
    for (auto& l : labels) in >> l;
    return labels;
}

// Two label lists describe the same grouping when their labels map one-to-one in both directions.
// For example, {0,0,1} and {2,2,5} agree, but {0,1} and {3,3} do not: the backward map holds 3 to
// 0 and then meets 3 with 1.
bool samePartition(const Labels& a, const Labels& b) {
    if (a.size() != b.size()) return false;
    std::map<std::int64_t, std::int64_t> forward, backward;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto [f, fNew] = forward.emplace(a[i], b[i]);
        auto [g, gNew] = backward.emplace(b[i], a[i]);
        if (f->second != b[i] || g->second != a[i]) return false;
    }
    return true;
}

TEST(SpeakerCountConstraints, Resolve) {
    using C = SpeakerCountConstraints;
    // The cases show these rules. An exact count is capped at n and overrides the bounds. A
    // missing bound becomes 1 or n. A min above max is lowered to max. Zero or negative inputs, or
    // n of 0, all become 1.
    struct Case {
        std::int64_t n;
        std::optional<std::int64_t> num, min, max;
        C expected;
    } cases[] = {
        {10, {}, {}, {}, {std::nullopt, 1, 10}},
        {10, 3, {}, {}, {3, 3, 3}},
        {10, 15, {}, {}, {10, 10, 10}},
        {10, 3, 1, 8, {3, 3, 3}},  // the exact count wins over the bounds
        {10, {}, 2, {}, {std::nullopt, 2, 10}},
        {10, {}, 6, 4, {4, 4, 4}},
        {0, {}, {}, {}, {1, 1, 1}},
        {10, 0, {}, {}, {1, 1, 1}},
        {10, {}, -2, 0, {1, 1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(C::resolve(c.n, c.num, c.min, c.max), c.expected) << c.n << " " << c.num.value_or(-99);
}

TEST(SpeakerCountConstraints, LogsTheClampAndTheResult) {
    testsupport::LogCapture log;
    // A min of 6 above a max of 4 logs a single error and clamps min to 4, so the result is 4, 4,
    // 4.
    SpeakerCountConstraints::resolve(10, std::nullopt, 6, 4);
    EXPECT_EQ(log.messagesAt(platform::LogLevel::error),
              std::vector<std::string>{"minSpeakers (6) > maxSpeakers (4); clamping minSpeakers to 4"});
    EXPECT_TRUE(log.contains("Resolved constraints: numSpeakers=4, min=4, max=4"));
    SpeakerCountConstraints::resolve(10);
    EXPECT_TRUE(log.contains("Resolved constraints: numSpeakers=nil, min=1, max=10"));
}

TEST(KMeans, GeneratorDrawsAsThePort) {
    KMeansClustering::SeededRNG rng(0);
    // Seed 0 gives the increment as its first draw. The second draw applies state ×
    // 6364136223846793005 + 1442695040888963407 to that value, wrapping modulo 2^64 as unsigned
    // arithmetic does.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    // A bound of 1 always draws 0; draws stay below their bound.
    KMeansClustering::SeededRNG other(99);
    // The bound 2^63 + 5 checks a bound near the top of the 64-bit range.
    for (std::uint64_t bound : {1ULL, 2ULL, 3ULL, 7ULL, (1ULL << 63) + 5}) {
        for (int i = 0; i < 50; ++i) EXPECT_LT(other.nextBelow(bound), bound);
    }
}

TEST(KMeans, MatchesThePythonPortExactly) {
    std::ifstream in(fixture("kmeans.txt"));
    ASSERT_TRUE(in);
    std::string word;
    int cases = 0;
    // Each block holds "case", name, n, dim, k, iterations and seed; then n data rows; then
    // "clusters" with n labels; then k centroid rows; then one closing word. The loop stops at the
    // first word that is not "case".
    while (in >> word && word == "case") {
        std::string name;
        std::size_t n, dim;
        std::int64_t k, iterations;
        std::uint64_t seed;
        in >> name >> n >> dim >> k >> iterations >> seed;
        Vectors data = readRows(in, n, dim);
        Labels expected = readLabels(in, "clusters", n);
        Vectors centroids = readRows(in, static_cast<std::size_t>(k), dim);
        in >> word;
        auto result = KMeansClustering::clusterWithCentroids(data, k, iterations, seed);
        EXPECT_EQ(result.clusters, expected) << name;
        // Centroids are compared with exact double equality, so any change in the order of the
        // arithmetic shows up here.
        EXPECT_EQ(result.centroids, centroids) << name;
        // The same seed gives the same result.
        auto again = KMeansClustering::clusterWithCentroids(data, k, iterations, seed);
        EXPECT_EQ(again.clusters, result.clusters) << name;
        ++cases;
    }
    EXPECT_EQ(cases, 4);
}

TEST(KMeans, EdgeCases) {
    const Vectors five = {{1, 0}, {0, 2}, {3, 3}, {-1, 0}, {0, -5}};
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 3, 10, 1).clusters.empty());
    // When k is at least the number of points, each point is its own cluster and the centroids are
    // the raw points.
    for (std::int64_t k : {5, 9}) {
        auto all = KMeansClustering::clusterWithCentroids(five, k, 10, 1);
        EXPECT_EQ(all.clusters, (Labels{0, 1, 2, 3, 4}));
        EXPECT_EQ(all.centroids, five);  // unnormalised
    }
    // A k of 0 gives every point label 0 and no centroids at all.
    auto none = KMeansClustering::clusterWithCentroids(five, 0, 10, 1);
    EXPECT_EQ(none.clusters, Labels(5, 0));
    EXPECT_TRUE(none.centroids.empty());
    // Zero-length vectors all go to cluster 0.
    auto empty = KMeansClustering::clusterWithCentroids({{}, {}}, 1, 10, 1);
    EXPECT_EQ(empty.clusters, Labels(2, 0));
    // No updates: all zeros and the normalised initial centroids.
    auto zero = KMeansClustering::clusterWithCentroids(five, 2, 0, 1);
    EXPECT_EQ(zero.clusters, Labels(5, 0));
    ASSERT_EQ(zero.centroids.size(), 2u);
    // Each initial centroid has unit length, checked as a squared norm within 1e-12.
    for (const auto& c : zero.centroids) EXPECT_NEAR(c[0] * c[0] + c[1] * c[1], 1.0, 1e-12);
    // Without a seed only the count of clusters is certain.
    auto unseeded = KMeansClustering::clusterWithCentroids(five, 2, 100, std::nullopt);
    EXPECT_EQ(unseeded.centroids.size(), 2u);
    EXPECT_EQ(unseeded.clusters.size(), 5u);
}

TEST(AHC, CutAtTheCosineThreshold) {
    AHCClustering ahc;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Vectors data;
        double threshold;
        Labels expected;
    } cases[] = {
        {"none", {}, 0.6, {}},
        {"one", {{1, 2}}, 0.6, {0}},
        {"zero length", {{}, {}}, 0.6, {0, 0}},
        {"identical", {{1, 0}, {2, 0}}, 0.6, {0, 0}},
        {"orthogonal", {{1, 0}, {0, 3}}, 0.6, {0, 1}},
        {"threshold 1 keeps only equal directions", {{1, 0}, {0.99, 0.01}, {5, 0}}, 1.0, {0, 1, 0}},
        {"threshold 1.5 acts as 1", {{1, 0}, {0.99, 0.01}, {5, 0}}, 1.5, {0, 1, 0}},
        {"threshold -1 merges all", {{1, 0}, {-1, 0}, {0, 1}}, -1.0, {0, 0, 0}},
        {"threshold -3 merges all", {{1, 0}, {-1, 0}, {0, 1}}, -3.0, {0, 0, 0}},
        {"NaN merges all", {{1, 0}, {-1, 0}, {0, 1}}, nan, {0, 0, 0}},
        {"first appearance", {{0, 1}, {1, 0}, {0, 2}, {3, 0}, {-1, 0}}, 0.6, {0, 1, 0, 1, 2}},
    };
    // A threshold outside [-1, 1] acts as the nearest end, and NaN acts as a cut that merges
    // everything. Labels are numbered by first appearance, so in "first appearance" the vectors
    // along y get 0, those along +x get 1, and (-1, 0) gets 2.
    for (const Case& c : cases) EXPECT_EQ(ahc.cluster(c.data, c.threshold), c.expected) << c.name;
}

TEST(AHC, ThresholdToDistanceAndItsLog) {
    testsupport::LogCapture log;
    AHCClustering ahc;
    // The distance is the one between unit vectors at cosine t, sqrt(2 - 2t): 1 gives 0, -1 gives
    // 2, 0 gives sqrt 2, and 0.6 gives sqrt 0.8. The value 1.5 is clamped to 1 and logged at debug
    // level.
    EXPECT_EQ(ahc.convertThresholdToDistance(1.5), 0.0);
    EXPECT_EQ(log.messagesAt(platform::LogLevel::debug),
              std::vector<std::string>{"Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"});
    EXPECT_EQ(ahc.convertThresholdToDistance(-1.0), 2.0);
    EXPECT_EQ(ahc.convertThresholdToDistance(0.0), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.6), std::sqrt(0.8));
    EXPECT_EQ(ahc.convertThresholdToDistance(std::numeric_limits<double>::quiet_NaN()),
              std::numeric_limits<double>::infinity());
}

TEST(AHC, DendrogramCut) {
    // Points 0, 1, 3 on a line: rows [0, 1, 1.0, 2] and [2, 3, 2.5, 3].
    const std::vector<double> rows = {0, 1, 1.0, 2, 2, 3, 2.5, 3};
    struct Case {
        double distance;
        Labels expected;
    } cases[] = {{0.5, {1, 0, 2}}, {1.0, {0, 0, 1}}, {2.4, {0, 0, 1}}, {2.5, {0, 0, 0}}};  // right child first
    // A merge counts when its distance is at most the cut: a cut of 1.0 joins points 0 and 1, and
    // a cut of 2.5 joins all three.
    for (const Case& c : cases)
        EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(rows, 3, c.distance), c.expected) << c.distance;
    // An inversion: a parent at or below the cut keeps a child above it together.
    const std::vector<double> inverted = {0, 1, 1.0, 2, 2, 3, 0.866, 3};
    // Row 1, at 0.866, lies below row 0 at 1.0. At a cut of 0.9 the parent merge applies and pulls
    // in node 3's points, even though their own merge at 1.0 is above the cut.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(inverted, 3, 0.9), (Labels{0, 0, 0}));
    // Rows naming ids outside the tree are refused, not followed.
    const std::vector<double> broken = {0, 7, 1.0, 2, 2, 3, 2.5, 3};
    // Only the number of labels is checked when a row names id 7 in a three-point tree.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(broken, 3, 1.0).size(), 3u);
    // Ids are renumbered by first appearance: 5 becomes 0, 2 becomes 1, 9 becomes 2.
    EXPECT_EQ(AHCClustering::remapClusterIds({5, 5, 2, 9, 2}), (Labels{0, 0, 1, 2, 1}));
}

TEST(AHC, NativeFailureGivesOneClusterPerItem) {
    testsupport::LogCapture log;
    AHCClustering ahc;
    // A NaN coordinate makes the native clustering fail, so the result falls back to one cluster
    // per item and a single error is logged.
    const Vectors data = {{1, 0}, {std::numeric_limits<double>::quiet_NaN(), 1}, {1, 0}};
    EXPECT_EQ(ahc.cluster(data, 0.6), (Labels{0, 1, 2}));
    EXPECT_EQ(log.messagesAt(platform::LogLevel::error),
              std::vector<std::string>{"fastcluster failed with status 5"});
}

TEST(AHC, MatchesScipyFcluster) {
    std::ifstream in(fixture("ahc.txt"));
    ASSERT_TRUE(in);
    AHCClustering ahc;
    std::string word;
    int cases = 0;
    while (in >> word && word == "case") {
        std::string name;
        std::size_t n, dim;
        double threshold;
        in >> name >> n >> dim >> threshold;
        Vectors data = readRows(in, n, dim);
        Labels expected = readLabels(in, "labels", n);
        in >> word;
        Labels labels = ahc.cluster(data, threshold);
        // Label numbers may differ from scipy's, so only the grouping is compared, and the first
        // item must still carry label 0.
        EXPECT_TRUE(samePartition(labels, expected)) << name;
        EXPECT_EQ(labels.front(), 0) << name;
        ++cases;
    }
    EXPECT_EQ(cases, 3);
}

}  // namespace
}  // namespace sonorin
