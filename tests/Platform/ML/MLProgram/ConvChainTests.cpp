// A convolution whose output channels each read one input channel, followed by the
// depthwise convolution that alone reads its result, runs as one chain that never writes
// that result out. The chain must give the same bits as the two convolutions run apart:
// through the kernels directly (each width of vectors, one thread and four), and in
// programs, where returning the first's result (or reading it elsewhere) keeps the two
// apart. Shapes the chain's kernel does not take still run, and errors name the op that
// made them.
#include "Platform/ML/MLProgram/Half.h"
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// Where two results first differ in their bits (-1: nowhere; their size when one is shorter).
std::ptrdiff_t firstDifference(const std::vector<float>& got, const std::vector<float>& want) {
    for (std::size_t e = 0; e < std::min(got.size(), want.size()); ++e)
        if (std::bit_cast<std::uint32_t>(got[e]) != std::bit_cast<std::uint32_t>(want[e])) return static_cast<std::ptrdiff_t>(e);
    return got.size() == want.size() ? -1 : static_cast<std::ptrdiff_t>(std::min(got.size(), want.size()));
}

// One convolution of a chain over an input of h × w: kernel k, stride s, padding p on
// every side.
struct ChainStage {
    std::int64_t k, s, p, dilation;
    bool bias;
    kernels::Activation activation;
};

kernels::ConvProblem chainProblem(std::int64_t n, std::int64_t cin, std::int64_t cout, std::int64_t h, std::int64_t w, const ChainStage& c,
                                  bool roundHalves) {
    kernels::ConvProblem p;
    p.n = n;
    p.cin = cin;
    p.cout = cout;
    p.groups = cin;
    p.in = {h, w};
    p.kernel = {c.k, c.k};
    p.strides = {c.s, c.s};
    p.dilations = {c.dilation, c.dilation};
    p.padBefore = {c.p, c.p};
    p.padAfter = {c.p, c.p};
    const std::int64_t extent = (c.k - 1) * c.dilation + 1;
    p.out = {(h + 2 * c.p - extent) / c.s + 1, (w + 2 * c.p - extent) / c.s + 1};
    p.bias = c.bias;
    p.activation = c.activation;
    p.roundHalves = roundHalves;
    return p;
}

