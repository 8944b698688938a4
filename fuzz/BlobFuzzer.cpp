// libFuzzer target: reading a blob out of "weight.bin". The first bytes of an input choose
// what the program would declare (element type, record offset, shape); the rest is the
// file. Any failure must be a ProgramError.
#include "Platform/ML/MLProgram/Weights.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace platform::ml::mlprogram;

namespace {
constexpr DType kTypes[] = {DType::fp16, DType::fp32, DType::bf16, DType::int8, DType::uint8, DType::int16, DType::uint16,
                            DType::int32, DType::uint32, DType::int4, DType::uint1, DType::uint2, DType::uint3, DType::uint4,
                            DType::uint6, DType::boolean, DType::int64, DType::fp64};
constexpr std::size_t kHead = 1 + 4 + 1 + 4 * 2;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHead) return 0;
    const DType dtype = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    std::uint32_t offset;
    std::memcpy(&offset, data + 1, 4);
    const std::size_t rank = data[5] % 5;
    Shape shape;
    for (std::size_t d = 0; d < rank; ++d) shape.push_back(static_cast<std::size_t>(data[6 + 2 * d] | data[7 + 2 * d] << 8));
    try {
        const WeightFile file("weight.bin", std::vector<unsigned char>(data + kHead, data + size));
        (void)file.read(offset, dtype, shape);
        (void)file.read(64, dtype, shape);
    } catch (const ProgramError&) {
    }
    return 0;
}
