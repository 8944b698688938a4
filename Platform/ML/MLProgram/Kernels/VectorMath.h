#pragma once
// The logistic function and the hyperbolic tangent over arrays, in place: eight lanes at
// a time where the processor has AVX2 and FMA (an exponential from a degree-5 polynomial
// after range reduction, within two units in the last place of std::exp; the tangent of
// small arguments from its own odd polynomial, so it keeps its relative precision near
// zero), std::exp and std::tanh element by element otherwise and for the tail.
#include <cstddef>

namespace platform::ml::mlprogram::kernels {

void sigmoidInPlace(float* values, std::size_t count);
void tanhInPlace(float* values, std::size_t count);

// y = f(x) element by element (y may be x), with f a product v·σ(t) of the logistic
// function; eight lanes at a time where the processor has AVX2 and FMA, every element
// with the same arithmetic (the last few through a padded group), so results do not
// depend on how an array is split. Within three units in the last place of the exact
// value, subnormal results included; NaN stays NaN.
// σ(x)
void sigmoid(const float* x, float* y, std::size_t count);
// x·σ(x)
void silu(const float* x, float* y, std::size_t count);
// 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))), as x·σ(2√(2/π)·(x + 0.044715·x³)): the
// same value without the cancellation of 1 + tanh for large negative x. (The argument of
// σ is rounded to float like any float formula rounds it; far out on the negative side
// that moves the result by more than σ's own error.)
void geluTanh(const float* x, float* y, std::size_t count);

// y = e^(x − max x) / Σ e^(x − max x) over one contiguous line (y may be x): NaN
// anywhere, or +∞, makes every value NaN, −∞ entries give 0.
void softmax(const float* x, float* y, std::size_t count);

}  // namespace platform::ml::mlprogram::kernels
