/*
 * Checks the C wrapper for centroid linkage clustering through its one entry point,
 * fastcluster_compute_centroid_linkage. It takes n points of dim doubles and writes one row of
 * four values per merge. The helpers fill an output buffer with a sentinel, call the wrapper with
 * an exact length, then read rows or confirm that slots were never written. The tests cover the
 * order of the argument checks and their status codes, the refusal of non-finite data and of
 * unholdable sizes, hand-traced merges including ties and an inversion, and agreement with scipy's
 * dendrograms read from a fixture file.
 */
#include "Sonorin/Diarization/Offline/FastClusterWrapper/FastClusterWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fill value for output slots. A slot still equal to it after a call was never written, which is
// how the tests detect writes on failure and writes past the stated length.
constexpr double kSentinel = -12345.0;

struct Linkage {
    fastcluster_wrapper_status status;
    std::vector<double> out;  // 4(n-1) values plus a guard of sentinels
};

// Sizes the output at exactly 4(n-1) values, room for n-1 merge rows, and appends guard sentinels
// that are left out of the length passed to the wrapper. A write past the stated length therefore
// shows up in untouched(). n 0 gives length 0 instead of wrapping the unsigned subtraction. For n
// 3, len is 8 and the buffer holds 12.
Linkage link(const std::vector<double>& data, size_t n, size_t dim, size_t guard = 4) {
    const size_t len = n >= 1 ? 4 * n - 4 : 0;
    std::vector<double> out(len + guard, kSentinel);
    auto status = fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), len);
    return {status, out};
}

// Returns merge row s, the values at 4s to 4s+3: the two cluster ids joined, the merge height and
// the size of the new cluster.
std::vector<double> row(const Linkage& l, size_t s) {
    return {l.out.begin() + 4 * s, l.out.begin() + 4 * s + 4};
}

bool untouched(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return v == kSentinel; });
}

// Each case trips exactly one check, or an earlier one, so the table pins the check order. Null
// pointers come before the n 0 shortcut, and n 0 returns OK before dim is checked. The size limits
// come before the output length, and n 1 needs no output at all.
TEST(FastClusterStatus, ArgumentChecksInTheirOrder) {
    double point[4] = {0, 0, 3, 4};
    double out[16];
    // 2^31 is refused as too large, whether it is n or dim.
    const size_t big = size_t{1} << 31;
    struct Case {
        const char* name;
        const double* data;
        size_t n, dim;
        double* out;
        size_t outLen;
        fastcluster_wrapper_status expected;
    } cases[] = {
        {"null data with n 0", nullptr, 0, 2, out, 16, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
        {"null data", nullptr, 2, 2, out, 16, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
        {"null out", point, 2, 2, nullptr, 16, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
        {"n 0", point, 0, 2, out, 0, FASTCLUSTER_WRAPPER_OK},
        {"n 0 with dim 0", point, 0, 0, out, 0, FASTCLUSTER_WRAPPER_OK},
        {"dim 0", point, 5, 0, out, 16, FASTCLUSTER_WRAPPER_INVALID_ARGUMENT},
        {"n 2^31", point, big, 2, out, 16, FASTCLUSTER_WRAPPER_TOO_LARGE},
        {"dim 2^31", point, 2, big, out, 16, FASTCLUSTER_WRAPPER_TOO_LARGE},
        {"too large before too small", point, big, 2, out, 0, FASTCLUSTER_WRAPPER_TOO_LARGE},
        {"outLen 4n-5", point, 2, 2, out, 3, FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL},
        {"outLen 4n-5 for n 5", point, 5, 1, out, 15, FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL},
        {"n 1 with outLen 0", point, 1, 2, out, 0, FASTCLUSTER_WRAPPER_OK},
    };
    for (const Case& c : cases) {
        // Refilled for every case so that a write by one case cannot be hidden by the next.
        std::fill(std::begin(out), std::end(out), kSentinel);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.dim, c.out, c.outLen), c.expected)
            << c.name;
        // Even the OK cases must write nothing, since n 0 and n 1 produce no merge rows.
        EXPECT_TRUE(untouched({std::begin(out), std::end(out)})) << c.name;
    }
}

// Data are checked before anything is written. A NaN in any coordinate, or two infinite
// coordinates whose difference is NaN, gives the numeric error status and leaves every row slot
// and the guard at the sentinel.
TEST(FastClusterStatus, NonFiniteDataIsANumericErrorAndLeavesOutUntouched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> data;
        size_t n;
    } cases[] = {
        {"NaN in the first point", {nan, 0, 1, 1, 2, 2}, 3},
        {"NaN in the last point", {0, 0, 1, 1, 2, nan}, 3},
        {"NaN with two points", {0, nan, 1, 1}, 2},
        {"two infinities subtracted", {inf, 0, inf, 0, 1, 1}, 3},
    };
    for (const Case& c : cases) {
        Linkage l = link(c.data, c.n, 2);
        EXPECT_EQ(l.status, FASTCLUSTER_WRAPPER_NUMERIC_ERROR) << c.name;
        EXPECT_TRUE(untouched(l.out)) << c.name;
    }
}

