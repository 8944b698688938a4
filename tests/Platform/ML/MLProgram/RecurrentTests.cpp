// lstm, gru and rnn over small programs whose weights are literals, against reference
// loops written step by step in double from the gate formulas. fp16 cases compare within
// one half-ulp step of the reference rounded to a half.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// "tensor<fp16, [2, 3]>([a, b, ...])" with every value printed exactly.
std::string literal(DType type, const Shape& shape, const std::vector<float>& values) {
    // Prints each value with %.9g, enough significant digits for any float to read back as the
    // same float, so the program's constants equal the reference's weights.
    std::string s = typeText(type, shape) + "([";
    // Forty characters hold a separator plus the longest %.9g form of a float.
    char buf[40];
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::snprintf(buf, sizeof buf, "%s%.9g", k ? ", " : "", static_cast<double>(values[k]));
        s += buf;
    }
    return s + "])";
}

// Draws n values from sequence with the given seed, with the flag set for fp16. The
// flexible-length test calls this twice with the same seed for its two lstm ops and relies on the
// results being equal.
std::vector<float> weights(std::size_t n, unsigned seed, DType type) {
    auto v = sequence(n, seed, type == DType::fp16);
    for (auto& x : v) x *= 0.5f;  // exact: halves stay halves
    return v;
}

// Reference activations in double. scaled_tanh is modelled as plain tanh, and sigmoid_hard shares
// hard_sigmoid's 0.2 · x + 0.5 clamped to [0, 1], so cases naming them pass only if the kernel
// computes those forms. An unknown name records a failure and returns 0, so the loops can still
// finish.
double activate(const std::string& name, double x) {
    if (name == "sigmoid") return 1.0 / (1.0 + std::exp(-x));
    if (name == "tanh" || name == "scaled_tanh") return std::tanh(x);
    if (name == "relu") return x > 0 ? x : 0.0;
    if (name == "linear") return x;
    if (name == "hard_sigmoid" || name == "sigmoid_hard") return std::min(std::max(0.2 * x + 0.5, 0.0), 1.0);
    ADD_FAILURE() << "no activation " << name;
    return 0;
}

// Row j of a [rows, cols] matrix times v.
double rowDot(const std::vector<float>& m, std::size_t j, std::size_t cols, const std::vector<double>& v) {
    double s = 0;
    for (std::size_t k = 0; k < cols; ++k) s += static_cast<double>(m[j * cols + k]) * v[k];
    return s;
}

// For fp16 the expected value is first rounded to a half and then allowed a relative 1e-3; fp32
// gets 2e-6. Both tolerances scale by max(1, |e|), so they are absolute for values below 1 in
// magnitude. A count mismatch returns before any element is read.
void expectClose(const Tensor& got, const std::vector<double>& expected, DType type, const std::string& what) {
    ASSERT_EQ(got.count(), expected.size()) << what;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const double e = type == DType::fp16 ? Float16(static_cast<float>(expected[k])).toFloat() : expected[k];
        const double tol = (type == DType::fp16 ? 1e-3 : 2e-6) * std::max(1.0, std::fabs(e));
        EXPECT_NEAR(got.f()[k], e, tol) << what << " element " << k;
    }
}

// Reads h values of batch n from a [batch, width] tensor, starting at offset. For example, with W
// = 4 and H = 2, the backward half of batch 1 reads elements 6 and 7.
std::vector<double> column(const Tensor& t, std::size_t n, std::size_t width, std::size_t offset, std::size_t h) {
    std::vector<double> v(h);
    for (std::size_t j = 0; j < h; ++j) v[j] = t.f()[n * width + offset + j];
    return v;
}

