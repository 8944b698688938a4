#pragma once
// Element types, tensor types and tensors of the interpreter, and its error.
//
// Storage: every floating type (fp16, fp32, fp64, bf16) is held as float, every integer
// type and bool as int32 (bool as 0/1), strings as text. fp16 values are kept exact
// halves (see Half.h), so computing in float and rounding at op boundaries gives the
// results of fp16 tensors computed in fp32.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml::mlprogram {

enum class DType : std::uint8_t {
    boolean, string, fp16, fp32, fp64, bf16,
    int4, int8, int16, int32, int64,
    uint1, uint2, uint3, uint4, uint6, uint8, uint16, uint32, uint64,
};

// The text name ("fp16", "bool", ...), and the type of a name (none when unknown).
std::string_view dtypeName(DType type);
std::optional<DType> dtypeFromName(std::string_view name);
bool isFloat(DType type);
// Integers of any width (not bool).
bool isInteger(DType type);
// Bits of a sub-byte type (1, 2, 3, 4, 6), else 0.
int subByteBits(DType type);

enum class Storage : std::uint8_t { f32, i32, text };
inline Storage storageOf(DType type) {
    if (type == DType::string) return Storage::text;
    return isFloat(type) ? Storage::f32 : Storage::i32;
}

using Dims = std::vector<std::int64_t>;  // -1: not known before run time
using Shape = std::vector<std::size_t>;

std::size_t elementCount(const Shape& shape);
// The same, or SIZE_MAX when the elements cannot be counted in a size_t.
std::size_t checkedElementCount(const Shape& shape);
std::string describe(const Shape& shape);
std::string describe(const Dims& dims);

// The type of a value as the program declares it: a tensor, or a list of equally
// shaped tensors (`dtype` and `dims` then describe the elements), or a dictionary
// (`dtype` is the key's type, `valueType` the value's).
struct TensorType {
    enum class Kind : std::uint8_t { tensor, list, dict };
    DType dtype = DType::fp32;
    Dims dims;
    bool isState = false;  // a state<tensor<...>> parameter
    Kind kind = Kind::tensor;
    std::int64_t listLength = -1;      // of a list: -1 when not fixed by the type
    DType valueType = DType::fp64;     // of a dictionary
    bool isList() const { return kind == Kind::list; }
    bool isDict() const { return kind == Kind::dict; }
    std::string describe() const;
};

namespace kernels {
class PackedWeights;
struct LinesWeights;
}

struct Tensor;
struct TensorList;
struct Dictionary;

// A tensor at run time: element type, shape and storage. The storage is not owned;
// `keep` holds it alive where the tensor owns it (constants, outputs).
//
// An fp16 constant whose every reader can take halves (the weights of few-row products
// and recurrent layers, tables read by gather) is kept as halves only: `halves` points
// at its elements and `data` is null. Those products read every weight once per call,
// so half the bytes is half the time.
//
// A constant read only as the weight of linear layers over many rows is kept packed for
// the library's products only (`packed`, see kernels::packWeights), `data` null.
//
// The constant weight of small convolutions along one axis is also kept laid out as their
// kernel reads it (`lines`, see kernels::LinesWeights): beside its plain form, or alone
// (`data` null) when nothing else reads it.
struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    void* data = nullptr;
    const std::uint16_t* halves = nullptr;
    const kernels::PackedWeights* packed = nullptr;
    const kernels::LinesWeights* lines = nullptr;
    std::shared_ptr<void> keep;
    std::shared_ptr<const std::vector<std::string>> text;  // strings
    // A list value (dtype is its elements' type, shape empty), or a dictionary (dtype is
    // its keys' type, no storage). Both are immutable once made: ops that change a list
    // make a new one, so a value may be shared by any number of variables. A
    // classifier's label is a scalar that also points at its dictionary, which holds an
    // int64 label exactly.
    std::shared_ptr<const TensorList> list;
    std::shared_ptr<const Dictionary> dict;

    bool isList() const { return list != nullptr; }
    bool isDict() const { return dict != nullptr && !data && !text; }
    bool isLabel() const { return dict != nullptr && (data || text); }
    std::size_t count() const { return elementCount(shape); }
    std::size_t rank() const { return shape.size(); }
    float* f() const { return static_cast<float*>(data); }
    std::int32_t* i() const { return static_cast<std::int32_t*>(data); }
    // Element e as a number (floats or ints), and the string of a string tensor.
    double number(std::size_t e) const;
    const std::string& string(std::size_t e = 0) const;

    // True when the elements are available (in either form).
    bool hasValues() const { return data || halves || packed || lines || text || list || dict || count() == 0; }

    // A tensor with its own zero-filled storage.
    static Tensor make(DType dtype, Shape shape);
    // The same with storage left unset, for a caller that writes every element.
    static Tensor allocate(DType dtype, Shape shape);
    static Tensor makeString(std::vector<std::string> values, Shape shape = {});
};

// The value of a list (a TensorArray): equally shaped tensors of one element type.
// `elementDims` holds -1 for sizes not known yet; the first element written fixes
// them. An element never written has no storage and reads as zeros.
struct TensorList {
    DType dtype = DType::fp32;
    Dims elementDims;
    bool dynamicLength = true;  // grows when written past its end
    bool rankKnown = true;      // false until the first write when no element shape was given
    std::vector<Tensor> elements;
    // A constant list of int64 scalars (classifier labels) keeps its exact values here,
    // since element storage holds 32 bits.
    std::vector<std::int64_t> wide;

    static Tensor value(std::shared_ptr<const TensorList> list);
};

// What classify makes: every class with its probability, and which one won.
struct Dictionary {
    DType keyType = DType::string;  // string or int64
    std::vector<std::string> stringKeys;
    std::vector<std::int64_t> intKeys;
    std::vector<double> values;
    std::size_t chosen = 0;  // the class of the label
};

// A function's named values: its signature, and tensors by name.
struct Feature {
    std::string name;
    TensorType type;
};

struct Signature {
    std::string function;
    int opset = 15;
    std::vector<Feature> inputs;
    std::vector<Feature> outputs;
    std::vector<Feature> states;
};

using TensorMap = std::map<std::string, Tensor, std::less<>>;

// Bytes of storage per element (4 for numbers).
inline std::size_t storageBytes(DType type) { return storageOf(type) == Storage::text ? 0 : 4; }

class ProgramError : public std::runtime_error {
public:
    enum class Kind {
        syntax,          // the text cannot be read: line and column
        weights,         // weight.bin is unreadable or disagrees with the program
        invalidProgram,  // unknown op, undefined variable, cycle, wrong types
        unknownFunction, // no function of that name
        invalidInput,    // a prediction input of the wrong shape or type
        execution,       // a failure while running
        cancelled,       // the caller asked a run to stop (a loop that would not end)
        memory,          // a value larger than the memory budget leaves room for
    };
    ProgramError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The error for a program that does not hold together (ProgramError::Kind::invalidProgram).
inline ProgramError invalidProgram(const std::string& what) { return ProgramError(ProgramError::Kind::invalidProgram, what); }

}  // namespace platform::ml::mlprogram
