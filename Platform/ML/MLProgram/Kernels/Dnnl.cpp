#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/VectorMath.h"
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"

#include "Platform/ML/MLProgram/Kernels/HalfPanels.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Kernels/RecentlyUsed.h"
#include "Platform/ML/MLProgram/Kernels/Scratch.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    bool general = false;  // the library's general product ("gemm"), not its blocked kernels
    dnnl::primitive primitive;
    dnnl::memory::desc src, weights, bias, dst;
    std::size_t scratchBytes = 0;
};

// Made primitives by problem; they never change once made. Only the most recently used
// ones are kept: a flexible axis (the length of the audio) makes new problems with
// nearly every prediction, and every primitive kept holds its descriptors and code. A
// caller holds the primitive it runs by its own pointer, so dropping one is safe.
class Cache {
public:
    template <class Make>
    std::shared_ptr<const Prepared> get(const std::vector<std::int64_t>& key, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (auto kept = entries_.find(key)) return std::move(*kept);
        }
        auto made = std::make_shared<const Prepared>(make());
        std::optional<std::shared_ptr<const Prepared>> dropped;  // (let go after unlocking)
        std::lock_guard lock(mutex_);
        auto inserted = entries_.insert(key, std::move(made));
        dropped = std::move(inserted.dropped);
        return std::move(inserted.value);
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    RecentlyUsed<std::vector<std::int64_t>, std::shared_ptr<const Prepared>> entries_{kKeptPrimitives};
};

Cache& cache() {
    static Cache c;
    return c;
}

void execute(const Prepared& p, const float* src, const float* weights, const float* bias, float* dst) {
    // (the primitive's scratchpad from the run's workspace)
    ScratchBytes scratch;
    scratch.reserve(p.scratchBytes);
    thread_local dnnl::stream stream(engine());
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, dnnl::memory(p.src, engine(), const_cast<float*>(src))},
        {DNNL_ARG_WEIGHTS, dnnl::memory(p.weights, engine(), const_cast<float*>(weights))},
        {DNNL_ARG_DST, dnnl::memory(p.dst, engine(), dst)},
    };
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(p.bias, engine(), const_cast<float*>(bias)));
    if (p.scratchBytes) args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(dnnl::memory::desc({static_cast<std::int64_t>(p.scratchBytes)}, dt::u8, dims{1}), engine(), scratch.data()));
    p.primitive.execute(stream, args);
    stream.wait();
}

}  // namespace

std::size_t keptPrimitiveCount() { return cache().size(); }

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
        sigmoidInPlace(y, count);
        return;
    case Activation::silu:
        silu(y, y, count);
        return;
    case Activation::tanh:
        tanhInPlace(y, count);
        return;
    case Activation::geluErf:
        for (std::size_t i = 0; i < count; ++i) y[i] = 0.5f * y[i] * (1.0f + std::erf(y[i] * 0.70710678f));
        return;
    case Activation::geluTanh:
        geluTanh(y, y, count);
        return;
    }
}

