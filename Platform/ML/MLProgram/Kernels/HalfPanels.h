#pragma once
// Products of many rows with a linear layer's fp16 weight, kept as halves in panels of
// 64 outputs, and of a 1×1 convolution's fp16 weight, kept as halves in rows, with its
// plane. Every prediction reads each weight once from memory: an encoder's weights
// are far larger than the caches, and a product that waits for its weights from memory
// runs about a tenth slower than one whose weights are at hand. Halves are half the
// bytes to read, and the product asks for the next chunk of them while it computes the
// current one, so its time is its arithmetic alone.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::ml::mlprogram::kernels {

// The outputs of a panel. Panel b holds outputs [64·b, 64·b + 64) as k rows of 64 halves
// (weight (j, p) at p·64 + j − 64·b), the outputs past n zero; panels are k·64 apart.
constexpr std::int64_t kHalfPanelWidth = 64;

// True where the processor has the wide vectors the products use.
bool halfPanelsAvailable();
std::size_t halfPanelElements(std::int64_t n, std::int64_t k);
// weight [n, k] (halves exactly) into `panels` (halfPanelElements(n, k)), and back.
void packHalfPanels(const float* weight, std::int64_t n, std::int64_t k, std::uint16_t* panels);
void unpackHalfPanels(const std::uint16_t* panels, std::int64_t n, std::int64_t k, float* weight);

// y [rows, n] = x [rows, k] · weightᵀ on the prediction's threads; each calls
// `finish(r0, r1, c0, c1)` on the block of rows [r0, r1) and columns [c0, c1) it computed,
// while the block is in its cache. Needs halfPanelsAvailable().
using HalfPanelFinish = std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>;
void productHalfPanels(const std::uint16_t* panels, std::int64_t n, std::int64_t k, std::int64_t rows, const float* x, float* y,
                       const HalfPanelFinish& finish);

// y [n, cols] = weight [n, k] · x [k, cols] for a 1×1 convolution over a few positions
// (halfPanelColumns(cols): a streaming chunk's frames), the weight as packHalfPanels
// lays it out: each output's sum runs over the inputs in the order productHalfPanels
// takes them, the values the same. `finish` as above, on rows (outputs) and columns of y.
bool halfPanelColumns(std::int64_t cols);
void productHalfPanelColumns(const std::uint16_t* panels, std::int64_t n, std::int64_t k, std::int64_t cols, const float* x, float* y,
                             const HalfPanelFinish& finish);

// y [m, cols] = weight [m, k] · x [k, cols], the weight as halves in rows of k (a 1×1
// convolution: the weight's rows are its output channels, x's rows its input channels
// over a plane of `cols` positions); `finish` as above, on rows and columns of y. The
// weight's rows are widened a block at a time, and every panel of 64 columns goes
// through a block while it is in the cache. Needs halfPanelsAvailable().
void productHalfRows(const std::uint16_t* weight, std::int64_t m, std::int64_t k, std::int64_t cols, const float* x, float* y,
                     const HalfPanelFinish& finish);

}  // namespace platform::ml::mlprogram::kernels
