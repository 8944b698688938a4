#pragma once
// The life-cycle state of one set of models, and finding model files and dimensions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml {
class Model;
}

namespace keelward {

enum class ModelState { unloading, unloaded, loading, loaded, prewarming, prewarmed, downloading, downloaded };

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized",
// "Downloading", "Downloaded".
std::string_view description(ModelState state);
// True for the four transitional states.
bool isBusy(ModelState state);

namespace ModelUtilities {

// {folder}/{name}.mlmodelc, unless only {folder}/{name}.mlpackage/Data/com.apple.CoreML/model.mlmodel
// exists, which is then returned. The result may not exist.
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name);
// With `recursive`: the top-level compiled model, else the first "{name}.mlmodelc" found
// anywhere below, else the top-level compiled path (never a package).
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name, bool recursive);
// The first compiled model among the folder's entries, else the first package's model
// file; nullopt when neither is there or the folder cannot be listed.
std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& folder);

// One extent of a multi-array input's (output's) declared shape; nullopt without a
// model, for a missing or non-array feature, and for a position outside the shape.
std::optional<std::int64_t> getModelInputDimension(const platform::ml::Model* model, const std::string& name,
                                                   int position);
std::optional<std::int64_t> getModelOutputDimension(const platform::ml::Model* model, const std::string& name,
                                                    int position);

}  // namespace ModelUtilities

}  // namespace keelward
