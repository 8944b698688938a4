// Decoders as the families convert them, loaded through the model layer and checked
// step by step against references that compute each op in float and round it to a half:
// an LSTM prediction network with its joint (fp32 features, fp16 inside), and a
// transformer decoder step over a key/value cache passed in and out or held in states.
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// Throws when the output is missing or is not a multi array, so a bad model fails the test with
// the output's name instead of dereferencing an empty value. The array is returned by value.
MultiArray checkedArrayOf(const DictionaryFeatureProvider& p, const std::string& name) {
    auto v = p.featureValue(name);
    if (!v || !v->multiArrayValue()) throw std::runtime_error("no output " + name);
    return *v->multiArrayValue();
}

// Builds an array of the given shape and element type from float values. The type defaults to
// float32, which is what the fp32 model inputs declare.
MultiArray floatArray(Shape shape, const std::vector<float>& values, MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray a(std::move(shape), type);
    a.assign(std::span<const float>(values));
    return a;
}

// Makes the int32 arrays used for token ids, target lengths and positions.
MultiArray intArray(Shape shape, const std::vector<std::int32_t>& values) {
    MultiArray a(std::move(shape), MultiArrayDataType::int32);
    a.assign(std::span<const std::int32_t>(values));
    return a;
}

// ---- LSTM prediction network and joint

constexpr std::size_t V = 12, E = 8, HD = 8, ENC = 6, J = 10, DUR = 5;

// Weights shared by the MIL decoder and joint and by the float references. Each block gets its own
// seed argument. `wo` has V + DUR = 17 rows: the first 12 produce token logits and the last 5
// produce duration logits.
struct LstmWeights {
    std::vector<float> embed = params(V * E, 1, 0.5f);
    std::vector<std::vector<float>> wih, whh, bias;
    std::vector<float> we = params(J * ENC, 20, 0.4f), be = params(J, 21, 0.1f);
    std::vector<float> wd = params(J * HD, 22, 0.4f), bd = params(J, 23, 0.1f);
    std::vector<float> wo = params((V + DUR) * J, 24, 0.5f), bo = params(V + DUR, 25, 0.1f);
    // Two stacked layers, each with four gates of HD rows, so 32 rows. Layer 0 reads the E-wide
    // embedding and layer 1 reads layer 0's HD-wide output, hence the `l ? HD : E` input width.
    LstmWeights() {
        for (unsigned l = 0; l < 2; ++l) {
            wih.push_back(params(4 * HD * (l ? HD : E), 10 + l, 0.35f));
            whh.push_back(params(4 * HD * HD, 12 + l, 0.35f));
            bias.push_back(params(4 * HD, 14 + l, 0.2f));
        }
    }
};

