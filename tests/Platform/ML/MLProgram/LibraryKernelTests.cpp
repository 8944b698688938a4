// Products and convolutions large enough to run through the library kernels, against
// plain reference loops in double: every batch layout of matmul (own batches, one side
// shared, batches broadcast across both, transposed operands), linear with and without a
// bias, and concurrent predictions on one model.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// The kernels' splitting is what these tests check: their small programs share their
// threads as a large model's do (a prediction of less work runs on one thread alone).
const bool everyRunShares = [] {
    kernels::setSmallestSharedWork(0);
    return true;
}();

std::vector<float> matmulRef(const Tensor& x, const Tensor& y, bool tx, bool ty, const Shape& out) {
    Shape xs = x.shape, ys = y.shape;
    if (tx) std::swap(xs[xs.size() - 1], xs[xs.size() - 2]);
    if (ty) std::swap(ys[ys.size() - 1], ys[ys.size() - 2]);
    const std::size_t m = xs[xs.size() - 2], k = xs.back(), n = ys.back();
    const Shape batch(out.begin(), out.end() - 2);
    const Shape xb(x.shape.begin(), x.shape.end() - 2), yb(y.shape.begin(), y.shape.end() - 2);
    const std::size_t batches = elementCount(batch);
    std::vector<float> r(batches * m * n);
    const auto xv = valuesOf(x), yv = valuesOf(y);
    for (std::size_t b = 0; b < batches; ++b) {
        const std::size_t bx = broadcastIndex(b, batch, xb), by = broadcastIndex(b, batch, yb);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double s = 0;
                for (std::size_t p = 0; p < k; ++p) {
                    const float a = tx ? xv[bx * m * k + p * m + i] : xv[bx * m * k + i * k + p];
                    const float c = ty ? yv[by * k * n + j * k + p] : yv[by * k * n + p * n + j];
                    s += static_cast<double>(a) * c;
                }
                r[(b * m + i) * n + j] = static_cast<float>(s);
            }
    }
    return r;
}

TEST(MLProgramLibraryKernels, MatmulOfEveryBatchLayoutMatchesTheLoops) {
    struct Case {
        Shape x, y;
        bool tx, ty;
        Shape out;
    };
    const std::vector<Case> cases = {
        {{4, 24, 32}, {4, 32, 40}, false, false, {4, 24, 40}},        // own batches
        {{24, 32}, {3, 32, 40}, false, false, {3, 24, 40}},           // x shared
        {{3, 24, 32}, {32, 40}, false, false, {3, 24, 40}},           // y shared
        {{2, 1, 24, 32}, {1, 3, 32, 40}, false, false, {2, 3, 24, 40}},  // both broadcast
        {{3, 32, 24}, {3, 32, 40}, true, false, {3, 24, 40}},         // x transposed
        {{3, 24, 32}, {3, 40, 32}, false, true, {3, 24, 40}},         // y transposed
        {{1, 32, 24}, {2, 40, 32}, true, true, {2, 24, 40}},          // both, x shared
        {{96}, {96, 256}, false, false, {256}},                       // vector times matrix
    };
    for (const Case& c : cases) {
        const Tensor x = numbers(DType::fp32, c.x, 1), y = numbers(DType::fp32, c.y, 2);
        const auto out = runProgram(typeText(DType::fp32, c.x) + " x, " + typeText(DType::fp32, c.y) + " y",
                                    "    " + typeText(DType::fp32, c.out) + " z = matmul(transpose_x = " + flag(c.tx) + ", transpose_y = " +
                                        flag(c.ty) + ", x = x, y = y)[name = string(\"z\")];",
                                    "z", {{"x", x}, {"y", y}});
        const Tensor& z = out.at("z");
        ASSERT_EQ(z.shape, c.out) << describe(c.x) << " x " << describe(c.y);
        Shape xr = c.x, yr = c.y, outr = c.out;
        Tensor xt = x, yt = y;
        if (xr.size() == 1) xt.shape = {1, xr[0]};
        if (yr.size() == 1) yt.shape = {yr[0], 1};
        if (c.out.size() == 1) outr = {1, c.out[0]};
        EXPECT_LE(worstError(valuesOf(z), matmulRef(xt, yt, c.tx, c.ty, outr), 1e-5, 1e-5), 1.0) << describe(c.x) << " x " << describe(c.y);
    }
}

// x transposed by `perm` (out[i...] = x[j...] with j[perm[a]] = i[a]), as a new tensor.
Tensor permuted(const Tensor& x, const std::vector<int>& perm) {
    Shape shape(perm.size());
    for (std::size_t a = 0; a < perm.size(); ++a) shape[a] = x.shape[static_cast<std::size_t>(perm[a])];
    Tensor out = Tensor::make(x.dtype, shape);
    std::vector<std::size_t> strides(x.rank(), 1);
    for (std::size_t a = x.rank(); a-- > 1;) strides[a - 1] = strides[a] * x.shape[a];
    for (std::size_t e = 0; e < out.count(); ++e) {
        std::size_t rest = e, from = 0;
        for (std::size_t a = perm.size(); a-- > 0;) {
            from += (rest % shape[a]) * strides[static_cast<std::size_t>(perm[a])];
            rest /= shape[a];
        }
        out.f()[e] = x.f()[from];
    }
    return out;
}

// A transpose feeding matmul is read in place through strides (and goes when nothing
// else reads it): attention's heads, batches whose steps do not line up, transposes
// combined with the op's own flags, products small enough for the loops, and a
// transpose that is also a result.
TEST(MLProgramLibraryKernels, MatmulReadsTransposedOperandsInPlace) {
    struct Case {
        Shape x, y;
        std::vector<int> xPerm, yPerm;  // empty: the operand as given
        bool tx, ty;
    };
    const std::vector<Case> cases = {
        {{1, 1, 8, 16}, {1, 150, 8, 16}, {0, 2, 1, 3}, {0, 2, 3, 1}, false, false},  // a query row against keys
        {{1, 1, 8, 16}, {1, 20, 8, 16}, {0, 2, 1, 3}, {0, 2, 3, 1}, false, false},   // the same, small
        {{1, 8, 1, 150}, {1, 150, 8, 16}, {}, {0, 2, 1, 3}, false, false},           // weights times values
        {{1, 30, 8, 16}, {1, 30, 8, 16}, {0, 2, 1, 3}, {0, 2, 1, 3}, false, true},   // keys transposed by the flag
        {{3, 4, 20, 32}, {32, 40}, {1, 0, 2, 3}, {}, false, false},                  // batches out of step
        {{3, 4, 20, 32}, {40, 32}, {1, 0, 3, 2}, {1, 0}, true, false},               // perms and flags together
    };
    for (const Case& c : cases) {
        const Tensor x = numbers(DType::fp32, c.x, 1), y = numbers(DType::fp32, c.y, 2);
        const Tensor xv = c.xPerm.empty() ? x : permuted(x, c.xPerm), yv = c.yPerm.empty() ? y : permuted(y, c.yPerm);
        Shape xs = xv.shape, ys = yv.shape;
        if (c.tx) std::swap(xs[xs.size() - 1], xs[xs.size() - 2]);
        if (c.ty) std::swap(ys[ys.size() - 1], ys[ys.size() - 2]);
        Shape out = xs.size() >= ys.size() ? Shape(xs.begin(), xs.end() - 2) : Shape(ys.begin(), ys.end() - 2);
        out.push_back(xs[xs.size() - 2]);
        out.push_back(ys.back());
        std::string body;
        auto operand = [&](const char* name, const Tensor& view, const std::vector<int>& perm) -> std::string {
            if (perm.empty()) return name;
            body += "    " + typeText(DType::fp32, view.shape) + " " + name + "t = transpose(perm = " + intsLiteral(perm) + ", x = " + name +
                    ")[name = string(\"" + name + "t\")];\n";
            return std::string(name) + "t";
        };
        const std::string xName = operand("x", xv, c.xPerm), yName = operand("y", yv, c.yPerm);
        body += "    " + typeText(DType::fp32, out) + " z = matmul(transpose_x = " + flag(c.tx) + ", transpose_y = " + flag(c.ty) +
                ", x = " + xName + ", y = " + yName + ")[name = string(\"z\")];";
        const auto got = runProgram(typeText(DType::fp32, c.x) + " x, " + typeText(DType::fp32, c.y) + " y", body, "z", {{"x", x}, {"y", y}});
        ASSERT_EQ(got.at("z").shape, out) << describe(c.x) << " x " << describe(c.y);
        EXPECT_LE(worstError(valuesOf(got.at("z")), matmulRef(xv, yv, c.tx, c.ty, out), 1e-5, 1e-5), 1.0)
            << describe(c.x) << " x " << describe(c.y);
    }
    // A transpose that is also a result stays, and the product still reads it right.
    const Tensor x = numbers(DType::fp32, {1, 150, 8, 16}, 3), q = numbers(DType::fp32, {1, 8, 1, 16}, 4);
    const auto got = runProgram("tensor<fp32, [1, 150, 8, 16]> k, tensor<fp32, [1, 8, 1, 16]> q",
                                "    tensor<fp32, [1, 8, 16, 150]> kt = transpose(perm = " + intsLiteral({0, 2, 3, 1}) +
                                    ", x = k)[name = string(\"kt\")];\n"
                                    "    tensor<fp32, [1, 8, 1, 150]> z = matmul(transpose_x = bool(false), transpose_y = bool(false), x = q, y = kt)[name = string(\"z\")];",
                                "z, kt", {{"k", x}, {"q", q}});
    const Tensor kt = permuted(x, {0, 2, 3, 1});
    EXPECT_EQ(valuesOf(got.at("kt")), valuesOf(kt));
    EXPECT_LE(worstError(valuesOf(got.at("z")), matmulRef(q, kt, false, false, {1, 8, 1, 150}), 1e-5, 1e-5), 1.0);
    // A perm that repeats an axis still fails the load (it would read past the tensor).
    TempFolder root;
    EXPECT_THROW(Program::fromText(program("tensor<fp32, [3, 5]> a, tensor<fp32, [3, 4]> b",
                                           "    tensor<fp32, [3, 3]> at = transpose(perm = " + intsLiteral({0, 0}) + ", x = a)[name = string(\"at\")];\n"
                                           "    tensor<fp32, [3, 4]> z = matmul(transpose_x = bool(false), transpose_y = bool(false), x = at, y = b)[name = string(\"z\")];",
                                           "z"),
                                   root.path()),
                 ProgramError);
}

