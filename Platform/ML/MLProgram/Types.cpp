/*
 * Implements the element-type helpers and tensor makers that Types.h declares. Type names are
 * looked up both ways by a linear search of one table. Numeric tensors get a single array of int32
 * words whatever their type, since float and int32 are both four bytes. A MemoryCharge is made
 * before each array is allocated and is dropped by the array's deleter after the delete. String
 * tensors instead hold a vector of strings, which is not charged for as long as it lives.
 */
#include "Platform/ML/MLProgram/Types.h"

#include "Platform/ML/MLProgram/Memory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace platform::ml::mlprogram {

namespace {
// One entry for each of the twenty DType enumerators, so both lookups below see every type exactly
// once.
constexpr std::array<std::pair<DType, std::string_view>, 20> kNames{{
    {DType::boolean, "bool"}, {DType::string, "string"}, {DType::fp16, "fp16"}, {DType::fp32, "fp32"},
    {DType::fp64, "fp64"}, {DType::bf16, "bf16"}, {DType::int4, "int4"}, {DType::int8, "int8"},
    {DType::int16, "int16"}, {DType::int32, "int32"}, {DType::int64, "int64"}, {DType::uint1, "uint1"},
    {DType::uint2, "uint2"}, {DType::uint3, "uint3"}, {DType::uint4, "uint4"}, {DType::uint6, "uint6"},
    {DType::uint8, "uint8"}, {DType::uint16, "uint16"}, {DType::uint32, "uint32"}, {DType::uint64, "uint64"},
}};
}  // namespace

std::string_view dtypeName(DType type) {
    for (const auto& [t, n] : kNames)
        if (t == type) return n;
    // Reached only for a value outside the enumeration, since the table names every enumerator.
    return "?";
}

std::optional<DType> dtypeFromName(std::string_view name) {
    for (const auto& [t, n] : kNames)
        if (n == name) return t;
    return std::nullopt;
}

bool isFloat(DType t) { return t == DType::fp16 || t == DType::fp32 || t == DType::fp64 || t == DType::bf16; }
// Counts every remaining type, sub-byte ones such as uint1 and uint6 included.
bool isInteger(DType t) { return !isFloat(t) && t != DType::boolean && t != DType::string; }

int subByteBits(DType t) {
    switch (t) {
    case DType::uint1: return 1;
    case DType::uint2: return 2;
    case DType::uint3: return 3;
    case DType::int4:
    case DType::uint4: return 4;
    case DType::uint6: return 6;
    default: return 0;
    }
}

// An empty shape (a scalar) gives 1. The product is not checked and wraps on overflow.
std::size_t elementCount(const Shape& shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    return n;
}

std::size_t checkedElementCount(const Shape& shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) {
        // A zero dimension returns 0 at once, so [0, 2^40, 2^40] counts 0 elements rather than
        // saturating.
        if (d == 0) return 0;
        n = saturatedProduct(n, d);
    }
    return n;
}

std::string describe(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::string describe(const Dims& dims) {
    std::string out = "[";
    // Unknown sizes print as "?", so {1, -1, 64} gives "[1, ?, 64]".
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return out + "]";
}

std::string TensorType::describe() const {
    // A dictionary shows only its key and value types; dims play no part.
    if (kind == Kind::dict) return "dict<" + std::string(dtypeName(dtype)) + ", " + std::string(dtypeName(valueType)) + ">";
    std::string t = "tensor<" + std::string(dtypeName(dtype)) + ", " + mlprogram::describe(dims) + ">";
    // A list wraps its element's tensor type, for example "list<tensor<fp32, [?, 3]>, ?>" when the
    // length is -1.
    if (kind == Kind::list) return "list<" + t + ", " + (listLength < 0 ? std::string("?") : std::to_string(listLength)) + ">";
    return isState ? "state<" + t + ">" : t;
}

Tensor TensorList::value(std::shared_ptr<const TensorList> list) {
    Tensor t;
    t.dtype = list->dtype;
    t.list = std::move(list);
    return t;
}

double Tensor::number(std::size_t e) const {
    switch (storageOf(dtype)) {
    // Chosen by storage, not by dtype: fp16, bf16 and fp64 read the float array, and every integer
    // type and bool read the int32 array. `e` is not checked against the count.
    case Storage::f32: return f()[e];
    case Storage::i32: return i()[e];
    case Storage::text: break;
    }
    throw ProgramError(ProgramError::Kind::invalidProgram, "a string is used as a number");
}

const std::string& Tensor::string(std::size_t e) const {
    if (!text || e >= text->size()) throw ProgramError(ProgramError::Kind::invalidProgram, "a number is used as a string");
    return (*text)[e];
}

namespace {

// Storage for the elements of `shape`, charged to the memory account of the thread
// before it is allocated and given back when it goes.
std::shared_ptr<void> storageFor(const Shape& shape, bool zeroed) {
    // At least one element, so a shape with a zero dimension still gets a non-null pointer. A
    // count of SIZE_MAX saturates the charge below instead of wrapping.
    const std::size_t n = std::max<std::size_t>(checkedElementCount(shape), 1);
    auto charge = std::make_shared<MemoryCharge>(saturatedProduct(n, sizeof(std::int32_t)));
    std::int32_t* storage = zeroed ? new std::int32_t[n]() : new std::int32_t[n];
    // The deleter owns the charge, so the account covers the array until the last copy of `keep`
    // goes, and is released only after the delete.
    return std::shared_ptr<void>(storage, [charge = std::move(charge)](void* p) mutable {
        delete[] static_cast<std::int32_t*>(p);
        charge.reset();
    });
}

}  // namespace

Tensor Tensor::make(DType dtype, Shape shape) {
    Tensor t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    if (dtype == DType::string) {
        const std::size_t n = checkedElementCount(t.shape);
        // This charge ends when make returns: it checks that there is room for the strings but
        // does not keep them counted.
        const MemoryCharge charge(saturatedProduct(n, sizeof(std::string)));  // (checked only)
        t.text = std::make_shared<std::vector<std::string>>(n);
        return t;
    }
    t.keep = storageFor(t.shape, true);
    t.data = t.keep.get();
    return t;
}

Tensor Tensor::allocate(DType dtype, Shape shape) {
    // Strings are never left unset: they go through make, which fills the vector with empty
    // strings.
    if (dtype == DType::string) return make(dtype, std::move(shape));
    Tensor t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    t.keep = storageFor(t.shape, false);
    t.data = t.keep.get();
    return t;
}

Tensor Tensor::makeString(std::vector<std::string> values, Shape shape) {
    Tensor t;
    t.dtype = DType::string;
    t.shape = std::move(shape);
    // The shape is taken as given and is not compared with the number of values.
    t.text = std::make_shared<std::vector<std::string>>(std::move(values));
    return t;
}

}  // namespace platform::ml::mlprogram
