#pragma once
// From a user's text to Supertonic-3's tensors: chunking, normalisation and code-point
// ids, the noisy starting latent, and the multi-array builders.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace sonorin {

struct Supertonic3TextChunker {
    Supertonic3TextChunker() = delete;

    // Whether a candidate chunk is short enough.
    using Fits = std::function<bool(std::string_view candidate)>;

    // Cuts at paragraphs, then sentences, commas and words; a chunk holds at most maxLen
    // user-perceived characters, except a single word longer than that.
    static std::vector<std::string> chunk(std::string_view text, int maxLen);
    // The same, where a chunk must also encode to at most 128 ids in `language` (tags and
    // final stop included); a word that cannot is cut into pieces that can.
    static std::vector<std::string> chunk(std::string_view text, int maxLen, std::string_view language);

    // User-perceived characters.
    static int characterCount(std::string_view text);
    // Unicode scalars of the text as the model receives it: normalised and tagged.
    static int encodedLength(std::string_view text, std::string_view language);
};

struct Supertonic3UnicodeProcessor {
    // Entry i is the model id of the scalar of value i.
    std::vector<std::int64_t> indexer;

    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;          // 128 per text
        std::vector<std::vector<std::vector<float>>> mask;  // one row of 128 per text
    };
    // Throws Supertonic3Error unsupportedLanguage or emptyText. Scalars the table has no
    // id for (beyond its end, or a negative id) are left out rather than sent as −1.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int>& lengths, int maxLen);
    // The normalised text wrapped in "<lang>" … "</lang>".
    static std::string preprocess(std::string_view text, std::string_view lang);
    // The normalised text without its tags.
    static std::string normalize(std::string_view text);
};

struct Supertonic3LatentSampler {
    Supertonic3LatentSampler() = delete;
    using NormalSource = std::function<float()>;

    struct Dims {
        int bsz = 0;
        int channels = 0;
        int length = 0;
        bool operator==(const Dims&) const = default;
    };
    struct Result {
        std::vector<float> noisyLatent;
        std::vector<float> latentMask;
        Dims dims;
    };

    static Result sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize,
                                    int chunkCompress, int latentDim, const NormalSource& rng = {});
    static std::vector<float> mask(const std::vector<int>& lengths, int maxLen);
    // Box–Muller over two uniform draws from the system's random source.
    static float defaultNormal();
};

struct Supertonic3MultiArray {
    Supertonic3MultiArray() = delete;
    // Throw Supertonic3Error invalidTensorShape when the shape does not hold the values.
    static platform::ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape);
    static platform::ml::MultiArray makeInt32(const std::vector<std::int32_t>& values,
                                              const std::vector<std::int64_t>& shape);
    static std::vector<float> extractFloats(const platform::ml::MultiArray& array);
};

}  // namespace sonorin
