/*
 * Implements the substitute backend: a registry maps names to factories that build SubstituteModel
 * values, and the backend finds a name in a folder's files, asks the registry for that factory and
 * wraps the result in a LoadedModel. compile() turns a package whose Manifest.json carries a
 * "substitute" string into a compiled folder by copying it and writing the marker line into
 * coremldata.bin. canLoad() and load() read that marker back through parseCompiledMarker.
 */
#include "Platform/Testing/SubstituteModels.h"

#include "Platform/ML/Model.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace platform::ml {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerPrefix = "substitute:";
// A marker is one short line; anything much longer is not one of ours.
constexpr std::size_t kMaxCompiledDataBytes = 64 * 1024;

// Up to `limit` bytes of a file; none when it cannot be read.
std::optional<std::string> readPrefix(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The buffer is sized to the limit and then cut to what was read. A short file only sets eof
    // and fail, which are not treated as errors, while bad() is; for example, a limit of 11 on
    // "substitute: a\n" yields "substitute:".
    std::string content(limit, '\0');
    in.read(content.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return std::nullopt;
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

std::optional<std::string> manifestName(const fs::path& package) {
    auto content = readPrefix(package / "Manifest.json", kMaxCompiledDataBytes);
    if (!content) return std::nullopt;
    // On malformed JSON, including a manifest cut off at 64 KiB, the parse yields a discarded
    // value, which is not an object.
    const auto json = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("substitute");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

class SubstituteLoadedModel final : public LoadedModel {
public:
    SubstituteLoadedModel(std::string name, SubstituteModel model) : name_(std::move(name)), model_(std::move(model)) {}

    const ModelDescription& description() const override { return model_.description; }

    FeatureMap predict(const FeatureProvider& inputs, const StateBuffers* state) const override {
        // A model registered without a predict function loads but fails every prediction.
        if (!model_.predict)
            throw ModelError(ModelError::Kind::predictionFailed, "substitute model " + name_ + " computes nothing");
        return model_.predict(inputs, state);
    }

private:
    std::string name_;
    SubstituteModel model_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

std::string_view SubstituteModelError::sentence(Kind kind) {
    switch (kind) {
    case Kind::unknownModel: return "Unknown substitute model";
    }
    return "Substitute model error";
}

SubstituteModelError::SubstituteModelError(Kind kind, const std::string& detail)
    : std::runtime_error(std::string(sentence(kind)) + ": " + detail), kind_(kind), detail_(detail) {}

// ---------------------------------------------------------------------------------------
// Registry

SubstituteModelRegistry& SubstituteModelRegistry::shared() {
    // A function-local static is initialised once even under concurrent first calls, so the
    // backend is added only once.
    static SubstituteModelRegistry* registry = [] {
        auto* r = new SubstituteModelRegistry();  // lives for the whole process
        ModelBackendRegistry::shared().add("substitute", std::make_shared<SubstituteBackend>(*r));
        return r;
    }();
    return *registry;
}

void useSubstituteBackend() {
    auto& models = SubstituteModelRegistry::shared();
    const auto names = ModelBackendRegistry::shared().names();
    // The check keeps a second "substitute" entry out when one is listed already.
    if (std::find(names.begin(), names.end(), "substitute") == names.end())
        ModelBackendRegistry::shared().add("substitute", std::make_shared<SubstituteBackend>(models));
}

void SubstituteModelRegistry::add(std::string name, SubstituteModel model) {
    // Each load returns a copy of the stored model; any configuration naming a function is refused
    // with that name as the detail.
    add(std::move(name), SubstituteModelFactory([model = std::move(model)](const ModelConfiguration& configuration) {
            if (configuration.functionName)
                throw ModelError(ModelError::Kind::functionNotFound, *configuration.functionName);
            return model;
        }));
}

void SubstituteModelRegistry::add(std::string name, SubstituteModelFactory factory) {
    std::lock_guard lock(mutex_);
    factories_.insert_or_assign(std::move(name), std::move(factory));
}

void SubstituteModelRegistry::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    // std::less<> lets the string_view be looked up without building a std::string; removing a
    // name that is absent does nothing.
    auto it = factories_.find(name);
    if (it != factories_.end()) factories_.erase(it);
}

bool SubstituteModelRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return factories_.find(name) != factories_.end();
}

std::optional<SubstituteModelFactory> SubstituteModelRegistry::factory(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(name);
    if (it == factories_.end()) return std::nullopt;
    // Returning a copy lets load() call the factory after the lock is released, so a factory may
    // use the registry itself.
    return it->second;
}

std::optional<std::string> SubstituteModelRegistry::parseCompiledMarker(std::string_view content) {
    if (!content.starts_with(kMarkerPrefix)) return std::nullopt;
    std::string_view rest = content.substr(kMarkerPrefix.size());
    // Only the first line counts, trimmed of spaces, tabs and carriage returns: "substitute:  mel
    // \r\nx" gives "mel", and "substitute:\n" gives "".
    rest = rest.substr(0, rest.find('\n'));
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
    return std::string(rest);
}

// ---------------------------------------------------------------------------------------
// Backend

SubstituteBackend::SubstituteBackend(SubstituteModelRegistry& registry) : registry_(registry) {}

bool SubstituteBackend::canLoad(const std::filesystem::path& compiledFolder) const {
    // Only the prefix is read, so a marker with no name still counts as loadable, and load() then
    // throws corruptModel.
    auto content = readPrefix(compiledFolder / "coremldata.bin", kMarkerPrefix.size());
    return content && SubstituteModelRegistry::parseCompiledMarker(*content).has_value();
}

std::shared_ptr<const LoadedModel> SubstituteBackend::load(const std::filesystem::path& compiledFolder,
                                                           const ModelConfiguration& configuration) const {
    const fs::path data = compiledFolder / "coremldata.bin";
    // One byte past the limit is read so that oversize files can be told apart: 65536 bytes pass,
    // while a larger file reads as 65537 and is refused.
    auto content = readPrefix(data, kMaxCompiledDataBytes + 1);
    if (!content) throw ModelError(ModelError::Kind::corruptModel, "cannot read " + data.string());
    if (content->size() > kMaxCompiledDataBytes)
        throw ModelError(ModelError::Kind::corruptModel, "coremldata.bin is too large in " + compiledFolder.string());
    auto name = SubstituteModelRegistry::parseCompiledMarker(*content);
    if (!name)
        throw ModelError(ModelError::Kind::corruptModel,
                         "coremldata.bin names no substitute model in " + compiledFolder.string());
    if (name->empty())
        throw ModelError(ModelError::Kind::corruptModel,
                         "coremldata.bin names no substitute model in " + compiledFolder.string());
    // The factory runs outside the registry lock with the caller's configuration.
    auto factory = registry_.factory(*name);
    if (!factory)
        throw SubstituteModelError(SubstituteModelError::Kind::unknownModel,
                                   "\"" + *name + "\" in " + compiledFolder.string());
    return std::make_shared<SubstituteLoadedModel>(*name, (*factory)(configuration));
}

bool SubstituteBackend::canCompile(const std::filesystem::path& packageFolder) const {
    return manifestName(packageFolder).has_value();
}

void SubstituteBackend::compile(const std::filesystem::path& packageFolder,
                                const std::filesystem::path& destination) const {
    auto name = manifestName(packageFolder);
    if (!name)
        throw ModelError(ModelError::Kind::compileFailed,
                         "Manifest.json names no substitute model in " + packageFolder.string());
    std::error_code ec;
    // The error_code overloads keep filesystem failures from throwing; a failed create_directories
    // skips the copy.
    fs::create_directories(destination, ec);
    if (!ec) fs::copy(packageFolder, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw ModelError(ModelError::Kind::compileFailed,
                         "cannot copy " + packageFolder.string() + " to " + destination.string() + ": " + ec.message());
    // Truncation replaces any coremldata.bin copied from the package.
    std::ofstream out(destination / "coremldata.bin", std::ios::binary | std::ios::trunc);
    out << SubstituteModelRegistry::compiledMarker(*name);
    out.close();
    // Checking after close() catches a failure to open, write or flush the file.
    if (!out)
        throw ModelError(ModelError::Kind::compileFailed, "cannot write coremldata.bin in " + destination.string());
}

}  // namespace platform::ml
