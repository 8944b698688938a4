// What a program keeps between predictions stays bounded when every prediction brings
// new input shapes (a flexible time axis following the audio's length): the plans of the
// most recently used shapes only, no more working arenas than runs at once, and a bounded
// set of library primitives; results stay right when a dropped plan is made again, also
// while other threads predict with other shapes.
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/RecentlyUsed.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// y = x · [1, 2, 3, 4] along the last axis, s = the sum of y over the flexible axis, and
// n = the shape of x (folded into each plan from the input shapes alone).
std::shared_ptr<const Program> flexibleProgram(const TempFolder& root) {
    const std::string body = R"(
    tensor<fp32, [4]> c = const()[name = string("c"), val = tensor<fp32, [4]>([1, 2, 3, 4])];
    tensor<fp32, [1, ?, 4]> y = mul(x = x, y = c)[name = string("y")];
    tensor<int32, [1]> ax = const()[name = string("ax"), val = tensor<int32, [1]>([1])];
    bool kd = const()[name = string("kd"), val = bool(false)];
    tensor<fp32, [1, 4]> s = reduce_sum(x = y, axes = ax, keep_dims = kd)[name = string("s")];
    tensor<int32, [3]> n = shape(x = x)[name = string("n")];)";
    return Program::fromText(program("tensor<fp32, [1, ?, 4]> x", body, "y, s, n"), root.path());
}

// Runs the program on a length-`t` input (whole numbers, so every sum is exact) and
// checks every output; returns false at the first wrong one.
bool predictsRightly(const Program& p, std::size_t t, int seed) {
    std::vector<float> x(t * 4);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>((i * 5 + static_cast<std::size_t>(seed)) % 9) - 4);
    const TensorMap out = p.run({{"x", floats({1, t, 4}, x)}});
    const Tensor &y = out.at("y"), &s = out.at("s"), &n = out.at("n");
    if (y.shape != Shape{1, t, 4} || s.shape != Shape{1, 4} || intsOf(n) != std::vector<std::int32_t>{1, static_cast<int>(t), 4})
        return false;
    const auto yv = valuesOf(y), sv = valuesOf(s);
    for (std::size_t j = 0; j < 4; ++j) {
        float sum = 0;
        for (std::size_t i = 0; i < t; ++i) {
            const float want = x[i * 4 + j] * static_cast<float>(j + 1);
            if (yv[i * 4 + j] != want) return false;
            sum += want;
        }
        if (sv[j] != sum) return false;
    }
    return true;
}

TEST(MLProgramPlanCache, ANewLengthEveryPredictionKeepsOnlyTheRecentPlans) {
    TempFolder root;
    const auto p = flexibleProgram(root);
    for (std::size_t t = 1; t <= 3 * Program::kKeptPlans; ++t) {
        ASSERT_TRUE(predictsRightly(*p, t, static_cast<int>(t))) << "length " << t;
        EXPECT_EQ(p->planCount(), std::min(t, Program::kKeptPlans)) << "after length " << t;
    }
    // Lengths whose plans were dropped long ago are planned again, rightly; more lengths
    // than are kept, in turn, so that every one of these runs plans afresh.
    for (int round = 0; round < 2; ++round)
        for (std::size_t t = 1; t <= Program::kKeptPlans + 3; ++t)
            ASSERT_TRUE(predictsRightly(*p, t, round)) << "round " << round << ", length " << t;
    EXPECT_EQ(p->planCount(), Program::kKeptPlans);
}

TEST(MLProgramPlanCache, LongerInputsEveryTimeKeepOneArena) {
    TempFolder root;
    const auto p = flexibleProgram(root);
    // Each length needs a larger arena than the one before it.
    for (std::size_t t = 16; t <= 16 * 20; t += 16) ASSERT_TRUE(predictsRightly(*p, t, 1)) << "length " << t;
    EXPECT_EQ(p->spareArenaCount(), 1u);
    // A shorter input reuses it.
    ASSERT_TRUE(predictsRightly(*p, 3, 2));
    EXPECT_EQ(p->spareArenaCount(), 1u);
}

TEST(MLProgramPlanCache, ConcurrentPredictionsWithManyLengthsStayRight) {
    TempFolder root;
    const auto p = flexibleProgram(root);
    constexpr int kThreads = 6, kRuns = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            // Each thread goes through more lengths than are kept, overlapping the others'
            // lengths, so plans are dropped while other threads still run them.
            for (int i = 0; i < kRuns; ++i) {
                const auto t = static_cast<std::size_t>((k * 7 + i * 3) % 23 + 1);
                if (!predictsRightly(*p, t, k + i)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(p->planCount(), Program::kKeptPlans);
    EXPECT_LE(p->spareArenaCount(), static_cast<std::size_t>(kThreads));
}

TEST(MLProgramPlanCache, TheLeastRecentlyUsedEntryMakesRoom) {
    // A full chunk's plan stays while partial chunks of every length come and go, as
    // long as it is used in between.
    RecentlyUsed<int, std::shared_ptr<int>> kept(2);
    const auto chunk = std::make_shared<int>(1);
    EXPECT_EQ(kept.insert(100, chunk).value, chunk);
    EXPECT_FALSE(kept.insert(7, std::make_shared<int>(7)).dropped);
    ASSERT_TRUE(kept.find(100));
    const auto made = kept.insert(8, std::make_shared<int>(8));
    ASSERT_TRUE(made.dropped);
    EXPECT_EQ(**made.dropped, 7) << "the partial chunk used longest ago goes";
    EXPECT_FALSE(kept.find(7));
    EXPECT_EQ(kept.find(100), chunk);
    EXPECT_EQ(kept.size(), 2u);
    // A value made meanwhile by another thread wins over a second one for the same key.
    const auto again = kept.insert(8, std::make_shared<int>(80));
    EXPECT_EQ(*again.value, 8);
    EXPECT_FALSE(again.dropped);
}

TEST(MLProgramPlanCache, LibraryPrimitivesAreBounded) {
    // A product per length, as a flexible time axis makes them: more than are kept.
    constexpr std::int64_t n = 8, k = 8;
    std::vector<float> b(static_cast<std::size_t>(k * n));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
    auto product = [&](std::int64_t m) {
        kernels::MatmulProblem q;
        q.m = m, q.n = n, q.k = k;
        q.aStrides = {m * k, k, 1}, q.bStrides = {k * n, n, 1}, q.cStrides = {m * n, n, 1};
        std::vector<float> a(static_cast<std::size_t>(m * k)), c(static_cast<std::size_t>(m * n), -99.0f);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
        if (!kernels::matmul(q, a.data(), b.data(), nullptr, c.data())) return true;  // (left to the loops)
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                float s = 0;
                for (std::int64_t p = 0; p < k; ++p) s += a[static_cast<std::size_t>(i * k + p)] * b[static_cast<std::size_t>(p * n + j)];
                if (c[static_cast<std::size_t>(i * n + j)] != s) return false;
            }
        return true;
    };
    const auto lengths = static_cast<std::int64_t>(kernels::kKeptPrimitives + 40);
    for (std::int64_t m = 1; m <= lengths; ++m) ASSERT_TRUE(product(m)) << "m = " << m;
    EXPECT_EQ(kernels::keptPrimitiveCount(), kernels::kKeptPrimitives);
    // The first ones were dropped: made again, they compute the same.
    for (std::int64_t m = 1; m <= 4; ++m) ASSERT_TRUE(product(m)) << "m = " << m << " again";
    EXPECT_EQ(kernels::keptPrimitiveCount(), kernels::kKeptPrimitives);
}

}  // namespace
}  // namespace platform::ml::mlprogram
