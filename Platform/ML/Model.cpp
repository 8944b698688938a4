/*
 * Loads model folders and runs predictions on them through whichever registered backend claims the
 * folder. A package folder is first compiled into a staging folder that is renamed into place, and
 * loading a package compiles it into a temporary folder that is removed once the backend has
 * loaded it. `State` holds a model's state buffers behind one mutex, which both `withMultiArray`
 * and a stateful prediction hold, so readers never see buffers in the middle of a run. A
 * prediction checks the state's ownership, the output backings and the inputs before running, then
 * checks the declared outputs and copies backed outputs into their backings.
 */
#include "Platform/ML/Model.h"

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Paths.h"
#include "Platform/ML/ModelBackend.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <unistd.h>

namespace platform::ml {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// State

struct State::Impl {
    // Compared by control block in `checkForeignState`; once the model that made the state is
    // gone, the state is judged by `origin` and `backend` like any other model's.
    std::weak_ptr<const LoadedModel> owner;
    // The folder and backend of the model that made the state: another function of the
    // same program (or another load of it) may use the state when its state
    // descriptions are the same.
    fs::path origin;
    // The registry entry name of the backend that loaded the making model, compared with
    // `backendName_` in `checkForeignState`.
    std::string backend;
    // Held by `withMultiArray` and by `predictOnce` for the whole run, so two predictions on one
    // state never interleave.
    std::mutex mutex;
    StateBuffers buffers;
};

// Takes no lock: it reads only the buffer names, not their contents.
std::set<std::string> State::bufferNames() const {
    std::set<std::string> names;
    for (const auto& [name, buffer] : impl_->buffers) names.insert(name);
    return names;
}

// `body` runs with the state's mutex held, so calling a prediction with this same state from
// inside `body` would block forever (the mutex is not recursive).
void State::withMultiArray(std::string_view name, const std::function<void(const MultiArray&)>& body) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->buffers.find(name);
    if (it == impl_->buffers.end()) throw ModelError(ModelError::Kind::unknownStateBuffer, std::string(name));
    body(it->second);
}

// ---------------------------------------------------------------------------------------
// Loading and compiling

namespace {

// The path with a trailing separator removed, so that its extension can be read.
fs::path normalised(const fs::path& path) {
    fs::path p = path;
    // A path such as "a/model.mlpackage/" has an empty filename; its parent "a/model.mlpackage"
    // has the extension ".mlpackage" that `examine` needs.
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return p;
}

enum class FolderKind { compiled, package };

// Checks what the layer itself can tell about a model folder.
FolderKind examine(const fs::path& path) {
    std::error_code ec;
    // Any error from `status`, not only absence, is reported as notFound.
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw ModelError(ModelError::Kind::notFound, path.string());
    if (!fs::is_directory(status)) throw ModelError(ModelError::Kind::notAFolder, path.string());
    const auto extension = path.extension();
    if (extension == ".mlmodelc") {
        const fs::path data = path / "coremldata.bin";
        if (!fs::is_regular_file(data, ec)) throw ModelError(ModelError::Kind::missingCompiledData, path.string());
        // A size that cannot be read also counts as an empty coremldata.bin.
        const auto size = fs::file_size(data, ec);
        if (ec || size == 0)
            throw ModelError(ModelError::Kind::corruptModel, "coremldata.bin is empty in " + path.string());
        return FolderKind::compiled;
    }
    if (extension == ".mlpackage") {
        if (!fs::is_regular_file(path / "Manifest.json", ec))
            throw ModelError(ModelError::Kind::missingManifest, path.string());
        return FolderKind::package;
    }
    // A folder with any other extension, or none, is refused even if a backend could read it.
    throw ModelError(ModelError::Kind::unsupportedFormat, path.string());
}

// The bytes a model may hold under `configuration`.
std::size_t memoryBudgetOf(const ModelConfiguration& configuration) {
    // A budget of zero means none was configured; the physical memory is used instead, and if that
    // cannot be read or overflows `size_t`, there is no limit at all.
    if (configuration.memoryBudget) return configuration.memoryBudget;
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    std::size_t bytes = 0;
    if (pages <= 0 || pageSize <= 0 ||
        __builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(pageSize), &bytes))
        return std::numeric_limits<std::size_t>::max();
    return bytes;
}

