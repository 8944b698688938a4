/*
 * Reads blob records out of a version-2 weight file and converts each into a Tensor held in the
 * interpreter's storage forms. The bytes come either from a regular file opened by path, read with
 * pread, or from a vector handed in and kept. bytesAt is the only way to reach bytes: it returns a
 * pointer into memory, or fills a scratch vector the caller owns. The constructors check the
 * 64-byte file header's version. read then checks a record's 64-byte header against the type and
 * shape the program declares: its sentinel, type code, data range and element count. It converts
 * the data in runs of kRunElements when reading from the file, so only one run's raw bytes are
 * held at a time.
 */
#include "Platform/ML/MLProgram/Weights.h"

#include "Platform/Core/RegularFile.h"
#include "Platform/ML/MLProgram/Half.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::ml::mlprogram {

namespace {

ProgramError weightsError(const std::string& what) { return ProgramError(ProgramError::Kind::weights, what); }

template <class T>
T readLE(const unsigned char* p) {
    T v;
    // memcpy also allows reads at any alignment, as record fields and elements need.
    std::memcpy(&v, p, sizeof v);  // the hosts this runs on are little-endian
    return v;
}

}  // namespace

// Bool, string, fp64, int64 and uint64 get 0. A record whose code is 0 therefore matches those
// types in read and reaches the throw in convert's default case.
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
    // For example, 3 bits give a mask of 7, and 6 bits give 63.
    const std::uint32_t mask = (1u << bits) - 1u;
    for (std::size_t e = 0; e < count; ++e) {
        const std::size_t bit = e * static_cast<std::size_t>(bits);
        const std::size_t byte = bit / 8;
        const unsigned shift = bit % 8;
        std::uint32_t word = bytes[byte];
        // An element crosses into the next byte when shift + bits > 8. For uint3, element 2 starts
        // at bit 6, and 6 + 3 = 9. With at most 6 bits and a shift of at most 7, two bytes always
        // suffice. Widths 1, 2 and 4 never cross.
        if (shift + static_cast<unsigned>(bits) > 8) word |= static_cast<std::uint32_t>(bytes[byte + 1]) << 8;
        std::uint32_t v = (word >> shift) & mask;
        // Fills the high bits for a negative value: an int4 0xF becomes 0xFFFFFFFF, which is -1.
        if (isSigned && (v & (1u << (bits - 1)))) v |= ~mask;
        out[e] = static_cast<std::int32_t>(v);
    }
}

namespace {
// Elements of a blob read from the file a run at a time (1 MB of fp32).
constexpr std::size_t kRunElements = std::size_t{1} << 18;
}  // namespace

WeightFile::WeightFile(const std::filesystem::path& path) : name_(path.filename().string()) {
    // Read, not mapped: only the records the program names, blob by blob, each into
    // memory of its own that is let go once converted. A mapped file's pages count in the
    // resident set while loading, even where each blob's are let go after it (a fault
    // maps the pages around it too, and the page cache's large folios whole), and a file
    // cut short while mapped stops the process. A FIFO or a device in its place is
    // refused without waiting on it.
    try {
        file_ = platform::RegularFile::open(path);
    } catch (const platform::FileReadError& e) {
        throw weightsError(std::string("cannot open ") + e.what());
    }
    size_ = static_cast<std::size_t>(file_.size());
    // The header is 64 bytes long, so checkHeader can read bytes 0 to 63 without a range check of
    // its own.
    if (size_ < 64) throw weightsError(name_ + " is too short for its header (" + std::to_string(size_) + " bytes)");
    checkHeader();
}

WeightFile::WeightFile(std::string name, std::vector<unsigned char> bytes) : name_(std::move(name)), own_(std::move(bytes)) {
    // A non-empty vector gives a non-null bytes_, and that sends every bytesAt to memory while
    // file_ stays unopened. An empty vector fails the size check below.
    bytes_ = own_.data();
    size_ = own_.size();
    if (size_ < 64) throw weightsError(name_ + " is too short for its header (" + std::to_string(size_) + " bytes)");
    checkHeader();
}

void WeightFile::checkHeader() {
    std::vector<unsigned char> scratch;
    // The storage version is the uint32 at byte 4 of the file header.
    const auto version = readLE<std::uint32_t>(bytesAt(0, 64, scratch) + 4);
    if (version != 2) throw weightsError(name_ + " has storage version " + std::to_string(version) + ", expected 2");
}

WeightFile::~WeightFile() = default;

const unsigned char* WeightFile::bytesAt(std::uint64_t offset, std::size_t count, std::vector<unsigned char>& scratch) const {
    // In memory, `count` and the file size are not consulted here. Every caller must already have
    // checked that offset + count lies within size_.
    if (bytes_) return bytes_ + offset;
    scratch.resize(count);
    std::size_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked, so the loop continues from `done`. A call
        // interrupted by a signal is retried.
        const ssize_t got = ::pread(file_.fd(), scratch.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw weightsError("cannot read " + name_ + " at offset " + std::to_string(offset + done) + ": " + std::strerror(errno));
        // A zero return means the file ended early, for example when it was cut short after it was
        // opened and its size taken.
        if (got == 0) throw weightsError(name_ + " ends at offset " + std::to_string(offset + done) + ", before the " + std::to_string(count) +
                                         " bytes from offset " + std::to_string(offset) + " it holds");
        done += static_cast<std::size_t>(got);
    }
    return scratch.data();
}