// Sizes whose centroid table cannot be held are refused as out of memory; no product is
// formed in 32 bits, so nothing is allocated short and written past.
TEST(FastClusterStatus, CentroidTableBeyondMemoryIsRefusedWithoutWriting) {
    // Both sizes sit one below the 2^31 limit, so the size check passes and the n by dim table of
    // about 2^62 values is what must be refused.
    const size_t n = (size_t{1} << 31) - 1;
    const size_t dim = (size_t{1} << 31) - 1;
    double point[2] = {0, 0};
    double out[8];
    std::fill(std::begin(out), std::end(out), kSentinel);
    // The stated length 4n-4 passes the output check although out holds only 8 values, so the
    // status has to come back before any row is written.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(point, n, dim, out, 4 * n - 4), FASTCLUSTER_WRAPPER_OUT_OF_MEMORY);
    EXPECT_TRUE(untouched({std::begin(out), std::end(out)}));
}

// Hand traces. The points (0,0) and (3,4) join at 5. In 1-D {0,1,3}, points 0 and 1 join at 1 into
// cluster 3 with centroid 0.5, then point 2 joins it at 3-0.5 = 2.5 as a cluster of size 3, with
// the smaller id listed first. In {7,2,2}, points 1 and 2 join at 0 with centroid 2, then point 0
// joins at 5.
TEST(FastClusterRows, WorkedCases) {
    {
        Linkage l = link({0, 0, 3, 4}, 2, 2);
        ASSERT_EQ(l.status, FASTCLUSTER_WRAPPER_OK);
        EXPECT_EQ(row(l, 0), (std::vector<double>{0, 1, 5.0, 2}));
        // n 2 gives one row, so everything from index 4 on, the guard included, stays unwritten.
        EXPECT_TRUE(untouched({l.out.begin() + 4, l.out.end()}));
    }
    {
        Linkage l = link({0, 1, 3}, 3, 1);
        ASSERT_EQ(l.status, FASTCLUSTER_WRAPPER_OK);
        EXPECT_EQ(row(l, 0), (std::vector<double>{0, 1, 1.0, 2}));
        EXPECT_EQ(row(l, 1), (std::vector<double>{2, 3, 2.5, 3}));
        EXPECT_TRUE(untouched({l.out.begin() + 8, l.out.end()}));
    }
    {
        // Identical points merge first, at distance 0.
        Linkage l = link({7, 2, 2}, 3, 1);
        ASSERT_EQ(l.status, FASTCLUSTER_WRAPPER_OK);
        EXPECT_EQ(row(l, 0), (std::vector<double>{1, 2, 0.0, 2}));
        EXPECT_EQ(row(l, 1), (std::vector<double>{0, 3, 5.0, 3}));
    }
    {
        // Equal distances: the pair of the lower heap entry (point 1 with point 0) wins.
        Linkage l = link({0, 1, 2}, 3, 1);
        ASSERT_EQ(l.status, FASTCLUSTER_WRAPPER_OK);
        EXPECT_EQ(row(l, 0), (std::vector<double>{0, 1, 1.0, 2}));
        // After the tie, cluster 3 sits at 0.5 and point 2 joins it at 2-0.5 = 1.5.
        EXPECT_EQ(row(l, 1), (std::vector<double>{2, 3, 1.5, 3}));
    }
}

