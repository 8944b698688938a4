// lstm, gru and rnn over sequence-major input x[s, b, I].
//
// Each direction first projects every time step through the input weights (with the
// biases that sit on the input side), then walks the sequence adding the recurrent
// projection of the previous state. The state is carried in float from step to step:
// an fp16 op rounds only its results (sequence and final states), as one fused kernel
// would, not each intermediate step.
//
// Choices where the format leaves things open:
//  - "scaled_tanh" as a recurrent activation is alpha·tanh(beta·x) with the op's own
//    defaults alpha = beta = 1 (that is, tanh); "sigmoid_hard" is accepted as another
//    name of "hard_sigmoid" (0.2x + 0.5, clamped to [0, 1]) by all three ops.
//  - An empty sequence runs no step: the final states are the initial ones, and with
//    output_sequence = false the first result holds the initial state.
//  - clip must be positive.
//  - gru and rnn run forward or reverse; bidirectional is lstm's alone.
//  - gru with input_bias but reset_after = false adds it to the input side as well.
#include "Platform/ML/MLProgram/Kernels/Gemv.h"
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/MLProgram/Kernels/VectorMath.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

enum class Act { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };

Act activation(const OpContext& c, const char* input, const char* fallback) {
    const std::string name = c.text(input, fallback);
    if (name == "sigmoid") return Act::sigmoid;
    if (name == "tanh") return Act::tanh;
    if (name == "relu") return Act::relu;
    if (name == "linear") return Act::linear;
    if (name == "hard_sigmoid" || name == "sigmoid_hard") return Act::hardSigmoid;
    if (name == "scaled_tanh") return Act::scaledTanh;
    c.fail(std::string(input) + " '" + name + "' is not one of sigmoid, tanh, relu, linear, hard_sigmoid, scaled_tanh");
}

inline float apply(Act a, float x) {
    switch (a) {
        case Act::sigmoid: return 1.0f / (1.0f + std::exp(-x));
        case Act::tanh:
        case Act::scaledTanh: return std::tanh(x);
        case Act::relu: return std::max(x, 0.0f);
        case Act::linear: return x;
        case Act::hardSigmoid: return std::min(std::max(0.2f * x + 0.5f, 0.0f), 1.0f);
    }
    return x;
}

void applyAll(Act a, float* v, std::size_t n) {
    if (a == Act::sigmoid) return kernels::sigmoidInPlace(v, n);
    if (a == Act::tanh || a == Act::scaledTanh) return kernels::tanhInPlace(v, n);
    for (std::size_t k = 0; k < n; ++k) v[k] = apply(a, v[k]);
}

enum class Direction { forward, reverse, bidirectional };

Direction direction(const OpContext& c, bool allowBidirectional) {
    const std::string d = c.text("direction", "forward");
    if (d == "forward") return Direction::forward;
    if (d == "reverse") return Direction::reverse;
    if (d == "bidirectional" && allowBidirectional) return Direction::bidirectional;
    c.fail("direction '" + d + "' is not one of forward, reverse" + (allowBidirectional ? ", bidirectional" : ""));
}

// Sizes read from x and the weights, checked.
struct Sizes {
    std::size_t s = 0, b = 0, in = 0, hidden = 0;
};

// Checks an optional or required constant parameter of `count` elements.
void requireParameter(const OpContext& c, const char* name, const Tensor& x, std::size_t count) {
    if (!c.has(name)) return;
    const Tensor& t = c.in(name);
    if (!c.known(name)) c.fail(std::string(name) + " must be a constant");
    if (t.dtype != x.dtype) c.fail(std::string(name) + " is " + std::string(dtypeName(t.dtype)) + ", x is " + std::string(dtypeName(x.dtype)));
    if (t.count() != count)
        c.fail(std::string(name) + " " + describe(t.shape) + " has " + std::to_string(t.count()) + " elements, expected " + std::to_string(count));
}

