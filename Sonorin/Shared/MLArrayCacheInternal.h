#pragma once
// What an array pool holds, for the toolkit's own checks and its tests; not part of the
// pool's interface.
#include <cstddef>
#include <mutex>

#include "Sonorin/Shared/MLArrayCache.h"

namespace sonorin::internal {

struct MLArrayCacheInspector {
    // Idle arrays held for the key of `shape` and `dataType`.
    static std::size_t idleCount(const MLArrayCache& cache, const platform::ml::Shape& shape,
                                 platform::ml::MultiArrayDataType dataType) {
        std::lock_guard lock(cache.mutex_);
        auto it = cache.cache_.find(MLArrayCache::CacheKey{shape, dataType});
        return it == cache.cache_.end() ? 0 : it->second.size();
    }
    // Keys present, with or without idle arrays.
    static std::size_t keyCount(const MLArrayCache& cache) {
        std::lock_guard lock(cache.mutex_);
        return cache.cache_.size();
    }
};

}  // namespace sonorin::internal
