#pragma once
// Where the synthesis engines keep their downloads, the presence test they share, and
// the loading of one compiled model with the engine's own errors.
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

// The synthesis cache root + "Models", created when missing: where the engines keep
// their downloads unless given another folder. Throws the file-system error.
std::filesystem::path defaultModelsRoot();
// True when a file or folder stands at the path (errors count as absent).
bool pathExists(const std::filesystem::path& path);

// The compiled model folder / name for the compute units, logged as "Loaded <name>".
// A missing one throws Error::modelFileNotFound(name); one that does not load throws
// Error::corruptedModel(name, reason).
template <class Error>
std::shared_ptr<platform::ml::Model> loadEngineModel(const std::filesystem::path& folder, const std::string& name,
                                                     platform::ml::ComputeUnits units, const AppLogger& logger) {
    const std::filesystem::path location = folder / name;
    if (!pathExists(location)) throw Error::modelFileNotFound(name);
    std::shared_ptr<platform::ml::Model> model;
    try {
        platform::ml::ModelConfiguration configuration;
        configuration.computeUnits = units;
        model = platform::ml::Model::load(location, configuration);
    } catch (const std::exception& e) {
        throw Error::corruptedModel(name, e.what());
    }
    logger.info("Loaded " + name);
    return model;
}

// Seconds since `start` with two decimals ("1.25"), for load-time notes.
std::string secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace sonorin