TEST(MLProgramConvChain, TheChainGivesTheBitsOfItsTwoConvolutionsRunApart) {
    using A = kernels::Activation;
    struct Case {
        const char* name;
        std::int64_t n, cin, cout, h, w;
        ChainStage first, second;
        bool halves;  // each result rounded to halves, as fp16 values are
    };
    const std::vector<Case> cases = {
        {"one channel to 12, both stride 2 (a front end), halves", 1, 1, 12, 37, 83, {3, 2, 1, 1, true, A::relu}, {3, 2, 1, 1, true, A::none}, true},
        {"one channel to 6 (a block of four and two alone), stride 1", 1, 1, 6, 9, 40, {3, 1, 0, 1, false, A::relu}, {3, 1, 1, 1, false, A::relu}, false},
        {"depthwise into depthwise, two items, dilation 2, stride 3", 2, 5, 5, 23, 31, {3, 1, 2, 2, true, A::tanh}, {3, 3, 1, 1, true, A::none}, true},
        {"two channels to five each, a 5×5 second", 1, 2, 10, 19, 45, {3, 2, 1, 1, false, A::relu}, {5, 2, 2, 1, true, A::none}, false},
        {"one row and column", 1, 1, 4, 1, 1, {3, 1, 1, 1, true, A::relu}, {3, 1, 1, 1, true, A::none}, true},
        // A stride-2 second reads the first's rows split into their even and odd samples,
        // with zeros where its padding falls: a first whose activation is not zero at zero
        // (its rows of 31, one more even sample than odd ones, a block of four and two alone),
        // rows of 77 whose samples end part way through a vector (no padding in the second),
        // and rows of 9 read by a 5×5 second padded by 3 (the even samples in the second phase).
        {"a sigmoid first, rows of 31, a block of four and two alone", 1, 1, 6, 29, 61, {3, 2, 1, 1, true, A::sigmoid}, {3, 2, 1, 1, true, A::none}, true},
        {"rows of 77, the second unpadded", 1, 1, 4, 10, 153, {3, 2, 1, 1, true, A::relu}, {3, 2, 0, 1, false, A::relu}, false},
        {"rows of 9, a 5×5 second padded by 3", 1, 1, 4, 14, 17, {3, 2, 1, 1, true, A::relu}, {5, 2, 3, 1, true, A::none}, true},
        // Enough work for a team of four.
        {"one channel to 64, 200 × 128", 1, 1, 64, 200, 128, {3, 2, 1, 1, true, A::relu}, {3, 2, 1, 1, true, A::none}, true},
    };
    std::uint32_t seed = 3;
    for (const Case& c : cases) {
        const auto p = chainProblem(c.n, c.cin, c.cout, c.h, c.w, c.first, c.halves);
        const auto d = chainProblem(c.n, c.cout, c.cout, p.out[0], p.out[1], c.second, c.halves);
        const auto x = sequence(static_cast<std::size_t>(c.n * c.cin * c.h * c.w), seed++, c.halves);
        const auto w = sequence(static_cast<std::size_t>(c.cout * c.first.k * c.first.k), seed++), b = sequence(static_cast<std::size_t>(c.cout), seed++);
        const auto dw = sequence(static_cast<std::size_t>(c.cout * c.second.k * c.second.k), seed++), db = sequence(static_cast<std::size_t>(c.cout), seed++);
        const float* bias = c.first.bias ? b.data() : nullptr;
        const float* depthwiseBias = c.second.bias ? db.data() : nullptr;
        for (const auto widest : {kernels::Vectors::none, kernels::Vectors::avx2, kernels::Vectors::avx512})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(c.name) + ", vectors " + std::to_string(static_cast<int>(widest)) + ", threads " + std::to_string(threads));
                const kernels::ThreadScope scope(threads);
                std::vector<float> between(static_cast<std::size_t>(c.n * c.cout * p.out[0] * p.out[1]));
                std::vector<float> apart(static_cast<std::size_t>(c.n * c.cout * d.out[0] * d.out[1])), chained(apart.size(), std::nanf(""));
                ASSERT_TRUE(kernels::convolutionPlanes(p, x.data(), w.data(), bias, between.data(), widest));
                ASSERT_TRUE(kernels::convolutionPlanes(d, between.data(), dw.data(), depthwiseBias, apart.data(), widest));
                ASSERT_TRUE(kernels::convolutionPlaneChain(p, x.data(), w.data(), bias, d, dw.data(), depthwiseBias, chained.data(), widest));
                EXPECT_EQ(firstDifference(chained, apart), -1);
            }
    }
}

// A second convolution that is not depthwise over the first's result, or does not fit
// it, is left to the two kernels apart, with nothing written.
TEST(MLProgramConvChain, ConvolutionsThatDoNotChainAreDeclined) {
    const ChainStage stage{3, 1, 1, 1, false, kernels::Activation::none};
    const auto p = chainProblem(1, 1, 4, 6, 6, stage, false);
    const std::vector<float> x(36, 1.0f), w(72, 1.0f);
    std::vector<float> y(288, -3.0f);
    auto twoPerChannel = chainProblem(1, 4, 8, 6, 6, stage, false);
    EXPECT_FALSE(kernels::convolutionPlaneChain(p, x.data(), w.data(), nullptr, twoPerChannel, w.data(), nullptr, y.data()));
    auto otherChannels = chainProblem(1, 2, 2, 6, 6, stage, false);
    EXPECT_FALSE(kernels::convolutionPlaneChain(p, x.data(), w.data(), nullptr, otherChannels, w.data(), nullptr, y.data()));
    auto otherSize = chainProblem(1, 4, 4, 5, 6, stage, false);
    EXPECT_FALSE(kernels::convolutionPlaneChain(p, x.data(), w.data(), nullptr, otherSize, w.data(), nullptr, y.data()));
    auto transposed = chainProblem(1, 4, 4, 6, 6, stage, false);
    transposed.transposed = true;
    EXPECT_FALSE(kernels::convolutionPlaneChain(p, x.data(), w.data(), nullptr, transposed, w.data(), nullptr, y.data()));
    EXPECT_EQ(y, std::vector<float>(288, -3.0f));
}

// A program: x [n, cin, h, w] → conv (cin groups, to cout channels, relu) → a → depthwise
// conv → y, its weights and biases given as inputs.
struct ChainProgram {
    const char* name;
    DType type;
    std::size_t n, cin, cout, h, w;
    std::size_t k1, s1, p1, k2, s2, p2;
    bool bias, firstRelu, secondRelu;

