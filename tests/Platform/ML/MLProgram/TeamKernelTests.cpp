// Products and convolutions big enough to be shared out among threads, run straight
// through the kernels under a budget of several threads, against reference loops in
// double: every way the work is split (batches, columns, rows, groups, output channels,
// items of a convolution's batch) and the convolution the team leaves to the library,
// and parts that throw.
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/Team.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml::mlprogram::kernels {
namespace {

// Fills n values from a seeded linear congruential sequence; each value is a multiple of 1/8 in
// [-1, 1], so the same seed always gives the same inputs, and the reference loops can be compared
// without any randomness.
std::vector<float> teamValues(std::size_t n, unsigned seed) {
    std::vector<float> v(n);
    // Mixes the seed into the starting state, so the seeds 1 to 6 used below give different
    // operands.
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The top bits of the state, taken mod 17 and shifted down by 8, give an integer in -8..8,
        // and dividing by 8 scales it into [-1, 1].
        x = static_cast<float>(static_cast<int>(s >> 20) % 17 - 8) / 8.0f;
    }
    return v;
}

double teamSilu(double v) { return v / (1.0 + std::exp(-v)); }

// The largest |got - want| / (1 + |want|).
double teamWorst(const std::vector<float>& got, const std::vector<double>& want) {
    // A size mismatch starts the worst at infinity, so any bound check fails; otherwise it is the
    // relative error, for example |1.00001 - 1| / (1 + 1) = 5e-6.
    double worst = got.size() == want.size() ? 0.0 : INFINITY;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - want[i]) / (1.0 + std::fabs(want[i])));
    return worst;
}

TEST(MLProgramTeamKernels, SharedOutProductsMatchTheLoops) {
    struct Case {
        const char* label;
        std::int64_t batch, m, n, k;
        bool aShared, bTransposed, bias;
        Activation activation;
    };
    const Case cases[] = {
        {"by batches", 8, 64, 64, 128, false, false, false, Activation::none},
        {"by batches, x shared", 8, 64, 64, 128, true, false, true, Activation::none},
        {"by columns, uneven", 1, 40, 1000, 256, false, false, true, Activation::silu},
        {"by columns, weights transposed", 1, 24, 520, 384, false, true, true, Activation::none},
        {"by rows", 1, 700, 24, 256, false, false, true, Activation::relu},
    };
    // The scope is held for the whole loop, so every case runs under the same limit of four
    // threads.
    const ThreadScope scope(4);
    for (const Case& c : cases) {
        // With aShared, a single x matrix is made and read by every batch.
        const std::int64_t aBatch = c.aShared ? 1 : c.batch;
        const auto a = teamValues(static_cast<std::size_t>(aBatch * c.m * c.k), 1);
        const auto b = teamValues(static_cast<std::size_t>(c.batch * c.k * c.n), 2);
        const auto bias = teamValues(static_cast<std::size_t>(c.n), 3);
        MatmulProblem q;
        q.batch = c.batch, q.m = c.m, q.n = c.n, q.k = c.k, q.bias = c.bias, q.activation = c.activation;
        // A batch stride of 0 makes batch t read the same rows of a as batch 0.
        q.aStrides = {c.aShared ? 0 : c.m * c.k, c.k, 1};
        // When transposed, element (p, j) sits at p + j*k, so b is stored as [n, k] rather than
        // [k, n].
        q.bStrides = c.bTransposed ? std::array<std::int64_t, 3>{c.k * c.n, 1, c.k} : std::array<std::int64_t, 3>{c.k * c.n, c.n, 1};
        q.cStrides = {c.m * c.n, c.n, 1};
        std::vector<float> out(static_cast<std::size_t>(c.batch * c.m * c.n), NAN);
        // The label names the case, so a failure shows which split of the work broke.
        ASSERT_TRUE(matmul(q, a.data(), b.data(), bias.data(), out.data())) << c.label;
        std::vector<double> want(out.size());
        for (std::int64_t t = 0; t < c.batch; ++t)
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t j = 0; j < c.n; ++j) {
                    // The sum starts from the bias, and the activation below is applied after it,
                    // matching the order of the fused kernel.
                    double s = c.bias ? bias[static_cast<std::size_t>(j)] : 0.0;
                    for (std::int64_t p = 0; p < c.k; ++p)
                        s += static_cast<double>(a[static_cast<std::size_t>(t * q.aStrides[0] + i * c.k + p)]) *
                             b[static_cast<std::size_t>(t * q.bStrides[0] + p * q.bStrides[1] + j * q.bStrides[2])];
                    if (c.activation == Activation::silu) s = teamSilu(s);
                    if (c.activation == Activation::relu) s = std::max(s, 0.0);
                    want[static_cast<std::size_t>((t * c.m + i) * c.n + j)] = s;
                }
        EXPECT_LE(teamWorst(out, want), 1e-5) << c.label;
    }
}

