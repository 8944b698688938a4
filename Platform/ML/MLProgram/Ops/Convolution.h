#pragma once
// What the planner asks of the convolutions beyond their ops.
#include "Platform/ML/MLProgram/OpRegistry.h"

namespace platform::ml::mlprogram::ops {

// A conv whose output channels each read one input channel (`first`, over two axes),
// whose result only a depthwise conv of the same kind reads (`depthwise`, its x that
// result): computes the depthwise conv's result without writing the first's, which
// `first.out()` describes but need not hold. The values are those of the two ops run one
// after the other, fp16 results rounded after each. False (nothing written) when the two
// are not of that kind at these shapes; the caller then runs them as they are.
bool convolutionChain(const OpContext& first, const OpContext& depthwise);

}  // namespace platform::ml::mlprogram::ops
