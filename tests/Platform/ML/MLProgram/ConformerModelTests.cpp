// A two-layer conformer block in fp16 over a flexible number of frames, written as a
// converter writes one (feed-forward halves, relative-position self-attention with its
// pad/reshape/slice shift, the convolution module with GLU, depthwise conv and batch norm,
// layer norms), loaded through the model layer and checked against a reference that
// computes each op in float and rounds it to a half.
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// D is the model width and H heads of DK each make up D (2 × 8 = 16). FF is the feed-forward
// width, K the depthwise kernel and MAXT the most frames the position table and the flexible range
// allow. The same numbers are also spelled out in Writer's type strings ("[1, ?, 16]", "[1, ?, 2,
// 8]", "[1, ?, 32]"), so changing a constant means changing those strings as well.
constexpr std::size_t D = 16, H = 2, DK = 8, FF = 32, K = 5, MAXT = 16, LAYERS = 2;

// g and b are the layer-norm gain and shift; w1 is stored row-major as [FF, D] with bias b1, and
// w2 as [D, FF] with bias b2.
struct FeedForward {
    std::vector<float> g, b, w1, b1, w2, b2;
};
// wpos projects the position table and has no bias. u and v are [H, DK] vectors added to the
// queries before the content scores (against keys) and the position scores (against projected
// positions) respectively.
struct Attention {
    std::vector<float> g, b, wq, bq, wk, bk, wv, bv, wo, bo, wpos, u, v;
};
// pw1 is the [2D, D] pointwise conv whose output the GLU halves, dw is the [D, K] depthwise kernel
// with bias db, mean/var/gamma/beta are the batch-norm terms, and pw2 is the [D, D] pointwise
// output conv.
struct ConvModule {
    std::vector<float> g, b, pw1, pb1, dw, db, mean, var, gamma, beta, pw2, pb2;
};
// g and b belong to the layer norm that closes each layer after ff1, att, conv and ff2, in the
// order both Writer::write and conformerRef apply them.
struct Layer {
    FeedForward ff1, ff2;
    Attention att;
    ConvModule conv;
    std::vector<float> g, b;
};

// Each vector comes from params with its own seed, one per next call, so the order of the calls
// fixes every value. Braced initialisers evaluate left to right, so seeds follow the field order.
// The writer and the reference read the same object, so any order still agrees.
struct Weights {
    std::vector<Layer> layers;
    std::vector<float> posEmb;  // [2·MAXT − 1, D]: relative positions MAXT − 1 down to −(MAXT − 1)
    // Each layer draws 39 seeds, so the two layers use 100 to 177; the test inputs use seeds 1, 7
    // and 16, which never collide with these.
    unsigned seed = 100;

    // Returns n values at the current seed and scale, then advances the seed.
    std::vector<float> next(std::size_t n, float scale) { return params(n, seed++, scale); }
    // Used for gains: values spread around centre (1 for every caller here), each shifted and then
    // passed through h.
    std::vector<float> around(std::size_t n, float centre, float spread) {
        auto v = next(n, spread);
        for (auto& x : v) x = h(x + centre);
        return v;
    }
    // Argument order matches the fields g, b, w1, b1, w2, b2.
    FeedForward feedForward() {
        return {around(D, 1, 0.1f), next(D, 0.1f), next(FF * D, 0.12f), next(FF, 0.1f), next(D * FF, 0.09f), next(D, 0.1f)};
    }
    Weights() {
        for (std::size_t l = 0; l < LAYERS; ++l) {
            Layer L;
            L.ff1 = feedForward();
            // Thirteen values in field order, ending with wpos (no bias drawn) and then u and v.
            L.att = {around(D, 1, 0.1f), next(D, 0.1f), next(D * D, 0.12f), next(D, 0.1f), next(D * D, 0.12f), next(D, 0.1f),
                     next(D * D, 0.12f), next(D, 0.1f), next(D * D, 0.12f), next(D, 0.1f), next(D * D, 0.12f),
                     next(H * DK, 0.1f), next(H * DK, 0.1f)};
            // var takes its seed before the conv module's g is drawn. |x| + 0.5 keeps every
            // variance at least 0.5, so sqrt(var + eps) in batch norm stays away from zero.
            auto var = next(D, 0.2f);
            for (auto& x : var) x = h(std::fabs(x) + 0.5f);
            L.conv = {around(D, 1, 0.1f), next(D, 0.1f), next(2 * D * D, 0.12f), next(2 * D, 0.1f), next(D * K, 0.2f),
                      next(D, 0.1f), next(D, 0.1f), var, around(D, 1, 0.1f), next(D, 0.1f), next(D * D, 0.12f), next(D, 0.1f)};
            L.ff2 = feedForward();
            L.g = around(D, 1, 0.1f);
            L.b = next(D, 0.1f);
            layers.push_back(std::move(L));
        }
        // Row r holds relative position MAXT − 1 − r, so row 0 is +15, row 15 is 0 and row 30 is
        // −15. Each row interleaves sin and cos pairs, one pair per even i.
        for (std::size_t r = 0; r < 2 * MAXT - 1; ++r) {
            const double pos = static_cast<double>(MAXT) - 1 - static_cast<double>(r);
            for (std::size_t i = 0; i < D; i += 2) {
                // f = 10000^(−i/16): i = 0 gives 1, and i = 14 gives 10000^(−0.875).
                const double f = std::exp(-std::log(10000.0) * static_cast<double>(i) / D);
                posEmb.push_back(h(static_cast<float>(std::sin(pos * f))));
                posEmb.push_back(h(static_cast<float>(std::cos(pos * f))));
            }
        }
    }
};