// Builds a one-step, two-layer LSTM program. It embeds the target token, casts the fp32 state
// inputs to fp16, runs both layers, and casts the last layer's output and the stacked final states
// back to fp32.
std::filesystem::path writeLstmDecoder(const std::filesystem::path& root, const LstmWeights& w) {
    MilBuilder b;
    // One shape S of [1, 1, 8] serves for both the embedding and the hidden rows only because E
    // and HD are both 8.
    const std::string S = tt("fp16", "[1, 1, 8]"), B = tt("fp16", "[1, 8]");
    const auto emb = b.op(S, "gather(axis = int32(0), indices = targets, x = " + b.weight({V, E}, w.embed) + ")");
    // Swapping axes 0 and 1 of the [1, 1, 8] gather result leaves the shape unchanged. It reads
    // the tensor as [seq, batch, input], the sequence-first layout the lstm op takes.
    const auto xs = b.op(S, "transpose(perm = " + intsLiteral({1, 0, 2}) + ", x = " + emb + ")");
    const auto h16 = b.op(tt("fp16", "[2, 1, 8]"), "cast(dtype = " + str("fp16") + ", x = h_in)");
    const auto c16 = b.op(tt("fp16", "[2, 1, 8]"), "cast(dtype = " + str("fp16") + ", x = c_in)");
    // Splitting [2, 1, 8] on axis 0 gives one [1, 1, 8] slice per layer. The squeeze below turns
    // each slice into the [1, 8] initial state that lstm expects.
    const auto hs = b.ops({S, S}, "split(axis = int32(0), num_splits = int32(2), x = " + h16 + ")");
    const auto cs = b.ops({S, S}, "split(axis = int32(0), num_splits = int32(2), x = " + c16 + ")");
    std::string x = xs;
    std::vector<std::string> hFinal, cFinal;
    for (std::size_t l = 0; l < 2; ++l) {
        const auto h0 = b.op(B, "squeeze(axes = " + intsLiteral({0}) + ", x = " + hs[l] + ")");
        const auto c0 = b.op(B, "squeeze(axes = " + intsLiteral({0}) + ", x = " + cs[l] + ")");
        // The lstm op returns the output sequence and the final h and c. The sequence becomes the
        // next layer's x, so layer 1 is fed by layer 0.
        const auto r = b.ops({S, B, B}, "lstm(activation = " + str("tanh") + ", bias = " + b.weight({4 * HD}, w.bias[l]) +
                                            ", cell_activation = " + str("tanh") + ", direction = " + str("forward") +
                                            ", initial_c = " + c0 + ", initial_h = " + h0 + ", output_sequence = bool(true)" +
                                            ", recurrent_activation = " + str("sigmoid") + ", weight_hh = " +
                                            b.weight({4 * HD, HD}, w.whh[l]) + ", weight_ih = " +
                                            b.weight({4 * HD, l ? HD : E}, w.wih[l]) + ", x = " + x + ")");
        x = r[0];
        // Final states are lifted back to [1, 1, 8] so the two layers can be concatenated on axis
        // 0 into the [2, 1, 8] h_out and c_out.
        hFinal.push_back(b.op(S, "expand_dims(axes = " + intsLiteral({0}) + ", x = " + r[1] + ")"));
        cFinal.push_back(b.op(S, "expand_dims(axes = " + intsLiteral({0}) + ", x = " + r[2] + ")"));
    }
    // Permuting [seq, batch, hidden] by {1, 2, 0} yields [1, 8, 1]. This is the same layout the
    // joint's decoder_step input declares, so the test can pass this output straight through.
    const auto dec = b.op(tt("fp16", "[1, 8, 1]"), "transpose(perm = " + intsLiteral({1, 2, 0}) + ", x = " + x + ")");
    b.named("decoder", tt("fp32", "[1, 8, 1]"), "cast(dtype = " + str("fp32") + ", x = " + dec + ")");
    // `which[0]` picks the list of final states for this output: 'h' for hFinal, 'c' for cFinal.
    for (const char* which : {"h", "c"}) {
        const auto& parts = which[0] == 'h' ? hFinal : cFinal;
        const auto both = b.op(tt("fp16", "[2, 1, 8]"), "concat(axis = int32(0), interleave = bool(false), values = (" + parts[0] + ", " + parts[1] + "))");
        b.named(std::string(which) + "_out", tt("fp32", "[2, 1, 8]"), "cast(dtype = " + str("fp32") + ", x = " + both + ")");
    }
    return b.write(root, "Decoder",
                   "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 8]> h_in, tensor<fp32, [2, 1, 8]> c_in",
                   {"decoder", "h_out", "c_out"});
}