// Batches of small products (attention's heads) run as tiles of 12 rows × 32 columns
// over the whole inner dimension: rows, columns and inner sizes on both sides of the
// tiles and of the 8 × 8 blocks a transposed y is turned in, one row, an inner size of
// one, x transposed, batches broadcast or one y shared by all, with a fused bias and
// activation; the same bits on one thread as on three.
TEST(MLProgramLibraryKernels, BatchesOfSmallProductsMatchTheLoops) {
    struct Case {
        Shape x, y;
        bool tx, ty;
        Shape out;
    };
    const std::vector<Case> cases = {
        {{6, 25, 9}, {6, 9, 33}, false, false, {6, 25, 33}},                // a row tail, an inner size past a block of 8
        {{2, 37, 20}, {2, 49, 20}, false, true, {2, 37, 49}},               // y transposed: 8 × 8 blocks and tails
        {{5, 11, 14}, {5, 40, 11}, true, true, {5, 14, 40}},                // both transposed (x copied as rows)
        {{2, 1, 12, 64}, {1, 3, 64, 31}, false, false, {2, 3, 12, 31}},     // batches broadcast on both sides
        {{4, 30, 16}, {16, 45}, false, false, {4, 30, 45}},                 // one y for every batch
        {{8, 1, 64}, {8, 64, 70}, false, false, {8, 1, 70}},                // one row
        {{4, 50, 1}, {4, 1, 100}, false, false, {4, 50, 100}},              // inner size one
        {{3, 24, 128}, {3, 128, 32}, false, false, {3, 24, 32}},            // whole tiles only
    };
    for (const Case& c : cases) {
        const Tensor x = numbers(DType::fp32, c.x, 61), y = numbers(DType::fp32, c.y, 62);
        const std::size_t n = c.out.back();
        const Tensor bias = numbers(DType::fp32, {n}, 63);
        const std::string Z = typeText(DType::fp32, c.out), B = typeText(DType::fp32, {n});
        std::string literal;
        for (float v : valuesOf(bias)) literal += (literal.empty() ? "" : ", ") + std::to_string(v);
        const std::string body = "    " + B + " b = const()[name = string(\"b\"), val = " + B + "([" + literal + "])];\n"
                                 "    " + Z + " p = matmul(transpose_x = " + flag(c.tx) + ", transpose_y = " + flag(c.ty) +
                                 ", x = x, y = y)[name = string(\"p\")];\n"
                                 "    " + Z + " q = add(x = p, y = b)[name = string(\"q\")];\n"
                                 "    " + Z + " z = tanh(x = q)[name = string(\"z\")];";
        std::map<int, std::vector<float>> got;
        for (int threads : {1, 3}) {
            kernels::ThreadScope scope(threads);
            got[threads] = valuesOf(runProgram(typeText(DType::fp32, c.x) + " x, " + typeText(DType::fp32, c.y) + " y", body, "z", {{"x", x}, {"y", y}}).at("z"));
        }
        auto want = matmulRef(x, y, c.tx, c.ty, c.out);
        for (std::size_t e = 0; e < want.size(); ++e) want[e] = static_cast<float>(std::tanh(static_cast<double>(want[e]) + bias.f()[e % n]));
        EXPECT_LE(worstError(got[1], want, 1e-5, 1e-5), 1.0) << describe(c.x) << " x " << describe(c.y);
        EXPECT_EQ(got[1], got[3]) << describe(c.x) << " x " << describe(c.y);
    }
}

// A constant row added to a product (either side of the add) goes into the product,
// before a following activation; additions that are not one value per column, and
// products also read elsewhere, stay as they are. Large and small products alike.
TEST(MLProgramLibraryKernels, AConstantRowAddedToAProductJoinsIt) {
    struct Case {
        std::size_t m, k, n;
        Shape bias;
        bool biasFirst, relu, productIsResult;
    };
    const std::vector<Case> cases = {
        {24, 32, 40, {40}, false, false, false},        // library product
        {3, 4, 5, {5}, false, false, false},            // loops
        {24, 32, 40, {1, 1, 40}, true, true, false},    // row on the left, then relu
        {3, 4, 5, {1, 5}, false, true, false},
        {24, 32, 40, {24, 1}, false, false, false},     // one value per row: not a bias
        {24, 32, 40, {40}, false, false, true},         // the product is also a result
    };
    for (const Case& c : cases) {
        const Tensor x = numbers(DType::fp32, {2, c.m, c.k}, 1), y = numbers(DType::fp32, {2, c.k, c.n}, 2);
        const Tensor b = numbers(DType::fp32, c.bias, 3);
        const std::string out = typeText(DType::fp32, {2, c.m, c.n});
        std::string literal;
        for (float v : valuesOf(b)) literal += (literal.empty() ? "" : ", ") + std::to_string(v);
        std::string body = "    " + typeText(DType::fp32, c.bias) + " b = const()[name = string(\"b\"), val = " + typeText(DType::fp32, c.bias) +
                           "([" + literal + "])];\n";
        body += "    " + out + " p = matmul(transpose_x = bool(false), transpose_y = bool(false), x = x, y = y)[name = string(\"p\")];\n";
        body += "    " + out + " s = add(" + (c.biasFirst ? "x = b, y = p" : "x = p, y = b") + ")[name = string(\"s\")];\n";
        body += "    " + out + " z = " + (c.relu ? "relu(x = s)" : "identity(x = s)") + "[name = string(\"z\")];";
        const auto got = runProgram(typeText(DType::fp32, {2, c.m, c.k}) + " x, " + typeText(DType::fp32, {2, c.k, c.n}) + " y", body,
                                    c.productIsResult ? "z, p" : "z", {{"x", x}, {"y", y}});
        auto want = matmulRef(x, y, false, false, {2, c.m, c.n});
        const auto product = want;
        const auto bv = valuesOf(b);
        for (std::size_t e = 0; e < want.size(); ++e) {
            const std::size_t row = e / c.n % c.m, col = e % c.n;
            want[e] += c.bias.back() == c.n ? bv[col] : bv[row];
            if (c.relu) want[e] = std::max(want[e], 0.0f);
        }
        EXPECT_LE(worstError(valuesOf(got.at("z")), want, 1e-5, 1e-5), 1.0) << c.m << "x" << c.k << "x" << c.n << " + " << describe(c.bias);
        if (c.productIsResult) {
            EXPECT_LE(worstError(valuesOf(got.at("p")), product, 1e-5, 1e-5), 1.0);
        }
    }
}

TEST(MLProgramLibraryKernels, LinearWithAndWithoutBiasMatchesTheLoopsFromEightThreads) {
    TempFolder root;
    constexpr std::size_t kIn = 64, kOut = 96, kRows = 40;
    const auto w = params(kIn * kOut, 3, 0.2f), bias = params(kOut, 4, 0.5f);
    MilBuilder b;
    const std::string Y = tt("fp16", "[2, ?, 96]");
    const auto withBias = b.named("with_bias", Y, "linear(bias = " + b.weight({kOut}, bias) + ", weight = " + b.weight({kOut, kIn}, w) + ", x = x)");
    (void)withBias;
    b.named("without_bias", Y, "linear(weight = " + b.weight({kOut, kIn}, w) + ", x = x)");
    auto model = Model::load(b.write(root.path(), "Linear", tt("fp16", "[2, ?, 64]") + " x", {"with_bias", "without_bias"}));
    auto check = [&](unsigned seed) {
        const std::size_t rows = kRows / 2 + seed % 5;
        const auto x = params(2 * rows * kIn, seed, 1.0f);
        MultiArray input({2, rows, kIn}, MultiArrayDataType::float16);
        input.assign(std::span<const float>(x));
        const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}}));
        const auto with = h(linearRef(x, 2 * rows, w, kIn, kOut, &bias));
        const auto without = h(linearRef(x, 2 * rows, w, kIn, kOut, nullptr));
        const double a = worstError(out.featureValue("with_bias")->multiArrayValue()->toVector<float>(), with, 1e-3, 1e-3);
        const double c = worstError(out.featureValue("without_bias")->multiArrayValue()->toVector<float>(), without, 1e-3, 1e-3);
        return std::max(a, c);
    };
    std::vector<double> worst(8, 0.0);
    {
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (unsigned k = 0; k < 6; ++k) worst[t] = std::max(worst[t], check(t * 6 + k + 1));
            });
    }
    for (unsigned t = 0; t < 8; ++t) EXPECT_LE(worst[t], 1.0) << "thread " << t;
}

}  // namespace
}  // namespace platform::ml::mlprogram

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// y[n][o][t] over one or two spatial dimensions (a 1-D case has height 1), direct or
// transposed, in double.
struct KernelConvCase {
    bool transposed;
    std::size_t n, cin, cout, groups;
    Shape in, kernel;
    std::vector<int> strides, dilations, pads;  // pads: before/after per dimension
    Shape out;
};

std::vector<float> convRef(const KernelConvCase& c, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) {
    const bool two = c.in.size() == 2;
    const std::size_t ih = two ? c.in[0] : 1, iw = c.in.back(), kh = two ? c.kernel[0] : 1, kw = c.kernel.back();
    const std::size_t oh = two ? c.out[0] : 1, ow = c.out.back();
    const int sh = two ? c.strides[0] : 1, sw = c.strides.back(), dh = two ? c.dilations[0] : 1, dw = c.dilations.back();
    const int ph = two ? c.pads[0] : 0, pw = c.pads[two ? 2 : 0];
    const std::size_t cg = c.cin / c.groups, og = c.cout / c.groups;
    std::vector<double> y(c.n * c.cout * oh * ow, 0.0);
    for (std::size_t n = 0; n < c.n; ++n)
        for (std::size_t g = 0; g < c.groups; ++g)
            for (std::size_t ol = 0; ol < og; ++ol)
                for (std::size_t il = 0; il < cg; ++il)
                    for (std::size_t a = 0; a < kh; ++a)
                        for (std::size_t e = 0; e < kw; ++e) {
                            const std::size_t oc = g * og + ol, ic = g * cg + il;
                            const float wv = c.transposed ? w[((ic * og + ol) * kh + a) * kw + e] : w[((oc * cg + il) * kh + a) * kw + e];
                            if (!c.transposed) {
                                for (std::size_t i = 0; i < oh; ++i)
                                    for (std::size_t j = 0; j < ow; ++j) {
                                        const long si = static_cast<long>(i) * sh + static_cast<long>(a) * dh - ph;
                                        const long sj = static_cast<long>(j) * sw + static_cast<long>(e) * dw - pw;
                                        if (si < 0 || sj < 0 || si >= static_cast<long>(ih) || sj >= static_cast<long>(iw)) continue;
                                        y[((n * c.cout + oc) * oh + i) * ow + j] += static_cast<double>(wv) * x[((n * c.cin + ic) * ih + static_cast<std::size_t>(si)) * iw + static_cast<std::size_t>(sj)];
                                    }
                            } else {
                                for (std::size_t i = 0; i < ih; ++i)
                                    for (std::size_t j = 0; j < iw; ++j) {
                                        const long ti = static_cast<long>(i) * sh + static_cast<long>(a) * dh - ph;
                                        const long tj = static_cast<long>(j) * sw + static_cast<long>(e) * dw - pw;
                                        if (ti < 0 || tj < 0 || ti >= static_cast<long>(oh) || tj >= static_cast<long>(ow)) continue;
                                        y[((n * c.cout + oc) * oh + static_cast<std::size_t>(ti)) * ow + static_cast<std::size_t>(tj)] += static_cast<double>(wv) * x[((n * c.cin + ic) * ih + i) * iw + j];
                                    }
                            }
                        }
    std::vector<float> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = static_cast<float>(y[i] + b[(i / (oh * ow)) % c.cout]);
    return out;
}

