// scaled_dot_product_attention against a reference computed in double by plain loops.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// The reference: scores in double, masked, softmax over S, weighted sum of values. A row
// with nothing left to attend to gives zeros.
std::vector<double> reference(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* mask) {
    // The last two dims are sequence and feature, and everything before them is folded into
    // batches. For example, q [2, 2, 3, 4] gives l = 3, e = 4 and batches = 48 / 12 = 4.
    const std::size_t r = q.rank();
    const std::size_t l = q.shape[r - 2], e = q.shape[r - 1], s = k.shape[r - 2], ev = v.shape[r - 1];
    const std::size_t batches = q.count() / (l * e);
    // The scores shape is the batch dims plus [l, s], the shape the mask is broadcast against.
    Shape scores(q.shape.begin(), q.shape.end() - 2);
    scores.push_back(l);
    scores.push_back(s);
    std::vector<double> out(batches * l * ev, 0.0);
    for (std::size_t b = 0; b < batches; ++b)
        for (std::size_t i = 0; i < l; ++i) {
            std::vector<double> w(s);
            double top = -std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < s; ++j) {
                double acc = 0;
                // k and v are indexed with q's batch count, so this needs the same batch dims on
                // all three, as every case here has.
                for (std::size_t t = 0; t < e; ++t) acc += double(q.f()[(b * l + i) * e + t]) * k.f()[(b * s + j) * e + t];
                // Scores are scaled by 1 / sqrt(e), for example 1/2 when e = 4.
                acc /= std::sqrt(double(e));
                if (mask) {
                    // The flat score index is mapped to the element of the smaller mask it
                    // broadcasts from.
                    const std::size_t at = broadcastIndex((b * l + i) * s + j, scores, mask->shape);
                    if (mask->dtype == DType::boolean) {
                        // A false boolean entry removes the key by driving its score to minus
                        // infinity; a float mask adds to the score instead.
                        if (!mask->i()[at]) acc = -std::numeric_limits<double>::infinity();
                    } else {
                        acc += mask->f()[at];
                    }
                }
                w[j] = acc;
                top = std::max(top, acc);
            }
            // When every key is masked, top stays at minus infinity and the row keeps its zeros
            // instead of dividing 0 by 0.
            if (std::isinf(top) && top < 0) continue;
            double sum = 0;
            // Subtracting the row maximum keeps exp from overflowing, and a masked key becomes
            // exp(-inf) = 0.
            for (auto& x : w) sum += (x = std::exp(x - top));
            for (std::size_t j = 0; j < s; ++j)
                for (std::size_t t = 0; t < ev; ++t) out[(b * l + i) * ev + t] += w[j] / sum * v.f()[(b * s + j) * ev + t];
        }
    return out;
}