    static std::size_t extent(std::size_t in, std::size_t k, std::size_t s, std::size_t p) { return (in + 2 * p - k) / s + 1; }
    Shape between() const { return {n, cout, extent(h, k1, s1, p1), extent(w, k1, s1, p1)}; }
    Shape result() const {
        const Shape a = between();
        return {n, cout, extent(a[2], k2, s2, p2), extent(a[3], k2, s2, p2)};
    }
    std::vector<Shape> inputShapes() const { return {{n, cin, h, w}, {cout, 1, k1, k1}, {cout}, {cout, 1, k2, k2}, {cout}}; }
    std::string params() const {
        const auto shapes = inputShapes();
        return typeText(type, shapes[0]) + " x, " + typeText(type, shapes[1]) + " w1, " + typeText(type, shapes[2]) + " b1, " + typeText(type, shapes[3]) +
               " w2, " + typeText(type, shapes[4]) + " b2";
    }
    static std::string pads(std::size_t s, std::size_t p) {
        const std::string pp = std::to_string(p), ss = std::to_string(s);
        return "pad = tensor<int32, [4]>([" + pp + ", " + pp + ", " + pp + ", " + pp + "]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([" + ss +
               ", " + ss + "])";
    }
    // Line 4 the first conv, 5 its relu (when there is one), then the depthwise conv and
    // its relu; `more` after them.
    std::string body(const std::string& more = "") const {
        const std::string A = typeText(type, between()), Y = typeText(type, result());
        std::string text = "    " + A + (firstRelu ? " p" : " a") + " = conv(" + std::string(bias ? "bias = b1, " : "") + "groups = int32(" + std::to_string(cin) +
                           "), " + pads(s1, p1) + ", weight = w1, x = x)[name = string(\"p\")];\n";
        if (firstRelu) text += "    " + A + " a = relu(x = p)[name = string(\"a\")];\n";
        text += "    " + Y + (secondRelu ? " q" : " y") + " = conv(" + std::string(bias ? "bias = b2, " : "") + "groups = int32(" + std::to_string(cout) + "), " +
                pads(s2, p2) + ", weight = w2, x = a)[name = string(\"q\")];\n";
        if (secondRelu) text += "    " + Y + " y = relu(x = q)[name = string(\"y\")];\n";
        return text + more;
    }
    TensorMap inputs(unsigned seed) const {
        const auto shapes = inputShapes();
        return {{"x", numbers(type, shapes[0], seed)}, {"w1", numbers(type, shapes[1], seed + 1)}, {"b1", numbers(type, shapes[2], seed + 2)},
                {"w2", numbers(type, shapes[3], seed + 3)}, {"b2", numbers(type, shapes[4], seed + 4)}};
    }
};

