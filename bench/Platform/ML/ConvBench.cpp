// The spectrogram front end's convolutions over two axes, in ms per call (arguments: the
// shape, then the threads):
// a single input channel to 256 channels (3×3, stride 2, relu) and the depthwise 3×3
// stride-2 convolutions after it, through the runtime's row kernels (Kernels/ConvLines)
// (with the widest vectors the processor has, and capped to narrower ones) and through the
// library's convolution (Kernels/Dnnl) for comparison. Then the first two one after the
// other, against the two as one chain (the first's 33 MB result never written out), and the
// same with every result rounded to halves (an fp16 model's front end). Last, the
// convolutions of a streaming network over one frame (see frameStack).
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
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

// The convolutions of a streaming network written for one frame (make_models.py's
// StreamingVadFrames), as a graph run frame by frame calls them (Kernels/ConvLines): a
// Fourier transform of the frame's 640 samples as a convolution (258 filters of 256
// samples, hop 128: 4 windows), then, on the first 129 of its channels (the magnitudes'
// place), 3 taps from 129 to 128 channels, 128 to 64 and 64 to 64 with a stride of 2, and
// 64 to 128, each padded by 1 and with a relu. Their weights laid out at every call, as for
// a weight given as an input, or once beforehand, as a constant's are at load.
template <bool LaidOut>
void frameStack(benchmark::State& state) {
    struct Layer {
        std::int64_t cin, cout, taps, stride, pad;
    };
    const Layer layers[] = {{1, 258, 256, 128, 0}, {129, 128, 3, 1, 1}, {128, 64, 3, 2, 1}, {64, 64, 3, 2, 1}, {64, 128, 3, 1, 1}};
    std::vector<kernels::ConvProblem> problems;
    std::vector<std::vector<float>> weights, biases, outputs;
    std::vector<std::unique_ptr<const kernels::LinesWeights>> laid;
    std::int64_t length = 640;
    std::uint32_t seed = 1;
    for (const Layer& l : layers) {
        kernels::ConvProblem p;
        p.cin = l.cin;
        p.cout = l.cout;
        p.in = {length};
        p.kernel = {l.taps};
        p.out = {(length + 2 * l.pad - l.taps) / l.stride + 1};
        p.strides = {l.stride};
        p.dilations = {1};
        p.padBefore = {l.pad};
        p.padAfter = {(p.out[0] - 1) * l.stride + l.taps - length - l.pad};
        p.bias = l.cin > 1;  // (the transform has none)
        p.activation = l.cin > 1 ? kernels::Activation::relu : kernels::Activation::none;
        weights.push_back(numbers(static_cast<std::size_t>(l.cout * l.cin * l.taps), seed++));
        biases.push_back(numbers(static_cast<std::size_t>(l.cout), seed++));
        outputs.emplace_back(static_cast<std::size_t>(l.cout * p.out[0]));
        laid.push_back(LaidOut ? kernels::layOutLinesWeights(weights.back().data(), l.cout, l.cin * l.taps, 1) : nullptr);
        problems.push_back(p);
        length = p.out[0];
    }
    const auto x = numbers(640, seed);
    for (auto _ : state) {
        const float* in = x.data();
        for (std::size_t k = 0; k < problems.size(); ++k) {
            const float* bias = problems[k].bias ? biases[k].data() : nullptr;
            if (!kernels::convolutionLines(problems[k], in, weights[k].data(), bias, outputs[k].data(), laid[k].get())) {
                state.SkipWithError("the kernel does not take this problem");
                return;
            }
            in = outputs[k].data();
        }
        benchmark::DoNotOptimize(outputs.back().data());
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
BENCHMARK(frameStack<false>)->Name("FrameStackLaidOutEachCall")->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(frameStack<true>)->Name("FrameStackLaidOutOnce")->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
