#pragma once
// The processor's vector extensions, asked once when the program starts: the kernels
// choose their routes by them.
#include "Platform/ML/Float16/Float16.h"

namespace platform::ml::mlprogram::kernels {

inline const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
inline const bool hasAvx512 = __builtin_cpu_supports("avx512f");
inline const bool hasF16c = hasHardwareFloat16Conversion();

}  // namespace platform::ml::mlprogram::kernels
