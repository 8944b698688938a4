/*
 * Reads a model package and compiles it into the folder this runtime loads. packageModelFile
 * follows Manifest.json to the serialized model. parseModel decodes its protobuf, and programOf
 * rebuilds the ML Program as ProgramText through blockOf, operationOf, literalOf and
 * declaredTypeOf, with every name and string held in the program's SyntaxStore. compilePackage
 * writes that program as text, copies the weights folder, and writes the description twice: as
 * JSON (metadataJson) and in the compiled container's binary layout (coremlData). Map entries are
 * visited in key order throughout, so repeated compiles give the same output.
 */
#include "Platform/ML/MLProgram/Package.h"

#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/RegularFile.h"

#include "Platform/ML/MLProgram/CoreMLModel.pb.h"
#include "Platform/ML/MLProgram/Half.h"
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/MLProgram/ProgramWriter.h"
#include "Platform/ML/MLProgram/Weights.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::ml::mlprogram {

namespace fs = std::filesystem;

namespace {

// Errors built here all carry kind invalidProgram; writeFile and the weights copy build their own
// ProgramError instead.
ProgramError bad(const std::string& what) { return ProgramError(ProgramError::Kind::invalidProgram, what); }

// A package's manifest names a handful of items.
constexpr platform::FileBound kManifestBound{std::uint64_t{1} << 20, "a package manifest"};
constexpr platform::JsonBounds kManifestJson{16, std::size_t{1} << 16};
// The model specification holds the program (its weights are in a file of their own).
constexpr platform::FileBound kSpecificationBound{kMaxProgramTextBytes, "a model specification"};

std::string readFile(const fs::path& path, const platform::FileBound& bound) {
    // A FileReadError from the bounded read becomes an invalidProgram error carrying its message,
    // so callers see one error type.
    try {
        return platform::readRegularFile(path, bound);
    } catch (const platform::FileReadError& e) {
        throw bad(std::string("cannot read ") + e.what());
    }
}

// "major.minor.patch" as the package format's reader accepts it: three non-negative
// integers, major at most 1, minor 0 under major 1, and patch 0 whenever minor is 0.
bool acceptedVersion(const std::string& v) {
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t end = k < 2 ? v.find('.', at) : v.size();
        // A missing dot or an empty part, as in "1..0" or ".1.0", rejects the string.
        if (end == std::string::npos || end == at) return false;
        const auto [ptr, ec] = std::from_chars(v.data() + at, v.data() + end, parts[k]);
        // from_chars accepts a leading '-' for a signed type, hence the check for negatives.
        // Trailing text such as "0a" fails because ptr stops short of end.
        if (ec != std::errc() || ptr != v.data() + end || parts[k] < 0) return false;
        at = end + 1;
    }
    if (v.find('.', v.rfind('.') + 1) != std::string::npos) return false;
    const auto [major, minor, patch] = parts;
    // For example "1.0.0" and "0.3.2" pass. "1.1.0" fails because minor is above 0 under major 1,
    // "0.0.1" fails because it has a patch with minor 0, and "2.0.0" fails on major.
    if (major > 1 || (major == 1 && minor > 0) || (minor == 0 && patch > 0)) return false;
    return true;
}

// ---- protobuf to program ----------------------------------------------------------------

DType dtypeOf(int code) {
    // A code missing from this table is rejected rather than mapped to a nearby type.
    switch (code) {
    case 1: return DType::boolean;
    case 2: return DType::string;
    case 10: return DType::fp16;
    case 11: return DType::fp32;
    case 12: return DType::fp64;
    case 13: return DType::bf16;
    case 21: return DType::int8;
    case 22: return DType::int16;
    case 23: return DType::int32;
    case 24: return DType::int64;
    case 25: return DType::int4;
    case 31: return DType::uint8;
    case 32: return DType::uint16;
    case 33: return DType::uint32;
    case 34: return DType::uint64;
    case 35: return DType::uint4;
    case 36: return DType::uint2;
    case 37: return DType::uint1;
    case 38: return DType::uint6;
    case 39: return DType::uint3;
    default: throw bad("unknown element type code " + std::to_string(code));
    }
}