namespace {
// The threads for a problem of `work` multiply-adds: a team costs more than it saves on
// small products (attention over a decoder step's cache is a few hundred thousand),
// and every member waits for the slowest, so each gets a good share. Some primitives
// fix their team when they are made: they are made, and kept, per thread count, with
// that count in force.
int useBudget(std::int64_t work) {
    constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 19;
    const int threads = teamFor(work, kWorkPerThread);
    omp_set_num_threads(threads);
    if (threads > 1) countSharedJob();
    return threads;
}

// A product split among the runtime's threads is cut into about four runs a thread, each
// computed on one thread by a primitive of its own, and the runs are taken as shares
// (forShares): each member works through its own consecutive runs, which read the same
// operand, and then helps the others, so that a thread that starts late, or shares its
// core with another program, does fewer runs and the others more.
constexpr std::int64_t kRunsPerThread = 4;

// The primitives of a product's `parts` parts (`make(t)` makes part t's), each made for
// one thread with one thread in force; empty when the library has no fast kernel for one
// of them. The library's thread count is `threads` again afterwards.
template <class Make>
std::vector<std::shared_ptr<const Prepared>> partPrimitives(std::int64_t parts, int threads, Make&& make) {
    std::vector<std::shared_ptr<const Prepared>> made(static_cast<std::size_t>(parts));
    omp_set_num_threads(1);
    for (std::int64_t t = 0; t < parts; ++t) {
        made[static_cast<std::size_t>(t)] = make(t);
        if (!made[static_cast<std::size_t>(t)]->usable) {
            made.clear();
            break;
        }
    }
    omp_set_num_threads(threads);
    return made;
}

std::shared_ptr<const Prepared> matmulPrimitive(const MatmulProblem& q, int threads);

// The strides of an operand [rows, cols] of every batch with element strides `s` (batch,
// row, column) as dense matrices: row-major where its columns are next to each other,
// else column-major where its rows are; none when neither is (the library's general
// product then takes it as it is).
std::optional<std::array<std::int64_t, 3>> denseLayout(std::int64_t rows, std::int64_t cols, const std::array<std::int64_t, 3>& s) {
    const std::int64_t step = s[0] == 0 ? 0 : rows * cols;
    if (s[2] == 1 || cols == 1) return std::array<std::int64_t, 3>{step, cols, 1};
    if (s[1] == 1 || rows == 1) return std::array<std::int64_t, 3>{step, 1, rows};
    return std::nullopt;
}

// The operand laid out as `dense` (denseLayout): where it lies when it is so already,
// else copied into `into`.
const float* densified(const float* from, std::int64_t batch, std::int64_t rows, std::int64_t cols, const std::array<std::int64_t, 3>& s,
                       const std::array<std::int64_t, 3>& dense, Scratch<float>& into) {
    if (s == dense) return from;
    const std::int64_t batches = s[0] == 0 ? 1 : batch;
    const bool rowMajor = dense[2] == 1;
    // Runs of the contiguous axis: a row (row-major) or a column of every batch.
    const std::int64_t runs = batches * (rowMajor ? rows : cols), length = rowMajor ? cols : rows;
    into.resize(static_cast<std::size_t>(batches * rows * cols));
    float* to = into.data();
    forRanges(static_cast<std::size_t>(runs), static_cast<std::size_t>(std::max<std::int64_t>(1, (std::int64_t{1} << 16) / length)),
              [&](std::size_t first, std::size_t last) {
        for (auto r = static_cast<std::int64_t>(first); r < static_cast<std::int64_t>(last); ++r) {
            const std::int64_t b = r / (runs / batches), i = r % (runs / batches);
            const float* run = from + b * s[0] + i * (rowMajor ? s[1] : s[2]);
            std::copy_n(run, length, to + b * rows * cols + i * length);
        }
    });
    return to;
}

// A batched product whose operands lie strided (attention's heads read through their
// transposes, [T, heads, d] as [heads, T, d]) and that the library takes only with its
// general product, beyond the runtime's own small products: computed instead from dense
// copies of its operands by the library's blocked kernels, which take their working
// memory from the run's workspace (their scratchpad). The general product takes a
// megabyte or two of packing buffers from the allocator at every call: with an allocator
// that hands large blocks back at once (glibc with a fixed mmap threshold), every call
// faulted them in anew, 200 MB a prediction of the encoder over 2,000 frames. The copies
// cost a few percent of the product (each operand element is read once, the product
// reads it hundreds of times). False when the library has no blocked kernel for them.
bool denseBatches(const MatmulProblem& q, const float* a, const float* b, const float* bias, float* c, int threads) {
    const auto aDense = denseLayout(q.m, q.k, q.aStrides), bDense = denseLayout(q.k, q.n, q.bStrides);
    if (!aDense || !bDense) return false;
    MatmulProblem d = q;
    d.aStrides = *aDense;
    d.bStrides = *bDense;
    const auto p = matmulPrimitive(d, threads);
    if (!p->usable || p->general) return false;
    Scratch<float> aRoom, bRoom;
    const float* aFrom = densified(a, q.batch, q.m, q.k, q.aStrides, d.aStrides, aRoom);
    const float* bFrom = densified(b, q.batch, q.k, q.n, q.bStrides, d.bStrides, bRoom);
    execute(*p, aFrom, bFrom, q.bias ? bias : nullptr, c);
    return true;
}
}  // namespace

