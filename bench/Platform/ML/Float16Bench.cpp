// Throughput of the float32 <-> float16 bulk conversions, against a scalar loop of the
// same conversion (one element at a time, not vectorised) in the same run. Bytes
// processed count the source buffer.
#include "Platform/ML/Float16/Float16.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace platform::ml;

// A fixed-seed linear congruential generator, so every run converts the same values. The top 24
// bits over 2^24 give [0, 1), which is then shifted and scaled to [-100, 100), well inside the
// half-precision range.
std::vector<float> sampleFloats(std::size_t n) {
    std::vector<float> v(n);
    std::uint32_t state = 12345;
    for (auto& x : v) {
        state = state * 1664525u + 1013904223u;
        x = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 200.0f;  // [-100, 100)
    }
    return v;
}

// noinline and no-tree-vectorize keep this loop converting one element at a time, so the compiler
// cannot turn the baseline into vector code.
__attribute__((noinline, optimize("no-tree-vectorize"))) void scalarToHalf(const float* s, std::uint16_t* d,
                                                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = floatToHalfBits(s[i]);
}

__attribute__((noinline, optimize("no-tree-vectorize"))) void scalarToFloat(const std::uint16_t* s, float* d,
                                                                           std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = halfBitsToFloat(s[i]);
}

// The converter is a template argument, so each registration is its own function with a direct
// call inside the timed loop.
template <void (*Convert)(const float*, std::uint16_t*, std::size_t)>
void toHalf(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto source = sampleFloats(n);
    std::vector<std::uint16_t> destination(n);
    for (auto _ : state) {
        Convert(source.data(), destination.data(), n);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // Four source bytes per element, so 4 Mi elements count 16 MiB per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(float)));
}

template <void (*Convert)(const std::uint16_t*, float*, std::size_t)>
void toFloat(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto floats = sampleFloats(n);
    std::vector<std::uint16_t> source(n);
    // The half-precision input is made once, by the portable converter, so every decoder reads the
    // same bits.
    convertFloat32ToFloat16Portable(floats.data(), source.data(), n);
    std::vector<float> destination(n);
    for (auto _ : state) {
        Convert(source.data(), destination.data(), n);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // Two source bytes per element: half the bytes per element that toHalf counts.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(std::uint16_t)));
}

// These wrappers give the bulk converters the exact pointer type the templates take; the portable
// converters are passed directly.
void bulkToHalf(const float* s, std::uint16_t* d, std::size_t n) { convertFloat32ToFloat16(s, d, n); }
void bulkToFloat(const std::uint16_t* s, float* d, std::size_t n) { convertFloat16ToFloat32(s, d, n); }

}  // namespace

// 16 Ki elements stay in cache; 4 Mi elements stream from memory.
BENCHMARK(toHalf<bulkToHalf>)->Name("Float32ToFloat16/Bulk")->Arg(16 << 10)->Arg(4 << 20);
// 16 << 10 is 16,384 elements and 4 << 20 is 4,194,304.
BENCHMARK(toHalf<convertFloat32ToFloat16Portable>)->Name("Float32ToFloat16/PortableLoop")->Arg(16 << 10)->Arg(4 << 20);
BENCHMARK(toHalf<scalarToHalf>)->Name("Float32ToFloat16/ScalarBaseline")->Arg(16 << 10)->Arg(4 << 20);
BENCHMARK(toFloat<bulkToFloat>)->Name("Float16ToFloat32/Bulk")->Arg(16 << 10)->Arg(4 << 20);
BENCHMARK(toFloat<convertFloat16ToFloat32Portable>)->Name("Float16ToFloat32/PortableLoop")->Arg(16 << 10)->Arg(4 << 20);
BENCHMARK(toFloat<scalarToFloat>)->Name("Float16ToFloat32/ScalarBaseline")->Arg(16 << 10)->Arg(4 << 20);