TypeDecl declaredTypeOf(const proto::ValueType& v, const std::string& where, int depth = 0) {
    // Nested lists and dictionaries recurse through here; past 100 levels the type is rejected
    // before the stack grows further.
    if (depth > 100) throw bad(where + ": types nest too deeply");
    TypeDecl t;
    const proto::TensorType* tensor = nullptr;
    switch (v.type_case()) {
    case proto::ValueType::kTensorType: tensor = &v.tensortype(); break;
    case proto::ValueType::kStateType:
        // A state is read as the tensor it wraps, with kind state. It then falls through to the
        // tensor handling below the switch.
        if (!v.statetype().wrappedtype().has_tensortype()) throw bad(where + ": a state must wrap a tensor");
        tensor = &v.statetype().wrappedtype().tensortype();
        t.kind = TypeDecl::Kind::state;
        break;
    case proto::ValueType::kListType: {
        // A list keeps its element type (a tensor) and its length.
        const TypeDecl element = declaredTypeOf(v.listtype().type(), where, depth + 1);
        t.kind = TypeDecl::Kind::list;
        // plain records whether the element is a bare tensor rather than a state or a nested
        // composite. The element's dtype and dims are kept on the list itself.
        t.plain = element.kind == TypeDecl::Kind::tensor;
        t.dtype = element.dtype;
        t.dims = element.dims;
        // Without a constant length, the list keeps the length TypeDecl gives by default.
        if (v.listtype().length().has_constant()) {
            // Lengths and dimensions above 2^40 are rejected so that the cast to int64 and later
            // element counts stay in range.
            if (v.listtype().length().constant().size() > (std::uint64_t{1} << 40)) throw bad(where + ": a list is too long");
            t.length = static_cast<std::int64_t>(v.listtype().length().constant().size());
        }
        return t;
    }
    // A tuple keeps only its kind; no element types are read.
    case proto::ValueType::kTupleType: t.kind = TypeDecl::Kind::tuple; return t;
    case proto::ValueType::kDictionaryType: {
        const TypeDecl key = declaredTypeOf(v.dictionarytype().keytype(), where, depth + 1);
        const TypeDecl value = declaredTypeOf(v.dictionarytype().valuetype(), where, depth + 1);
        t.kind = TypeDecl::Kind::dict;
        // dtype holds the key's element type and valueType the value's. plain is true only for
        // scalar tensor keys and values.
        t.dtype = key.dtype;
        t.valueType = value.dtype;
        t.plain = key.kind == TypeDecl::Kind::tensor && key.dims.empty() && value.kind == TypeDecl::Kind::tensor && value.dims.empty();
        return t;
    }
    default: throw bad(where + ": a value has no type");
    }
    t.dtype = dtypeOf(tensor->datatype());
    if (tensor->rank() < 0) throw bad(where + ": a tensor of unknown rank");
    // After this check dims has exactly one entry per declared dimension.
    if (static_cast<std::size_t>(tensor->rank()) != static_cast<std::size_t>(tensor->dimensions_size()))
        throw bad(where + ": a tensor of rank " + std::to_string(tensor->rank()) + " lists " + std::to_string(tensor->dimensions_size()) + " dimensions");
    for (const auto& d : tensor->dimensions()) {
        if (d.has_constant()) {
            if (d.constant().size() > (std::uint64_t{1} << 40)) throw bad(where + ": a dimension is too large");
            t.dims.push_back(static_cast<std::int64_t>(d.constant().size()));
        } else {
            // A dimension without a constant size is recorded as -1, which accepts() treats as
            // matching any extent.
            t.dims.push_back(-1);
        }
    }
    return t;
}

