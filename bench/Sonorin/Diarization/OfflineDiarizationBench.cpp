// Offline diarization: centroid linkage against scipy, VBx against its numpy steps (both
// on one thread, in the same run), and the whole pipeline over one hour of ten speakers
// with substitute models that answer at once (level-coded audio: each speaker talks at
// its own constant level, which the models read back).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Diarization/Offline/FastClusterWrapper/FastClusterWrapper.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerManager.h"
#include "Sonorin/Diarization/Offline/VBxClustering.h"
#include "bench/Support/CommandOutput.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;

const fs::path kBenchDir = VX_OFFLINE_BENCH_DIR;

using benchsupport::commandOutput;

// Scratch names are fixed, so concurrent runs in one temp directory would share files.
fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("offline-bench-" + name); }

// Values are written as raw native doubles with no header, in the layout the reference script
// reads.
void writeDoubles(const fs::path& path, const std::vector<double>& values) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                static_cast<std::streamsize>(values.size() * sizeof(double)));
}

std::vector<double> readDoubles(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> v;
    double x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
    return v;
}

double reference(const std::string& arguments) {
    try {
        const std::string script = (kBenchDir / "offline_reference.py").string();
        // The script's stderr is discarded; stdout must be JSON whose "seconds" field holds the
        // reference time.
        return nlohmann::json::parse(commandOutput("/usr/bin/python3 '" + script + "' " + arguments + " 2>/dev/null"))
            .at("seconds")
            .get<double>();
    } catch (const std::exception&) {
        // Any exception while running the command or parsing its output gives 0. Callers treat
        // that as "did not run".
        return 0.0;
    }
}

// 2,000 unit-length 256-value embeddings around 12 speaker directions.
std::vector<double> embeddings(std::size_t n, std::size_t dim) {
    std::mt19937 random(7);
    std::normal_distribution<double> normal(0, 1);
    std::vector<std::vector<double>> centres(12, std::vector<double>(dim));
    for (auto& c : centres)
        for (auto& v : c) v = normal(random);
    std::vector<double> data(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        double norm = 0;
        for (std::size_t d = 0; d < dim; ++d) {
            // Point i lies near centre i mod 12, with noise of standard deviation 0.6 per value.
            data[i * dim + d] = centres[i % 12][d] + 0.6 * normal(random);
            norm += data[i * dim + d] * data[i * dim + d];
        }
        // Each point is scaled to unit length.
        for (std::size_t d = 0; d < dim; ++d) data[i * dim + d] /= std::sqrt(norm);
    }
    return data;
}

void CentroidLinkage2000x256(benchmark::State& state) {
    constexpr std::size_t n = 2000, dim = 256;
    const std::vector<double> data = embeddings(n, dim);
    // The linkage has n - 1 merges of four values each; value 2 of each merge is the height
    // compared below.
    std::vector<double> out(4 * (n - 1));
    for (auto _ : state) {
        auto status = fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size());
        benchmark::DoNotOptimize(status);
    }
    // The best of three untimed-by-the-library runs is taken as our time.
    const double ours = [&] {
        double best = 1e9;
        for (int r = 0; r < 3; ++r) {
            auto start = std::chrono::steady_clock::now();
            fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size());
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    }();
    writeDoubles(scratch("linkage.bin"), data);
    const double scipy = reference("linkage '" + scratch("linkage.bin").string() + "' 2000 256 '" +
                                   scratch("heights.bin").string() + "'");
    const std::vector<double> heights = readDoubles(scratch("heights.bin"));
    // A height count other than n - 1 starts the error at 1e9, so the counter shows the mismatch.
    double worst = heights.size() == n - 1 ? 0.0 : 1e9;
    for (std::size_t s = 0; s < heights.size() && s < n - 1; ++s)
        worst = std::max(worst, std::abs(heights[s] - out[4 * s + 2]));
    // The negated test also catches NaN, not only the 0 that `reference` returns on failure.
    if (!(scipy > 0)) state.SkipWithError("scipy's linkage (offline_reference.py) did not run");
    state.counters["scipy_seconds"] = scipy;
    state.counters["ours_seconds"] = ours;
    state.counters["speed_vs_scipy"] = ours > 0 ? scipy / ours : 0;  // target ≥ 0.5
    state.counters["max_height_difference"] = worst;
    fs::remove(scratch("linkage.bin"));
    fs::remove(scratch("heights.bin"));
}
BENCHMARK(CentroidLinkage2000x256)->Unit(benchmark::kMillisecond)->Iterations(1);