std::string list(const std::vector<int>& v) { return intsLiteral(v); }

TEST(MLProgramLibraryKernels, ConvolutionsAndTheirTransposesMatchTheLoops) {
    const std::vector<KernelConvCase> cases = {
        {false, 1, 64, 128, 1, {60}, {1}, {1}, {1}, {0, 0}, {60}},            // pointwise
        {false, 2, 48, 48, 48, {70}, {9}, {1}, {1}, {4, 4}, {70}},            // depthwise, same length
        {false, 1, 32, 64, 4, {90}, {5}, {2}, {2}, {3, 1}, {43}},             // groups, stride, dilation, uneven pads
        {false, 1, 16, 32, 1, {24, 20}, {3, 3}, {1, 2}, {1, 1}, {1, 1, 0, 1}, {24, 10}},  // 2-D
        {true, 1, 64, 32, 1, {40}, {8}, {4}, {1}, {2, 2}, {160}},             // upsampling by 4
        {true, 1, 48, 48, 3, {30}, {5}, {2}, {1}, {1, 2}, {60}},              // grouped transpose
    };
    for (const KernelConvCase& c : cases) {
        const std::size_t S = c.in.size();
        Shape xs{c.n, c.cin}, ws, ys{c.n, c.cout};
        xs.insert(xs.end(), c.in.begin(), c.in.end());
        ys.insert(ys.end(), c.out.begin(), c.out.end());
        ws = c.transposed ? Shape{c.cin, c.cout / c.groups} : Shape{c.cout, c.cin / c.groups};
        ws.insert(ws.end(), c.kernel.begin(), c.kernel.end());
        const Tensor x = numbers(DType::fp32, xs, 5), w = numbers(DType::fp32, ws, 6), b = numbers(DType::fp32, {c.cout}, 7);
        const std::string op = c.transposed ? "conv_transpose" : "conv";
        const auto out = runProgram(typeText(DType::fp32, xs) + " x, " + typeText(DType::fp32, ws) + " w, " + typeText(DType::fp32, {c.cout}) + " b",
                                    "    " + typeText(DType::fp32, ys) + " y = " + op + "(bias = b, dilations = " + list(c.dilations) + ", groups = int32(" +
                                        std::to_string(c.groups) + "), pad = " + list(c.pads) + ", pad_type = string(\"custom\"), strides = " +
                                        list(c.strides) + ", weight = w, x = x)[name = string(\"y\")];",
                                    "y", {{"x", x}, {"w", w}, {"b", b}});
        ASSERT_EQ(out.at("y").shape, ys) << op << " " << describe(xs) << " " << S;
        EXPECT_LE(worstError(valuesOf(out.at("y")), convRef(c, valuesOf(x), valuesOf(w), valuesOf(b)), 1e-4, 1e-4), 1.0) << op << " " << describe(xs);
    }
}

// A constant weight of small convolutions along one axis is laid out once, at load, and
// read by every convolution that reads the constant: ops of other strides, dilations,
// paddings and lengths, a chain where one feeds the next, a grouped weight whose groups'
// channels fill part of a vector, a weight another op also reads (which keeps its plain
// values), and one read with another grouping than the first reader's. Each gives the
// reference, on one thread and several.
TEST(MLProgramLibraryKernels, ConvolutionsSharingAConstantWeightMatchTheLoops) {
    struct Use {
        const char* weight;  // "square" [16, 16, 3], "grouped" [24, 8, 3] or "tall" [24, 4, 5]
        std::size_t groups;
        const char* x;  // an input, or "chain": the result of the use before
        KernelConvCase shape;
    };
    const std::vector<Use> uses = {
        {"square", 1, "a", {false, 2, 16, 16, 1, {40}, {3}, {1}, {1}, {1, 1}, {40}}},
        {"square", 1, "b", {false, 1, 16, 16, 1, {23}, {3}, {2}, {2}, {2, 1}, {11}}},
        {"square", 1, "chain", {false, 1, 16, 16, 1, {11}, {3}, {1}, {1}, {0, 0}, {9}}},
        {"square", 1, "chain", {false, 1, 16, 16, 1, {9}, {3}, {3}, {1}, {2, 2}, {4}}},
        {"grouped", 2, "a", {false, 2, 16, 24, 2, {40}, {3}, {2}, {1}, {1, 1}, {20}}},
        {"grouped", 2, "b", {false, 1, 16, 24, 2, {23}, {3}, {1}, {1}, {0, 0}, {21}}},
        {"tall", 1, "c", {false, 1, 4, 24, 1, {30}, {5}, {1}, {1}, {2, 2}, {30}}},
        {"tall", 2, "d", {false, 1, 8, 24, 2, {30}, {5}, {1}, {1}, {0, 0}, {26}}},
    };
    const std::map<std::string, Shape> weights = {{"square", {16, 16, 3}}, {"grouped", {24, 8, 3}}, {"tall", {24, 4, 5}}};
    const std::map<std::string, Shape> inputs = {{"a", {2, 16, 40}}, {"b", {1, 16, 23}}, {"c", {1, 4, 30}}, {"d", {1, 8, 30}}};
    for (const DType type : {DType::fp32, DType::fp16}) {
        const std::string t = type == DType::fp16 ? "fp16" : "fp32";
        std::map<std::string, std::vector<float>> values;
        unsigned seed = 70;
        for (const auto& [name, shape] : weights) values[name] = h(params(elementCount(shape), seed++, 0.3f));
        for (const auto& [name, shape] : inputs) values[name] = h(params(elementCount(shape), seed++, 1.0f));
        const auto bias = h(params(24, seed++, 0.5f));
        MilBuilder b;
        std::map<std::string, std::string> constants;
        for (const auto& [name, shape] : weights) constants[name] = b.weight(shape, values[name], type);
        const std::string b16 = b.weight({16}, std::vector<float>(bias.begin(), bias.begin() + 16), type), b24 = b.weight({24}, bias, type);
        std::vector<std::string> outputs;
        std::vector<std::vector<float>> want;
        std::string previous;
        std::vector<float> previousValues;
        for (std::size_t u = 0; u < uses.size(); ++u) {
            const Use& use = uses[u];
            const KernelConvCase& c = use.shape;
            const bool chain = std::string(use.x) == "chain";
            const auto& x = chain ? previousValues : values[use.x];
            Shape ys{c.n, c.cout};
            ys.insert(ys.end(), c.out.begin(), c.out.end());
            const std::string name = "y" + std::to_string(u);
            previous = b.named(name, typeText(type, ys),
                               "conv(bias = " + (c.cout == 16 ? b16 : b24) + ", dilations = " + list(c.dilations) + ", groups = int32(" +
                                   std::to_string(use.groups) + "), pad = " + list(c.pads) + ", pad_type = string(\"custom\"), strides = " + list(c.strides) +
                                   ", weight = " + constants[use.weight] + ", x = " + (chain ? previous : std::string(use.x)) + ")");
            outputs.push_back(name);
            auto y = convRef(c, x, values[use.weight], std::vector<float>(bias.begin(), bias.begin() + static_cast<long>(c.cout)));
            if (type == DType::fp16) y = h(y);
            want.push_back(y);
            previousValues = y;
        }
        // Another op reads the square weight too, as the prediction runs.
        b.named("doubled", typeText(type, weights.at("square")), "mul(x = " + constants["square"] + ", y = s)");
        outputs.push_back("doubled");
        auto doubled = values["square"];
        for (float& v : doubled) v *= 2.0f;
        want.push_back(doubled);
        std::string signature = typeText(type, {1}) + " s";
        for (const auto& [name, shape] : inputs) signature += ", " + typeText(type, shape) + " " + name;
        TempFolder root;
        const auto folder = b.write(root.path(), "Shared", signature, outputs);
        for (int threads : {1, 3}) {
            ModelConfiguration configuration;
            configuration.threadCount = threads;
            auto model = Model::load(folder, configuration);
            const auto array = type == DType::fp16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
            MultiArray two({1}, array);
            two.assign(std::span<const float>(std::vector<float>{2.0f}));
            FeatureMap features{{"s", FeatureValue(two)}};
            for (const auto& [name, shape] : inputs) {
                MultiArray input(shape, array);
                input.assign(std::span<const float>(values[name]));
                features.emplace(name, FeatureValue(input));
            }
            const auto out = model->prediction(DictionaryFeatureProvider(features));
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                const auto got = out.featureValue(outputs[k])->multiArrayValue()->toVector<float>();
                const std::string where = t + " " + outputs[k] + " on " + std::to_string(threads) + " threads";
                // (an fp16 chain reads the rounded results before it: a half's step apart at most)
                const double tolerance = type == DType::fp16 ? 2e-3 : 1e-5;
                EXPECT_LE(worstError(got, want[k], tolerance, tolerance), 1.0) << where;
            }
        }
    }
}

