/*
 * Builds the zero-filled cache arrays a streaming encoder takes before its first chunk, and
 * collects the updated caches from a prediction's output. createInitialCaches calls
 * createZeroArray once per cache. extractCachesFromOutput leaves a cache none when its output is
 * missing or is not a multi-array, so the caller decides what to keep.
 */
#include "Sonorin/ASR/Streaming/EncoderCacheManager.h"

#include "Sonorin/Shared/ANEMemory.h"

namespace sonorin::EncoderCacheManager {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::MultiArrayError;

MultiArray createZeroArray(const std::vector<int>& shape, MultiArrayDataType dataType) {
    platform::ml::Shape extents;
    extents.reserve(shape.size());
    // Every extent is checked before anything is allocated; a negative one throws with the whole
    // shape in the message, so {1, -2, 3} gives "[1, -2, 3]". Zero extents pass.
    for (int extent : shape) {
        if (extent < 0) {
            std::string text = "[";
            for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
            throw MultiArrayError(MultiArrayError::Kind::invalidShape, text + "]");
        }
        extents.push_back(static_cast<std::size_t>(extent));
    }
    MultiArray array(std::move(extents), dataType);
    sonorin::reset(array, 0);
    return array;
}

Caches createInitialCaches(const CacheConfig& config) {
    MultiArray channel = createZeroArray(config.channelShape, MultiArrayDataType::float32);
    MultiArray time = createZeroArray(config.timeShape, MultiArrayDataType::float32);
    MultiArray len = createZeroArray(config.lenShape, MultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

OutputCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output, std::string_view channelKey,
                                     std::string_view timeKey, std::string_view lenKey) {
    auto read = [&](std::string_view key) -> std::optional<MultiArray> {
        auto value = output.featureValue(key);
        if (!value) return std::nullopt;
        if (const MultiArray* array = value->multiArrayValue()) return *array;
        return std::nullopt;
    };
    return {read(channelKey), read(timeKey), read(lenKey)};
}

}  // namespace sonorin::EncoderCacheManager
