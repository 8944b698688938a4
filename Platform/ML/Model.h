#pragma once
// Compiled models: loading a model folder through the registered backends, predictions
// into caller-provided output arrays, batches, and stateful models.
//
// A compiled model is a folder ending ".mlmodelc" that holds "coremldata.bin"; a model
// package is a folder ending ".mlpackage" that holds "Manifest.json" and is compiled
// with compileModel() (or loaded directly where the caller allows it). One loaded model
// serves concurrent predictions from several threads.
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Platform/ML/ModelError.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/ML/MultiArray.h"
#include "Platform/ML/PredictionCancellation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

struct LoadOptions {
    // Load a ".mlpackage" folder directly (it is compiled on the way). Without this a
    // package fails with packageNotCompiled.
    bool acceptPackages = false;
};

struct PredictionOptions {
    // Output name -> an array the caller provides; the prediction writes that output into
    // it (converting the element type when it differs) and returns that same array as the
    // output's value. An array that is also an input is allowed: the output is computed
    // from the inputs before anything is written.
    std::map<std::string, MultiArray, std::less<>> outputBackings;
    // Asked to stop: a prediction asked before it starts, or while it runs (between two
    // ops, at each turn of a model's loop), ends with predictionFailed, where the backend
    // can stop it. The token of the thread's PredictionCancellationScope counts as well.
    std::stop_token cancellation;
};

class LoadedModel;

// The buffers a stateful model keeps between predictions, one per state description,
// zero-filled when made. Copies refer to the same state. A state serves one prediction
// at a time (concurrent predictions on one state take turns).
class State {
public:
    // Names of the buffers.
    std::set<std::string> bufferNames() const;
    // Runs `body` with the named buffer while no prediction uses the state. Throws
    // unknownStateBuffer.
    void withMultiArray(std::string_view name, const std::function<void(const MultiArray&)>& body) const;

    struct Impl;
    explicit State(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

class Model : public std::enable_shared_from_this<Model> {
public:
    // Loads the model folder at `path` with the first registered backend that accepts
    // it. Throws ModelError (notFound, notAFolder, unsupportedFormat, missingCompiledData,
    // corruptModel, packageNotCompiled, missingManifest, noBackend) or the backend's error;
    // memoryBudgetExceeded when the model does not fit its configuration's memoryBudget
    // or the system refuses memory (std::bad_alloc never leaves this layer).
    static std::shared_ptr<Model> load(const std::filesystem::path& path,
                                       const ModelConfiguration& configuration = {},
                                       const LoadOptions& options = {});

    // For backends and the loader; callers use load().
    Model(std::shared_ptr<const LoadedModel> loaded, ModelConfiguration configuration, std::filesystem::path path,
          std::string backendName);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelDescription& description() const;
    const ModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& backendName() const { return backendName_; }

    // One prediction. Inputs are checked against the description (missingInput,
    // invalidInput; a multi-array of another element type is converted to the declared
    // one); output backings are filled (invalidOutputBacking). Errors of the model itself
    // pass through unchanged; memory it cannot have is memoryBudgetExceeded. The
    // options' cancellation and the thread's PredictionCancellationScope stop it.
    // Thread-safe.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, const PredictionOptions& options = {}) const;
    // A prediction of a stateful model, reading and updating `state`. The state may come
    // from this model or from another loaded model of the same folder (another function
    // of the program) whose state descriptions (names, element types, shapes) are the
    // same as this one's; any other state fails with foreignState.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, const State& state,
                                         const PredictionOptions& options = {}) const;
    // One prediction per provider of the batch, in order; the first error ends the batch.
    // Output backings cannot be used here (invalidOptions).
    std::vector<DictionaryFeatureProvider> predictions(const BatchProvider& batch,
                                                       const PredictionOptions& options = {}) const;

    // A fresh state with zero-filled buffers. Throws statelessModel, and
    // memoryBudgetExceeded when the buffers do not fit the memory budget.
    State makeState() const;

private:
    static std::shared_ptr<Model> loadFolder(const std::filesystem::path& path, const ModelConfiguration& configuration,
                                             const LoadOptions& options);
    // predictOnce() with memory the system refuses reported as memoryBudgetExceeded.
    DictionaryFeatureProvider predict(const FeatureProvider& inputs, const State* state,
                                      const PredictionOptions& options) const;
    DictionaryFeatureProvider predictOnce(const FeatureProvider& inputs, const State* state,
                                          const PredictionOptions& options) const;
    // Throws foreignState unless `state` was made by this model, or by another function
    // (or load) of the same model folder with the same state buffers.
    void checkForeignState(const State& state) const;

    std::shared_ptr<const LoadedModel> loaded_;
    ModelConfiguration configuration_;
    std::filesystem::path path_;
    std::string backendName_;
};

// Compiles the model package at `packagePath` into "<destinationDirectory>/<stem>.mlmodelc"
// (replacing a folder of that name) and returns that path. Throws ModelError (notFound,
// notAFolder, unsupportedFormat, missingManifest, noBackend, compileFailed).
std::filesystem::path compileModel(const std::filesystem::path& packagePath,
                                   const std::filesystem::path& destinationDirectory);
// The same into a new folder under the temporary folder; the caller moves or removes it.
std::filesystem::path compileModel(const std::filesystem::path& packagePath);

}  // namespace platform::ml