// Builds the joint network. Encoder and decoder steps arrive as fp32 [1, n, 1]. Each is projected
// to J = 10 in fp16, the two are added and passed through relu, then projected to 17 logits. Those
// logits are split into token and duration heads.
std::filesystem::path writeJoint(const std::filesystem::path& root, const LstmWeights& w) {
    MilBuilder b;
    const std::string R = tt("fp16", "[1, 1, 10]"), I = tt("int32", "[1, 1, 1]");
    // Casts to fp16 and moves the feature axis last, [1, n, 1] to [1, 1, n], so linear works over
    // the features.
    auto step = [&](const std::string& in, std::size_t n) {
        const auto t = b.op(tt("fp16", "[1, " + std::to_string(n) + ", 1]"), "cast(dtype = " + str("fp16") + ", x = " + in + ")");
        return b.op(tt("fp16", "[1, 1, " + std::to_string(n) + "]"), "transpose(perm = " + intsLiteral({0, 2, 1}) + ", x = " + t + ")");
    };
    const auto e = b.op(R, "linear(bias = " + b.weight({J}, w.be) + ", weight = " + b.weight({J, ENC}, w.we) + ", x = " + step("encoder_step", ENC) + ")");
    const auto d = b.op(R, "linear(bias = " + b.weight({J}, w.bd) + ", weight = " + b.weight({J, HD}, w.wd) + ", x = " + step("decoder_step", HD) + ")");
    const auto r = b.op(R, "relu(x = " + b.op(R, "add(x = " + e + ", y = " + d + ")") + ")");
    const auto logits = b.op(tt("fp16", "[1, 1, 17]"), "linear(bias = " + b.weight({V + DUR}, w.bo) + ", weight = " + b.weight({V + DUR, J}, w.wo) + ", x = " + r + ")");
    // Splitting on the last axis with sizes {12, 5} gives parts[0] as the token logits and
    // parts[1] as the duration logits.
    const auto parts = b.ops({tt("fp16", "[1, 1, 12]"), tt("fp16", "[1, 1, 5]")},
                             "split(axis = int32(-1), split_sizes = " + intsLiteral({static_cast<int>(V), static_cast<int>(DUR)}) + ", x = " + logits + ")");
    // keep_dims keeps token_id at [1, 1, 1] int32, the exact type and shape the test asserts.
    b.named("token_id", I, "reduce_argmax(axis = int32(-1), keep_dims = bool(true), x = " + parts[0] + ")");
    // The probability comes from a softmax over the 12 token logits alone. The duration logits do
    // not dilute it.
    const auto p = b.op(tt("fp16", "[1, 1, 12]"), "softmax(axis = int32(-1), x = " + parts[0] + ")");
    const auto top = b.op(tt("fp16", "[1, 1, 1]"), "reduce_max(axes = " + intsLiteral({-1}) + ", keep_dims = bool(true), x = " + p + ")");
    b.named("token_prob", tt("fp32", "[1, 1, 1]"), "cast(dtype = " + str("fp32") + ", x = " + top + ")");
    b.named("duration", I, "reduce_argmax(axis = int32(-1), keep_dims = bool(true), x = " + parts[1] + ")");
    return b.write(root, "Joint", "tensor<fp32, [1, 6, 1]> encoder_step, tensor<fp32, [1, 8, 1]> decoder_step",
                   {"token_id", "token_prob", "duration"});
}

// h and c hold layer 0 followed by layer 1. This matches the flattened order of the [2, 1, 8]
// h_out and c_out.
struct LstmStep {
    std::vector<float> out, h, c;  // [HD], [2·HD], [2·HD]
};

// Float reference for one decoder step. Gate sums accumulate in double over the bias, the input
// row and the incoming hidden state. Each layer's result is stored as float before the next layer
// reads it.
LstmStep lstmRef(const LstmWeights& w, int token, const std::vector<float>& hIn, const std::vector<float>& cIn) {
    // The embedding row for `token` spans [token·E, (token+1)·E). Token 3, for example, reads
    // elements 24 to 31, so the token must be below V.
    std::vector<float> x(w.embed.begin() + token * static_cast<int>(E), w.embed.begin() + (token + 1) * static_cast<int>(E));
    LstmStep s;
    for (std::size_t l = 0; l < 2; ++l) {
        const std::size_t in = l ? HD : E;
        std::vector<float> hn(HD), cn(HD);
        for (std::size_t j = 0; j < HD; ++j) {
            double g[4];
            for (std::size_t gate = 0; gate < 4; ++gate) {
                // Gate rows are grouped by gate, so gate g for unit j is row g·HD + j. For
                // example, the forget gate of unit 5 is row 13.
                const std::size_t row = gate * HD + j;
                double a = w.bias[l][row];
                for (std::size_t k = 0; k < in; ++k) a += static_cast<double>(w.wih[l][row * in + k]) * x[k];
                for (std::size_t k = 0; k < HD; ++k) a += static_cast<double>(w.whh[l][row * HD + k]) * h(hIn[l * HD + k]);
                g[gate] = a;
            }
            auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
            // This is the new cell: the forget gate times the old cell, plus the input gate times
            // tanh of the candidate. The output gate then scales tanh of the cell to give h.
            const double cell = sig(g[1]) * h(cIn[l * HD + j]) + sig(g[0]) * std::tanh(g[3]);  // i, f, o, z
            cn[j] = static_cast<float>(cell);
            hn[j] = static_cast<float>(sig(g[2]) * std::tanh(cell));
        }
        // This layer's hidden output becomes the next layer's input, mirroring `x = r[0]` in the
        // MIL program.
        x = hn = h(hn);
        cn = h(cn);
        s.h.insert(s.h.end(), hn.begin(), hn.end());
        s.c.insert(s.c.end(), cn.begin(), cn.end());
    }
    s.out = x;
    return s;
}

struct JointRef {
    int token = 0, duration = 0;
    float probability = 0;
};