// One epsilon for every layer norm and batch norm: the program writes it through half(kEps) and
// the reference uses the same value.
const float kEps = h(1e-5f);

// ---- the program

struct Writer {
    MilBuilder b;
    // The type of every [1, T, 16] activation; the frame axis is left flexible.
    const std::string X = tt("fp16", "[1, ?, 16]");
    std::string tl;      // [1] int32: the number of frames
    std::string posEmb;  // the whole table

    // Registers v as a weight constant of shape s and returns its name for use as an op argument.
    std::string w(const Shape& s, const std::vector<float>& v) { return b.weight(s, v); }
    // Normalises over the last axis only, with a gain and a shift per feature.
    std::string layerNorm(const std::string& x, const std::vector<float>& g, const std::vector<float>& beta) {
        return b.op(X, "layer_norm(axes = " + intsLiteral({-1}) + ", beta = " + w({D}, beta) + ", epsilon = " + half(kEps) +
                           ", gamma = " + w({D}, g) + ", x = " + x + ")");
    }
    // The weight is written as [out, in]. A null bias omits the argument entirely, which only the
    // position projection does. type is passed in because FF-wide results are not X.
    std::string linear(const std::string& x, const std::string& type, const std::vector<float>& wt, std::size_t out,
                       std::size_t in, const std::vector<float>* bias) {
        return b.op(type, "linear(" + (bias ? "bias = " + w({out}, *bias) + ", " : std::string()) +
                              "weight = " + w({out, in}, wt) + ", x = " + x + ")");
    }
    std::string add(const std::string& x, const std::string& y, const std::string& type) {
        return b.op(type, "add(x = " + x + ", y = " + y + ")");
    }
    std::string reshape(const std::string& x, const std::string& type, const std::string& shape) {
        return b.op(type, "reshape(shape = " + shape + ", x = " + x + ")");
    }
    std::string transpose(const std::string& x, const std::string& type, const std::vector<int>& perm) {
        return b.op(type, "transpose(perm = " + intsLiteral(perm) + ", x = " + x + ")");
    }
    // Scalar-free int32 constant of v.size() elements, used as a piece of a shape or slice bound
    // next to tl.
    std::string ints(const std::vector<int>& v) { return b.constant("tensor<int32, [" + std::to_string(v.size()) + "]>", intsLiteral(v)); }
    // n must equal the total element count of the parts, because the type string is not derived
    // from them; for example {ints({0}), first, ints({0})} needs n = 3.
    std::string concatInts(const std::vector<std::string>& parts, std::size_t n) {
        std::string values;
        for (const auto& p : parts) values += (values.empty() ? "" : ", ") + p;
        return b.op("tensor<int32, [" + std::to_string(n) + "]>", "concat(axis = int32(0), interleave = bool(false), values = (" + values + "))");
    }