// A 1×1 convolution over a plane wider than its output channels is split by runs of
// positions on several threads, each run's bias, activation and rounding done by the
// thread that computed it: every position of every channel and item, the tails of the
// runs and of the plane included, gets its sum, its own channel's bias and the activation.
TEST(MLProgramLibraryKernels, PointwiseConvolutionsOverWidePlanesMatchTheLoopsOnEveryThreadCount) {
    struct Case {
        DType type;
        std::size_t n, cin, cout;
        Shape plane;
        const char* activation;  // fused into the convolution
    };
    const std::vector<Case> cases = {
        {DType::fp32, 1, 40, 24, {1203}, "relu"},     // runs of 512 and a tail of 179
        {DType::fp32, 2, 33, 17, {37, 29}, nullptr},  // two items, 1,073 positions over two axes
        {DType::fp16, 1, 64, 48, {2000}, "relu"},     // each run rounded to halves
    };
    for (const Case& c : cases) {
        Shape xs{c.n, c.cin}, ys{c.n, c.cout}, ws{c.cout, c.cin};
        xs.insert(xs.end(), c.plane.begin(), c.plane.end());
        ys.insert(ys.end(), c.plane.begin(), c.plane.end());
        for (std::size_t d = 0; d < c.plane.size(); ++d) ws.push_back(1);
        const Tensor x = numbers(c.type, xs, 51), w = numbers(c.type, ws, 52), b = numbers(c.type, {c.cout}, 53);
        std::string body = "    " + typeText(c.type, ys) + " p = conv(bias = b, pad_type = string(\"valid\"), weight = w, x = x)[name = string(\"p\")];\n";
        body += c.activation ? "    " + typeText(c.type, ys) + " y = " + c.activation + "(x = p)[name = string(\"y\")];"
                             : "    " + typeText(c.type, ys) + " y = identity(x = p)[name = string(\"y\")];";
        KernelConvCase shape{false, c.n, c.cin, c.cout, 1, {elementCount(c.plane)}, {1}, {1}, {1}, {0, 0}, {elementCount(c.plane)}};
        auto want = convRef(shape, valuesOf(x), valuesOf(w), valuesOf(b));
        if (c.activation)
            for (auto& v : want) v = std::max(v, 0.0f);
        for (int threads : {1, 2, 4}) {
            const kernels::ThreadScope scope(threads);
            const auto out = runProgram(typeText(c.type, xs) + " x, " + typeText(c.type, ws) + " w, " + typeText(c.type, {c.cout}) + " b", body, "y",
                                        {{"x", x}, {"w", w}, {"b", b}});
            const auto got = valuesOf(out.at("y"));
            const std::string where = describe(xs) + " on " + std::to_string(threads) + " threads";
            if (c.type == DType::fp16) {
                EXPECT_EQ(got, h(got)) << where << ": every value a half";
                EXPECT_LE(worstError(got, want, 2e-3, 2e-3), 1.0) << where;
            } else {
                EXPECT_LE(worstError(got, want, 1e-4, 1e-4), 1.0) << where;
            }
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram

#include "Platform/ML/MLProgram/Half.h"
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"

#include <cstring>
#include <limits>

namespace platform::ml::mlprogram {
namespace {

// The vector rounding gives the bits of the scalar one for ties, subnormals, overflow,
// infinities and NaN, in the vector body and the tail alike.
TEST(MLProgramLibraryKernels, VectorHalfRoundingEqualsTheScalarOne) {
    std::vector<float> values = {0.0f, -0.0f, 1.0f, 1.0f + 0x1p-11f, 1.0f + 0x1p-11f + 0x1p-20f, 1.0f + 3 * 0x1p-11f, 65504.0f, 65520.0f,
                                 65519.99f, 1e9f, -1e9f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-26f, 3e-7f, -3e-7f, 5.9604645e-8f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), 0.1f, -2.5f};
    std::uint32_t bits = 0x12345678u;
    for (int i = 0; i < 4000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float v;
        std::memcpy(&v, &bits, 4);
        values.push_back(v);
    }
    std::vector<float> fast = values;
    kernels::roundToHalves(fast.data(), fast.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float slow = roundToHalf(values[i]);
        std::uint32_t a, b;
        std::memcpy(&a, &fast[i], 4);
        std::memcpy(&b, &slow, 4);
        if (std::isnan(slow)) EXPECT_TRUE(std::isnan(fast[i])) << values[i];
        else EXPECT_EQ(a, b) << values[i];
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

double act(const std::string& name, double v) {
    if (name == "relu") return v > 0 ? v : 0;
    if (name == "sigmoid") return 1 / (1 + std::exp(-v));
    if (name == "silu") return v / (1 + std::exp(-v));
    if (name == "tanh") return std::tanh(v);
    if (name == "gelu_exact") return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
    return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));  // gelu_tanh
}

std::string actCall(const std::string& name, const std::string& x) {
    if (name == "gelu_exact") return "gelu(mode = string(\"EXACT\"), x = " + x + ")";
    if (name == "gelu_tanh") return "gelu(mode = string(\"TANH_APPROXIMATION\"), x = " + x + ")";
    return name + "(x = " + x + ")";
}

// An activation after a product runs inside it, whichever route the product takes; a
// product whose result is also used elsewhere (or returned) keeps it unchanged.
TEST(MLProgramLibraryKernels, ActivationsAfterProductsAreFusedOnlyWhereNothingElseReadsTheProduct) {
    for (const std::size_t rows : {2u, 40u}) {  // loops, library
        for (const std::string name : {"relu", "sigmoid", "silu", "tanh", "gelu_exact", "gelu_tanh"}) {
            constexpr std::size_t kIn = 48, kOut = 64;
            const Tensor x = numbers(DType::fp32, {rows, kIn}, 11), w = numbers(DType::fp32, {kOut, kIn}, 12), b = numbers(DType::fp32, {kOut}, 13);
            const std::string Y = typeText(DType::fp32, {rows, kOut});
            const auto out = runProgram(typeText(DType::fp32, {rows, kIn}) + " x, " + typeText(DType::fp32, {kOut, kIn}) + " w, " + typeText(DType::fp32, {kOut}) + " b",
                                        "    " + Y + " p = linear(bias = b, weight = w, x = x)[name = string(\"p\")];\n"
                                        "    " + Y + " a = " + actCall(name, "p") + "[name = string(\"a\")];\n"
                                        "    " + Y + " q = linear(weight = w, x = x)[name = string(\"q\")];\n"
                                        "    " + Y + " c = " + actCall(name, "q") + "[name = string(\"c\")];\n"
                                        "    " + Y + " d = add(x = q, y = c)[name = string(\"d\")];\n"
                                        "    " + Y + " r = linear(weight = w, x = x)[name = string(\"r\")];\n"
                                        "    " + Y + " e = " + actCall(name, "r") + "[name = string(\"e\")];",
                                        "a, d, r, e", {{"x", x}, {"w", w}, {"b", b}});
            const auto bias = valuesOf(b);
            const auto withBias = linearRef(valuesOf(x), rows, valuesOf(w), kIn, kOut, &bias);
            const auto plain = linearRef(valuesOf(x), rows, valuesOf(w), kIn, kOut, nullptr);
            std::vector<float> a(withBias.size()), d(plain.size()), e(plain.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                a[i] = static_cast<float>(act(name, withBias[i]));
                e[i] = static_cast<float>(act(name, plain[i]));
                d[i] = static_cast<float>(plain[i] + act(name, plain[i]));
            }
            EXPECT_LE(worstError(valuesOf(out.at("a")), a, 1e-4, 1e-4), 1.0) << name << " rows " << rows;
            EXPECT_LE(worstError(valuesOf(out.at("d")), d, 1e-4, 1e-4), 1.0) << name << " rows " << rows << ": a product read twice";
            EXPECT_LE(worstError(valuesOf(out.at("r")), plain, 1e-4, 1e-4), 1.0) << name << " rows " << rows << ": a returned product";
            EXPECT_LE(worstError(valuesOf(out.at("e")), e, 1e-4, 1e-4), 1.0) << name << " rows " << rows;
        }
    }
}

TEST(MLProgramLibraryKernels, PointwiseAndDepthwiseConvolutionsWithFusedActivations) {
    const Tensor x = numbers(DType::fp32, {2, 64, 50}, 21), pw = numbers(DType::fp32, {96, 64, 1}, 22), pb = numbers(DType::fp32, {96}, 23);
    const Tensor dw = numbers(DType::fp32, {96, 1, 5}, 24), db = numbers(DType::fp32, {96}, 25);
    const auto out = runProgram(
        typeText(DType::fp32, {2, 64, 50}) + " x, " + typeText(DType::fp32, {96, 64, 1}) + " pw, " + typeText(DType::fp32, {96}) + " pb, " +
            typeText(DType::fp32, {96, 1, 5}) + " dw, " + typeText(DType::fp32, {96}) + " db",
        "    tensor<fp32, [2, 96, 50]> p = conv(bias = pb, pad_type = string(\"valid\"), weight = pw, x = x)[name = string(\"p\")];\n"
        "    tensor<fp32, [2, 96, 50]> a = relu(x = p)[name = string(\"a\")];\n"
        "    tensor<fp32, [2, 96, 50]> q = conv(bias = db, groups = int32(96), pad = tensor<int32, [2]>([2, 2]), pad_type = string(\"custom\"), weight = dw, x = a)[name = string(\"q\")];\n"
        "    tensor<fp32, [2, 96, 50]> y = sigmoid(x = q)[name = string(\"y\")];",
        "y", {{"x", x}, {"pw", pw}, {"pb", pb}, {"dw", dw}, {"db", db}});
    KernelConvCase point{false, 2, 64, 96, 1, {50}, {1}, {1}, {1}, {0, 0}, {50}};
    auto a = convRef(point, valuesOf(x), valuesOf(pw), valuesOf(pb));
    for (auto& v : a) v = v > 0 ? v : 0;
    KernelConvCase depth{false, 2, 96, 96, 96, {50}, {5}, {1}, {1}, {2, 2}, {50}};
    auto y = convRef(depth, a, valuesOf(dw), valuesOf(db));
    for (auto& v : y) v = static_cast<float>(act("sigmoid", v));
    EXPECT_LE(worstError(valuesOf(out.at("y")), y, 1e-4, 1e-4), 1.0);
}

}  // namespace
}  // namespace platform::ml::mlprogram

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// A decoder step's few rows against a wide weight: odd sizes (tails of the vector lanes
// and of the blocks of four outputs), one thread and a split across three.
TEST(MLProgramLibraryKernels, FewRowProductsMatchTheLoopsOnOneOrSeveralThreads) {
    constexpr std::size_t kIn = 1030, kOut = 2051;
    TempFolder root;
    const auto w = params(kIn * kOut, 31, 0.3f), bias = params(kOut, 32, 0.5f);
    MilBuilder b;
    b.named("y", tt("fp32", "[?, 2051]"), "linear(bias = " + b.weight({kOut}, bias, DType::fp32) + ", weight = " + b.weight({kOut, kIn}, w, DType::fp32) + ", x = x)");
    const auto folder = b.write(root.path(), "Step", tt("fp32", "[?, 1030]") + " x", {"y"});
    for (int threads : {1, 3}) {
        ModelConfiguration configuration;
        configuration.threadCount = threads;
        auto model = Model::load(folder, configuration);
        for (std::size_t rows : {1u, 3u, 4u}) {
            const auto x = params(rows * kIn, static_cast<unsigned>(rows), 1.0f);
            MultiArray input({rows, kIn}, MultiArrayDataType::float32);
            input.assign(std::span<const float>(x));
            const auto y = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}})).featureValue("y")->multiArrayValue()->toVector<float>();
            EXPECT_LE(worstError(y, linearRef(x, rows, w, kIn, kOut, &bias), 1e-5, 1e-5), 1.0) << rows << " rows, " << threads << " threads";
        }
    }
}

