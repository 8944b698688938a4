// The ML Program runtime on the benchmark models of baseline/make_models.py (the folder
// named by VOXELLE_ML_BENCH_MODELS): one prediction per iteration, at the thread counts
// the ratios compare, with the outputs kept beside the models for the comparison with
// ONNX Runtime (baseline/ratios.py runs both and prints the ratios). Beside them, the
// encoder's matrix products as one-op programs against raw oneDNN matmuls on the same
// shapes, for the runtime's efficiency.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/Model.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;

std::vector<char> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

struct Loaded {
    std::shared_ptr<Model> model;
    FeatureMap inputs;
};

std::shared_ptr<Model> loadModel(const fs::path& folder, const std::string& name, int threads) {
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuOnly;
    configuration.threadCount = threads;
    return Model::load(folder / (name + ".mlmodelc"), configuration);
}

Loaded withInputs(const fs::path& folder, const std::string& name, std::shared_ptr<Model> model) {
    const auto manifest = nlohmann::json::parse(readFile(folder / "manifest.json"));
    Loaded l;
    l.model = std::move(model);
    for (const auto& input : manifest.at(name).at("inputs")) {
        const std::string feature = input.at("name");
        Shape shape;
        for (const auto& d : input.at("shape")) shape.push_back(d.get<std::size_t>());
        const auto bytes = readFile(folder / (name + ".inputs") / (feature + ".bin"));
        MultiArrayDataType type = MultiArrayDataType::int32;
        for (const auto& d : l.model->description().inputs)
            if (d.name == feature) type = d.multiArrayConstraint->dataType;
        MultiArray array(shape, type);
        if (input.at("type") == "int32") {
            array.assign(std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(bytes.data()), bytes.size() / 4));
        } else {
            array.assign(std::span<const float>(reinterpret_cast<const float*>(bytes.data()), bytes.size() / 4));
        }
        l.inputs.emplace(feature, FeatureValue(array));
    }
    return l;
}

