#pragma once
// Small pieces several files of the online diarizer share (internal).
#include <chrono>
#include <limits>
#include <span>

namespace sonorin::online {

inline constexpr float inf = std::numeric_limits<float>::infinity();

inline float sumOfSquares(std::span<const float> v) {
    float s = 0;
    for (float x : v) s += x * x;
    return s;
}

// Seconds of the steady clock since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sonorin::online
