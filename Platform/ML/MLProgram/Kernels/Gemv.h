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

// Batches of products of a few rows (attention's heads over one query or a few):
// out[b] [rows, n] (dense, batches one after another) = x[b] [rows, k] · y[b] [k, n]
// (+ bias[j]). Both operands are read where they lie, through element strides (row,
// column) and per-batch offsets: y as floats, or as halves (`yHalves`, `y` then null),
// widened as read. A y whose columns are contiguous (keys read transposed) gives dot
// products along its columns; one whose rows are contiguous (values) gives sums of its
// rows, in the order of the inner dimension; others run as plain loops. Split across the
// thread budget by batches and runs of columns.
struct FewRowProducts {
    std::size_t batches = 1, rows = 1, k = 0, n = 0;
    const float* x = nullptr;
    std::size_t xRowStride = 0, xColumnStride = 1;
    const std::size_t* xOffsets = nullptr;  // [batches]
    const float* y = nullptr;
    const std::uint16_t* yHalves = nullptr;
    std::size_t yRowStride = 0, yColumnStride = 1;
    const std::size_t* yOffsets = nullptr;  // [batches]
    const float* bias = nullptr;            // [n] or null
};
inline constexpr std::size_t kFewRows = 4;
void fewRowProducts(const FewRowProducts& p, float* out);

}  // namespace platform::ml::mlprogram::kernels
