#include "Platform/ML/MLProgramBackend.h"

#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/RegularFile.h"

#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Package.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/ModelError.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace platform::ml {

namespace fs = std::filesystem;
namespace mp = mlprogram;

namespace {

// The multi-array element type of a feature. int8 tensors travel as int8; other integer
// and bool tensors at the I/O (which converters avoid) travel as int32.
MultiArrayDataType arrayTypeOf(mp::DType t) {
    switch (t) {
    case mp::DType::fp16: return MultiArrayDataType::float16;
    case mp::DType::fp32:
    case mp::DType::bf16: return MultiArrayDataType::float32;
    case mp::DType::fp64: return MultiArrayDataType::float64;
    case mp::DType::int8: return MultiArrayDataType::int8;
    default: return MultiArrayDataType::int32;
    }
}

// Description shapes: unknown dimensions are 0 ("any"), and a scalar is [1].
std::vector<std::int64_t> describedShape(const mp::Dims& dims) {
    if (dims.empty()) return {1};
    std::vector<std::int64_t> out;
    for (auto d : dims) out.push_back(d < 0 ? 0 : d);
    return out;
}

std::string text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Metadata {
    nlohmann::json root;  // the one object of the array, or null
    std::optional<std::string> defaultFunction;
};

// A model's description: its features' schemas, op counts and a few names (some
// kilobytes; copies per function in a model of several).
constexpr FileBound kMetadataBound{std::uint64_t{4} << 20, "a model description"};
constexpr JsonBounds kMetadataJson{64, std::size_t{1} << 18};

Metadata readMetadata(const fs::path& folder) {
    Metadata m;
    std::string bytes;
    try {
        RegularFile file = RegularFile::openIfPresent(folder / "metadata.json");
        if (!file.isOpen()) return m;
        bytes = file.readAll(kMetadataBound);
    } catch (const FileReadError& e) {
        throw ModelError(ModelError::Kind::corruptModel, e.what());
    }
    nlohmann::json all;
    try {
        all = parseBoundedJson(bytes, kMetadataJson);
    } catch (const JsonBoundsError& e) {
        throw ModelError(ModelError::Kind::corruptModel,
                         "metadata.json is not a model description in " + folder.string() + ": " + e.what());
    } catch (const nlohmann::json::exception&) {
        throw ModelError(ModelError::Kind::corruptModel, "metadata.json is not JSON in " + folder.string());
    }
    if (all.is_array() && !all.empty() && all[0].is_object()) m.root = all[0];
    else if (all.is_object()) m.root = all;
    if (m.root.is_object()) {
        const std::string name = text(m.root, "defaultFunctionName");
        if (!name.empty()) m.defaultFunction = name;
    }
    return m;
}

// The schema entry of a feature in metadata.json (per function when the model has several).
const nlohmann::json* schemaEntry(const Metadata& m, const std::string& function, const char* schema, const std::string& name) {
    const nlohmann::json* object = &m.root;
    if (!object->is_object()) return nullptr;
    if (auto fns = object->find("functions"); fns != object->end() && fns->is_array())
        for (const auto& f : *fns)
            if (f.is_object() && text(f, "name") == function) object = &f;
    auto list = object->find(schema);
    if (list == object->end() || !list->is_array()) return nullptr;
    for (const auto& entry : *list)
        if (entry.is_object() && text(entry, "name") == name) return &entry;
    return nullptr;
}

// Elements worth a thread of their own when converting between halves and floats.
constexpr std::size_t kConvertedPerThread = std::size_t{1} << 14;

class LoadedProgram final : public LoadedModel {
public:
    LoadedProgram(std::shared_ptr<const mp::Program> program, ModelDescription description, int threads)
        : program_(std::move(program)), description_(std::move(description)), threads_(threads) {}

    const ModelDescription& description() const override { return description_; }

    FeatureMap predict(const FeatureProvider& inputs, const StateBuffers* state) const override {
        return predictWithCancellation(inputs, state, {});
    }

