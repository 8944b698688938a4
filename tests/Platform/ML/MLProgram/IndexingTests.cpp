// Creation and index ops (fill, range_1d, tile, band_part, cumsum, one_hot, topk, argsort,
// slice_update, gather_nd, scatter family) against plain reference loops.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// The load error of a one-statement program (empty when it loads).
std::string loadError(const std::string& params, const std::string& statement, const std::string& outputs, const std::string& opset) {
    // Builds a one-statement program, indenting the statement four spaces, and loads it from a
    // temporary folder. Any ProgramError must be of kind invalidProgram; the message is returned
    // even when the kind check fails. Other exceptions are not caught. An empty result never
    // contains a non-empty expected message, so a program that loads makes the caller's HasSubstr
    // check fail.
    try {
        // The folder stays alive only for the load, which is all this helper needs.
        TempFolder folder;
        (void)Program::fromText(program(params, "    " + statement, outputs, opset), folder.path());
        return "";
    } catch (const ProgramError& e) {
        // A load error of any other kind is reported here, but its text is still handed back for
        // the message check.
        EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram) << e.what();
        return e.what();
    }
}

// Each case declares an fp16 [2, 3] input x. Only the fill_like cases read it, so their output
// shape comes from x while the output type comes from the value or the default.
TEST(MLProgramIndexing, FillAndRangeMakeTensors) {
    // out is the declared output type text, call the op expression, and opset the version the
    // program is built for. values holds the expected elements as floats, whatever the dtype.
    struct Case {
        const char* name;
        std::string out, call, opset;
        DType type;
        Shape shape;
        std::vector<float> values;
    };
    // Range lengths are ceil((end - start) / step). (11 - 1) / 3 ≈ 3.33 gives 4 values, (10 - 1) /
    // 3 = 3 gives 3 with 10 left out, and (-2 - 4) / -2 = 3 gives 4, 2, 0. The fractional case
    // expects 4 values written as i * step rather than running sums. Fp16 expectations pass
    // through toHalf where the literal is not exact.
    const std::vector<Case> cases = {
        {"fill default", "tensor<fp32, [2, 2]>", "fill(shape = tensor<int32, [2]>([2, 2]))", "ios15", DType::fp32, {2, 2}, {0, 0, 0, 0}},
        {"fill int32", "tensor<int32, [3]>", "fill(shape = tensor<int32, [1]>([3]), value = int32(-7))", "ios15", DType::int32, {3}, {-7, -7, -7}},
        {"fill fp16 rounds", "tensor<fp16, [1, 2]>", "fill(shape = tensor<int32, [2]>([1, 2]), value = fp16(0.1))", "ios15", DType::fp16, {1, 2},
         {toHalf(0.1f), toHalf(0.1f)}},
        {"fill bool", "tensor<bool, [2]>", "fill(shape = tensor<int32, [1]>([2]), value = bool(true))", "ios15", DType::boolean, {2}, {1, 1}},
        {"fill empty", "tensor<fp32, [0, 3]>", "fill(shape = tensor<int32, [2]>([0, 3]), value = fp32(1))", "ios15", DType::fp32, {0, 3}, {}},
        {"fill_like takes the value's type", "tensor<int32, [2, 3]>", "fill_like(ref_tensor = x, value = int32(4))", "ios16", DType::int32, {2, 3},
         std::vector<float>(6, 4)},
        {"fill_like default", "tensor<fp32, [2, 3]>", "fill_like(ref_tensor = x)", "ios16", DType::fp32, {2, 3}, std::vector<float>(6, 0)},
        {"range int", "tensor<int32, [4]>", "range_1d(end = int32(11), start = int32(1), step = int32(3))", "ios15", DType::int32, {4}, {1, 4, 7, 10}},
        {"range int, end excluded", "tensor<int32, [3]>", "range_1d(end = int32(10), start = int32(1), step = int32(3))", "ios15", DType::int32, {3}, {1, 4, 7}},
        {"range int descending", "tensor<int32, [3]>", "range_1d(end = int32(-2), start = int32(4), step = int32(-2))", "ios15", DType::int32, {3}, {4, 2, 0}},
        {"range empty", "tensor<int32, [0]>", "range_1d(end = int32(0), start = int32(5), step = int32(1))", "ios15", DType::int32, {0}, {}},
        {"range fractional", "tensor<fp32, [4]>", "range_1d(end = fp32(1), start = fp32(0), step = fp32(0.3))", "ios15", DType::fp32, {4},
         {0.0f, 0.3f, 2 * 0.3f, 3 * 0.3f}},
        {"range fp16", "tensor<fp16, [3]>", "range_1d(end = fp16(1.5), start = fp16(0.25), step = fp16(0.5))", "ios15", DType::fp16, {3},
         {0.25f, 0.75f, 1.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seed 1 fixes the contents of x, so runs repeat exactly.
        const Tensor y = run1("tensor<fp16, [2, 3]> x", c.out, c.call, {{"x", numbers(DType::fp16, {2, 3}, 1)}}, c.opset);
        EXPECT_EQ(y.dtype, c.type);
        EXPECT_EQ(y.shape, c.shape);
        // numbersOf turns every dtype into floats, with bool as 1 or 0, so one vector comparison
        // covers all cases, and also checks the element count.
        EXPECT_EQ(numbersOf(y), c.values);
    }
}

TEST(MLProgramIndexing, TileAndBandPartFollowTheirIndexRules) {
    struct TileCase {
        DType type;
        Shape x;
        std::vector<std::size_t> reps;
    };
    // The last case repeats every dimension once, so the output must equal x.
    const std::vector<TileCase> tiles = {
        {DType::fp32, {3}, {2}}, {DType::fp16, {2, 3}, {2, 1}}, {DType::int32, {2, 3}, {1, 3}}, {DType::boolean, {2, 1, 2}, {2, 3, 2}}, {DType::fp32, {1, 2}, {1, 1}},
    };
    // One seed counter serves both loops, so each input tensor in this test gets its own values.
    unsigned seed = 1;
    for (const auto& c : tiles) {
        // The output shape is each input dimension times its repeat, and the reps literal is built
        // in the same pass. For x [2, 3] with reps [2, 1] the output is [4, 3] and the text is "2,
        // 1".
        Shape out = c.x;
        std::string reps;
        for (std::size_t d = 0; d < out.size(); ++d) {
            out[d] *= c.reps[d];
            reps += (d ? ", " : "") + std::to_string(c.reps[d]);
        }
        SCOPED_TRACE("tile " + dims(c.x) + " by [" + reps + "]");
        const Tensor x = numbers(c.type, c.x, seed++);
        const Tensor y = run1(typeText(c.type, c.x) + " x", typeText(c.type, out),
                              "tile(reps = tensor<int32, [" + std::to_string(c.x.size()) + "]>([" + reps + "]), x = x)", {{"x", x}});
        ASSERT_EQ(y.shape, out);
        // In the reference, each output coordinate taken modulo the input dimension gives its
        // source. Output (3, 2) of [4, 3] from x [2, 3] reads x (1, 2).
        for (std::size_t k = 0; k < y.count(); ++k) {
            auto at = coords(k, out);
            for (std::size_t d = 0; d < at.size(); ++d) at[d] %= c.x[d];
            EXPECT_EQ(numbersOf(y)[k], numbersOf(x)[offset(at, c.x)]) << k;
        }
    }

    // A negative lower or upper keeps everything on that side of the diagonal.
    struct BandCase {
        DType type;
        Shape x;
        int lower, upper;
    };
    const std::vector<BandCase> bands = {
        {DType::fp32, {4, 5}, -1, -1}, {DType::fp16, {2, 4, 4}, -1, 0}, {DType::fp32, {2, 4, 4}, 0, -1}, {DType::int32, {3, 5}, 1, 2},
        {DType::fp32, {5, 3}, 0, 0},   {DType::boolean, {2, 3, 3}, 2, 0},
    };
    for (const auto& c : bands) {
        SCOPED_TRACE("band_part " + dims(c.x) + " " + std::to_string(c.lower) + " " + std::to_string(c.upper));
        const Tensor x = numbers(c.type, c.x, seed++, true);
        const Tensor y = run1(typeText(c.type, c.x) + " x", typeText(c.type, c.x),
                              "band_part(lower = int32(" + std::to_string(c.lower) + "), upper = int32(" + std::to_string(c.upper) + "), x = x)",
                              {{"x", x}});
        for (std::size_t k = 0; k < y.count(); ++k) {
            const auto at = coords(k, c.x);
            // m and n are the row and column in the last two dimensions. Any leading dimensions
            // act as a batch, and every matrix in it gets the same mask.
            const long m = static_cast<long>(at[at.size() - 2]), n = static_cast<long>(at.back());
            // Element (m, n) is kept when it lies at most lower rows below the diagonal and at
            // most upper columns above it. With lower 1 and upper 2 on [3, 5], (2, 0) is dropped
            // because m - n = 2, (0, 2) is kept, and (0, 3) is dropped. With 0 and 0 only the
            // diagonal stays.
            const bool keep = (c.lower < 0 || m - n <= c.lower) && (c.upper < 0 || n - m <= c.upper);
            EXPECT_EQ(numbersOf(y)[k], keep ? numbersOf(x)[k] : 0.0f) << k;
        }
    }
}

TEST(MLProgramIndexing, CumsumScansEveryWay) {
    struct Case {
        DType type;
        Shape x;
        int axis;
        bool exclusive, reverse;
    };
    const std::vector<Case> cases = {
        {DType::fp32, {5}, 0, false, false},     {DType::fp32, {2, 3, 4}, 1, false, false}, {DType::fp16, {2, 3, 4}, -1, true, false},
        {DType::fp32, {3, 4}, 0, false, true},   {DType::int32, {2, 5}, 1, true, true},     {DType::fp16, {4, 2}, 0, true, true},
        {DType::int32, {3, 1, 2}, -3, false, false},
    };
    unsigned seed = 3;
    for (const auto& c : cases) {
        // These named arguments are appended after x = x in the call and also label the trace.
        const std::string params = ", axis = int32(" + std::to_string(c.axis) + "), exclusive = bool(" + (c.exclusive ? "true" : "false") +
                                   "), reverse = bool(" + (c.reverse ? "true" : "false") + ")";
        SCOPED_TRACE("cumsum " + std::string(dtypeName(c.type)) + " " + dims(c.x) + params);
        const Tensor x = numbers(c.type, c.x, seed++);
        const Tensor y = run1(typeText(c.type, c.x) + " x", typeText(c.type, c.x), "cumsum(x = x" + params + ")", {{"x", x}});
        // A negative axis counts from the end. -1 on rank 3 is 2 and -3 is 0.
        const std::size_t ax = static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<int>(c.x.size()) : c.axis);
        const auto xv = numbersOf(x);
        for (std::size_t k = 0; k < y.count(); ++k) {
            const auto at = coords(k, c.x);
            float sum = 0;  // summed in scan order, as the reference order of a float scan
            const long n = static_cast<long>(c.x[ax]);
            // This walks the axis in scan order, from the end when reversed, and adds only the
            // positions the scan covers for this element. Inclusive forward covers i <= position
            // and exclusive i < position; reverse mirrors both. For n = 5, position 2, reverse and
            // exclusive, it sums i = 4 then 3. The first scanned element of an exclusive scan sums
            // nothing and expects 0.
            for (long step = 0; step < n; ++step) {
                const long i = c.reverse ? n - 1 - step : step;
                const bool included = c.reverse ? (c.exclusive ? i > static_cast<long>(at[ax]) : i >= static_cast<long>(at[ax]))
                                                : (c.exclusive ? i < static_cast<long>(at[ax]) : i <= static_cast<long>(at[ax]));
                if (!included) continue;
                auto p = at;
                p[ax] = static_cast<std::size_t>(i);
                sum += xv[offset(p, c.x)];
            }
            // For fp16 the reference rounds only the final float sum, and the comparison is exact.
            EXPECT_EQ(numbersOf(y)[k], c.type == DType::fp16 ? toHalf(sum) : sum) << k;
        }
    }
}

// Every case uses one_hot_vector_size 4, so the new axis has length 4 in each output type.
TEST(MLProgramIndexing, OneHotPlacesTheNewAxis) {
    struct Case {
        Shape indices;
        int axis;
        std::string values, out;
        DType type;
        float on, off;
    };
    // With no on or off value the output is int32 with 1 and 0. Giving only on_value = fp16(3)
    // still leaves off at 0.
    const std::vector<Case> cases = {
        {{2, 3}, -1, "", "tensor<int32, [2, 3, 4]>", DType::int32, 1, 0},
        {{2, 3}, 0, ", on_value = fp32(2.5), off_value = fp32(-1)", "tensor<fp32, [4, 2, 3]>", DType::fp32, 2.5f, -1},
        {{2, 3}, 1, ", on_value = fp16(3)", "tensor<fp16, [2, 4, 3]>", DType::fp16, 3, 0},
        {{5}, -2, "", "tensor<int32, [4, 5]>", DType::int32, 1, 0},
    };
    // Values in and out of range; -1 and 4 give all-off vectors.
    const std::vector<std::int32_t> pool = {0, 3, -1, 2, 4, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(dims(c.indices) + " axis " + std::to_string(c.axis) + c.values);
        std::vector<std::int32_t> iv(elementCount(c.indices));
        // Indices repeat the pool cyclically, so each case sees in-range and out-of-range values.
        for (std::size_t k = 0; k < iv.size(); ++k) iv[k] = pool[k % pool.size()];
        const Tensor y = run1(typeText(DType::int32, c.indices) + " i", c.out,
                              "one_hot(axis = int32(" + std::to_string(c.axis) + "), indices = i, one_hot_vector_size = int32(4)" + c.values + ")",
                              {{"i", ints(c.indices, iv)}});
        EXPECT_EQ(y.dtype, c.type);
        // The new axis is resolved against the output rank, which is one more than the indices
        // rank. -1 on rank 2 is 2 and -2 on rank 1 is 0.
        const std::size_t ax = static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<int>(c.indices.size()) + 1 : c.axis);
        for (std::size_t k = 0; k < y.count(); ++k) {
            // Removing the new-axis coordinate from an output coordinate gives the index element
            // it comes from. The element is on only when that index equals its position along the
            // new axis. -1 and 4 never match 0..3, so those vectors stay off.
            auto at = coords(k, y.shape);
            const auto pos = static_cast<std::int32_t>(at[ax]);
            at.erase(at.begin() + static_cast<std::ptrdiff_t>(ax));
            EXPECT_EQ(numbersOf(y)[k], iv[offset(at, c.indices)] == pos ? c.on : c.off) << k;
        }
    }
}

