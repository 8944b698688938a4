#pragma once
// Weight files ("weights/weight.bin", blob storage version 2). A blob is read into a
// tensor of the type the program declares for it, after checking the file header, the
// record's sentinel, element type and size, and that its data lies inside the file.
#include "Platform/Core/RegularFile.h"
#include "Platform/ML/MLProgram/Types.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

class WeightFile {
public:
    // Opens the file. Throws ProgramError(weights) when it cannot be read or its header
    // is not that of version 2.
    explicit WeightFile(const std::filesystem::path& path);
    // The same over bytes already in memory (kept by the object), named `name`.
    WeightFile(std::string name, std::vector<unsigned char> bytes);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    // The blob whose record is at `offset`, as a tensor of `dtype` and `shape`
    // (sub-byte types unpacked, one value per element).
    Tensor read(std::uint64_t offset, DType dtype, const Shape& shape) const;

    const std::string& name() const { return name_; }

private:
    void checkHeader();
    // `count` bytes from `offset` on: where they lie in memory, or read from the file
    // into `scratch`.
    const unsigned char* bytesAt(std::uint64_t offset, std::size_t count, std::vector<unsigned char>& scratch) const;

    std::string name_;
    const unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
    platform::RegularFile file_;
    std::vector<unsigned char> own_;
};

// The blob storage code of an element type (Float16 = 1, ...), or 0 when the type
// cannot be stored in a weight file.
std::uint32_t blobTypeCode(DType type);

// Unpacks `count` elements of `bits` bits each from a little-endian bit stream (element
// 0 in the lowest bits of byte 0), sign-extending when `isSigned`.
void unpackBits(const unsigned char* bytes, std::size_t count, int bits, bool isSigned, std::int32_t* out);

}  // namespace platform::ml::mlprogram