TEST(MLProgramTeamKernels, SharedOutConvolutionsMatchTheLoops) {
    struct Case {
        const char* label;
        std::int64_t n, cin, cout, groups, length, kernel, stride, pad;
        bool transposed;
    };
    const Case cases[] = {
        {"by items", 4, 32, 64, 1, 128, 3, 1, 0, false},
        {"by groups, depthwise", 1, 256, 256, 256, 1024, 9, 1, 4, false},
        {"by groups of several channels", 1, 64, 64, 4, 256, 5, 1, 2, false},
        {"by output channels", 1, 64, 100, 1, 128, 3, 1, 1, false},
        {"transposed, by groups", 1, 64, 64, 4, 256, 4, 2, 1, true},
        {"transposed, one group (the library's own team)", 1, 64, 32, 1, 256, 4, 2, 1, true},
    };
    const ThreadScope scope(4);
    for (const Case& c : cases) {
        ConvProblem q;
        q.n = c.n, q.cin = c.cin, q.cout = c.cout, q.groups = c.groups, q.bias = true, q.transposed = c.transposed;
        q.activation = Activation::silu;
        // For example, "by items" gives (128 + 0 - 3) / 1 + 1 = 126 outputs, and the first
        // transposed case gives (256 - 1) * 2 + 4 - 2 = 512.
        const std::int64_t out = c.transposed ? (c.length - 1) * c.stride + c.kernel - 2 * c.pad
                                              : (c.length + 2 * c.pad - c.kernel) / c.stride + 1;
        q.in = {c.length}, q.kernel = {c.kernel}, q.out = {out}, q.strides = {c.stride}, q.dilations = {1};
        q.padBefore = {c.pad}, q.padAfter = {c.pad};
        // Channels per group on each side. In the depthwise case both are 256 / 256 = 1.
        const std::int64_t icg = c.cin / c.groups, ocg = c.cout / c.groups;
        const auto x = teamValues(static_cast<std::size_t>(c.n * c.cin * c.length), 4);
        // The weight count cout*icg equals cin*ocg, so the same buffer fits both the plain and the
        // transposed layouts.
        const auto w = teamValues(static_cast<std::size_t>(c.cout * icg * c.kernel), 5);
        const auto bias = teamValues(static_cast<std::size_t>(c.cout), 6);
        std::vector<float> y(static_cast<std::size_t>(c.n * c.cout * out), NAN);
        ASSERT_TRUE(convolution(q, x.data(), w.data(), bias.data(), y.data())) << c.label;
        std::vector<double> want(y.size());
        for (std::int64_t item = 0; item < c.n; ++item)
            for (std::int64_t co = 0; co < c.cout; ++co) {
                // Output channel co belongs to group g = co / ocg, as its oc-th channel there. Its
                // inputs are the icg channels starting at g * icg.
                const std::int64_t g = co / ocg, oc = co % ocg;
                // Each output row starts at its bias, and the taps are then added onto it.
                for (std::int64_t o = 0; o < out; ++o) want[static_cast<std::size_t>((item * c.cout + co) * out + o)] = bias[static_cast<std::size_t>(co)];
                for (std::int64_t ic = 0; ic < icg; ++ic) {
                    const std::int64_t ci = g * icg + ic;
                    for (std::int64_t t = 0; t < c.kernel; ++t) {
                        // [Cout, Cin/g, K] for a convolution, [Cin, Cout/g, K] for its transpose.
                        const float wv = c.transposed ? w[static_cast<std::size_t>((ci * ocg + oc) * c.kernel + t)]
                                                      : w[static_cast<std::size_t>((co * icg + ic) * c.kernel + t)];
                        for (std::int64_t i = 0; i < c.length; ++i) {
                            // Transposed: input i, through tap t, lands on output i*stride + t -
                            // pad. The -1 is only a filler, since the plain case skips this loop's
                            // body.
                            const std::int64_t o = c.transposed ? i * c.stride + t - c.pad : -1;
                            if (c.transposed) {
                                if (o >= 0 && o < out)
                                    want[static_cast<std::size_t>((item * c.cout + co) * out + o)] +=
                                        static_cast<double>(wv) * x[static_cast<std::size_t>((item * c.cin + ci) * c.length + i)];
                            }
                        }
                        if (!c.transposed)
                            for (std::int64_t o2 = 0; o2 < out; ++o2) {
                                // Plain convolution with dilation 1: output o2 reads input
                                // o2*stride + t - pad. Taps that fall in the padding are skipped.
                                const std::int64_t i = o2 * c.stride + t - c.pad;
                                if (i >= 0 && i < c.length)
                                    want[static_cast<std::size_t>((item * c.cout + co) * out + o2)] +=
                                        static_cast<double>(wv) * x[static_cast<std::size_t>((item * c.cin + ci) * c.length + i)];
                            }
                    }
                }
                // SiLU is applied only once every tap has been added, so the activation sees the
                // full sum, as it does in the fused kernel.
                for (std::int64_t o = 0; o < out; ++o) {
                    auto& v = want[static_cast<std::size_t>((item * c.cout + co) * out + o)];
                    v = teamSilu(v);
                }
            }
        EXPECT_LE(teamWorst(y, want), 1e-5) << c.label;
    }
}