bool matmul(const MatmulProblem& q, const float* a, const float* b, const float* bias, float* c) {
    const int threads = useBudget(q.batch * q.m * q.n * q.k);
    // A product of one matrix is split by blocks of 16 rows among the runtime's threads
    // (each block's rows are a dense part of the result).
    if (threads > 1 && q.batch == 1 && q.m >= 2 * 16) {
        const std::int64_t blocks = (q.m + 15) / 16, span = std::max<std::int64_t>(1, blocks / (threads * kRunsPerThread));
        const std::int64_t parts = (blocks + span - 1) / span;
        const auto made = partPrimitives(parts, threads, [&](std::int64_t t) {
            MatmulProblem part = q;
            part.m = std::min(q.m, (t + 1) * span * 16) - t * span * 16;
            return matmulPrimitive(part, 1);
        });
        if (made.empty()) return false;
        forShares(static_cast<std::size_t>(parts), threads, [&](std::size_t i) {
            const auto t = static_cast<std::int64_t>(i);
            const std::int64_t first = t * span * 16;
            execute(*made[i], a + first * q.aStrides[1], b, q.bias ? bias : nullptr, c + first * q.cStrides[1]);
        });
        return true;
    }
    const auto p = matmulPrimitive(q, threads);
    if (!p->usable) return false;
    if (p->general && q.batch > 1 && denseBatches(q, a, b, bias, c, threads)) return true;
    execute(*p, a, b, q.bias ? bias : nullptr, c);
    return true;
}

// Runs of 512 columns at most: a run of a 256-row product over 256 inputs reads 512 KB
// and writes 512 KB, which stay in the core's cache for `finish`.
constexpr std::int64_t kColumnRun = 512;

bool matmulColumns(const MatmulProblem& q, const float* a, const float* b, float* c, const std::function<void(std::int64_t, std::int64_t)>& finish) {
    if (q.batch != 1 || q.n <= 0 || q.bStrides[2] != 1 || q.cStrides[2] != 1) return false;
    const int threads = useBudget(q.m * q.n * q.k);
    // Runs of whole 16-column blocks, a few a thread, none wider than kColumnRun.
    const std::int64_t blocks = (q.n + 15) / 16;
    const std::int64_t parts = std::min(blocks, std::max<std::int64_t>(threads > 1 ? threads * kRunsPerThread : 1, (q.n + kColumnRun - 1) / kColumnRun));
    auto first = [&](std::int64_t t) { return std::min(q.n, blocks * t / parts * 16); };
    // Each run's columns of b are copied together first, and its product written apart
    // and then copied into c: the library's fast kernels read and write dense matrices
    // only (with a run's strides they take their slower general product).
    const auto made = partPrimitives(parts, threads, [&](std::int64_t t) {
        MatmulProblem part = q;
        part.n = first(t + 1) - first(t);
        part.bias = false;
        part.bStrides = {part.k * part.n, part.n, 1};
        part.cStrides = {part.m * part.n, part.n, 1};
        return matmulPrimitive(part, 1);
    });
    if (made.empty()) return false;
    forShares(static_cast<std::size_t>(parts), threads, [&](std::size_t i) {
        const auto t = static_cast<std::int64_t>(i);
        const std::int64_t j0 = first(t), j1 = first(t + 1), width = j1 - j0;
        Scratch<float> columns, product;
        columns.resize(static_cast<std::size_t>(q.k * width));
        product.resize(static_cast<std::size_t>(q.m * width));
        for (std::int64_t p = 0; p < q.k; ++p) std::copy_n(b + p * q.bStrides[1] + j0, width, columns.data() + p * width);
        execute(*made[i], a, columns.data(), nullptr, product.data());
        for (std::int64_t r = 0; r < q.m; ++r) std::copy_n(product.data() + r * width, width, c + r * q.cStrides[1] + j0);
        finish(j0, j1);
    });
    return true;
}

namespace {
std::shared_ptr<const Prepared> matmulPrimitive(const MatmulProblem& q, int threads) {
    std::vector<std::int64_t> key{0, q.batch, q.m, q.n, q.k, q.bias, static_cast<std::int64_t>(q.activation), threads};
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
            made.general = std::string_view(pd.impl_info_str()).rfind("gemm", 0) == 0;
            made.scratchBytes = pd.scratchpad_desc().get_size();
            made.primitive = dnnl::matmul(pd);
        } catch (const dnnl::error&) {
            made.usable = false;
        }
        return made;
    });
}
}  // namespace

