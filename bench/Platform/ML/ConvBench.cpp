// The spectrogram front end's convolutions over two axes, in ms per call (arguments: the
// shape, then the threads):
// a single input channel to 256 channels (3×3, stride 2, relu) and the depthwise 3×3
// stride-2 convolutions after it, through the runtime's row kernels (Kernels/ConvLines)
// (with the widest vectors the processor has, and capped to narrower ones) and through the
// library's convolution (Kernels/Dnnl) for comparison. Then the first two one after the
// other, against the two as one chain (the first's 33 MB result never written out), and the
// same with every result rounded to halves (an fp16 model's front end).
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace platform::ml::mlprogram;

struct Shape {
    std::int64_t cin, cout, groups, h, w;
    kernels::Activation activation;
};

// 0: one channel to 256 (1,000 × 128); 1 and 2: depthwise over 256 channels (500 × 64, 250 × 32).
const Shape shapes[] = {
    {1, 256, 1, 1000, 128, kernels::Activation::relu},
    {256, 256, 256, 500, 64, kernels::Activation::none},
    {256, 256, 256, 250, 32, kernels::Activation::none},
};

kernels::ConvProblem problemOf(const Shape& s) {
    kernels::ConvProblem p;
    p.n = 1;
    p.cin = s.cin;
    p.cout = s.cout;
    p.groups = s.groups;
    p.in = {s.h, s.w};
    p.kernel = {3, 3};
    p.out = {(s.h - 1) / 2 + 1, (s.w - 1) / 2 + 1};
    p.strides = {2, 2};
    p.dilations = {1, 1};
    p.padBefore = {1, 1};
    p.padAfter = {(p.out[0] - 1) * 2 + 3 - s.h - 1, (p.out[1] - 1) * 2 + 3 - s.w - 1};
    p.bias = true;
    p.activation = s.activation;
    return p;
}

std::vector<float> numbers(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

template <kernels::Vectors widest>
bool planes(const kernels::ConvProblem& p, const float* x, const float* w, const float* b, float* y) {
    return kernels::convolutionPlanes(p, x, w, b, y, widest);
}

template <bool (*Kernel)(const kernels::ConvProblem&, const float*, const float*, const float*, float*)>
void run(benchmark::State& state) {
    const Shape& s = shapes[state.range(0)];
    const kernels::ThreadScope scope(static_cast<int>(state.range(1)));
    const auto p = problemOf(s);
    const auto x = numbers(static_cast<std::size_t>(s.cin * s.h * s.w), 1);
    const auto w = numbers(static_cast<std::size_t>(s.cout * (s.cin / s.groups) * 9), 2);
    const auto b = numbers(static_cast<std::size_t>(s.cout), 3);
    std::vector<float> y(static_cast<std::size_t>(s.cout * p.out[0] * p.out[1]));
    if (!Kernel(p, x.data(), w.data(), b.data(), y.data())) {
        state.SkipWithError("the kernel does not take this problem");
        return;
    }
    for (auto _ : state) {
        Kernel(p, x.data(), w.data(), b.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(s.cout * (s.cin / s.groups) * 9 * p.out[0] * p.out[1]) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The first layer and the depthwise one after it: one after the other, through a result
// in memory, or as one chain (a block of channels at a time, through the cache); with
// Halves, each result rounded to halves as an fp16 model's are.
template <bool Chain, bool Halves = false>
void frontEnd(benchmark::State& state) {
    const kernels::ThreadScope scope(static_cast<int>(state.range(0)));
    auto p = problemOf(shapes[0]), d = problemOf(shapes[1]);
    p.roundHalves = d.roundHalves = Halves;
    const auto x = numbers(static_cast<std::size_t>(shapes[0].h * shapes[0].w), 1);
    const auto w = numbers(static_cast<std::size_t>(p.cout * 9), 2), b = numbers(static_cast<std::size_t>(p.cout), 3);
    const auto dw = numbers(static_cast<std::size_t>(d.cout * 9), 4), db = numbers(static_cast<std::size_t>(d.cout), 5);
    std::vector<float> between(static_cast<std::size_t>(p.cout * p.out[0] * p.out[1])), y(static_cast<std::size_t>(d.cout * d.out[0] * d.out[1]));
    for (auto _ : state) {
        if (Chain) {
            kernels::convolutionPlaneChain(p, x.data(), w.data(), b.data(), d, dw.data(), db.data(), y.data());
        } else {
            kernels::convolutionPlanes(p, x.data(), w.data(), b.data(), between.data());
            kernels::convolutionPlanes(d, between.data(), dw.data(), db.data(), y.data());
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

// The row kernels with the processor's widest vectors, then capped to AVX2 and to none.
BENCHMARK(run<planes<kernels::Vectors::avx512>>)->Name("ConvPlanes")->ArgsProduct({{0, 1, 2}, {1, 4}})->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(run<planes<kernels::Vectors::avx2>>)->Name("ConvPlanesAvx2")->ArgsProduct({{0, 1, 2}, {1}})->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(run<planes<kernels::Vectors::none>>)->Name("ConvPlanesPlain")->ArgsProduct({{0, 1, 2}, {1}})->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(run<kernels::convolution>)->Name("ConvLibrary")->ArgsProduct({{0, 1, 2}, {1, 4}})->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(frontEnd<false>)->Name("FrontEndApart")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(frontEnd<true>)->Name("FrontEndChain")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(frontEnd<false, true>)->Name("FrontEndApartHalves")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(frontEnd<true, true>)->Name("FrontEndChainHalves")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
