#pragma once
// What an optimizer's named buffer pool holds, for the toolkit's own checks and its
// tests; not part of the optimizer's interface.
#include <cstddef>
#include <mutex>

#include "Sonorin/Shared/ANEMemory.h"

namespace sonorin::internal {

struct ANEMemoryOptimizerInspector {
    // Buffers in the named pool.
    static std::size_t pooledBufferCount(const ANEMemoryOptimizer& optimizer) {
        std::lock_guard lock(optimizer.bufferLock_);
        return optimizer.bufferPool_.size();
    }
};

}  // namespace sonorin::internal
