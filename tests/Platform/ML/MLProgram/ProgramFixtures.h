#pragma once
// Hand-written programs for the interpreter's tests: temporary model folders, weight
// files written record by record, and one-function programs around a body of statements.
#include "Platform/ML/MLProgram/Program.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml::mlprogram::testing {

// A fresh folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Builds "weight.bin": a 64-byte header, then a 64-byte record and the data of each blob
// at the next multiple of 64.
class BlobWriter {
public:
    // Appends a blob and returns the offset of its record.
    std::uint64_t add(std::uint32_t typeCode, const std::vector<unsigned char>& data, std::uint64_t paddingBits = 0);
    std::uint64_t addHalves(const std::vector<float>& values);
    std::uint64_t addFloats(const std::vector<float>& values);
    // Bit-packed values of `bits` bits each, element 0 in the lowest bits.
    std::uint64_t addPacked(std::uint32_t typeCode, int bits, const std::vector<int>& values);
    std::vector<unsigned char> bytes() const;
    void write(const std::filesystem::path& file) const;

private:
    std::vector<unsigned char> body_;  // everything after the header
    std::uint32_t count_ = 0;
};

// Writes a compiled folder `name`.mlmodelc under `root` holding `program` (and the
// weights, when given, and a "coremldata.bin" as compilers leave it).
std::filesystem::path writeModel(const std::filesystem::path& root, const std::string& name, const std::string& program,
                                 const BlobWriter* weights = nullptr, const std::string& metadataJson = "");

// "program(1.3) { func main<OPSET>(PARAMS) { BODY } -> (OUTPUTS); }"
std::string program(const std::string& params, const std::string& body, const std::string& outputs,
                    const std::string& opset = "ios18");

Tensor floats(Shape shape, const std::vector<float>& values, DType type = DType::fp32);
Tensor ints(Shape shape, const std::vector<std::int32_t>& values, DType type = DType::int32);
std::vector<float> valuesOf(const Tensor& t);
std::vector<std::int32_t> intsOf(const Tensor& t);

// A pseudo-random sequence in [-2, 2) (rounded to halves when `halves`).
std::vector<float> sequence(std::size_t n, unsigned seed, bool halves = false);

// Test inputs of any type: floats from sequence(), integers in -6...6, bools; with
// `nonZero`, no element is 0 (nor, for floats, near it).
Tensor numbers(DType type, const Shape& shape, unsigned seed, bool nonZero = false);

// "[2, 3]" and "tensor<fp16, [2, 3]>".
std::string dims(const Shape& shape);
std::string typeText(DType type, const Shape& shape);

// Loads program(params, body, outputs, opset) and runs it once on `inputs`.
TensorMap runProgram(const std::string& params, const std::string& body, const std::string& outputs,
                     const TensorMap& inputs, const std::string& opset = "ios18");

// Row-major index into an operand of `shape` of element `k` of the broadcast result `out`.
std::size_t broadcastIndex(std::size_t k, const Shape& out, const Shape& shape);

}  // namespace platform::ml::mlprogram::testing