// Gives the element count of a fully known tensor type. Empty dims give 1, a scalar.
std::size_t fixedCount(const TypeDecl& t, const std::string& where) {
    std::size_t n = 1;
    for (auto d : t.dims) {
        if (d < 0) throw bad(where + ": a value with an unknown dimension");
        // Rejects a product above 2^40 before multiplying, so n never overflows: dims [2^20, 2^21]
        // fail at the second. A zero dimension skips the check and makes the count 0.
        if (d && n > (std::size_t{1} << 40) / static_cast<std::size_t>(d)) throw bad(where + ": a value is too large");
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

// Raw little-endian bytes of a tensor value, decoded per element type.
void decodeBytes(const std::string& bytes, Literal& l, const std::string& where) {
    const std::size_t n = fixedCount(l.type, where);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // A nonzero bit width selects the packed path. unpackBits spreads the elements into int32
    // values, signed only for int4.
    const int bits = subByteBits(l.type.dtype);
    if (bits) {
        // Needs at least ceil(n·bits/8) bytes: 5 int4 values need (20 + 7) / 8 = 3. Extra bytes
        // are not rejected here.
        if (bytes.size() < (n * static_cast<std::size_t>(bits) + 7) / 8) throw bad(where + ": packed value holds too few bytes");
        std::vector<std::int32_t> v(n);
        unpackBits(p, n, bits, l.type.dtype == DType::int4, v.data());
        l.numbers.assign(v.begin(), v.end());
        return;
    }
    std::size_t width = 0;
    switch (l.type.dtype) {
    case DType::int8:
    case DType::uint8:
    case DType::boolean: width = 1; break;
    case DType::fp16:
    case DType::bf16:
    case DType::int16:
    case DType::uint16: width = 2; break;
    case DType::fp32:
    case DType::int32:
    case DType::uint32: width = 4; break;
    default: throw bad(where + ": " + std::string(dtypeName(l.type.dtype)) + " values cannot be given as bytes");
    }
    // Unpacked types need exactly n·width bytes: a [2, 3] fp16 value needs 12.
    if (bytes.size() != n * width)
        throw bad(where + ": value holds " + std::to_string(bytes.size()) + " bytes, its type needs " + std::to_string(n * width));
    l.numbers.resize(n);
    for (std::size_t e = 0; e < n; ++e) {
        const unsigned char* q = p + e * width;
        double v = 0;
        switch (l.type.dtype) {
        case DType::int8: v = static_cast<std::int8_t>(q[0]); break;
        case DType::uint8:
        case DType::boolean: v = q[0]; break;
        // 16-bit values are assembled low byte first, so the result does not depend on the host's
        // byte order.
        case DType::fp16: v = fromHalfBits(static_cast<std::uint16_t>(q[0] | q[1] << 8)); break;
        case DType::bf16: {
            // A bf16 is the upper half of an fp32: its two bytes go into bits 16 to 31 and the
            // bits are reinterpreted as a float.
            const std::uint32_t b = static_cast<std::uint32_t>(q[0] | q[1] << 8) << 16;
            float f;
            std::memcpy(&f, &b, 4);
            v = f;
            break;
        }
        case DType::int16: v = static_cast<std::int16_t>(q[0] | q[1] << 8); break;
        case DType::uint16: v = static_cast<std::uint16_t>(q[0] | q[1] << 8); break;
        // The 32-bit cases copy the bytes as they lie, so they follow the host's byte order.
        case DType::fp32: {
            float f;
            std::memcpy(&f, q, 4);
            v = f;
            break;
        }
        case DType::int32: {
            std::int32_t i;
            std::memcpy(&i, q, 4);
            v = i;
            break;
        }
        // Only uint32 reaches this case: the width switch above admits no other unhandled type.
        default: {
            std::uint32_t u;
            std::memcpy(&u, q, 4);
            v = u;
            break;
        }
        }
        l.numbers[e] = v;
    }
}

Literal literalOf(SyntaxStore& store, const proto::Value& v, const std::string& where, int depth = 0) {
    Literal l;
    // The type comes first because it decides how the list, tensor and byte cases below are
    // checked.
    if (!v.has_type()) throw bad(where + ": a value has no type");
    l.type = declaredTypeOf(v.type(), where);
    // A value in a weight file keeps only its file name and offset. materialise reads the data
    // when the program is loaded.
    if (v.has_blobfilevalue()) {
        l.isBlob = true;
        l.blobPath = store.hold(v.blobfilevalue().filename());
        l.blobOffset = v.blobfilevalue().offset();
        return l;
    }
    if (!v.has_immediatevalue()) throw bad(where + ": a value holds nothing");
    // An immediate list is taken only when the declared type is a list. Its elements must be
    // scalars of the list's element type, and their numbers or strings are appended in order.
    if (v.immediatevalue().has_list() && l.type.kind == TypeDecl::Kind::list) {
        // A list of scalars (classifier labels): its elements in order.
        if (depth > 100) throw bad(where + ": values nest too deeply");
        for (const proto::Value& e : v.immediatevalue().list().values()) {
            const Literal one = literalOf(store, e, where, depth + 1);
            if (one.isBlob || one.type.kind != TypeDecl::Kind::tensor || !one.type.dims.empty() || one.type.dtype != l.type.dtype)
                throw bad(where + ": a list value holds an element that is not a " + std::string(dtypeName(l.type.dtype)) + " scalar");
            l.numbers.insert(l.numbers.end(), one.numbers.begin(), one.numbers.end());
            l.strings.insert(l.strings.end(), one.strings.begin(), one.strings.end());
        }
        return l;
    }
    // A value with no tensor, such as a tuple or dict, returns with its type and no data.
    if (!v.immediatevalue().has_tensor()) return l;  // tuples and dicts: read by no op
    if (!l.type.isTensorLike()) throw bad(where + ": a tensor value of another type");
    const proto::TensorValue& t = v.immediatevalue().tensor();
    switch (t.value_case()) {
    case proto::TensorValue::kFloats: l.numbers.assign(t.floats().values().begin(), t.floats().values().end()); break;
    case proto::TensorValue::kDoubles: l.numbers.assign(t.doubles().values().begin(), t.doubles().values().end()); break;
    case proto::TensorValue::kInts: l.numbers.assign(t.ints().values().begin(), t.ints().values().end()); break;
    case proto::TensorValue::kLongInts:
        // int64 values go through double, which is exact only up to 2^53 in magnitude.
        // materialiseList rejects int64 labels beyond that.
        for (auto x : t.longints().values()) l.numbers.push_back(static_cast<double>(x));
        break;
    case proto::TensorValue::kBools:
        for (bool b : t.bools().values()) l.numbers.push_back(b ? 1 : 0);
        break;
    case proto::TensorValue::kStrings:
        for (const std::string& e : t.strings().values()) l.strings.push_back(store.hold(e));
        break;
    case proto::TensorValue::kBytes: decodeBytes(t.bytes().values(), l, where); break;
    // A tensor with no payload set leaves numbers empty. materialise later rejects it unless its
    // type has zero elements.
    default: break;  // an empty tensor
    }
    return l;
}

Param paramOf(SyntaxStore& store, const proto::NamedValueType& n, const std::string& where) {
    Param p;
    p.name = store.hold(n.name());
    // Each type error names the parameter it belongs to.
    if (!n.has_type()) throw bad(where + ": '" + n.name() + "' has no type");
    p.type = declaredTypeOf(n.type(), where + ": '" + n.name() + "'");
    return p;
}

// Map entries in key order, so that the text is the same at every compile.
template <class Map>
std::vector<const typename Map::value_type*> sorted(const Map& map) {
    // Protobuf maps iterate in no set order. Sorting pointers to their entries by key fixes the
    // order without copying entries. The pointers stay valid only while the map lives.
    std::vector<const typename Map::value_type*> out;
    for (const auto& entry : map) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

Block blockOf(SyntaxStore& store, const proto::Block& b, const std::string& where, int depth);

Operation operationOf(SyntaxStore& store, const proto::Operation& o, const std::string& where, int depth) {
    Operation op;
    op.type = store.hold(o.type());
    const std::string at = where + ", op '" + o.type() + "'";
    // Inputs are visited in name order; each argument keeps its bindings in their written order.
    for (const auto* entry : sorted(o.inputs())) {
        Argument a;
        a.name = store.hold(entry->first);
        for (const auto& b : entry->second.arguments()) {
            if (b.binding_case() == proto::Argument::Binding::kName)
                a.bindings.push_back(Binding::named(store.hold(b.name()), 0));
            else if (b.binding_case() == proto::Argument::Binding::kValue)
                a.bindings.push_back(Binding::of(store.hold(literalOf(store, b.value(), at)), 0));
            else
                throw bad(at + ": argument '" + entry->first + "' binds nothing");
        }
        // One binding makes a single value; zero, two or more make a list.
        a.isList = a.bindings.size() != 1;
        op.inputs.push_back(std::move(a));
    }
    for (const auto& out : o.outputs()) op.outputs.push_back(paramOf(store, out, at));
    // Nested blocks of control-flow ops recurse with depth one higher, which blockOf bounds.
    for (const auto& b : o.blocks()) op.blocks.push_back(blockOf(store, b, at, depth + 1));
    // Attributes are sorted too, so their order in the text is stable.
    for (const auto* entry : sorted(o.attributes()))
        op.attributes.emplace_back(store.hold(entry->first), literalOf(store, entry->second, at));
    return op;
}

Block blockOf(SyntaxStore& store, const proto::Block& b, const std::string& where, int depth) {
    // Bounds block nesting at 100 levels, counted across operationOf and blockOf.
    if (depth > 100) throw bad(where + ": blocks nest too deeply");
    Block out;
    for (const auto& in : b.inputs()) out.params.push_back(paramOf(store, in, where));
    for (const auto& op : b.operations()) out.operations.push_back(operationOf(store, op, where, depth));
    // Block outputs are only names here; they are resolved against the definitions when the
    // program is built.
    for (const std::string& name : b.outputs()) out.outputs.push_back(store.hold(name));
    return out;
}

// ---- the description ------------------------------------------------------------------

std::string arrayTypeName(int code) {
    // An unknown code becomes "Invalid" rather than an error, so the description is still written.
    switch (code) {
    case 65552: return "Float16";
    case 65568: return "Float32";
    case 65600: return "Double";
    case 131104: return "Int32";
    case 131080: return "Int8";
    default: return "Invalid";
    }
}

std::string shapeText(const google::protobuf::RepeatedField<std::int64_t>& shape) {
    std::string s = "[";
    // A shape of 1 and 80 gives "[1, 80]"; an empty shape gives "[]".
    for (int i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

nlohmann::json arrayJson(const proto::ArrayFeatureType& a, nlohmann::json f) {
    f["dataType"] = arrayTypeName(a.datatype());
    f["shape"] = shapeText(a.shape());
    const bool flexible = a.has_enumeratedshapes() || a.has_shaperange();
    // Flags in this description are written as the strings "1" and "0".
    f["hasShapeFlexibility"] = flexible ? "1" : "0";
    if (a.has_enumeratedshapes()) {
        nlohmann::json shapes = nlohmann::json::array();
        for (const auto& s : a.enumeratedshapes().shapes()) shapes.push_back(std::vector<std::int64_t>(s.shape().begin(), s.shape().end()));
        // The shape list is dumped to JSON text and stored as a string field, not as a nested
        // array.
        f["enumeratedShapes"] = shapes.dump();
    }
    if (a.has_shaperange()) {
        nlohmann::json ranges = nlohmann::json::array();
        // Each range becomes a [lower, upper] pair, all inside one JSON text.
        for (const auto& r : a.shaperange().sizeranges()) ranges.push_back({static_cast<std::int64_t>(r.lowerbound()), r.upperbound()});
        f["shapeRange"] = ranges.dump();
    }
    return f;
}

nlohmann::json featureJson(const proto::FeatureDescription& d) {
    nlohmann::json f = nlohmann::json::object();
    f["name"] = d.name();
    f["shortDescription"] = d.shortdescription();
    f["isOptional"] = d.type().isoptional() ? "1" : "0";
    const proto::FeatureType& t = d.type();
    // Only multi-arrays and states carry array details. Other kinds record only their type name,
    // and an unset or unlisted kind is written as "Invalid".
    switch (t.Type_case()) {
    case proto::FeatureType::kMultiArrayType: f["type"] = "MultiArray"; return arrayJson(t.multiarraytype(), f);
    case proto::FeatureType::kStateType: f["type"] = "State"; return arrayJson(t.statetype().arraytype(), f);
    case proto::FeatureType::kInt64Type: f["type"] = "Int64"; break;
    case proto::FeatureType::kDoubleType: f["type"] = "Double"; break;
    case proto::FeatureType::kStringType: f["type"] = "String"; break;
    case proto::FeatureType::kImageType: f["type"] = "Image"; break;
    case proto::FeatureType::kDictionaryType: f["type"] = "Dictionary"; break;
    default: f["type"] = "Invalid"; break;
    }
    return f;
}

template <class List>
nlohmann::json schema(const List& features) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : features) out.push_back(featureJson(f));
    return out;
}

nlohmann::json metadataJson(const proto::Model& model) {
    const proto::ModelDescription& d = model.description();
    nlohmann::json m = nlohmann::json::object();
    m["metadataOutputVersion"] = "3.0";
    m["specificationVersion"] = model.specificationversion();
    m["modelType"] = {{"name", "MLModelType_mlProgram"}};
    m["isUpdatable"] = model.isupdatable() ? "1" : "0";
    m["method"] = "predict";
    m["modelParameters"] = nlohmann::json::array();
    m["inputSchema"] = schema(d.input());
    m["outputSchema"] = schema(d.output());
    m["stateSchema"] = schema(d.state());
    nlohmann::json user = nlohmann::json::object();
    // User-defined entries are written in key order, so the file is the same at every compile.
    for (const auto* entry : sorted(d.metadata().userdefined())) user[entry->first] = entry->second;
    m["userDefinedMetadata"] = user;
    // Author, license, description and version appear only when non-empty.
    if (!d.metadata().author().empty()) m["author"] = d.metadata().author();
    if (!d.metadata().license().empty()) m["license"] = d.metadata().license();
    if (!d.metadata().shortdescription().empty()) m["shortDescription"] = d.metadata().shortdescription();
    if (!d.metadata().versionstring().empty()) m["version"] = d.metadata().versionstring();
    // The functions list and the default name appear only when the description lists functions.
    if (d.functions_size()) {
        nlohmann::json fns = nlohmann::json::array();
        for (const auto& f : d.functions())
            fns.push_back({{"name", f.name()}, {"inputSchema", schema(f.input())}, {"outputSchema", schema(f.output())}, {"stateSchema", schema(f.state())}});
        m["functions"] = fns;
        m["defaultFunctionName"] = d.defaultfunctionname();
    }
    // The whole description is one object wrapped in a one-element array.
    return nlohmann::json::array({m});
}

// The compiled container: model-type tag, "generic", the model's format version and the
// serialized description, then the closing tag.
std::string coremlData(const proto::Model& model) {
    std::string out;
    // Integers are appended by copying their bytes, so they come out in the host's byte order.
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    u32(502);
    u32(5);
    // Padding with zeros up to fixed offsets, here and at 0x4B below, puts the fields after them
    // at fixed places in the container.
    out.resize(0x1C, '\0');
    // The tag's length, 7, precedes the tag text.
    u64(7);
    out += "generic";
    u64(static_cast<std::uint64_t>(model.specificationversion()));
    out.resize(0x4B, '\0');
    const std::string description = model.description().SerializeAsString();
    // The serialized description is prefixed by its byte count as a 64-bit integer.
    u64(description.size());
    out += description;
    u32(502);
    out.append(12, '\0');
    return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // trunc replaces an existing file. A failed open, write or close leaves the stream failed,
    // which the check after close catches.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw ProgramError(ProgramError::Kind::invalidProgram, "cannot write " + path.string());
}

proto::Model parseModel(const std::string& bytes) {
    proto::Model model;
    if (!model.ParseFromString(bytes)) throw bad("model.mlmodel is not a serialized model");
    // A model that parses but holds another kind of model is rejected.
    if (!model.has_mlprogram()) throw bad("the model is not an ML Program");
    return model;
}

}  // namespace

fs::path packageModelFile(const fs::path& package) {
    // The manifest is read through its size bound before any parsing.
    const std::string text = readFile(package / "Manifest.json", kManifestBound);
    nlohmann::json m;
    try {
        m = platform::parseBoundedJson(text, kManifestJson);
    } catch (const platform::JsonBoundsError& e) {
        // A bounds error is reported with its message. A plain JSON parse error leaves m null,
        // which the object check below rejects.
        throw bad((package / "Manifest.json").string() + " is not a package manifest: " + e.what());
    } catch (const nlohmann::json::exception&) {
    }
    if (!m.is_object()) throw bad("Manifest.json is not a JSON object");
    const auto version = m.find("fileFormatVersion");
    if (version == m.end() || !version->is_string()) throw bad("Manifest.json has no fileFormatVersion");
    if (!acceptedVersion(version->get<std::string>()))
        throw bad("Manifest.json has fileFormatVersion \"" + version->get<std::string>() + "\", which this reader does not accept");
    const auto root = m.find("rootModelIdentifier");
    const auto items = m.find("itemInfoEntries");
    if (root == m.end() || !root->is_string() || items == m.end() || !items->is_object())
        throw bad("Manifest.json names no root model item");
    // The root identifier names the entry in itemInfoEntries whose "path" locates the model.
    const auto item = items->find(root->get<std::string>());
    if (item == items->end() || !item->is_object() || !item->contains("path") || !(*item)["path"].is_string())
        throw bad("Manifest.json has no entry for its root model item");
    const fs::path relative = (*item)["path"].get<std::string>();
    // The path must be non-empty, relative and free of ".." parts, so the result stays under the
    // package's Data folder. "a/model.mlmodel" passes; "../x" and "/x" fail.
    if (relative.empty() || relative.is_absolute())
        throw bad("the root model item's path is not inside the package");
    for (const auto& part : relative)
        if (part == "..") throw bad("the root model item's path is not inside the package");
    return package / "Data" / relative;
}

bool isProgramPackage(const fs::path& package) {
    // Only ProgramError is caught, so a missing or malformed manifest reads as false.
    try {
        const fs::path file = packageModelFile(package);
        std::error_code ec;
        // The error_code form does not throw, so a missing file gives false.
        if (!fs::is_regular_file(file, ec)) return false;
        proto::Model model;
        // A file that does not parse, or holds another kind of model, is false too.
        return model.ParseFromString(readFile(file, kSpecificationBound)) && model.has_mlprogram();
    } catch (const ProgramError&) {
        return false;
    }
}

namespace {

ProgramText programOf(const proto::Model& model) {
    ProgramText p;
    SyntaxStore& store = *p.store;
    // The program's version number is stored as text.
    p.version = store.hold(std::to_string(model.mlprogram().version()));
    // Functions are visited in name order, so the text is the same at every compile.
    for (const auto* entry : sorted(model.mlprogram().functions())) {
        const proto::Function& pf = entry->second;
        Function f;
        f.name = store.hold(entry->first);
        const std::string where = "function '" + entry->first + "'";
        // "CoreML5" is ios15, "CoreML8" ios18.
        const std::string& opset = pf.opset();
        int number = 0;
        // The opset must be "CoreML" followed by nothing but a number from 5 to 20. "CoreML" alone
        // parses nothing, leaves number at 0 and fails, as do "CoreML7a" and "CoreML21".
        if (opset.rfind("CoreML", 0) != 0 ||
            std::from_chars(opset.data() + 6, opset.data() + opset.size(), number).ptr != opset.data() + opset.size() || number < 5 || number > 20)
            throw bad(where + ": unknown opset '" + opset + "'");
        // Adding 10 maps the accepted numbers 5 to 20 onto opset versions 15 to 30, which the
        // build compares with each op's sinceOpset.
        f.opsetVersion = number + 10;
        f.opset = store.hold("ios" + std::to_string(f.opsetVersion));
        for (const auto& in : pf.inputs()) f.params.push_back(paramOf(store, in, where));
        // The body is the block specialization keyed by the opset string itself.
        const auto body = pf.block_specializations().find(opset);
        if (body == pf.block_specializations().end()) throw bad(where + ": no block for opset '" + opset + "'");
        f.body = blockOf(store, body->second, where, 0);
        p.functions.push_back(std::move(f));
    }
    if (p.functions.empty()) throw bad("the program has no functions");
    return p;
}

}  // namespace

// Parses and converts in memory; nothing is written to disk.
ProgramText programFromModel(const std::string& serializedModel) { return programOf(parseModel(serializedModel)); }

void compilePackage(const fs::path& package, const fs::path& destination) {
    const fs::path modelFile = packageModelFile(package);
    const proto::Model model = parseModel(readFile(modelFile, kSpecificationBound));
    // The program is converted and its text parsed back before anything is written. A program that
    // fails either step leaves the destination untouched.
    const std::string text = programText(programOf(model));
    (void)parseProgram(text);  // what is written reads back

    std::error_code ec;
    // Existing directories are accepted; a failure comes back through ec.
    fs::create_directories(destination, ec);
    if (ec) throw bad("cannot create " + destination.string() + ": " + ec.message());
    writeFile(destination / "model.mil", text);
    // Weights are looked up beside the model file, not at the package root, and copied as they
    // are, so the blob offsets in the text still hold.
    const fs::path weights = modelFile.parent_path() / "weights";
    // A model with no weights folder simply gets none copied; is_directory with ec does not throw.
    if (fs::is_directory(weights, ec)) {
        fs::copy(weights, destination / "weights", fs::copy_options::recursive, ec);
        if (ec) throw ProgramError(ProgramError::Kind::weights, "cannot copy " + weights.string() + ": " + ec.message());
    }
    // metadata.json is pretty-printed with two-space indents.
    writeFile(destination / "metadata.json", metadataJson(model).dump(2));
    writeFile(destination / "coremldata.bin", coremlData(model));
}

}  // namespace platform::ml::mlprogram