class PackedWeights {
public:
    std::int64_t n = 0, k = 0;
    dnnl::memory::desc plain, packed;
    // Where the packed layout is panels of `panelWidth` outputs, each [k][panelWidth]
    // with the outputs contiguous, `panelStride` elements apart (0 otherwise).
    std::int64_t panelWidth = 0, panelStride = 0;
    // Panels of halves (HalfPanels.h) in place of the library's layout.
    bool halves = false;
    std::unique_ptr<std::byte[], void (*)(std::byte*)> bytes{nullptr, [](std::byte* b) { ::operator delete[](b, std::align_val_t(64)); }};
};

namespace {
// The weight as the product's right operand: [k, n], element (p, j) at j·k + p.
dnnl::memory::desc plainWeights(std::int64_t n, std::int64_t k) { return dnnl::memory::desc({k, n}, dt::f32, dims{1, k}); }

dnnl::matmul::primitive_desc packedProduct(std::int64_t rows, const dnnl::memory::desc& weights, std::int64_t n, std::int64_t k,
                                           bool bias, Activation activation) {
    const dnnl::memory::desc src({rows, k}, dt::f32, dims{k, 1}), dst({rows, n}, dt::f32, dims{n, 1});
    const dnnl::memory::desc biasDesc({1, n}, dt::f32, dims{n, 1});
    const dnnl::matmul::desc d = bias ? dnnl::matmul::desc(src, weights, biasDesc, dst) : dnnl::matmul::desc(src, weights, dst);
    return dnnl::matmul::primitive_desc(d, attributes(activation), engine());
}

void reorder(const dnnl::memory::desc& fromDesc, const void* from, const dnnl::memory::desc& toDesc, void* to) {
    dnnl::memory source(fromDesc, engine(), const_cast<void*>(from)), target(toDesc, engine(), to);
    thread_local dnnl::stream stream(engine());
    dnnl::reorder(source, target).execute(stream, source, target);
    stream.wait();
}
}  // namespace

std::shared_ptr<const PackedWeights> packWeights(const float* weight, std::int64_t n, std::int64_t k, bool halves) {
    if (n <= 0 || k <= 0) return nullptr;
    auto made = std::make_shared<PackedWeights>();
    made->n = n;
    made->k = k;
    made->plain = plainWeights(n, k);
    if (halves && halfPanelsAvailable()) {
        made->halves = true;
        made->panelWidth = kHalfPanelWidth;
        made->panelStride = kHalfPanelWidth * k;
        made->bytes.reset(static_cast<std::byte*>(::operator new[](packedBytesFor(n, k, true), std::align_val_t(64))));
        packHalfPanels(weight, n, k, reinterpret_cast<std::uint16_t*>(made->bytes.get()));
        return made;
    }
    try {
        // The layout the library picks for its own products of these weights (the same
        // for every row count and thread count).
        const auto pd = packedProduct(128, dnnl::memory::desc({k, n}, dt::f32, dnnl::memory::format_tag::any), n, k, true, Activation::none);
        if (std::string_view(pd.impl_info_str()).rfind("ref", 0) == 0 || pd.weights_desc() == made->plain) return nullptr;
        made->packed = pd.weights_desc();
        const auto& layout = made->packed.data;
        const auto& blocking = layout.format_desc.blocking;
        if (layout.format_kind == dnnl_blocked && blocking.inner_nblks == 2 && blocking.inner_idxs[0] == 0 && blocking.inner_idxs[1] == 1 &&
            blocking.inner_blks[1] % 16 == 0 && blocking.strides[0] == blocking.inner_blks[0] * blocking.inner_blks[1] &&
            blocking.strides[1] == layout.padded_dims[0] * blocking.inner_blks[1]) {
            made->panelWidth = blocking.inner_blks[1];
            made->panelStride = blocking.strides[1];
        }
        made->bytes.reset(static_cast<std::byte*>(::operator new[](made->packed.get_size(), std::align_val_t(64))));
        reorder(made->plain, weight, made->packed, made->bytes.get());
    } catch (const dnnl::error&) {
        return nullptr;
    }
    return made;
}

std::size_t packedBytes(const PackedWeights& packed) {
    return packed.halves ? halfPanelElements(packed.n, packed.k) * sizeof(std::uint16_t) : packed.packed.get_size();
}

std::size_t packedBytesFor(std::int64_t n, std::int64_t k, bool halves) {
    if (n <= 0 || k <= 0) return 0;
    if (halves && halfPanelsAvailable()) return halfPanelElements(n, k) * sizeof(std::uint16_t);
    try {
        const auto pd = packedProduct(128, dnnl::memory::desc({k, n}, dt::f32, dnnl::memory::format_tag::any), n, k, true, Activation::none);
        if (std::string_view(pd.impl_info_str()).rfind("ref", 0) == 0 || pd.weights_desc() == plainWeights(n, k)) return 0;
        return pd.weights_desc().get_size();
    } catch (const dnnl::error&) {
        return 0;
    }
}