// Runs one direction of a cell over x in the given order; returns the state after each
// step, indexed by the time step consumed.
using Cell = std::function<void(const float* x, std::vector<double>& h, std::vector<double>& c)>;
// x is [sequence, batch, input], so step t of batch n starts at (t · b + n) · in. byTime[t] holds
// h after consuming step t, and order lists the steps as processed; a backward walk over 3 steps
// gives order 2, 1, 0. h and c carry the state in and out, and order is cleared first so callers
// can reuse it.
std::vector<std::vector<double>> walk(const Tensor& x, std::size_t n, bool backwards, const Cell& cell, std::vector<double>& h,
                                      std::vector<double>& c, std::vector<std::size_t>& order) {
    const std::size_t s = x.shape[0], b = x.shape[1], in = x.shape[2];
    std::vector<std::vector<double>> byTime(s);
    order.clear();
    for (std::size_t k = 0; k < s; ++k) {
        const std::size_t t = backwards ? s - 1 - k : k;
        cell(x.f() + (t * b + n) * in, h, c);
        byTime[t] = h;
        order.push_back(t);
    }
    return byTime;
}

// The cases fill these fields by position: name, type, sequence length s, batch b, input size,
// hidden size, then direction, output_sequence, bias, peephole, clip, the three activation
// overrides and the opset. Reordering the fields would change the meaning of every case.
struct LstmCase {
    const char* name;
    DType type;
    std::size_t s, b, in, hidden;
    std::string direction = "forward";
    bool sequence = true, bias = true, peephole = false;
    float clip = 0;  // 0: absent
    std::string recurrent = "", cell = "", activation = "";  // "": left at the default
    std::string opset = "ios18";
};

