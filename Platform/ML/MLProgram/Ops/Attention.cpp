// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + mask)·V over the last two dimensions,
// one query row at a time, in float from end to end (an fp16 op is rounded once, at its
// output). A boolean mask removes the positions where it is false; a floating mask is
// added to the scores; either broadcasts to [batch..., L, S].
//
// A row whose scores are all -inf (every key masked out) has no defined softmax; it
// gives zeros here rather than NaN, so that fully padded query rows stay harmless.
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <cmath>
#include <limits>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

struct AttentionShape {
    Shape batch;           // leading dimensions shared by query, key and value
    std::size_t l = 0, s = 0, e = 0, ev = 0;
    Shape scores;          // batch + [L, S]
    Shape out;             // batch + [L, EV]
};

AttentionShape attentionShape(const OpContext& c) {
    const Tensor& q = c.in("query");
    const Tensor& k = c.in("key");
    const Tensor& v = c.in("value");
    if (!isFloat(q.dtype)) c.fail("query must be fp16 or fp32");
    ops::requireSameType(c, q, k);
    ops::requireSameType(c, q, v);
    if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank())
        c.fail("query, key and value must share one rank of 3 or more");
    const std::size_t r = q.rank();
    AttentionShape a;
    a.batch.assign(q.shape.begin(), q.shape.end() - 2);
    for (std::size_t d = 0; d + 2 < r; ++d)
        if (k.shape[d] != q.shape[d] || v.shape[d] != q.shape[d])
            c.fail("batch dimensions of query " + describe(q.shape) + ", key " + describe(k.shape) + " and value " +
                   describe(v.shape) + " differ");
    a.l = q.shape[r - 2];
    a.e = q.shape[r - 1];
    a.s = k.shape[r - 2];
    a.ev = v.shape[r - 1];
    if (k.shape[r - 1] != a.e) c.fail("key " + describe(k.shape) + " does not match query " + describe(q.shape));
    if (v.shape[r - 2] != a.s) c.fail("value " + describe(v.shape) + " does not match key " + describe(k.shape));
    a.scores = a.batch;
    a.scores.push_back(a.l);
    a.scores.push_back(a.s);
    a.out = a.batch;
    a.out.push_back(a.l);
    a.out.push_back(a.ev);
    if (c.has("attn_mask")) {
        const Tensor& m = c.in("attn_mask");
        if (m.dtype != DType::boolean && m.dtype != DType::fp16 && m.dtype != DType::fp32)
            c.fail("attn_mask must be bool, fp16 or fp32");
        if (ops::broadcast(c, {&m.shape, &a.scores}) != a.scores)
            c.fail("attn_mask " + describe(m.shape) + " does not broadcast to the scores " + describe(a.scores));
    }
    return a;
}

void addScaledDotProductAttention(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 18;
    d.infer = [](OpContext& c) {
        const auto a = attentionShape(c);
        c.setOutput(0, c.in("query").dtype, a.out);
    };
    d.run = [](OpContext& c) {
        const auto a = attentionShape(c);
        const Tensor& q = c.in("query");
        const Tensor& k = c.in("key");
        const Tensor& v = c.in("value");
        const Tensor* mask = c.has("attn_mask") ? &c.in("attn_mask") : nullptr;
        const bool booleanMask = mask && mask->dtype == DType::boolean;
        const std::size_t batches = elementCount(a.batch);

        // Offsets of each batch into the mask, and its strides along L and S.
        std::vector<std::size_t> maskBase(batches, 0);
        std::size_t maskRow = 0, maskCol = 0;
        if (mask) {
            const auto ms = ops::broadcastStrides(mask->shape, a.scores);
            maskRow = ms[ms.size() - 2];
            maskCol = ms[ms.size() - 1];
            const std::vector<std::size_t> batchStrides(ms.begin(), ms.end() - 2);
            const std::vector<std::size_t> zero(a.batch.size(), 0);
            ops::walk2(a.batch, batchStrides, zero, [&](std::size_t b, std::size_t off, std::size_t) { maskBase[b] = off; });
        }

        const float scale = a.e ? 1.0f / std::sqrt(static_cast<float>(a.e)) : 1.0f;
        const float negInf = -std::numeric_limits<float>::infinity();
        std::vector<float> scores(a.s);
        std::vector<float> acc(a.ev);
        float* out = c.out().f();
        for (std::size_t b = 0; b < batches; ++b) {
            const float* qb = q.f() + b * a.l * a.e;
            const float* kb = k.f() + b * a.s * a.e;
            const float* vb = v.f() + b * a.s * a.ev;
            for (std::size_t i = 0; i < a.l; ++i) {
                const float* qi = qb + i * a.e;
                float top = negInf;
                for (std::size_t j = 0; j < a.s; ++j) {
                    float sc = ops::dot(qi, kb + j * a.e, a.e) * scale;
                    if (mask) {
                        const std::size_t at = maskBase[b] + i * maskRow + j * maskCol;
                        if (booleanMask) {
                            if (mask->i()[at] == 0) sc = negInf;
                        } else {
                            sc += mask->f()[at];
                        }
                    }
                    scores[j] = sc;
                    if (sc > top) top = sc;
                }
                float* o = out + (b * a.l + i) * a.ev;
                for (std::size_t t = 0; t < a.ev; ++t) acc[t] = 0;
                if (top == negInf) {  // nothing to attend to
                    for (std::size_t t = 0; t < a.ev; ++t) o[t] = 0;
                    continue;
                }
                float sum = 0;
                for (std::size_t j = 0; j < a.s; ++j) {
                    const float p = std::exp(scores[j] - top);
                    sum += p;
                    if (p == 0) continue;
                    const float* vj = vb + j * a.ev;
                    for (std::size_t t = 0; t < a.ev; ++t) acc[t] += p * vj[t];
                }
                for (std::size_t t = 0; t < a.ev; ++t) o[t] = acc[t] / sum;
            }
        }
    };
    r.add("scaled_dot_product_attention", std::move(d));
}

}  // namespace

void registerAttentionOps(OpRegistry& r) { addScaledDotProductAttention(r); }

}  // namespace platform::ml::mlprogram
