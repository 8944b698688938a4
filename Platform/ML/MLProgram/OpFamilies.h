#pragma once
// One function per op family; builtin() in OpRegistry.cpp calls each. A new family adds
// its file under Ops/ (picked up by the build), its line here and its call there; this
// header sits beside the registry so that Ops/ depends on it, never the other way round.
//
// Each op is an OpDefinition (OpRegistry.h): `infer` checks the inputs and declares the
// outputs' types and shapes (reading constant parameters through OpContext::integer,
// number, text, ...), `run` computes them in float or int32 storage. The executor
// rounds fp16 results, folds ops whose inputs are all known, checks results against the
// program's declared types and places values in the arena; an op needs nothing else.
// Its tests go into tests/Platform/ML/MLProgram/<Family>Tests.cpp, with the helpers of
// ProgramFixtures.h (runProgram, numbers, typeText, broadcastIndex).
namespace platform::ml::mlprogram {

class OpContext;
class OpRegistry;

void registerConstantOps(OpRegistry& registry);      // Ops/Constants.cpp: constexpr_* (const itself is read by the loader)
void registerElementwiseOps(OpRegistry& registry);   // Ops/Elementwise.cpp: binary, unary, cast, select
void registerActivationOps(OpRegistry& registry);    // Ops/Activations.cpp: relu ... gelu, softmax
void registerLinearOps(OpRegistry& registry);        // Ops/Linear.cpp: linear, matmul
void registerShapeOps(OpRegistry& registry);         // Ops/Shape.cpp: reshape, transpose, slices, concat ...
void registerNormalizationOps(OpRegistry& registry); // Ops/Normalization.cpp: layer_norm
void registerReductionOps(OpRegistry& registry);     // Ops/Reductions.cpp: reduce_*
void registerStateOps(OpRegistry& registry);         // Ops/State.cpp: read_state, write_state
void registerGatherOps(OpRegistry& registry);        // Ops/Gather.cpp: gather, gather_along_axis
void registerConvolutionOps(OpRegistry& registry);   // Ops/Convolution.cpp: conv, conv_transpose, pad
void registerPoolingOps(OpRegistry& registry);       // Ops/Pooling.cpp: avg_pool, max_pool, l2_pool
void registerAttentionOps(OpRegistry& registry);     // Ops/Attention.cpp: scaled_dot_product_attention
void registerIndexingOps(OpRegistry& registry);      // Ops/Indexing.cpp: fill, tile, band_part, cumsum, topk, scatter ...
void registerRecurrentOps(OpRegistry& registry);     // Ops/Recurrent.cpp: lstm, gru, rnn
void registerMoreNormalizationOps(OpRegistry& registry); // Ops/MoreNormalization.cpp: batch_norm, instance_norm, l2_norm, local_response_norm
void registerRearrangeOps(OpRegistry& registry);     // Ops/Rearrange.cpp: depth_to_space ... batch_to_space, flatten2d, reshape_like, reverse, sliding_windows
void registerResizingOps(OpRegistry& registry);      // Ops/Resizing.cpp: upsample_*, resize_*, resize, crop, crop_resize, resample, affine
void registerEinsumOps(OpRegistry& registry);        // Ops/Einsum.cpp: einsum
void registerRandomOps(OpRegistry& registry);        // Ops/Random.cpp: random_*
void registerDetectionOps(OpRegistry& registry);     // Ops/Detection.cpp: non_maximum_suppression
void registerQuantizedConvolutionOps(OpRegistry& registry); // Ops/QuantizedConvolution.cpp: conv_quantized
void registerListOps(OpRegistry& registry);          // Ops/Lists.cpp: make_list, list_*, classify

// What the planner asks of a family beyond its ops.
namespace ops {
// Ops/Convolution.cpp. A conv whose output channels each read one input channel
// (`first`, over two axes), whose result only a depthwise conv of the same kind reads
// (`depthwise`, its x that result): computes the depthwise conv's result without writing
// the first's, which `first.out()` describes but need not hold. The values are those of
// the two ops run one after the other, fp16 results rounded after each. False (nothing
// written) when the two are not of that kind at these shapes; the caller then runs them
// as they are.
bool convolutionChain(const OpContext& first, const OpContext& depthwise);
}  // namespace ops

}  // namespace platform::ml::mlprogram