// Mirrors writeJoint op by op: two projections, add, relu, the output projection, then argmax and
// softmax on the two heads.
JointRef jointRef(const LstmWeights& w, const std::vector<float>& enc, const std::vector<float>& dec) {
    const auto e = h(linearRef(h(enc), 1, w.we, ENC, J, &w.be));
    const auto d = h(linearRef(h(dec), 1, w.wd, HD, J, &w.bd));
    std::vector<float> r(J);
    for (std::size_t i = 0; i < J; ++i) r[i] = std::max(0.0f, h(e[i] + d[i]));
    auto logits = h(linearRef(r, 1, w.wo, J, V + DUR, &w.bo));
    JointRef out;
    out.token = static_cast<int>(std::max_element(logits.begin(), logits.begin() + V) - logits.begin());
    // The duration index is measured from the start of the duration head. A maximum at logits[14]
    // gives duration 14 − 12 = 2.
    out.duration = static_cast<int>(std::max_element(logits.begin() + V, logits.end()) - (logits.begin() + V));
    std::vector<float> p(logits.begin(), logits.begin() + V);
    softmaxRows(p, V);
    out.probability = h(*std::max_element(p.begin(), p.end()));
    return out;
}

// Runs five decoder steps, including a repeated token. After each step the model's own h_out and
// c_out feed the next step, and the reference is given those same states, so every step is checked
// from identical inputs.
TEST(MLProgramModels, LstmDecoderAndJointFollowTheReferenceTokenByToken) {
    TempFolder root;
    const LstmWeights w;
    auto decoder = Model::load(writeLstmDecoder(root.path(), w));
    auto joint = Model::load(writeJoint(root.path(), w));
    EXPECT_EQ(decoder->description().outputs[0].name, "decoder");
    // The flat state vectors use the [2, 1, HD] layout: layer 0's eight values, then layer 1's. h
    // starts from seeds 200 to 215, while c starts at zero.
    std::vector<float> h(2 * HD, 0.0f), c(2 * HD, 0.0f);
    for (std::size_t i = 0; i < 2 * HD; ++i) h[i] = params(1, 200 + static_cast<unsigned>(i), 0.5f)[0];
    unsigned seed = 300;
    // Every token is below V = 12, as the embedding gather and lstmRef require.
    for (int token : {11, 3, 3, 7, 0}) {
        const auto out = decoder->prediction(DictionaryFeatureProvider({{"targets", FeatureValue(intArray({1, 1}, {token}))},
                                                                        {"target_length", FeatureValue(intArray({1}, {1}))},
                                                                        {"h_in", FeatureValue(floatArray({2, 1, HD}, h))},
                                                                        {"c_in", FeatureValue(floatArray({2, 1, HD}, c))}}));
        const LstmStep want = lstmRef(w, token, h, c);
        const auto got = checkedArrayOf(out, "decoder").toVector<float>();
        EXPECT_LE(worstError(got, want.out, 2e-3, 2e-3), 1.0) << "token " << token;
        // The model's states, not the reference's, are carried forward to the next step.
        h = checkedArrayOf(out, "h_out").toVector<float>();
        c = checkedArrayOf(out, "c_out").toVector<float>();
        EXPECT_LE(worstError(h, want.h, 2e-3, 2e-3), 1.0) << "token " << token;
        EXPECT_LE(worstError(c, want.c, 2e-3, 2e-3), 1.0) << "token " << token;
        // Each decoder output is scored against three fresh encoder frames, with seeds counting up
        // from 300. The joint and its reference both take the model's `got`, so the joint check
        // does not depend on decoder error.
        for (int frame = 0; frame < 3; ++frame) {
            const auto enc = params(ENC, seed++, 1.0f);
            const auto j = joint->prediction(DictionaryFeatureProvider({{"encoder_step", FeatureValue(floatArray({1, ENC, 1}, enc))},
                                                                        {"decoder_step", FeatureValue(floatArray({1, HD, 1}, got))}}));
            const JointRef r = jointRef(w, enc, got);
            EXPECT_EQ(checkedArrayOf(j, "token_id").dataType(), MultiArrayDataType::int32);
            EXPECT_EQ(checkedArrayOf(j, "token_id").shape(), (Shape{1, 1, 1}));
            EXPECT_EQ(checkedArrayOf(j, "token_id").value(0), r.token) << "token " << token << " frame " << frame;
            EXPECT_EQ(checkedArrayOf(j, "duration").value(0), r.duration) << "token " << token << " frame " << frame;
            EXPECT_NEAR(checkedArrayOf(j, "token_prob").value(0), r.probability, 2e-3);
        }
    }
}

// ---- transformer decoder step

