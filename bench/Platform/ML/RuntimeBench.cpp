// The ML Program runtime on the benchmark models of baseline/make_models.py (the folder
// named by VOXELLE_ML_BENCH_MODELS): one prediction per iteration (the medians of their
// times as counters), at the thread counts the ratios compare, with the last prediction's
// outputs kept beside the models for the comparison with ONNX Runtime (baseline/ratios.py
// runs both and prints the ratios; ONNX Runtime keeps its last too). Runtime/Threads/<model>
// times one loaded model on several thread counts in turn, prediction by prediction, for
// the comparison of thread counts. Beside them, the encoder's matrix products as one-op
// programs against raw oneDNN matmuls on the same shapes, for the runtime's efficiency.
#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/Model.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <optional>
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

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

void runModel(benchmark::State& state, const std::string& name) {
    const char* folderText = std::getenv("VOXELLE_ML_BENCH_MODELS");
    if (!folderText) {
        state.SkipWithError("VOXELLE_ML_BENCH_MODELS names no folder of benchmark models (see baseline/ratios.py)");
        return;
    }
    const fs::path folder(folderText);
    const int threads = static_cast<int>(state.range(0));
    // The first load in a process also pages in the runtime's code and sets up its
    // libraries (about 2 MB whatever the model): a load before the measured one takes that
    // cost, so that the loading figures are the model's own, as on every later load.
    static bool warmed = false;
    if (!warmed) {
        loadModel(folder, name, threads).reset();
        warmed = true;
    }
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
    // Three predictions warm the runtime up, as ONNX Runtime's side is warmed up (three
    // runs) before its timing.
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(l.model->prediction(inputs));
    // Each prediction's wall and processor time (the whole process's, every thread's), for
    // their medians: the statistic taken of ONNX Runtime's predictions. The last one's
    // outputs are kept for the comparison, as ONNX Runtime keeps its last run's (held
    // while the memory is read, on both sides).
    std::vector<double> wall, processor;
    std::optional<DictionaryFeatureProvider> last;
    for (auto _ : state) {
        last.reset();
        const auto start = std::chrono::steady_clock::now();
        const double used = processSeconds();
        last = l.model->prediction(inputs);
        processor.push_back((processSeconds() - used) * 1e3);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double runPeak = statusMegabytes("VmHWM:"), after = statusMegabytes("VmRSS:");
    if (last) keepOutputs(folder, name, *last);
    state.counters["threads"] = threads;
    state.counters["median_ms"] = median(wall);
    state.counters["cpu_median_ms"] = median(processor);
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

// One loaded program on each of the thread counts of VOXELLE_ML_BENCH_THREADS ("1,2,4"
// unless set) in turn, prediction by prediction: a cycle runs one prediction on each count,
// the cycles alternate which count goes first, and each count's median is a counter
// (median_ms_<threads>). Every count meets the same moments of the machine's load, the
// same loaded program with the same buffers, so that their ratio is what the threads
// change: timed in separate processes, a prediction of a fraction of a millisecond moved
// by a tenth from one process to the next, however many threads it was given.
void runThreads(benchmark::State& state, const std::string& name) {
    namespace mp = platform::ml::mlprogram;
    const char* folderText = std::getenv("VOXELLE_ML_BENCH_MODELS");
    if (!folderText) {
        state.SkipWithError("VOXELLE_ML_BENCH_MODELS names no folder of benchmark models (see baseline/ratios.py)");
        return;
    }
    const fs::path folder(folderText);
    std::vector<int> counts;
    const char* threadsText = std::getenv("VOXELLE_ML_BENCH_THREADS");
    for (std::string list = threadsText ? threadsText : "1,2,4"; !list.empty();) {
        const std::size_t comma = list.find(',');
        counts.push_back(std::stoi(list.substr(0, comma)));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    const char* predictionsText = std::getenv("VOXELLE_ML_BENCH_PREDICTIONS");
    const long cycles = predictionsText ? std::max(1L, std::strtol(predictionsText, nullptr, 10)) : 20;
    const auto program = mp::Program::load(folder / (name + ".mlmodelc"));
    const auto manifest = nlohmann::json::parse(readFile(folder / "manifest.json"));
    mp::TensorMap inputs;
    for (const auto& input : manifest.at(name).at("inputs")) {
        const std::string feature = input.at("name");
        Shape shape;
        for (const auto& d : input.at("shape")) shape.push_back(d.get<std::size_t>());
        const auto bytes = readFile(folder / (name + ".inputs") / (feature + ".bin"));
        mp::DType type = mp::DType::int32;
        for (const auto& f : program->signature().inputs)
            if (f.name == feature) type = f.type.dtype;
        // (4-byte values in the file and in storage alike: float32 for floats, int32 else)
        mp::Tensor t = mp::Tensor::allocate(type, mp::Shape(shape.begin(), shape.end()));
        std::memcpy(t.data, bytes.data(), std::min(bytes.size(), t.count() * 4));
        inputs.emplace(feature, std::move(t));
    }
    auto predict = [&](int threads) {
        const mp::kernels::ThreadScope scope(threads);
        benchmark::DoNotOptimize(program->run(inputs, {}, {}, mp::Program::HalfResults::asHalves));
    };
    for (int threads : counts)
        for (int i = 0; i < 3; ++i) predict(threads);
    std::vector<std::vector<double>> times(counts.size()), processor(counts.size());
    for (auto _ : state)
        for (long c = 0; c < cycles; ++c)
            for (std::size_t i = 0; i < counts.size(); ++i) {
                const std::size_t k = (static_cast<std::size_t>(c) + i) % counts.size();
                const auto start = std::chrono::steady_clock::now();
                const double used = processSeconds();
                predict(counts[k]);
                processor[k].push_back((processSeconds() - used) * 1e3);
                times[k].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
    for (std::size_t k = 0; k < counts.size(); ++k) {
        state.counters["median_ms_" + std::to_string(counts[k])] = median(times[k]);
        state.counters["cpu_median_ms_" + std::to_string(counts[k])] = median(processor[k]);
    }
    state.counters["cycles"] = static_cast<double>(cycles);
}

// ---- the encoder's products: a one-op program against a raw oneDNN matmul

struct Product {
    std::int64_t m, k, n;
};

// A program of `copies` linear layers, each with a weight of its own: the product's
// shape, then (for more than one) its transpose and so on, each layer reading the one
// before, as a feed-forward stack. With many layers every weight comes from memory, not
// from the cache, as an encoder's do.
fs::path linearProgram(const Product& p, int copies) {
    const fs::path folder = fs::temp_directory_path() / ("voxelle-bench-linear-" + std::to_string(::getpid()) + "-" + std::to_string(p.k) + "x" +
                                                         std::to_string(p.n) + "x" + std::to_string(copies)) /
                            "Linear.mlmodelc";
    fs::create_directories(folder / "weights");
    std::vector<unsigned char> blob(64, 0);
    auto put = [&](std::size_t at, auto v) { std::memcpy(blob.data() + at, &v, sizeof v); };
    put(0, std::uint32_t{static_cast<std::uint32_t>(copies)});
    put(4, std::uint32_t{2});
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<std::uint16_t> halves(static_cast<std::size_t>(p.k * p.n));
    auto type = [&](std::int64_t a, std::int64_t b) { return "tensor<fp16, [" + std::to_string(a) + ", " + std::to_string(b) + "]>"; };
    auto rows = [&](std::int64_t width) { return "tensor<fp16, [1, " + std::to_string(p.m) + ", " + std::to_string(width) + "]>"; };
    std::string body, in = "x";
    for (int c = 0; c < copies; ++c) {
        const std::int64_t from = c % 2 ? p.n : p.k, to = c % 2 ? p.k : p.n;
        const std::size_t at = blob.size();
        for (auto& h : halves) h = Float16(u(rng)).bits;
        blob.resize(at + 64 + halves.size() * 2);
        put(at, std::uint32_t{0xDEADBEEF});
        put(at + 4, std::uint32_t{1});
        put(at + 8, std::uint64_t{halves.size() * 2});
        put(at + 16, std::uint64_t{at + 64});
        std::memcpy(blob.data() + at + 64, halves.data(), halves.size() * 2);
        const std::string n = std::to_string(c), out = c + 1 == copies ? "y" : "h" + n;
        body += "            " + type(to, from) + " w" + n + " = const()[name = string(\"w" + n + "\"), val = " + type(to, from) +
                "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(at) + ")))];\n";
        body += "            " + rows(to) + " " + out + " = linear(weight = w" + n + ", x = " + in + ")[name = string(\"" + out + "\")];\n";
        in = out;
    }
    std::ofstream(folder / "weights" / "weight.bin", std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    std::ofstream(folder / "model.mil") << "program(1.3)\n{\n    func main<ios18>(" << rows(p.k) << " x) {\n" << body << "        } -> (y);\n}\n";
    std::ofstream(folder / "coremldata.bin") << "compiled";
    return folder;
}

// The encoder's products at the default set's 125 frames (the first three, which ratios.py
// compares with raw oneDNN), then its feed-forward shapes at the lengths the toolkit feeds
// it (a streaming chunk's 9 to 30 frames up to Whisper's 375).
const std::vector<Product> kProducts = {{125, 1024, 4096}, {125, 4096, 1024}, {125, 1024, 1024}, {9, 1024, 4096},  {16, 1024, 4096},
                                        {30, 1024, 4096},  {48, 1024, 4096},  {96, 1024, 4096},  {188, 1024, 4096}, {375, 1024, 4096},
                                        {16, 4096, 1024},  {30, 4096, 1024},  {96, 4096, 1024}};
// Of kProducts, the default set's (the warm one-op comparison runs these).
constexpr int kDefaultProducts = 3;

// Weights a cold run cycles through: 8 of 8 MB as halves (16 MB as singles) for the
// encoder's feed-forward shapes, more than the caches hold.
constexpr int kColdCopies = 8;

// `copies` products with weights of their own (see linearProgram) a call.
void runLinear(benchmark::State& state, int copies) {
    const Product& p = kProducts[static_cast<std::size_t>(state.range(0))];
    const int threads = static_cast<int>(state.range(1));
    ModelConfiguration configuration;
    configuration.threadCount = threads;
    const fs::path folder = linearProgram(p, copies);
    auto model = Model::load(folder, configuration);
    MultiArray x({1, static_cast<std::size_t>(p.m), static_cast<std::size_t>(p.k)}, MultiArrayDataType::float16);
    x.fill(0.25);
    const DictionaryFeatureProvider inputs({{"x", FeatureValue(x)}});
    // Warmed up like the raw matmul: the first predictions make and keep the primitives.
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(model->prediction(inputs));
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(p.m * p.k * p.n) * copies, benchmark::Counter::kIsIterationInvariantRate);
    fs::remove_all(folder.parent_path());
}