// Inputs given as halves are converted into storage the model keeps between predictions:
// each call sees its own values whatever the lengths before it, also when several calls
// run at once.
TEST(MLProgramLibraryKernels, HalfInputsConvertedIntoKeptStorageGiveEachCallsValues) {
    TempFolder root;
    MilBuilder b;
    b.named("y", tt("fp16", "[?]"), "mul(x = x, y = fp16(0x1p+1))");
    auto model = Model::load(b.write(root.path(), "Doubled", tt("fp16", "[?]") + " x", {"y"}));
    auto check = [&](std::size_t length, unsigned seed) {
        const auto x = params(length, seed, 1.0f);
        MultiArray input({length}, MultiArrayDataType::float16);
        input.assign(std::span<const float>(x));
        const auto y = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}})).featureValue("y")->multiArrayValue()->toVector<float>();
        auto want = x;
        for (float& v : want) v *= 2.0f;
        return y == want;
    };
    unsigned seed = 1;
    for (std::size_t length : {3000u, 70000u, 5u, 70000u, 69999u, 140000u, 1u})
        EXPECT_TRUE(check(length, seed++)) << length << " values";
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (unsigned k = 0; k < 12; ++k)
                    if (!check(1000 + (t * 12 + k) * 3001 % 60000, 100 + t * 12 + k)) ++wrong;
            });
    }
    EXPECT_EQ(wrong.load(), 0) << "calls running at once";
}

// A step's attention over caches given as halves: the layer's keys and values (a gather
// of one layer, reshaped, transposed into the product) and the keys with the new ones
// concatenated are read as halves where they lie, in every route of the product (a
// query row or a few against transposed keys: heads side by side, 12 of them, eight at a
// time and four more; values by rows; five rows through the library, the halves widened
// first; a y whose rows and columns are both strided). Each result equals, bit for bit,
// the same program's given the same values as singles, and the reference's within the
// rounding of its halves, on one thread and on three.
TEST(MLProgramLibraryKernels, InputsReadAsHalvesWhereTheyLieGiveTheResultsOfSingleOnes) {
    constexpr std::size_t H = 12, D = 70, S = 300, HD = H * D, B = 3, N = 37;
    const std::string hd = std::to_string(HD), s = std::to_string(S), sd = std::to_string(S) + ", " + std::to_string(H) + ", " + std::to_string(D);
    const auto keys = params(2 * S * HD, 61, 0.5f), values = params(2 * S * HD, 62, 0.5f), strided = params(S * N * B, 63, 0.5f);
    // The reference products in double: out[b][i][j] = Σ_p x(b, i, p)·y(b, p, j).
    auto product = [](std::size_t batches, std::size_t m, std::size_t k, std::size_t n, auto x, auto y) {
        std::vector<float> out(batches * m * n);
        for (std::size_t b = 0; b < batches; ++b)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double sum = 0;
                    for (std::size_t p = 0; p < k; ++p) sum += static_cast<double>(x(b, i, p)) * y(b, p, j);
                    out[(b * m + i) * n + j] = static_cast<float>(sum);
                }
        return out;
    };
    for (std::size_t rows : {1u, 3u, 5u}) {
        const std::string r = std::to_string(rows), sr = std::to_string(S + rows);
        const std::string body =
            "        tensor<fp16, [1, " + s + ", " + hd + "]> k1 = gather(axis = int32(0), indices = int32(1), x = keys)[name = string(\"k1\")];\n"
            "        tensor<fp16, [1, " + sd + "]> kh = reshape(shape = " + intsLiteral({1, int(S), int(H), int(D)}) + ", x = k1)[name = string(\"kh\")];\n"
            "        tensor<fp16, [1, 12, 70, " + s + "]> kt = transpose(perm = " + intsLiteral({0, 2, 3, 1}) + ", x = kh)[name = string(\"kt\")];\n"
            "        tensor<fp16, [1, " + r + ", 12, 70]> qh = reshape(shape = " + intsLiteral({1, int(rows), int(H), int(D)}) + ", x = q)[name = string(\"qh\")];\n"
            "        tensor<fp16, [1, 12, " + r + ", 70]> qt = transpose(perm = " + intsLiteral({0, 2, 1, 3}) + ", x = qh)[name = string(\"qt\")];\n"
            "        tensor<fp16, [1, 12, " + r + ", " + s + "]> scores = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qt, y = kt)[name = string(\"scores\")];\n"
            "        tensor<fp16, [1, " + s + ", " + hd + "]> v1 = gather(axis = int32(0), indices = int32(1), x = values)[name = string(\"v1\")];\n"
            "        tensor<fp16, [1, " + sd + "]> vh = reshape(shape = " + intsLiteral({1, int(S), int(H), int(D)}) + ", x = v1)[name = string(\"vh\")];\n"
            "        tensor<fp16, [1, 12, " + s + ", 70]> vt = transpose(perm = " + intsLiteral({0, 2, 1, 3}) + ", x = vh)[name = string(\"vt\")];\n"
            "        tensor<fp16, [1, 12, " + r + ", 70]> mixed = matmul(transpose_x = bool(false), transpose_y = bool(false), x = scores, y = vt)[name = string(\"mixed\")];\n"
            "        tensor<fp16, [1, " + sr + ", " + hd + "]> cat = concat(axis = int32(1), interleave = bool(false), values = (k1, q))[name = string(\"cat\")];\n"
            "        tensor<fp16, [1, " + sr + ", 12, 70]> ch = reshape(shape = " + intsLiteral({1, int(S + rows), int(H), int(D)}) + ", x = cat)[name = string(\"ch\")];\n"
            "        tensor<fp16, [1, 12, 70, " + sr + "]> ct = transpose(perm = " + intsLiteral({0, 2, 3, 1}) + ", x = ch)[name = string(\"ct\")];\n"
            "        tensor<fp16, [1, 12, " + r + ", " + sr + "]> both = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qt, y = ct)[name = string(\"both\")];\n"
            "        tensor<fp16, [3, " + s + ", 37]> st = transpose(perm = " + intsLiteral({2, 0, 1}) + ", x = strided)[name = string(\"st\")];\n"
            "        tensor<fp16, [3, " + r + ", 37]> across = matmul(transpose_x = bool(false), transpose_y = bool(false), x = sx, y = st)[name = string(\"across\")];\n";
        const std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [2, 1, " + s + ", " + hd + "]> keys, tensor<fp16, [2, 1, " + s + ", " + hd +
                                 "]> values, tensor<fp16, [1, " + r + ", " + hd + "]> q, tensor<fp16, [" + s + ", 37, 3]> strided, tensor<fp16, [3, " + r +
                                 ", " + s + "]> sx) {\n" + body + "    } -> (scores, mixed, cat, both, across);\n}\n";
        TempFolder root;
        const auto folder = writeModel(root.path(), "Attention", text);
        const auto loaded = Program::load(folder);
        for (const char* name : {"keys", "values", "q", "strided", "sx"}) EXPECT_TRUE(loaded->readsAsHalves(name)) << name;
        const auto q = params(rows * HD, 64 + static_cast<unsigned>(rows), 0.5f), sx = params(B * rows * S, 70 + static_cast<unsigned>(rows), 0.5f);
        auto given = [&](MultiArrayDataType type) {
            auto array = [&](Shape shape, const std::vector<float>& v) {
                MultiArray a(std::move(shape), type);
                a.assign(std::span<const float>(v));
                return FeatureValue(a);
            };
            return DictionaryFeatureProvider({{"keys", array({2, 1, S, HD}, keys)},
                                              {"values", array({2, 1, S, HD}, values)},
                                              {"q", array({1, rows, HD}, q)},
                                              {"strided", array({S, N, B}, strided)},
                                              {"sx", array({B, rows, S}, sx)}});
        };
        const float* k1 = keys.data() + S * HD;
        const float* v1 = values.data() + S * HD;
        for (int threads : {1, 3}) {
            ModelConfiguration configuration;
            configuration.threadCount = threads;
            auto model = Model::load(folder, configuration);
            const auto halves = model->prediction(given(MultiArrayDataType::float16));
            const auto singles = model->prediction(given(MultiArrayDataType::float32));
            auto got = [&](const DictionaryFeatureProvider& p, const char* name) { return p.featureValue(name)->multiArrayValue()->toVector<float>(); };
            const std::string where = std::to_string(rows) + " rows, " + std::to_string(threads) + " threads";
            for (const char* name : {"scores", "mixed", "cat", "both", "across"}) EXPECT_EQ(got(halves, name), got(singles, name)) << name << ", " << where;
            const auto scores = got(halves, "scores");
            EXPECT_LE(worstError(scores, product(H, rows, D, S, [&](auto b, auto i, auto p) { return q[i * HD + b * D + p]; },
                                                 [&](auto b, auto p, auto j) { return k1[j * HD + b * D + p]; }),
                                 1e-3, 1e-3),
                      1.0)
                << where;
            EXPECT_LE(worstError(got(halves, "mixed"), product(H, rows, S, D, [&](auto b, auto i, auto p) { return scores[(b * rows + i) * S + p]; },
                                                               [&](auto b, auto p, auto j) { return v1[p * HD + b * D + j]; }),
                                 1e-2, 1e-3),
                      1.0)
                << where;
            std::vector<float> cat(k1, k1 + S * HD);
            cat.insert(cat.end(), q.begin(), q.end());
            EXPECT_EQ(got(halves, "cat"), cat) << where;
            EXPECT_LE(worstError(got(halves, "both"), product(H, rows, D, S + rows, [&](auto b, auto i, auto p) { return q[i * HD + b * D + p]; },
                                                              [&](auto b, auto p, auto j) { return cat[j * HD + b * D + p]; }),
                                 1e-3, 1e-3),
                      1.0)
                << where;
            EXPECT_LE(worstError(got(halves, "across"), product(B, rows, S, N, [&](auto b, auto i, auto p) { return sx[(b * rows + i) * S + p]; },
                                                                [&](auto b, auto p, auto j) { return strided[(p * N + j) * B + b]; }),
                                 1e-3, 1e-3),
                      1.0)
                << where;
        }
    }
}