std::string uniqueSuffix() {
    static std::atomic<unsigned long> counter{0};
    // The process id with a per-process counter keeps concurrent compiles, in one process or
    // several, from sharing a staging folder.
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// The folder as the file system resolves it, so that two spellings of one folder compare
// equal; the path as given when it cannot be resolved.
fs::path canonicalFolder(const fs::path& folder) {
    std::error_code ec;
    // `weakly_canonical` resolves the part of the path that exists, so a folder since removed
    // still compares by its resolved prefix.
    fs::path resolved = fs::weakly_canonical(folder, ec);
    return ec ? folder.lexically_normal() : resolved;
}

fs::path makeTemporaryFolder() {
    std::error_code ec;
    fs::path base = platform::paths::temporary();
    fs::create_directories(base, ec);
    // `mkdtemp` rewrites the trailing XXXXXX in place, so `pattern` becomes the created folder's
    // path.
    std::string pattern = (base / (appIdentity().folderName + "-model-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw ModelError(ModelError::Kind::compileFailed,
                         "cannot create a temporary folder in " + base.string() + ": " +
                             std::error_code(errno, std::generic_category()).message());
    return pattern;
}

}  // namespace

std::filesystem::path compileModel(const std::filesystem::path& packagePath,
                                   const std::filesystem::path& destinationDirectory) {
    const fs::path package = normalised(packagePath);
    // `examine` also accepts a compiled .mlmodelc folder, which cannot be compiled again.
    if (examine(package) != FolderKind::package)
        throw ModelError(ModelError::Kind::unsupportedFormat, package.string());
    auto entry = ModelBackendRegistry::shared().compilerFor(package);
    if (!entry) throw ModelError(ModelError::Kind::noBackend, package.string());

    std::error_code ec;
    fs::create_directories(destinationDirectory, ec);
    if (ec)
        throw ModelError(ModelError::Kind::compileFailed,
                         "cannot create " + destinationDirectory.string() + ": " + ec.message());
    const fs::path target = destinationDirectory / (package.stem().string() + ".mlmodelc");
    // Compile next to the target and swap it in, so that a failure leaves no half folder.
    std::string stagingName = package.stem().string();
    // For "Foo.mlpackage" the staging folder is ".Foo.mlmodelc.compiling-<pid>-<n>", a hidden
    // sibling of the target "Foo.mlmodelc".
    stagingName.insert(stagingName.begin(), '.');
    stagingName += ".mlmodelc.compiling-";
    stagingName += uniqueSuffix();
    const fs::path staging = destinationDirectory / stagingName;
    // Removes anything left under that name; its error is ignored, as the compile reports a folder
    // it cannot write.
    fs::remove_all(staging, ec);
    try {
        entry->backend->compile(package, staging);
    } catch (const ModelError&) {
        fs::remove_all(staging, ec);
        // A ModelError from the backend passes through with its own kind.
        throw;
    } catch (const std::exception& e) {
        fs::remove_all(staging, ec);
        // Any other standard exception, std::bad_alloc included, becomes compileFailed here rather
        // than memoryBudgetExceeded.
        throw ModelError(ModelError::Kind::compileFailed, package.string() + ": " + e.what());
    }
    fs::remove_all(target, ec);
    // The old target is replaced only once the new compile has succeeded; when removing it fails,
    // no rename is attempted and the staging folder is removed.
    if (!ec) fs::rename(staging, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw ModelError(ModelError::Kind::compileFailed, "cannot write " + target.string() + ": " + ec.message());
    }
    return target;
}

std::filesystem::path compileModel(const std::filesystem::path& packagePath) {
    const fs::path package = normalised(packagePath);
    // `examine` runs again inside the two-argument overload; running it here first means a bad
    // path creates no temporary folder.
    examine(package);  // report a bad path before creating anything
    const fs::path folder = makeTemporaryFolder();
    try {
        // On success the compiled folder sits inside the new temporary folder, and the caller owns
        // both; `loadFolder` removes that parent after loading.
        return compileModel(package, folder);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        throw;
    }
}

namespace {

// Memory the system refuses (or a backend's budget) is this layer's error, never
// std::bad_alloc.
[[noreturn]] void refusedMemory(const fs::path& path, const std::exception& e) {
    // Exact types are compared, so a subclass of std::bad_alloc other than these two keeps its own
    // message.
    const bool plain = typeid(e) == typeid(std::bad_alloc) || typeid(e) == typeid(std::bad_array_new_length) ||
                       typeid(e) == typeid(std::length_error);
    throw ModelError(ModelError::Kind::memoryBudgetExceeded,
                     path.string() + ": " + (plain ? std::string("the system has not the memory it needs") : std::string(e.what())));
}

}  // namespace

std::shared_ptr<Model> Model::load(const std::filesystem::path& path, const ModelConfiguration& configuration,
                                   const LoadOptions& options) {
    try {
        return loadFolder(path, configuration, options);
    } catch (const std::bad_alloc& e) {
        // std::bad_array_new_length derives from std::bad_alloc, so this handler catches it too;
        // exceptions of other types pass through unchanged.
        refusedMemory(normalised(path), e);
    } catch (const std::length_error& e) {
        refusedMemory(normalised(path), e);
    }
}

std::shared_ptr<Model> Model::loadFolder(const std::filesystem::path& path, const ModelConfiguration& configuration,
                                         const LoadOptions& options) {
    const fs::path folder = normalised(path);
    // A package is loaded only when the options allow compiling it on the fly.
    if (examine(folder) == FolderKind::package) {
        if (!options.acceptPackages) throw ModelError(ModelError::Kind::packageNotCompiled, folder.string());
        const fs::path compiled = compileModel(folder);
        struct Cleanup {
            fs::path folder;
            ~Cleanup() {
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
        } cleanup{compiled.parent_path()};
        auto entry = ModelBackendRegistry::shared().loaderFor(compiled);
        if (!entry) throw ModelError(ModelError::Kind::noBackend, folder.string());
        // The model records the package's path, not the compiled one, so its errors and state
        // origins name the folder the caller gave.
        return std::make_shared<Model>(entry->backend->load(compiled, configuration), configuration, folder,
                                       entry->name);
    }
    auto entry = ModelBackendRegistry::shared().loaderFor(folder);
    if (!entry) throw ModelError(ModelError::Kind::noBackend, folder.string());
    return std::make_shared<Model>(entry->backend->load(folder, configuration), configuration, folder, entry->name);
}

// ---------------------------------------------------------------------------------------
// Model

Model::Model(std::shared_ptr<const LoadedModel> loaded, ModelConfiguration configuration, std::filesystem::path path,
             std::string backendName)
    : loaded_(std::move(loaded)),
      configuration_(std::move(configuration)),
      path_(std::move(path)),
      backendName_(std::move(backendName)) {
    // Every other member reads through `loaded_` without checking it for null.
    if (!loaded_) throw ModelError(ModelError::Kind::corruptModel, "no model loaded from " + path_.string());
}

Model::~Model() = default;

const ModelDescription& Model::description() const { return loaded_->description(); }

State Model::makeState() const {
    const auto& description = loaded_->description();
    if (!description.isStateful()) throw ModelError(ModelError::Kind::statelessModel, path_.string());
    auto impl = std::make_shared<State::Impl>();
    impl->owner = loaded_;
    impl->origin = canonicalFolder(path_);
    impl->backend = backendName_;
    // The buffers are checked against the memory budget before any is allocated.
    const std::size_t budget = memoryBudgetOf(configuration_);
    std::size_t total = 0;
    for (const auto& state : description.states) {
        std::size_t bytes = elementSize(state.arrayConstraint.dataType);
        bool overflow = false;
        for (std::int64_t extent : state.arrayConstraint.shape)
            if (extent >= 1) overflow = overflow || __builtin_mul_overflow(bytes, static_cast<std::size_t>(extent), &bytes);
        if (overflow || __builtin_add_overflow(total, bytes, &total) || total > budget)
            throw ModelError(ModelError::Kind::memoryBudgetExceeded,
                             "state " + state.name + " of " + path_.string() + " does not fit the memory budget of " +
                                 std::to_string(budget) + " bytes");
    }
    for (const auto& state : description.states) {
        Shape shape;
        for (std::int64_t extent : state.arrayConstraint.shape) {
            // A state with any unknown dimension cannot be allocated and is reported as a corrupt
            // model.
            if (extent < 1)
                throw ModelError(ModelError::Kind::corruptModel,
                                 "state " + state.name + " has no fixed shape in " + path_.string());
            shape.push_back(static_cast<std::size_t>(extent));
        }
        // One buffer per state name; a repeated name keeps its first buffer.
        impl->buffers.emplace(state.name, MultiArray(std::move(shape), state.arrayConstraint.dataType));
    }
    return State(std::move(impl));
}

namespace {

std::string describeConstraint(const MultiArrayConstraint& c) {
    auto one = [](const std::vector<std::int64_t>& shape) {
        std::string out = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (i) out += ", ";
            // Unknown extents print as "?", so [1, -1] reads "[1, ?]"; enumerated shapes read like
            // "[1, 3] or [1, 5]".
            out += shape[i] >= 1 ? std::to_string(shape[i]) : std::string("?");
        }
        return out + "]";
    };
    if (c.enumeratedShapes.empty()) return one(c.shape);
    std::string out;
    for (std::size_t i = 0; i < c.enumeratedShapes.size(); ++i) {
        if (i) out += " or ";
        out += one(c.enumeratedShapes[i]);
    }
    return out;
}

// The declared inputs, checked, with multi-arrays converted to their declared types.
FeatureMap prepareInputs(const ModelDescription& description, const FeatureProvider& inputs) {
    // Only declared inputs are collected; any other feature the provider holds never reaches the
    // backend.
    FeatureMap prepared;
    for (const auto& declared : description.inputs) {
        auto value = inputs.featureValue(declared.name);
        // An undefined value counts as absent, so an optional input given as undefined is dropped.
        if (!value || value->isUndefined()) {
            if (!declared.isOptional) throw ModelError(ModelError::Kind::missingInput, declared.name);
            continue;
        }
        // An invalid declared type accepts a value of any type.
        if (declared.type != FeatureType::invalid && value->type() != declared.type)
            throw ModelError(ModelError::Kind::invalidInput, declared.name + " is " + std::string(name(value->type())) +
                                                                 ", expected " + std::string(name(declared.type)));
        if (const MultiArray* array = value->multiArrayValue(); array && declared.multiArrayConstraint) {
            const auto& constraint = *declared.multiArrayConstraint;
            if (!constraint.accepts(array->shape()))
                throw ModelError(ModelError::Kind::invalidInput, declared.name + " has shape " +
                                                                     describeShape(array->shape()) + ", expected " +
                                                                     describeConstraint(constraint));
            // The backend receives arrays already in the declared data type.
            if (array->dataType() != constraint.dataType) value = FeatureValue(array->convertedTo(constraint.dataType));
        }
        prepared.emplace(declared.name, std::move(*value));
    }
    return prepared;
}

// Runs before the prediction, so a bad backing fails without running the model.
void checkBackings(const ModelDescription& description, const PredictionOptions& options) {
    for (const auto& [outputName, backing] : options.outputBackings) {
        const FeatureDescription* declared = description.output(outputName);
        if (!declared) throw ModelError(ModelError::Kind::invalidOutputBacking, "the model has no output " + outputName);
        if (declared->type != FeatureType::multiArray)
            throw ModelError(ModelError::Kind::invalidOutputBacking, outputName + " is not a multi-array output");
        if (declared->multiArrayConstraint && !declared->multiArrayConstraint->accepts(backing.shape()))
            throw ModelError(ModelError::Kind::invalidOutputBacking,
                             outputName + " has shape " + describeShape(backing.shape()) + ", expected " +
                                 describeConstraint(*declared->multiArrayConstraint));
    }
}

// Writes backed outputs into their backings and makes the backings the outputs' values.
void fillBackings(FeatureMap& outputs, const PredictionOptions& options) {
    for (const auto& [outputName, backing] : options.outputBackings) {
        auto it = outputs.find(outputName);
        // Outputs missing here are optional ones; `predictOnce` has already rejected any missing
        // required output.
        if (it == outputs.end()) continue;  // an optional output the model did not produce
        const MultiArray* produced = it->second.multiArrayValue();
        // Both checks run for every backing before anything is written, so a mismatch leaves every
        // backing untouched.
        if (!produced)
            throw ModelError(ModelError::Kind::invalidOutputBacking, outputName + " was not produced as a multi-array");
        if (produced->shape() != backing.shape())
            throw ModelError(ModelError::Kind::invalidOutputBacking,
                             outputName + " was produced with shape " + describeShape(produced->shape()) +
                                 ", the backing has " + describeShape(backing.shape()));
    }
    // Nothing is written before every output that shares storage with a backing of
    // another output has been set aside: all outputs come from the inputs as they were.
    for (auto& [outputName, value] : outputs) {
        const MultiArray* produced = value.multiArrayValue();
        if (!produced) continue;
        for (const auto& [backedName, backing] : options.outputBackings) {
            // Example: if output A is produced in memory that is output B's backing, copying B
            // into its backing would overwrite A, so A is cloned first.
            if (backedName != outputName && produced->overlaps(backing)) {
                value = FeatureValue(produced->clone());
                break;
            }
        }
    }
    for (const auto& [outputName, backing] : options.outputBackings) {
        auto it = outputs.find(outputName);
        if (it == outputs.end()) continue;
        // The backing itself then becomes the output's value, so the caller reads results through
        // the array it supplied.
        backing.copyFrom(*it->second.multiArrayValue());
        it->second = FeatureValue(backing);
    }
}

}  // namespace

void Model::checkForeignState(const State& state) const {
    const auto& impl = state.impl();
    if (!impl) throw ModelError(ModelError::Kind::foreignState, path_.string() + ": the state is empty");
    const auto& owner = impl->owner;
    // Neither `owner_before` ordering holds only for one control block: the state was made by this
    // loaded model, which is still alive.
    if (!owner.owner_before(loaded_) && !loaded_.owner_before(owner) && !owner.expired()) return;
    // Made by another loaded model: fine when it is the same program (another function
    // of the folder, or another load of it) and every state buffer is the one this
    // function declares, so that the run reads and writes exactly the buffers it expects.
    if (impl->backend != backendName_ || impl->origin != canonicalFolder(path_))
        throw ModelError(ModelError::Kind::foreignState,
                         path_.string() + ": the state belongs to " + impl->origin.string());
    const auto& declared = loaded_->description().states;
    for (const auto& d : declared) {
        auto it = impl->buffers.find(d.name);
        if (it == impl->buffers.end())
            throw ModelError(ModelError::Kind::foreignState,
                             path_.string() + ": the state has no buffer " + d.name);
        const MultiArray& buffer = it->second;
        const Shape& shape = buffer.shape();
        const auto& expected = d.arrayConstraint.shape;
        const bool sameShape = shape.size() == expected.size() &&
                               std::equal(shape.begin(), shape.end(), expected.begin(), [](std::size_t a, std::int64_t b) {
                                   // A declared extent below 1 matches no buffer, since buffers
                                   // always have fixed extents.
                                   return b >= 1 && static_cast<std::int64_t>(a) == b;
                               });
        if (!sameShape || buffer.dataType() != d.arrayConstraint.dataType)
            throw ModelError(ModelError::Kind::foreignState,
                             path_.string() + ": state buffer " + d.name + " is " +
                                 std::string(name(buffer.dataType())) + " " + describeShape(shape) +
                                 ", this function declares " + std::string(name(d.arrayConstraint.dataType)) + " " +
                                 describeConstraint(d.arrayConstraint));
    }
    // Every declared buffer was found above, so a count that differs means extra buffers, which
    // are then named.
    if (impl->buffers.size() != declared.size())
        for (const auto& [bufferName, buffer] : impl->buffers)
            if (!loaded_->description().state(bufferName))
                throw ModelError(ModelError::Kind::foreignState,
                                 path_.string() + ": this function declares no state buffer " + bufferName);
}

DictionaryFeatureProvider Model::predict(const FeatureProvider& inputs, const State* state,
                                         const PredictionOptions& options) const {
    try {
        return predictOnce(inputs, state, options);
    } catch (const std::bad_alloc& e) {
        refusedMemory(path_, e);
    } catch (const std::length_error& e) {
        refusedMemory(path_, e);
    }
}

DictionaryFeatureProvider Model::predictOnce(const FeatureProvider& inputs, const State* state,
                                             const PredictionOptions& options) const {
    const ModelDescription& description = loaded_->description();
    if (state) {
        // State problems are reported before input problems, and a stateful model refuses a run
        // without state.
        checkForeignState(*state);
    } else if (description.isStateful()) {
        throw ModelError(ModelError::Kind::stateRequired, path_.string());
    }
    checkBackings(description, options);
    const DictionaryFeatureProvider prepared(prepareInputs(description, inputs));

    // Either the options' token or the surrounding prediction scope can cancel the run.
    const MergedCancellation cancellation(options.cancellation, PredictionCancellationScope::current());
    FeatureMap outputs;
    if (state) {
        std::lock_guard lock(state->impl()->mutex);
        // The state's mutex stays held for the backend's whole run, so `withMultiArray` on this
        // state waits for it.
        outputs = loaded_->predictWithCancellation(prepared, &state->impl()->buffers, cancellation.token);
    } else {
        outputs = loaded_->predictWithCancellation(prepared, nullptr, cancellation.token);
    }
    // Outputs are checked against the model's own description, whatever the backend returns.
    for (const auto& declared : description.outputs) {
        auto it = outputs.find(declared.name);
        if (!declared.isOptional && (it == outputs.end() || it->second.isUndefined()))
            throw ModelError(ModelError::Kind::missingOutput, declared.name);
    }
    fillBackings(outputs, options);
    return DictionaryFeatureProvider(std::move(outputs));
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options) const {
    return predict(inputs, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const State& state,
                                            const PredictionOptions& options) const {
    return predict(inputs, &state, options);
}

std::vector<DictionaryFeatureProvider> Model::predictions(const BatchProvider& batch,
                                                          const PredictionOptions& options) const {
    // Every prediction of a batch would write the same backings, each overwriting the one before.
    if (!options.outputBackings.empty())
        throw ModelError(ModelError::Kind::invalidOptions, "output backings cannot be used with batch predictions");
    std::vector<DictionaryFeatureProvider> results;
    results.reserve(batch.count());
    // Each sample runs on its own, without state, through `predict`, so refused memory maps to
    // ModelError per sample and the first failure stops the batch.
    for (std::size_t i = 0; i < batch.count(); ++i) results.push_back(predict(batch.features(i), nullptr, options));
    return results;
}

}  // namespace platform::ml