    // Half-step residual: x + 0.5 · (W2 · silu(W1 · LN(x) + b1) + b2).
    std::string feedForward(const std::string& x, const FeedForward& f) {
        const auto n = layerNorm(x, f.g, f.b);
        const auto a = linear(n, tt("fp16", "[1, ?, 32]"), f.w1, FF, D, &f.b1);
        const auto s = b.op(tt("fp16", "[1, ?, 32]"), "silu(x = " + a + ")");
        const auto o = linear(s, X, f.w2, D, FF, &f.b2);
        const auto m = b.op(X, "mul(x = " + o + ", y = " + half(0.5f) + ")");
        return add(x, m, X);
    }

    std::string attention(const std::string& x, const Attention& a) {
        const std::string X4 = tt("fp16", "[1, ?, 2, 8]"), HT = tt("fp16", "[1, 2, ?, 8]"), HK = tt("fp16", "[1, 2, 8, ?]"),
                          S = tt("fp16", "[1, 2, ?, ?]");
        const auto n = layerNorm(x, a.g, a.b);
        // Splits [1, T, 16] into [1, T, 2, 8]; −1 stands for the flexible T.
        const auto split4 = intsLiteral({1, -1, 2, 8});
        const auto q = reshape(linear(n, X, a.wq, D, D, &a.bq), X4, split4);
        const auto k = reshape(linear(n, X, a.wk, D, D, &a.bk), X4, split4);
        const auto v = reshape(linear(n, X, a.wv, D, D, &a.bv), X4, split4);
        // u and v broadcast over frames. The heads are then moved ahead of frames, giving [1, 2,
        // T, 8].
        const auto qu = transpose(add(q, w({H, DK}, a.u), X4), HT, {0, 2, 1, 3});
        const auto qv = transpose(add(q, w({H, DK}, a.v), X4), HT, {0, 2, 1, 3});
        // kt is [1, 2, 8, T], so qu × kt gives [1, 2, T, T].
        const auto kt = transpose(k, HK, {0, 2, 3, 1});
        const auto vt = transpose(v, HT, {0, 2, 1, 3});
        // The positions −(T − 1)...(T − 1) of the table, projected.
        const auto first = b.op("tensor<int32, [1]>", "sub(x = " + ints({static_cast<int>(MAXT)}) + ", y = " + tl + ")");
        const auto last = b.op("tensor<int32, [1]>", "add(x = " + tl + ", y = " + ints({static_cast<int>(MAXT) - 1}) + ")");
        // Slices [1, 31, 16] over rows MAXT − T to MAXT + T − 1 (end excluded). For T = 7 that is
        // rows 9 to 21, 13 = 2T − 1 rows holding positions 6 down to −6. The reference takes the
        // same rows by offset.
        const auto begin = concatInts({ints({0}), first, ints({0})}, 3);
        const auto end = concatInts({ints({1}), last, ints({static_cast<int>(D)})}, 3);
        const auto pe = b.op(X, "slice_by_index(begin = " + begin + ", end = " + end + ", x = " + posEmb + ")");
        // p is [1, 2, 8, 2T − 1], so bd is [1, 2, T, 2T − 1] per head even though it is typed S.
        const auto p = transpose(reshape(linear(pe, X, a.wpos, D, D, nullptr), X4, split4), HK, {0, 2, 3, 1});
        const auto ac = b.op(S, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + qu + ", y = " + kt + ")");
        const auto bd = b.op(S, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + qv + ", y = " + p + ")");
        // The relative shift: pad one column in front, view as [2T, T], drop the first
        // row, view as [T, 2T − 1] and keep the first T columns.
        const auto padded = b.op(S, "pad(constant_val = " + half(0) + ", mode = " + str("constant") + ", pad = " + intsLiteral({1, 0}) + ", x = " + bd + ")");
        // Trace for T = 2: the padded rows [0, b00, b01, b02] and [0, b10, b11, b12] are viewed as
        // [0, b00], [b01, b02], [0, b10], [b11, b12]. Dropping the first row and viewing the rest
        // as 2 × 3 gives [b01, b02, 0] and [b10, b11, b12]. Keeping 2 columns leaves [b01, b02]
        // and [b10, b11], so element (i, j) is bd column T − 1 − i + j, the index the reference
        // uses.
        const auto tall = reshape(padded, S, concatInts({ints({1, 2, -1}), tl}, 4));
        // With end_mask set on every axis, each axis runs to its end; only begin = 1 on the row
        // axis removes anything.
        const auto dropped = b.op(S, "slice_by_index(begin = " + intsLiteral({0, 0, 1, 0}) + ", end = " + intsLiteral({0, 0, 0, 0}) +
                                         ", end_mask = " + boolsLiteral({true, true, true, true}) + ", x = " + tall + ")");
        // After dropping T values, T · (2T − 1) remain per head, so −1 resolves to 2T − 1.
        const auto wide = reshape(dropped, S, concatInts({ints({1, 2}), tl, ints({-1})}, 4));
        // Only the last axis has end_mask false, so it stops at tl = T; the zeros elsewhere in end
        // are ignored.
        const auto shifted = b.op(S, "slice_by_index(begin = " + intsLiteral({0, 0, 0, 0}) + ", end = " + concatInts({ints({0, 0, 0}), tl}, 4) +
                                         ", end_mask = " + boolsLiteral({true, true, true, false}) + ", x = " + wide + ")");
        // 1/√8 is 1/√DK; ac and shifted are both [1, 2, T, T].
        const auto scores = b.op(S, "mul(x = " + add(ac, shifted, S) + ", y = " + half(1.0f / std::sqrt(8.0f)) + ")");
        const auto probs = b.op(S, "softmax(axis = int32(-1), x = " + scores + ")");
        // probs × vt gives [1, 2, T, 8]; it is moved back to frames-first and merged into [1, T,
        // 16] for the output projection.
        const auto o = b.op(HT, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + probs + ", y = " + vt + ")");
        const auto merged = reshape(transpose(o, X4, {0, 2, 1, 3}), X, intsLiteral({1, -1, 16}));
        return add(x, linear(merged, X, a.wo, D, D, &a.bo), X);
    }