constexpr std::size_t TD = 16, TH = 2, TK = 8, TL = 2, TS = 8, TV = 24, TF = 32;

// `embed` is TV × TD and also serves as the output projection, in both the model and the
// reference. `pos` covers the TS = 8 cache positions.
struct TransformerWeights {
    std::vector<float> embed = params(TV * TD, 50, 0.5f), pos = params(TS * TD, 51, 0.3f);
    struct Layer {
        std::vector<float> g1, b1, wq, bq, wk, bk, wv, bv, wo, bo, g2, b2, w1, c1, w2, c2;
    };
    std::vector<Layer> layers;
    std::vector<float> gf, bf;
    // The seed counter `s` rises with every `n` or `one` call. Braced initializer lists evaluate
    // left to right, so seeds follow the field order of Layer. `one` shifts its values by 1 so the
    // layer-norm gains sit near one.
    TransformerWeights() {
        unsigned s = 60;
        auto n = [&](std::size_t count, float scale) { return params(count, s++, scale); };
        auto one = [&](std::size_t count) {
            auto v = n(count, 0.1f);
            for (auto& x : v) x = h(x + 1.0f);
            return v;
        };
        // Entries follow Layer's field order. The attention matrices are TD × TD, w1 is TF × TD
        // and w2 is TD × TF.
        for (std::size_t l = 0; l < TL; ++l)
            layers.push_back({one(TD), n(TD, 0.1f), n(TD * TD, 0.15f), n(TD, 0.1f), n(TD * TD, 0.15f), n(TD, 0.1f),
                              n(TD * TD, 0.15f), n(TD, 0.1f), n(TD * TD, 0.15f), n(TD, 0.1f), one(TD), n(TD, 0.1f),
                              n(TF * TD, 0.15f), n(TF, 0.1f), n(TD * TF, 0.1f), n(TD, 0.1f)});
        gf = one(TD);
        bf = n(TD, 0.1f);
    }
};

// One epsilon is shared by the MIL layer_norm and by layerNormRef, so both sides use the same
// value.
const float kDecoderEps = h(1e-5f);

