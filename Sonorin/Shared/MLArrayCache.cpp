/*
 * Keeps idle model arrays in per-key stacks under one mutex. getArray pops the most recently
 * returned array or allocates one, returnArray zeroes arrays and pushes them back within each
 * key's share of the budget, and prewarm fills keys in advance.
 */
#include "Sonorin/Shared/MLArrayCache.h"

#include <algorithm>

#include "Sonorin/Shared/ANEMemory.h"

namespace sonorin {

using platform::ml::MultiArray;

MultiArray MLArrayCache::getArray(const platform::ml::Shape& shape, platform::ml::MultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
        MultiArray array = it->second.back();
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MultiArray& array) {
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    // The share is recomputed on every return from the current key count. With budget 100 and 3
    // keys, each key keeps at most 33; once keys outnumber the budget, the share is 0 and every
    // return is dropped.
    const std::size_t limit = maxCacheSize_ / std::max<std::size_t>(1, cache_.size());
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    if (held >= limit) return;
    array.zeroStorage();
    cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<platform::ml::Shape, platform::ml::MultiArrayDataType>>& shapes) {
    std::lock_guard lock(mutex_);
    const std::size_t m = shapes.size();
    if (m == 0) return;
    const std::size_t k = std::min<std::size_t>(5, maxCacheSize_ / m);
    for (auto& [shape, type] : shapes) {
        std::vector<MultiArray> arrays;
        try {
            for (std::size_t i = 0; i < k; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
        } catch (...) {
            continue;
        }
        // Assignment replaces any idle arrays the key already held. A shape whose allocation
        // throws is skipped and keeps its old list.
        cache_[CacheKey{shape, type}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache(100);
    return cache;
}

}  // namespace sonorin