void unpackWeights(const PackedWeights& packed, float* weight) {
    if (packed.halves) unpackHalfPanels(reinterpret_cast<const std::uint16_t*>(packed.bytes.get()), packed.n, packed.k, weight);
    else reorder(packed.packed, packed.bytes.get(), packed.plain, weight);
}

namespace {

__attribute__((target("avx512f"))) inline __m512 total(const __m512* a) {
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a[0], a[1]), _mm512_add_ps(a[2], a[3])),
                         _mm512_add_ps(_mm512_add_ps(a[4], a[5]), _mm512_add_ps(a[6], a[7])));
}

// y[j] = Σ_p x[p]·panel[p][j] + bias[j] for the `cols` outputs of one panel, 32 at a
// time, each sum kept in eight chains over p (p mod 8) added pairwise at the end: an
// error that grows with k / 8, like the plain rows' eight lanes, not with k.
// Panels of halves are widened as they are read (exactly): the same sums.
__attribute__((target("avx512f"))) inline __m512 panelLoad(const float* at) { return _mm512_load_ps(at); }
__attribute__((target("avx512f"))) inline __m512 panelLoad(const std::uint16_t* at) {
    return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(at)));
}

template <class Element>
__attribute__((target("avx512f"))) void panelRows(const float* x, std::int64_t k, const Element* panel, std::int64_t width, std::int64_t cols,
                                                  const float* bias, float* y) {
    for (std::int64_t c0 = 0; c0 < cols; c0 += 32) {
        __m512 lo[8], hi[8];
        for (int c = 0; c < 8; ++c) lo[c] = hi[c] = _mm512_setzero_ps();
        const Element* at = panel + c0;
        std::int64_t p = 0;
        for (; p + 8 <= k; p += 8)
            for (int c = 0; c < 8; ++c) {
                const __m512 v = _mm512_set1_ps(x[p + c]);
                lo[c] = _mm512_fmadd_ps(v, panelLoad(at + (p + c) * width), lo[c]);
                hi[c] = _mm512_fmadd_ps(v, panelLoad(at + (p + c) * width + 16), hi[c]);
            }
        for (int c = 0; p < k; ++p, ++c) {
            const __m512 v = _mm512_set1_ps(x[p]);
            lo[c] = _mm512_fmadd_ps(v, panelLoad(at + p * width), lo[c]);
            hi[c] = _mm512_fmadd_ps(v, panelLoad(at + p * width + 16), hi[c]);
        }
        const std::int64_t left = std::min<std::int64_t>(32, cols - c0);
        const __mmask16 loMask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        const __mmask16 hiMask = left >= 32 ? __mmask16(0xFFFF) : left > 16 ? __mmask16((1u << (left - 16)) - 1) : __mmask16(0);
        __m512 sLo = total(lo), sHi = total(hi);
        if (bias) {
            sLo = _mm512_add_ps(sLo, _mm512_maskz_loadu_ps(loMask, bias + c0));
            sHi = _mm512_add_ps(sHi, _mm512_maskz_loadu_ps(hiMask, bias + c0 + 16));
        }
        _mm512_mask_storeu_ps(y + c0, loMask, sLo);
        _mm512_mask_storeu_ps(y + c0 + 16, hiMask, sHi);
    }
}
}  // namespace

