// Element rearrangements (depth/space blocks, pixel shuffles, space/batch blocks,
// flatten2d, reshape_like, reverse, reverse_sequence, sliding_windows), einsum, and the
// op list: every op of opsets ios15 to ios18 is known to the interpreter.
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Loads the text into a fresh temporary folder and returns the ProgramError message, or an empty
// string if the load succeeds. Exceptions of any other type propagate to the calling test. The
// folder is local to the try block, so it is destroyed before the handler runs.
std::string programLoadError(const std::string& text) {
    try {
        TempFolder folder;
        (void)Program::fromText(text, folder.path());
        return "";
    } catch (const ProgramError& e) {
        return e.what();
    }
}

// Every name the registry lacks is collected into missing rather than failing at the first one, so
// one failure reports all absent ops.
TEST(MLProgramOpList, EveryOpOfTheOpsetsIsKnown) {
    // The ops of opsets ios15 to ios18 (const is read by the loader; cond and while_loop
    // are the executor's own, tested with control flow).
    const std::vector<std::string> all = {
        "abs", "acos", "affine", "argsort", "asin", "atan", "atanh", "avg_pool", "band_part", "batch_norm",
        "batch_to_space", "cast", "ceil", "clamped_relu", "clip", "concat", "conv", "conv_transpose", "cos", "cosh",
        "crop", "crop_resize", "cumsum", "depth_to_space", "einsum", "elu", "equal", "erf", "exp", "exp2",
        "expand_dims", "fill", "flatten2d", "floor", "floor_div", "gather", "gather_along_axis", "gather_nd", "gelu",
        "greater", "greater_equal", "gru", "identity", "instance_norm", "inverse", "l2_norm", "l2_pool", "layer_norm",
        "leaky_relu", "less", "less_equal", "linear", "linear_activation", "local_response_norm", "log",
        "logical_and", "logical_not", "logical_or", "logical_xor", "lstm", "matmul", "max_pool", "maximum", "minimum",
        "mod", "mul", "non_maximum_suppression", "not_equal", "one_hot", "pad", "pixel_shuffle", "pow", "prelu",
        "random_bernoulli", "random_categorical", "random_normal", "random_uniform", "range_1d", "real_div",
        "reduce_argmax", "reduce_argmin", "reduce_l1_norm", "reduce_l2_norm", "reduce_log_sum", "reduce_log_sum_exp",
        "reduce_max", "reduce_mean", "reduce_min", "reduce_prod", "reduce_sum", "reduce_sum_square", "relu", "relu6",
        "resample", "reshape", "resize_bilinear", "resize_nearest_neighbor", "reverse", "reverse_sequence", "rnn",
        "round", "rsqrt", "scaled_tanh", "scatter", "scatter_along_axis", "scatter_nd", "select", "shape", "sigmoid",
        "sigmoid_hard", "sign", "silu", "sin", "sinh", "slice_by_index", "slice_by_size", "sliding_windows", "softmax",
        "softplus", "softplus_parametric", "softsign", "space_to_batch", "space_to_depth", "split", "sqrt", "square",
        "squeeze", "stack", "sub", "tan", "tanh", "threshold", "thresholded_relu", "tile", "topk", "transpose",
        "upsample_bilinear", "upsample_nearest_neighbor", "non_zero", "conv_quantized", "classify", "make_list",
        "list_read", "list_write", "list_length", "list_gather", "list_scatter",
        // ios16
        "constexpr_affine_dequantize", "constexpr_cast", "constexpr_lut_to_dense", "constexpr_sparse_to_dense",
        "fill_like", "pixel_unshuffle", "reshape_like",
        // ios17
        "quantize", "dequantize", "resize",
        // ios18
        "constexpr_blockwise_shift_scale", "constexpr_lut_to_sparse", "constexpr_sparse_blockwise_shift_scale",
        "read_state", "write_state", "slice_update", "scaled_dot_product_attention"};
    std::vector<std::string> missing;
    for (const auto& name : all)
        if (!OpRegistry::builtin().find(name)) missing.push_back(name);
    EXPECT_THAT(missing, IsEmpty());

    // An op no opset has fails the load, naming the op, the function and the line.
    for (const std::string op : {"classify_top_k", "make_tuple", "list_pop"}) {
        SCOPED_TRACE(op);
        const std::string text = program("tensor<fp32, [4]> x", "    tensor<fp32, [4]> y = relu(x = x)[name = string(\"a\")];\n    tensor<fp32, [4]> z = " + op + "(x = y)[name = string(\"b\")];", "z");
        EXPECT_EQ(programLoadError(text), "unknown op '" + op + "' in function 'main' at line 5");
    }
}