TEST(MLProgramRecurrent, LstmMatchesTheGateFormulasInEveryDirection) {
    const std::vector<LstmCase> cases = {
        {"forward sequence", DType::fp32, 4, 2, 3, 3},
        {"forward last, peephole, clip", DType::fp32, 4, 2, 3, 2, "forward", false, true, true, 0.4f},
        {"reverse sequence in processing order", DType::fp32, 3, 2, 2, 2, "reverse", true, true, true},
        {"reverse last", DType::fp32, 3, 1, 2, 3, "reverse", false},
        {"bidirectional sequence aligned to time", DType::fp32, 4, 2, 3, 2, "bidirectional", true, true, true},
        {"bidirectional last", DType::fp32, 3, 2, 2, 2, "bidirectional", false, true, true},
        {"no bias, ios15", DType::fp32, 2, 1, 2, 2, "forward", true, false, false, 0, "", "", "", "ios15"},
        {"fp16 bidirectional", DType::fp16, 3, 2, 3, 2, "bidirectional", true, true, true, 0, "", "", "", "ios17"},
        {"other activations", DType::fp32, 3, 2, 2, 2, "forward", true, true, false, 0, "hard_sigmoid", "relu", "linear"},
        {"scaled_tanh and sigmoid_hard", DType::fp32, 2, 1, 2, 2, "reverse", true, true, true, 0, "sigmoid_hard", "scaled_tanh", "sigmoid"},
    };
    // The seed advances for every tensor and weight drawn, across all cases, so adding a draw
    // changes the data of every later case.
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // W is the state width. Bidirectional states hold the forward H values followed by the
        // backward H values, so D = 2 doubles it.
        const std::size_t H = c.hidden, D = c.direction == "bidirectional" ? 2 : 1, W = D * H;
        const Tensor x = numbers(c.type, {c.s, c.b, c.in}, seed++);
        const Tensor h0 = numbers(c.type, {c.b, W}, seed++);
        const Tensor c0 = numbers(c.type, {c.b, W}, seed++);
        struct Set {
            std::vector<float> wih, whh, bias, peep;
        };
        // Both weight sets are drawn for every case, but only a bidirectional case passes the
        // second set, as the _back weights.
        Set sets[2];
        for (auto& st : sets) {
            st.wih = weights(4 * H * c.in, seed++, c.type);
            st.whh = weights(4 * H * H, seed++, c.type);
            st.bias = weights(4 * H, seed++, c.type);
            st.peep = weights(3 * H, seed++, c.type);
        }
        // When a case leaves an activation unset, the op gets no argument for it, and the
        // reference uses these defaults instead.
        const std::string recurrent = c.recurrent.empty() ? "sigmoid" : c.recurrent;
        const std::string cellAct = c.cell.empty() ? "tanh" : c.cell;
        const std::string outAct = c.activation.empty() ? "tanh" : c.activation;

        std::string args = "x = x, initial_h = h0, initial_c = c0";
        // Weights are [4·H, in] and [4·H, H] with the four gates stacked by rows, the bias has 4·H
        // elements and the peephole 3·H. Bias and peephole are passed only when the case enables
        // them.
        auto addSet = [&](const Set& st, const std::string& suffix) {
            args += ", weight_ih" + suffix + " = " + literal(c.type, {4 * H, c.in}, st.wih);
            args += ", weight_hh" + suffix + " = " + literal(c.type, {4 * H, H}, st.whh);
            if (c.bias) args += ", bias" + suffix + " = " + literal(c.type, {4 * H}, st.bias);
            if (c.peephole) args += ", peephole" + suffix + " = " + literal(c.type, {3 * H}, st.peep);
        };
        addSet(sets[0], "");
        if (D == 2) addSet(sets[1], "_back");
        const std::string t = std::string(dtypeName(c.type));
        args += ", direction = string(\"" + c.direction + "\"), output_sequence = bool(" + (c.sequence ? "true" : "false") + ")";
        // std::to_string prints the clip with six decimals as a literal of the tensor's own type;
        // as an fp16 literal it rounds to a half.
        if (c.clip > 0) args += ", clip = " + t + "(" + std::to_string(c.clip) + ")";
        if (!c.recurrent.empty()) args += ", recurrent_activation = string(\"" + c.recurrent + "\")";
        if (!c.cell.empty()) args += ", cell_activation = string(\"" + c.cell + "\")";
        if (!c.activation.empty()) args += ", activation = string(\"" + c.activation + "\")";
        // Without output_sequence, y is [1, b, W] and holds only the final h.
        const Shape seqShape{c.sequence ? c.s : 1, c.b, W}, stateShape{c.b, W};
        const auto out = runProgram(typeText(c.type, x.shape) + " x, " + typeText(c.type, h0.shape) + " h0, " + typeText(c.type, c0.shape) + " c0",
                                    "    " + typeText(c.type, seqShape) + " y, " + typeText(c.type, stateShape) + " hn, " + typeText(c.type, stateShape) +
                                        " cn = lstm(" + args + ")[name = string(\"l\")];",
                                    "y, hn, cn", {{"x", x}, {"h0", h0}, {"c0", c0}}, c.opset);
        ASSERT_EQ(out.at("y").shape, seqShape);
        ASSERT_EQ(out.at("hn").shape, stateShape);
        ASSERT_EQ(out.at("cn").shape, stateShape);

        std::vector<double> seq(seqShape[0] * c.b * W), hf(c.b * W), cf(c.b * W);
        // The clip bound as the fp16 literal reads it, c.clip rounded to a half; the fp32 path
        // compares against c.clip itself.
        const float clip = static_cast<float>(Float16(c.clip).toFloat());
        for (std::size_t half = 0; half < D; ++half) {
            const Set& st = sets[half];
            const Cell cell = [&](const float* xt, std::vector<double>& h, std::vector<double>& cs) {
                std::vector<double> xv(xt, xt + c.in);
                // pre holds each gate's pre-activation for up to 8 hidden units, so hidden must be
                // at most 8.
                double pre[4][8];
                // Each pre-activation is the W_ih row · x plus the W_hh row · previous h plus the
                // bias; gate g's unit j uses row g · H + j.
                for (std::size_t g = 0; g < 4; ++g)
                    for (std::size_t j = 0; j < H; ++j)
                        pre[g][j] = rowDot(st.wih, g * H + j, c.in, xv) + rowDot(st.whh, g * H + j, H, h) + (c.bias ? st.bias[g * H + j] : 0.0);
                // Rows: input, forget, output, cell.
                for (std::size_t j = 0; j < H; ++j) {
                    // The input and forget peepholes use the first and second H peephole entries
                    // and read the previous cell state.
                    const double i = activate(recurrent, pre[0][j] + (c.peephole ? st.peep[j] * cs[j] : 0.0));
                    const double f = activate(recurrent, pre[1][j] + (c.peephole ? st.peep[H + j] * cs[j] : 0.0));
                    const double z = activate(cellAct, pre[3][j]);
                    double cn = f * cs[j] + i * z;
                    // The new cell state is bounded to [-clip, clip] before it is stored and
                    // before the output gate and h read it.
                    if (c.clip > 0) cn = std::min<double>(std::max<double>(cn, -(c.type == DType::fp16 ? clip : c.clip)), c.type == DType::fp16 ? clip : c.clip);
                    cs[j] = cn;
                    // The output peephole uses the last H entries and reads the new, clipped cell
                    // state.
                    const double o = activate(recurrent, pre[2][j] + (c.peephole ? st.peep[2 * H + j] * cn : 0.0));
                    h[j] = o * activate(outAct, cn);
                }
            };
            for (std::size_t n = 0; n < c.b; ++n) {
                // Each half starts from its own H columns of h0 and c0.
                std::vector<double> h = column(h0, n, W, half * H, H), cs = column(c0, n, W, half * H, H);
                std::vector<std::size_t> order;
                // A reverse lstm and the backward half of a bidirectional one both start from the
                // last step.
                const bool backwards = half == 1 || c.direction == "reverse";
                const auto byTime = walk(x, n, backwards, cell, h, cs, order);
                // hn and cn take the state after the last processed step, placed in the half's
                // columns.
                for (std::size_t j = 0; j < H; ++j) {
                    hf[n * W + half * H + j] = h[j];
                    cf[n * W + half * H + j] = cs[j];
                }
                for (std::size_t k = 0; k < c.s; ++k) {
                    // reverse: rows in processing order; bidirectional backward: rows by time.
                    const std::size_t row = c.direction == "reverse" ? k : order[k];
                    const auto& state = byTime[order[k]];
                    if (c.sequence)
                        for (std::size_t j = 0; j < H; ++j) seq[(row * c.b + n) * W + half * H + j] = state[j];
                }
                // Without output_sequence, y is just each half's final h.
                if (!c.sequence)
                    for (std::size_t j = 0; j < H; ++j) seq[n * W + half * H + j] = h[j];
            }
        }
        expectClose(out.at("y"), seq, c.type, "y");
        expectClose(out.at("hn"), hf, c.type, "h");
        expectClose(out.at("cn"), cf, c.type, "c");
    }
}