    FeatureMap predictWithCancellation(const FeatureProvider& inputs, const StateBuffers* state,
                                       const std::stop_token& cancellation) const override {
        // The conversions in and out are split among the prediction's threads too: the
        // input's storage was last read by every thread of the previous prediction, and
        // one thread writing it alone waits on each of their caches in turn.
        const mp::kernels::ThreadScope threads(threads_);
        mp::TensorMap given;
        std::vector<MultiArray> held;  // arrays whose storage the run borrows
        struct Lease {
            const LoadedProgram& model;
            std::vector<mp::Tensor> taken;  // converted inputs' storage, given back after the run
            ~Lease() { model.giveBack(std::move(taken)); }
        } lease{*this, {}};
        for (const auto& f : program_->signature().inputs) {
            auto value = inputs.featureValue(f.name);
            const MultiArray* array = value ? value->multiArrayValue() : nullptr;
            if (!array) throw ModelError(ModelError::Kind::missingInput, f.name);
            given.emplace(f.name, toTensor(*array, f.name, f.type, held, &lease.taken));
        }
        mp::TensorMap states;
        std::vector<std::pair<MultiArray, mp::Tensor>> writeBack;
        for (const auto& s : program_->signature().states) {
            auto it = state ? state->find(s.name) : StateBuffers::const_iterator();
            if (!state || it == state->end()) throw ModelError(ModelError::Kind::unknownStateBuffer, s.name);
            mp::Tensor t = toTensor(it->second, s.name, s.type, held);
            if (it->second.dataType() != MultiArrayDataType::float32 || !it->second.isContiguous())
                writeBack.emplace_back(it->second, t);
            states.emplace(s.name, t);
        }
        mp::TensorMap produced;
        try {
            produced = program_->run(given, states, cancellation, mp::Program::HalfResults::asHalves);
        } catch (const mp::ProgramError& e) {
            throw ModelError(e.kind() == mp::ProgramError::Kind::invalidInput ? ModelError::Kind::invalidInput
                             : e.kind() == mp::ProgramError::Kind::memory     ? ModelError::Kind::memoryBudgetExceeded
                                                                              : ModelError::Kind::predictionFailed,
                             e.what());
        }
        for (auto& [array, t] : writeBack) fromTensor(t, array);
        FeatureMap out;
        for (const auto& f : program_->signature().outputs) {
            const mp::Tensor& t = produced.at(f.name);
            if (auto value = classifierValue(t)) {
                out.emplace(f.name, std::move(*value));
                continue;
            }
            Shape shape(t.shape.begin(), t.shape.end());
            if (shape.empty()) shape.push_back(1);
            const MultiArrayDataType type = arrayTypeOf(f.type.dtype);
            if (type == MultiArrayDataType::float32 || type == MultiArrayDataType::int32) {
                // The run's own storage becomes the array's.
                auto keep = std::make_shared<std::shared_ptr<void>>(t.keep);
                out.emplace(f.name, FeatureValue(MultiArray(t.data, shape, type, rowMajorStrides(shape),
                                                            [keep](void*) { keep->reset(); })));
            } else if (type == MultiArrayDataType::float16 && t.halves) {
                // The run's halves become the array's.
                auto keep = std::make_shared<std::shared_ptr<void>>(t.keep);
                out.emplace(f.name, FeatureValue(MultiArray(const_cast<std::uint16_t*>(t.halves), shape, type, rowMajorStrides(shape),
                                                            [keep](void*) { keep->reset(); })));
            } else if (type == MultiArrayDataType::float16) {
                MultiArray array(shape, type);
                const float* from = t.f();
                auto* to = static_cast<std::uint16_t*>(array.dataPointer());
                mp::kernels::forRanges(t.count(), kConvertedPerThread, [from, to](std::size_t first, std::size_t last) {
                    convertFloat32ToFloat16(from + first, to + first, last - first);
                });
                out.emplace(f.name, FeatureValue(array));
            } else {
                MultiArray array(shape, type);
                fromTensor(t, array);
                out.emplace(f.name, FeatureValue(array));
            }
        }
        return out;
    }

private:
    // A classifier's results: the label (int64 or string) and the probability of every
    // label. Other scalars of those types (which converters do not leave at the I/O)
    // become the same kinds of feature.
    static std::optional<FeatureValue> classifierValue(const mp::Tensor& t) {
        if (t.isDict()) {
            const mp::Dictionary& d = *t.dict;
            if (d.keyType == mp::DType::string) {
                StringDictionary out;
                for (std::size_t k = 0; k < d.stringKeys.size(); ++k) out[d.stringKeys[k]] = d.values[k];
                return FeatureValue::fromDictionary(std::move(out));
            }
            Int64Dictionary out;
            for (std::size_t k = 0; k < d.intKeys.size(); ++k) out[d.intKeys[k]] = d.values[k];
            return FeatureValue::fromDictionary(std::move(out));
        }
        if (t.dtype == mp::DType::string && t.count() == 1) return FeatureValue::fromString(t.string(0));
        if (t.dtype == mp::DType::int64 && t.count() == 1) {
            if (t.isLabel() && t.dict->chosen < t.dict->intKeys.size()) return FeatureValue::fromInt64(t.dict->intKeys[t.dict->chosen]);
            return FeatureValue::fromInt64(static_cast<std::int64_t>(t.number(0)));
        }
        return std::nullopt;
    }

