/*
 * Implements `AllocationWatch` on sanitizer allocation hooks declared weak, so the test binary
 * still links without a sanitizer, and their addresses are then null. The counters are
 * process-wide atomics shared by every live watch: `watchers` switches the hook on, `largestSeen`
 * keeps the largest block size, and `peakHeld` is updated only while a watch made with `withPeak`
 * exists. Constructing a watch resets `largestSeen`, so an outer watch's maximum restarts when an
 * inner one begins.
 */
#include "tests/Support/AllocationWatch.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

// The sanitizer runtime's hooks; absent (null) in a build without sanitizers.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" void __sanitizer_print_memory_profile(std::size_t top_percent, std::size_t max_contexts)
    __attribute__((weak));

namespace testsupport {

namespace {

// These live outside any watch because the hook is one plain function with no way to reach a watch
// object.
std::atomic<int> watchers{0};
std::atomic<std::size_t> largestSeen{0};
std::atomic<int> peakWatchers{0};
std::atomic<std::size_t> peakHeld{0};

std::size_t heldNow() {
    return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

// Runs on every allocation by any thread, so it does only atomic reads and compare-exchange work.
void onAllocate(const volatile void*, std::size_t size) {
    if (watchers.load(std::memory_order_relaxed) == 0) return;
    std::size_t seen = largestSeen.load(std::memory_order_relaxed);
    // On failure `compare_exchange_weak` reloads `seen`, so the loop stops once the stored maximum
    // is at least `size`.
    while (size > seen && !largestSeen.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    if (peakWatchers.load(std::memory_order_relaxed) == 0) return;
    // The runtime counts a block before it calls the hook: what it holds now includes it.
    const std::size_t held = heldNow();
    std::size_t peak = peakHeld.load(std::memory_order_relaxed);
    while (held > peak && !peakHeld.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

void onFree(const volatile void*) {}

// The static local installs the hooks at most once; the result is false when the runtime is absent
// or the install call returns 0.
bool installHooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(&onAllocate, &onFree) != 0;
    return installed;
}

}  // namespace

bool AllocationWatch::available() { return installHooks(); }

AllocationWatch::AllocationWatch() {
    installHooks();
    // `largestSeen` is reset before `watchers` is raised, so the first size counted is measured
    // from 0.
    largestSeen.store(0);
    watchers.fetch_add(1);
}

AllocationWatch::AllocationWatch(WithPeak) : AllocationWatch() {
    peakWatching_ = true;
    // The heap total now is both the baseline and the starting peak, so `peakGrowth` measures only
    // growth after this point.
    start_ = heldNow();
    peakHeld.store(start_);
    peakWatchers.fetch_add(1);
}

AllocationWatch::~AllocationWatch() {
    if (peakWatching_) peakWatchers.fetch_sub(1);
    watchers.fetch_sub(1);
}

std::size_t AllocationWatch::largest() const { return largestSeen.load(); }

std::size_t AllocationWatch::peakGrowth() const {
    const std::size_t peak = peakHeld.load();
    // Returns 0 when the heap never went above what it held at the start.
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace testsupport

namespace testsupport {

std::optional<std::size_t> heapInUse() {
    if (!__sanitizer_get_current_allocated_bytes) return std::nullopt;
    return __sanitizer_get_current_allocated_bytes();
}

void printHeapProfileIfAsked() {
    // Prints only with both the environment variable set and the runtime present; 95 and 40 are
    // passed as the top percentage and the most allocation contexts.
    if (std::getenv("VX_HEAP_PROFILE") && __sanitizer_print_memory_profile) __sanitizer_print_memory_profile(95, 40);
}

}  // namespace testsupport