TEST(MLProgramAttention, ScaledDotProductAttentionMatchesTheReference) {
    struct Case {
        const char* name;
        DType type;
        Shape q, k, v;
        DType maskType = DType::fp32;
        Shape mask = {};  // empty with hasMask false: no mask
        bool hasMask = false;
    };
    const std::vector<Case> cases = {
        {"no mask, rank 3", DType::fp32, {1, 3, 4}, {1, 5, 4}, {1, 5, 2}},
        {"no mask, heads, fp16", DType::fp16, {2, 2, 3, 4}, {2, 2, 5, 4}, {2, 2, 5, 3}},
        {"bool mask over every dim", DType::fp32, {2, 2, 3, 4}, {2, 2, 5, 4}, {2, 2, 5, 2}, DType::boolean, {2, 2, 3, 5}, true},
        {"bool mask broadcast over batch and heads", DType::fp16, {2, 2, 3, 4}, {2, 2, 5, 4}, {2, 2, 5, 2}, DType::boolean, {3, 5}, true},
        {"additive mask broadcast over heads", DType::fp32, {2, 3, 2, 4}, {2, 3, 6, 4}, {2, 3, 6, 3}, DType::fp32, {2, 1, 2, 6}, true},
        {"additive fp16 mask per key", DType::fp16, {1, 4, 8}, {1, 6, 8}, {1, 6, 4}, DType::fp16, {6}, true},
        {"additive mask per query row", DType::fp32, {3, 4, 2}, {3, 4, 2}, {3, 4, 2}, DType::fp32, {4, 1}, true},
    };
    // Each tensor takes the next seed, so the data differ between tensors and between cases.
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor q = numbers(c.type, c.q, seed++), k = numbers(c.type, c.k, seed++), v = numbers(c.type, c.v, seed++);
        Tensor mask;
        TensorMap inputs = {{"q", q}, {"k", k}, {"v", v}};
        // This parameter list is the program text's function signature, which matches the tensor
        // shapes built above.
        std::string params = typeText(c.type, c.q) + " q, " + typeText(c.type, c.k) + " k, " + typeText(c.type, c.v) + " v";
        std::string maskArg;
        if (c.hasMask) {
            mask = numbers(c.maskType, c.mask, seed++);
            inputs["m"] = mask;
            params += ", " + typeText(c.maskType, c.mask) + " m";
            maskArg = "attn_mask = m, ";
        }
        Shape outShape = c.q;
        // The output takes q's shape with its last dim replaced by v's.
        outShape.back() = c.v.back();
        const auto result = runProgram(params,
                                       "    " + typeText(c.type, outShape) + " o = scaled_dot_product_attention(" + maskArg +
                                           "key = k, query = q, value = v)[name = string(\"o\")];",
                                       "o", inputs);
        const Tensor& o = result.at("o");
        ASSERT_EQ(o.shape, outShape);
        ASSERT_EQ(o.dtype, c.type);
        const auto expected = reference(q, k, v, c.hasMask ? &mask : nullptr);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // fp16 allows 1e-3 absolute, or 1e-3 relative once the value's magnitude exceeds 1;
            // fp32 allows 1e-5 absolute.
            const double tolerance = c.type == DType::fp16 ? std::max(1e-3, std::fabs(expected[i]) * 1e-3) : 1e-5;
            EXPECT_NEAR(o.f()[i], expected[i], tolerance) << i;
        }
    }
}

TEST(MLProgramAttention, CausalMaskAndFullyMaskedRows) {
    // A causal boolean mask made by band_part-like lower triangle, with the last query row
    // masked out entirely: it gives zeros, the others attend only to earlier keys.
    const Tensor q = numbers(DType::fp32, {1, 3, 2}, 1), k = numbers(DType::fp32, {1, 3, 2}, 2), v = floats({1, 3, 2}, {1, 2, 3, 4, 5, 6});
    // Read row by row: query 0 sees key 0, query 1 sees keys 0 and 1, and query 2 sees none.
    const Tensor mask = ints({3, 3}, {1, 0, 0, 1, 1, 0, 0, 0, 0}, DType::boolean);
    const auto result = runProgram("tensor<fp32, [1, 3, 2]> q, tensor<fp32, [1, 3, 2]> k, tensor<fp32, [1, 3, 2]> v, tensor<bool, [3, 3]> m",
                                   "    tensor<fp32, [1, 3, 2]> o = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v)"
                                   "[name = string(\"o\")];",
                                   "o", {{"q", q}, {"k", k}, {"v", v}, {"m", mask}});
    const auto o = valuesOf(result.at("o"));
    // With a single unmasked key its weight is 1, so the output is v's first row, 1 and 2.
    EXPECT_FLOAT_EQ(o[0], 1.0f);  // the first row sees only the first key
    EXPECT_FLOAT_EQ(o[1], 2.0f);
    const auto expected = reference(q, k, v, &mask);
    EXPECT_NEAR(o[2], expected[2], 1e-6);
    EXPECT_NEAR(o[3], expected[3], 1e-6);
    // The fully masked last row must be exact zeros, not NaN.
    EXPECT_EQ(o[4], 0.0f);
    EXPECT_EQ(o[5], 0.0f);
}

