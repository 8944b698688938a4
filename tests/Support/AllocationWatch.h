#pragma once
// Sees how much memory code under test asks for: the largest single allocation made, by
// any thread, while a watch lives. It rides on the sanitizer runtime's allocation hooks,
// so it only sees anything in the sanitizer build (the one the tests run in);
// `available()` says whether it does.
#include <cstddef>
#include <optional>

namespace testsupport {

class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    static bool available();
    // The largest block allocated since the watch began (0 when nothing was seen).
    std::size_t largest() const;
};

// The bytes the process holds on the heap now (freed blocks waiting in the sanitizer's
// quarantine not counted); nullopt outside the sanitizer build.
std::optional<std::size_t> heapInUse();
// Prints to stderr the allocation sites of what the heap holds, biggest first, when the
// environment variable VX_HEAP_PROFILE is set (and the sanitizer runtime is there):
// what a growing test looks at to find what grows.
void printHeapProfileIfAsked();

}  // namespace testsupport
