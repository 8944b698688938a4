// scaled_dot_product_attention against a reference computed in double by plain loops.
#include "Platform/ML/Float16/Float16.h"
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
    const std::size_t r = q.rank();
    const std::size_t l = q.shape[r - 2], e = q.shape[r - 1], s = k.shape[r - 2], ev = v.shape[r - 1];
    const std::size_t batches = q.count() / (l * e);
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
                for (std::size_t t = 0; t < e; ++t) acc += double(q.f()[(b * l + i) * e + t]) * k.f()[(b * s + j) * e + t];
                acc /= std::sqrt(double(e));
                if (mask) {
                    const std::size_t at = broadcastIndex((b * l + i) * s + j, scores, mask->shape);
                    if (mask->dtype == DType::boolean) {
                        if (!mask->i()[at]) acc = -std::numeric_limits<double>::infinity();
                    } else {
                        acc += mask->f()[at];
                    }
                }
                w[j] = acc;
                top = std::max(top, acc);
            }
            if (std::isinf(top) && top < 0) continue;
            double sum = 0;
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
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor q = numbers(c.type, c.q, seed++), k = numbers(c.type, c.k, seed++), v = numbers(c.type, c.v, seed++);
        Tensor mask;
        TensorMap inputs = {{"q", q}, {"k", k}, {"v", v}};
        std::string params = typeText(c.type, c.q) + " q, " + typeText(c.type, c.k) + " k, " + typeText(c.type, c.v) + " v";
        std::string maskArg;
        if (c.hasMask) {
            mask = numbers(c.maskType, c.mask, seed++);
            inputs["m"] = mask;
            params += ", " + typeText(c.maskType, c.mask) + " m";
            maskArg = "attn_mask = m, ";
        }
        Shape outShape = c.q;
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
            const double tolerance = c.type == DType::fp16 ? std::max(1e-3, std::fabs(expected[i]) * 1e-3) : 1e-5;
            EXPECT_NEAR(o.f()[i], expected[i], tolerance) << i;
        }
    }
}

TEST(MLProgramAttention, CausalMaskAndFullyMaskedRows) {
    // A causal boolean mask made by band_part-like lower triangle, with the last query row
    // masked out entirely: it gives zeros, the others attend only to earlier keys.
    const Tensor q = numbers(DType::fp32, {1, 3, 2}, 1), k = numbers(DType::fp32, {1, 3, 2}, 2), v = floats({1, 3, 2}, {1, 2, 3, 4, 5, 6});
    const Tensor mask = ints({3, 3}, {1, 0, 0, 1, 1, 0, 0, 0, 0}, DType::boolean);
    const auto result = runProgram("tensor<fp32, [1, 3, 2]> q, tensor<fp32, [1, 3, 2]> k, tensor<fp32, [1, 3, 2]> v, tensor<bool, [3, 3]> m",
                                   "    tensor<fp32, [1, 3, 2]> o = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v)"
                                   "[name = string(\"o\")];",
                                   "o", {{"q", q}, {"k", k}, {"v", v}, {"m", mask}});
    const auto o = valuesOf(result.at("o"));
    EXPECT_FLOAT_EQ(o[0], 1.0f);  // the first row sees only the first key
    EXPECT_FLOAT_EQ(o[1], 2.0f);
    const auto expected = reference(q, k, v, &mask);
    EXPECT_NEAR(o[2], expected[2], 1e-6);
    EXPECT_NEAR(o[3], expected[3], 1e-6);
    EXPECT_EQ(o[4], 0.0f);
    EXPECT_EQ(o[5], 0.0f);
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
        try {
            TempFolder folder;
            (void)Program::fromText(program(c.params, "    tensor<fp32, [2, 3, 2]> o = " + c.call + "[name = string(\"o\")];", "o", c.opset),
                                    folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram);
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
