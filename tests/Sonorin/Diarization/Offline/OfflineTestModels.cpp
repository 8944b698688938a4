/*
 * Builds the scripted substitute models for the offline diarizer tests. Each factory fills a
 * SubstituteModel's input and output description and sets a predict closure. That closure records
 * what reached it in a shared Calls object, then builds its output. The segmentation model hands
 * each batch row to the script's ScoreWriter. The fbank, embedding and PLDA models copy parts of
 * their input into their output, so a test can follow values from stage to stage. smallConfig and
 * offlineRepository supply a matching config and hub file list. ModelShelf gives each instance its
 * own temporary folder, registers substitutes under names tied to that folder, loads them from
 * written model folders and deletes the folder when destroyed.
 */
#include "tests/Sonorin/Diarization/Offline/OfflineTestModels.h"

#include <atomic>

#include "tests/Support/DiarizationFixtures.h"
#include <stdexcept>
#include <unistd.h>

namespace offlinetest {

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {
// Reads a named multi-array input converted to float32, so the closures below can always read it
// through data<float>() whatever type the caller passed.
ml::MultiArray dense(const ml::FeatureProvider& in, std::string_view name) {
    return in.featureValue(name)->multiArrayValue()->convertedTo(ml::MultiArrayDataType::float32);
}
}  // namespace

ml::SubstituteModel scriptedSegmentation(SegmentationScript s, std::shared_ptr<Calls> calls) {
    ml::SubstituteModel m;
    auto audio = ml::multiArrayFeature("audio", {1, 1, s.samples});
    // The batch dimension may range from 1 to 32 windows, while the window length is fixed at
    // exactly `samples`.
    audio.multiArrayConstraint->sizeRanges = {{1, 32}, {1, 1}, {s.samples, s.samples}};
    m.description.inputs = {audio};
    const auto F = static_cast<std::int64_t>(s.frames), C = static_cast<std::int64_t>(s.classes);
    // The rank picks the output layout: rank 2 has no batch dimension, rank 4 adds a leading 1,
    // and rank 3 is batch × frames × classes. A -1 marks the flexible batch dimension.
    m.description.outputs = {s.rank == 2   ? ml::multiArrayFeature(s.outputName, {F, C})
                             : s.rank == 4 ? ml::multiArrayFeature(s.outputName, {1, -1, F, C})
                                           : ml::multiArrayFeature(s.outputName, {-1, F, C})};
    m.predict = [s, calls](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        // Throws before recording, so a failed prediction never shows up in `calls`.
        if (s.failPredictions) throw std::runtime_error("segmentation prediction failed");
        ml::MultiArray a = dense(in, "audio");
        const std::size_t batch = a.shape()[0];
        const auto n = static_cast<std::size_t>(s.samples);
        // Only the first window of the batch is stored, but its batch size is recorded too.
        calls->record(batch, std::vector<float>(a.data<float>(), a.data<float>() + n));
        ml::Shape shape = s.rank == 2   ? ml::Shape{s.frames, s.classes}
                          : s.rank == 4 ? ml::Shape{1, batch, s.frames, s.classes}
                                        : ml::Shape{batch, s.frames, s.classes};
        ml::MultiArray out(shape, ml::MultiArrayDataType::float32);
        // Scores start at zero, so a ScoreWriter only needs to set the cells it wants non-zero. A
        // missing writer leaves an all-zero output.
        out.zeroStorage();
        // Rank 2 holds a single frames × classes block, so only the first window is scored.
        // Otherwise row b writes the block starting at b·frames·classes, for example b = 2 with 10
        // × 7 starts at float 140.
        const std::size_t rows = s.rank == 2 ? 1 : batch;
        for (std::size_t b = 0; b < rows; ++b)
            if (s.write) s.write(a.data<float>() + b * n, n, out.data<float>() + b * s.frames * s.classes);
        return ml::FeatureMap{{s.outputName, ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel passThroughFbank(std::int64_t samples, std::shared_ptr<Calls> calls) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("audio", {1, 1, samples})};
    m.description.outputs = {ml::multiArrayFeature("fbank_features", {1, 1, 4})};
    m.predict = [calls](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray a = dense(in, "audio");
        calls->record(1, std::vector<float>(a.data<float>(), a.data<float>() + a.count()));
        ml::MultiArray out({1, 1, 4}, ml::MultiArrayDataType::float32);
        // Copies the first four samples and pads with zeros when the input holds fewer than four
        // values.
        for (std::size_t k = 0; k < 4; ++k) out.data<float>()[k] = k < a.count() ? a.data<float>()[k] : 0.0f;
        return ml::FeatureMap{{"fbank_features", ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel passThroughEmbedding(std::int64_t weightFrames, std::shared_ptr<Calls> calls) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("fbank_features", {1, 1, 4}),
                            ml::multiArrayFeature("weights", {1, weightFrames})};
    m.description.outputs = {ml::multiArrayFeature("embedding", {1, 256})};
    m.predict = [calls](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray f = dense(in, "fbank_features");
        ml::MultiArray w = dense(in, "weights");
        std::vector<float> weights(w.data<float>(), w.data<float>() + w.count());
        float sum = 0;
        for (float v : weights) sum += v;
        calls->record(1, std::vector<float>(f.data<float>(), f.data<float>() + 4), weights);
        ml::MultiArray out({1, 256}, ml::MultiArrayDataType::float32);
        out.zeroStorage();
        // The embedding encodes [feature 0, sum of weights, 1, zeros…], so a test can read back
        // what the front end passed on and how many frames were weighted.
        out.data<float>()[0] = f.data<float>()[0];
        out.data<float>()[1] = sum;
        out.data<float>()[2] = 1.0f;
        return ml::FeatureMap{{"embedding", ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel passThroughPlda(std::shared_ptr<Calls> calls, std::size_t shortBy) {
    ml::SubstituteModel m;
    auto input = ml::multiArrayFeature("embeddings", {1, 256});
    input.multiArrayConstraint->sizeRanges = {{1, 32}, {256, 256}};
    m.description.inputs = {input};
    m.description.outputs = {ml::multiArrayFeature("rho", {-1})};
    m.predict = [calls, shortBy](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray e = dense(in, "embeddings");
        const std::size_t n = e.shape()[0];
        calls->record(n, std::vector<float>(e.data<float>(), e.data<float>() + 256));
        // Output length is n·128 minus shortBy, clamped at zero so the unsigned subtraction cannot
        // wrap. For example, n = 2 and shortBy = 3 give 253 values.
        ml::MultiArray out({n * 128 - std::min(shortBy, n * 128)}, ml::MultiArrayDataType::float32);
        // Element i takes column i % 128 of row i / 128, which is the first 128 values of each
        // embedding. For example, i = 130 reads e[256 + 2].
        for (std::size_t i = 0; i < out.count(); ++i) out.data<float>()[i] = e.data<float>()[(i / 128) * 256 + i % 128];
        return ml::FeatureMap{{"rho", ml::FeatureValue(out)}};
    };
    return m;
}

sonorin::OfflineDiarizerConfig smallConfig() {
    sonorin::OfflineDiarizerConfig c;
    c.segmentation.windowDurationSeconds = 1.0;
    c.segmentation.sampleRate = 100;
    c.embedding.minSegmentDurationSeconds = 0.3;
    return c;
}

std::vector<sonorintest::HubFile> offlineRepository(const std::string& prefix, const std::vector<float>& psi) {
    std::vector<sonorintest::HubFile> files;
    // Each of the four model folders refers to a substitute whose name is `prefix` plus its
    // suffix.
    for (auto [folder, suffix] : {std::pair{"Segmentation.mlmodelc", "-seg"}, std::pair{"FBank.mlmodelc", "-fbank"},
                                  std::pair{"Embedding.mlmodelc", "-emb"}, std::pair{"PldaRho.mlmodelc", "-plda"}}) {
        auto more = sonorintest::compiledModelFiles(folder, prefix + suffix);
        files.insert(files.end(), more.begin(), more.end());
    }
    files.push_back({"plda-parameters.json", testsupport::pldaParametersJson(psi)});
    return files;
}

ModelShelf::ModelShelf() {
    // The process id together with a process-wide counter keeps folders distinct across shelves in
    // one run and across concurrent test processes.
    static std::atomic<int> counter{0};
    folder_ = fs::temp_directory_path() /
              ("offline-models-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(folder_);
}

ModelShelf::~ModelShelf() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(folder_, ec);
}

std::shared_ptr<ml::Model> ModelShelf::load(const std::string& name, ml::SubstituteModel model) {
    // Including the shelf's folder name in the registered name lets two shelves load the same
    // `name` without their registrations colliding.
    const std::string registered = "offline-test-" + folder_.filename().string() + "-" + name;
    // The registration is owned by the shelf and lives as long as it does, which covers every
    // model it loads.
    registered_.push_back(std::make_unique<testsupport::ScopedSubstituteModel>(registered, std::move(model)));
    return ml::Model::load(testsupport::writeSubstituteModel(folder_ / (name + ".mlmodelc"), registered));
}

}  // namespace offlinetest