bool gemvPacked(const PackedWeights& w, std::int64_t rows, const float* x, const float* bias, float* y) {
    if (!hasAvx512 || w.panelWidth % 32 != 0 || w.panelWidth == 0) return false;
    const std::int64_t panelCount = (w.n + w.panelWidth - 1) / w.panelWidth;
    // Runs of whole panels, a member for each megabyte of weights: a team costs more than
    // it saves below that.
    const int threads = membersFor(static_cast<long long>(w.n * w.k * (w.halves ? 2 : 4)), 1ll << 20);
    auto run = [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t b = first; b < last; ++b) {
            const std::int64_t j0 = b * w.panelWidth, cols = std::min(w.panelWidth, w.n - j0);
            for (std::int64_t r = 0; r < rows; ++r) {
                if (w.halves)
                    panelRows(x + r * w.k, w.k, reinterpret_cast<const std::uint16_t*>(w.bytes.get()) + b * w.panelStride, w.panelWidth, cols,
                              bias ? bias + j0 : nullptr, y + r * w.n + j0);
                else
                    panelRows(x + r * w.k, w.k, reinterpret_cast<const float*>(w.bytes.get()) + b * w.panelStride, w.panelWidth, cols,
                              bias ? bias + j0 : nullptr, y + r * w.n + j0);
            }
        }
    };
    if (threads == 1) {
        run(0, panelCount);
        return true;
    }
    forRanges(static_cast<std::size_t>(panelCount), static_cast<std::size_t>(panelCount / threads), [&](std::size_t first, std::size_t last) {
        run(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
    });
    return true;
}

namespace {
// The product of x with the packed panels [first, last) (all of them: 0, 0), into a
// dense result of its own columns (the library's fast kernels write dense results only).
std::shared_ptr<const Prepared> panelProduct(const PackedWeights& w, std::int64_t rows, std::int64_t first, std::int64_t last, bool bias,
                                             Activation activation, int threads) {
    const bool whole = first == 0 && last == 0;
    const std::int64_t cols = whole ? w.n : std::min(w.n, last * w.panelWidth) - first * w.panelWidth;
    // (every packing of an n × k weight has the same layout, so the shapes name the problem)
    const std::vector<std::int64_t> key{2, rows, w.n, w.k, cols, bias, static_cast<std::int64_t>(activation), threads};
    return cache().get(key, [&] {
        Prepared made;
        try {
            // A run of whole panels is laid out as the packing of its own columns would be.
            const auto weights = whole ? w.packed
                                       : packedProduct(rows, dnnl::memory::desc({w.k, cols}, dt::f32, dnnl::memory::format_tag::any), cols, w.k,
                                                       bias, activation).weights_desc();
            const auto pd = packedProduct(rows, weights, cols, w.k, bias, activation);
            const auto& blocking = pd.weights_desc().data.format_desc.blocking;
            made.usable = std::string_view(pd.impl_info_str()).rfind("ref", 0) != 0 &&
                          (whole ? pd.weights_desc() == w.packed
                                 : blocking.inner_nblks == 2 && blocking.inner_blks[1] == w.panelWidth && blocking.strides[0] == blocking.inner_blks[0] * w.panelWidth &&
                                       blocking.strides[1] == w.panelStride);
            made.src = pd.src_desc();
            made.weights = pd.weights_desc();
            made.dst = pd.dst_desc();
            made.bias = dnnl::memory::desc({1, cols}, dt::f32, dims{cols, 1});
            made.scratchBytes = pd.scratchpad_desc().get_size();
            made.primitive = dnnl::matmul(pd);
        } catch (const dnnl::error&) {
            made.usable = false;
        }
        return made;
    });
}
}  // namespace

// `r` over y [offset, offset + count), the product there rounded first when `roundHalves`.
void finishResidual(const Residual& r, float* y, std::size_t offset, std::size_t count, bool roundHalves) {
    float* at = y + offset;
    const float* with = r.residual + offset;
    if (roundHalves) roundToHalvesHere(at, count);
    if (r.scaled) {
        for (std::size_t e = 0; e < count; ++e) at[e] *= r.scale;
        if (roundHalves) roundToHalvesHere(at, count);
    }
    for (std::size_t e = 0; e < count; ++e) at[e] += with[e];
    if (roundHalves) roundToHalvesHere(at, count);
}

void finishResiduals(const Residual& r, float* y, std::size_t count, bool roundHalves) {
    // (as the elementwise ops split their work: 16,384 elements a thread at least)
    forRanges(count, std::size_t{1} << 14, [&](std::size_t first, std::size_t last) { finishResidual(r, y, first, last - first, roundHalves); });
}

const std::uint16_t* halfPanelsOf(const PackedWeights& w) { return w.halves ? reinterpret_cast<const std::uint16_t*>(w.bytes.get()) : nullptr; }