// x, the weight pair (`ih`, `hh`) with `gates` blocks of rows, and the types.
Sizes checkCommon(const OpContext& c, std::size_t gates, const char* ih, const char* hh) {
    const Tensor& x = c.in("x");
    if (!isFloat(x.dtype)) c.fail("x must be fp16 or fp32");
    if (x.dtype == DType::fp16 && c.opset() < 17) c.fail("x must be fp32 before ios17");
    if (x.rank() != 3) c.fail("x " + describe(x.shape) + " must have rank 3 (sequence, batch, input)");
    Sizes d{x.shape[0], x.shape[1], x.shape[2], 0};
    const Tensor& whh = c.in(hh);
    if (whh.rank() != 2 || whh.shape[0] != gates * whh.shape[1])
        c.fail(std::string(hh) + " " + describe(whh.shape) + " must be [" + std::to_string(gates) + "·H, H]");
    d.hidden = whh.shape[1];
    const Tensor& wih = c.in(ih);
    if (wih.rank() != 2 || wih.shape[0] != gates * d.hidden || wih.shape[1] != d.in)
        c.fail(std::string(ih) + " " + describe(wih.shape) + " must be [" + std::to_string(gates * d.hidden) + ", " + std::to_string(d.in) + "]");
    requireParameter(c, ih, x, gates * d.hidden * d.in);
    requireParameter(c, hh, x, gates * d.hidden * d.hidden);
    return d;
}

void checkState(const OpContext& c, const char* name, std::size_t b, std::size_t width) {
    const Tensor& x = c.in("x");
    const Tensor& t = c.in(name);
    if (t.dtype != x.dtype) c.fail(std::string(name) + " is " + std::string(dtypeName(t.dtype)) + ", x is " + std::string(dtypeName(x.dtype)));
    if (t.rank() != 2 || t.shape[0] != b || t.shape[1] != width)
        c.fail(std::string(name) + " " + describe(t.shape) + " must be [" + std::to_string(b) + ", " + std::to_string(width) + "]");
}

void checkOutputCount(const OpContext& c, std::size_t n) {
    if (c.outputCount() != n) c.fail("produces " + std::to_string(n) + " results, the program names " + std::to_string(c.outputCount()));
}

const float* optional(const OpContext& c, const char* name) { return c.has(name) ? c.in(name).f() : nullptr; }

// A weight matrix [rows, in] in float storage or, for lstm, possibly kept as halves
// (Tensor::halves).
struct Matrix {
    const float* f = nullptr;
    const std::uint16_t* h = nullptr;
};
Matrix matrixOf(const Tensor& t) { return {t.f(), t.halves}; }

// y[r][j] = W[j] · x[r] + bias[j], through the few-row product kernel.
void multiply(const float* x, std::size_t rows, Matrix w, std::size_t in, std::size_t out, const float* bias, float* y) {
    if (w.h) kernels::gemv(x, rows, w.h, in, out, bias, y);
    else kernels::gemv(x, rows, w.f, in, out, bias, y);
}

// proj[(t·b + n)·G + j] = W_ih[j] · x[t, n] + bias[j] (+ bias2[j]).
kernels::Scratch<float> project(const Tensor& x, Matrix w, const float* bias, const float* bias2, std::size_t rows,
                                std::size_t in, std::size_t gateRows) {
    kernels::Scratch<float> proj(rows * gateRows);
    multiply(x.f(), rows, w, in, gateRows, bias, proj.data());
    if (bias2)
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < gateRows; ++j) proj[r * gateRows + j] += bias2[j];
    return proj;
}

// Where step k (in processing order) reads x and writes its sequence row.
struct Walk {
    bool backwards = false;   // consume x from the end
    bool alignToTime = false; // write row t (the consumed x's index) rather than row k
    std::size_t time(std::size_t k, std::size_t s) const { return backwards ? s - 1 - k : k; }
    std::size_t row(std::size_t k, std::size_t s) const { return alignToTime ? time(k, s) : k; }
};

// ---------------------------------------------------------------------------------------
// lstm

struct LstmWeights {
    Matrix wih, whh;
    const float *bias, *peephole;
};

struct LstmActs {
    Act recurrent, cell, output;
    float clip;  // 0: none
};