// Positions along `ax` ordered by value, ties by position (the reference for topk and argsort).
std::vector<std::size_t> sortedLine(const std::vector<float>& line, bool ascending) {
    // The positions start as 0, 1, 2, and so on. stable_sort keeps equal values in position order,
    // so ties go to the lower index in either direction.
    std::vector<std::size_t> at(line.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return ascending ? line[a] < line[b] : line[a] > line[b]; });
    return at;
}

TEST(MLProgramIndexing, TopkAndArgsortOrderWithTiesByIndex) {
    // k = -1 means the whole axis, as resolved below. extra is appended to the call, indexType is
    // the expected index dtype, and indices says whether the program names an index output.
    struct Case {
        const char* op;
        DType type;
        Shape x;
        int axis, k;  // k = 0: argsort
        bool ascending;
        std::string extra = "", opset = "ios18", indexType = "int32";
        bool indices = true;
    };
    // The cases cover both orders, a full-length k, k = -1 from ios17, dropping the indices, sort
    // = false, and uint16 indices.
    const std::vector<Case> cases = {
        {"topk", DType::fp32, {2, 6}, -1, 3, false},
        {"topk", DType::fp16, {4, 3}, 0, 2, true, ", ascending = bool(true)"},
        {"topk", DType::int32, {2, 5, 2}, 1, 5, false, "", "ios15"},
        {"topk", DType::fp32, {3, 4}, -1, -1, false, "", "ios17"},
        {"topk", DType::fp32, {3, 4}, -1, 2, false, ", return_indices = bool(false)", "ios16", "int32", false},
        {"topk", DType::fp32, {3, 4}, -1, 2, false, ", sort = bool(false)", "ios16"},
        {"topk", DType::int32, {2, 7}, 1, 4, true, ", ascending = bool(true), output_indices_dtype = string(\"uint16\")", "ios17", "uint16"},
        {"argsort", DType::fp32, {2, 6}, -1, 0, false},
        {"argsort", DType::int32, {5, 2}, 0, 0, true, ", ascending = bool(true)"},
        {"argsort", DType::fp16, {2, 3, 4}, 1, 0, false},
    };
    unsigned seed = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::string(dtypeName(c.type)) + " " + dims(c.x) + " axis " + std::to_string(c.axis) + " k " +
                     std::to_string(c.k) + c.extra + " " + c.opset);
        // Small integers give many ties.
        Tensor x = numbers(DType::int32, c.x, seed++);
        // Integer division by 2 maps neighbouring values to one, so 4 and 5 both become 2.
        std::vector<float> xv(x.count());
        for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(x.i()[i] / 2);
        // x is rebuilt in the case's dtype from the halved values. That keeps the tensor and the
        // reference vector xv identical, since small integers are exact in fp16.
        if (c.type != DType::int32) x = floats(c.x, xv, c.type);
        else x = ints(c.x, std::vector<std::int32_t>(xv.begin(), xv.end()));
        const std::size_t ax = static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<int>(c.x.size()) : c.axis);
        // argsort and k = -1 return the whole axis; otherwise k sets the output length along the
        // axis.
        const std::size_t k = c.k == 0 || c.k == -1 ? c.x[ax] : static_cast<std::size_t>(c.k);
        Shape out = c.x;
        out[ax] = k;
        const std::string xt = typeText(c.type, c.x);
        TensorMap result;
        // argsort has one result, always declared int32, so it takes the single-output path and is
        // stored under "i".
        if (std::string_view(c.op) == "argsort") {
            result["i"] = run1(xt + " x", typeText(DType::int32, out), "argsort(axis = int32(" + std::to_string(c.axis) + "), x = x" + c.extra + ")",
                               {{"x", x}});
        } else {
            // topk is named "t" and declares values v, plus indices i only when they are
            // requested. runProgram returns the named outputs by name.
            const std::string call = "topk(axis = int32(" + std::to_string(c.axis) + "), k = int32(" + std::to_string(c.k) + "), x = x" + c.extra +
                                     ")[name = string(\"t\")];";
            const std::string indexOut = c.indices ? ", tensor<" + c.indexType + ", " + dims(out) + "> i" : "";
            result = runProgram(xt + " x", "    " + typeText(c.type, out) + " v" + indexOut + " = " + call, c.indices ? "v, i" : "v",
                                {{"x", x}}, c.opset);
        }
        const Shape& xs = c.x;
        // For each output element, the full input line along the axis is gathered through its
        // coordinates. The element's position along the axis then picks its rank from the
        // reference order. Values and indices are checked only when present, and the same check
        // serves every case.
        for (std::size_t e = 0; e < elementCount(out); ++e) {
            auto at = coords(e, out);
            std::vector<float> line(xs[ax]);
            auto p = at;
            for (std::size_t j = 0; j < xs[ax]; ++j) {
                p[ax] = j;
                line[j] = xv[offset(p, xs)];
            }
            const auto order = sortedLine(line, c.ascending);
            const std::size_t want = order[at[ax]];
            if (result.count("i")) {
                EXPECT_EQ(result.at("i").i()[e], static_cast<std::int32_t>(want)) << e;
            }
            if (result.count("v")) {
                EXPECT_EQ(numbersOf(result.at("v"))[e], line[want]) << e;
            }
        }
        // For the uint16 case the index output's dtype must be uint16 as well.
        if (result.count("i") && c.indexType == "uint16") {
            EXPECT_EQ(result.at("i").dtype, DType::uint16);
        }
    }

    // NaN ranks above every number: first when descending, last when ascending.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With x = [1, NaN, 3, -2], descending topk of 2 takes NaN then 3, indices 1 and 2. Ascending
    // argsort gives -2, 1, 3, then NaN: indices 3, 0, 2, 1.
    const auto r = runProgram("tensor<fp32, [4]> x",
                              "    tensor<fp32, [2]> a, tensor<int32, [2]> ai = topk(k = int32(2), x = x)[name = string(\"a\")];\n"
                              "    tensor<int32, [4]> b = argsort(ascending = bool(true), x = x)[name = string(\"b\")];",
                              "a, ai, b", {{"x", floats({4}, {1, nan, 3, -2})}});
    EXPECT_EQ(intsOf(r.at("ai")), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(intsOf(r.at("b")), (std::vector<std::int32_t>{3, 0, 2, 1}));
}

