#pragma once
// Small helpers of the offline stages: the "[Profiling] " lines on standard error, stage
// timing, and the cosine parts of two vectors.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

// "[Profiling] " + message + a line feed on standard error; a failed write is logged as a
// warning on `fallback`.
void writeProfilingLine(std::string_view message, const AppLogger& fallback);

inline double milliseconds(double seconds) { return seconds * 1000.0; }

// Seconds on the monotonic clock since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The dot product of two vectors of n values and the product of their norms.
template <class T>
std::pair<T, T> dotAndNormProduct(const T* a, const T* b, std::size_t n) {
    T dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return {dot, std::sqrt(na) * std::sqrt(nb)};
}

}  // namespace sonorin