// The cases fill these fields by position: name, op, type, s, b, in, hidden, direction,
// output_sequence, bias, the two activation overrides, reset_after, input_bias and the opset.
struct GruCase {
    const char* name;
    const char* op;  // gru or rnn
    DType type;
    std::size_t s, b, in, hidden;
    std::string direction = "forward";
    bool sequence = true, bias = true;
    std::string recurrent = "", activation = "";
    bool resetAfter = false, inputBias = false;
    std::string opset = "ios18";
};

TEST(MLProgramRecurrent, GruAndRnnMatchTheirStepFormulas) {
    const std::vector<GruCase> cases = {
        {"gru forward sequence", "gru", DType::fp32, 4, 2, 3, 3},
        {"gru reverse last, no bias", "gru", DType::fp32, 3, 2, 2, 2, "reverse", false, false},
        {"gru reverse sequence", "gru", DType::fp32, 3, 1, 2, 2, "reverse", true},
        {"gru reset after with input bias", "gru", DType::fp32, 3, 2, 3, 2, "forward", true, true, "", "", true, true},
        {"gru input bias without reset after", "gru", DType::fp32, 2, 1, 2, 2, "forward", true, true, "", "", false, true},
        {"gru other activations, fp16", "gru", DType::fp16, 3, 2, 2, 3, "forward", true, true, "hard_sigmoid", "relu", false, false, "ios17"},
        {"rnn forward sequence", "rnn", DType::fp32, 4, 2, 3, 3},
        {"rnn reverse last", "rnn", DType::fp32, 3, 2, 2, 2, "reverse", false},
        {"rnn reverse sequence, sigmoid_hard, no bias", "rnn", DType::fp32, 3, 1, 2, 2, "reverse", true, false, "", "sigmoid_hard"},
        {"rnn fp16 relu", "rnn", DType::fp16, 3, 2, 2, 2, "forward", true, true, "", "relu", false, false, "ios17"},
    };
    unsigned seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gru = std::string(c.op) == "gru";
        // gru stacks three gates of H rows each; rnn has a single gate.
        const std::size_t H = c.hidden, G = gru ? 3 : 1;
        const Tensor x = numbers(c.type, {c.s, c.b, c.in}, seed++);
        const Tensor h0 = numbers(c.type, {c.b, H}, seed++);
        const auto wih = weights(G * H * c.in, seed++, c.type), whh = weights(G * H * H, seed++, c.type);
        // The input bias is drawn for every case but passed only when inputBias is set.
        const auto bias = weights(G * H, seed++, c.type), ib = weights(G * H, seed++, c.type);
        std::string args = "x = x, initial_h = h0, weight_ih = " + literal(c.type, {G * H, c.in}, wih) +
                           ", weight_hh = " + literal(c.type, {G * H, H}, whh);
        if (c.bias) args += ", bias = " + literal(c.type, {G * H}, bias);
        if (c.inputBias) args += ", input_bias = " + literal(c.type, {G * H}, ib);
        if (c.resetAfter) args += ", reset_after = bool(true)";
        args += ", direction = string(\"" + c.direction + "\"), output_sequence = bool(" + (c.sequence ? "true" : "false") + ")";
        if (!c.recurrent.empty()) args += ", recurrent_activation = string(\"" + c.recurrent + "\")";
        if (!c.activation.empty()) args += ", activation = string(\"" + c.activation + "\")";
        const Shape seqShape{c.sequence ? c.s : 1, c.b, H}, stateShape{c.b, H};
        const auto out = runProgram(typeText(c.type, x.shape) + " x, " + typeText(c.type, h0.shape) + " h0",
                                    "    " + typeText(c.type, seqShape) + " y, " + typeText(c.type, stateShape) + " hn = " + c.op + "(" + args +
                                        ")[name = string(\"g\")];",
                                    "y, hn", {{"x", x}, {"h0", h0}}, c.opset);
        ASSERT_EQ(out.at("y").shape, seqShape);

        const std::string sigma = c.recurrent.empty() ? "sigmoid" : c.recurrent;
        const std::string act = c.activation.empty() ? "tanh" : c.activation;
        // The cell never reads its third argument, because gru and rnn keep no cell state.
        const Cell cell = [&](const float* xt, std::vector<double>& h, std::vector<double>&) {
            const std::vector<double> xv(xt, xt + c.in);
            std::vector<double> next(H);
            auto b = [&](std::size_t row) { return c.bias ? static_cast<double>(bias[row]) : 0.0; };
            auto ibias = [&](std::size_t row) { return c.inputBias ? static_cast<double>(ib[row]) : 0.0; };
            if (!gru) {
                // rnn computes h = act(W_ih · x + W_hh · h + b); the input bias takes no part.
                for (std::size_t j = 0; j < H; ++j) next[j] = activate(act, rowDot(wih, j, c.in, xv) + rowDot(whh, j, H, h) + b(j));
                h = next;
                return;
            }
            // Rows: reset, candidate, update.
            std::vector<double> r(H), rh(H);
            // The whole reset vector is computed first because the classic candidate multiplies
            // W_hh by all of r ⊙ h.
            for (std::size_t j = 0; j < H; ++j) r[j] = activate(sigma, rowDot(wih, j, c.in, xv) + ibias(j) + rowDot(whh, j, H, h) + b(j));
            for (std::size_t j = 0; j < H; ++j) rh[j] = r[j] * h[j];
            for (std::size_t j = 0; j < H; ++j) {
                // The update gate z uses rows 2·H + j.
                const double z = activate(sigma, rowDot(wih, 2 * H + j, c.in, xv) + ibias(2 * H + j) + rowDot(whh, 2 * H + j, H, h) + b(2 * H + j));
                // The candidate's input part uses rows H + j and includes the input bias in both
                // forms.
                const double wx = rowDot(wih, H + j, c.in, xv) + ibias(H + j);
                // With reset_after, r scales the recurrent part together with its bias: act(wx + r
                // · (W_hh · h + b)). Otherwise W_hh sees r ⊙ h and the bias is added unscaled.
                const double o = c.resetAfter ? activate(act, wx + r[j] * (rowDot(whh, H + j, H, h) + b(H + j)))
                                               : activate(act, wx + rowDot(whh, H + j, H, rh) + b(H + j));
                // The new state takes 1 - z of the candidate and keeps z of the old state.
                next[j] = (1 - z) * o + z * h[j];
            }
            h = next;
        };
        std::vector<double> seq(seqShape[0] * c.b * H), hf(c.b * H);
        for (std::size_t n = 0; n < c.b; ++n) {
            std::vector<double> h = column(h0, n, H, 0, H), unused;
            std::vector<std::size_t> order;
            // walk's cell-state vector stays empty here, since the cell never touches it.
            const auto byTime = walk(x, n, c.direction == "reverse", cell, h, unused, order);
            for (std::size_t j = 0; j < H; ++j) hf[n * H + j] = h[j];
            // Rows follow processing order, so a reverse run's row 0 is the state after its first
            // step, which consumes time s - 1.
            for (std::size_t k = 0; k < c.s && c.sequence; ++k)
                for (std::size_t j = 0; j < H; ++j) seq[(k * c.b + n) * H + j] = byTime[order[k]][j];
            if (!c.sequence)
                for (std::size_t j = 0; j < H; ++j) seq[n * H + j] = h[j];
        }
        expectClose(out.at("y"), seq, c.type, "y");
        expectClose(out.at("hn"), hf, c.type, "h");
    }
}