// One direction. h and c hold [b, H] on entry (initial) and on exit (final); `seq`
// (rows of `stride` floats per batch entry, starting at column `column`) receives h per
// step when not null.
void lstmDirection(const Tensor& x, const Sizes& d, const LstmWeights& w, const LstmActs& a, Walk walk, float* h, float* cst,
                   float* seq, std::size_t stride, std::size_t column) {
    const std::size_t H = d.hidden, G = 4 * H;
    const kernels::Scratch<float> proj = project(x, w.wih, w.bias, nullptr, d.s * d.b, d.in, G);
    // The recurrent products of every batch entry at once: the weights are read once per
    // step for all of them (the product kernel takes rows side by side).
    std::vector<float> gates(d.b * G);
    for (std::size_t k = 0; k < d.s; ++k) {
        const std::size_t t = walk.time(k, d.s);
        multiply(h, d.b, w.whh, H, G, nullptr, gates.data());
        for (std::size_t n = 0; n < d.b; ++n) {
            float* hn = h + n * H;
            float* cn = cst + n * H;
            const float* p = proj.data() + (t * d.b + n) * G;
            float* g = gates.data() + n * G;
            for (std::size_t j = 0; j < G; ++j) g[j] = p[j] + g[j];
            float* gi = g;
            float* gf = gi + H;
            float* go = gf + H;
            float* gz = go + H;
            if (w.peephole)
                for (std::size_t j = 0; j < H; ++j) {
                    gi[j] += w.peephole[j] * cn[j];
                    gf[j] += w.peephole[H + j] * cn[j];
                }
            applyAll(a.recurrent, gi, H);
            applyAll(a.recurrent, gf, H);
            applyAll(a.cell, gz, H);
            for (std::size_t j = 0; j < H; ++j) {
                float cv = gf[j] * cn[j] + gi[j] * gz[j];
                if (a.clip > 0) cv = std::min(std::max(cv, -a.clip), a.clip);
                cn[j] = cv;
            }
            if (w.peephole)
                for (std::size_t j = 0; j < H; ++j) go[j] += w.peephole[2 * H + j] * cn[j];
            applyAll(a.recurrent, go, H);
            // h = o ⊙ act(c), the activation taken over the whole row at once.
            std::copy(cn, cn + H, hn);
            applyAll(a.output, hn, H);
            for (std::size_t j = 0; j < H; ++j) hn[j] = go[j] * hn[j];
            if (seq) {
                float* row = seq + (walk.row(k, d.s) * d.b + n) * stride + column;
                std::copy(hn, hn + H, row);
            }
        }
    }
}

void addLstm(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        checkOutputCount(c, 3);
        const Sizes d = checkCommon(c, 4, "weight_ih", "weight_hh");
        const Tensor& x = c.in("x");
        const Direction dir = direction(c, true);
        const std::size_t D = dir == Direction::bidirectional ? 2 : 1, H = d.hidden;
        requireParameter(c, "bias", x, 4 * H);
        requireParameter(c, "peephole", x, 3 * H);
        const char* back[] = {"weight_ih_back", "weight_hh_back", "bias_back", "peephole_back"};
        if (dir == Direction::bidirectional) {
            for (int k = 0; k < 2; ++k)
                if (!c.has(back[k])) c.fail(std::string("a bidirectional lstm needs ") + back[k]);
            const Tensor& wihb = c.in("weight_ih_back");
            const Tensor& whhb = c.in("weight_hh_back");
            if (wihb.shape != c.in("weight_ih").shape) c.fail("weight_ih_back " + describe(wihb.shape) + " differs from weight_ih");
            if (whhb.shape != c.in("weight_hh").shape) c.fail("weight_hh_back " + describe(whhb.shape) + " differs from weight_hh");
            requireParameter(c, "weight_ih_back", x, 4 * H * d.in);
            requireParameter(c, "weight_hh_back", x, 4 * H * H);
            requireParameter(c, "bias_back", x, 4 * H);
            requireParameter(c, "peephole_back", x, 3 * H);
        } else {
            for (const char* name : back)
                if (c.has(name)) c.fail(std::string(name) + " is only for a bidirectional lstm");
        }
        checkState(c, "initial_h", d.b, D * H);
        checkState(c, "initial_c", d.b, D * H);
        activation(c, "recurrent_activation", "sigmoid");
        activation(c, "cell_activation", "tanh");
        activation(c, "activation", "tanh");
        const double clip = c.number("clip", 0);
        if (c.has("clip") && !(clip > 0)) c.fail("clip must be positive");
        const bool sequence = c.flag("output_sequence", false);
        c.setOutput(0, x.dtype, {sequence ? d.s : 1, d.b, D * H});
        c.setOutput(1, x.dtype, {d.b, D * H});
        c.setOutput(2, x.dtype, {d.b, D * H});
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& whh = c.in("weight_hh");
        const Sizes d{x.shape[0], x.shape[1], x.shape[2], whh.shape[1]};
        const Direction dir = direction(c, true);
        const std::size_t D = dir == Direction::bidirectional ? 2 : 1, H = d.hidden, W = D * H;
        const LstmActs acts{activation(c, "recurrent_activation", "sigmoid"), activation(c, "cell_activation", "tanh"),
                            activation(c, "activation", "tanh"), static_cast<float>(c.number("clip", 0))};
        const bool sequence = c.flag("output_sequence", false);
        float* seqOut = c.out(0).f();
        float* hOut = c.out(1).f();
        float* cOut = c.out(2).f();
        // Each direction's state lives in its own [b, H] buffer, split out of [b, D·H].
        std::vector<float> h(d.b * H), cs(d.b * H);
        const float* h0 = c.in("initial_h").f();
        const float* c0 = c.in("initial_c").f();
        for (std::size_t half = 0; half < D; ++half) {
            for (std::size_t n = 0; n < d.b; ++n)
                for (std::size_t j = 0; j < H; ++j) {
                    h[n * H + j] = h0[n * W + half * H + j];
                    cs[n * H + j] = c0[n * W + half * H + j];
                }
            const bool back = half == 1;
            const LstmWeights w = back ? LstmWeights{matrixOf(c.in("weight_ih_back")), matrixOf(c.in("weight_hh_back")),
                                                     optional(c, "bias_back"), optional(c, "peephole_back")}
                                       : LstmWeights{matrixOf(c.in("weight_ih")), matrixOf(whh), optional(c, "bias"), optional(c, "peephole")};
            Walk walk;
            walk.backwards = back || dir == Direction::reverse;
            walk.alignToTime = back;
            lstmDirection(x, d, w, acts, walk, h.data(), cs.data(), sequence ? seqOut : nullptr, W, half * H);
            for (std::size_t n = 0; n < d.b; ++n)
                for (std::size_t j = 0; j < H; ++j) {
                    hOut[n * W + half * H + j] = h[n * H + j];
                    cOut[n * W + half * H + j] = cs[n * H + j];
                    // The last step's state: forward's at t = s-1 and the backward half's
                    // at t = 0, which is each direction's final state.
                    if (!sequence) seqOut[n * W + half * H + j] = h[n * H + j];
                }
        }
    };
    r.add("lstm", std::move(def));
}

