#include "Platform/ML/MLProgram/Kernels/Dnnl.h"

#include "Platform/ML/MLProgram/Kernels/Team.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace platform::ml::mlprogram::kernels {

namespace {

using dt = dnnl::memory::data_type;
using dims = dnnl::memory::dims;

dnnl::engine& engine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

dnnl::primitive_attr attributes(Activation activation) {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (activation != Activation::none) {
        dnnl::post_ops ops;
        dnnl::algorithm alg = dnnl::algorithm::eltwise_relu;
        float alpha = 0;
        switch (activation) {
        case Activation::relu: alg = dnnl::algorithm::eltwise_relu; break;
        case Activation::sigmoid: alg = dnnl::algorithm::eltwise_logistic; break;
        case Activation::silu: alg = dnnl::algorithm::eltwise_swish; alpha = 1; break;
        case Activation::tanh: alg = dnnl::algorithm::eltwise_tanh; break;
        case Activation::geluErf: alg = dnnl::algorithm::eltwise_gelu_erf; break;
        case Activation::geluTanh: alg = dnnl::algorithm::eltwise_gelu_tanh; break;
        case Activation::none: break;
        }
        ops.append_eltwise(1.0f, alg, alpha, 0.0f);
        attr.set_post_ops(ops);
    }
    return attr;
}

struct Prepared {
    bool usable = true;
    dnnl::primitive primitive;
    dnnl::memory::desc src, weights, bias, dst;
    std::size_t scratchBytes = 0;
};

// Made primitives by problem; they never change once made.
class Cache {
public:
    template <class Make>
    std::shared_ptr<const Prepared> get(const std::vector<std::int64_t>& key, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end()) return it->second;
        }
        auto made = std::make_shared<const Prepared>(make());
        std::lock_guard lock(mutex_);
        return entries_.emplace(key, std::move(made)).first->second;
    }

private:
    std::mutex mutex_;
    std::map<std::vector<std::int64_t>, std::shared_ptr<const Prepared>> entries_;
};

Cache& cache() {
    static Cache c;
    return c;
}

void execute(const Prepared& p, const float* src, const float* weights, const float* bias, float* dst) {
    thread_local std::unique_ptr<char[]> scratch;
    thread_local std::size_t scratchSize = 0;
    if (p.scratchBytes > scratchSize) {
        scratch.reset(new char[p.scratchBytes]);
        scratchSize = p.scratchBytes;
    }
    thread_local dnnl::stream stream(engine());
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(p.src, engine(), const_cast<float*>(src))},
        {DNNL_ARG_WEIGHTS, dnnl::memory(p.weights, engine(), const_cast<float*>(weights))},
        {DNNL_ARG_DST, dnnl::memory(p.dst, engine(), dst)},
    };
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(p.bias, engine(), const_cast<float*>(bias)));
    if (p.scratchBytes) args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(dnnl::memory::desc({static_cast<std::int64_t>(p.scratchBytes)}, dt::u8, dims{1}), engine(), scratch.get()));
    p.primitive.execute(stream, args);
    stream.wait();
}

}  // namespace

Activation activationNamed(std::string_view name) {
    if (name == "relu") return Activation::relu;
    if (name == "sigmoid") return Activation::sigmoid;
    if (name == "silu") return Activation::silu;
    if (name == "tanh") return Activation::tanh;
    if (name == "gelu_erf") return Activation::geluErf;
    if (name == "gelu_tanh") return Activation::geluTanh;
    return Activation::none;
}

void applyActivation(float* y, std::size_t count, Activation activation) {
    switch (activation) {
    case Activation::none: return;
    case Activation::relu:
        for (std::size_t i = 0; i < count; ++i) y[i] = y[i] > 0 ? y[i] : 0.0f;
        return;
    case Activation::sigmoid:
        for (std::size_t i = 0; i < count; ++i) y[i] = 1.0f / (1.0f + std::exp(-y[i]));
        return;
    case Activation::silu:
        for (std::size_t i = 0; i < count; ++i) y[i] = y[i] / (1.0f + std::exp(-y[i]));
        return;
    case Activation::tanh:
        for (std::size_t i = 0; i < count; ++i) y[i] = std::tanh(y[i]);
        return;
    case Activation::geluErf:
        for (std::size_t i = 0; i < count; ++i) y[i] = 0.5f * y[i] * (1.0f + std::erf(y[i] * 0.70710678f));
        return;
    case Activation::geluTanh:
        for (std::size_t i = 0; i < count; ++i) {
            const float v = y[i];
            y[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)));
        }
        return;
    }
}

