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

}  // namespace platform::ml::mlprogram::kernels