// With unit sides every pair is at distance 1, so the first merge is at 1.0 and its centroid is
// the midpoint of one side. The third point lies sqrt(3)/2, about 0.866, from that midpoint, so
// the second height comes out lower than the first.
TEST(FastClusterRows, EquilateralTriangleGivesAnInversion) {
    Linkage l = link({0, 0, 1, 0, 0.5, std::sqrt(3.0) / 2}, 3, 2);
    ASSERT_EQ(l.status, FASTCLUSTER_WRAPPER_OK);
    EXPECT_NEAR(l.out[2], 1.0, 1e-12);
    EXPECT_EQ(l.out[3], 2);
    EXPECT_NEAR(l.out[6], std::sqrt(3.0) / 2, 1e-12);
    EXPECT_EQ(l.out[7], 3);
    EXPECT_LT(l.out[6], l.out[2]);
    // The remaining point with the first cluster.
    EXPECT_EQ(l.out[0] + l.out[1] + l.out[4], 0 + 1 + 2);
    // Cluster 3, the one made at step 0 (id n plus step), is listed second because its id is the
    // larger.
    EXPECT_EQ(l.out[5], 3);
}

// One fixture case: its points in row-major order and the expected dendrogram as a map from each
// merged cluster's sorted original members to its height, so the comparison does not depend on row
// order.
struct FixtureCase {
    std::string name;
    size_t n = 0, dim = 0;
    std::vector<double> data;
    std::map<std::vector<size_t>, double> clusters;  // members → height
};

// Reads blocks of this form: the word case, a name, n and dim, then n*dim values, then one line
// per merged cluster with its height and member ids, closed by a line reading end. Reading stops
// at end of file or at the first word that is not case.
std::vector<FixtureCase> readFixtures() {
    std::ifstream in(std::string(VX_FASTCLUSTER_FIXTURES) + "/centroid_linkage.txt");
    std::vector<FixtureCase> cases;
    std::string word;
    while (in >> word) {
        if (word != "case") break;
        FixtureCase c;
        in >> c.name >> c.n >> c.dim;
        c.data.resize(c.n * c.dim);
        for (double& v : c.data) in >> v;
        std::string line;
        // Consumes the rest of the line that holds the last coordinate, so the next getline sees
        // the first cluster line and not an empty remainder.
        std::getline(in, line);
        while (std::getline(in, line) && line != "end") {
            std::istringstream fields(line);
            double height;
            fields >> height;
            std::vector<size_t> members;
            size_t m;
            while (fields >> m) members.push_back(m);
            // A member set listed twice keeps the last height given.
            c.clusters[members] = height;
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// The dendrogram agrees with scipy's centroid linkage cluster by cluster; the rows are in
// merge order, ids of merged clusters are n + step, and sizes are the member counts.
TEST(FastClusterRows, MatchesScipyCentroidLinkage) {
    const auto cases = readFixtures();
    // The fixture file must hold exactly three cases.
    ASSERT_EQ(cases.size(), 3u);
    for (const FixtureCase& c : cases) {
        Linkage l = link(c.data, c.n, c.dim);
        ASSERT_EQ(l.status, FASTCLUSTER_WRAPPER_OK) << c.name;
        // members[k] lists the original points in cluster k. The entry pushed at step s gets index
        // n+s, matching the id the wrapper assigns to that merge.
        std::vector<std::vector<size_t>> members(c.n);
        for (size_t i = 0; i < c.n; ++i) members[i] = {i};
        std::map<std::vector<size_t>, double> clusters;
        for (size_t s = 0; s + 1 < c.n; ++s) {
            // Ids are stored as doubles in the output and cast back here.
            const auto a = static_cast<size_t>(l.out[4 * s]);
            const auto b = static_cast<size_t>(l.out[4 * s + 1]);
            ASSERT_LT(a, b) << c.name;
            // A row may only name clusters that exist before its step, with the smaller id first.
            ASSERT_LT(b, c.n + s) << c.name;
            std::vector<size_t> merged = members[a];
            merged.insert(merged.end(), members[b].begin(), members[b].end());
            std::sort(merged.begin(), merged.end());
            EXPECT_EQ(l.out[4 * s + 3], static_cast<double>(merged.size())) << c.name;
            clusters[merged] = l.out[4 * s + 2];
            members.push_back(merged);
        }
        // Equal counts, plus every expected set being found, means both dendrograms hold the same
        // clusters.
        ASSERT_EQ(clusters.size(), c.clusters.size()) << c.name;
        for (const auto& [set, height] : c.clusters) {
            auto found = clusters.find(set);
            ASSERT_NE(found, clusters.end()) << c.name;
            // The tolerance is 1e-9 absolute for heights up to 1 and relative above that.
            EXPECT_NEAR(found->second, height, 1e-9 * std::max(1.0, height)) << c.name;
        }
    }
}

}  // namespace