// oneDNN at its best: the weights reordered once into the layout its matmul prefers;
// `copies` products a call as linearProgram's, each with weights of its own.
void runRawMatmul(benchmark::State& state, int copies) {
    const Product& p = kProducts[static_cast<std::size_t>(state.range(0))];
    omp_set_num_threads(static_cast<int>(state.range(1)));
    using tag = dnnl::memory::format_tag;
    using dt = dnnl::memory::data_type;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    struct Shape {
        dnnl::matmul::primitive_desc pd;
        dnnl::matmul product;
        dnnl::memory src, dst;
    };
    std::vector<Shape> shapes;
    for (const auto& [k, n] : {std::pair{p.k, p.n}, std::pair{p.n, p.k}}) {
        const dnnl::memory::desc a({p.m, k}, dt::f32, tag::ab), b({k, n}, dt::f32, tag::any), c({p.m, n}, dt::f32, tag::ab);
        const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine);
        shapes.push_back({pd, dnnl::matmul(pd), dnnl::memory(a, engine), dnnl::memory(c, engine)});
        std::fill_n(static_cast<float*>(shapes.back().src.get_data_handle()), p.m * k, 0.25f);
    }
    std::vector<dnnl::memory> weights;
    for (int i = 0; i < copies; ++i) {
        const std::int64_t k = i % 2 ? p.n : p.k, n = i % 2 ? p.k : p.n;
        dnnl::memory plain(dnnl::memory::desc({k, n}, dt::f32, tag::ba), engine);
        std::fill_n(static_cast<float*>(plain.get_data_handle()), k * n, 0.01f);
        weights.emplace_back(shapes[static_cast<std::size_t>(i % 2)].pd.weights_desc(), engine);
        dnnl::reorder(plain, weights.back()).execute(stream, plain, weights.back());
    }
    auto all = [&] {
        for (int i = 0; i < copies; ++i) {
            const Shape& s = shapes[static_cast<std::size_t>(i % 2)];
            s.product.execute(stream, {{DNNL_ARG_SRC, s.src}, {DNNL_ARG_WEIGHTS, weights[static_cast<std::size_t>(i)]}, {DNNL_ARG_DST, s.dst}});
            stream.wait();
        }
    };
    // Warmed up first: OpenMP's team of this size and the kernel's first touch.
    for (int i = 0; i < 2; ++i) all();
    for (auto _ : state) all();
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(p.m * p.k * p.n) * copies, benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
    // VOXELLE_ML_BENCH_PREDICTIONS fixes the timed predictions of each model (ratios.py
    // times as many as it asks of ONNX Runtime); otherwise the minimum time decides.
    const char* predictions = std::getenv("VOXELLE_ML_BENCH_PREDICTIONS");
    const long fixed = predictions ? std::strtol(predictions, nullptr, 10) : 0;
    // EmptyCall (ratios.py's network of one op on four values: what a call costs by
    // itself) where the folder holds it; the comparison of thread counts where
    // VOXELLE_ML_BENCH_THREADS names them (ratios.py).
    const char* models = std::getenv("VOXELLE_ML_BENCH_MODELS");
    const bool emptyCall = models && fs::exists(fs::path(models) / "EmptyCall.mlmodelc");
    for (const char* name : {"ConformerEncoder", "TransformerDecoderStep", "LstmJointStep", "StreamingVad", "StreamingVadFrames", "EmptyCall"}) {
        if (std::string_view(name) == "EmptyCall" && !emptyCall) continue;
        auto* b = benchmark::RegisterBenchmark((std::string("Runtime/") + name).c_str(), [name](benchmark::State& s) { runModel(s, name); });
        b->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
        if (fixed > 0) b->Iterations(fixed);
        if (!std::getenv("VOXELLE_ML_BENCH_THREADS")) continue;
        benchmark::RegisterBenchmark((std::string("Runtime/Threads/") + name).c_str(), [name](benchmark::State& s) { runThreads(s, name); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int i = 0; i < kDefaultProducts; ++i)
        for (int t : {1, 4}) {
            benchmark::RegisterBenchmark("Runtime/LinearOp", runLinear, 1)->Args({i, t})->UseRealTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("Runtime/RawOneDnnMatmul", runRawMatmul, 1)->Args({i, t})->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    // A feed-forward stack of each shape with its weights out of the cache, as in a
    // prediction of a large model: the library's fp32 weights against our halves.
    for (int i = 0; i < static_cast<int>(kProducts.size()); ++i)
        for (int t : {1, 2, 4}) {
            benchmark::RegisterBenchmark("Runtime/ColdWeights/LinearOp", runLinear, kColdCopies)->Args({i, t})->UseRealTime()->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("Runtime/ColdWeights/RawOneDnnMatmul", runRawMatmul, kColdCopies)
                ->Args({i, t})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    return true;
}();

}  // namespace
