#pragma once
// Backends run model folders. They are registered by name in one process-wide list;
// loading asks them in order and the first that accepts a folder loads it.
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelConfiguration.h"
#include "Platform/ML/ModelDescription.h"
#include "Platform/ML/MultiArray.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

// The buffers of one model state, by name.
using StateBuffers = std::map<std::string, MultiArray, std::less<>>;

// A model as a backend has loaded it.
class LoadedModel {
public:
    virtual ~LoadedModel() = default;
    virtual const ModelDescription& description() const = 0;
    // Computes the outputs. The inputs have been checked against the description (and
    // multi-arrays converted to the declared element types). `state` holds the state
    // buffers of a stateful model, null otherwise; it is used by one call at a time.
    // Must be safe to call from several threads at once. Returned arrays must not share
    // storage with the inputs unless the output is the input itself.
    virtual FeatureMap predict(const FeatureProvider& inputs, const StateBuffers* state) const = 0;
    // The same, stopping (with a ModelError) when `cancellation` is requested, where the
    // backend can; by default it runs predict() to its end.
    virtual FeatureMap predictWithCancellation(const FeatureProvider& inputs, const StateBuffers* state,
                                               const std::stop_token& /*cancellation*/) const {
        return predict(inputs, state);
    }
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // True when this backend runs the compiled model folder (cheap: looks at its files).
    virtual bool canLoad(const std::filesystem::path& compiledFolder) const = 0;
    // Loads the compiled model folder; the loaded model must not need the folder later.
    virtual std::shared_ptr<const LoadedModel> load(const std::filesystem::path& compiledFolder,
                                                    const ModelConfiguration& configuration) const = 0;
    // True when this backend compiles the model package.
    virtual bool canCompile(const std::filesystem::path& /*packageFolder*/) const { return false; }
    // Writes the compiled form of the package into `destination`, a folder that does not
    // exist yet.
    virtual void compile(const std::filesystem::path& packageFolder, const std::filesystem::path& destination) const;
};

class ModelBackendRegistry {
public:
    // The process-wide registry; it starts with the backends the platform provides.
    static ModelBackendRegistry& shared();

    ModelBackendRegistry() = default;
    // Appends a backend, or replaces the one of the same name in its place.
    void add(std::string name, std::shared_ptr<const ModelBackend> backend);
    void remove(std::string_view name);
    // Names in the order backends are asked.
    std::vector<std::string> names() const;

    struct Entry {
        std::string name;
        std::shared_ptr<const ModelBackend> backend;
    };
    // The first backend that can load the compiled folder, or the first that can compile
    // the package.
    std::optional<Entry> loaderFor(const std::filesystem::path& compiledFolder) const;
    std::optional<Entry> compilerFor(const std::filesystem::path& packageFolder) const;

private:
    std::vector<Entry> entries() const;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace platform::ml