Tensor WeightFile::read(std::uint64_t offset, DType dtype, const Shape& shape) const {
    const std::string where = name_ + " at offset " + std::to_string(offset);
    // Written as size_ - offset < 64 rather than offset + 64 > size_, so a huge offset cannot
    // wrap. The first 64 bytes belong to the file header.
    if (offset < 64 || offset > size_ || size_ - offset < 64) throw weightsError(where + ": record lies past the end of the file");
    std::vector<unsigned char> header, blob;
    const unsigned char* record = bytesAt(offset, 64, header);
    if (readLE<std::uint32_t>(record) != 0xDEADBEEFu) throw weightsError(where + ": wrong sentinel");
    const auto code = readLE<std::uint32_t>(record + 4);
    // The record header holds the sentinel at byte 0, the type code at 4, the data size at 8, the
    // data offset at 16 and the padding bits at 24.
    const auto byteSize = readLE<std::uint64_t>(record + 8);
    const auto dataOffset = readLE<std::uint64_t>(record + 16);
    const auto paddingBits = readLE<std::uint64_t>(record + 24);
    if (code != blobTypeCode(dtype))
        throw weightsError(where + ": stored element type code " + std::to_string(code) + " is not " +
                           std::string(dtypeName(dtype)));
    // Also ordered so as not to overflow: once dataOffset <= size_ holds, size_ - dataOffset
    // cannot wrap.
    if (dataOffset > size_ || byteSize > size_ - dataOffset)
        throw weightsError(where + ": data lies past the end of the file");
    const std::size_t declared = elementCount(shape);
    const int bits = subByteBits(dtype);
    std::size_t stored = 0;
    // Used only for types without sub-byte bits. For them, 4 matches the fp32, int32 and uint32
    // records.
    const std::size_t width = dtype == DType::fp16 || dtype == DType::bf16 || dtype == DType::int16 || dtype == DType::uint16 ? 2
                              : dtype == DType::int8 || dtype == DType::uint8                                          ? 1
                                                                                                                       : 4;
    if (bits) {
        // Padding is the unused bits of the last byte, and it must be under 8. For example, five
        // uint3 elements take 15 bits in 2 bytes with padding 1, and (16 - 1) / 3 = 5.
        if (paddingBits >= 8 || paddingBits > byteSize * 8) throw weightsError(where + ": invalid padding");
        stored = static_cast<std::size_t>((byteSize * 8 - paddingBits) / static_cast<std::uint64_t>(bits));
    } else {
        if (byteSize % width) throw weightsError(where + ": size is not a whole number of elements");
        stored = static_cast<std::size_t>(byteSize / width);
    }
    if (stored != declared)
        throw weightsError(where + ": holds " + std::to_string(stored) + " elements, the program declares " +
                           std::to_string(declared) + " for shape " + describe(shape));

    // Zero-filled, and given at least one element even when `declared` is 0.
    Tensor t = Tensor::make(dtype, shape);
    // Elements [first, first + count) from their bytes at `data`.
    auto convert = [&](const unsigned char* data, std::size_t first, std::size_t n) {
        float* f = t.f() + first;
        std::int32_t* i = t.i() + first;
        switch (dtype) {
        case DType::fp16:
            for (std::size_t e = 0; e < n; ++e) f[e] = fromHalfBits(readLE<std::uint16_t>(data + 2 * e));
            break;
        case DType::bf16:
            for (std::size_t e = 0; e < n; ++e) {
                const std::uint32_t b = static_cast<std::uint32_t>(readLE<std::uint16_t>(data + 2 * e)) << 16;
                std::memcpy(f + e, &b, 4);
            }
            break;
        case DType::fp32:
            if (n) std::memcpy(f, data, 4 * n);
            break;
        case DType::int32:
        case DType::uint32:
            if (n) std::memcpy(i, data, 4 * n);
            break;
        case DType::int8:
            for (std::size_t e = 0; e < n; ++e) i[e] = static_cast<std::int8_t>(data[e]);
            break;
        case DType::uint8:
            for (std::size_t e = 0; e < n; ++e) i[e] = data[e];
            break;
        case DType::int16:
            for (std::size_t e = 0; e < n; ++e) i[e] = readLE<std::int16_t>(data + 2 * e);
            break;
        case DType::uint16:
            for (std::size_t e = 0; e < n; ++e) i[e] = readLE<std::uint16_t>(data + 2 * e);
            break;
        default:
            if (!bits) throw weightsError(where + ": " + std::string(dtypeName(dtype)) + " cannot be stored in a weight file");
            unpackBits(data, n, bits, dtype == DType::int4, i);
            break;
        }
    };
    // A blob read from the file passes through memory of its own a run of elements at a
    // time (a multiple of eight: sub-byte runs start on whole bytes), so that loading
    // holds little more than the converted tensors.
    const std::size_t run = bytes_ ? std::max<std::size_t>(declared, 1) : kRunElements;
    std::size_t first = 0;
    do {
        const std::size_t count = std::min(run, declared - first);
        // Because each run starts at a multiple of 8 elements, first * bits / 8 is exact. For
        // uint3, the second run starts at byte 262144 * 3 / 8 = 98304. The length rounds a final
        // partial byte up.
        const std::size_t from = bits ? first * static_cast<std::size_t>(bits) / 8 : first * width;
        const std::size_t length = bits ? (count * static_cast<std::size_t>(bits) + 7) / 8 : count * width;
        // `blob` is reused across runs and resized to each run's length, so its memory never
        // exceeds one run.
        convert(bytesAt(dataOffset + from, length, blob), first, count);
        first += count;
    } while (first < declared);
    return t;
}

}  // namespace platform::ml::mlprogram
