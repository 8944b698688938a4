// The vectorised arithmetic of a decoding step against plain double-precision
// references: the exponential and its sums, the scores read from float16 rows with their
// peaks (contiguous rows and strided ones, which take the portable path), and the
// sampler's pick and the timestamp rule built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Tessaro/Inference/LogitsFilters.h"
#include "Tessaro/Inference/LogitsMath.h"
#include "Tessaro/Inference/TokenSamplers.h"

using namespace tessaro;
namespace ml = platform::ml;

namespace {

// Negative infinity marks suppressed scores in the rows below and is where each reference peak
// starts, so a range with nothing above it reports a value of -inf.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A float16 [1, 1, V] row, its elements `stride` apart.
ml::MultiArray halfRow(const std::vector<float>& values, std::size_t stride = 1) {
    const std::size_t n = values.size();
    // The stride triple gives each dimension's step, outermost first, so with n = 4 and stride 3
    // neighbouring elements lie 3 halves apart and each outer step spans 12.
    ml::MultiArray row({1, 1, n}, ml::MultiArrayDataType::float16, {n * stride, n * stride, stride});
    for (std::size_t i = 0; i < n; ++i) row.setValue(i, values[i]);
    return row;
}

std::vector<float> randomScores(std::size_t n, unsigned seed, float spread = 3.0f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0, spread);
    std::vector<float> v(n);
    // Rounding every sample through Float16 makes the expected values exactly what the half row
    // can hold, so the scores read back can be compared with plain equality instead of a
    // tolerance.
    for (auto& x : v) x = ml::Float16(normal(random)).toFloat();
    return v;
}

struct ReferencePeak {
    float value = -kInf;
    std::size_t index;
    bool sawNaN = false;
};
ReferencePeak referencePeak(const std::vector<float>& v, std::size_t begin, std::size_t end) {
    // Index starts at end, so an empty, all -inf or all-NaN range reports one past its end; the
    // strict > keeps the first of equal maxima and never picks a NaN, because any comparison with
    // NaN is false.
    ReferencePeak p{-kInf, end, false};
    for (std::size_t i = begin; i < end; ++i) {
        if (std::isnan(v[i])) p.sawNaN = true;
        // Rebuilding p passes sawNaN along, so a NaN seen before a later, higher score stays
        // recorded.
        if (v[i] > p.value) p = {v[i], i, p.sawNaN};
    }
    return p;
}

double referenceSum(const std::vector<float>& v, float shift) {
    double sum = 0;
    for (float x : v)
        if (!std::isnan(x)) sum += std::exp(static_cast<double>(x) - shift);
    return sum;
}

}  // namespace

TEST(LogitsMathTest, ExponentialKeepsItsRelativeError) {
    double worst = 0;
    // The sweep takes about 7000 points; its low end, e^-86, is still above float's smallest
    // normal value.
    for (float x = -86.0f; x <= 10.0f; x += 0.0137f) {
        const double exact = std::exp(static_cast<double>(x));
        const double error = std::fabs(logitsmath::exponential(x) - exact) / exact;
        // The polynomial's 2.4e-7 and float rounding of x log2 e (|x| * 6e-8).
        EXPECT_LE(error, 4e-7 + std::fabs(x) * 1e-7) << x;
        worst = std::max(worst, error / (4e-7 + std::fabs(x) * 1e-7));
    }
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(logitsmath::exponential(0.0f), 1.0f);
    EXPECT_EQ(logitsmath::exponential(-kInf), 0.0f);
    EXPECT_EQ(logitsmath::exponential(std::nanf("")), 0.0f);
    // -90 lies below that range, and like -inf and NaN it must come out as exactly zero.
    EXPECT_EQ(logitsmath::exponential(-90.0f), 0.0f);
}

TEST(LogitsMathTest, SumsOfExponentialsOverRowsOfEveryLength) {
    // Lengths just below, at and past multiples of eight exercise both the full blocks and the
    // leftover elements of the eight-lane sum, and 0 checks the empty row.
    for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 31u, 33u, 517u, 1501u, 51864u}) {
        auto v = randomScores(n, static_cast<unsigned>(n) + 1);
        // Putting -inf at the second and the last position checks that suppressed entries add
        // nothing, including in a final partial block.
        if (n > 3) {
            v[1] = -kInf;
            v[n - 1] = -kInf;
        }
        // An empty row has no peak, so the shift falls back to 0 and both sums must be exactly 0.
        const float shift = n ? referencePeak(v, 0, n).value : 0.0f;
        const double exact = referenceSum(v, shift);
        for (const double got : {logitsmath::sumOfExponentials(v, shift),
                                 logitsmath::sumOfExponentialsOnEightLanes(v, shift)}) {
            if (n == 0) {
                EXPECT_EQ(got, 0.0);
                continue;
            }
            EXPECT_NEAR(got / exact, 1.0, 1e-6) << n;
        }
    }
}

