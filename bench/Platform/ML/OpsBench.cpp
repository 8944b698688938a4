// Single ops of the model runtime on the shapes of the benchmark conformer encoder
// (baseline/make_models.py: width 1024, 8 heads of 128, 125 frames, and 375: Whisper's
// window): one-op programs run on 1, 2 and 4 threads, one run per iteration. The
// attention's products read their transposed operands in place, as in the encoder (the
// transposes fold into them).
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Program.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace platform::ml::mlprogram;
namespace fs = std::filesystem;

std::string dimsText(const Shape& s) {
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}
std::string fp32(const Shape& s) { return "tensor<fp32, " + dimsText(s) + ">"; }
std::string perm(const std::vector<int>& p) {
    std::string t = "tensor<int32, [" + std::to_string(p.size()) + "]>([";
    for (std::size_t i = 0; i < p.size(); ++i) t += (i ? ", " : "") + std::to_string(p[i]);
    return t + "])";
}

Tensor filled(const Shape& shape, unsigned seed) {
    Tensor t = Tensor::make(DType::fp32, shape);
    float* v = t.f();
    for (std::size_t i = 0; i < t.count(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i) + static_cast<float>(seed)) * 2.0f;
    return t;
}

struct OpCase {
    std::string name;
    std::vector<std::pair<std::string, Shape>> inputs;
    std::string body;  // defines "y"
};

// The ops of one attention block and its neighbours over `t` frames (the benchmark set's
// 125, and Whisper's window of 375: the toolkit's longest input).
std::vector<OpCase> casesAt(std::size_t t) {
    const std::size_t p = 2 * t - 1;  // relative positions
    const std::string at = "/" + std::to_string(t);
    return {
        // scores: q [1, 8, t, 128] (heads moved forward) times keys [1, 8, 128, t]
        {"MatmulScores" + at,
         {{"q", {1, t, 8, 128}}, {"k", {1, t, 8, 128}}},
         "    " + fp32({1, 8, t, 128}) + " qt = transpose(perm = " + perm({0, 2, 1, 3}) + ", x = q)[name = string(\"qt\")];\n" +
             "    " + fp32({1, 8, 128, t}) + " kt = transpose(perm = " + perm({0, 2, 3, 1}) + ", x = k)[name = string(\"kt\")];\n" +
             "    " + fp32({1, 8, t, t}) +
             " y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qt, y = kt)[name = string(\"y\")];"},
        // relative positions: q times the projected table [1, 8, 128, 2t - 1]
        {"MatmulPositions" + at,
         {{"q", {1, t, 8, 128}}, {"p", {1, p, 8, 128}}},
         "    " + fp32({1, 8, t, 128}) + " qt = transpose(perm = " + perm({0, 2, 1, 3}) + ", x = q)[name = string(\"qt\")];\n" +
             "    " + fp32({1, 8, 128, p}) + " pt = transpose(perm = " + perm({0, 2, 3, 1}) + ", x = p)[name = string(\"pt\")];\n" +
             "    " + fp32({1, 8, t, p}) +
             " y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qt, y = pt)[name = string(\"y\")];"},
        // the same with the relative shift that follows it in the encoder: one column
        // padded in front, viewed as [2t, t], the first row dropped, viewed as [t, 2t - 1],
        // the first t columns kept
        {"MatmulPositionsShifted" + at,
         {{"q", {1, t, 8, 128}}, {"p", {1, p, 8, 128}}},
         "    " + fp32({1, 8, t, 128}) + " qt = transpose(perm = " + perm({0, 2, 1, 3}) + ", x = q)[name = string(\"qt\")];\n" +
             "    " + fp32({1, 8, 128, p}) + " pt = transpose(perm = " + perm({0, 2, 3, 1}) + ", x = p)[name = string(\"pt\")];\n" +
             "    " + fp32({1, 8, t, p}) +
             " bd = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qt, y = pt)[name = string(\"bd\")];\n" +
             "    " + fp32({1, 8, t, p + 1}) + " padded = pad(mode = string(\"constant\"), pad = " + perm({1, 0}) +
             ", x = bd)[name = string(\"padded\")];\n" +
             "    " + fp32({1, 8, 2 * t, t}) + " tall = reshape(shape = " + perm({1, 8, int(2 * t), int(t)}) + ", x = padded)[name = string(\"tall\")];\n" +
             "    " + fp32({1, 8, 2 * t - 1, t}) + " dropped = slice_by_index(begin = " + perm({0, 0, 1, 0}) + ", end = " +
             perm({1, 8, int(2 * t), int(t)}) + ", x = tall)[name = string(\"dropped\")];\n" +
             "    " + fp32({1, 8, t, p}) + " wide = reshape(shape = " + perm({1, 8, int(t), int(p)}) + ", x = dropped)[name = string(\"wide\")];\n" +
             "    " + fp32({1, 8, t, t}) + " y = slice_by_index(begin = " + perm({0, 0, 0, 0}) + ", end = " + perm({1, 8, int(t), int(t)}) +
             ", x = wide)[name = string(\"y\")];"},
        // weights [1, 8, t, t] times values [1, 8, t, 128]
        {"MatmulValues" + at,
         {{"w", {1, 8, t, t}}, {"v", {1, t, 8, 128}}},
         "    " + fp32({1, 8, t, 128}) + " vt = transpose(perm = " + perm({0, 2, 1, 3}) + ", x = v)[name = string(\"vt\")];\n" +
             "    " + fp32({1, 8, t, 128}) +
             " y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = w, y = vt)[name = string(\"y\")];"},
        {"Silu" + at, {{"x", {1, 1024, t}}}, "    " + fp32({1, 1024, t}) + " y = silu(x = x)[name = string(\"y\")];"},
        {"Sigmoid" + at, {{"x", {1, 1024, t}}}, "    " + fp32({1, 1024, t}) + " y = sigmoid(x = x)[name = string(\"y\")];"},
        {"Softmax" + at, {{"x", {1, 8, t, t}}}, "    " + fp32({1, 8, t, t}) + " y = softmax(axis = int32(-1), x = x)[name = string(\"y\")];"},
        {"LayerNorm" + at,
         {{"x", {1, t, 1024}}, {"g", {1024}}, {"b", {1024}}},
         "    " + fp32({1, t, 1024}) + " y = layer_norm(axes = " + perm({-1}) +
             ", beta = b, epsilon = fp32(0x1.4f8b58p-17), gamma = g, x = x)[name = string(\"y\")];"},
        {"Pad" + at, {{"x", {1, 8, t, p}}},
         "    " + fp32({1, 8, t, p + 1}) + " y = pad(mode = string(\"constant\"), pad = " + perm({0, 0, 0, 0, 0, 0, 1, 0}) +
             ", x = x)[name = string(\"y\")];"},
    };
}