bool linearPacked(const PackedWeights& w, std::int64_t rows, const float* x, const float* bias, Activation activation, float* y, bool roundHalves,
                  const Residual* after) {
    if (rows <= 0) return true;
    if (w.halves) {
        productHalfPanels(reinterpret_cast<const std::uint16_t*>(w.bytes.get()), w.n, w.k, rows, x, y,
                          [&](std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) {
                              const auto cols = static_cast<std::size_t>(c1 - c0);
                              for (std::int64_t r = r0; r < r1; ++r) {
                                  float* at = y + r * w.n + c0;
                                  if (bias)
                                      for (std::size_t j = 0; j < cols; ++j) at[j] += bias[c0 + static_cast<std::int64_t>(j)];
                                  applyActivation(at, cols, activation);
                                  if (after) finishResidual(*after, y, static_cast<std::size_t>(r * w.n + c0), cols, roundHalves);
                                  else if (roundHalves) roundToHalvesHere(at, cols);
                              }
                          });
        return true;
    }
    const int threads = useBudget(rows * w.n * w.k);
    const std::int64_t panels = w.panelWidth ? (w.n + w.panelWidth - 1) / w.panelWidth : 0;
    // The library splits a product among its threads by blocks of rows: a product of a
    // few hundred rows keeps only two of them busy. Such a product is split here by
    // panels instead, a run for each panel, each member working through a share of runs
    // of its own (the input stays in its cache from one run to the next) and then helping
    // the others with theirs. Measured on a 4-block conformer encoder on 4 threads, its
    // linear layers take 47 ms a prediction split this way and 45–48 ms as one run a
    // member, against 63 ms as two runs a member taken by whichever was free; beside a
    // busy process on one of the four cores, the whole encoder takes 100–105 ms this way
    // and 118–121 ms as one run a member. Runs of one panel rather than two to four: the
    // members waited for each other at the end of a product for 13% of its time, 7% now,
    // and the library's kernel keeps its pace over a single panel.
    if (threads > 1 && panels >= threads && rows < 256 * threads) {
        const auto made = partPrimitives(panels, threads, [&](std::int64_t t) {
            return panelProduct(w, rows, t, t + 1, bias != nullptr, activation, 1);
        });
        if (made.empty()) return false;
        const auto* base = reinterpret_cast<const float*>(w.bytes.get());
        forShares(static_cast<std::size_t>(panels), threads, [&](std::size_t part) {
            const auto t = static_cast<std::int64_t>(part);
            const std::int64_t j0 = t * w.panelWidth, cols = std::min(w.n - j0, w.panelWidth);
            Scratch<float> own(static_cast<std::size_t>(rows * cols));
            execute(*made[part], x, base + t * w.panelStride, bias ? bias + j0 : nullptr, own.data());
            if (roundHalves && !after) roundToHalvesHere(own.data(), own.size());
            for (std::int64_t r = 0; r < rows; ++r) {
                std::copy_n(own.data() + r * cols, cols, y + r * w.n + j0);
                if (after) finishResidual(*after, y, static_cast<std::size_t>(r * w.n + j0), static_cast<std::size_t>(cols), roundHalves);
            }
        });
        return true;
    }
    const auto p = panelProduct(w, rows, 0, 0, bias != nullptr, activation, threads);
    if (!p->usable) return false;
    execute(*p, x, reinterpret_cast<const float*>(w.bytes.get()), bias, y);
    const auto count = static_cast<std::size_t>(rows * w.n);
    if (after) finishResiduals(*after, y, count, roundHalves);
    else if (roundHalves) roundToHalves(y, count);
    return true;
}

bool convolution(const ConvProblem& q, const float* x, const float* weight, const float* bias, float* y) {
    const std::size_t S = q.in.size();
    std::vector<std::int64_t> key{1, q.n, q.cin, q.cout, q.groups, q.bias, q.transposed, static_cast<std::int64_t>(q.activation),
                                  useBudget(q.n * q.cout * (q.cin / std::max<std::int64_t>(q.groups, 1)) *
                                            std::accumulate(q.out.begin(), q.out.end(), std::int64_t{1}, std::multiplies<>()) *
                                            std::accumulate(q.kernel.begin(), q.kernel.end(), std::int64_t{1}, std::multiplies<>()))};
    for (const auto* v : {&q.in, &q.kernel, &q.out, &q.strides, &q.dilations, &q.padBefore, &q.padAfter})
        key.insert(key.end(), v->begin(), v->end());
    auto p = cache().get(key, [&] {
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
    if (!p->usable) return false;
    execute(*p, x, weight, q.bias ? bias : nullptr, y);
    return true;
}

}  // namespace platform::ml::mlprogram::kernels