// Relative-position attention's product q [1, H, T, 8] · p [1, H, 8, 2T − 1] (both read
// through the transposes that feed them, as in a converted encoder) followed by the
// relative shift: one column padded in front, viewed as [2T, T], the first row dropped,
// viewed as [T, 2T − 1] and T columns kept from `keep`. Kept from column 0 it is the
// shift the executor folds into the product where the processor has AVX-512 (nothing of
// the [H, T, 2T − 1] product is stored then); from column 1 it is not, and runs as written. Lengths cross the product's
// routes: a few rows, partial tiles of rows and panels of columns, many panels.
TEST(MLProgramAttention, RelativeShiftsOfPositionProductsMatchTheReference) {
    struct Case {
        std::size_t t, heads;
        DType type;
        int keep;
    };
    // T = 1 gives n = 1 and a trivial shift; the keep-1 cases take the unfolded route.
    const Case cases[] = {{1, 2, DType::fp32, 0},  {3, 2, DType::fp32, 0},  {13, 2, DType::fp16, 0}, {40, 3, DType::fp32, 0},
                          {75, 2, DType::fp16, 0}, {75, 2, DType::fp32, 0}, {40, 2, DType::fp32, 1}, {3, 2, DType::fp16, 1}};
    constexpr std::size_t dk = 8;
    for (const Case& c : cases) {
        // There are n = 2T - 1 relative positions, for example 5 when T = 3.
        const std::size_t t = c.t, h = c.heads, n = 2 * t - 1;
        const bool fp16 = c.type == DType::fp16;
        SCOPED_TRACE("T = " + std::to_string(t) + (fp16 ? ", fp16" : ", fp32") + ", kept from column " + std::to_string(c.keep));
        // These are signed copies for the reshape targets, where -1 lets one dim be inferred.
        const auto T = static_cast<int>(t), H = static_cast<int>(h);
        auto type = [&](const Shape& s) { return typeText(c.type, s); };
        // The steps are: transpose both inputs, matmul, pad one column in front, reshape to [2T,
        // T], drop row 0, reshape to [T, 2T - 1], and keep T columns.
        const std::string body =
            "    " + type({1, h, t, dk}) + " qt = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = q)[name = string(\"qt\")];\n" +
            "    " + type({1, h, dk, n}) + " pt = transpose(perm = tensor<int32, [4]>([0, 2, 3, 1]), x = p)[name = string(\"pt\")];\n" +
            "    " + type({1, h, t, n}) + " bd = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qt, y = pt)[name = string(\"bd\")];\n" +
            "    " + type({1, h, t, 2 * t}) + " padded = pad(mode = string(\"constant\"), pad = tensor<int32, [2]>([1, 0]), x = bd)[name = string(\"padded\")];\n" +
            "    " + type({1, h, 2 * t, t}) + " tall = reshape(shape = tensor<int32, [4]>([1, " + std::to_string(H) + ", " + std::to_string(2 * T) + ", " +
            std::to_string(T) + "]), x = padded)[name = string(\"tall\")];\n" +
            "    " + type({1, h, n, t}) + " dropped = slice_by_index(begin = tensor<int32, [4]>([0, 0, 1, 0]), end = tensor<int32, [4]>([0, 0, 0, 0]), " +
            "end_mask = tensor<bool, [4]>([true, true, true, true]), x = tall)[name = string(\"dropped\")];\n" +
            "    " + type({1, h, t, n}) + " wide = reshape(shape = tensor<int32, [4]>([1, " + std::to_string(H) + ", " + std::to_string(T) + ", -1]), x = dropped)" +
            "[name = string(\"wide\")];\n" +
            "    " + type({1, h, t, t}) + " y = slice_by_index(begin = tensor<int32, [4]>([0, 0, 0, " + std::to_string(c.keep) +
            "]), end = tensor<int32, [4]>([1, " + std::to_string(H) + ", " + std::to_string(T) + ", " + std::to_string(T + c.keep) +
            "]), x = wide)[name = string(\"y\")];";
        // Inputs arrive as [1, T, H, dk] and [1, n, H, dk]; the transposes in the body move the
        // heads in front.
        const std::string params = type({1, t, h, dk}) + " q, " + type({1, n, h, dk}) + " p";
        const auto qs = sequence(t * h * dk, 3, fp16), ps = sequence(n * h * dk, 4, fp16);
        TempFolder folder;
        const auto prog = Program::fromText(program(params, body, "y"), folder.path());
        // (the arena's space comes in blocks of 64 bytes: beyond a few frames)
        if (c.keep == 0 && t > 8 && kernels::hasAvx512) EXPECT_LT(prog->arenaBytes({{1, t, h, dk}, {1, n, h, dk}}), h * t * n * sizeof(float)) << "the whole product was stored";
        const auto out = valuesOf(prog->run({{"q", floats({1, t, h, dk}, qs, c.type)}, {"p", floats({1, n, h, dk}, ps, c.type)}}).at("y"));
        ASSERT_EQ(out.size(), h * t * t);
        for (std::size_t b = 0; b < h; ++b) {
            // The product, padded and flattened per head: row i holds 0, bd[i][0 … 2T − 2].
            std::vector<double> flat(t * 2 * t, 0.0);
            for (std::size_t i = 0; i < t; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double acc = 0;
                    for (std::size_t e = 0; e < dk; ++e) acc += double(qs[(i * h + b) * dk + e]) * ps[(j * h + b) * dk + e];
                    // For fp16, each product element is rounded through half to match the
                    // precision the executor works in.
                    flat[i * 2 * t + 1 + j] = fp16 ? double(halfBitsToFloat(floatToHalfBits(static_cast<float>(acc)))) : acc;
                }
            for (std::size_t i = 0; i < t; ++i)
                for (std::size_t j = 0; j < t; ++j) {
                    // After dropping the first padded row (t entries) and reading at width n,
                    // output (i, j) is flat[t + i*n + keep + j]. For example, with T = 3 and keep
                    // 0, (0, 0) reads flat[3], which is row 0's bd[0][2].
                    const double want = flat[t + i * n + static_cast<std::size_t>(c.keep) + j];
                    // The tolerance is relative once |want| exceeds 1, and looser for fp16.
                    EXPECT_NEAR(out[(b * t + i) * t + j], want, (fp16 ? 4e-3 : 1e-5) * std::max(1.0, std::abs(want))) << "head " << b << ", row " << i << ", column " << j;
                }
        }
    }
}