TEST(MLProgramIndexing, SliceUpdateReplacesTheSliceRegion) {
    struct Case {
        const char* name;
        Shape x, update;
        std::string args;
        // Per dimension, the x coordinates that the update covers, in order.
        std::vector<std::vector<std::size_t>> picks;
    };
    // Negative begins count from the end and masks drop the given bound. In "stride and negative
    // begin", -5 on 6 is 1, and stride 3 picks 1 and 4. A stride of -2 from 4 stops before 0; with
    // end_mask it reaches 0. In "masks", begin_mask starts dimension 1 at 0 and end_mask runs both
    // dimensions to their ends. squeeze_mask drops the single picked dimension 1 from the update,
    // and end 99 clamps to 4.
    const std::vector<Case> cases = {
        {"plain", {4, 5}, {2, 3}, "begin = tensor<int32, [2]>([1, 1]), end = tensor<int32, [2]>([3, 4])", {{1, 2}, {1, 2, 3}}},
        {"stride and negative begin", {4, 6}, {4, 2}, "begin = tensor<int32, [2]>([0, -5]), end = tensor<int32, [2]>([4, 6]), stride = tensor<int32, [2]>([1, 3])",
         {{0, 1, 2, 3}, {1, 4}}},
        {"negative stride", {5}, {2}, "begin = tensor<int32, [1]>([4]), end = tensor<int32, [1]>([0]), stride = tensor<int32, [1]>([-2])", {{4, 2}}},
        {"negative stride to the start", {5}, {3},
         "begin = tensor<int32, [1]>([4]), end = tensor<int32, [1]>([0]), end_mask = tensor<bool, [1]>([true]), stride = tensor<int32, [1]>([-2])",
         {{4, 2, 0}}},
        {"masks", {3, 4}, {2, 4},
         "begin = tensor<int32, [2]>([1, 3]), begin_mask = tensor<bool, [2]>([false, true]), end = tensor<int32, [2]>([0, 1]), "
         "end_mask = tensor<bool, [2]>([true, true])",
         {{1, 2}, {0, 1, 2, 3}}},
        {"squeeze (key/value cache row)", {2, 6, 3}, {2, 3},
         "begin = tensor<int32, [3]>([0, 4, 0]), end = tensor<int32, [3]>([2, 5, 3]), squeeze_mask = tensor<bool, [3]>([false, true, false])",
         {{0, 1}, {4}, {0, 1, 2}}},
        {"end past the dimension clamps", {4}, {2}, "begin = tensor<int32, [1]>([2]), end = tensor<int32, [1]>([99])", {{2, 3}}},
    };
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs in fp16 and int32, each with fresh seeds for x and the update.
        for (DType type : {DType::fp16, DType::int32}) {
            const Tensor x = numbers(type, c.x, seed++), u = numbers(type, c.update, seed++);
            const Tensor y = run1(typeText(type, c.x) + " x, " + typeText(type, c.update) + " u", typeText(type, c.x),
                                  "slice_update(" + c.args + ", update = u, x = x)", {{"x", x}, {"u", u}});
            auto expected = numbersOf(x);
            const auto uv = numbersOf(u);
            // grid holds the number of picks per dimension. Each update element, in row-major
            // order, maps through picks to an x coordinate. The assert holds the picks to the
            // update's size: the squeeze case's grid [2, 1, 3] has 6 elements, like update [2, 3].
            Shape grid;
            for (const auto& p : c.picks) grid.push_back(p.size());
            ASSERT_EQ(elementCount(grid), u.count());
            for (std::size_t k = 0; k < u.count(); ++k) {
                auto at = coords(k, grid);
                for (std::size_t d = 0; d < at.size(); ++d) at[d] = c.picks[d][at[d]];
                expected[offset(at, c.x)] = uv[k];
            }
            EXPECT_EQ(numbersOf(y), expected);
        }
    }
}