TEST(MLProgramRecurrent, BadParametersFailTheLoadWithAClearError) {
    const std::string w4 = literal(DType::fp32, {8, 3}, std::vector<float>(24, 0.1f));
    const std::string r4 = literal(DType::fp32, {8, 2}, std::vector<float>(16, 0.1f));
    // initial_c reuses h0, whose [1, 2] is the required cell-state shape.
    const std::string state = "initial_h = h0, initial_c = h0";
    const std::string base = "x = x, " + state + ", weight_ih = " + w4 + ", weight_hh = " + r4;
    const std::string lstmOut = "tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> hn, tensor<fp32, [1, 2]> cn = lstm(";
    struct Case {
        std::string statement;
        std::string message;
        std::string opset = "ios18";
        std::string xType = "fp32";
    };
    const std::vector<Case> cases = {
        {lstmOut + base + ", direction = string(\"sideways\"))", "direction 'sideways' is not one of forward, reverse, bidirectional"},
        {lstmOut + base + ", recurrent_activation = string(\"softmax\"))", "recurrent_activation 'softmax' is not one of"},
        {lstmOut + "x = x, " + state + ", weight_ih = " + literal(DType::fp32, {8, 2}, std::vector<float>(16, 0)) + ", weight_hh = " + r4 + ")",
         "weight_ih [8, 2] must be [8, 3]"},
        {lstmOut + "x = x, " + state + ", weight_ih = " + w4 + ", weight_hh = " + literal(DType::fp32, {6, 2}, std::vector<float>(12, 0)) + ")",
         "weight_hh [6, 2] must be [4·H, H]"},
        {lstmOut + base + ", bias = " + literal(DType::fp32, {4}, {0, 0, 0, 0}) + ")", "bias [4] has 4 elements, expected 8"},
        {lstmOut + base + ", peephole = " + literal(DType::fp32, {8}, std::vector<float>(8, 0)) + ")", "peephole [8] has 8 elements, expected 6"},
        {lstmOut + base + ", clip = fp32(-1))", "clip must be positive"},
        {lstmOut + base + ", direction = string(\"bidirectional\"))", "a bidirectional lstm needs weight_ih_back"},
        {lstmOut + base + ", weight_hh_back = " + r4 + ")", "weight_hh_back is only for a bidirectional lstm"},
        {lstmOut + "x = x, initial_h = h0, weight_ih = " + w4 + ", weight_hh = " + r4 + ")", "missing input 'initial_c'"},
        {lstmOut + "x = x, initial_h = h0, initial_c = x, weight_ih = " + w4 + ", weight_hh = " + r4 + ")", "initial_c [1, 1, 3] must be [1, 2]"},
        {"tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> hn = lstm(" + base + ")", "produces 3 results, the program names 2"},
        {"tensor<fp16, [1, 1, 2]> y, tensor<fp16, [1, 2]> hn, tensor<fp16, [1, 2]> cn = lstm(x = x, initial_h = h0, initial_c = h0, weight_ih = " +
             literal(DType::fp16, {8, 3}, std::vector<float>(24, 0)) + ", weight_hh = " + literal(DType::fp16, {8, 2}, std::vector<float>(16, 0)) + ")",
         "x must be fp32 before ios17", "ios16", "fp16"},
        {lstmOut + "x = x, " + state + ", weight_ih = " + literal(DType::fp16, {8, 3}, std::vector<float>(24, 0)) + ", weight_hh = " + r4 + ")",
         "weight_ih is fp16, x is fp32"},
        {"tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(x = x, initial_h = h0, weight_ih = " +
             literal(DType::fp32, {6, 3}, std::vector<float>(18, 0)) + ", weight_hh = " + literal(DType::fp32, {6, 2}, std::vector<float>(12, 0)) +
             ", direction = string(\"bidirectional\"))",
         "direction 'bidirectional' is not one of forward, reverse"},
        {"tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(x = x, initial_h = h0, weight_ih = " +
             literal(DType::fp32, {6, 3}, std::vector<float>(18, 0)) + ", weight_hh = " + literal(DType::fp32, {6, 2}, std::vector<float>(12, 0)) +
             ", reset_after = bool(true))",
         "reset_after needs opset ios18", "ios17"},
        {"tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> hn = rnn(x = x, initial_h = h0, weight_ih = " + w4 + ", weight_hh = " + r4 + ")",
         "weight_hh [8, 2] must be [1·H, H]"},
        {"tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> hn = rnn(x = x, initial_h = h0, weight_ih = x, weight_hh = " +
             literal(DType::fp32, {2, 2}, {0, 0, 0, 0}) + ")",
         "weight_ih [1, 1, 3] must be [2, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TempFolder root;
        // Three output names are requested when the statement names cn and two otherwise. The
        // result-count case names two outputs for an lstm that produces three.
        const std::string text = program("tensor<" + c.xType + ", [1, 1, 3]> x, tensor<" + c.xType + ", [1, 2]> h0",
                                         "    " + c.statement + "[name = string(\"l\")];", c.statement.find(" cn = ") != std::string::npos ? "y, hn, cn" : "y, hn",
                                         c.opset);
        try {
            Program::fromText(text, root.path());
            ADD_FAILURE() << "loaded";
        } catch (const ProgramError& e) {
            // Every bad parameter must be reported with the invalidProgram kind.
            EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("at line 4"), std::string::npos) << e.what();
        }
    }
}

