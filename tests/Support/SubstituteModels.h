#pragma once
// Substitute models for tests: register a model written in C++ for the life of a test
// and write model folders on disk that name it, so that presence checks, loading,
// corrupt folders and recovery run over real files. Registering a model or writing a
// folder puts the substitute backend in place.
#include "Platform/Testing/SubstituteModels.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace testsupport {

// Registers a substitute model in the shared registry while the object lives.
class ScopedSubstituteModel {
public:
    ScopedSubstituteModel(std::string name, platform::ml::SubstituteModel model) : name_(std::move(name)) {
        platform::ml::SubstituteModelRegistry::shared().add(name_, std::move(model));
    }
    ScopedSubstituteModel(std::string name, platform::ml::SubstituteModelFactory factory) : name_(std::move(name)) {
        platform::ml::SubstituteModelRegistry::shared().add(name_, std::move(factory));
    }
    ~ScopedSubstituteModel() { platform::ml::SubstituteModelRegistry::shared().remove(name_); }
    ScopedSubstituteModel(const ScopedSubstituteModel&) = delete;
    ScopedSubstituteModel& operator=(const ScopedSubstituteModel&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Writes the compiled model folder `folder` (e.g. ".../Encoder.mlmodelc") with a
// "coremldata.bin" naming the registered model `name`; returns `folder`.
std::filesystem::path writeSubstituteModel(const std::filesystem::path& folder, std::string_view name);

// Writes the model package `folder` (e.g. ".../encoder.mlpackage") naming `name`.
std::filesystem::path writeSubstitutePackage(const std::filesystem::path& folder, std::string_view name);

// Ways a compiled model folder can be damaged.
enum class ModelDamage {
    garbageCompiledData,  // "coremldata.bin" holds bytes no backend understands
    emptyCompiledData,    // "coremldata.bin" is empty
    noCompiledData,       // the folder holds other files but no "coremldata.bin"
    namelessMarker,       // "coremldata.bin" is a substitute marker without a name
};

// Writes a damaged compiled model folder; returns `folder`.
std::filesystem::path writeCorruptModel(const std::filesystem::path& folder,
                                        ModelDamage damage = ModelDamage::garbageCompiledData);

}  // namespace testsupport
