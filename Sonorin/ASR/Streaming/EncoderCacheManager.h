#pragma once
// The zero-filled cache tensors a cache-aware streaming encoder takes before its first
// chunk, and the updated caches read back from its output.
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin::EncoderCacheManager {

struct CacheConfig {
    std::vector<int> channelShape;
    std::vector<int> timeShape;
    std::vector<int> lenShape;
    bool operator==(const CacheConfig&) const = default;
};

struct Caches {
    platform::ml::MultiArray channel;
    platform::ml::MultiArray time;
    platform::ml::MultiArray len;
};

struct OutputCaches {
    std::optional<platform::ml::MultiArray> channel;
    std::optional<platform::ml::MultiArray> time;
    std::optional<platform::ml::MultiArray> len;
};

// A new array of that shape and type, every element zero. A negative extent throws
// MultiArrayError invalidShape; allocation errors pass on.
platform::ml::MultiArray createZeroArray(const std::vector<int>& shape, platform::ml::MultiArrayDataType dataType);
// Channel and time float32, len int32, all zero, made in that order.
Caches createInitialCaches(const CacheConfig& config);
// The multi-array values of the three named outputs, each none when absent.
OutputCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output, std::string_view channelKey,
                                     std::string_view timeKey, std::string_view lenKey);

}  // namespace sonorin::EncoderCacheManager