// The bounds are program inputs, so they are checked only when the program runs.
TEST(MLProgramIndexing, SliceUpdateTakesItsBoundsAtRunTime) {
    // A key/value cache row written at a position that arrives as an input.
    const std::string params = "tensor<fp32, [2, 4, 3]> cache, tensor<fp32, [2, 1, 3]> row, tensor<int32, [3]> b, tensor<int32, [3]> e";
    const std::string call = "slice_update(begin = b, end = e, update = row, x = cache)";
    const Tensor cache = numbers(DType::fp32, {2, 4, 3}, 5), row = numbers(DType::fp32, {2, 1, 3}, 6);
    // Position 3 is the last of the 4 cache rows.
    for (std::int32_t position : {0, 2, 3}) {
        SCOPED_TRACE(position);
        const Tensor y = run1(params, "tensor<fp32, [2, 4, 3]>", call,
                              {{"cache", cache}, {"row", row}, {"b", ints({3}, {0, position, 0})}, {"e", ints({3}, {2, position + 1, 3})}});
        auto expected = numbersOf(cache);
        // In [2, 4, 3] row-major order, cache element (n, position, k) sits at (n * 4 + position)
        // * 3 + k. Row element (n, 0, k) sits at n * 3 + k.
        for (std::size_t n = 0; n < 2; ++n)
            for (std::size_t k = 0; k < 3; ++k) expected[(n * 4 + static_cast<std::size_t>(position)) * 3 + k] = row.f()[n * 3 + k];
        EXPECT_EQ(numbersOf(y), expected);
    }
    // Bounds that do not fit the update fail the prediction with a clear message.
    try {
        (void)run1(params, "tensor<fp32, [2, 4, 3]>", call,
                   {{"cache", cache}, {"row", row}, {"b", ints({3}, {0, 1, 0})}, {"e", ints({3}, {2, 3, 3})}});
        ADD_FAILURE() << "ran";
    } catch (const ProgramError& error) {
        // A bound mismatch found at run time is an execution error, not a load error.
        EXPECT_EQ(error.kind(), ProgramError::Kind::execution);
        EXPECT_THAT(error.what(), ::testing::HasSubstr("update [2, 1, 3] does not match the slice [2, 2, 3]"));
    }
}

