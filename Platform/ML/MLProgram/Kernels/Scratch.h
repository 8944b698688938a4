#pragma once
// Working memory a run needs beside its values: a product's operands laid out in rows or
// panels, a convolution's shared phases, a library primitive's scratchpad. A loaded
// program keeps a workspace with each of its arenas, from one run to the next; a run
// checks one out with its arena (so that runs at the same time never share one) and its
// kernels take their buffers from it (Scratch) on whichever thread computes, so that a
// repeated run takes no new memory from the system: the allocator's thresholds (when it
// hands large blocks back at once) no longer decide how many pages every run faults in.
// The workspace keeps the largest blocks it was asked for (the largest input seen) and
// lets them go with the program.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform::ml::mlprogram::kernels {

// Smaller buffers come from the allocator, whose small blocks stay with the process:
// only blocks of this size or more are kept by the workspace.
inline constexpr std::size_t kWorkspaceSmallest = std::size_t{16} << 10;

class Workspace {
public:
    Workspace() = default;
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    struct Block {
        std::byte* bytes = nullptr;
        std::size_t size = 0;
    };
    // A block of at least `bytes` (aligned to 64 bytes): the smallest idle one that is
    // large enough, else a new one. A new one replaces the largest of the idle ones (all
    // smaller), so that the workspace never holds more blocks than were taken at once.
    Block take(std::size_t bytes);
    void give(Block block);

    // Bytes of every block held, idle or taken, and how many of them were made since
    // the workspace was (made and let go count: what a run took from the system).
    std::size_t heldBytes() const;
    std::size_t blocksMade() const;

private:
    mutable std::mutex mutex_;
    std::vector<Block> idle_;
    std::size_t held_ = 0;
    std::size_t made_ = 0;
};

// While it lives, the calling thread's scratch buffers come from `workspace` (none: from
// the allocator). The runtime's workers take the workspace of the job they help with.
class WorkspaceScope {
public:
    explicit WorkspaceScope(Workspace* workspace);
    ~WorkspaceScope();
    WorkspaceScope(const WorkspaceScope&) = delete;
    WorkspaceScope& operator=(const WorkspaceScope&) = delete;

private:
    Workspace* previous_;
};

Workspace* currentWorkspace();

// Untyped storage of a scratch buffer: from the calling thread's workspace when it has
// one and the size is kWorkspaceSmallest or more, else from the allocator.
class ScratchBytes {
public:
    ScratchBytes() = default;
    ~ScratchBytes() { release(); }
    ScratchBytes(ScratchBytes&& other) noexcept
        : block_(std::exchange(other.block_, {})), from_(std::exchange(other.from_, nullptr)) {}
    ScratchBytes& operator=(ScratchBytes&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, {});
            from_ = std::exchange(other.from_, nullptr);
        }
        return *this;
    }
    ScratchBytes(const ScratchBytes&) = delete;
    ScratchBytes& operator=(const ScratchBytes&) = delete;

    // Room for at least `bytes`; what was held before is not kept.
    void reserve(std::size_t bytes);
    std::byte* data() const { return block_.bytes; }
    std::size_t capacity() const { return block_.size; }

private:
    void release();
    Workspace::Block block_;
    Workspace* from_ = nullptr;  // (null: the allocator's)
};

// A buffer of `T` (trivial types) for the duration of a kernel's work, with the few
// calls of std::vector its users make; resize() keeps no values (it gives room), and
// assign() fills.
template <class T>
class Scratch {
public:
    Scratch() = default;
    explicit Scratch(std::size_t count) { resize(count); }
    Scratch(std::size_t count, T value) { assign(count, value); }

    void resize(std::size_t count) {
        if (count > capacity_) {
            bytes_.reserve(count * sizeof(T));
            capacity_ = bytes_.capacity() / sizeof(T);
        }
        size_ = count;
    }
    void assign(std::size_t count, T value) {
        resize(count);
        std::fill_n(data(), count, value);
    }
    T* data() { return reinterpret_cast<T*>(bytes_.data()); }
    const T* data() const { return reinterpret_cast<const T*>(bytes_.data()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

private:
    ScratchBytes bytes_;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace platform::ml::mlprogram::kernels
