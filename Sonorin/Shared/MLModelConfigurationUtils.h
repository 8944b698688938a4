#pragma once
// The default model configuration and the model cache folder:
// <XDG data home>/Sonorin/Models[/<repository folder>].
#include <filesystem>
#include <optional>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin::MLModelConfigurationUtils {

// The given compute units, with low-precision accumulation allowed.
platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits =
                                                          platform::ml::ComputeUnits::all);
// Nothing is created on disk.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace sonorin::MLModelConfigurationUtils