    std::string convModule(const std::string& x, const ConvModule& c) {
        const std::string C = tt("fp16", "[1, 16, ?]"), C2 = tt("fp16", "[1, 32, ?]");
        // The convolutions run channel-first on [1, 16, T].
        const auto nt = transpose(layerNorm(x, c.g, c.b), C, {0, 2, 1});
        // Stride and dilation are 1 and pad is [before, after] on the frame axis; groups 1 makes a
        // full conv, groups D a depthwise one.
        auto conv = [&](const std::string& in, const std::string& type, const std::string& weight, const std::string& bias, int groups,
                        const std::string& pad) {
            return b.op(type, "conv(bias = " + bias + ", dilations = " + intsLiteral({1}) + ", groups = int32(" + std::to_string(groups) +
                                  "), pad = " + pad + ", pad_type = " + str("custom") + ", strides = " + intsLiteral({1}) +
                                  ", weight = " + weight + ", x = " + in + ")");
        };
        const auto c1 = conv(nt, C2, w({2 * D, D, 1}, c.pw1), w({2 * D}, c.pb1), 1, intsLiteral({0, 0}));
        // Channels 0 to 15 carry the values and 16 to 31 the gate, matching the reference's
        // c1[t·2D + ch] and c1[t·2D + D + ch].
        const auto halves = b.ops({C, C}, "split(axis = int32(1), num_splits = int32(2), x = " + c1 + ")");
        const auto gate = b.op(C, "sigmoid(x = " + halves[1] + ")");
        const auto glu = b.op(C, "mul(x = " + halves[0] + ", y = " + gate + ")");
        // Kernel K = 5 with 2 zero frames on each side keeps T frames; the reference reads src = t
        // + kk − 2.
        const auto dw = conv(glu, C, w({D, 1, K}, c.dw), w({D}, c.db), static_cast<int>(D), intsLiteral({2, 2}));
        const auto bn = b.op(C, "batch_norm(beta = " + w({D}, c.beta) + ", epsilon = " + half(kEps) + ", gamma = " + w({D}, c.gamma) +
                                    ", mean = " + w({D}, c.mean) + ", variance = " + w({D}, c.var) + ", x = " + dw + ")");
        const auto s = b.op(C, "silu(x = " + bn + ")");
        const auto c2 = conv(s, C, w({D, D, 1}, c.pw2), w({D}, c.pb2), 1, intsLiteral({0, 0}));
        // Transposed back to [1, T, D] before the residual add.
        return add(x, transpose(c2, X, {0, 2, 1}), X);
    }