    // Storage of inputs converted from halves, kept from one prediction to the next: a
    // decoder step's cached keys and values are tens of megabytes, which new storage at
    // every step would take page by page from the system (the step ran no faster on 4
    // threads than on 1 for it). A conversion takes the smallest spare that is large
    // enough; when none is, the largest of the smaller ones goes, so no more are kept than
    // inputs were ever converted at once, however the shapes vary.
    mutable std::mutex spareMutex_;
    mutable std::vector<mp::Tensor> spare_;  // single-precision storage, its count its size

    mp::Tensor takeSpare(std::size_t count) const {
        mp::Tensor outgrown;  // (freed after unlocking)
        {
            std::lock_guard lock(spareMutex_);
            auto best = spare_.end(), largest = spare_.end();
            for (auto it = spare_.begin(); it != spare_.end(); ++it) {
                if (it->count() >= count && (best == spare_.end() || it->count() < best->count())) best = it;
                if (largest == spare_.end() || it->count() > largest->count()) largest = it;
            }
            if (best != spare_.end()) {
                mp::Tensor t = std::move(*best);
                spare_.erase(best);
                return t;
            }
            if (largest != spare_.end()) {
                outgrown = std::move(*largest);
                spare_.erase(largest);
            }
        }
        outgrown = {};
        return mp::Tensor::allocate(mp::DType::fp32, {count});
    }
    void giveBack(std::vector<mp::Tensor> taken) const {
        if (taken.empty()) return;
        std::lock_guard lock(spareMutex_);
        for (auto& t : taken) spare_.push_back(std::move(t));
    }

    // The array as interpreter storage: borrowed when it is float32 or int32 and
    // contiguous, or float16 and contiguous for an input the program reads as halves
    // (`taken` given: a function input), else converted into storage of its own (a spare
    // one when `taken` collects what the call takes).
    mp::Tensor toTensor(const MultiArray& array, const std::string& name, const mp::TensorType& type, std::vector<MultiArray>& held,
                        std::vector<mp::Tensor>* taken = nullptr) const {
        mp::Tensor t;
        t.dtype = type.dtype;
        if (!(type.dims.empty() && array.shape() == Shape{1})) t.shape.assign(array.shape().begin(), array.shape().end());
        const bool wantFloat = mp::storageOf(type.dtype) == mp::Storage::f32;
        const MultiArrayDataType direct = wantFloat ? MultiArrayDataType::float32 : MultiArrayDataType::int32;
        if (array.dataType() == direct && array.isContiguous() && array.count()) {
            held.push_back(array);
            t.data = array.dataPointer();
            return t;
        }
        if (taken && type.dtype == mp::DType::fp16 && array.dataType() == MultiArrayDataType::float16 && array.isContiguous() && array.count() &&
            !type.isList() && program_->readsAsHalves(name)) {
            // Read where it lies, as halves (a decoder step's caches: no conversion, no
            // storage of the run's own).
            held.push_back(array);
            t.halves = static_cast<const std::uint16_t*>(array.dataPointer());
            return t;
        }
        if (wantFloat && array.dataType() == MultiArrayDataType::float16 && array.isContiguous() && array.count()) {
            // One pass, straight into the run's storage.
            mp::Tensor own;
            if (taken) {
                taken->push_back(takeSpare(array.count()));
                own = taken->back();
                own.dtype = type.dtype;
                own.shape = t.shape;
            } else {
                own = mp::Tensor::allocate(type.dtype, t.shape);
            }
            const auto* from = static_cast<const std::uint16_t*>(array.dataPointer());
            float* to = own.f();
            mp::kernels::forRanges(array.count(), kConvertedPerThread, [from, to](std::size_t first, std::size_t last) {
                convertFloat16ToFloat32(from + first, to + first, last - first);
            });
            return own;
        }
        mp::Tensor own = mp::Tensor::make(type.dtype, t.shape);
        if (array.count()) {
            if (wantFloat) {
                const auto values = array.toVector<float>();
                std::copy(values.begin(), values.end(), own.f());
            } else {
                const auto values = array.toVector<std::int32_t>();
                std::copy(values.begin(), values.end(), own.i());
            }
        }
        return own;
    }

    static void fromTensor(const mp::Tensor& t, const MultiArray& array) {
        const std::size_t n = t.count();
        if (mp::storageOf(t.dtype) == mp::Storage::f32) {
            array.assign(std::span<const float>(t.f(), n));
        } else {
            array.assign(std::span<const std::int32_t>(t.i(), n));
        }
    }