// The step: the caches arrive as [L, 1, S, D] (inputs or states) and leave the same way.
std::filesystem::path writeTransformer(const std::filesystem::path& root, const std::string& name, const TransformerWeights& w,
                                       bool states) {
    MilBuilder b;
    // X is one token row. C is one layer's cache of TS rows. CL stacks all TL layers as [2, 1, 8,
    // 16].
    const std::string X = tt("fp16", "[1, 1, 16]"), C = tt("fp16", "[1, 8, 16]"), CL = tt("fp16", "[2, 1, 8, 16]");
    auto wt = [&](const Shape& s, const std::vector<float>& v) { return b.weight(s, v); };
    auto ln = [&](const std::string& x, const std::vector<float>& g, const std::vector<float>& beta) {
        return b.op(X, "layer_norm(axes = " + intsLiteral({-1}) + ", beta = " + wt({TD}, beta) + ", epsilon = " + half(kDecoderEps) +
                           ", gamma = " + wt({TD}, g) + ", x = " + x + ")");
    };
    auto linear = [&](const std::string& x, const std::string& type, const std::vector<float>& m, const std::vector<float>& bias,
                      std::size_t out, std::size_t in) {
        return b.op(type, "linear(bias = " + wt({out}, bias) + ", weight = " + wt({out, in}, m) + ", x = " + x + ")");
    };
    // Builds the int32 constants that are spliced into the begin and end index tensors of
    // slice_update.
    auto ints = [&](const std::vector<int>& v) { return b.constant("tensor<int32, [" + std::to_string(v.size()) + "]>", intsLiteral(v)); };
    // In the stateful variant the caches come from read_state. Otherwise the input names are used
    // directly.
    const std::string kAll = states ? b.op(CL, "read_state(input = k_cache)") : "k_cache";
    const std::string vAll = states ? b.op(CL, "read_state(input = v_cache)") : "v_cache";
    const auto embedding = wt({TV, TD}, w.embed);
    // The [1, 1, 16] token row plus the [1, 16] position row broadcast to X.
    std::string x = b.op(X, "add(x = " + b.op(X, "gather(axis = int32(0), indices = token, x = " + embedding + ")") + ", y = " +
                                b.op(tt("fp16", "[1, 16]"), "gather(axis = int32(0), indices = position, x = " + wt({TS, TD}, w.pos) + ")") + ")");
    const auto range = b.op(tt("int32", "[8]"), "range_1d(end = int32(8), start = int32(0), step = int32(1))");
    // The mask is true for slots up to and including the current position. Position 2, for
    // example, gives three true slots then five false ones, so attention skips rows not yet
    // written.
    const auto valid = b.op(tt("bool", "[8]"), "less_equal(x = " + range + ", y = position)");
    const auto next = b.op(tt("int32", "[1]"), "add(x = position, y = int32(1))");
    // begin {0, pos, 0} and end {1, pos + 1, 16} select exactly row pos of a [1, 8, 16] cache.
    // Position 3, for example, covers row 3 only.
    const auto begin = b.op(tt("int32", "[3]"), "concat(axis = int32(0), interleave = bool(false), values = (" + ints({0}) + ", position, " + ints({0}) + "))");
    const auto end = b.op(tt("int32", "[3]"), "concat(axis = int32(0), interleave = bool(false), values = (" + ints({1}) + ", " + next + ", " + ints({16}) + "))");
    std::vector<std::string> ks, vs;
    for (std::size_t l = 0; l < TL; ++l) {
        const auto& L = w.layers[l];
        const int li = static_cast<int>(l);
        // Cuts layer li out of the [2, 1, 8, 16] cache and squeezes it to [1, 8, 16].
        auto layerOf = [&](const std::string& all) {
            const auto one = b.op(tt("fp16", "[1, 1, 8, 16]"), "slice_by_index(begin = " + intsLiteral({li, 0, 0, 0}) + ", end = " +
                                                                  intsLiteral({li + 1, 1, 8, 16}) + ", x = " + all + ")");
            return b.op(C, "squeeze(axes = " + intsLiteral({0}) + ", x = " + one + ")");
        };
        const auto n = ln(x, L.g1, L.b1);
        const auto q = linear(n, X, L.wq, L.bq, TD, TD), k = linear(n, X, L.wk, L.bk, TD, TD), v = linear(n, X, L.wv, L.bv, TD, TD);
        // The new key and value are written into the cache before attention, so the current token
        // attends to itself. The reference does the same at its copy into kc.
        const auto kn = b.op(C, "slice_update(begin = " + begin + ", end = " + end + ", update = " + k + ", x = " + layerOf(kAll) + ")");
        const auto vn = b.op(C, "slice_update(begin = " + begin + ", end = " + end + ", update = " + v + ", x = " + layerOf(vAll) + ")");
        ks.push_back(b.op(tt("fp16", "[1, 1, 8, 16]"), "expand_dims(axes = " + intsLiteral({0}) + ", x = " + kn + ")"));
        vs.push_back(b.op(tt("fp16", "[1, 1, 8, 16]"), "expand_dims(axes = " + intsLiteral({0}) + ", x = " + vn + ")"));
        // Splits the 16 features into TH = 2 heads of TK = 8. It reshapes to [1, rows, 2, 8] and
        // then moves heads in front of rows.
        auto heads = [&](const std::string& t, const std::string& rows) {
            const auto r = b.op(tt("fp16", "[1, " + rows + ", 2, 8]"), "reshape(shape = " + intsLiteral({1, std::stoi(rows), 2, 8}) + ", x = " + t + ")");
            return b.op(tt("fp16", "[1, 2, " + rows + ", 8]"), "transpose(perm = " + intsLiteral({0, 2, 1, 3}) + ", x = " + r + ")");
        };
        // The [8] boolean mask broadcasts over both heads and the single query. The result is [1,
        // 2, 1, 8].
        const auto o = b.op(tt("fp16", "[1, 2, 1, 8]"), "scaled_dot_product_attention(attn_mask = " + valid + ", key = " + heads(kn, "8") +
                                                            ", query = " + heads(q, "1") + ", value = " + heads(vn, "8") + ")");
        // Moving heads back and reshaping lays features out head-major, in the same order as the
        // reference's merged[hh·TK + e].
        const auto back = b.op(tt("fp16", "[1, 1, 2, 8]"), "transpose(perm = " + intsLiteral({0, 2, 1, 3}) + ", x = " + o + ")");
        const auto merged = b.op(X, "reshape(shape = " + intsLiteral({1, 1, 16}) + ", x = " + back + ")");
        x = b.op(X, "add(x = " + x + ", y = " + linear(merged, X, L.wo, L.bo, TD, TD) + ")");
        // Pre-norm feed-forward: normalise, expand to TF = 32, apply tanh-approximated gelu,
        // project back to 16, and add the residual.
        const auto f = linear(ln(x, L.g2, L.b2), tt("fp16", "[1, 1, 32]"), L.w1, L.c1, TF, TD);
        const auto g = b.op(tt("fp16", "[1, 1, 32]"), "gelu(mode = " + str("TANH_APPROXIMATION") + ", x = " + f + ")");
        x = b.op(X, "add(x = " + x + ", y = " + linear(g, X, L.w2, L.c2, TD, TF) + ")");
    }
    // The logits reuse the embedding as the weight and have no bias. They stay fp16, which the
    // test asserts.
    const auto logits = b.named("logits", tt("fp16", "[1, 1, 24]"), "linear(weight = " + embedding + ", x = " + ln(x, w.gf, w.bf) + ")");
    const std::string joinK = "concat(axis = int32(0), interleave = bool(false), values = (" + ks[0] + ", " + ks[1] + "))";
    const std::string joinV = "concat(axis = int32(0), interleave = bool(false), values = (" + vs[0] + ", " + vs[1] + "))";
    // The stateful variant writes both caches back into state and outputs only logits. Its inputs
    // are just token and position.
    if (states) {
        b.statement("write_state(data = " + b.op(CL, joinK) + ", input = k_cache)");
        b.statement("write_state(data = " + b.op(CL, joinV) + ", input = v_cache)");
        return b.write(root, name, "tensor<int32, [1, 1]> token, tensor<int32, [1]> position, state<" + CL + "> k_cache, state<" + CL + "> v_cache",
                       {logits});
    }
    b.named("k_cache_out", CL, joinK);
    b.named("v_cache_out", CL, joinV);
    return b.write(root, name, "tensor<int32, [1, 1]> token, tensor<int32, [1]> position, " + CL + " k_cache, " + CL + " v_cache",
                   {logits, "k_cache_out", "v_cache_out"});
}

