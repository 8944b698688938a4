// Cost of one prediction through the model layer (input checks, output backing copy)
// around a model that does almost nothing, as a joint decision model is called once per
// encoder frame; a direct call of the same computation is the baseline.
#include "Platform/ML/Model.h"
#include "Platform/Testing/SubstituteModels.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;

// Returns the flat index of the largest float in encoder_step as an int32 token_id of shape {1, 1,
// 1}; the strict > keeps the lower index on ties, and the state buffers go unused.
FeatureMap argmax(const FeatureProvider& in, const StateBuffers*) {
    const MultiArray x = *in.featureValue("encoder_step")->multiArrayValue();
    const float* v = x.data<float>();
    std::size_t best = 0;
    for (std::size_t i = 1; i < x.count(); ++i)
        if (v[i] > v[best]) best = i;
    MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
    token.data<std::int32_t>()[0] = static_cast<std::int32_t>(best);
    return {{"token_id", FeatureValue(token)}};
}

// Registers a substitute model under "BenchJoint" whose prediction is argmax, writes a folder that
// names it, and loads that folder as a Model; the registry entry must exist before the load.
struct Fixture {
    fs::path folder;
    std::shared_ptr<Model> model;
    Fixture() {
        SubstituteModel m;
        m.description.inputs = {multiArrayFeature("encoder_step", {1, 1024, 1})};
        m.description.outputs = {multiArrayFeature("token_id", {1, 1, 1}, MultiArrayDataType::int32)};
        m.predict = argmax;
        SubstituteModelRegistry::shared().add("BenchJoint", m);
        // The process id in the folder name keeps concurrent benchmark processes from sharing a
        // folder.
        folder = fs::temp_directory_path() / ("voxelle-bench-" + std::to_string(::getpid())) / "Joint.mlmodelc";
        fs::create_directories(folder);
        std::ofstream(folder / "coremldata.bin") << SubstituteModelRegistry::compiledMarker("BenchJoint");
        model = Model::load(folder);
    }
    ~Fixture() {
        std::error_code ec;
        // Removes the per-process parent folder; the error_code form keeps a failed removal from
        // throwing out of the destructor.
        fs::remove_all(folder.parent_path(), ec);
    }
};

void predictionThroughLayer(benchmark::State& state) {
    Fixture fixture;
    MultiArray step({1, 1024, 1}, MultiArrayDataType::float32);
    // Puts 3.0 at flat index 517 for argmax to find.
    step.setValue(517, 3.0);
    MultiArray token({1, 1, 1}, MultiArrayDataType::int32);
    PredictionOptions options;
    // token is given as the backing of token_id, so the loop reads its element rather than the
    // returned map.
    options.outputBackings.emplace("token_id", token);
    const DictionaryFeatureProvider inputs({{"encoder_step", step}});
    for (auto _ : state) {
        auto out = fixture.model->prediction(inputs, options);
        benchmark::DoNotOptimize(token.data<std::int32_t>()[0]);
    }
    // kIsRate divides the iteration count by the elapsed time, giving predictions per second.
    state.counters["predictions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void directCall(benchmark::State& state) {
    MultiArray step({1, 1024, 1}, MultiArrayDataType::float32);
    step.setValue(517, 3.0);
    const DictionaryFeatureProvider inputs({{"encoder_step", step}});
    for (auto _ : state) {
        auto out = argmax(inputs, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.counters["predictions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(predictionThroughLayer)->Name("Prediction/ThroughLayerWithBacking");
BENCHMARK(directCall)->Name("Prediction/DirectCallBaseline");