TEST(MLProgramRecurrent, WeightsComputedAtRunTimeAreRefused) {
    // The recurrent weights must be constants; a weight that is a function input fails
    // the load rather than the first prediction.
    TempFolder root;
    // weight_ih is a literal and weight_hh is the function input r, so the error must name
    // weight_hh.
    const std::string text = program(
        "tensor<fp32, [2, 1, 3]> x, tensor<fp32, [1, 2]> h0, tensor<fp32, [2, 2]> r",
        "    tensor<fp32, [2, 1, 2]> y, tensor<fp32, [1, 2]> hn = rnn(x = x, initial_h = h0, weight_ih = " +
            literal(DType::fp32, {2, 3}, std::vector<float>(6, 0)) + ", weight_hh = r, output_sequence = bool(true))[name = string(\"l\")];",
        "y, hn");
    try {
        Program::fromText(text, root.path());
        ADD_FAILURE() << "loaded";
    } catch (const ProgramError& e) {
        EXPECT_NE(std::string(e.what()).find("weight_hh must be a constant"), std::string::npos) << e.what();
    }
}

TEST(MLProgramRecurrent, FlexibleSequenceLengthAndEmptySequence) {
    // One program serves every sequence length; a forward run's first steps do not
    // depend on the steps after them, and an empty sequence leaves the initial state.
    TempFolder root;
    const std::string text = program(
        "tensor<fp32, [?, 1, 2]> x, tensor<fp32, [1, 2]> h0",
        "    tensor<fp32, [?, 1, 2]> y, tensor<fp32, [1, 2]> hn, tensor<fp32, [1, 2]> cn = lstm(x = x, initial_h = h0, initial_c = h0, weight_ih = " +
            literal(DType::fp32, {8, 2}, weights(16, 7, DType::fp32)) + ", weight_hh = " + literal(DType::fp32, {8, 2}, weights(16, 8, DType::fp32)) +
            ", output_sequence = bool(true))[name = string(\"l\")];\n"
            "    tensor<fp32, [1, 1, 2]> last, tensor<fp32, [1, 2]> hl, tensor<fp32, [1, 2]> cl = lstm(x = x, initial_h = h0, initial_c = h0, weight_ih = " +
            literal(DType::fp32, {8, 2}, weights(16, 7, DType::fp32)) + ", weight_hh = " + literal(DType::fp32, {8, 2}, weights(16, 8, DType::fp32)) +
            ")[name = string(\"m\")];",
        "y, hn, cn, last");
    const auto model = Program::fromText(text, root.path());
    const Tensor h0 = floats({1, 2}, {0.25f, -0.5f});
    const Tensor x3 = numbers(DType::fp32, {3, 1, 2}, 9);
    // x1 is the first step of x3; with batch 1 and input 2, that step is the first two values.
    const Tensor x1 = floats({1, 1, 2}, {x3.f()[0], x3.f()[1]});
    const auto long3 = model->run({{"x", x3}, {"h0", h0}});
    const auto short1 = model->run({{"x", x1}, {"h0", h0}});
    ASSERT_EQ(long3.at("y").shape, (Shape{3, 1, 2}));
    ASSERT_EQ(short1.at("y").shape, (Shape{1, 1, 2}));
    // The one-step run must match step 0 of the three-step run, since a forward lstm's first
    // output cannot depend on later steps.
    EXPECT_EQ(valuesOf(short1.at("y")), (std::vector<float>{long3.at("y").f()[0], long3.at("y").f()[1]}));
    // The second op has no output_sequence, so it returns the last step, found at offsets 4 and 5
    // of y [3, 1, 2]. It equals the first op's hn because both ops get the same weights and
    // inputs.
    EXPECT_EQ(valuesOf(long3.at("last")), (std::vector<float>{long3.at("y").f()[4], long3.at("y").f()[5]}));
    EXPECT_EQ(valuesOf(long3.at("last")), valuesOf(long3.at("hn")));
    // After runs of two different lengths, the program must hold two plans.
    EXPECT_EQ(model->planCount(), 2u);

    // A zero-length sequence gives an empty y and leaves the state at its initial value. Here that
    // is h0 for both h and c, because initial_c = h0.
    const auto empty = model->run({{"x", Tensor::make(DType::fp32, {0, 1, 2})}, {"h0", h0}});
    EXPECT_EQ(empty.at("y").shape, (Shape{0, 1, 2}));
    EXPECT_EQ(valuesOf(empty.at("hn")), valuesOf(h0));
    EXPECT_EQ(valuesOf(empty.at("cn")), valuesOf(h0));
    EXPECT_EQ(valuesOf(empty.at("last")), valuesOf(h0));
}

}  // namespace
}  // namespace platform::ml::mlprogram