// ---------------------------------------------------------------------------------------
// gru and rnn: one state h, forward or reverse.

void addGru(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        checkOutputCount(c, 2);
        const Sizes d = checkCommon(c, 3, "weight_ih", "weight_hh");
        const Tensor& x = c.in("x");
        direction(c, false);
        requireParameter(c, "bias", x, 3 * d.hidden);
        if (c.opset() < 18)
            for (const char* name : {"reset_after", "input_bias"})
                if (c.has(name)) c.fail(std::string(name) + " needs opset ios18");
        requireParameter(c, "input_bias", x, 3 * d.hidden);
        c.flag("reset_after", false);
        checkState(c, "initial_h", d.b, d.hidden);
        activation(c, "recurrent_activation", "sigmoid");
        activation(c, "activation", "tanh");
        const bool sequence = c.flag("output_sequence", false);
        c.setOutput(0, x.dtype, {sequence ? d.s : 1, d.b, d.hidden});
        c.setOutput(1, x.dtype, {d.b, d.hidden});
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& whhT = c.in("weight_hh");
        const Sizes d{x.shape[0], x.shape[1], x.shape[2], whhT.shape[1]};
        const std::size_t H = d.hidden, G = 3 * H;
        const Act sigma = activation(c, "recurrent_activation", "sigmoid");
        const Act act = activation(c, "activation", "tanh");
        const bool resetAfter = c.flag("reset_after", false);
        const bool sequence = c.flag("output_sequence", false);
        const float* bias = optional(c, "bias");
        const float* inputBias = optional(c, "input_bias");
        const float* whh = whhT.f();
        // Default form: every bias on the input side. reset_after: bias on the hidden side.
        const kernels::Scratch<float> proj = project(x, matrixOf(c.in("weight_ih")), resetAfter ? nullptr : bias, inputBias, d.s * d.b, d.in, G);
        Walk walk;
        walk.backwards = direction(c, false) == Direction::reverse;
        float* h = c.out(1).f();
        std::copy(c.in("initial_h").f(), c.in("initial_h").f() + d.b * H, h);
        float* seqOut = c.out(0).f();
        std::vector<float> g(G), hPrev(H), rh(H);
        for (std::size_t k = 0; k < d.s; ++k) {
            const std::size_t t = walk.time(k, d.s);
            for (std::size_t n = 0; n < d.b; ++n) {
                float* hn = h + n * H;
                std::copy(hn, hn + H, hPrev.begin());
                const float* p = proj.data() + (t * d.b + n) * G;
                // Gate blocks: r [0, H), o [H, 2H), z [2H, 3H).
                float* gr = g.data();
                float* go = gr + H;
                float* gz = go + H;
                for (std::size_t j = 0; j < H; ++j) {
                    gr[j] = p[j] + ops::dot(whh + j * H, hPrev.data(), H) + (resetAfter && bias ? bias[j] : 0.0f);
                    gz[j] = p[2 * H + j] + ops::dot(whh + (2 * H + j) * H, hPrev.data(), H) + (resetAfter && bias ? bias[2 * H + j] : 0.0f);
                }
                applyAll(sigma, gr, H);
                applyAll(sigma, gz, H);
                if (resetAfter) {
                    for (std::size_t j = 0; j < H; ++j)
                        go[j] = p[H + j] + gr[j] * (ops::dot(whh + (H + j) * H, hPrev.data(), H) + (bias ? bias[H + j] : 0.0f));
                } else {
                    for (std::size_t j = 0; j < H; ++j) rh[j] = gr[j] * hPrev[j];
                    for (std::size_t j = 0; j < H; ++j) go[j] = p[H + j] + ops::dot(whh + (H + j) * H, rh.data(), H);
                }
                applyAll(act, go, H);
                for (std::size_t j = 0; j < H; ++j) hn[j] = (1.0f - gz[j]) * go[j] + gz[j] * hPrev[j];
                if (sequence) std::copy(hn, hn + H, seqOut + (walk.row(k, d.s) * d.b + n) * H);
            }
        }
        if (!sequence) std::copy(h, h + d.b * H, seqOut);
    };
    r.add("gru", std::move(def));
}

