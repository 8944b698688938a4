/*
 * Builds the default model configuration from the requested compute units, and the models folder
 * path under the platform's application-support directory, extended by a repository's folder name
 * when one is given.
 */
#include "Sonorin/Shared/MLModelConfigurationUtils.h"

#include "Platform/Core/Paths.h"

namespace sonorin::MLModelConfigurationUtils {

platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration c;
    c.computeUnits = computeUnits;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path p = platform::paths::applicationSupport() / "Sonorin" / "Models";
    if (repo) p /= std::string(folderName(*repo));
    return p;
}

}  // namespace sonorin::MLModelConfigurationUtils
