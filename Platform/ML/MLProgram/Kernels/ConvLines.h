#pragma once
// Convolutions the library runs slowly in the plain layout the runtime keeps.
//
// Small convolutions along one axis (a streaming network's stack over a frame of a few
// hundred samples): too little work for a library call to pay for its setup, too short
// lines for a loop over each line to fill the vector lanes. Each batch item and group
// becomes one product: the input's windows gathered as rows (zeros where padding falls),
// times the weights, vectorised across output channels; an output channel or two take
// dot products instead.
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::ml::mlprogram::kernels {

// Convolutions along one axis below this many multiply-adds run as convolutionLines: on
// a streaming network's stack (frames of 576 samples, 1 to 64 channels, 8 frames a call)
// they took a third of the library's time per call up to the half a million
// multiply-adds of its first layer, and the whole network went from 0.27 ms (library
// above 32,768, loops below) to 0.17 ms.
constexpr std::size_t kLinesWork = std::size_t{1} << 20;

// A weight [Cout, Cin/groups, K] laid out as convolutionLines reads it across output
// channels: per group, one row per input channel and tap (Cin/groups·K of them), each
// holding the group's output channels side by side, padded with zeros to whole vectors.
// A constant weight is laid out once, at load, for every convolution that reads it.
struct LinesWeights {
    const float* of = nullptr;  // the plain weight it was laid out from (null once that is gone)
    std::int64_t groups = 0, og = 0, row = 0, width = 0;
    std::vector<float> values;  // [groups][row][width]
};

// Bytes of the laid-out form of a weight of `cout` output channels in `groups` groups,
// `row` values each (Cin/groups·K); 0 when convolutionLines would not read it (fewer than
// eight output channels a group, or no AVX2 with FMA).
std::size_t linesWeightsBytes(std::int64_t cout, std::int64_t row, std::int64_t groups);
// The laid-out form (null when linesWeightsBytes is 0).
std::unique_ptr<LinesWeights> layOutLinesWeights(const float* weight, std::int64_t cout, std::int64_t row, std::int64_t groups);
// The plain weight [Cout, Cin/groups, K] back from the laid-out form.
void unpackLinesWeights(const LinesWeights& laid, float* weight);

// y [N, Cout, out] = act(conv(x [N, Cin, in], weight [Cout, Cin/groups, K]) + bias) for a
// problem with one spatial dimension, not transposed; false (nothing written) otherwise.
// `laidOut`, when given and made from `weight` with this problem's groups, is read instead
// of laying the weight out again; `weight` may be null when `laidOut` is given (a constant
// kept in the laid-out form alone), and then nothing is written when the problem does not
// match `laidOut`.
bool convolutionLines(const ConvProblem& problem, const float* x, const float* weight, const float* bias, float* y,
                      const LinesWeights* laidOut = nullptr);

// Convolutions over two axes where each output channel reads one input channel (depthwise
// ones, or a single input channel: a spectrogram front end): each output row is a sum of
// input rows scaled by the taps, a run of outputs summed in registers over every tap.
// Strided rows are first split into their phases (every stride-th sample, from each
// start; stride 2 with vector shuffles), so that every row update reads consecutive
// samples; a depthwise channel's rows are split a few at a time just ahead of the rows
// that read them. Output channels that read the same input channel are summed four at a
// time over one pass of its rows, and a fused relu is applied before the one store.
// False (nothing written) for other problems.
// `widest` caps the vectors used below the processor's widest (tests compare the routes).
enum class Vectors : std::uint8_t { none, avx2, avx512 };
// Whether `problem` is one of those convolutions.
bool planesShaped(const ConvProblem& problem);
bool convolutionPlanes(const ConvProblem& problem, const float* x, const float* weight, const float* bias, float* y,
                       Vectors widest = Vectors::avx512);

// Such a convolution (`first`) followed by a depthwise one of the same kind (`depthwise`:
// one output channel per channel of the first's result) that alone reads its result:
// each block of the first's output channels is computed a band of rows at a time (bias,
// activation and, with first.roundHalves, rounded to halves as the first alone would
// write them), straight into the phases the depthwise convolution reads (stride-2 rows
// stored split into their even and odd samples), and the depthwise rows that read the band
// follow at once, while it is in the nearest cache. The first's result, as large as the
// spectrogram front end's input many times over, is never written out: a block keeps only
// the rows one band reads. The values are those of the two run one after the other. False
// (nothing written) when either is not a problem convolutionPlanes takes or they do not
// fit together.
bool convolutionPlaneChain(const ConvProblem& first, const float* x, const float* weight, const float* bias, const ConvProblem& depthwise,
                           const float* depthwiseWeight, const float* depthwiseBias, float* y, Vectors widest = Vectors::avx512);

}  // namespace platform::ml::mlprogram::kernels
