#pragma once
// A pool of reusable model arrays keyed by shape and element type, shared by the
// recognisers through sharedMLArrayCache(). Operations run one at a time.
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.h"

namespace sonorin {

namespace internal {
struct MLArrayCacheInspector;
}

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::size_t> shape;
        platform::ml::MultiArrayDataType dataType = platform::ml::MultiArrayDataType::float32;
        auto operator<=>(const CacheKey&) const = default;
    };

    explicit MLArrayCache(std::size_t maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    // The last idle array of the key, else a new zero-cleared aligned array.
    platform::ml::MultiArray getArray(const platform::ml::Shape& shape, platform::ml::MultiArrayDataType dataType);
    // Zeroes the array and keeps it when its key holds fewer than
    // maxCacheSize / max(1, keys) arrays; drops it otherwise.
    void returnArray(const platform::ml::MultiArray& array);
    // Each key's list becomes min(5, maxCacheSize / pairs) fresh arrays.
    void prewarm(const std::vector<std::pair<platform::ml::Shape, platform::ml::MultiArrayDataType>>& shapes);
    // Drops every idle array.
    void clear();

    std::size_t maxCacheSize() const { return maxCacheSize_; }

private:
    friend struct internal::MLArrayCacheInspector;
    mutable std::mutex mutex_;
    std::map<CacheKey, std::vector<platform::ml::MultiArray>> cache_;
    std::size_t maxCacheSize_;
};

// The process-wide cache (budget 100 arrays).
MLArrayCache& sharedMLArrayCache();

}  // namespace sonorin