const std::vector<OpCase>& cases() {
    static const std::vector<OpCase> all = [] {
        std::vector<OpCase> made = casesAt(125);
        for (OpCase& c : casesAt(375)) made.push_back(std::move(c));
        return made;
    }();
    return all;
}

void runOp(benchmark::State& state, const OpCase& c) {
    const int threads = static_cast<int>(state.range(0));
    std::string params;
    TensorMap inputs;
    unsigned seed = 1;
    for (const auto& [name, shape] : c.inputs) {
        params += (params.empty() ? "" : ", ") + fp32(shape) + " " + name;
        inputs.emplace(name, filled(shape, seed++));
    }
    const std::string text = "program(1.3)\n{\n    func main<ios18>(" + params + ") {\n" + c.body + "\n    } -> (y);\n}\n";
    const fs::path folder = fs::temp_directory_path() / ("voxelle-ops-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto program = Program::fromText(text, folder);
    fs::remove_all(folder);
    kernels::ThreadScope scope(threads);
    // Warmed up: plans, primitives and the thread team are made by the first runs.
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(program->run(inputs));
    for (auto _ : state) benchmark::DoNotOptimize(program->run(inputs));
}

// What a job of the runtime's own workers costs beyond its parts: jobs of `parts` parts,
// each about a third of a microsecond of arithmetic on the member's own registers, posted
// back to back on 1 or 4 threads, as a prediction's ops post them (a few hundred a
// prediction). The 1-thread figure is the parts' own time.
void teamJob(benchmark::State& state, bool shares) {
    const auto parts = static_cast<std::size_t>(state.range(0));
    const int team = static_cast<int>(state.range(1));
    kernels::ThreadScope scope(team);
    std::vector<float> sums(parts * 16);
    const std::function<void(std::size_t)> body = [&](std::size_t i) {
        float v = static_cast<float>(i);
        for (int k = 0; k < 256; ++k) v = v * 0.999f + 1.0f;
        sums[i * 16] = v;
    };
    auto job = [&] {
        if (shares) kernels::forShares(parts, team, body);
        else kernels::forParts(parts, team, body);
    };
    for (int i = 0; i < 100; ++i) job();
    for (auto _ : state) job();
    benchmark::DoNotOptimize(sums.data());
}
BENCHMARK_CAPTURE(teamJob, parts, false)->Name("KernelTeam/Parts")->ArgsProduct({{4, 16}, {1, 4}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(teamJob, shares, true)->Name("KernelTeam/Shares")->ArgsProduct({{4, 16}, {1, 4}})->UseRealTime()->Unit(benchmark::kMicrosecond);

const bool registered = [] {
    for (const OpCase& c : cases())
        benchmark::RegisterBenchmark((std::string("Op/") + c.name).c_str(), [&c](benchmark::State& s) { runOp(s, c); })
            ->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