    std::shared_ptr<const mp::Program> program_;
    ModelDescription description_;
    int threads_ = 0;
};

// A classifier's outputs: a label scalar (int64 or string) and a dictionary of
// probabilities by label.
std::optional<FeatureDescription> classifierFeature(const mp::Feature& f) {
    FeatureDescription d;
    d.name = f.name;
    if (f.type.isDict()) {
        d.type = FeatureType::dictionary;
        d.dictionaryKeyType = f.type.dtype == mp::DType::int64 ? FeatureType::int64 : FeatureType::string;
        return d;
    }
    if (!f.type.dims.empty() || (f.type.dtype != mp::DType::string && f.type.dtype != mp::DType::int64)) return std::nullopt;
    d.type = f.type.dtype == mp::DType::int64 ? FeatureType::int64 : FeatureType::string;
    return d;
}

FeatureDescription featureOf(const mp::Feature& f, const nlohmann::json* schema) {
    FeatureDescription d = multiArrayFeature(f.name, describedShape(f.type.dims), arrayTypeOf(f.type.dtype));
    if (schema) {
        d.isOptional = text(*schema, "isOptional") == "1";
        // Enumerated shapes as a JSON list of shapes where the file gives them so.
        if (auto it = schema->find("enumeratedShapes"); it != schema->end()) {
            nlohmann::json shapes = *it;
            if (it->is_string()) {
                try {
                    shapes = parseBoundedJson(it->get_ref<const std::string&>(), kMetadataJson);
                } catch (const nlohmann::json::exception&) {
                    shapes = nullptr;  // no shapes to read
                }
            }
            if (shapes.is_array())
                for (const auto& s : shapes) {
                    std::vector<std::int64_t> one;
                    if (!s.is_array()) continue;
                    for (const auto& v : s)
                        if (v.is_number_integer()) one.push_back(v.get<std::int64_t>());
                    if (one.size() == f.type.dims.size()) d.multiArrayConstraint->enumeratedShapes.push_back(one);
                }
        }
    }
    return d;
}

}  // namespace

bool MLProgramBackend::canLoad(const fs::path& folder) const {
    // Anything named "model.mil" makes the folder a program's; the load says what is
    // wrong with one that is no regular file.
    std::error_code ec;
    return fs::exists(fs::symlink_status(folder / "model.mil", ec));
}

std::shared_ptr<const LoadedModel> MLProgramBackend::load(const fs::path& folder,
                                                          const ModelConfiguration& configuration) const {
    const Metadata metadata = readMetadata(folder);
    const std::optional<std::string> function = configuration.functionName ? configuration.functionName : metadata.defaultFunction;
    std::shared_ptr<const mp::Program> program;
    try {
        program = mp::Program::load(folder, function, configuration.memoryBudget);
    } catch (const mp::ProgramError& e) {
        if (e.kind() == mp::ProgramError::Kind::unknownFunction)
            throw ModelError(ModelError::Kind::functionNotFound, function.value_or("main"));
        if (e.kind() == mp::ProgramError::Kind::memory)
            throw ModelError(ModelError::Kind::memoryBudgetExceeded, folder.filename().string() + ": " + e.what());
        throw ModelError(ModelError::Kind::corruptModel, folder.filename().string() + ": " + e.what());
    }
    const mp::Signature& sig = program->signature();
    ModelDescription d;
    for (const auto& f : sig.inputs) d.inputs.push_back(featureOf(f, schemaEntry(metadata, sig.function, "inputSchema", f.name)));
    for (const auto& f : sig.outputs) {
        auto classifier = classifierFeature(f);
        d.outputs.push_back(classifier ? std::move(*classifier) : featureOf(f, nullptr));
    }
    for (const auto& s : sig.states) {
        StateDescription state;
        state.name = s.name;
        state.arrayConstraint.shape = describedShape(s.type.dims);
        state.arrayConstraint.dataType = arrayTypeOf(s.type.dtype);
        d.states.push_back(std::move(state));
    }
    if (metadata.root.is_object()) {
        d.metadata.author = text(metadata.root, "author");
        d.metadata.license = text(metadata.root, "license");
        d.metadata.description = text(metadata.root, "shortDescription");
        d.metadata.version = text(metadata.root, "version");
        if (auto it = metadata.root.find("userDefinedMetadata"); it != metadata.root.end() && it->is_object())
            for (const auto& [key, value] : it->items())
                if (value.is_string()) d.metadata.creatorDefined[key] = value.get<std::string>();
    }
    return std::make_shared<LoadedProgram>(std::move(program), std::move(d), configuration.threadCount);
}

bool MLProgramBackend::canCompile(const fs::path& package) const { return mp::isProgramPackage(package); }

void MLProgramBackend::compile(const fs::path& package, const fs::path& destination) const {
    try {
        mp::compilePackage(package, destination);
    } catch (const mp::ProgramError& e) {
        throw ModelError(ModelError::Kind::compileFailed, package.filename().string() + ": " + e.what());
    }
}

}  // namespace platform::ml