void VBx5000x128(benchmark::State& state) {
    constexpr std::int64_t T = 5000, D = 128, S = 10, iterations = 20;
    std::mt19937 random(11);
    std::normal_distribution<double> normal(0, 1);
    std::vector<std::vector<double>> centres(S, std::vector<double>(D));
    for (auto& c : centres)
        for (auto& v : c) v = 3.0 * normal(random);
    std::vector<double> rho(static_cast<std::size_t>(T * D)), gamma(static_cast<std::size_t>(T * S), 0.0);
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t d = 0; d < D; ++d)
            rho[static_cast<std::size_t>(t * D + d)] = centres[static_cast<std::size_t>(t % S)][static_cast<std::size_t>(d)] + normal(random);
        // Frame t's warm start is class (7t) mod 10, while its true centre is t mod 10. For
        // example, t = 3 and t = 13 both start in class 1.
        gamma[static_cast<std::size_t>(t * S + (t * 7) % S)] = 1.0;  // a poor warm start
    }
    const std::vector<double> phi(D, 1.0);
    double ours = 1e9;
    VBxClustering::CoreResult result;
    // With Iterations(1) the body runs once, taking the best of three runs of runVBx.
    for (auto _ : state) {
        for (int r = 0; r < 3; ++r) {
            auto start = std::chrono::steady_clock::now();
            result = VBxClustering::runVBx(rho, T, D, phi, gamma, S, iterations, -1.0, 0.07, 0.8, 7.0);
            ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    writeDoubles(scratch("rho.bin"), rho);
    writeDoubles(scratch("gamma.bin"), gamma);
    const double numpy = reference("vbx '" + scratch("rho.bin").string() + "' '" + scratch("gamma.bin").string() +
                                   "' 5000 128 10 20");
    if (!(numpy > 0)) state.SkipWithError("numpy's VBx (offline_reference.py) did not run");
    state.counters["numpy_seconds"] = numpy;
    state.counters["ours_seconds"] = ours;
    state.counters["speed_vs_numpy"] = ours > 0 ? numpy / ours : 0;  // target ≥ 1
    // The number of ELBO values recorded is reported as the iterations VBx ran.
    state.counters["iterations"] = static_cast<double>(result.elbos.size());
    fs::remove(scratch("rho.bin"));
    fs::remove(scratch("gamma.bin"));
}
BENCHMARK(VBx5000x128)->Unit(benchmark::kMillisecond)->Iterations(1);

// Level-coded substitutes: speaker k talks at 0.05 × (k + 1); silence is 0.
constexpr std::size_t kWindow = 160000, kFrames = 589, kHop = 270;

// The threshold 0.025 sits halfway to the lowest speaker level. Rounding maps 0.15 to 3 - 1 = 2,
// while silence gives -1.
int speakerAt(float v) { return v > 0.025f ? static_cast<int>(std::lround(v / 0.05f)) - 1 : -1; }

ml::MultiArray dense(const ml::FeatureProvider& in, std::string_view name) {
    const ml::MultiArray& a = *in.featureValue(name)->multiArrayValue();
    // Contiguous float32 input is used as is; any other layout or type is converted to float32.
    return a.isContiguous() && a.dataType() == ml::MultiArrayDataType::float32 ? a
                                                                              : a.convertedTo(ml::MultiArrayDataType::float32);
}

ml::SubstituteModel levelSegmentation() {
    ml::SubstituteModel m;
    auto audio = ml::multiArrayFeature("audio", {1, 1, kWindow});
    // Batches of 1 to 32 windows are accepted in one call.
    audio.multiArrayConstraint->sizeRanges = {{1, 32}, {1, 1}, {160000, 160000}};
    m.description.inputs = {audio};
    m.description.outputs = {ml::multiArrayFeature("segments", {-1, kFrames, 7})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray a = dense(in, "audio");
        const std::size_t batch = a.shape()[0];
        ml::MultiArray out({batch, kFrames, 7}, ml::MultiArrayDataType::float32);
        out.zeroStorage();
        for (std::size_t b = 0; b < batch; ++b) {
            const float* w = a.data<float>() + b * kWindow;
            // The first three distinct speakers in a window take local classes 1 to 3 in order of
            // appearance. Silence and any later speakers get class 0.
            int order[3] = {-1, -1, -1};
            int used = 0;
            for (std::size_t f = 0; f < kFrames; ++f) {
                const int s = speakerAt(w[f * kHop + 135]);
                int local = -1;
                for (int l = 0; l < used; ++l)
                    if (order[l] == s) local = l;
                if (s >= 0 && local < 0 && used < 3) {
                    order[used] = s;
                    local = used++;
                }
                // For a window with speakers 4 then 7, speaker 4's frames get class 1 and speaker
                // 7's class 2.
                const std::size_t cls = s >= 0 && local >= 0 ? static_cast<std::size_t>(1 + local) : 0;
                out.data<float>()[(b * kFrames + f) * 7 + cls] = 1;
            }
        }
        return ml::FeatureMap{{"segments", ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel levelFbank() {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("audio", {1, 1, kWindow})};
    m.description.outputs = {ml::multiArrayFeature("fbank_features", {1, kFrames, 1})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        const ml::MultiArray a = dense(in, "audio");
        ml::MultiArray out({1, kFrames, 1}, ml::MultiArrayDataType::float32);
        // Each feature frame is the level sampled at that frame, so the speaker survives into the
        // embedding model.
        for (std::size_t f = 0; f < kFrames; ++f) out.data<float>()[f] = a.data<float>()[f * kHop + 135];
        return ml::FeatureMap{{"fbank_features", ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel levelEmbedding() {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("fbank_features", {1, kFrames, 1}),
                            ml::multiArrayFeature("weights", {1, kFrames})};
    m.description.outputs = {ml::multiArrayFeature("embedding", {1, 256})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        const ml::MultiArray f = dense(in, "fbank_features");
        const ml::MultiArray w = dense(in, "weights");
        ml::MultiArray out({1, 256}, ml::MultiArrayDataType::float32);
        out.zeroStorage();
        double norm = 0;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const int s = speakerAt(f.data<float>()[i]);
            // Each frame's weight is added to the component numbered by its speaker.
            if (s >= 0) out.data<float>()[s] += w.data<float>()[i];
        }
        for (std::size_t k = 0; k < 256; ++k) norm += double(out.data<float>()[k]) * out.data<float>()[k];
        // Normalising to unit length turns a window of only speaker 3 into a one-hot vector at
        // index 3. A window with no speaker stays all zero.
        if (norm > 0)
            for (std::size_t k = 0; k < 256; ++k) out.data<float>()[k] = static_cast<float>(out.data<float>()[k] / std::sqrt(norm));
        return ml::FeatureMap{{"embedding", ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel levelPlda() {
    ml::SubstituteModel m;
    auto input = ml::multiArrayFeature("embeddings", {1, 256});
    input.multiArrayConstraint->sizeRanges = {{1, 32}, {256, 256}};
    m.description.inputs = {input};
    m.description.outputs = {ml::multiArrayFeature("rho", {-1, 128})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        const ml::MultiArray e = dense(in, "embeddings");
        const std::size_t n = e.shape()[0];
        ml::MultiArray out({n, 128}, ml::MultiArrayDataType::float32);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t k = 0; k < 128; ++k)
                out.data<float>()[r * 128 + k] = 10.0f * e.data<float>()[r * e.strides()[0] + k];
        return ml::FeatureMap{{"rho", ml::FeatureValue(out)}};
    };
    return m;
}

std::shared_ptr<ml::Model> loadLevelModel(const fs::path& folder, const std::string& name, ml::SubstituteModel model) {
    // The substitute is registered before its folder is loaded, so the marker written next has a
    // model to name.
    ml::SubstituteModelRegistry::shared().add(name, std::move(model));
    fs::create_directories(folder);
    std::ofstream(folder / "coremldata.bin") << ml::SubstituteModelRegistry::compiledMarker(name);
    return ml::Model::load(folder);
}

void PipelineOneHourTenSpeakers(benchmark::State& state) {
    constexpr double seconds = 3600;
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> turn(3.0, 9.0);
    int turns = 0;
    for (double t = 0; t < seconds; ++turns) {
        const double length = turn(random);
        // Turns rotate through speakers 0 to 9, at levels 0.05 to 0.5.
        const int speaker = turns % 10;
        const auto a = static_cast<std::size_t>(t * 16000);
        // The last turn is clipped to the end of the hour.
        const auto b = std::min(samples.size(), static_cast<std::size_t>((t + length) * 16000));
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(a), samples.begin() + static_cast<std::ptrdiff_t>(b),
                  0.05f * static_cast<float>(speaker + 1));
        t += length + 0.5;  // a pause between turns
    }
    const ArrayAudioSampleSource source(std::move(samples));
    const fs::path folder = scratch("models");
    OfflineDiarizerModels models;
    models.segmentationModel = loadLevelModel(folder / "Segmentation.mlmodelc", "level-seg", levelSegmentation());
    models.fbankModel = loadLevelModel(folder / "FBank.mlmodelc", "level-fbank", levelFbank());
    models.embeddingModel = loadLevelModel(folder / "Embedding.mlmodelc", "level-emb", levelEmbedding());
    models.pldaRhoModel = loadLevelModel(folder / "PldaRho.mlmodelc", "level-plda", levelPlda());
    // PLDA psi is 128 values of 4.0, one per component of the rho output.
    models.pldaPsi.assign(128, 4.0);
    OfflineDiarizerManager manager;
    manager.initialize(models);
    std::size_t speakers = 0;
    double wall = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        DiarizationResult result = manager.process(source, 0.0);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A result without a speaker database counts as zero speakers.
        speakers = result.speakerDatabase ? result.speakerDatabase->size() : 0;
    }
    rusage usage{};
    // ru_maxrss is the process's peak resident set since it started, so it includes the audio
    // buffer and any earlier benchmarks.
    getrusage(RUSAGE_SELF, &usage);
    // The real-time factor comes from the last iteration's wall time.
    state.counters["real_time_factor"] = seconds / wall;  // target ≥ 200
    state.counters["speakers"] = static_cast<double>(speakers);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    fs::remove_all(folder);
}
BENCHMARK(PipelineOneHourTenSpeakers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