// One step of the reference; `k` and `v` are the caches [L][S][D], updated in place.
std::vector<float> transformerRef(const TransformerWeights& w, int token, int position, std::vector<float>& k, std::vector<float>& v) {
    // Both caches are flat [L][S][D] arrays. Layer l starts at l·TS·TD, and the row for a position
    // starts at position·TD within its layer.
    std::vector<float> x(TD);
    for (std::size_t i = 0; i < TD; ++i) x[i] = h(w.embed[static_cast<std::size_t>(token) * TD + i] + w.pos[static_cast<std::size_t>(position) * TD + i]);
    auto add = [](std::vector<float>& a, const std::vector<float>& b) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = h(a[i] + b[i]);
    };
    for (std::size_t l = 0; l < TL; ++l) {
        const auto& L = w.layers[l];
        const auto n = h(layerNormRef(x, TD, L.g1, L.b1, kDecoderEps));
        const auto q = h(linearRef(n, 1, L.wq, TD, TD, &L.bq));
        const auto kk = h(linearRef(n, 1, L.wk, TD, TD, &L.bk));
        const auto vv = h(linearRef(n, 1, L.wv, TD, TD, &L.bv));
        float* kc = k.data() + l * TS * TD;
        float* vc = v.data() + l * TS * TD;
        std::copy(kk.begin(), kk.end(), kc + position * static_cast<int>(TD));
        std::copy(vv.begin(), vv.end(), vc + position * static_cast<int>(TD));
        std::vector<float> merged(TD);
        for (std::size_t hh = 0; hh < TH; ++hh) {
            // Scores cover only positions 0 to position, which matches the model's mask. Each
            // score is divided by sqrt(TK) = sqrt(8).
            std::vector<float> s(static_cast<std::size_t>(position) + 1);
            for (std::size_t j = 0; j < s.size(); ++j) {
                double d = 0;
                for (std::size_t e = 0; e < TK; ++e) d += static_cast<double>(q[hh * TK + e]) * kc[j * TD + hh * TK + e];
                s[j] = static_cast<float>(d / std::sqrt(static_cast<double>(TK)));
            }
            softmaxRows(s, s.size());
            for (std::size_t e = 0; e < TK; ++e) {
                double o = 0;
                for (std::size_t j = 0; j < s.size(); ++j) o += static_cast<double>(s[j]) * vc[j * TD + hh * TK + e];
                merged[hh * TK + e] = h(static_cast<float>(o));
            }
        }
        add(x, h(linearRef(merged, 1, L.wo, TD, TD, &L.bo)));
        auto f = h(linearRef(h(layerNormRef(x, TD, L.g2, L.b2, kDecoderEps)), 1, L.w1, TD, TF, &L.c1));
        for (auto& a : f) {
            const double u = a;
            // This is the tanh approximation of gelu, 0.5u(1 + tanh(sqrt(2/π)(u + 0.044715u³))),
            // the same mode the MIL gelu names.
            a = h(static_cast<float>(0.5 * u * (1 + std::tanh(std::sqrt(2 / M_PI) * (u + 0.044715 * u * u * u)))));
        }
        add(x, h(linearRef(f, 1, L.w2, TF, TD, &L.c2)));
    }
    // As in the model, the final projection uses the tied embedding and no bias.
    return h(linearRef(h(layerNormRef(x, TD, w.gf, w.bf, kDecoderEps)), 1, w.embed, TD, TV));
}

