#pragma once
// Pieces the bodies of the substitute model sets share: timing a body, reading an input
// array and the "add one" that stands for a cache update.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"

namespace testsupport {

// A cheap monotonic clock in nanoseconds, so that timing does not weigh on what is timed.
inline long long steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds the time spent in a model body to the set's total.
struct BodyTimer {
    std::atomic<long long>& total;
    long long start = steadyNanos();
    ~BodyTimer() { total += steadyNanos() - start; }
};

// The input array `name` (present: the model's description requires it).
inline platform::ml::MultiArray arrayOf(const platform::ml::FeatureProvider& in, const char* name) {
    return *in.featureValue(name)->multiArrayValue();
}

// The word an encoder value stands for: the substitute encoders emit word / 10000.
inline int wordOf(double v) { return static_cast<int>(v * 10000.0 + 0.5); }

// A one-element int32 array holding `value` (token ids, lengths).
inline platform::ml::MultiArray int32Value(std::int32_t value) {
    platform::ml::MultiArray a({1}, platform::ml::MultiArrayDataType::int32);
    a.data<std::int32_t>()[0] = value;
    return a;
}

// A copy of `source` with every element one larger.
inline platform::ml::MultiArray plusOne(const platform::ml::MultiArray& source) {
    platform::ml::MultiArray out = source.clone();
    if (out.dataType() == platform::ml::MultiArrayDataType::float32) {
        float* p = out.data<float>();
        for (std::size_t i = 0; i < out.count(); ++i) p[i] += 1.0f;
    } else if (out.dataType() == platform::ml::MultiArrayDataType::int32) {
        std::int32_t* p = out.data<std::int32_t>();
        for (std::size_t i = 0; i < out.count(); ++i) p[i] += 1;
    } else {
        for (std::size_t i = 0; i < out.count(); ++i) out.setValue(i, out.value(i) + 1);
    }
    return out;
}

}  // namespace testsupport