namespace {
// The threads for a problem of `work` multiply-adds: a team costs more than it saves on
// small products (attention over a decoder step's cache is a few hundred thousand),
// and every member waits for the slowest, so each gets a good share.
int threadsFor(std::int64_t work) {
    constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 19;
    return static_cast<int>(std::clamp<std::int64_t>(work / kWorkPerThread, 1, threadBudget()));
}

// Some primitives fix their team when they are made: they are made, and kept, per
// thread count, with that count in force.
int useThreads(int threads) {
    omp_set_num_threads(threads);
    return threads;
}

// A share of a problem for one member of the team: the sub-problem and where its
// operands start (in elements) within the whole problem's.
template <class Problem>
struct Share {
    Problem q;
    std::int64_t a = 0, b = 0, bias = 0, c = 0;
};

// Splits [0, extent) into at most `parts` runs of `step`-multiples: their starts.
std::vector<std::int64_t> cuts(std::int64_t extent, int parts, std::int64_t step) {
    const std::int64_t run = (extent + parts - 1) / parts;
    const std::int64_t size = std::max(step, (run + step - 1) / step * step);
    std::vector<std::int64_t> starts;
    for (std::int64_t at = 0; at < extent; at += size) starts.push_back(at);
    starts.push_back(extent);
    return starts;
}

// The shares of a product (two per thread, so that a member that starts late takes
// fewer): whole batches when there are enough, else runs of columns
// (a member then reads only its part of the weights) or of rows.
std::vector<Share<MatmulProblem>> shares(const MatmulProblem& q, int threads) {
    std::vector<Share<MatmulProblem>> out;
    if (q.batch >= threads) {
        const auto at = cuts(q.batch, 2 * threads, 1);
        for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            Share<MatmulProblem> s{q};
            s.q.batch = at[i + 1] - at[i];
            s.a = at[i] * q.aStrides[0], s.b = at[i] * q.bStrides[0], s.c = at[i] * q.cStrides[0];
            out.push_back(s);
        }
    } else if (q.n >= q.m) {
        const auto at = cuts(q.n, 2 * threads, 16);
        for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            Share<MatmulProblem> s{q};
            s.q.n = at[i + 1] - at[i];
            s.b = at[i] * q.bStrides[2], s.c = at[i] * q.cStrides[2], s.bias = at[i];
            out.push_back(s);
        }
    } else {
        const auto at = cuts(q.m, 2 * threads, 1);
        for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            Share<MatmulProblem> s{q};
            s.q.m = at[i + 1] - at[i];
            s.a = at[i] * q.aStrides[1], s.c = at[i] * q.cStrides[1];
            out.push_back(s);
        }
    }
    return out;
}

std::shared_ptr<const Prepared> prepareMatmul(const MatmulProblem& q, int threads) {
    std::vector<std::int64_t> key{0, q.batch, q.m, q.n, q.k, q.bias, static_cast<std::int64_t>(q.activation),
                                  useThreads(threads)};
    for (auto s : q.aStrides) key.push_back(s);
    for (auto s : q.bStrides) key.push_back(s);
    for (auto s : q.cStrides) key.push_back(s);
    return cache().get(key, [&] {
        // A batch stride of 0 is a broadcast batch of 1.
        auto desc = [&](std::int64_t rows, std::int64_t cols, const std::array<std::int64_t, 3>& s) {
            const std::int64_t batch = s[0] == 0 ? 1 : q.batch;
            return dnnl::memory::desc({batch, rows, cols}, dt::f32, dims{s[0] == 0 ? rows * cols : s[0], s[1], s[2]});
        };
        Prepared made;
        try {
            // (strides the library cannot describe, such as overlapping ones, throw here)
            made.src = desc(q.m, q.k, q.aStrides);
            made.weights = desc(q.k, q.n, q.bStrides);
            made.dst = desc(q.m, q.n, q.cStrides);
            made.bias = dnnl::memory::desc({1, 1, q.n}, dt::f32, dims{q.n, q.n, 1});
            const dnnl::matmul::desc d = q.bias ? dnnl::matmul::desc(made.src, made.weights, made.bias, made.dst)
                                                : dnnl::matmul::desc(made.src, made.weights, made.dst);
            const dnnl::matmul::primitive_desc pd(d, attributes(q.activation), engine());
            made.usable = std::string_view(pd.impl_info_str()).rfind("ref", 0) != 0;
            made.scratchBytes = pd.scratchpad_desc().get_size();
            made.primitive = dnnl::matmul(pd);
        } catch (const dnnl::error&) {
            made.usable = false;
        }
        return made;
    });
}