TEST(LogitsMathTest, ScoresAndTheirPeaksInOnePass) {
    struct Case {
        std::string name;
        std::vector<float> values;
        // Index where the head ends and the tail begins; each half gets its own peak, over [0,
        // split) and [split, size).
        std::size_t split;
    };
    auto tied = randomScores(1000, 7);
    tied[300] = tied[700] = tied[999] = 40.0f;  // the first of equal best scores wins
    auto withNaN = randomScores(777, 8);
    withNaN[500] = std::nanf("");
    auto suppressed = randomScores(96, 9);
    // With split 64 the whole head is -inf, so its expected peak is value -inf at index 64, one
    // past the head.
    for (std::size_t i = 0; i < 64; ++i) suppressed[i] = -kInf;
    const std::vector<Case> cases = {
        {"whole row", randomScores(51864, 1), 51864},
        {"text and timestamps", randomScores(51864, 2), 50363},
        {"short row", randomScores(5, 3), 2},
        {"ties", tied, 500},
        {"not a number", withNaN, 600},
        {"one side all suppressed", suppressed, 64},
        {"empty tail", randomScores(40, 4), 40},
    };
    for (std::size_t stride : {1u, 3u}) {
        for (const auto& c : cases) {
            const auto read = logitsmath::readScores(halfRow(c.values, stride), c.split);
            const std::string name = c.name + " stride " + std::to_string(stride);
            ASSERT_EQ(read.values.size(), c.values.size()) << name;
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                // NaN positions are skipped, since NaN never compares equal even when read back
                // correctly.
                if (!std::isnan(c.values[i])) {
                    ASSERT_EQ(read.values[i], c.values[i]) << name << " at " << i;
                }
            }
            const auto head = referencePeak(c.values, 0, c.split);
            const auto tail = referencePeak(c.values, c.split, c.values.size());
            EXPECT_EQ(read.head.value, head.value) << name;
            EXPECT_EQ(read.head.index, head.index) << name;
            EXPECT_EQ(read.head.sawNaN, head.sawNaN) << name;
            EXPECT_EQ(read.tail.value, tail.value) << name;
            EXPECT_EQ(read.tail.index, tail.index) << name;
            EXPECT_EQ(read.tail.sawNaN, tail.sawNaN) << name;
            const auto whole = logitsmath::peak(read.values);
            // For the ties case the whole-row peak must be index 300, the first of the three 40s.
            EXPECT_EQ(whole.index, referencePeak(c.values, 0, c.values.size()).index) << name;
        }
    }
}

// The greedy pick is the first best score; its log-probability is the score less the
// log of the normaliser, here against a double-precision softmax.
TEST(LogitsMathTest, GreedyPicksAgreeWithAPlainSoftmax) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        auto v = randomScores(51864, seed * 11, 1.0f + static_cast<float>(seed));
        // Two equal scores of 30 make index 4242 the expected pick, ahead of 9000.
        if (seed == 3) v[4242] = v[9000] = 30.0f;
        const auto best = referencePeak(v, 0, v.size());
        // The log of the softmax normaliser, computed as max + log(sum exp(x - max)); the expected
        // log-probability is then the peak score minus it.
        const double logSum = best.value + std::log(referenceSum(v, best.value));
        for (std::size_t stride : {1u, 2u}) {
            auto picked = sampleToken(halfRow(v, stride), 0.0f, 5, {});
            EXPECT_EQ(static_cast<std::size_t>(picked.token), best.index) << seed;
            EXPECT_NEAR(picked.logProb, best.value - logSum, 2e-5) << seed;
        }
    }
}

// Whether the timestamps together outweigh every text token, against the rule written
// out with a double-precision log-softmax.
TEST(LogitsMathTest, TimestampMassAgainstAPlainLogSoftmax) {
    const int T = 50363;
    int above = 0, below = 0;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        auto v = randomScores(51864, seed * 7, 2.0f);
        // Lift the timestamps by different amounts, so that both answers occur.
        const float lift = -2.0f + static_cast<float>(seed) * 0.5f;
        // Rounding the lifted timestamps back to float16 keeps the reference on the values the
        // half row actually stores.
        for (std::size_t i = T; i < v.size(); ++i) v[i] = ml::Float16(v[i] + lift).toFloat();
        const auto all = referencePeak(v, 0, v.size());
        const double logSum = all.value + std::log(referenceSum(v, all.value));
        double timeSum = 0;
        for (std::size_t i = T; i < v.size(); ++i) timeSum += std::exp(v[i] - logSum);
        double bestText = -INFINITY;
        for (std::size_t i = 0; i < static_cast<std::size_t>(T); ++i) bestText = std::max(bestText, v[i] - logSum);
        // The log of the total timestamp probability minus the best text log-probability; positive
        // means the timestamps outweigh every text token.
        const double margin = std::log(timeSum) - bestText;
        // Margins within 1e-3 of zero are skipped, because float rounding could reasonably settle
        // them either way.
        if (std::fabs(margin) < 1e-3) continue;
        const bool expected = margin > 0;
        (expected ? above : below)++;
        EXPECT_EQ(TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(halfRow(v), T), expected)
            << seed;
    }
    // Both counts must be nonzero, so the lift range really produced both answers.
    EXPECT_GT(above, 0);
    EXPECT_GT(below, 0);
}