    // posEmb and tl are made before any layer because attention reads both. tl comes from
    // shape(x), so every layer works on the run-time frame count.
    std::filesystem::path write(const std::filesystem::path& root, const Weights& weights) {
        posEmb = w({1, 2 * MAXT - 1, D}, weights.posEmb);
        const auto shape = b.op("tensor<int32, [3]>", "shape(x = x)");
        // Element 1 of [1, T, 16] is T, kept as a [1] int32 tensor.
        tl = b.op("tensor<int32, [1]>", "slice_by_index(begin = " + intsLiteral({1}) + ", end = " + intsLiteral({2}) + ", x = " + shape + ")");
        std::string x = "x";
        // The layer order must match conformerRef, or the reference check fails.
        for (const Layer& L : weights.layers) {
            x = feedForward(x, L.ff1);
            x = attention(x, L.att);
            x = convModule(x, L.conv);
            x = feedForward(x, L.ff2);
            x = layerNorm(x, L.g, L.b);
        }
        const auto y = b.op(X, "identity(x = " + x + ")");
        // The default shape is [1, 8, 16] and the frame range is 1 to 16 (MAXT); the test expects
        // the model description to report that flexible axis as 0.
        const std::string flexible =
            "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
            "list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"x\", [1, 8, 16]}}), (\"RangeDims\", {{\"x\", [[1, 1], [1, 16], "
            "[16, 16]]}})))]";
        return b.write(root, "ConformerBlock", X + " x", {y}, "ios18", flexible);
    }
};

// ---- the reference: rows of T frames × D features

using Rows = std::vector<float>;

// Only a's size is read, so b must be at least as long.
Rows hadd(const Rows& a, const Rows& b) {
    Rows y(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) y[i] = h(a[i] + b[i]);
    return y;
}

// Mirrors Writer::feedForward op by op, applying h after each op that yields an fp16 tensor in the
// program.
Rows feedForwardRef(const Rows& x, std::size_t T, const FeedForward& f) {
    const Rows n = h(layerNormRef(x, D, f.g, f.b, kEps));
    Rows a = h(linearRef(n, T, f.w1, D, FF, &f.b1));
    for (auto& v : a) v = h(siluRef(v));
    Rows o = h(linearRef(a, T, f.w2, FF, D, &f.b2));
    for (auto& v : o) v = h(v * 0.5f);
    return hadd(x, o);
}

// Builds each score from its pair index directly, without the pad/reshape shift, so the program's
// shift is checked against an independent route.
Rows attentionRef(const Rows& x, std::size_t T, const Attention& a, const std::vector<float>& posEmb) {
    const Rows n = h(layerNormRef(x, D, a.g, a.b, kEps));
    const Rows q = h(linearRef(n, T, a.wq, D, D, &a.bq)), k = h(linearRef(n, T, a.wk, D, D, &a.bk)),
               v = h(linearRef(n, T, a.wv, D, D, &a.bv));
    const std::size_t P = 2 * T - 1;
    // P = 2T − 1 rows starting at row MAXT − T: T = 16 uses the whole table, and T = 1 uses only
    // row 15 (position 0).
    const Rows pe(posEmb.begin() + static_cast<std::ptrdiff_t>((MAXT - T) * D), posEmb.begin() + static_cast<std::ptrdiff_t>((MAXT - T + P) * D));
    const Rows p = h(linearRef(pe, P, a.wpos, D, D, nullptr));
    Rows merged(T * D);
    const float scale = h(1.0f / std::sqrt(8.0f));
    for (std::size_t hh = 0; hh < H; ++hh) {
        Rows scores(T * T);
        for (std::size_t i = 0; i < T; ++i)
            for (std::size_t j = 0; j < T; ++j) {
                double ac = 0, bd = 0;
                const std::size_t r = T - 1 - i + j;  // relative position i − j
                for (std::size_t e = 0; e < DK; ++e) {
                    const std::size_t c = hh * DK + e;
                    ac += static_cast<double>(h(q[i * D + c] + a.u[c])) * k[j * D + c];
                    bd += static_cast<double>(h(q[i * D + c] + a.v[c])) * p[r * D + c];
                }
                // ac, bd, their sum and the scaled score each go through h, just as the program's
                // separate matmuls, add and mul each give an fp16 tensor.
                scores[i * T + j] = h(h(h(static_cast<float>(ac)) + h(static_cast<float>(bd))) * scale);
            }
        // Normalises each of the T rows of this head before h is applied to the whole matrix.
        softmaxRows(scores, T);
        scores = h(scores);
        for (std::size_t i = 0; i < T; ++i)
            for (std::size_t e = 0; e < DK; ++e) {
                double s = 0;
                for (std::size_t j = 0; j < T; ++j) s += static_cast<double>(scores[i * T + j]) * v[j * D + hh * DK + e];
                merged[i * D + hh * DK + e] = h(static_cast<float>(s));
            }
    }
    return hadd(x, h(linearRef(merged, T, a.wo, D, D, &a.bo)));
}