// Which inputs come in as halves: those that only products, concatenations and gathers
// read, directly or through reshapes and gathers of one row; not one that another op
// reads, nor one the function returns. An input given as halves that is not read so is
// widened first, and gives the same results.
TEST(MLProgramLibraryKernels, OnlyInputsThatEveryReaderTakesAsHalvesAreReadSo) {
    TempFolder root;
    const std::string text = program(
        "tensor<fp16, [2, 4, 8]> a, tensor<fp16, [8, 4]> b, tensor<fp16, [2, 4, 8]> c, tensor<fp16, [2, 4, 8]> d, tensor<fp32, [2, 8, 4]> e",
        "    tensor<fp16, [4, 8]> a1 = gather(axis = int32(0), indices = int32(1), x = a)[name = string(\"a1\")];\n"
        "    tensor<fp16, [1, 4, 8]> a2 = expand_dims(axes = " + intsLiteral({0}) + ", x = a1)[name = string(\"a2\")];\n"
        "    tensor<fp16, [1, 8, 4]> b1 = reshape(shape = " + intsLiteral({1, 8, 4}) + ", x = b)[name = string(\"b1\")];\n"
        "    tensor<fp16, [1, 4, 4]> p = matmul(transpose_x = bool(false), transpose_y = bool(false), x = a2, y = b1)[name = string(\"p\")];\n"
        "    tensor<fp16, [4, 4, 8]> cc = concat(axis = int32(0), interleave = bool(false), values = (c, a))[name = string(\"cc\")];\n"
        "    tensor<fp16, [2, 4, 8]> c2 = add(x = c, y = c)[name = string(\"c2\")];\n",
        "p, cc, c2, d");
    const auto loaded = Program::fromText(text, root.path());
    EXPECT_TRUE(loaded->readsAsHalves("a"));
    EXPECT_TRUE(loaded->readsAsHalves("b"));
    EXPECT_FALSE(loaded->readsAsHalves("c")) << "read by an add";
    EXPECT_FALSE(loaded->readsAsHalves("d")) << "returned";
    EXPECT_FALSE(loaded->readsAsHalves("e")) << "fp32";
    // Every fp16 input given as halves, and again as singles: the same results.
    TensorMap singles{{"a", numbers(DType::fp16, {2, 4, 8}, 1)}, {"b", numbers(DType::fp16, {8, 4}, 2)}, {"c", numbers(DType::fp16, {2, 4, 8}, 3)},
                      {"d", numbers(DType::fp16, {2, 4, 8}, 4)}, {"e", numbers(DType::fp32, {2, 8, 4}, 5)}};
    TensorMap halves = singles;
    std::vector<std::vector<std::uint16_t>> kept;
    for (const char* name : {"a", "b", "c", "d"}) {
        Tensor& t = halves.at(name);
        kept.emplace_back(t.count());
        convertFloat32ToFloat16(t.f(), kept.back().data(), t.count());
        t.data = nullptr;
        t.halves = kept.back().data();
    }
    const auto fromSingles = loaded->run(singles), fromHalves = loaded->run(halves);
    for (const char* name : {"p", "cc", "c2", "d"}) EXPECT_EQ(valuesOf(fromHalves.at(name)), valuesOf(fromSingles.at(name))) << name;
    EXPECT_EQ(valuesOf(fromHalves.at("d")), valuesOf(singles.at("d")));
}

// A weight that only linear layers read is kept packed for the library; one that
// anything else reads stays plain. Both give the products of the reference, for every
// row count (few-row products read the packed panels directly), with and without a
// bias, with a fused activation, on one thread or several.
TEST(MLProgramLibraryKernels, PackedWeightsGiveTheProductsOfPlainOnes) {
    // Odd sizes: tails of the panels and of the chains; the wider weight spans enough
    // panels for a product of many rows to be split among threads by panels. An fp16
    // product's threads round their own parts: every value must be a half. An fp16
    // weight is kept as halves: the longest is read in two chunks of its inputs, the
    // second not a whole number of eight-step runs, and 200 rows take two passes of rows
    // whose last register tile is short.
    struct Case {
        std::size_t in, out;
        const char* type;
        double tolerance;
    };
    for (const Case k : {Case{300, 97, "fp32", 1e-5}, Case{130, 450, "fp32", 1e-5}, Case{130, 450, "fp16", 1e-3}, Case{1100, 70, "fp16", 1e-3}}) {
        const std::size_t kIn = k.in, kOut = k.out;
        const DType type = std::string(k.type) == "fp16" ? DType::fp16 : DType::fp32;
        const auto input = type == DType::fp16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
        TempFolder root;
        const auto w = params(kIn * kOut, 41, 0.3f), bias = params(kOut, 42, 0.5f);
        MilBuilder b;
        const std::string Y = tt(k.type, "[?, " + std::to_string(kOut) + "]");
        const auto packed = b.weight({kOut, kIn}, w, type), plain = b.weight({kOut, kIn}, w, type);
        const auto p = b.op(Y, "linear(bias = " + b.weight({kOut}, bias, type) + ", weight = " + packed + ", x = x)");
        b.named("act", Y, "silu(x = " + p + ")");
        const auto bare = b.named("bare", Y, "linear(weight = " + packed + ", x = x)");
        b.named("bare32", tt("fp32", "[?, " + std::to_string(kOut) + "]"), "cast(dtype = string(\"fp32\"), x = " + bare + ")");
        b.named("plain", Y, "linear(weight = " + plain + ", x = x)");
        b.named("scaled", tt(k.type, "[" + std::to_string(kOut) + ", " + std::to_string(kIn) + "]"), "mul(x = " + plain + ", y = scale)");
        const auto folder = b.write(root.path(), "Packed", tt(k.type, "[?, " + std::to_string(kIn) + "]") + " x, " + tt(k.type, "[1]") + " scale",
                                    {"act", "bare", "bare32", "plain", "scaled"});
        for (int threads : {1, 3}) {
            ModelConfiguration configuration;
            configuration.threadCount = threads;
            auto model = Model::load(folder, configuration);
            for (std::size_t rows : {1u, 3u, 4u, 5u, 33u, 48u, 49u, 130u, 200u}) {
                const auto x = params(rows * kIn, static_cast<unsigned>(rows) + 50, 1.0f);
                MultiArray values({rows, kIn}, input), scale({1}, input);
                values.assign(std::span<const float>(x));
                scale.assign(std::span<const float>(std::vector<float>{2.0f}));
                const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(values)}, {"scale", FeatureValue(scale)}}));
                auto got = [&](const char* name) { return out.featureValue(name)->multiArrayValue()->toVector<float>(); };
                auto act = linearRef(x, rows, w, kIn, kOut, &bias);
                for (float& v : act) v = siluRef(v);
                const auto bare = linearRef(x, rows, w, kIn, kOut, nullptr);
                const std::string where = std::to_string(kIn) + "x" + std::to_string(kOut) + " " + k.type + ", " + std::to_string(rows) + " rows, " +
                                          std::to_string(threads) + " threads";
                EXPECT_LE(worstError(got("act"), act, k.tolerance, k.tolerance), 1.0) << where;
                EXPECT_LE(worstError(got("bare"), bare, k.tolerance, k.tolerance), 1.0) << where;
                EXPECT_LE(worstError(got("plain"), bare, k.tolerance, k.tolerance), 1.0) << where;
                if (type == DType::fp16) {
                    const auto v = got("bare32");  // the fp16 product itself, read in single precision
                    EXPECT_EQ(v, h(v)) << where;
                }
                auto doubled = w;
                for (float& v : doubled) v *= 2.0f;
                EXPECT_EQ(got("scaled"), doubled) << "a weight read by another op keeps its plain values";
            }
        }
    }
}

// The fp16 weight of a 1×1 convolution of one group, stride 1 and no padding is kept as
// halves and read by our own product: every output channel and position gets its sum,
// its bias and the fused activation, rounded to a half. Tails everywhere: a last tile of
// fewer than six channels, of fewer than 64 positions, inputs read in two chunks (the
// second shorter than eight steps), two items. A team splits a narrow plane by channels
// (its positions laid out once for all, or, for long inputs, by tiles of positions) and
// a wide one by positions. Convolutions with a stride or padding keep their weights as
// they are.
TEST(MLProgramLibraryKernels, PointwiseConvolutionsWithHalfWeightsMatchTheLoops) {
    struct Case {
        std::size_t n, cin, cout;
        Shape plane;
        const char* extra;  // strides and padding
        bool relu;
    };
    const std::vector<Case> cases = {
        {2, 512, 130, {125}, "pad_type = string(\"valid\")", true},
        {1, 4100, 7, {300}, "pad_type = string(\"valid\")", false},
        {1, 96, 64, {40, 90}, "pad_type = string(\"same\")", true},
        {1, 64, 80, {50}, "pad = tensor<int32, [2]>([0, 0]), pad_type = string(\"custom\")", false},
        {1, 64, 80, {50}, "pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2])", false},
        {1, 64, 80, {50}, "pad = tensor<int32, [2]>([1, 0]), pad_type = string(\"custom\")", false},
    };
    for (const Case& c : cases) {
        TempFolder root;
        Shape xs{c.n, c.cin}, ws{c.cout, c.cin};
        xs.insert(xs.end(), c.plane.begin(), c.plane.end());
        for (std::size_t d = 0; d < c.plane.size(); ++d) ws.push_back(1);
        KernelConvCase shape{false, c.n, c.cin, c.cout, 1, c.plane, Shape(c.plane.size(), 1), std::vector<int>(c.plane.size(), 1),
                             std::vector<int>(c.plane.size(), 1), std::vector<int>(2 * c.plane.size(), 0), c.plane};
        const std::string extra = c.extra;
        if (extra.find("strides") != std::string::npos) {
            shape.strides = {2};
            shape.out = {(c.plane[0] + 1) / 2};
        }
        if (extra.find("[1, 0]") != std::string::npos) {
            shape.pads = {1, 0};
            shape.out = {c.plane[0] + 1};
        }
        Shape ys{c.n, c.cout};
        ys.insert(ys.end(), shape.out.begin(), shape.out.end());
        const auto w = h(params(elementCount(ws), 61, 0.2f)), b = h(params(c.cout, 62, 0.5f)), x = h(params(elementCount(xs), 63, 1.0f));
        MilBuilder mil;
        const auto conv = mil.op(typeText(DType::fp16, ys), "conv(bias = " + mil.weight({c.cout}, b) + ", " + extra + ", weight = " + mil.weight(ws, w) + ", x = x)");
        mil.named("y", typeText(DType::fp16, ys), std::string(c.relu ? "relu" : "identity") + "(x = " + conv + ")");
        const auto folder = mil.write(root.path(), "Pointwise", typeText(DType::fp16, xs) + " x", {"y"});
        auto want = convRef(shape, x, w, b);
        if (c.relu)
            for (auto& v : want) v = std::max(v, 0.0f);
        for (int threads : {1, 3}) {
            ModelConfiguration configuration;
            configuration.threadCount = threads;
            auto model = Model::load(folder, configuration);
            MultiArray input(xs, MultiArrayDataType::float16);
            input.assign(std::span<const float>(x));
            const auto got = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}})).featureValue("y")->multiArrayValue()->toVector<float>();
            const std::string where = describe(xs) + " → " + describe(ys) + " " + extra + " on " + std::to_string(threads) + " threads";
            EXPECT_EQ(got, h(got)) << where << ": every value a half";
            EXPECT_LE(worstError(got, want, 2e-3, 2e-3), 1.0) << where;
        }
    }
}

std::shared_ptr<Model> loadOnThreads(const std::filesystem::path& folder, int threads) {
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    return Model::load(folder, configuration);
}