TEST(MLProgramIndexing, GatherNdAddressesLeadingDimensions) {
    // x holds 0 to 23 in row-major order, so x[a][b][c] is a * 12 + b * 4 + c.
    const Tensor x = floats({2, 3, 4}, iota(24), DType::fp16);
    const auto r = runProgram(
        "tensor<fp16, [2, 3, 4]> x, tensor<int32, [2, 2]> a, tensor<int32, [3, 1]> b, tensor<int32, [2, 2, 1]> c, tensor<int32, [1, 3]> d",
        "    tensor<fp16, [2, 4]> ga = gather_nd(indices = a, x = x)[name = string(\"ga\")];\n"
        "    tensor<fp16, [3, 3, 4]> gb = gather_nd(indices = b, x = x)[name = string(\"gb\")];\n"
        "    tensor<fp16, [2, 2, 4]> gc = gather_nd(batch_dims = int32(1), indices = c, x = x)[name = string(\"gc\")];\n"
        "    tensor<fp16, [1]> gd = gather_nd(indices = d, x = x)[name = string(\"gd\")];",
        "ga, gb, gc, gd",
        {{"x", x}, {"a", ints({2, 2}, {1, 2, 0, -1})}, {"b", ints({3, 1}, {1, 0, 1})}, {"c", ints({2, 2, 1}, {2, 0, 1, 1})}, {"d", ints({1, 3}, {1, 1, 3})}});
    // row(start) is the four-element last-dimension row starting at flat offset start.
    auto row = [](std::size_t start) { return std::vector<float>{float(start), float(start + 1), float(start + 2), float(start + 3)}; };
    auto join = [](std::initializer_list<std::vector<float>> parts) {
        std::vector<float> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    EXPECT_EQ(numbersOf(r.at("ga")), join({row(20), row(8)}));  // [1, 2] and [0, -1 → 2]
    // Each index in b has one component, so it picks a whole [3, 4] block of x: block 1 is rows
    // 12, 16 and 20, block 0 is rows 0, 4 and 8.
    const auto second = join({row(12), row(16), row(20)}), first = join({row(0), row(4), row(8)});
    EXPECT_EQ(numbersOf(r.at("gb")), join({second, first, second}));
    // With batch_dims 1, each batch of c indexes its own x[b]. Batch 0 picks rows 2 and 0 of x[0],
    // at 8 and 0, and batch 1 picks row 1 of x[1] twice, at 12 + 4 = 16.
    EXPECT_EQ(numbersOf(r.at("gc")), join({row(8), row(0), row(16), row(16)}));
    // Index [1, 1, 3] names one element: 12 + 4 + 3 = 19.
    EXPECT_EQ(numbersOf(r.at("gd")), (std::vector<float>{19}));
}

TEST(MLProgramIndexing, ScatterFamilyCombinesInEveryMode) {
    using F = std::function<float(float, float)>;
    // Each reference combines the current data value with the update, in that order, so sub and
    // div are data - update and data / update.
    const std::vector<std::pair<const char*, F>> modes = {
        {"update", [](float, float b) { return b; }},
        {"add", [](float a, float b) { return a + b; }},
        {"sub", [](float a, float b) { return a - b; }},
        {"mul", [](float a, float b) { return a * b; }},
        {"div", [](float a, float b) { return a / b; }},
        {"max", [](float a, float b) { return std::max(a, b); }},
        {"min", [](float a, float b) { return std::min(a, b); }},
    };
    // Repeated and negative indices in each form: every update applies, in row-major order.
    const Shape data = {3, 4};
    unsigned seed = 40;
    for (const auto& [mode, f] : modes)
        for (DType type : {DType::fp32, DType::fp16, DType::int32}) {
            // Integer division differs from float division, so int32 "div" is left out here.
            if (type == DType::int32 && std::string_view(mode) == "div") continue;  // checked below
            SCOPED_TRACE(std::string(mode) + " " + std::string(dtypeName(type)));
            const Tensor d = numbers(type, data, seed++);
            const auto dv = numbersOf(d);
            // For fp16 the reference combines in float and rounds once at the end, and the
            // comparison is exact.
            auto finish = [&](std::vector<float> v) {
                if (type == DType::fp16)
                    for (auto& e : v) e = toHalf(e);
                return v;
            };
            const std::string modeArg = "mode = string(\"" + std::string(mode) + "\")";
            const std::string dt = typeText(type, data);

            {  // scatter along axis 1 with indices [3, -1, 0, 3] (-1 is 3)
                // (idx + 4) % 4 turns -1 into 3. Column 3 then takes updates k = 0, 1 and 3,
                // applied in that order.
                const std::vector<std::int32_t> idx = {3, -1, 0, 3};
                const Tensor u = numbers(type, {3, 4}, seed++, true);
                const Tensor y = run1(dt + " d, tensor<int32, [4]> i, " + typeText(type, {3, 4}) + " u", dt,
                                      "scatter(axis = int32(1), data = d, indices = i, " + modeArg + ", updates = u)",
                                      {{"d", d}, {"i", ints({4}, idx)}, {"u", u}});
                auto e = dv;
                // For each row r, the update at column k combines into the column that idx[k]
                // names.
                for (std::size_t r = 0; r < 3; ++r)
                    for (std::size_t k = 0; k < 4; ++k) {
                        const std::size_t col = static_cast<std::size_t>((idx[k] + 4) % 4);
                        e[r * 4 + col] = f(e[r * 4 + col], numbersOf(u)[r * 4 + k]);
                    }
                EXPECT_EQ(numbersOf(y), finish(e)) << "scatter";
            }
            {  // scatter_along_axis along axis 0: indices [2, 4]
                // The eight indices fill the [2, 4] index tensor row-major. (idx + 3) % 3 turns -3
                // into 0.
                const std::vector<std::int32_t> idx = {0, 2, 2, 1, 0, 2, -3, 1};
                const Tensor u = numbers(type, {2, 4}, seed++, true);
                const Tensor y = run1(dt + " d, tensor<int32, [2, 4]> i, " + typeText(type, {2, 4}) + " u", dt,
                                      "scatter_along_axis(axis = int32(0), data = d, indices = i, " + modeArg + ", updates = u)",
                                      {{"d", d}, {"i", ints({2, 4}, idx)}, {"u", u}});
                auto e = dv;
                for (std::size_t k = 0; k < 8; ++k) {
                    // The update at (k / 4, k % 4) combines into row idx[k] of the same column.
                    const std::size_t row = static_cast<std::size_t>((idx[k] + 3) % 3), col = k % 4;
                    e[row * 4 + col] = f(e[row * 4 + col], numbersOf(u)[k]);
                }
                EXPECT_EQ(numbersOf(y), finish(e)) << "scatter_along_axis";
            }
            {  // scatter_nd: whole rows by [K=3, L=1] and single elements by [K=3, L=2]
                // rows hits row 2 twice. cells holds (row, column) pairs (1, 1), (2, -1) and (1,
                // 1), so the first and last pairs both land on one element.
                const std::vector<std::int32_t> rows = {2, 0, 2}, cells = {1, 1, 2, -1, 1, 1};
                const Tensor ur = numbers(type, {3, 4}, seed++, true), uc = numbers(type, {3}, seed++, true);
                const auto r = runProgram(dt + " d, tensor<int32, [3, 1]> i, tensor<int32, [3, 2]> j, " + typeText(type, {3, 4}) + " ur, " +
                                              typeText(type, {3}) + " uc",
                                          "    " + dt + " a = scatter_nd(data = d, indices = i, " + modeArg + ", updates = ur)[name = string(\"a\")];\n" +
                                              "    " + dt + " b = scatter_nd(data = d, indices = j, " + modeArg + ", updates = uc)[name = string(\"b\")];",
                                          "a, b", {{"d", d}, {"i", ints({3, 1}, rows)}, {"j", ints({3, 2}, cells)}, {"ur", ur}, {"uc", uc}});
                auto ea = dv, eb = dv;
                // Each index in i picks a whole row, and row k of ur combines into it column by
                // column.
                for (std::size_t k = 0; k < 3; ++k)
                    for (std::size_t col = 0; col < 4; ++col)
                        ea[rows[k] * 4 + col] = f(ea[rows[k] * 4 + col], numbersOf(ur)[k * 4 + col]);
                for (std::size_t k = 0; k < 3; ++k) {
                    // Only the column is wrapped because every row index in cells is non-negative.
                    // Pair (2, -1) lands at 2 * 4 + 3 = 11.
                    const std::size_t at = static_cast<std::size_t>(cells[2 * k]) * 4 + static_cast<std::size_t>((cells[2 * k + 1] + 4) % 4);
                    eb[at] = f(eb[at], numbersOf(uc)[k]);
                }
                EXPECT_EQ(numbersOf(r.at("a")), finish(ea)) << "scatter_nd rows";
                EXPECT_EQ(numbersOf(r.at("b")), finish(eb)) << "scatter_nd cells";
            }
        }

    // Integer division truncates; a zero divisor leaves 0 rather than trapping.
    const Tensor y = run1("tensor<int32, [4]> d, tensor<int32, [4]> i, tensor<int32, [4]> u", "tensor<int32, [4]>",
                          "scatter(data = d, indices = i, mode = string(\"div\"), updates = u)",
                          {{"d", ints({4}, {7, -7, 5, 9})}, {"i", ints({4}, {0, 1, 2, 3})}, {"u", ints({4}, {2, 2, 0, -3})}});
    // 7 / 2 is 3 and -7 / 2 is -3, truncated toward zero. 5 / 0 gives 0, and 9 / -3 is -3.
    EXPECT_EQ(intsOf(y), (std::vector<std::int32_t>{3, -3, 0, -3}));
    // The default mode is add.
    const Tensor z = run1("tensor<fp32, [3]> d, tensor<int32, [2]> i, tensor<fp32, [2]> u", "tensor<fp32, [3]>", "scatter(data = d, indices = i, updates = u)",
                          {{"d", floats({3}, {1, 1, 1})}, {"i", ints({2}, {2, 2})}, {"u", floats({2}, {5, 6})}});
    // Both updates go to index 2 and add: 1 + 5 + 6 = 12. The call gives no axis, and this 1-D
    // case uses the only one.
    EXPECT_EQ(numbersOf(z), (std::vector<float>{1, 1, 12}));
}

TEST(MLProgramIndexing, BadParametersFailTheLoadClearly) {
    struct Case {
        std::string params, statement, outputs, opset, message;
    };
    const std::string x = "tensor<fp32, [2, 3]> x";
    const std::string data = "tensor<fp32, [3, 4]> d, tensor<int32, [2]> i, tensor<fp32, [3, 2]> u";
    // Each message must appear as a substring of the load error; the first case also checks the
    // op, function and line prefix. The topk k = -1 case fails under ios16, while the earlier test
    // runs it under ios17. Scatter index -1 fails here only because validate_indices is set;
    // without it -1 wraps in the earlier test.
    const std::vector<Case> cases = {
        {x, "tensor<fp32, [2, 3]> y = tile(reps = tensor<int32, [1]>([2]), x = x)[name = string(\"y\")];", "y", "ios18",
         "op 'tile' in function 'main' at line 4: reps must have one entry per dimension of x [2, 3]"},
        {x, "tensor<fp32, [2, 3]> y = tile(reps = tensor<int32, [2]>([1, 0]), x = x)[name = string(\"y\")];", "y", "ios18", "reps must be 1 or more"},
        {x, "tensor<fp32, [2, 3]> y = fill(shape = tensor<int32, [2]>([2, -3]))[name = string(\"y\")];", "y", "ios18", "shape has a negative size -3"},
        {x, "tensor<fp32, [65536, 65536]> y = fill(shape = tensor<int32, [2]>([65536, 65536]))[name = string(\"y\")];", "y", "ios18",
         "shape [65536, 65536] is too large"},
        {x, "tensor<fp32, [2, 3]> y = tile(reps = tensor<int32, [2]>([2000000000, 3]), x = x)[name = string(\"y\")];", "y", "ios18", "is too large"},
        {"tensor<int32, [4096, 4096]> i",
         "tensor<int32, [4096, 4096, 1000]> y = one_hot(indices = i, one_hot_vector_size = int32(1000))[name = string(\"y\")];", "y", "ios18",
         "shape [4096, 4096, 1000] is too large"},
        {x, "tensor<fp32, [2, 3]> y = fill_like(ref_tensor = x)[name = string(\"y\")];", "y", "ios15", "op 'fill_like' needs opset ios16"},
        {x, "tensor<int32, [0]> y = range_1d(end = int32(3), start = int32(0), step = int32(0))[name = string(\"y\")];", "y", "ios18", "step is 0"},
        {x, "tensor<fp32, [0]> y = range_1d(end = fp32(3), start = int32(0), step = int32(1))[name = string(\"y\")];", "y", "ios18",
         "end, start and step must share one type"},
        {"tensor<fp32, [3]> x", "tensor<fp32, [3]> y = band_part(x = x)[name = string(\"y\")];", "y", "ios18", "x must have rank 2 or more"},
        {x, "tensor<fp32, [2, 3]> y = cumsum(axis = int32(2), x = x)[name = string(\"y\")];", "y", "ios18", "axis 2 is out of range for rank 2"},
        {x, "tensor<fp32, [2, 4]> v, tensor<int32, [2, 4]> i = topk(k = int32(4), x = x)[name = string(\"t\")];", "v, i", "ios18",
         "k 4 is out of range for a dimension of 3"},
        {x, "tensor<fp32, [2, 3]> v, tensor<int32, [2, 3]> i = topk(k = int32(-1), x = x)[name = string(\"t\")];", "v, i", "ios16",
         "k -1 is out of range for a dimension of 3"},
        {x, "tensor<fp32, [2, 1]> v = topk(x = x)[name = string(\"t\")];", "v", "ios18", "gives values and indices, the program names 1 results"},
        {x, "tensor<fp32, [2, 1]> v, tensor<int32, [2, 1]> i = topk(output_indices_dtype = string(\"int8\"), x = x)[name = string(\"t\")];", "v, i",
         "ios18", "output_indices_dtype must be int32 or uint16, not 'int8'"},
        {x, "tensor<fp32, [2, 1]> v, tensor<int32, [2, 1]> i = topk(sort = bool(false), x = x)[name = string(\"t\")];", "v, i", "ios15",
         "sort and return_indices need opset ios16"},
        {"tensor<int32, [2]> i", "tensor<int32, [2, 3]> y = one_hot(axis = int32(2), indices = i, one_hot_vector_size = int32(3))[name = string(\"y\")];",
         "y", "ios18", "axis 2 is out of range for rank 2"},
        {"tensor<int32, [2]> i",
         "tensor<fp32, [2, 3]> y = one_hot(indices = i, off_value = int32(0), on_value = fp32(1), one_hot_vector_size = int32(3))[name = string(\"y\")];", "y",
         "ios18", "on_value and off_value must share one type"},
        {x + ", tensor<fp32, [1, 2]> u",
         "tensor<fp32, [2, 3]> y = slice_update(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 3]), update = u, x = x)[name = string(\"y\")];",
         "y", "ios18", "update [1, 2] does not match the slice [1, 3]"},
        {x + ", tensor<fp32, [1, 3]> u",
         "tensor<fp32, [2, 3]> y = slice_update(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 3]), update = u, x = x)[name = string(\"y\")];",
         "y", "ios17", "op 'slice_update' needs opset ios18"},
        {x + ", tensor<fp32, [1, 3]> u",
         "tensor<fp32, [2, 3]> y = slice_update(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 3]), stride = tensor<int32, [2]>([0, 1]), "
         "update = u, x = x)[name = string(\"y\")];",
         "y", "ios18", "stride 0"},
        {data, "tensor<fp32, [3, 4]> y = scatter(axis = int32(1), data = d, indices = i, mode = string(\"avg\"), updates = u)[name = string(\"y\")];", "y",
         "ios18", "unknown mode 'avg'"},
        {data, "tensor<fp32, [3, 4]> y = scatter(axis = int32(0), data = d, indices = i, updates = u)[name = string(\"y\")];", "y", "ios18",
         "updates [3, 2] must have the shape [2, 4]"},
        {"tensor<fp32, [3, 4]> d, tensor<fp32, [3, 2]> u",
         "tensor<fp32, [3, 4]> y = scatter(axis = int32(1), data = d, indices = tensor<int32, [2]>([0, 4]), updates = u, validate_indices = bool(true))"
         "[name = string(\"y\")];",
         "y", "ios17", "index 4 is out of range for a dimension of 4"},
        {"tensor<fp32, [3, 4]> d, tensor<fp32, [3, 2]> u",
         "tensor<fp32, [3, 4]> y = scatter(axis = int32(1), data = d, indices = tensor<int32, [2]>([0, -1]), updates = u, validate_indices = bool(true))"
         "[name = string(\"y\")];",
         "y", "ios18", "index -1 is out of range for a dimension of 4"},
        {"tensor<fp32, [3, 4]> d, tensor<int32, [3, 4]> i, tensor<fp32, [3, 4]> u",
         "tensor<fp32, [3, 4]> y = scatter_along_axis(data = d, indices = i, updates = u, validate_indices = bool(true))[name = string(\"y\")];", "y",
         "ios16", "validate_indices needs opset ios17"},
        {"tensor<fp32, [3, 4]> d, tensor<int32, [2, 4]> i, tensor<fp32, [2, 3]> u",
         "tensor<fp32, [3, 4]> y = scatter_along_axis(data = d, indices = i, updates = u)[name = string(\"y\")];", "y", "ios18",
         "updates must have the shape of indices [2, 4]"},
        {"tensor<fp32, [3, 4]> d, tensor<int32, [2, 3]> i, tensor<fp32, [2]> u",
         "tensor<fp32, [3, 4]> y = scatter_nd(data = d, indices = i, updates = u)[name = string(\"y\")];", "y", "ios18",
         "indices [2, 3] address more dimensions than [3, 4] has"},
        {"tensor<fp32, [3, 4]> d, tensor<fp32, [2]> i", "tensor<fp32, [2]> y = gather_nd(indices = i, x = d)[name = string(\"y\")];", "y", "ios18",
         "indices must be integers"},
        {"tensor<fp32, [3, 4]> d, tensor<int32, [2, 1]> i", "tensor<fp32, [2, 4]> y = gather_nd(batch_dims = int32(1), indices = i, x = d)[name = string(\"y\")];",
         "y", "ios15", "batch_dims needs opset ios16"},
        {"tensor<fp32, [3, 4]> d, tensor<int32, [2, 1]> i", "tensor<fp32, [2]> y = gather_nd(batch_dims = int32(1), indices = i, x = d)[name = string(\"y\")];",
         "y", "ios18", "batch dimensions of x and indices differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement + " " + c.opset);
        // A case that loads returns an empty string, which fails this check.
        EXPECT_THAT(loadError(c.params, c.statement, c.outputs, c.opset), ::testing::HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
