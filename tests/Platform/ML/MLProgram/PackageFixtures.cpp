/*
 * Builds Model Package pieces for tests from program text. programMessage parses the text with
 * parseProgram and walks its functions, blocks, operations and literals into proto messages
 * through the helpers below; block and operation call each other for nested blocks. Each literal
 * goes into the tensor field its element type selects, and byte-sized and sub-byte types are
 * packed into one bytes string. arrayFeature builds a multi-array feature description.
 * writePackage lays out the manifest, the serialized model and an optional copy of the weight file
 * on disk.
 */
#include "tests/Platform/ML/MLProgram/PackageFixtures.h"

#include "Platform/ML/MLProgram/Half.h"

#include <cstring>
#include <fstream>

namespace platform::ml::mlprogram::testing {

namespace fs = std::filesystem;

namespace {

// Maps each DType to the integer code written into TensorType's datatype field; the final return 0
// is reached only for a value outside the listed enumerators.
int codeOf(DType t) {
    switch (t) {
    case DType::boolean: return 1;
    case DType::string: return 2;
    case DType::fp16: return 10;
    case DType::fp32: return 11;
    case DType::fp64: return 12;
    case DType::bf16: return 13;
    case DType::int8: return 21;
    case DType::int16: return 22;
    case DType::int32: return 23;
    case DType::int64: return 24;
    case DType::int4: return 25;
    case DType::uint8: return 31;
    case DType::uint16: return 32;
    case DType::uint32: return 33;
    case DType::uint64: return 34;
    case DType::uint4: return 35;
    case DType::uint2: return 36;
    case DType::uint1: return 37;
    case DType::uint6: return 38;
    case DType::uint3: return 39;
    }
    return 0;
}

// Writes the element type, the rank and one dimension per entry of dims; a negative entry becomes
// an unknown, non-variadic dimension, so {1, -1, 4} gives rank 3 with the middle dimension
// unknown. An empty dims gives a rank-0 type, which the dictionary key and value use.
void setTensorType(proto::TensorType* tensor, DType dtype, const Dims& dims) {
    tensor->set_datatype(codeOf(dtype));
    tensor->set_rank(static_cast<std::int64_t>(dims.size()));
    for (auto d : dims) {
        auto* dim = tensor->add_dimensions();
        if (d < 0) dim->mutable_unknown()->set_variadic(false);
        else dim->mutable_constant()->set_size(static_cast<std::uint64_t>(d));
    }
}

// Picks the proto layout from the declaration's kind: a list wraps a tensor element type plus a
// length, a dictionary takes dtype as its key and valueType as its value, a state wraps a tensor,
// and every other kind is a plain tensor type.
proto::ValueType valueType(const TypeDecl& t) {
    proto::ValueType v;
    if (t.kind == TypeDecl::Kind::list) {
        setTensorType(v.mutable_listtype()->mutable_type()->mutable_tensortype(), t.dtype, t.dims);
        // A non-negative length is written as a fixed list size; a negative one marks the length
        // as unknown.
        if (t.length >= 0) v.mutable_listtype()->mutable_length()->mutable_constant()->set_size(static_cast<std::uint64_t>(t.length));
        else v.mutable_listtype()->mutable_length()->mutable_unknown()->set_variadic(false);
        return v;
    }
    if (t.kind == TypeDecl::Kind::dict) {
        setTensorType(v.mutable_dictionarytype()->mutable_keytype()->mutable_tensortype(), t.dtype, {});
        setTensorType(v.mutable_dictionarytype()->mutable_valuetype()->mutable_tensortype(), t.valueType, {});
        return v;
    }
    // A state nests its tensor type inside the wrapped type, so the same setTensorType call can
    // fill either place.
    proto::TensorType* tensor = t.kind == TypeDecl::Kind::state ? v.mutable_statetype()->mutable_wrappedtype()->mutable_tensortype()
                                                                 : v.mutable_tensortype();
    setTensorType(tensor, t.dtype, t.dims);
    return v;
}

// Converts a literal into a proto Value that carries its own type: a blob literal becomes a file
// reference, a list recurses once per element, and anything else becomes one immediate tensor.
proto::Value value(const Literal& l) {
    proto::Value v;
    *v.mutable_type() = valueType(l.type);
    // A blob literal carries only the file name and byte offset; its numbers and strings are not
    // written.
    if (l.isBlob) {
        v.mutable_blobfilevalue()->set_filename(std::string(l.blobPath));
        v.mutable_blobfilevalue()->set_offset(l.blobOffset);
        return v;
    }
    if (l.type.kind == TypeDecl::Kind::list) {
        // A list of scalars: one rank-0 tensor value per element.
        const std::size_t n = l.type.dtype == DType::string ? l.strings.size() : l.numbers.size();
        for (std::size_t e = 0; e < n; ++e) {
            // Each element becomes its own Literal with only the dtype copied, so its type takes
            // TypeDecl's default kind and dims, and the recursive call turns it into one immediate
            // value.
            Literal one;
            one.type.dtype = l.type.dtype;
            if (l.type.dtype == DType::string) one.strings = {l.strings[e]};
            else one.numbers = {l.numbers[e]};
            *v.mutable_immediatevalue()->mutable_list()->add_values() = value(one);
        }
        return v;
    }
    proto::TensorValue* t = v.mutable_immediatevalue()->mutable_tensor();
    const DType d = l.type.dtype;
    // Nonzero only for packed sub-byte types, where it gives the bits per element; it selects the
    // bit-packing branch below.
    const int bits = subByteBits(d);
    if (d == DType::string) {
        for (const auto& s : l.strings) t->mutable_strings()->add_values(std::string(s));
    } else if (d == DType::fp32) {
        for (double x : l.numbers) t->mutable_floats()->add_values(static_cast<float>(x));
    } else if (d == DType::fp64) {
        for (double x : l.numbers) t->mutable_doubles()->add_values(x);
    } else if (d == DType::boolean) {
        for (double x : l.numbers) t->mutable_bools()->add_values(x != 0);
    } else if (d == DType::int32 || d == DType::int16 || d == DType::uint16) {
        for (double x : l.numbers) t->mutable_ints()->add_values(static_cast<std::int32_t>(x));
    } else if (d == DType::int64 || d == DType::uint64) {
        for (double x : l.numbers) t->mutable_longints()->add_values(static_cast<std::int64_t>(x));
    } else {
        // Every other type is serialized into the bytes field, either bit-packed or as a fixed
        // number of bytes per element.
        std::string bytes;
        if (bits) {
            // The size rounds the total bit count up to whole bytes: 5 int4 elements take
            // (5*4+7)/8 = 3 bytes, and the last half byte stays zero.
            bytes.assign((l.numbers.size() * static_cast<std::size_t>(bits) + 7) / 8, '\0');
            for (std::size_t e = 0; e < l.numbers.size(); ++e) {
                // Casting through int32 first keeps the two's-complement low bits of negative
                // values, so -8 stored as int4 masks to 0b1000 = 8.
                const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(l.numbers[e])) & ((1u << bits) - 1u);
                for (int b = 0; b < bits; ++b)
                    if (u >> b & 1u) {
                        // Bits go least significant first, one element after another: bit b of
                        // element e lands at bit e*bits+b, so element 1 of a uint3 tensor starts
                        // at bit 3 of byte 0.
                        const std::size_t at = e * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                        bytes[at / 8] = static_cast<char>(static_cast<unsigned char>(bytes[at / 8]) | (1u << (at % 8)));
                    }
            }
        } else {
            for (double x : l.numbers) {
                if (d == DType::fp16) {
                    // fp16 is stored as its half-precision bit pattern, low byte first.
                    const std::uint16_t h = toHalfBits(static_cast<float>(x));
                    bytes.push_back(static_cast<char>(h & 0xFF));
                    bytes.push_back(static_cast<char>(h >> 8));
                } else if (d == DType::uint32) {
                    const auto u = static_cast<std::uint32_t>(x);
                    // uint32 values are copied as the four bytes of their in-memory representation
                    // on this machine.
                    bytes.append(reinterpret_cast<const char*>(&u), 4);
                } else {
                    // The remaining single-byte types keep only the low byte of the value
                    // truncated to int32.
                    bytes.push_back(static_cast<char>(static_cast<std::int32_t>(x)));
                }
            }
        }
        t->mutable_bytes()->set_values(bytes);
    }
    return v;
}

proto::NamedValueType named(const Param& p) {
    proto::NamedValueType n;
    n.set_name(std::string(p.name));
    *n.mutable_type() = valueType(p.type);
    return n;
}

// Declared ahead of its definition because operations hold nested blocks and blocks hold
// operations, so the two converters call each other.
proto::Block block(const Block& b);

proto::Operation operation(const Operation& op) {
    proto::Operation o;
    o.set_type(std::string(op.type));
    for (const Argument& a : op.inputs) {
        // operator[] creates the argument entry under the input's name; its bindings are appended
        // in order, each as a name reference or an inline value.
        proto::Argument& arg = (*o.mutable_inputs())[std::string(a.name)];
        for (const Binding& b : a.bindings) {
            auto* binding = arg.add_arguments();
            if (b.isName()) binding->set_name(std::string(b.name()));
            else *binding->mutable_value() = value(b.literal());
        }
    }
    for (const Param& r : op.outputs) *o.add_outputs() = named(r);
    for (const Block& b : op.blocks) *o.add_blocks() = block(b);
    for (const auto& [key, lit] : op.attributes) (*o.mutable_attributes())[std::string(key)] = value(lit);
    return o;
}

proto::Block block(const Block& b) {
    proto::Block out;
    for (const Param& p : b.params) *out.add_inputs() = named(p);
    for (const auto& name : b.outputs) out.add_outputs(std::string(name));
    for (const Operation& op : b.operations) *out.add_operations() = operation(op);
    return out;
}

}  // namespace

