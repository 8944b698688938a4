// The sparse decompression forms (constexpr_lut_to_sparse, constexpr_sparse_blockwise_
// shift_scale) chained into constexpr_sparse_to_dense, quantize and dequantize, the
// random ops, and non_maximum_suppression.
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(MLProgramQuantization, SparseFormsDecompressThroughSparseToDense) {
    struct Case {
        const char* name;
        std::string statements;
        Shape shape;
        std::vector<float> dense;
    };
    // In the grouped lut case the set positions 0, 2 and 5 take indices 0, 3 and 2: positions 0
    // and 2 fall in row group 0 (lut 1, 2, 3, 4) and give 1 and 4, while position 5 falls in group
    // 1 and gives 30. In the vector case the mask expands to [0, 0, 1, 1, 1, 1, 0, 0]. The first
    // set vector takes index 1 (7, 8) and the second takes index 0 (5, 6).
    const std::vector<Case> cases = {
        // Scalar lut of 2-bit indices in two row groups: the mask keeps its shape and each
        // set element takes lut[group, index].
        {"lut to sparse, grouped scalar lut",
         "    tensor<uint1, [2, 3]> m, tensor<fp32, [3]> d = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 3]>([1, 0, 1, 0, 0, 1]), "
         "indices_nonzero_data = tensor<uint2, [3]>([0, 3, 2]), lut = tensor<fp32, [2, 1, 4, 1]>([1, 2, 3, 4, 10, 20, 30, 40]))[name = string(\"s\")];\n",
         {2, 3}, {1, 0, 4, 0, 0, 30}},
        // Vector lut (V = 2 along axis 1): the mask repeats along the axis, the data holds
        // both entries of each vector in dense order.
        {"lut to sparse, vector lut",
         "    tensor<uint1, [2, 4]> m, tensor<fp32, [4]> d = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 2]>([0, 1, 1, 0]), "
         "indices_nonzero_data = tensor<uint1, [2]>([1, 0]), lut = tensor<fp32, [1, 1, 2, 2]>([5, 6, 7, 8]), vector_axis = int32(1))[name = string(\"s\")];\n",
         {2, 4}, {0, 0, 7, 8, 5, 6, 0, 0}},
        // Blockwise shift and scale of the set elements by the block of their dense position.
        {"sparse blockwise shift scale",
         "    tensor<uint1, [2, 2]> m, tensor<fp16, [3]> d = constexpr_sparse_blockwise_shift_scale(data_mask = tensor<uint1, [2, 2]>([1, 1, 0, 1]), "
         "nonzero_data = tensor<int8, [3]>([4, -2, 6]), offset = tensor<int8, [2, 1]>([1, 2]), scale = tensor<fp16, [2, 1]>([0x1p-1, 0x1p+1]))[name = string(\"s\")];\n",
         {2, 2}, {1.5f, -1.5f, 0, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the blockwise case declares its data as "fp16, [3]", so that substring selects the
        // half type for w, x and y. A new fp16 case has to keep the same spelling, or it runs as
        // fp32.
        const bool half = c.statements.find("fp16, [3]") != std::string::npos;
        const std::string t = half ? "fp16" : "fp32";
        // Each case's own statements declare m and d, and this body adds constexpr_sparse_to_dense
        // over them. y = w + x with an all-zero x then leaves y equal to the decompressed dense
        // tensor.
        const std::string body = c.statements + "    tensor<" + t + ", " + dims(c.shape) +
                                 "> w = constexpr_sparse_to_dense(mask = m, nonzero_data = d)[name = string(\"w\")];\n"
                                 "    tensor<" + t + ", " + dims(c.shape) + "> y = add(x = w, y = x)[name = string(\"y\")];";
        // The expected dense values hold only if this tensor reads as zeros, because y adds it to
        // w.
        const Tensor zero = Tensor::make(half ? DType::fp16 : DType::fp32, c.shape);
        const auto out = runProgram(typeText(half ? DType::fp16 : DType::fp32, c.shape) + " x", body, "y", {{"x", zero}});
        EXPECT_EQ(valuesOf(out.at("y")), c.dense);
    }
}

// With scale 1 the quantized value is the rounded input: 0.5 and 2.5 round to the even 0 and 2,
// 1.5 rounds to 2, and ±300 clip to the int8 ends 127 and -128. With zero point 10 the shift comes
// before rounding: 0.5 + 10 = 10.5 gives 10, -0.5 + 10 = 9.5 gives 10, 310 clips to 255 and -290
// to 0. Per channel along axis 0, row 0 divides by 0.5 (2.5 → 5) and row 1 by 4 (300 → 75, 7 →
// 1.75 → 2).
TEST(MLProgramQuantization, QuantizeRoundsHalfToEvenAndClipsDequantizeInverts) {
    struct Case {
        const char* name;
        std::string call, out;
        Tensor x;
        std::vector<float> expected;
    };
    const Tensor x = floats({2, 4}, {0.5f, 1.5f, 2.5f, -0.5f, 300, -300, 7, -7});
    const std::vector<Case> cases = {
        {"per tensor int8", "quantize(input = x, output_dtype = string(\"int8\"), scale = fp32(0x1p+0))", "tensor<int8, [2, 4]>", x,
         {0, 2, 2, -0, 127, -128, 7, -7}},
        {"per tensor uint8 with zero point", "quantize(input = x, output_dtype = string(\"uint8\"), scale = fp32(0x1p+0), zero_point = uint8(10))",
         "tensor<uint8, [2, 4]>", x, {10, 12, 12, 10, 255, 0, 17, 3}},
        {"per channel along axis 0", "quantize(axis = int32(0), input = x, output_dtype = string(\"int8\"), scale = tensor<fp32, [2]>([0x1p-1, 0x1p+2]))",
         "tensor<int8, [2, 4]>", x, {1, 3, 5, -1, 75, -75, 2, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected -0 compares equal to 0 under EXPECT_EQ, so the sign of a zero result is not
        // checked.
        EXPECT_EQ(numbersOf(run1("tensor<fp32, [2, 4]> x", c.out, c.call, {{"x", c.x}}, "ios17")), c.expected);
    }
    // Along axis 1, column 0 pairs with scale 0.5 and zero point 1, and column 1 with scale 2 and
    // zero point -1: (3 - 1) · 0.5 = 1, (3 + 1) · 2 = 8, (-3 - 1) · 0.5 = -2 and (-3 + 1) · 2 =
    // -4.
    const Tensor q = run1("tensor<int8, [2, 2]> q", "tensor<fp16, [2, 2]>",
                          "dequantize(axis = int32(1), input = q, scale = tensor<fp16, [2]>([0x1p-1, 0x1p+1]), zero_point = tensor<int8, [2]>([1, -1]))",
                          {{"q", ints({2, 2}, {3, 3, -3, -3}, DType::int8)}}, "ios17");
    EXPECT_EQ(valuesOf(q), (std::vector<float>{1, 8, -2, -4}));
}

// Both cases feed the same uint8 codes 0 to 11 and differ only in how a code becomes a weight. The
// loop below rebuilds the convolution from those float weights, and the kernel's output is
// compared to it exactly.
TEST(MLProgramQuantization, QuantizedConvolutionDequantizesItsWeightOnce) {
    // x [1, 2, 5], weight [2 out, 2 in, 3 taps], stride 2, custom pads 1/1.
    const std::vector<float> x = {1, -2, 0.5f, 3, -1, 2, 0, 1, -0.5f, 4};
    // The weight codes in [out, in, tap] order, matching the literal weight tensor passed to
    // conv_quantized.
    const std::vector<std::int32_t> q = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Case {
        const char* name;
        std::string params;
        // Maps a code to the float weight its case's parameters give it. The linear case computes
        // code · 0.5 - 1. The lut case uses a table that is the identity except for codes 10 and
        // 11, which map to -10 and -11.
        std::function<float(std::int32_t)> weight;
    };
    const std::vector<Case> cases = {
        {"linear", "quant_bias = fp32(-0x1p+0), quant_scale = fp32(0x1p-1), quantization_type = string(\"linear\")",
         [](std::int32_t v) { return static_cast<float>(v) * 0.5f - 1; }},
        {"lut", "nbits = int32(4), quant_bias = fp32(0x0p+0), quant_scale = tensor<fp32, [16]>([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -10, -11, 12, 13, 14, 15]), "
                "quantization_type = string(\"lut\")",
         [](std::int32_t v) { return static_cast<float>(v >= 10 && v <= 11 ? -v : v); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor y = run1("tensor<fp32, [1, 2, 5]> x", "tensor<fp32, [1, 2, 3]>",
                              "conv_quantized(bias = tensor<fp32, [2]>([0x1p-2, -0x1p-2]), pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\"), " + c.params +
                                  ", strides = tensor<int32, [1]>([2]), weight = tensor<uint8, [2, 2, 3]>([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]), x = x)",
                              {{"x", floats({1, 2, 5}, x)}}, "ios15");
        std::vector<float> expected;
        // Output length is (5 + 1 + 1 - 3) / 2 + 1 = 3 per channel, laid out channel by channel to
        // match y [1, 2, 3].
        for (std::size_t oc = 0; oc < 2; ++oc)
            for (std::size_t o = 0; o < 3; ++o) {
                // Each output starts from its channel's bias, 0.25 or -0.25.
                float sum = oc == 0 ? 0.25f : -0.25f;
                for (std::size_t ic = 0; ic < 2; ++ic)
                    for (std::size_t k = 0; k < 3; ++k) {
                        // Tap k of output o reads input position o · 2 + k - 1, where the -1
                        // undoes the left pad. For example, o = 0, k = 0 gives -1, a pad position
                        // that adds nothing, and o = 2, k = 2 gives 4, the last input.
                        const auto at = static_cast<std::int64_t>(o * 2 + k) - 1;
                        if (at >= 0 && at < 5) sum += x[ic * 5 + static_cast<std::size_t>(at)] * c.weight(q[(oc * 2 + ic) * 3 + k]);
                    }
                expected.push_back(sum);
            }
        EXPECT_EQ(valuesOf(y), expected);
    }
}

TEST(MLProgramRandom, SeededStreamsRepeatAndStayInRange) {
    struct Case {
        const char* name;
        std::string call;
        std::function<bool(float)> inRange;
    };
    // In hex floats: uniform draws over [2, 3); normal has mean 10 and stddev 1/16, so the range
    // test allows sixteen deviations; bernoulli has probability 0.5. Every case uses seed 7.
    const std::vector<Case> cases = {
        {"uniform", "random_uniform(high = fp32(0x1.8p+1), low = fp32(0x1p+1), seed = int32(7), shape = s)", [](float v) { return v >= 2 && v < 3; }},
        {"normal", "random_normal(mean = fp32(0x1.4p+3), seed = int32(7), shape = s, stddev = fp32(0x1p-4))", [](float v) { return std::fabs(v - 10) < 1; }},
        {"bernoulli", "random_bernoulli(prob = fp32(0x1p-1), seed = int32(7), shape = s)", [](float v) { return v == 0 || v == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // The output is declared [?, ?], and its shape comes from the runtime input s; here [8,
        // 16] gives 128 values.
        auto p = Program::fromText(program("tensor<int32, [2]> s", "    tensor<fp32, [?, ?]> y = " + c.call + "[name = string(\"y\")];", "y"), folder.path());
        const Tensor shape = ints({2}, {8, 16});
        // Two runs of the same loaded program must give identical values, so each run has to start
        // again from the seed.
        const auto first = valuesOf(p->run({{"s", shape}}).at("y"));
        const auto second = valuesOf(p->run({{"s", shape}}).at("y"));
        ASSERT_EQ(first.size(), 128u);
        EXPECT_EQ(first, second);
        // Requiring more than one distinct value rules out a stream stuck on a constant.
        EXPECT_EQ(std::set<float>(first.begin(), first.end()).size() > 1, true);
        for (float v : first) EXPECT_TRUE(c.inRange(v)) << v;
    }
    // Categorical: a row whose probability sits on one class always draws it.
    const Tensor drawn = run1("tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 4]>", "random_categorical(mode = string(\"probs\"), seed = int32(1), size = int32(4), x = x)",
                              {{"x", floats({2, 3}, {0, 0, 1, 0, 1, 0})}});
    // Row 0 puts all its probability on class 2 and row 1 on class 1, so each of the four draws
    // per row returns that class index.
    EXPECT_EQ(valuesOf(drawn), (std::vector<float>{2, 2, 2, 2, 1, 1, 1, 1}));
}

// Boxes 0 and 1 overlap over 1.9 × 2 = 3.8, within a union of 4 + 4 - 3.8 = 4.2, so their IoU is
// about 0.905, above the 0.5 threshold.
TEST(MLProgramDetection, NonMaximumSuppressionInBothLayouts) {
    // Boxes (x, y, w, h): 0 and 1 overlap heavily (IoU about 0.9), 2 stands apart, 3 scores
    // below the threshold.
    const std::vector<float> boxes = {0, 0, 2, 2, 0.1f, 0, 2, 2, 5, 5, 1, 1, 9, 9, 1, 1};
    const std::vector<float> scores = {0.9f, 0.1f, 0.2f, 0.95f, 0.5f, 0.4f, 0.01f, 0.02f};  // [B = 4, K = 2]
    // The IoU threshold is 0.5 and the score threshold about 0.1. Suppression here ignores classes
    // and keeps at most 3 boxes.
    const std::string opset15Call =
        "non_maximum_suppression(boxes = b, iou_threshold = fp32(0x1p-1), max_boxes = int32(3), per_class_suppression = bool(false), "
        "score_threshold = fp32(0x1.99999ap-4), scores = s)";
    const auto old = runProgram("tensor<fp32, [1, 4, 4]> b, tensor<fp32, [1, 4, 2]> s",
                                "    tensor<fp32, [1, 3, 4]> ob, tensor<fp32, [1, 3, 2]> os, tensor<int32, [1, 3]> oi, tensor<int32, [1]> n = " + opset15Call +
                                    "[name = string(\"nms\")];",
                                "ob, os, oi, n", {{"b", floats({1, 4, 4}, boxes)}, {"s", floats({1, 4, 2}, scores)}}, "ios15");
    // Ranked by best class score, box 1 (0.95) comes first and suppresses box 0 (0.9), and box 2
    // (0.5) follows. Box 3 (0.02) falls below the score threshold, so only two slots fill and the
    // third gets index -1.
    EXPECT_EQ(intsOf(old.at("oi")), (std::vector<std::int32_t>{1, 2, -1}));
    EXPECT_EQ(intsOf(old.at("n")), (std::vector<std::int32_t>{2}));
    // Kept boxes come out in rank order as (x, y, w, h), and the unused slot is all zero.
    EXPECT_EQ(valuesOf(old.at("ob")), (std::vector<float>{0.1f, 0, 2, 2, 5, 5, 1, 1, 0, 0, 0, 0}));
    // Each kept box carries its full score row across both classes, box 1 and then box 2, followed
    // by zeros for the empty slot.
    EXPECT_EQ(valuesOf(old.at("os")), (std::vector<float>{0.2f, 0.95f, 0.5f, 0.4f, 0, 0}));

    // ios17: channels first, no score threshold (box 3 is kept), per-class suppression
    // keeps box 0 (class 0) beside box 1 (class 1).
    std::vector<float> b17(16), s17(8);
    // Turns boxes from [box, coordinate] into [coordinate, box] for the channels-first layout:
    // b17[j · 4 + i] is coordinate j of box i.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) b17[j * 4 + i] = boxes[i * 4 + j];
    // The same reordering for scores: [box, class] becomes [class, box].
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t k = 0; k < 2; ++k) s17[k * 4 + i] = scores[i * 2 + k];
    const auto now = runProgram("tensor<fp32, [1, 4, 4]> b, tensor<fp32, [1, 2, 4]> s",
                                "    tensor<fp32, [1, 4, 4]> ob, tensor<fp32, [1, 2, 4]> os, tensor<int32, [1, 4]> oi = non_maximum_suppression(boxes = b, "
                                "iou_threshold = fp32(0x1p-1), max_boxes = int32(4), per_class_suppression = bool(true), scores = s)[name = string(\"nms\")];",
                                "ob, os, oi", {{"b", floats({1, 4, 4}, b17)}, {"s", floats({1, 2, 4}, s17)}}, "ios17");
    // With suppression inside each class, box 1 no longer suppresses box 0, so all four boxes
    // survive. The expected order follows their best scores: 0.95, 0.9, 0.5, 0.02.
    EXPECT_EQ(intsOf(now.at("oi")), (std::vector<std::int32_t>{1, 0, 2, 3}));
    // In the channels-first output, ob[0, coordinate, slot] sits at coordinate · 4 + slot, so
    // index 2 is the x of slot 2, which is box 2's x of 5.
    EXPECT_EQ(now.at("ob").f()[0 * 4 + 2], 5.0f);  // x of box 2 in slot 2
}

}  // namespace
}  // namespace platform::ml::mlprogram
