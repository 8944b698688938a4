#pragma once
// The arithmetic of one decoding step over a row of logits, vectorised: the row as 32-bit
// floats, its largest score and the sum of exponentials that normalises a softmax. Each
// is one pass over the row.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/ML/MultiArray.h"

namespace tessaro::logitsmath {

struct Peak {
    float value = 0;        // the largest score; −infinity when none is above it
    std::size_t index = 0;  // its first position; the row's size when there is none
    bool sawNaN = false;    // some score was not a number (it never counts as the largest)
};
Peak peak(std::span<const float> scores);

struct Scores {
    std::span<float> values;  // V floats, in a buffer of the calling thread
    Peak head;                // the peak of values [0, split)
    Peak tail;                // the peak of values [split, V), its index counted from 0
};
// The scores of a float16 [1, 1, V] array as floats, read through its last stride, with
// the peaks on either side of `split` found in the same pass. The buffer is the calling
// thread's: the next call on that thread reuses it.
Scores readScores(const platform::ml::MultiArray& logits, std::size_t split);

// Σ exp(score − shift) over the scores, not-a-number scores counting as 0. The
// exponential keeps a relative error of a few units in the last place; partial sums are
// kept per lane in float over short runs and added up in double.
double sumOfExponentials(std::span<const float> scores, float shift);

// The same sum on eight lanes, as CPUs without AVX-512 compute it (tests compare both).
double sumOfExponentialsOnEightLanes(std::span<const float> scores, float shift);

// The same exponential for one value, as the sums compute it.
float exponential(float x);

}  // namespace tessaro::logitsmath