// Emits one proto Function per parsed function, keyed by name, and stores its body as the only
// block specialization under the function's opset name.
proto::Program programMessage(const std::string& text) {
    const ProgramText p = parseProgram(text);
    proto::Program out;
    out.set_version(1);
    for (const Function& f : p.functions) {
        proto::Function& fn = (*out.mutable_functions())[std::string(f.name)];
        // The opset name is the parsed opset version minus ten, so a version of 16 gives
        // "CoreML6".
        const std::string opset = "CoreML" + std::to_string(f.opsetVersion - 10);
        fn.set_opset(opset);
        for (const Param& param : f.params) *fn.add_inputs() = named(param);
        (*fn.mutable_block_specializations())[opset] = block(f.body);
    }
    return out;
}

proto::FeatureDescription arrayFeature(const std::string& name, DType type, const std::vector<std::int64_t>& shape, std::int64_t upper) {
    proto::FeatureDescription f;
    f.set_name(name);
    auto* a = f.mutable_type()->mutable_multiarraytype();
    // fp16 and fp32 each get their own code; every other type falls to a third code.
    a->set_datatype(type == DType::fp16 ? 65552 : type == DType::fp32 ? 65568 : 131104);
    bool flexible = false;
    for (auto d : shape) {
        // A 0 is written as 1 in the default shape and marks the feature as flexible.
        a->add_shape(d == 0 ? 1 : d);
        flexible = flexible || d == 0;
    }
    // When any dimension is flexible, every dimension gets a size range: a fixed one as [d, d] and
    // a flexible one as [1, upper], so {1, 0, 4} with upper 256 gives [1,1],[1,256],[4,4].
    if (flexible)
        for (auto d : shape) {
            auto* r = a->mutable_shaperange()->add_sizeranges();
            r->set_lowerbound(d == 0 ? 1 : static_cast<std::uint64_t>(d));
            r->set_upperbound(d == 0 ? upper : d);
        }
    return f;
}