TEST(MLProgramAttention, BadShapesAndOpsetsFailTheLoad) {
    struct Case {
        std::string params, call, opset, message;
    };
    const std::string qkv = "tensor<fp32, [2, 3, 4]> q, tensor<fp32, [2, 5, 4]> k, tensor<fp32, [2, 5, 2]> v";
    const std::vector<Case> cases = {
        {qkv, "scaled_dot_product_attention(key = k, query = q, value = v)", "ios17", "op 'scaled_dot_product_attention' needs opset ios18"},
        {"tensor<fp32, [2, 3, 4]> q, tensor<fp32, [1, 5, 4]> k, tensor<fp32, [2, 5, 2]> v",
         "scaled_dot_product_attention(key = k, query = q, value = v)", "ios18", "batch dimensions of query [2, 3, 4], key [1, 5, 4] and value [2, 5, 2] differ"},
        {"tensor<fp32, [2, 3, 4]> q, tensor<fp32, [2, 5, 3]> k, tensor<fp32, [2, 5, 2]> v",
         "scaled_dot_product_attention(key = k, query = q, value = v)", "ios18", "key [2, 5, 3] does not match query [2, 3, 4]"},
        {"tensor<fp32, [2, 3, 4]> q, tensor<fp32, [2, 5, 4]> k, tensor<fp32, [2, 4, 2]> v",
         "scaled_dot_product_attention(key = k, query = q, value = v)", "ios18", "value [2, 4, 2] does not match key [2, 5, 4]"},
        {"tensor<fp32, [3, 4]> q, tensor<fp32, [5, 4]> k, tensor<fp32, [5, 2]> v",
         "scaled_dot_product_attention(key = k, query = q, value = v)", "ios18", "query, key and value must share one rank of 3 or more"},
        {qkv + ", tensor<bool, [4, 5]> m", "scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v)", "ios18",
         "do not broadcast"},
        {qkv + ", tensor<bool, [3, 2, 3, 5]> m", "scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v)", "ios18",
         "attn_mask [3, 2, 3, 5] does not broadcast to the scores [2, 3, 5]"},
        {qkv + ", tensor<int32, [3, 5]> m", "scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v)", "ios18",
         "attn_mask must be bool, fp16 or fp32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call + " " + c.params);
        // Every case must throw ProgramError while loading; reaching ADD_FAILURE means the program
        // loaded.
        try {
            TempFolder folder;
            (void)Program::fromText(program(c.params, "    tensor<fp32, [2, 3, 2]> o = " + c.call + "[name = string(\"o\")];", "o", c.opset),
                                    folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram);
            // Only a substring of the message is required, so surrounding wording may change.
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
