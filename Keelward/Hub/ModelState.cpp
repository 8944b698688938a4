/*
 * Maps model states to display names and chooses which file in a models folder to load. It also
 * reads declared shape extents from a model's input or output descriptions. File checks use the
 * error_code overloads, so a missing folder or an unreadable entry yields a fallback path or
 * nullopt instead of throwing.
 */
#include "Keelward/Hub/ModelState.h"

#include <system_error>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/ML/ModelDescription.h"

namespace keelward {

namespace fs = std::filesystem;

std::string_view description(ModelState state) {
    switch (state) {
        case ModelState::unloading: return "Unloading";
        case ModelState::unloaded: return "Unloaded";
        case ModelState::loading: return "Loading";
        case ModelState::loaded: return "Loaded";
        case ModelState::prewarming: return "Specializing";
        case ModelState::prewarmed: return "Specialized";
        case ModelState::downloading: return "Downloading";
        case ModelState::downloaded: return "Downloaded";
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return "";
}

bool isBusy(ModelState state) {
    return state == ModelState::unloading || state == ModelState::loading || state == ModelState::prewarming ||
           state == ModelState::downloading;
}

namespace ModelUtilities {

namespace {
constexpr const char* packageModel = "Data/com.apple.CoreML/model.mlmodel";

bool present(const fs::path& p) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be checked counts as absent instead of
    // throwing.
    return fs::exists(p, ec);
}

std::optional<std::int64_t> dimension(const platform::ml::FeatureDescription* feature, int position) {
    if (!feature || feature->type != platform::ml::FeatureType::multiArray || !feature->multiArrayConstraint)
        return std::nullopt;
    const auto& shape = feature->multiArrayConstraint->shape;
    // A negative or past-the-end position gives nullopt: with shape [1, 3, 224], position 2 gives
    // 224 and position 3 gives nullopt.
    if (position < 0 || static_cast<std::size_t>(position) >= shape.size()) return std::nullopt;
    return shape[static_cast<std::size_t>(position)];
}
}  // namespace

fs::path detectModelURL(const fs::path& folder, const std::string& name) {
    const fs::path compiled = folder / (name + ".mlmodelc");
    const fs::path package = folder / (name + ".mlpackage") / packageModel;
    // Both candidates are checked on disk at each call; the compiled path is the answer whenever
    // the package file is absent.
    if (!present(compiled) && present(package)) return package;
    return compiled;
}

fs::path detectModelURL(const fs::path& folder, const std::string& name, bool recursive) {
    if (!recursive) return detectModelURL(folder, name);
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (present(compiled)) return compiled;
    std::error_code ec;
    // A folder that cannot be opened falls back to the top-level compiled path.
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return compiled;
    for (; it != end; it.increment(ec)) {
        // An error while walking ends the search, and the top-level path is returned.
        if (ec) break;
        // Matched by file name only; which match counts as first follows the directory iteration
        // order, which the standard leaves unspecified.
        if (it->path().filename() == name + ".mlmodelc") return it->path();
    }
    return compiled;
}

std::optional<fs::path> detectModelURL(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    // Entries are collected first so that any compiled model is preferred over every package,
    // whatever the listing order.
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
        // An error partway through discards everything listed so far.
        if (ec) return std::nullopt;
        entries.push_back(it->path());
    }
    for (const auto& e : entries)
        if (e.extension() == ".mlmodelc") return e;
    for (const auto& e : entries)
        if (e.extension() == ".mlpackage") return e / packageModel;
    return std::nullopt;
}

std::optional<std::int64_t> getModelInputDimension(const platform::ml::Model* model, const std::string& name,
                                                   int position) {
    if (!model) return std::nullopt;
    // A name the description lacks yields a null feature, which dimension turns into nullopt.
    return dimension(model->description().input(name), position);
}

std::optional<std::int64_t> getModelOutputDimension(const platform::ml::Model* model, const std::string& name,
                                                    int position) {
    if (!model) return std::nullopt;
    return dimension(model->description().output(name), position);
}

}  // namespace ModelUtilities

}  // namespace keelward