// create_directories also succeeds on folders that already exist, but fs::copy_file throws if
// weight.bin is already present, so each package needs a fresh name.
fs::path writePackage(const fs::path& root, const std::string& name, const proto::Model& model, const fs::path& weightFile,
                      const std::string& version) {
    const fs::path package = root / (name + ".mlpackage");
    const fs::path data = package / "Data" / "com.apple.CoreML";
    fs::create_directories(data);
    // The manifest is fixed JSON whose root model identifier points at the
    // com.apple.CoreML/model.mlmodel item; only fileFormatVersion varies, and it is inserted as
    // given.
    std::ofstream(package / "Manifest.json")
        << "{\"fileFormatVersion\": \"" << version
        << "\", \"itemInfoEntries\": {\"9A1B2C3D-0000-4000-8000-000000000001\": {\"author\": \"com.apple.CoreML\", "
           "\"description\": \"CoreML Model Specification\", \"name\": \"model.mlmodel\", \"path\": \"com.apple.CoreML/model.mlmodel\"}, "
           "\"9A1B2C3D-0000-4000-8000-000000000002\": {\"author\": \"com.apple.CoreML\", \"description\": \"CoreML Model Weights\", "
           "\"name\": \"weights\", \"path\": \"com.apple.CoreML/weights\"}}, \"rootModelIdentifier\": \"9A1B2C3D-0000-4000-8000-000000000001\"}";
    // The temporary ofstream flushes and closes at the end of this statement, so the model file is
    // complete before the function returns.
    std::ofstream(data / "model.mlmodel", std::ios::binary) << model.SerializeAsString();
    if (!weightFile.empty()) {
        fs::create_directories(data / "weights");
        fs::copy_file(weightFile, data / "weights" / "weight.bin");
    }
    return package;
}

}  // namespace platform::ml::mlprogram::testing
