#pragma once
// Products of a few rows with a weight matrix stored [out, in] (a decoder step's linear
// layers): y[r][j] = Σ_k x[r][k]·w[j][k] + bias[j]. They read every weight once per call,
// so they run at the speed of memory; this kernel streams the weight rows in order
// with wide vector lanes where the processor has them, split across the thread budget.
// Weights kept as halves are widened as they are read (exactly), so both forms give the
// same sums in the same order.
#include <cstddef>
#include <cstdint>

namespace platform::ml::mlprogram::kernels {

void gemv(const float* x, std::size_t rows, const float* w, std::size_t in, std::size_t out, const float* bias, float* y);
void gemv(const float* x, std::size_t rows, const std::uint16_t* w, std::size_t in, std::size_t out, const float* bias, float* y);

}  // namespace platform::ml::mlprogram::kernels