// A 1×1 convolution with an fp16 weight gives each position the same bits whatever the
// number of positions it runs over: along one axis its weight is kept in panels of
// outputs (a few positions read them where x lies, many go through x's positions as
// rows), over two axes in rows (a few positions go through tiles of one or two vectors'
// columns); every route sums each output's inputs in one order. Each length's result is
// its first positions of the longest one's, which matches the loops; the bias and a fused
// relu included, every value a half, on one and three threads.
TEST(MLProgramLibraryKernels, PointwiseConvolutionsGiveEachPositionTheSameBitsAtEveryLength) {
    struct Case {
        std::size_t cin, cout;
        bool twoAxes;
        std::vector<std::size_t> lengths;  // the longest last
    };
    const std::vector<Case> cases = {
        {300, 130, false, {1, 5, 9, 12, 13, 40, 130}},
        {40, 70, true, {1, 7, 16, 17, 28, 33, 70, 200}},
    };
    for (const Case& c : cases) {
        const std::size_t longest = c.lengths.back();
        const auto w = h(params(c.cout * c.cin, 91, 0.2f)), b = h(params(c.cout, 92, 0.5f)), all = h(params(c.cin * longest, 93, 1.0f));
        const std::string axes = c.twoAxes ? "[1, " + std::to_string(c.cin) + ", 1, ?]" : "[1, " + std::to_string(c.cin) + ", ?]";
        const std::string out = c.twoAxes ? "[1, " + std::to_string(c.cout) + ", 1, ?]" : "[1, " + std::to_string(c.cout) + ", ?]";
        MilBuilder mil;
        Shape ws{c.cout, c.cin, 1};
        if (c.twoAxes) ws.push_back(1);
        const auto conv = mil.op("tensor<fp16, " + out + ">", "conv(bias = " + mil.weight({c.cout}, b) + ", pad_type = string(\"valid\"), weight = " +
                                                                   mil.weight(ws, w) + ", x = x)");
        mil.named("y", "tensor<fp16, " + out + ">", "relu(x = " + conv + ")");
        TempFolder root;
        const auto folder = mil.write(root.path(), "Positions", "tensor<fp16, " + axes + "> x", {"y"});
        for (int threads : {1, 3}) {
            auto model = loadOnThreads(folder, threads);
            std::vector<float> whole;
            for (auto length = c.lengths.rbegin(); length != c.lengths.rend(); ++length) {
                const std::size_t n = *length;
                std::vector<float> x(c.cin * n);
                for (std::size_t i = 0; i < c.cin; ++i) std::copy_n(all.begin() + static_cast<long>(i * longest), n, x.begin() + static_cast<long>(i * n));
                Shape xs{1, c.cin};
                if (c.twoAxes) xs.push_back(1);
                xs.push_back(n);
                MultiArray input(xs, MultiArrayDataType::float16);
                input.assign(std::span<const float>(x));
                const auto got = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}})).featureValue("y")->multiArrayValue()->toVector<float>();
                const std::string where = describe(xs) + " on " + std::to_string(threads) + " threads";
                ASSERT_EQ(got.size(), c.cout * n) << where;
                EXPECT_EQ(got, h(got)) << where << ": every value a half";
                if (n == longest) {
                    KernelConvCase shape{false, 1, c.cin, c.cout, 1, {n}, {1}, {1}, {1}, {0, 0}, {n}};
                    auto want = h(convRef(shape, x, w, b));
                    for (auto& v : want) v = std::max(v, 0.0f);
                    EXPECT_LE(worstError(got, want, 2e-3, 2e-3), 1.0) << where;
                    whole = got;
                    continue;
                }
                for (std::size_t o = 0; o < c.cout; ++o)
                    for (std::size_t t = 0; t < n; ++t)
                        if (got[o * n + t] != whole[o * longest + t]) {
                            ADD_FAILURE() << where << ": channel " << o << " position " << t << " is " << got[o * n + t] << ", over " << longest
                                          << " positions " << whole[o * longest + t];
                            o = c.cout;
                            break;
                        }
            }
        }
    }
}

// A convolution weight that only small convolutions along one axis read is kept in their
// kernel's layout alone: an input long enough to take another route gets the plain values
// back from it, and both lengths, on one and three threads, match the loops.
TEST(MLProgramLibraryKernels, ConvolutionWeightsKeptInTheirKernelsLayoutAloneServeEveryLength) {
    for (const DType type : {DType::fp32, DType::fp16}) {
        const auto w = h(params(24 * 8 * 3, 94, 0.3f)), b = h(params(24, 95, 0.5f));
        MilBuilder mil;
        const std::string t = type == DType::fp16 ? "fp16" : "fp32";
        mil.named("y", "tensor<" + t + ", [1, 24, ?]>",
                  "conv(bias = " + mil.weight({24}, b, type) + ", groups = int32(2), pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\"), weight = " +
                      mil.weight({24, 8, 3}, w, type) + ", x = x)");
        TempFolder root;
        const auto folder = mil.write(root.path(), "Grouped", "tensor<" + t + ", [1, 16, ?]> x", {"y"});
        for (int threads : {1, 3}) {
            auto model = loadOnThreads(folder, threads);
            // (24 × 8 × 3 multiply-adds a position: 40 within the kernel's reach, 9,000 past it)
            for (const std::size_t n : {40, 9000, 40}) {
                const auto x = h(params(16 * n, 96 + static_cast<unsigned>(n % 7), 1.0f));
                MultiArray input({1, 16, n}, type == DType::fp16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
                input.assign(std::span<const float>(x));
                const auto got = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}})).featureValue("y")->multiArrayValue()->toVector<float>();
                KernelConvCase shape{false, 1, 16, 24, 2, {n}, {3}, {1}, {1}, {1, 1}, {n}};
                auto want = convRef(shape, x, w, b);
                if (type == DType::fp16) want = h(want);
                const double tolerance = type == DType::fp16 ? 2e-3 : 1e-5;
                EXPECT_LE(worstError(got, want, tolerance, tolerance), 1.0) << t << " over " << n << " positions on " << threads << " threads";
            }
        }
    }
}

// The work of a run, which decides whether its threads pay for themselves: a product's
// multiply-adds (rows × inputs × outputs) and its bias, a convolution's (positions ×
// output channels × inputs and taps a channel reads), elementwise ops their elements;
// planned per input shape, so it follows a flexible axis; unknown for a loop.
TEST(MLProgramLibraryKernels, TheWorkOfARunIsItsMultiplyAddsPerInputShape) {
    MilBuilder mil;
    const auto y = mil.op("tensor<fp32, [?, 32]>", "linear(bias = " + mil.weight({32}, params(32, 97, 0.1f), DType::fp32) +
                                                       ", weight = " + mil.weight({32, 64}, params(32 * 64, 98, 0.1f), DType::fp32) + ", x = x)");
    mil.named("z", "tensor<fp32, [1, 8, ?]>",
              "conv(pad_type = string(\"valid\"), weight = " + mil.weight({8, 4, 3}, params(96, 99, 0.1f), DType::fp32) + ", x = c)");
    mil.named("s", "tensor<fp32, [?, 32]>", "sigmoid(x = " + y + ")");
    TempFolder root;
    const auto folder = mil.write(root.path(), "Work", "tensor<fp32, [?, 64]> x, tensor<fp32, [1, 4, ?]> c", {"s", "z"});
    const auto program = Program::load(folder);
    for (const std::size_t rows : {1, 7, 300}) {
        const std::size_t positions = rows + 2;
        const std::size_t products = rows * 64 * 32 + positions * 8 * 4 * 3;
        const std::size_t work = program->runWork({{rows, 64}, {1, 4, positions + 2}});
        EXPECT_GE(work, products) << rows << " rows";
        EXPECT_LE(work, products + 3 * rows * 32) << rows << " rows: the bias and the sigmoid";
    }
    const auto loop = Program::fromText(testing::program("int32 n, tensor<fp32, [2]> x",
                                                         "        int32 zero = const()[name = string(\"zero\"), val = int32(0)];\n"
                                                         "        int32 count, tensor<fp32, [2]> total = while_loop(loop_vars = (zero, x))[name = string(\"w\")]"
                                                         " (int32 i, tensor<fp32, [2]> acc) {\n"
                                                         "            bool go = less(x = i, y = n)[name = string(\"go\")];\n"
                                                         "        } -> (go) (int32 j, tensor<fp32, [2]> sum) {\n"
                                                         "            int32 one = const()[name = string(\"one\"), val = int32(1)];\n"
                                                         "            int32 next = add(x = j, y = one)[name = string(\"next\")];\n"
                                                         "            tensor<fp32, [2]> more = add(x = sum, y = sum)[name = string(\"more\")];\n"
                                                         "        } -> (next, more);",
                                                         "count, total"),
                                        root.path());
    EXPECT_EQ(loop->runWork({{}, {2}}), std::numeric_limits<std::size_t>::max()) << "a loop's work is known only as it runs";
}