// Each case fills x with 0, 1, 2, …, so every input value equals its own flat offset. Each output
// element is checked against the input offset that the case's source function computes from the
// output coordinate.
TEST(MLProgramRearrange, BlockOpsMoveEachElementWhereTheFormulaSays) {
    struct Case {
        const char* op;
        const char* param;
        std::size_t b;
        Shape in, out;
        // The input offset of output coordinate (n, c, h, w).
        std::function<std::size_t(const std::vector<std::size_t>&)> source;
        // The opset the program declares; pixel_unshuffle's case runs under ios16 and the others
        // use this default.
        std::string opset = "ios18";
    };
    // depth_to_space reads input channel ((h % 2) · 2 + w % 2) · 2 + c with the block major, so
    // output (0, 1, 3, 5) reads input (0, 7, 1, 2). pixel_shuffle instead keeps the input channel
    // major (c · 9 + …). space_to_depth splits its output channel into block index ij = c / 2 and
    // input channel c % 2, so output channel 5 reads channel 1 at row offset 1, column offset 0.
    const std::vector<Case> cases = {
        {"depth_to_space", "block_size", 2, {1, 8, 2, 3}, {1, 2, 4, 6},
         [](const auto& o) { return offset({o[0], ((o[2] % 2) * 2 + o[3] % 2) * 2 + o[1], o[2] / 2, o[3] / 2}, {1, 8, 2, 3}); }},
        {"space_to_depth", "block_size", 2, {2, 2, 4, 6}, {2, 8, 2, 3},
         [](const auto& o) {
             const std::size_t ij = o[1] / 2, c = o[1] % 2;
             return offset({o[0], c, o[2] * 2 + ij / 2, o[3] * 2 + ij % 2}, {2, 2, 4, 6});
         }},
        {"pixel_shuffle", "upscale_factor", 3, {1, 18, 2, 2}, {1, 2, 6, 6},
         [](const auto& o) { return offset({o[0], o[1] * 9 + (o[2] % 3) * 3 + o[3] % 3, o[2] / 3, o[3] / 3}, {1, 18, 2, 2}); }},
        {"pixel_unshuffle", "downscale_factor", 2, {1, 3, 4, 2}, {1, 12, 2, 1},
         [](const auto& o) {
             // Output channel c · 4 + i · 2 + j takes row offset i and column offset j inside
             // input channel c; for example, channel 7 is c = 1, i = 1, j = 1.
             const std::size_t c = o[1] / 4, i = (o[1] % 4) / 2, j = o[1] % 2;
             return offset({o[0], c, o[2] * 2 + i, o[3] * 2 + j}, {1, 3, 4, 2});
         }, "ios16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const Tensor x = floats(c.in, iota(elementCount(c.in)));
        // pixel_unshuffle takes its factor as uint32, and the other ops take it as int32.
        const std::string factor = std::string(c.op) == "pixel_unshuffle" ? "uint32(" + std::to_string(c.b) + ")" : "int32(" + std::to_string(c.b) + ")";
        const Tensor y = run1(typeText(DType::fp32, c.in) + " x", typeText(DType::fp32, c.out),
                              std::string(c.op) + "(" + c.param + " = " + factor + ", x = x)", {{"x", x}}, c.opset);
        ASSERT_EQ(y.shape, c.out);
        // coords turns the flat output index into (n, c, h, w), which the case maps back to an
        // input offset.
        for (std::size_t k = 0; k < y.count(); ++k) ASSERT_EQ(y.f()[k], x.f()[c.source(coords(k, c.out))]) << k;
    }
}

// A transpose moves every element where its permutation says, whatever the element
// type: those that turn the input's last axis into another are copied plane by plane in
// blocks (a conformer's [1, T, C] ↔ [1, C, T], attention's keys turned [heads, dim, T]),
// with edges past the blocks' eights on both axes, axes of one element among them, and
// several planes and bands shared by a team of three; the others copy rows.
TEST(MLProgramRearrange, TransposesMoveEveryElementOnOneAndThreeThreads) {
    struct Case {
        Shape in;
        std::vector<int> perm;
    };
    const std::vector<Case> cases = {
        {{1, 37, 300}, {0, 2, 1}},       {{1, 300, 37}, {0, 2, 1}},       {{1, 75, 8, 128}, {0, 2, 3, 1}},
        {{3, 5, 70, 19}, {3, 1, 0, 2}},  {{2, 33, 1, 17}, {0, 3, 2, 1}},  {{2, 33, 17, 1}, {0, 2, 1, 3}},
        {{64, 40}, {1, 0}},              {{9, 8}, {1, 0}},                {{1, 75, 8, 128}, {0, 2, 1, 3}},
        {{4, 2, 3}, {2, 0, 1}},
    };
    // Every case runs first under a ThreadScope of one thread and then of three, and both runs are
    // checked against the same reference mapping.
    for (const int threads : {1, 3}) {
        const kernels::ThreadScope scope(threads);
        for (const Case& c : cases)
            for (const DType type : {DType::fp32, DType::fp16, DType::int32}) {
                Shape out;
                // Output axis d takes the size of input axis perm[d]; for example, [4, 2, 3] with
                // perm [2, 0, 1] gives [3, 4, 2].
                for (const int a : c.perm) out.push_back(c.in[static_cast<std::size_t>(a)]);
                const Tensor x = numbers(type, c.in, 7);
                const Tensor y = run1(typeText(type, c.in) + " x", typeText(type, out), "transpose(perm = " + intList(c.perm) + ", x = x)", {{"x", x}});
                SCOPED_TRACE(typeText(type, c.in) + " perm " + intList(c.perm) + " on " + std::to_string(threads) + " threads");
                ASSERT_EQ(y.shape, out);
                for (std::size_t k = 0; k < y.count(); ++k) {
                    const auto at = coords(k, out);
                    std::vector<std::size_t> from(at.size());
                    // Inverts the permutation, since output axis d indexes input axis perm[d].
                    // With perm [2, 0, 1], output (a, b, c) reads input (b, c, a).
                    for (std::size_t d = 0; d < at.size(); ++d) from[static_cast<std::size_t>(c.perm[d])] = at[d];
                    // number() reads an element of any of the three types, so one comparison
                    // serves fp32, fp16 and int32.
                    ASSERT_EQ(y.number(k), x.number(offset(from, c.in))) << "element " << k;
                }
            }
    }
}

TEST(MLProgramRearrange, SpaceToBatchAndBackRoundTrip) {
    // x [2, 1, 2, 3], blocks 2 × 2, padded to 4 × 4 (top 1, bottom 1, left 0, right 1).
    const Shape in = {2, 1, 2, 3};
    const Tensor x = floats(in, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Padding makes the 2 × 3 image 4 × 4 (rows 1 + 2 + 1, columns 0 + 3 + 1). That gives 2 · 2 =
    // 4 blocks per image, so the output has 8 batches of 2 × 2.
    const Tensor packed = run1("tensor<fp32, [2, 1, 2, 3]> x", "tensor<fp32, [8, 1, 2, 2]>",
                               "space_to_batch(block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [2, 2]>([[1, 1], [0, 1]]), x = x)",
                               {{"x", x}});
    // out[(i·bw + j)·n + b, c, h, w] = padded[b, c, h·bh + i, w·bw + j]
    for (std::size_t k = 0; k < packed.count(); ++k) {
        const auto o = coords(k, packed.shape);
        // With n = 2, output batch o[0] = ij · 2 + b, and ij's row and column give the offset
        // inside a block. For example, output (4, 0, 0, 1) has ij = 2, b = 0 and padded position
        // (1, 2), which is input (0, 0, 0, 2) = 3.
        const std::size_t ij = o[0] / 2, b = o[0] % 2, ph = o[2] * 2 + ij / 2, pw = o[3] * 2 + ij % 2;
        // Only padded rows 1 and 2 and columns 0 to 2 hold input; every other position is padding
        // and must read 0.
        const bool inside = ph >= 1 && ph < 3 && pw < 3;
        ASSERT_EQ(packed.f()[k], inside ? x.f()[offset({b, 0, ph - 1, pw}, in)] : 0.0f) << k;
    }
    // Crops equal to the paddings undo them, so batch_to_space must give back x exactly.
    const Tensor back = run1("tensor<fp32, [8, 1, 2, 2]> x", "tensor<fp32, [2, 1, 2, 3]>",
                             "batch_to_space(block_shape = tensor<int32, [2]>([2, 2]), crops = tensor<int32, [2, 2]>([[1, 1], [0, 1]]), x = x)",
                             {{"x", packed}});
    EXPECT_EQ(valuesOf(back), valuesOf(x));
}

TEST(MLProgramRearrange, ShapeOnlyOpsAndReversals) {
    struct Case {
        const char* name;
        std::string params, out, call, opset;
        TensorMap inputs;
        std::vector<float> expected;
    };
    const Tensor x23 = floats({2, 3}, {1, 2, 3, 4, 5, 6});
    const Tensor x234 = floats({2, 3, 4}, iota(24));
    // flatten2d folds the axes before axis into the first dimension: axis 2 gives 2 · 3 = 6 rows
    // of 4, and axis -3 is axis 0, giving [1, 24]. Both keep element order, hence iota(24).
    // reshape_like joins dimensions [0, 1) of a (6) and [1, 2) of b (4) into [6, 4]. In the
    // seq-first reverse_sequence, column 0 has length 0 and stays 1, 3, 5, while column 1, with
    // length 9, becomes 6, 4, 2. sliding_windows over an axis of 5 with size 3 and stride 2 starts
    // windows at 0 and 2.
    const std::vector<Case> cases = {
        {"flatten2d axis 2", "tensor<fp32, [2, 3, 4]> x", "tensor<fp32, [6, 4]>", "flatten2d(axis = int32(2), x = x)", "ios15", {{"x", x234}}, iota(24)},
        {"flatten2d axis -3", "tensor<fp32, [2, 3, 4]> x", "tensor<fp32, [1, 24]>", "flatten2d(axis = int32(-3), x = x)", "ios15", {{"x", x234}}, iota(24)},
        {"reshape_like", "tensor<fp32, [2, 3, 4]> x, tensor<fp32, [6, 5]> a, tensor<fp32, [7, 4, 9]> b", "tensor<fp32, [6, 4]>",
         "reshape_like(begins = (int32(0), int32(1)), end_masks = (bool(false), bool(false)), ends = (int32(1), int32(2)), ref_tensors = (a, b), x = x)",
         "ios16", {{"x", x234}, {"a", floats({6, 5}, iota(30))}, {"b", floats({7, 4, 9}, iota(252))}}, iota(24)},
        {"reverse all", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 3]>", "reverse(x = x)", "ios15", {{"x", x23}}, {6, 5, 4, 3, 2, 1}},
        {"reverse axis -1", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 3]>", "reverse(axes = tensor<int32, [1]>([-1]), x = x)", "ios15", {{"x", x23}}, {3, 2, 1, 6, 5, 4}},
        // Batch along axis 0, sequence along axis 1: row 0 reverses 2, row 1 reverses 3 (all).
        {"reverse_sequence", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 3]>",
         "reverse_sequence(batch_axis = int32(0), lengths = tensor<int32, [2]>([2, 3]), seq_axis = int32(1), x = x)", "ios15", {{"x", x23}}, {2, 1, 3, 6, 5, 4}},
        // Sequence along axis 0, batch along axis 1; a length past the end reverses all.
        {"reverse_sequence seq first", "tensor<fp32, [3, 2]> x", "tensor<fp32, [3, 2]>",
         "reverse_sequence(batch_axis = int32(1), lengths = tensor<int32, [2]>([0, 9]), seq_axis = int32(0), x = x)", "ios15",
         {{"x", floats({3, 2}, {1, 2, 3, 4, 5, 6})}}, {1, 6, 3, 4, 5, 2}},
        {"sliding_windows", "tensor<fp32, [2, 5]> x", "tensor<fp32, [2, 2, 3]>", "sliding_windows(axis = int32(1), size = int32(3), stride = int32(2), x = x)", "ios15",
         {{"x", floats({2, 5}, iota(10))}}, {0, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8, 9}},
        {"sliding_windows inner", "tensor<fp32, [3, 2]> x", "tensor<fp32, [2, 2, 2]>", "sliding_windows(axis = int32(0), size = int32(2), x = x)", "ios15",
         {{"x", floats({3, 2}, iota(6))}}, {0, 1, 2, 3, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valuesOf(run1(c.params, c.out, c.call, c.inputs, c.opset)), c.expected);
    }
}

// Each bad parameter must make the load fail with a message containing the case's text. The cases:
// 6 channels cannot split into 2 · 2 = 4 blocks, pixel_shuffle needs rank 4, a window of 4 exceeds
// an axis of 3, and a plain matrix product is neither einsum form.
TEST(MLProgramRearrange, BadParametersFailTheLoad) {
    struct Case {
        const char* name;
        std::string params, out, call, message;
    };
    const std::vector<Case> cases = {
        {"channels", "tensor<fp32, [1, 6, 2, 2]> x", "tensor<fp32, [1, 1, 4, 4]>", "depth_to_space(block_size = int32(2), x = x)", "channels 6 do not divide by 4"},
        {"rank", "tensor<fp32, [6, 2, 2]> x", "tensor<fp32, [1, 4, 4]>", "pixel_shuffle(upscale_factor = int32(2), x = x)", "x must be [N, C, H, W]"},
        {"window", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 1, 4]>", "sliding_windows(axis = int32(1), size = int32(4), x = x)", "size 4 exceeds the axis of 3"},
        {"einsum form", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 2]>", "einsum(equation = string(\"ij,jk->ik\"), values = (x, x))", "is not one of the two supported forms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(programLoadError(program(c.params, "    " + c.out + " y = " + c.call + "[name = string(\"y\")];", "y")), HasSubstr(c.message));
    }
}

// The reference pads a rank-3 case to rank 4 with a leading batch of 1 and sums over the
// contracted axis. An operand whose batch or height is 1 is read at index 0 there; the second case
// exercises this with a batch of 1 in a and a height of 1 in b.
TEST(MLProgramEinsum, BothFormsAgainstAReferenceLoopWithBroadcasting) {
    struct Case {
        const char* name;
        std::string equation;
        Shape a, b, out;
        DType type;
    };
    const std::vector<Case> cases = {
        {"rank 4", "nchw,nwhu->nchu", {2, 3, 4, 5}, {2, 5, 4, 6}, {2, 3, 4, 6}, DType::fp32},
        {"rank 4 renamed, broadcast batch and height", "bxyz,bzyq->bxyq", {1, 2, 3, 4}, {2, 4, 1, 3}, {2, 2, 3, 3}, DType::fp16},
        {"rank 3", "chw,whr->chr", {3, 4, 5}, {5, 4, 2}, {3, 4, 2}, DType::fp32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool rank4 = c.a.size() == 4;
        // Different seeds keep the two operands distinct.
        const Tensor a = numbers(c.type, c.a, 3), b = numbers(c.type, c.b, 4);
        const Tensor y = run1(typeText(c.type, c.a) + " a, " + typeText(c.type, c.b) + " b", typeText(c.type, c.out),
                              "einsum(equation = string(\"" + c.equation + "\"), values = (a, b))", {{"a", a}, {"b", b}});
        ASSERT_EQ(y.shape, c.out);
        for (std::size_t k = 0; k < y.count(); ++k) {
            auto o = coords(k, c.out);
            // Rank-3 output coordinates (c, h, r) gain a leading 0 so they index the padded
            // shapes.
            if (!rank4) o.insert(o.begin(), 0);
            const Shape as = rank4 ? c.a : Shape{1, c.a[0], c.a[1], c.a[2]};
            const Shape bs = rank4 ? c.b : Shape{1, c.b[0], c.b[1], c.b[2]};
            float sum = 0;
            // Sums over a's last axis, the contracted letter, which is b's second axis.
            for (std::size_t w = 0; w < as[3]; ++w)
                sum += a.f()[offset({as[0] == 1 ? 0 : o[0], o[1], as[2] == 1 ? 0 : o[2], w}, as)] *
                       b.f()[offset({bs[0] == 1 ? 0 : o[0], w, bs[2] == 1 ? 0 : o[2], o[3]}, bs)];
            // fp16 results are checked within a relative 2e-3, which becomes absolute below
            // magnitude 1. fp32 results are checked with EXPECT_FLOAT_EQ's few-ulp tolerance.
            if (c.type == DType::fp16) EXPECT_NEAR(y.f()[k], sum, 2e-3f * std::max(1.0f, std::fabs(sum))) << k;
            else EXPECT_FLOAT_EQ(y.f()[k], sum) << k;
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
