/*
 * Hands out page-rounded blocks aligned to 64 bytes from a mutex-guarded workspace, and scratch
 * buffers that draw on the calling thread's current workspace. WorkspaceScope sets that
 * thread-local pointer and restores the previous one in nested order. ScratchBytes::reserve takes
 * a workspace block for sizes of 16 KiB or more when one is current, remembers its source, and
 * release gives it back there or frees it.
 */
#include "Platform/ML/MLProgram/Kernels/Scratch.h"

namespace platform::ml::mlprogram::kernels {

namespace {
constexpr std::size_t kBlockAlign = 64;
// Blocks are whole pages: sizes that differ by a few bytes share one.
constexpr std::size_t kBlockGrain = 4096;

thread_local Workspace* current = nullptr;

std::byte* allocateBlock(std::size_t bytes) {
    return static_cast<std::byte*>(::operator new(bytes, std::align_val_t(kBlockAlign)));
}
void freeBlock(std::byte* bytes) { ::operator delete(bytes, std::align_val_t(kBlockAlign)); }
}  // namespace

Workspace::~Workspace() {
    for (const Block& b : idle_) freeBlock(b.bytes);
}

Workspace::Block Workspace::take(std::size_t bytes) {
    // Rounds up to whole pages: 5,000 bytes becomes 8,192, while 4,096 stays 4,096.
    bytes = (bytes + kBlockGrain - 1) / kBlockGrain * kBlockGrain;
    Block outgrown;  // (freed after unlocking)
    {
        std::lock_guard lock(mutex_);
        auto best = idle_.end(), largest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->size >= bytes && (best == idle_.end() || it->size < best->size)) best = it;
            if (largest == idle_.end() || it->size > largest->size) largest = it;
        }
        if (best != idle_.end()) {
            const Block b = *best;
            idle_.erase(best);
            return b;
        }
        // No idle block is large enough, so the largest idle one is freed rather than kept beside
        // the new block; held_ counts the new block before it is allocated.
        if (largest != idle_.end()) {
            outgrown = *largest;
            idle_.erase(largest);
            held_ -= outgrown.size;
        }
        held_ += bytes;
        ++made_;
    }
    if (outgrown.bytes) freeBlock(outgrown.bytes);
    try {
        return {allocateBlock(bytes), bytes};
    } catch (...) {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        throw;
    }
}

void Workspace::give(Block block) {
    if (!block.bytes) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(block);
}

std::size_t Workspace::heldBytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t Workspace::blocksMade() const {
    std::lock_guard lock(mutex_);
    return made_;
}

WorkspaceScope::WorkspaceScope(Workspace* workspace) : previous_(current) { current = workspace; }
WorkspaceScope::~WorkspaceScope() { current = previous_; }

Workspace* currentWorkspace() { return current; }

void ScratchBytes::reserve(std::size_t bytes) {
    if (bytes <= block_.size) return;
    release();
    if (bytes >= kWorkspaceSmallest && current) {
        block_ = current->take(bytes);
        from_ = current;
        return;
    }
    block_ = {allocateBlock(bytes), bytes};
}

void ScratchBytes::release() {
    if (!block_.bytes) return;
    // The block goes back to the workspace it came from, even if the thread's current one has
    // changed since.
    if (from_) from_->give(block_);
    else freeBlock(block_.bytes);
    block_ = {};
    from_ = nullptr;
}

}  // namespace platform::ml::mlprogram::kernels