Rows convModuleRef(const Rows& x, std::size_t T, const ConvModule& c) {
    const Rows n = h(layerNormRef(x, D, c.g, c.b, kEps));
    // Frames stay row-major [T, D], so the kernel-1 pointwise conv is a linear whose row t holds
    // 2D values.
    const Rows c1 = h(linearRef(n, T, c.pw1, D, 2 * D, &c.pb1));
    Rows glu(T * D);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t ch = 0; ch < D; ++ch) glu[t * D + ch] = h(c1[t * 2 * D + ch] * h(sigmoidRef(c1[t * 2 * D + D + ch])));
    Rows act(T * D);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t ch = 0; ch < D; ++ch) {
            double s = c.db[ch];
            for (std::size_t kk = 0; kk < K; ++kk) {
                // Taps outside 0 to T − 1 are the zero padding and are skipped; for example, t = 0
                // skips kk = 0 and 1.
                const auto src = static_cast<std::ptrdiff_t>(t + kk) - 2;
                if (src >= 0 && src < static_cast<std::ptrdiff_t>(T)) s += static_cast<double>(glu[static_cast<std::size_t>(src) * D + ch]) * c.dw[ch * K + kk];
            }
            const float dw = h(static_cast<float>(s));
            // Batch norm in float, (x − mean) / √(var + eps) · gamma + beta, with only the result
            // passed through h.
            const float bn = h((dw - c.mean[ch]) / std::sqrt(c.var[ch] + kEps) * c.gamma[ch] + c.beta[ch]);
            act[t * D + ch] = h(siluRef(bn));
        }
    return hadd(x, h(linearRef(act, T, c.pw2, D, D, &c.pb2)));
}

// x is taken by value and replaced layer by layer.
Rows conformerRef(Rows x, std::size_t T, const Weights& w) {
    for (const Layer& L : w.layers) {
        x = feedForwardRef(x, T, L.ff1);
        x = attentionRef(x, T, L.att, w.posEmb);
        x = convModuleRef(x, T, L.conv);
        x = feedForwardRef(x, T, L.ff2);
        x = h(layerNormRef(x, D, L.g, L.b, kEps));
    }
    return x;
}

TEST(MLProgramModels, ConformerBlockOverFlexibleFramesMatchesTheReference) {
    TempFolder root;
    const Weights weights;
    Writer writer;
    const auto folder = writer.write(root.path(), weights);
    auto model = Model::load(folder);
    ASSERT_EQ(model->description().inputs.size(), 1u);
    // The flexible frame axis is reported as 0.
    EXPECT_EQ(model->description().inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 0, 16}));
    EXPECT_EQ(model->description().inputs[0].multiArrayConstraint->dataType, MultiArrayDataType::float16);
    // Covers a middle length, the smallest and the largest in the range, then T = 7 again after
    // the other shapes.
    for (std::size_t T : {7u, 1u, 16u, 7u}) {
        // The seed equals T, so both T = 7 runs get the same input.
        const Rows x = params(T * D, static_cast<unsigned>(T), 0.5f);
        MultiArray input({1, T, D}, MultiArrayDataType::float16);
        input.assign(std::span<const float>(x));
        const auto out = model->prediction(DictionaryFeatureProvider({{"x", FeatureValue(input)}}));
        const MultiArray y = *out.featureValue(model->description().outputs[0].name)->multiArrayValue();
        EXPECT_EQ(y.dataType(), MultiArrayDataType::float16);
        ASSERT_EQ(y.shape(), (Shape{1, T, D}));
        const Rows want = conformerRef(x, T, weights);
        // The check passes when worstError, given the two 2e-2 tolerances, is at most 1; the
        // stream output names the failing T.
        EXPECT_LE(worstError(y.toVector<float>(), want, 2e-2, 2e-2), 1.0) << "T = " << T;
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
