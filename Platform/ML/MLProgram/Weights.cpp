#include "Platform/ML/MLProgram/Weights.h"

#include "Platform/Core/RegularFile.h"
#include "Platform/ML/MLProgram/Half.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::ml::mlprogram {

namespace {

ProgramError weightsError(const std::string& what) { return ProgramError(ProgramError::Kind::weights, what); }

template <class T>
T readLE(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the hosts this runs on are little-endian
    return v;
}

}  // namespace

std::uint32_t blobTypeCode(DType type) {
    switch (type) {
    case DType::fp16: return 1;
    case DType::fp32: return 2;
    case DType::uint8: return 3;
    case DType::int8: return 4;
    case DType::bf16: return 5;
    case DType::int16: return 6;
    case DType::uint16: return 7;
    case DType::int4: return 8;
    case DType::uint1: return 9;
    case DType::uint2: return 10;
    case DType::uint4: return 11;
    case DType::uint3: return 12;
    case DType::uint6: return 13;
    case DType::int32: return 14;
    case DType::uint32: return 15;
    default: return 0;
    }
}

void unpackBits(const unsigned char* bytes, std::size_t count, int bits, bool isSigned, std::int32_t* out) {
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::size_t e = 0; e < count; ++e) {
        const std::size_t bit = e * static_cast<std::size_t>(bits);
        const std::size_t byte = bit / 8;
        const unsigned shift = bit % 8;
        std::uint32_t word = bytes[byte];
        if (shift + static_cast<unsigned>(bits) > 8) word |= static_cast<std::uint32_t>(bytes[byte + 1]) << 8;
        std::uint32_t v = (word >> shift) & mask;
        if (isSigned && (v & (1u << (bits - 1)))) v |= ~mask;
        out[e] = static_cast<std::int32_t>(v);
    }
}

WeightFile::WeightFile(const std::filesystem::path& path) : name_(path.filename().string()) {
    // Mapped, not read: only the records the program names are ever touched. A FIFO or a
    // device in its place is refused without waiting on it.
    platform::RegularFile file;
    try {
        file = platform::RegularFile::open(path);
    } catch (const platform::FileReadError& e) {
        throw weightsError(std::string("cannot open ") + e.what());
    }
    size_ = static_cast<std::size_t>(file.size());
    if (size_ < 64) throw weightsError(name_ + " is too short for its header (" + std::to_string(size_) + " bytes)");
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (p == MAP_FAILED) throw weightsError("cannot map " + path.string());
    bytes_ = static_cast<const unsigned char*>(p);
    mapped_ = true;
    try {
        checkHeader();
    } catch (...) {
        ::munmap(const_cast<unsigned char*>(bytes_), size_);
        bytes_ = nullptr;
        throw;
    }
}

WeightFile::WeightFile(std::string name, std::vector<unsigned char> bytes) : name_(std::move(name)), own_(std::move(bytes)) {
    bytes_ = own_.data();
    size_ = own_.size();
    if (size_ < 64) throw weightsError(name_ + " is too short for its header (" + std::to_string(size_) + " bytes)");
    checkHeader();
}

void WeightFile::checkHeader() {
    const auto version = readLE<std::uint32_t>(bytes_ + 4);
    if (version != 2) throw weightsError(name_ + " has storage version " + std::to_string(version) + ", expected 2");
}

WeightFile::~WeightFile() {
    if (bytes_ && mapped_) ::munmap(const_cast<unsigned char*>(bytes_), size_);
}

Tensor WeightFile::read(std::uint64_t offset, DType dtype, const Shape& shape) const {
    const std::string where = name_ + " at offset " + std::to_string(offset);
    if (offset < 64 || offset > size_ || size_ - offset < 64) throw weightsError(where + ": record lies past the end of the file");
    const unsigned char* record = bytes_ + offset;
    if (readLE<std::uint32_t>(record) != 0xDEADBEEFu) throw weightsError(where + ": wrong sentinel");
    const auto code = readLE<std::uint32_t>(record + 4);
    const auto byteSize = readLE<std::uint64_t>(record + 8);
    const auto dataOffset = readLE<std::uint64_t>(record + 16);
    const auto paddingBits = readLE<std::uint64_t>(record + 24);
    if (code != blobTypeCode(dtype))
        throw weightsError(where + ": stored element type code " + std::to_string(code) + " is not " +
                           std::string(dtypeName(dtype)));
    if (dataOffset > size_ || byteSize > size_ - dataOffset)
        throw weightsError(where + ": data lies past the end of the file");
    const unsigned char* data = bytes_ + dataOffset;
    const std::size_t declared = elementCount(shape);
    const int bits = subByteBits(dtype);
    std::size_t stored = 0;
    if (bits) {
        if (paddingBits >= 8 || paddingBits > byteSize * 8) throw weightsError(where + ": invalid padding");
        stored = static_cast<std::size_t>((byteSize * 8 - paddingBits) / static_cast<std::uint64_t>(bits));
    } else {
        const std::size_t width = dtype == DType::fp16 || dtype == DType::bf16 || dtype == DType::int16 || dtype == DType::uint16 ? 2
                                  : dtype == DType::int8 || dtype == DType::uint8                                          ? 1
                                                                                                                           : 4;
        if (byteSize % width) throw weightsError(where + ": size is not a whole number of elements");
        stored = static_cast<std::size_t>(byteSize / width);
    }
    if (stored != declared)
        throw weightsError(where + ": holds " + std::to_string(stored) + " elements, the program declares " +
                           std::to_string(declared) + " for shape " + describe(shape));

    Tensor t = Tensor::make(dtype, shape);
    const std::size_t n = declared;
    switch (dtype) {
    case DType::fp16:
        for (std::size_t e = 0; e < n; ++e) t.f()[e] = fromHalfBits(readLE<std::uint16_t>(data + 2 * e));
        break;
    case DType::bf16:
        for (std::size_t e = 0; e < n; ++e) {
            const std::uint32_t b = static_cast<std::uint32_t>(readLE<std::uint16_t>(data + 2 * e)) << 16;
            std::memcpy(t.f() + e, &b, 4);
        }
        break;
    case DType::fp32: std::memcpy(t.f(), data, 4 * n); break;
    case DType::int32:
    case DType::uint32: std::memcpy(t.i(), data, 4 * n); break;
    case DType::int8:
        for (std::size_t e = 0; e < n; ++e) t.i()[e] = static_cast<std::int8_t>(data[e]);
        break;
    case DType::uint8:
        for (std::size_t e = 0; e < n; ++e) t.i()[e] = data[e];
        break;
    case DType::int16:
        for (std::size_t e = 0; e < n; ++e) t.i()[e] = readLE<std::int16_t>(data + 2 * e);
        break;
    case DType::uint16:
        for (std::size_t e = 0; e < n; ++e) t.i()[e] = readLE<std::uint16_t>(data + 2 * e);
        break;
    default:
        if (!bits) throw weightsError(where + ": " + std::string(dtypeName(dtype)) + " cannot be stored in a weight file");
        unpackBits(data, n, bits, dtype == DType::int4, t.i());
        break;
    }
    // The blob now lives in the tensor: the mapped pages it was read from leave the
    // resident set (they stay in the page cache; a later read maps them again), so that
    // loading holds the file and its converted copy side by side only one blob at a time.
    if (mapped_) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
        const auto last = (reinterpret_cast<std::uintptr_t>(data) + byteSize + page - 1) / page * page;
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
    return t;
}

}  // namespace platform::ml::mlprogram