// Every part runs once, on no more threads than asked, from callers on several threads
// at once; a part that throws ends the call with its error after the others.
TEST(MLProgramTeamKernels, PartsRunOnceOnTheThreadsAskedAndErrorsComeBack) {
    // Four callers run jobs at the same time, so the parts of different callers' jobs must never
    // mix.
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int caller = 0; caller < 4; ++caller)
        callers.emplace_back([&, caller] {
            // One counter per part, local to this caller, so a part run by another caller's job
            // cannot affect it.
            std::vector<std::atomic<int>> runs(37);
            std::atomic<int> running{0}, most{0};
            // 37 parts split over at most 3 threads. The count of parts running at once is tracked
            // against that limit.
            runParts(37, 3, [&](int i) {
                const int now = running.fetch_add(1) + 1;
                // Raises most to now unless it is already at least now. On failure,
                // compare_exchange_weak reloads seen, and the loop tries again.
                for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {}
                runs[static_cast<std::size_t>(i)].fetch_add(1);
                running.fetch_sub(1);
            });
            // Each part must have run exactly once, neither skipped nor repeated.
            for (const auto& r : runs) failures += r.load() != 1;
            // More than three parts running at once means the job went over its team.
            failures += most.load() > 3;
            try {
                runParts(8, 4, [&](int i) {
                    // Only part 5 throws. Its message carries the caller's number, so an error
                    // handed back to the wrong caller shows as a mismatch.
                    if (i == 5) throw std::runtime_error("part " + std::to_string(caller));
                });
                // Reaching this line means the part's exception never came back to this caller.
                ++failures;
            } catch (const std::runtime_error& e) {
                failures += std::string(e.what()) != "part " + std::to_string(caller);
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform::ml::mlprogram::kernels