void addRnn(OpRegistry& r) {
    OpDefinition def;
    def.infer = [](OpContext& c) {
        checkOutputCount(c, 2);
        const Sizes d = checkCommon(c, 1, "weight_ih", "weight_hh");
        const Tensor& x = c.in("x");
        direction(c, false);
        requireParameter(c, "bias", x, d.hidden);
        checkState(c, "initial_h", d.b, d.hidden);
        activation(c, "activation", "tanh");
        const bool sequence = c.flag("output_sequence", false);
        c.setOutput(0, x.dtype, {sequence ? d.s : 1, d.b, d.hidden});
        c.setOutput(1, x.dtype, {d.b, d.hidden});
    };
    def.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& whhT = c.in("weight_hh");
        const Sizes d{x.shape[0], x.shape[1], x.shape[2], whhT.shape[1]};
        const std::size_t H = d.hidden;
        const Act act = activation(c, "activation", "tanh");
        const bool sequence = c.flag("output_sequence", false);
        const kernels::Scratch<float> proj = project(x, matrixOf(c.in("weight_ih")), optional(c, "bias"), nullptr, d.s * d.b, d.in, H);
        Walk walk;
        walk.backwards = direction(c, false) == Direction::reverse;
        float* h = c.out(1).f();
        std::copy(c.in("initial_h").f(), c.in("initial_h").f() + d.b * H, h);
        float* seqOut = c.out(0).f();
        const float* whh = whhT.f();
        std::vector<float> hPrev(H);
        for (std::size_t k = 0; k < d.s; ++k) {
            const std::size_t t = walk.time(k, d.s);
            for (std::size_t n = 0; n < d.b; ++n) {
                float* hn = h + n * H;
                std::copy(hn, hn + H, hPrev.begin());
                const float* p = proj.data() + (t * d.b + n) * H;
                for (std::size_t j = 0; j < H; ++j) hn[j] = apply(act, p[j] + ops::dot(whh + j * H, hPrev.data(), H));
                if (sequence) std::copy(hn, hn + H, seqOut + (walk.row(k, d.s) * d.b + n) * H);
            }
        }
        if (!sequence) std::copy(h, h + d.b * H, seqOut);
    };
    r.add("rnn", std::move(def));
}

}  // namespace

void registerRecurrentOps(OpRegistry& r) {
    addLstm(r);
    addGru(r);
    addRnn(r);
}

}  // namespace platform::ml::mlprogram