// Runs five positions through two builds of the same step: one passes the caches in and out, the
// other keeps them in states. The stateful build must produce exactly the same logits and cache
// contents, and both are compared with the reference.
TEST(MLProgramModels, TransformerDecoderStepWithItsCacheInOutOrInStatesMatchesTheReference) {
    TempFolder root;
    const TransformerWeights w;
    auto passed = Model::load(writeTransformer(root.path(), "DecoderStep", w, false));
    auto stateful = Model::load(writeTransformer(root.path(), "StatefulDecoderStep", w, true));
    ASSERT_EQ(stateful->description().states.size(), 2u);
    EXPECT_EQ(stateful->description().inputs.size(), 2u);
    State state = stateful->makeState();
    const std::size_t cacheCount = TL * TS * TD;
    std::vector<float> kRef(cacheCount, 0.0f), vRef(cacheCount, 0.0f);
    // With a batch axis of one, the fp16 [TL, 1, TS, TD] caches flatten to the same [L][S][D]
    // order as kRef and vRef.
    MultiArray kCache({TL, 1, TS, TD}, MultiArrayDataType::float16), vCache({TL, 1, TS, TD}, MultiArrayDataType::float16);
    kCache.fill(0);
    vCache.fill(0);
    // Five tokens fit in the TS = 8 cache slots. Every id is below TV = 24.
    const std::vector<int> tokens{3, 7, 1, 20, 20};
    for (int pos = 0; pos < static_cast<int>(tokens.size()); ++pos) {
        const FeatureMap common{{"token", FeatureValue(intArray({1, 1}, {tokens[static_cast<std::size_t>(pos)]}))},
                                {"position", FeatureValue(intArray({1}, {pos}))}};
        FeatureMap withCaches = common;
        withCaches.emplace("k_cache", FeatureValue(kCache));
        withCaches.emplace("v_cache", FeatureValue(vCache));
        const auto out = passed->prediction(DictionaryFeatureProvider(withCaches));
        const auto viaStates = stateful->prediction(DictionaryFeatureProvider(common), state);
        // The reference carries its own kRef and vRef rather than the model's caches. Differences
        // can therefore build up over positions, and the checks use 2e-2 tolerances where the LSTM
        // test uses 2e-3.
        const auto want = transformerRef(w, tokens[static_cast<std::size_t>(pos)], pos, kRef, vRef);
        const auto logits = checkedArrayOf(out, "logits").toVector<float>();
        EXPECT_EQ(checkedArrayOf(out, "logits").dataType(), MultiArrayDataType::float16);
        EXPECT_LE(worstError(logits, want, 2e-2, 2e-2), 1.0) << "position " << pos;
        // States and passed caches must give bit-identical logits, not just logits within
        // tolerance.
        EXPECT_EQ(checkedArrayOf(viaStates, "logits").toVector<float>(), logits) << "position " << pos;
        // The model's own cache outputs become the next step's inputs.
        kCache = checkedArrayOf(out, "k_cache_out");
        vCache = checkedArrayOf(out, "v_cache_out");
        EXPECT_LE(worstError(kCache.toVector<float>(), kRef, 2e-2, 2e-2), 1.0) << "position " << pos;
        EXPECT_LE(worstError(vCache.toVector<float>(), vRef, 2e-2, 2e-2), 1.0) << "position " << pos;
        // After each step the stored state must equal the passed-cache outputs exactly.
        state.withMultiArray("k_cache", [&](const MultiArray& buffer) { EXPECT_EQ(buffer.toVector<float>(), kCache.toVector<float>()); });
        state.withMultiArray("v_cache", [&](const MultiArray& buffer) { EXPECT_EQ(buffer.toVector<float>(), vCache.toVector<float>()); });
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