// Fused (only y returned) against apart (a returned too): the same bits of y, on one
// thread and four, and the fused program's arena holds no room for a.
TEST(MLProgramConvChain, FusedChainsInProgramsGiveTheBitsOfTheOpsRunApart) {
    const std::vector<ChainProgram> cases = {
        {"front end, fp16, both stride 2", DType::fp16, 1, 1, 12, 37, 29, 3, 2, 1, 3, 2, 1, true, true, false},
        {"front end, fp32, stride 1, no bias", DType::fp32, 1, 1, 8, 15, 21, 3, 1, 1, 3, 1, 1, false, true, true},
        {"depthwise into depthwise, fp16, two items, stride 1 then 2", DType::fp16, 2, 6, 6, 19, 33, 3, 1, 1, 3, 2, 1, true, false, true},
        {"two channels to five each, fp32, a 5×5 second", DType::fp32, 1, 2, 10, 23, 41, 3, 2, 1, 5, 2, 2, true, true, false},
        {"one channel to 64, fp16, enough for four threads", DType::fp16, 1, 1, 64, 200, 128, 3, 2, 1, 3, 2, 1, true, true, false},
        // The first's output ends before its input does (no padding after it): its kernel
        // leaves the shape to the ops' own loops, and so does the chain.
        {"the first's last input row unread, fp16", DType::fp16, 1, 1, 4, 10, 12, 3, 2, 0, 3, 1, 1, true, true, false},
    };
    unsigned seed = 40;
    for (const ChainProgram& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const auto fused = Program::fromText(program(c.params(), c.body(), "y"), root.path());
        const auto apart = Program::fromText(program(c.params(), c.body(), "y, a"), root.path());
        // (fp16 values are held as floats)
        EXPECT_LE(fused->arenaBytes(c.inputShapes()) + elementCount(c.between()) * sizeof(float), apart->arenaBytes(c.inputShapes()));
        const TensorMap inputs = c.inputs(seed);
        seed += 5;
        for (const int threads : {1, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const kernels::ThreadScope scope(threads);
            const auto want = apart->run(inputs), got = fused->run(inputs);
            ASSERT_EQ(got.at("y").shape, c.result());
            EXPECT_EQ(firstDifference(valuesOf(got.at("y")), valuesOf(want.at("y"))), -1);
            if (c.type == DType::fp16) {
                for (float v : valuesOf(got.at("y"))) ASSERT_EQ(v, roundToHalf(v)) << "an fp16 result holds halves";
            }
        }
    }
}

// The first's result read by another op as well: the two stay apart, and both readers see it.
TEST(MLProgramConvChain, AResultWithASecondReaderIsKeptAndRead) {
    const ChainProgram c{"", DType::fp16, 1, 1, 8, 21, 17, 3, 2, 1, 3, 1, 1, true, true, false};
    TempFolder root;
    const std::string twice = "    " + typeText(c.type, c.between()) + " z = add(x = a, y = a)[name = string(\"z\")];\n";
    const auto both = Program::fromText(program(c.params(), c.body(twice), "y, z"), root.path());
    const auto apart = Program::fromText(program(c.params(), c.body(), "y, a"), root.path());
    const TensorMap inputs = c.inputs(7);
    const auto got = both->run(inputs), want = apart->run(inputs);
    EXPECT_EQ(firstDifference(valuesOf(got.at("y")), valuesOf(want.at("y"))), -1);
    auto doubled = valuesOf(want.at("a"));
    for (float& v : doubled) v *= 2.0f;
    EXPECT_EQ(firstDifference(valuesOf(got.at("z")), doubled), -1);
}

// Each op of a chain reports its own faults, at its own line, as it would alone.
TEST(MLProgramConvChain, FaultsNameTheOpOfTheChainThatHasThem) {
    const ChainProgram c{"", DType::fp32, 1, 1, 4, 9, 9, 3, 1, 1, 3, 1, 1, true, true, false};
    auto failure = [](const std::string& params, const std::string& body) -> std::string {
        TempFolder root;
        try {
            Program::fromText(program(params, body, "y"), root.path());
        } catch (const ProgramError& e) {
            return e.what();
        }
        return "";
    };
    // x with two channels: the first conv (one group) reads one channel per output.
    ChainProgram twoChannels = c;
    twoChannels.cin = 2;
    std::string params = twoChannels.params();
    std::string body = c.body();
    EXPECT_EQ(failure(params, body), "op 'conv' in function 'main' at line 4: weight [4, 1, 3, 3] does not match x [1, 2, 9, 9] with groups 1");
    // The depthwise conv's bias of the wrong size.
    params = c.params();
    params.replace(params.rfind("[4]> b2"), 7, "[3]> b2");
    EXPECT_EQ(failure(params, body), "op 'conv' in function 'main' at line 6: bias [3] does not match 4 output channels");
    // The first's result declared with a shape it does not have.
    body = c.body();
    body.replace(body.find("[1, 4, 9, 9]> p"), 15, "[1, 4, 9, 8]> p");
    body.replace(body.find("[1, 4, 9, 9]> a"), 15, "[1, 4, 9, 8]> a");
    EXPECT_EQ(failure(c.params(), body),
              "op 'conv' in function 'main' at line 4: result 'a' is tensor<fp32, [1, 4, 9, 9]>, the program declares tensor<fp32, [1, 4, 9, 8]>");
    // And the depthwise conv's.
    body = c.body();
    body.replace(body.find("[1, 4, 9, 9]> y"), 15, "[1, 4, 8, 9]> y");
    EXPECT_EQ(failure(c.params(), body),
              "op 'conv' in function 'main' at line 6: result 'y' is tensor<fp32, [1, 4, 9, 9]>, the program declares tensor<fp32, [1, 4, 8, 9]>");
}

}  // namespace
}  // namespace platform::ml::mlprogram