void keepOutputs(const fs::path& folder, const std::string& name, const DictionaryFeatureProvider& out) {
    const fs::path dir = folder / (name + ".ours");
    fs::create_directories(dir);
    for (const auto& [feature, value] : out.features()) {
        const auto values = value.multiArrayValue()->toVector<float>();
        std::ofstream(dir / (feature + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    }
}

// Resident and peak resident megabytes of the process (the peak since resetPeak()).
double statusMegabytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void runModel(benchmark::State& state, const std::string& name) {
    const char* folderText = std::getenv("VOXELLE_ML_BENCH_MODELS");
    if (!folderText) {
        state.SkipWithError("VOXELLE_ML_BENCH_MODELS names no folder of benchmark models (see baseline/ratios.py)");
        return;
    }
    const fs::path folder(folderText);
    const int threads = static_cast<int>(state.range(0));
    // Google Benchmark may call this more than once: what an earlier call freed goes back
    // to the system first, so that this call's loading and runs take fresh pages and the
    // resident set shows them.
    ::malloc_trim(0);
    const double before = statusMegabytes("VmRSS:");
    resetPeak();
    auto model = loadModel(folder, name, threads);
    const double loaded = statusMegabytes("VmRSS:"), loadPeak = statusMegabytes("VmHWM:");
    const Loaded l = withInputs(folder, name, std::move(model));
    const double withInputsMB = statusMegabytes("VmRSS:");
    const DictionaryFeatureProvider inputs(l.inputs);
    // The peak of the resident set over every prediction, the first one included: that is
    // when a run's working memory is first taken. What loading freed (the files read, the
    // weights' staging) goes back first, or the runs would take it without showing.
    ::malloc_trim(0);
    const double ready = statusMegabytes("VmRSS:");
    resetPeak();
    // The first prediction (kept for the comparison) and one more warm the runtime up, as
    // ONNX Runtime's side is warmed up before its timing.
    keepOutputs(folder, name, l.model->prediction(inputs));
    benchmark::DoNotOptimize(l.model->prediction(inputs));
    for (auto _ : state) benchmark::DoNotOptimize(l.model->prediction(inputs));
    const double runPeak = statusMegabytes("VmHWM:"), after = statusMegabytes("VmRSS:");
    state.counters["threads"] = threads;
    // Memory: the weights as single precision (make_models.py counts them), what loading
    // added to the resident set, its peak while loading, what the inputs added, and the
    // resident set after the predictions (all from before loading); the peak while
    // predicting and what stays after the predictions, both above the loaded model with
    // its inputs.
    const auto manifest = nlohmann::json::parse(readFile(folder / "manifest.json"));
    state.counters["fp32_weights_MB"] = manifest.at(name).value("fp32_weight_bytes", 0.0) / (1024.0 * 1024.0);
    state.counters["loaded_MB"] = loaded - before;
    state.counters["load_peak_MB"] = loadPeak - before;
    state.counters["inputs_MB"] = withInputsMB - loaded;
    state.counters["predicting_MB"] = after - before;
    state.counters["run_peak_MB"] = runPeak - ready;
    state.counters["run_kept_MB"] = after - ready;
}

// ---- the encoder's products: a one-op program against a raw oneDNN matmul

struct Product {
    std::int64_t m, k, n;
};

fs::path linearProgram(const Product& p) {
    const fs::path folder = fs::temp_directory_path() /
                            ("voxelle-bench-linear-" + std::to_string(::getpid()) + "-" + std::to_string(p.k) + "x" + std::to_string(p.n)) / "Linear.mlmodelc";
    fs::create_directories(folder / "weights");
    std::vector<unsigned char> blob(128, 0);
    auto put = [&](std::size_t at, auto v) { std::memcpy(blob.data() + at, &v, sizeof v); };
    put(0, std::uint32_t{1});
    put(4, std::uint32_t{2});
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<std::uint16_t> halves(static_cast<std::size_t>(p.k * p.n));
    for (auto& h : halves) h = Float16(u(rng)).bits;
    put(64, std::uint32_t{0xDEADBEEF});
    put(68, std::uint32_t{1});
    put(72, std::uint64_t{halves.size() * 2});
    put(80, std::uint64_t{128});
    blob.resize(128 + halves.size() * 2);
    std::memcpy(blob.data() + 128, halves.data(), halves.size() * 2);
    std::ofstream(folder / "weights" / "weight.bin", std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    const std::string x = "tensor<fp16, [1, " + std::to_string(p.m) + ", " + std::to_string(p.k) + "]>";
    const std::string y = "tensor<fp16, [1, " + std::to_string(p.m) + ", " + std::to_string(p.n) + "]>";
    const std::string w = "tensor<fp16, [" + std::to_string(p.n) + ", " + std::to_string(p.k) + "]>";
    std::ofstream(folder / "model.mil") << "program(1.3)\n{\n    func main<ios18>(" << x << " x) {\n            " << w
                                        << " w = const()[name = string(\"w\"), val = " << w
                                        << "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n            " << y
                                        << " y = linear(weight = w, x = x)[name = string(\"y\")];\n        } -> (y);\n}\n";
    std::ofstream(folder / "coremldata.bin") << "compiled";
    return folder;
}

const std::vector<Product> kProducts = {{125, 1024, 4096}, {125, 4096, 1024}, {125, 1024, 1024}};

void runLinear(benchmark::State& state) {
    const Product& p = kProducts[static_cast<std::size_t>(state.range(0))];
    const int threads = static_cast<int>(state.range(1));
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    const fs::path folder = linearProgram(p);
    auto model = Model::load(folder, configuration);
    MultiArray x({1, static_cast<std::size_t>(p.m), static_cast<std::size_t>(p.k)}, MultiArrayDataType::float16);
    x.fill(0.25);
    const DictionaryFeatureProvider inputs({{"x", FeatureValue(x)}});
    // Warmed up like the raw matmul: the first predictions make and keep the primitives.
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(model->prediction(inputs));
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(p.m * p.k * p.n), benchmark::Counter::kIsIterationInvariantRate);
    fs::remove_all(folder.parent_path());
}

// oneDNN at its best: the weights reordered once into the layout its matmul prefers.
void runRawMatmul(benchmark::State& state) {
    const Product& p = kProducts[static_cast<std::size_t>(state.range(0))];
    omp_set_num_threads(static_cast<int>(state.range(1)));
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const dnnl::memory::desc a({p.m, p.k}, dt::f32, tag::ab), b({p.k, p.n}, dt::f32, tag::any), plainB({p.k, p.n}, dt::f32, tag::ba),
        c({p.m, p.n}, dt::f32, tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine);
    dnnl::memory am(a, engine), bm(pd.weights_desc(), engine), plain(plainB, engine), cm(c, engine);
    std::fill_n(static_cast<float*>(am.get_data_handle()), p.m * p.k, 0.25f);
    std::fill_n(static_cast<float*>(plain.get_data_handle()), p.k * p.n, 0.01f);
    dnnl::reorder(plain, bm).execute(stream, plain, bm);
    const dnnl::matmul product(pd);
    // Warmed up first: OpenMP's team of this size and the kernel's first touch.
    for (int i = 0; i < 2; ++i) {
        product.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
        stream.wait();
    }
    for (auto _ : state) {
        product.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}});
        stream.wait();
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(p.m * p.k * p.n), benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
    for (const char* name : {"ConformerEncoder", "TransformerDecoderStep", "LstmJointStep", "StreamingVad"})
        benchmark::RegisterBenchmark((std::string("Runtime/") + name).c_str(), [name](benchmark::State& s) { runModel(s, name); })
            ->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
    for (int i = 0; i < static_cast<int>(kProducts.size()); ++i)
        for (int t : {1, 4}) {
            benchmark::RegisterBenchmark("Runtime/LinearOp", runLinear)->Args({i, t})->UseRealTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("Runtime/RawOneDnnMatmul", runRawMatmul)->Args({i, t})->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    return true;
}();

}  // namespace
