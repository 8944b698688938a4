#pragma once
// Sees how much memory code under test asks for: the largest single allocation made, by
// any thread, while a watch lives. It rides on the sanitizer runtime's allocation hooks,
// so it only sees anything in the sanitizer build (the one the tests run in);
// `available()` says whether it does.
#include <cstddef>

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

}  // namespace testsupport
