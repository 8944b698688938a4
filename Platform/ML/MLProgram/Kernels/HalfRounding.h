#pragma once
// Rounding a float array to the nearest halves (ties to even, subnormals kept, NaN kept
// NaN), with the processor's conversion instructions where it has them: the executor
// rounds every fp16 result this way.
#include <cstddef>

namespace platform::ml::mlprogram::kernels {

void roundToHalves(float* data, std::size_t count);
// The same on the calling thread alone (for a thread of a team rounding its own part).
void roundToHalvesHere(float* data, std::size_t count);

}  // namespace platform::ml::mlprogram::kernels
