#pragma once
// Matrix products and convolutions through oneDNN, in single precision. Primitives are
// made once per distinct problem (shapes, strides, fused activation) and the most
// recently used kKeptPrimitives of them are kept; each call
// brings its own scratch memory, so one primitive serves calls from several threads.
// The calling thread's kernels use threadBudget() threads.
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform::ml::mlprogram::kernels {

// Primitives kept, across all programs. One run of the largest model makes a few dozen
// distinct problems (its layers repeat the same shapes); this keeps those of several
// models and of several input lengths, while a new length with every prediction does
// not grow the cache for ever.
inline constexpr std::size_t kKeptPrimitives = 256;
std::size_t keptPrimitiveCount();

// An activation fused into the product's output (applied after the bias).
enum class Activation : std::uint8_t { none, relu, sigmoid, silu, tanh, geluErf, geluTanh };

// The activation the executor fused into an op ("fused_activation": "relu", "sigmoid",
// "silu", "tanh", "gelu_erf", "gelu_tanh"); none for any other text.
Activation activationNamed(std::string_view name);
// Applies it in place (the loops' route; the library applies it inside its kernels).
void applyActivation(float* data, std::size_t count, Activation activation);

// C[b][i][j] = act(Σ_p A[b][i][p]·B[b][p][j] + bias[j]) for b < batch, i < m, j < n.
// Strides are in elements, per (batch, row, column); a batch stride of 0 repeats the
// operand for every batch.
struct MatmulProblem {
    std::int64_t batch = 1, m = 0, n = 0, k = 0;
    std::array<std::int64_t, 3> aStrides{}, bStrides{}, cStrides{};
    bool bias = false;
    Activation activation = Activation::none;
};

// False (and nothing written) when the library has only its reference kernel for the
// problem; the caller then computes it itself.
bool matmul(const MatmulProblem& problem, const float* a, const float* b, const float* bias, float* c);

// The same product for a batch of one, cut into runs of columns of a few hundred each:
// `finish(first, last)` runs on the thread that computed the run of columns [first,
// last), over those columns of every row, while they are in its cache. For a product
// whose right operand is much wider than the left one is tall (a 1×1 convolution over a
// large plane): split by rows, every thread would read the whole of that operand. False
// (nothing written) as matmul, and for operands whose columns are not next to each other.
bool matmulColumns(const MatmulProblem& problem, const float* a, const float* b, float* c,
                   const std::function<void(std::int64_t, std::int64_t)>& finish);

// A linear layer's weight [n, k] (row j holds the k weights of output j) packed once, at
// load, into the blocked layout the library's products read directly: unpacked weights
// are rearranged into that layout again by every product that reads them. The packed
// form takes the place of the plain one (the same bytes, the columns padded to the
// library's block). Null when the library has no fast product for the shape.
// A weight of halves (an fp16 constant's values) is kept as halves, in panels of our own
// (HalfPanels.h), where the processor allows: half the bytes, read by our own products.
class PackedWeights;
std::shared_ptr<const PackedWeights> packWeights(const float* weight, std::int64_t n, std::int64_t k, bool halves = false);
// The bytes packWeights would take for an n × k weight (0: it would not pack it).
std::size_t packedBytesFor(std::int64_t n, std::int64_t k, bool halves = false);
std::size_t packedBytes(const PackedWeights& packed);

// What follows a linear layer in a residual sum: y = y · scale (when `scaled`) + residual
// (an array of y's shape), each step rounded to halves when the layer's are.
struct Residual {
    const float* residual = nullptr;
    float scale = 1.0f;
    bool scaled = false;
};
// Applies `r` to the product y [count] on the prediction's threads, rounding the product
// first when `roundHalves` (a rounded one stays as it is).
void finishResiduals(const Residual& r, float* y, std::size_t count, bool roundHalves);
// The same over y [offset, offset + count) on the calling thread.
void finishResidual(const Residual& r, float* y, std::size_t offset, std::size_t count, bool roundHalves);

// y [rows, n] = act(x [rows, k] · weightᵀ + bias) with packed weights, rounded to halves
// when `roundHalves`, then `after` applied when given (by each thread to the part it
// computed, while in its cache); false (nothing written) when the library cannot take
// the problem.
bool linearPacked(const PackedWeights& packed, std::int64_t rows, const float* x, const float* bias, Activation activation, float* y,
                  bool roundHalves = false, const Residual* after = nullptr);
// The same for a few rows (a decoder step's), read straight from the packed panels in
// the order they lie in memory; false where the layout or the processor does not allow.
bool gemvPacked(const PackedWeights& packed, std::int64_t rows, const float* x, const float* bias, float* y);
// The plain weight [n, k] back, for a caller that computes the product itself.
void unpackWeights(const PackedWeights& packed, float* weight);
// The panels of halves (HalfPanels.h) of a weight packed as halves; null for the library's layout.
const std::uint16_t* halfPanelsOf(const PackedWeights& packed);

// Convolution of x [N, Cin, *D] (1 to 3 spatial dimensions, dense row-major) with weight
// [Cout, Cin/groups, *K] into y [N, Cout, *O]: strides, dilations (1 = dense), padding
// before and after per dimension.
struct ConvProblem {
    std::int64_t n = 1, cin = 0, cout = 0, groups = 1;
    std::vector<std::int64_t> in, kernel, out, strides, dilations, padBefore, padAfter;
    bool bias = false;
    bool transposed = false;  // weight [Cin, Cout/groups, *K], y = xᵀ-convolution
    Activation activation = Activation::none;
    bool roundHalves = false;  // round the result to halves as it is written (convolutionPlanes only)
};

// False (and nothing written) when the library has no fast kernel for the problem (only
// its reference one) or cannot describe it; the caller then computes it itself.
bool convolution(const ConvProblem& problem, const float* x, const float* weight, const float* bias, float* y);

}  // namespace platform::ml::mlprogram::kernels
