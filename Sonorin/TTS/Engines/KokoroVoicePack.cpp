/*
 * Loads a voice pack file as raw fp32 values and checks that it holds exactly 510 rows of 256
 * floats. It then hands out one row, chosen by phoneme-string length and split into two 128-float
 * halves. The KokoroAneArrays helpers turn float or int32 vectors, or existing multi-arrays, into
 * multi-arrays of a requested element type and shape, with an empty shape treated as one element.
 * They also read arrays back as float vectors. A pack can only exist through load or the
 * size-checking constructor, and slice relies on that element count when it indexes storage_.
 */
#include "Sonorin/TTS/Engines/KokoroVoicePack.h"

#include "Sonorin/Shared/FileBounds.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "Sonorin/TTS/Frontend/KokoroAne.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// The exact count is what slice depends on: with 130560 floats, every row from 0 to 509 lies
// inside storage_.
KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount)
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const fs::path& url) {
    std::error_code ec;
    // Existence is checked first so that a missing file gets voicePackMissing rather than a read
    // error. The error_code overload keeps fs::exists from throwing, so a failed check is also
    // reported as missing.
    if (!fs::exists(url, ec)) throw KokoroAneError::voicePackMissing(url);
    std::string bytes;
    try {
        // Reads the whole file as raw bytes, within the size bound filebounds::speechResource.
        bytes = platform::readRegularFile(url, filebounds::speechResource);
    } catch (const platform::FileReadError& e) {
        // Not-a-regular-file and too-large failures carry a reason that is shown to the user; any
        // other failure kind is reported only as unopenable.
        if (e.kind() == platform::FileReadError::Kind::notRegular || e.kind() == platform::FileReadError::Kind::tooLarge)
            throw std::runtime_error("The file \u201c" + url.filename().string() + "\u201d couldn\u2019t be read: " +
                                     e.reason() + ".");
        throw std::runtime_error("The file \u201c" + url.filename().string() + "\u201d couldn\u2019t be opened.");
    }
    // A byte count not divisible by 4 cannot hold whole fp32 values, for example 522241 bytes. It
    // is rejected here, before the constructor's element-count check.
    if (bytes.size() % 4 != 0)
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    std::vector<float> floats(bytes.size() / 4);
    // Bytes are copied as they are, so the floats take the machine's byte order. An empty file
    // skips the copy, and the constructor then throws for 0 elements.
    if (!bytes.empty()) std::memcpy(floats.data(), bytes.data(), bytes.size());
    return KokoroAneVoicePack(std::move(floats));
}

KokoroAneVoicePack::Slice KokoroAneVoicePack::slice(long long length) const {
    // Length 1 picks row 0, length 0 or less also clamps to row 0, and any length above 510 shares
    // row 509. For example, length 40 gives row 39 and base 9984.
    const long long row = std::clamp<long long>(length - 1, 0, 509);
    const auto base = static_cast<std::size_t>(row) * 256;
    Slice s;
    // styleS is the second half of the row (floats 128 to 255) and styleTimbre the first half (0
    // to 127). For row 39, styleS spans storage indices 10112 to 10239.
    s.styleS.assign(storage_.begin() + static_cast<std::ptrdiff_t>(base + 128),
                    storage_.begin() + static_cast<std::ptrdiff_t>(base + 256));
    s.styleTimbre.assign(storage_.begin() + static_cast<std::ptrdiff_t>(base),
                         storage_.begin() + static_cast<std::ptrdiff_t>(base + 128));
    return s;
}

namespace KokoroAneArrays {

namespace {
// An empty shape becomes {1}, so a scalar still gets one element to hold its value.
ml::Shape normalized(const ml::Shape& shape) { return shape.empty() ? ml::Shape{1} : shape; }

// Builds a new array of the requested type and shape from an existing one. It throws shapeMismatch
// when the element counts differ, for example 6 values for shape [2, 4].
ml::MultiArray converted(const ml::Shape& shape, const ml::MultiArray& source, ml::MultiArrayDataType type) {
    ml::MultiArray out(normalized(shape), type);
    if (source.count() != out.count())
        throw ml::MultiArrayError(ml::MultiArrayError::Kind::shapeMismatch,
                                  std::to_string(source.count()) + " values for shape " + ml::describeShape(out.shape()));
    // With equal shapes, copyFrom carries the values across into the new element type directly.
    if (source.shape() == out.shape()) {
        out.copyFrom(source);
    } else {
        // Same values, another shape: go through the row-major order.
        const std::vector<float> values = source.toVector<float>();
        out.assign(std::span<const float>(values.data(), values.size()));
    }
    return out;
}
}  // namespace

ml::MultiArray int32Array(const ml::Shape& shape, const std::vector<std::int32_t>& values) {
    ml::MultiArray a(normalized(shape), ml::MultiArrayDataType::int32);
    a.assign(std::span<const std::int32_t>(values.data(), values.size()));
    return a;
}

// Each vector-based builder passes its values straight to assign on the normalized shape; the
// overloads taking a MultiArray go through converted instead.
ml::MultiArray float16Array(const ml::Shape& shape, const std::vector<float>& values) {
    ml::MultiArray a(normalized(shape), ml::MultiArrayDataType::float16);
    a.assign(std::span<const float>(values.data(), values.size()));
    return a;
}

ml::MultiArray float16Array(const ml::Shape& shape, const ml::MultiArray& source) {
    return converted(shape, source, ml::MultiArrayDataType::float16);
}

ml::MultiArray float32Array(const ml::Shape& shape, const std::vector<float>& values) {
    ml::MultiArray a(normalized(shape), ml::MultiArrayDataType::float32);
    a.assign(std::span<const float>(values.data(), values.size()));
    return a;
}

ml::MultiArray float32Array(const ml::Shape& shape, const ml::MultiArray& source) {
    return converted(shape, source, ml::MultiArrayDataType::float32);
}

// Returns the elements as floats whatever the array's element type, as toVector<float> converts
// them.
std::vector<float> readFloats(const ml::MultiArray& array) { return array.toVector<float>(); }

}  // namespace KokoroAneArrays

}  // namespace sonorin
