#pragma once
// Substitute models: models written in C++ and registered by name, run by the backend
// named "substitute". A compiled folder names its model in "coremldata.bin" with the
// line "substitute: <name>"; a package names it in "Manifest.json" as
// {"substitute": "<name>"}. Tests and benchmarks register the models they need; the
// shared registry puts the substitute backend into the process-wide backend list when
// it is first used (useSubstituteBackend() does so without registering anything).
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/ModelBackend.h"
#include "Platform/ML/ModelDescription.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::ml {

struct ModelConfiguration;

// The substitute backend's own failure, beside the ModelError of the loader.
class SubstituteModelError : public std::runtime_error {
public:
    enum class Kind {
        unknownModel,  // "Unknown substitute model: " + detail
    };
    SubstituteModelError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    static std::string_view sentence(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

struct SubstituteModel {
    ModelDescription description;
    // Computes the outputs from the inputs; `state` is the state buffers of a stateful
    // model (null otherwise). Called from several threads at once when callers predict
    // concurrently. Whatever it throws reaches the caller of the prediction unchanged.
    std::function<FeatureMap(const FeatureProvider& inputs, const StateBuffers* state)> predict;
};

// Builds the model for a load with the given configuration (compute units, function
// name). It may throw, e.g. ModelError functionNotFound for an unknown function.
using SubstituteModelFactory = std::function<SubstituteModel(const ModelConfiguration& configuration)>;

class SubstituteModelRegistry {
public:
    // The process-wide registry. Its first use adds a SubstituteBackend running it to
    // ModelBackendRegistry::shared(), named "substitute".
    static SubstituteModelRegistry& shared();

    SubstituteModelRegistry() = default;
    // Registers (or replaces) a model. The fixed form has no named functions: a load
    // asking for a function fails with functionNotFound.
    void add(std::string name, SubstituteModel model);
    void add(std::string name, SubstituteModelFactory factory);
    void remove(std::string_view name);
    bool contains(std::string_view name) const;
    std::optional<SubstituteModelFactory> factory(std::string_view name) const;

    // "substitute: <name>\n", the content of "coremldata.bin" naming a model.
    static std::string compiledMarker(std::string_view name) {
        return "substitute: " + std::string(name) + "\n";
    }
    // The name in content written by compiledMarker(); none when the content does not
    // start with "substitute:"; "" when the name is missing.
    static std::optional<std::string> parseCompiledMarker(std::string_view content);
    // {"substitute": "<name>"}, the content of a package's "Manifest.json".
    static std::string packageManifest(std::string_view name) {
        std::string escaped;
        for (char c : name) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return "{\"substitute\": \"" + escaped + "\"}\n";
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, SubstituteModelFactory, std::less<>> factories_;
};

// Runs the models of a registry (the shared one unless given another).
class SubstituteBackend final : public ModelBackend {
public:
    explicit SubstituteBackend(SubstituteModelRegistry& registry = SubstituteModelRegistry::shared());

    bool canLoad(const std::filesystem::path& compiledFolder) const override;
    // Throws ModelError corruptModel (unreadable or nameless marker),
    // SubstituteModelError unknownModel, or what the factory throws.
    std::shared_ptr<const LoadedModel> load(const std::filesystem::path& compiledFolder,
                                            const ModelConfiguration& configuration) const override;
    bool canCompile(const std::filesystem::path& packageFolder) const override;
    // Copies the package's files and writes "coremldata.bin" with the package's name.
    void compile(const std::filesystem::path& packageFolder, const std::filesystem::path& destination) const override;

private:
    SubstituteModelRegistry& registry_;
};

// Puts the substitute backend, running the shared registry, into the process-wide
// backend list unless a backend named "substitute" is there already. Tests call it (or
// use the shared registry) before they load substitute model folders.
void useSubstituteBackend();

}  // namespace platform::ml
