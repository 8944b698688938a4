#pragma once
// Sees how much memory code under test asks for: the largest single allocation made, by
// any thread, while a watch lives, and, when asked, the most the heap held meanwhile. It
// rides on the sanitizer runtime's allocation hooks, so it only sees anything in the
// sanitizer build (the one the tests run in); `available()` says whether it does.
#include <cstddef>
#include <optional>

namespace testsupport {

class AllocationWatch {
public:
    struct WithPeak {};
    static constexpr WithPeak withPeak{};

    AllocationWatch();
    // Follows the heap's peak too (peakGrowth()), at the cost of a look at the heap's
    // total at every allocation.
    explicit AllocationWatch(WithPeak);
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    static bool available();
    // The largest block allocated since the watch began (0 when nothing was seen).
    std::size_t largest() const;
    // The most the heap held at once since the watch (made withPeak) began, above what it
    // held then: what a parse costs at its peak, in many small blocks or in few.
    std::size_t peakGrowth() const;

private:
    bool peakWatching_ = false;
    std::size_t start_ = 0;
};

// The bytes the process holds on the heap now (freed blocks waiting in the sanitizer's
// quarantine not counted); nullopt outside the sanitizer build.
std::optional<std::size_t> heapInUse();
// Prints to stderr the allocation sites of what the heap holds, biggest first, when the
// environment variable VX_HEAP_PROFILE is set (and the sanitizer runtime is there):
// what a growing test looks at to find what grows.
void printHeapProfileIfAsked();

}  // namespace testsupport