// Runs the shares on the team, each with the library on one thread; false (nothing
// written) when one of them has no fast kernel.
template <class Problem, class Prepare>
bool runShares(const std::vector<Share<Problem>>& parts, int threads, Prepare&& prepare, const float* a, const float* b,
               const float* bias, float* c) {
    std::vector<std::shared_ptr<const Prepared>> prepared;
    for (const auto& s : parts) {
        prepared.push_back(prepare(s.q));
        if (!prepared.back()->usable) return false;
    }
    runParts(static_cast<int>(parts.size()), threads, [&](int i) {
        const auto& s = parts[static_cast<std::size_t>(i)];
        useThreads(1);
        execute(*prepared[static_cast<std::size_t>(i)], a + s.a, b + s.b, bias ? bias + s.bias : nullptr, c + s.c);
    });
    return true;
}
}  // namespace

bool matmul(const MatmulProblem& q, const float* a, const float* b, const float* bias, float* c) {
    const int threads = threadsFor(q.batch * q.m * q.n * q.k);
    if (threads > 1)
        return runShares(shares(q, threads), threads, [](const MatmulProblem& s) { return prepareMatmul(s, 1); }, a, b,
                         q.bias ? bias : nullptr, c);
    auto p = prepareMatmul(q, 1);
    if (!p->usable) return false;
    execute(*p, a, b, q.bias ? bias : nullptr, c);
    return true;
}

namespace {

std::int64_t product(const std::vector<std::int64_t>& values) {
    return std::accumulate(values.begin(), values.end(), std::int64_t{1}, std::multiplies<>());
}

std::shared_ptr<const Prepared> prepareConvolution(const ConvProblem& q, int threads) {
    const std::size_t S = q.in.size();
    std::vector<std::int64_t> key{1, q.n, q.cin, q.cout, q.groups, q.bias, q.transposed, static_cast<std::int64_t>(q.activation),
                                  useThreads(threads)};
    for (const auto* v : {&q.in, &q.kernel, &q.out, &q.strides, &q.dilations, &q.padBefore, &q.padAfter})
        key.insert(key.end(), v->begin(), v->end());
    return cache().get(key, [&] {
        auto dense = [](const dims& d) {
            dims s(d.size(), 1);
            for (std::size_t i = d.size(); i-- > 1;) s[i - 1] = s[i] * d[i];
            return s;
        };
        dims src{q.n, q.cin}, dst{q.n, q.cout};
        src.insert(src.end(), q.in.begin(), q.in.end());
        dst.insert(dst.end(), q.out.begin(), q.out.end());
        std::int64_t taps = 1;
        for (auto k : q.kernel) taps *= k;
        const std::int64_t g = q.groups, ocg = q.cout / g, icg = q.cin / g;
        // Logical weights (g, oc/g, ic/g, *K) over the program's layout: [Cout, Cin/g, *K]
        // for a convolution, [Cin, Cout/g, *K] for its transpose.
        dims w{g, ocg, icg}, ws{0, 0, 0};
        w.insert(w.end(), q.kernel.begin(), q.kernel.end());
        dims kernelStrides = dense(dims(q.kernel.begin(), q.kernel.end()));
        if (!q.transposed) ws = {ocg * icg * taps, icg * taps, taps};
        else ws = {icg * ocg * taps, taps, ocg * taps};
        ws.insert(ws.end(), kernelStrides.begin(), kernelStrides.end());
        Prepared made;
        made.src = dnnl::memory::desc(src, dt::f32, dense(src));
        made.dst = dnnl::memory::desc(dst, dt::f32, dense(dst));
        made.weights = dnnl::memory::desc(w, dt::f32, ws);
        made.bias = dnnl::memory::desc({q.cout}, dt::f32, dims{1});
        dims strides(q.strides.begin(), q.strides.end()), dil(S), pl(q.padBefore.begin(), q.padBefore.end()),
            pr(q.padAfter.begin(), q.padAfter.end());
        for (std::size_t i = 0; i < S; ++i) dil[i] = q.dilations[i] - 1;
        const auto attr = attributes(q.activation);
        try {
        if (!q.transposed) {
            const auto d = q.bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                                     made.src, made.weights, made.bias, made.dst, strides, dil, pl, pr)
                                  : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                                     made.src, made.weights, made.dst, strides, dil, pl, pr);
            const dnnl::convolution_forward::primitive_desc pd(d, attr, engine());
            made.usable = std::string_view(pd.impl_info_str()).rfind("ref", 0) != 0;
            made.scratchBytes = pd.scratchpad_desc().get_size();
            made.primitive = dnnl::convolution_forward(pd);
        } else {
            const auto d = q.bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                                       made.src, made.weights, made.bias, made.dst, strides, dil, pl, pr)
                                  : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                                       made.src, made.weights, made.dst, strides, dil, pl, pr);
            const dnnl::deconvolution_forward::primitive_desc pd(d, attr, engine());
            made.usable = std::string_view(pd.impl_info_str()).rfind("ref", 0) != 0;
            made.scratchBytes = pd.scratchpad_desc().get_size();
            made.primitive = dnnl::deconvolution_forward(pd);
        }
        } catch (const dnnl::error&) {
            made.usable = false;
        }
        return made;
    });
}