// A residual sum that alone reads a linear layer's result, scaled or not by a constant,
// is computed by the layer itself (the threads finish their parts of the product while
// they hold them): its values are the bits of the ops run apart, each fp16 result rounded
// as the program rounds it, for every route of the product (a few rows read the packed
// panels, many rows are split by panels on several threads). A sum whose residual comes
// after the layer, or broadcasts against its result, gives the reference too.
TEST(MLProgramLibraryKernels, ResidualSumsAfterLinearLayersGiveTheBitsOfTheOpsApart) {
    constexpr std::size_t kIn = 130, kOut = 450;
    for (const char* type : {"fp32", "fp16"}) {
        const DType t = std::string(type) == "fp16" ? DType::fp16 : DType::fp32;
        const auto input = t == DType::fp16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32;
        TempFolder root;
        const auto w = params(kIn * kOut, 81, 0.3f), bias = params(kOut, 82, 0.5f);
        MilBuilder b;
        const std::string Y = tt(type, "[?, " + std::to_string(kOut) + "]");
        const std::string scale = t == DType::fp16 ? "fp16(0x1.334p-2)" : "fp32(0x1.334p-2)";  // 0.30005: not exact in products
        const auto weight = b.weight({kOut, kIn}, w, t), again = b.weight({kOut, kIn}, w, t), bb = b.weight({kOut}, bias, t);
        // Fused: x0 + 0.30005 · linear(h), and linear(h) + x0.
        const auto p1 = b.op(Y, "linear(bias = " + bb + ", weight = " + weight + ", x = h)");
        b.named("scaled", Y, "add(x = x0, y = " + b.op(Y, "mul(x = " + p1 + ", y = " + scale + ")") + ")");
        b.named("plain", Y, "add(x = " + b.op(Y, "linear(weight = " + weight + ", x = h)") + ", y = x0)");
        // The same ops with the product read twice: run apart.
        const auto p2 = b.named("product", Y, "linear(bias = " + bb + ", weight = " + again + ", x = h)");
        b.named("apart", Y, "add(x = x0, y = " + b.op(Y, "mul(x = " + p2 + ", y = " + scale + ")") + ")");
        // A residual computed after the layer, and one that broadcasts (a row of kOut).
        const auto p3 = b.op(Y, "linear(weight = " + weight + ", x = h)");
        const auto later = b.op(Y, "relu(x = x0)");
        b.named("later", Y, "add(x = " + p3 + ", y = " + later + ")");
        b.named("row", Y, "add(x = " + b.op(Y, "linear(weight = " + weight + ", x = h)") + ", y = r)");
        const auto folder = b.write(root.path(), "Residual",
                                    tt(type, "[?, " + std::to_string(kIn) + "]") + " h, " + Y + " x0, " + tt(type, "[1, " + std::to_string(kOut) + "]") + " r",
                                    {"scaled", "plain", "product", "apart", "later", "row"});
        for (int threads : {1, 4}) {
            ModelConfiguration configuration;
            configuration.threadCount = threads;
            auto model = Model::load(folder, configuration);
            for (std::size_t rows : {1u, 3u, 130u}) {
                const auto hv = params(rows * kIn, static_cast<unsigned>(rows) + 90, 1.0f), x0 = params(rows * kOut, static_cast<unsigned>(rows) + 91, 1.0f);
                const auto rv = params(kOut, 93, 1.0f);
                MultiArray hm({rows, kIn}, input), xm({rows, kOut}, input), rm({1, kOut}, input);
                hm.assign(std::span<const float>(hv));
                xm.assign(std::span<const float>(x0));
                rm.assign(std::span<const float>(rv));
                const auto out = model->prediction(DictionaryFeatureProvider({{"h", FeatureValue(hm)}, {"x0", FeatureValue(xm)}, {"r", FeatureValue(rm)}}));
                auto got = [&](const char* name) { return out.featureValue(name)->multiArrayValue()->toVector<float>(); };
                const std::string where = std::string(type) + ", " + std::to_string(rows) + " rows, " + std::to_string(threads) + " threads";
                EXPECT_EQ(got("scaled"), got("apart")) << where;
                // The references, rounded as each op rounds.
                auto round = [&](std::vector<float> v) { return t == DType::fp16 ? h(v) : v; };
                const auto xr = round(x0), hr = round(hv), rr = round(rv);
                const auto bare = round(linearRef(hr, rows, w, kIn, kOut, nullptr));
                const double tolerance = t == DType::fp16 ? 2e-3 : 1e-5;
                std::vector<float> plain(bare.size()), later(bare.size()), row(bare.size());
                for (std::size_t i = 0; i < bare.size(); ++i) {
                    plain[i] = bare[i] + xr[i];
                    later[i] = bare[i] + std::max(xr[i], 0.0f);
                    row[i] = bare[i] + rr[i % kOut];
                }
                EXPECT_LE(worstError(got("plain"), round(plain), tolerance, tolerance), 1.0) << where;
                EXPECT_LE(worstError(got("later"), round(later), tolerance, tolerance), 1.0) << where;
                EXPECT_LE(worstError(got("row"), round(row), tolerance, tolerance), 1.0) << where;
                if (t == DType::fp16)
                    for (const char* name : {"scaled", "plain", "later", "row"}) {
                        const auto v = got(name);
                        EXPECT_EQ(v, h(v)) << where << ": " << name << " all halves";
                    }
            }
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram

#include "Platform/ML/MLProgram/Kernels/Threads.h"

namespace platform::ml::mlprogram {
namespace {

// A prediction gets the configured threads, never more than the machine has, and
// predictions running together share the cores instead of each taking them all.
TEST(MLProgramLibraryKernels, ThreadBudgetsFollowTheConfigurationAndShareTheMachine) {
    const int cores = kernels::machineThreads();
    EXPECT_EQ(kernels::threadBudget(), 1) << "outside any prediction";
    {
        const kernels::ThreadScope one(1);
        EXPECT_EQ(kernels::threadBudget(), 1);
    }
    {
        const kernels::ThreadScope all(0);
        EXPECT_EQ(kernels::threadBudget(), cores);
        int other = 0;
        std::thread([&] {
            const kernels::ThreadScope second(0);
            other = kernels::threadBudget();
        }).join();
        EXPECT_EQ(other, std::max(1, cores / 2)) << "a second prediction while one runs";
        const kernels::ThreadScope many(cores * 4);
        EXPECT_LE(kernels::threadBudget(), cores);
    }
    EXPECT_EQ(kernels::threadBudget(), 1);
}

}  // namespace
}  // namespace platform::ml::mlprogram

namespace platform::ml::mlprogram {
namespace {

// A team is the whole budget or the calling thread alone, and a split covers every
// index exactly once, in order, whatever the team.
TEST(MLProgramLibraryKernels, TeamsAreAllOrOneAndRangesCoverEveryIndexOnce) {
    const kernels::ThreadScope scope(4);
    const int budget = kernels::threadBudget();
    EXPECT_EQ(kernels::teamFor(budget * 100LL - 1, 100), 1);
    EXPECT_EQ(kernels::teamFor(budget * 100LL, 100), budget);
    EXPECT_EQ(kernels::teamFor(0, 100), 1);
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{1001}}) {
        std::vector<int> seen(count, 0);
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::mutex m;
        kernels::forRanges(count, 100, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) ++seen[i];
            const std::lock_guard lock(m);
            runs.emplace_back(first, last);
        });
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(count)) << count;
        if (count >= static_cast<std::size_t>(budget) * 100) {
            // Split for the whole team, into runs worth a quarter of a thread or more.
            EXPECT_GE(runs.size(), static_cast<std::size_t>(budget)) << count;
            for (const auto& [first, last] : runs) EXPECT_GE(last - first, 25u) << count;
        }
    }
    // A failure inside a run reaches the caller once, after every run ended.
    EXPECT_THROW(kernels::forRanges(100000, 100, [](std::size_t first, std::size_t) {
                     if (first == 0) throw std::runtime_error("first run");
                 }),
                 std::runtime_error);
}

// The elementwise, normalisation, softmax and copying ops split large tensors among the
// prediction's threads: a broadcast add, layer norm, gelu, softmax along a strided axis, a
// transpose, a stepped slice and a reflecting pad give the same bits on one thread as on
// four.
TEST(MLProgramLibraryKernels, SplitElementwiseOpsGiveTheBitsOfOneThread) {
    constexpr std::size_t kBatch = 3, kRows = 97, kCols = 300;  // 87,300 halves: a team on two cores or more
    TempFolder root;
    MilBuilder b;
    const std::string X = tt("fp16", "[3, 97, 300]"), T = tt("fp16", "[3, 300, 97]");
    const auto biased = b.op(X, "add(x = x, y = " + b.weight({kCols}, params(kCols, 41, 1.0f)) + ")");
    const auto normed = b.op(X, "layer_norm(axes = " + intsLiteral({-1}) + ", beta = " + b.weight({kCols}, params(kCols, 42, 0.5f)) +
                                    ", epsilon = " + half(1e-5f) + ", gamma = " + b.weight({kCols}, params(kCols, 43, 1.0f)) +
                                    ", x = " + biased + ")");
    const auto act = b.op(X, "gelu(mode = " + str("TANH_APPROXIMATION") + ", x = " + normed + ")");
    b.named("soft", X, "softmax(axis = int32(1), x = " + act + ")");
    const auto turned = b.named("turned", T, "transpose(perm = " + intsLiteral({0, 2, 1}) + ", x = " + act + ")");
    b.named("sliced", tt("fp16", "[3, 96, 300]"),
            "slice_by_index(begin = " + intsLiteral({0, 1, 0}) + ", end = " + intsLiteral({3, 97, 300}) + ", x = " + act + ")");
    b.named("stepped", tt("fp16", "[3, 150, 49]"),
            "slice_by_index(begin = " + intsLiteral({0, 0, 0}) + ", end = " + intsLiteral({3, 300, 97}) + ", stride = " +
                intsLiteral({1, 2, 2}) + ", x = " + turned + ")");
    b.named("padded", tt("fp16", "[3, 305, 99]"),
            "pad(mode = " + str("reflect") + ", pad = " + intsLiteral({0, 0, 2, 3, 1, 1}) + ", x = " + turned + ")");
    const auto product = b.named("product", X, "mul(x = " + normed + ", y = x)");
    const auto swished = b.op(X, "silu(x = " + product + ")");
    // (a pointwise convolution over the 97 rows as channels: a product, then its bias)
    const auto mixed = b.op(tt("fp16", "[3, 50, 300]"), "conv(bias = " + b.weight({50}, params(50, 45, 1.0f)) + ", weight = " +
                                                         b.weight({50, kRows, 1}, params(50 * kRows, 46, 0.2f)) + ", x = " + product + ")");
    b.named("mixed32", tt("fp32", "[3, 50, 300]"), "cast(dtype = " + str("fp32") + ", x = " + mixed + ")");
    // Each op's threads round their own parts of its fp16 result: read in single
    // precision, every value is a half.
    const std::string F = tt("fp32", "[3, 97, 300]");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"biased32", biased}, {"normed32", normed}, {"product32", product}, {"swished32", swished}})
        b.named(name, F, "cast(dtype = " + str("fp32") + ", x = " + value + ")");
    const std::vector<std::string> outputs{"soft", "turned", "sliced", "stepped", "padded", "product", "biased32", "normed32", "product32", "swished32", "mixed32"};
    const auto folder = b.write(root.path(), "Wide", X + " x", outputs);
    const auto x = params(kBatch * kRows * kCols, 44, 1.0f);
    MultiArray input({kBatch, kRows, kCols}, MultiArrayDataType::float32);
    input.assign(std::span<const float>(x));
    std::map<int, std::map<std::string, std::vector<float>>> got;
    for (int threads : {1, 4}) {
        ModelConfiguration configuration;
        configuration.threadCount = threads;
        auto model = Model::load(folder, configuration);
        const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}}));
        for (const auto& name : outputs) got[threads][name] = out.featureValue(name)->multiArrayValue()->toVector<float>();
    }
    for (const auto& name : outputs) EXPECT_EQ(got[1][name], got[4][name]) << name;
    for (int threads : {1, 4})
        for (const char* name : {"biased32", "normed32", "product32", "swished32", "mixed32"}) EXPECT_EQ(got[threads][name], h(got[threads][name])) << name;
    // The slices start where they should: past the first row, and every second row and
    // column of the transpose.
    const auto& turned4 = got[4]["turned"];
    EXPECT_EQ(got[4]["sliced"][(1 * 96 + 4) * 300 + 7], turned4[(1 * 300 + 7) * 97 + 5]);
    EXPECT_EQ(got[4]["stepped"][(2 * 150 + 1) * 49 + 3], turned4[(2 * 300 + 2) * 97 + 6]);
    // The rows sit two further down and the columns one further right; the rows and
    // columns added reflect those inside the edges (row 304 is row 296, column 0 column 1).
    const auto& padded4 = got[4]["padded"];
    EXPECT_EQ(padded4[(1 * 305 + 9) * 99 + 6], turned4[(1 * 300 + 7) * 97 + 5]);
    EXPECT_EQ(padded4[(1 * 305 + 0) * 99 + 6], turned4[(1 * 300 + 2) * 97 + 5]);
    EXPECT_EQ(padded4[(2 * 305 + 304) * 99 + 0], turned4[(2 * 300 + 296) * 97 + 1]);
}

}  // namespace
}  // namespace platform::ml::mlprogram
