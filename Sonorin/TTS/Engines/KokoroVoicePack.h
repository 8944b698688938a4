#pragma once
// Kokoro voice packs (510 style rows of 256 floats) and the multi-array helpers of the
// stage chain.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace sonorin {

class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;

    // Throws KokoroAneError invalidVoicePack unless there are exactly 130560 floats.
    explicit KokoroAneVoicePack(std::vector<float> storage);
    // Throws voicePackMissing, invalidVoicePack, or the read error.
    static KokoroAneVoicePack load(const std::filesystem::path& url);

    struct Slice {
        std::vector<float> styleS;       // prosody half
        std::vector<float> styleTimbre;  // timbre half
    };
    // The row for a phoneme string of `length` characters (clamped to rows 0 … 509).
    Slice slice(long long length) const;
    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

namespace KokoroAneArrays {
platform::ml::MultiArray int32Array(const platform::ml::Shape& shape, const std::vector<std::int32_t>& values);
platform::ml::MultiArray float16Array(const platform::ml::Shape& shape, const std::vector<float>& values);
platform::ml::MultiArray float16Array(const platform::ml::Shape& shape, const platform::ml::MultiArray& source);
platform::ml::MultiArray float32Array(const platform::ml::Shape& shape, const std::vector<float>& values);
platform::ml::MultiArray float32Array(const platform::ml::Shape& shape, const platform::ml::MultiArray& source);
std::vector<float> readFloats(const platform::ml::MultiArray& array);
}  // namespace KokoroAneArrays

}  // namespace sonorin