// The shares of a convolution: whole items of the batch when there are enough, else
// runs of groups, else (one group) runs of output channels. Empty when the weights of
// a share cannot be described as one block (a transposed convolution of one group).
std::vector<Share<ConvProblem>> shares(const ConvProblem& q, int threads) {
    std::vector<Share<ConvProblem>> out;
    const std::int64_t inner = product(q.in), outer = product(q.out), taps = product(q.kernel);
    if (q.n >= threads) {
        const auto at = cuts(q.n, 2 * threads, 1);
        for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            Share<ConvProblem> s{q};
            s.q.n = at[i + 1] - at[i];
            s.a = at[i] * q.cin * inner, s.c = at[i] * q.cout * outer;
            out.push_back(s);
        }
    } else if (q.n == 1 && q.groups >= threads) {
        // Group g's weights are one block in both layouts ([Cout, Cin/g, *K] and
        // [Cin, Cout/g, *K]), as are its channels of x and y.
        const std::int64_t icg = q.cin / q.groups, ocg = q.cout / q.groups;
        const auto at = cuts(q.groups, 2 * threads, 1);
        for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            Share<ConvProblem> s{q};
            const std::int64_t groups = at[i + 1] - at[i];
            s.q.groups = groups, s.q.cin = icg * groups, s.q.cout = ocg * groups;
            s.a = at[i] * icg * inner, s.b = at[i] * ocg * icg * taps, s.bias = at[i] * ocg, s.c = at[i] * ocg * outer;
            out.push_back(s);
        }
    } else if (q.n == 1 && q.groups == 1 && !q.transposed) {
        const auto at = cuts(q.cout, 2 * threads, 8);
        for (std::size_t i = 0; i + 1 < at.size(); ++i) {
            Share<ConvProblem> s{q};
            s.q.cout = at[i + 1] - at[i];
            s.b = at[i] * q.cin * taps, s.bias = at[i], s.c = at[i] * outer;
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

bool convolution(const ConvProblem& q, const float* x, const float* weight, const float* bias, float* y) {
    int threads = threadsFor(q.n * q.cout * (q.cin / std::max<std::int64_t>(q.groups, 1)) * product(q.out) * product(q.kernel));
    if (threads > 1) {
        const auto parts = shares(q, threads);
        if (!parts.empty())
            return runShares(parts, threads, [](const ConvProblem& s) { return prepareConvolution(s, 1); }, x, weight,
                             q.bias ? bias : nullptr, y);
    }
    // One share, or one the team cannot split: the library's own team does it.
    auto p = prepareConvolution(q, threads);
    if (!p->usable) return false;
    execute(*p, x, weight, q.bias ? bias : nullptr, y);
    return true;
}

}  // namespace platform::ml::mlprogram::kernels
