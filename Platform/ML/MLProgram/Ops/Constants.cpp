// Weight decompression, run once at load (its inputs are always constants). The form
// of the call picks the definition: parameters given as attributes (the older
// definitions: packed uint8 indices and masks with a "shape") or as inputs (the newer
// ones: typed indices, grouped and vector look-up tables, uint1 masks). Arithmetic is
// in float and the result is rounded to the output type.
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/Weights.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace platform::ml::mlprogram {

namespace {

// A negative entry fails here instead of wrapping to a huge size_t.
Shape shapeInput(const OpContext& c) {
    Shape s;
    for (auto v : c.integers("shape")) {
        if (v < 0) c.fail("negative size in shape");
        s.push_back(static_cast<std::size_t>(v));
    }
    return s;
}

// Packed uint8 bytes (one per int32 element) unpacked to `count` n-bit values.
std::vector<std::int32_t> unpackBytes(const OpContext& c, const Tensor& bytes, int bits, std::size_t count) {
    // count·bits rounded up to whole bytes: 10 values of 3 bits need 30 bits, so 4 bytes.
    const std::size_t needed = (count * static_cast<std::size_t>(bits) + 7) / 8;
    if (bytes.count() < needed) c.fail("holds " + std::to_string(bytes.count()) + " bytes, expected " + std::to_string(needed));
    std::vector<unsigned char> raw(bytes.count() + 1, 0);
    // Each int32 element carries one packed byte; the cast keeps its low 8 bits.
    for (std::size_t k = 0; k < bytes.count(); ++k) raw[k] = static_cast<unsigned char>(bytes.i()[k]);
    std::vector<std::int32_t> out(count);
    unpackBits(raw.data(), count, bits, false, out.data());
    return out;
}

// Float storage receives the value as float; any other storage gets it truncated toward zero to
// int32.
void setFromValue(const Tensor& out, std::size_t k, double v) {
    if (storageOf(out.dtype) == Storage::f32) out.f()[k] = static_cast<float>(v);
    else out.i()[k] = static_cast<std::int32_t>(v);
}

// Calls body(flat, index) for every multi-index of `shape`, row-major.
template <class Body>
void forEachIndex(const Shape& shape, Body&& body) {
    // Works like an odometer with the last dimension fastest, and k is the row-major flat index:
    // [2,3] visits (0,0),(0,1),(0,2),(1,0). body sees idx before the increment.
    const std::size_t n = elementCount(shape);
    std::vector<std::size_t> idx(shape.size(), 0);
    for (std::size_t k = 0; k < n; ++k) {
        body(k, idx);
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
}

// Flat index of the block of `index` in a grid of `groups` over `shape`.
std::size_t quantBlockOf(const std::vector<std::size_t>& index, const Shape& shape, const Shape& groups) {
    std::size_t flat = 0;
    // Each dimension splits into groups[d] blocks of shape[d]/groups[d], and the block coordinates
    // are flattened row-major. With shape [4,6] and groups [2,3] the blocks are 2×2, so (3,5)
    // falls in block (1,2), flat 1·3+2 = 5. checkGroups must have passed first, or the division
    // can be by zero or uneven.
    for (std::size_t d = 0; d < shape.size(); ++d) flat = flat * groups[d] + index[d] / (shape[d] / groups[d]);
    return flat;
}

// Requires one group count per dimension, each non-zero and dividing its dimension exactly; this
// is what keeps quantBlockOf within the scale or lut grid.
void checkGroups(const OpContext& c, const Shape& shape, const Shape& groups, const char* what) {
    if (groups.size() != shape.size()) c.fail(std::string(what) + " must have the rank of the data");
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (groups[d] == 0 || shape[d] % groups[d]) c.fail(std::string(what) + " " + describe(groups) + " does not divide " + describe(shape));
}

void addConstantAffine(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 16;
    d.infer = [](OpContext& c) {
        const Tensor& q = c.in("quantized_data");
        const Tensor& scale = c.in("scale");
        const Tensor& zp = c.in("zero_point");
        const std::size_t ax = ops::axis(c, c.integer("axis"), q.rank());
        for (const Tensor* p : {&scale, &zp})
            if (p->count() != 1 && p->count() != q.shape[ax]) c.fail("scale and zero_point must be scalars or follow the axis");
        if (!isFloat(scale.dtype)) c.fail("scale must be fp16 or fp32");
        c.setOutput(0, scale.dtype, q.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& q = c.in("quantized_data");
        const Tensor& scale = c.in("scale");
        const Tensor& zp = c.in("zero_point");
        const std::size_t ax = ops::axis(c, c.integer("axis"), q.rank());
        std::size_t inner = 1;
        // inner is the number of elements spanned by one step along axis. For shape [2,3,4] and
        // axis 1, inner is 4, and k = 17 gives channel (17/4)%3 = 1.
        for (std::size_t dd = ax + 1; dd < q.rank(); ++dd) inner *= q.shape[dd];
        for (std::size_t k = 0; k < q.count(); ++k) {
            const std::size_t ch = (k / inner) % q.shape[ax];
            const float s = static_cast<float>(scale.number(scale.count() == 1 ? 0 : ch));
            const float z = static_cast<float>(zp.number(zp.count() == 1 ? 0 : ch));
            // Computes s·(q − z) in float; the output type is that of scale.
            c.out().f()[k] = s * (static_cast<float>(q.number(k)) - z);
        }
    };
    r.add("constexpr_affine_dequantize", std::move(d));
}

void addCastConst(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 16;
    d.infer = [](OpContext& c) {
        const Tensor& src = c.in("source_val");
        const std::string to = c.text("output_dtype", "");
        // Only fp16 to fp32 is accepted.
        if (src.dtype != DType::fp16 || to != "fp32") c.fail("casts fp16 to fp32 only");
        c.setOutput(0, DType::fp32, src.shape);
    };
    // The values are copied unchanged. copyElements converts them when the source is read as
    // halves and otherwise copies the storage as it is.
    d.run = [](OpContext& c) { ops::copyElements(c.in("source_val"), c.out()); };
    r.add("constexpr_cast", std::move(d));
}

void addLut(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 16;
    d.infer = [](OpContext& c) {
        const Tensor& lut = c.in("lut");
        // The presence of a shape attribute selects the older definition; without it, indices and
        // lut are typed inputs.
        if (c.has("shape")) {
            const std::size_t entries = lut.count();
            // Allows a power of two up to 256 other than 1, 8, 32 or 128, which leaves 2, 4, 16,
            // 64 and 256 entries: index widths of 1, 2, 4, 6 and 8 bits.
            if (lut.rank() != 1 || !std::has_single_bit(entries) || entries > 256 || entries == 1 || entries == 8 || entries == 32 || entries == 128)
                c.fail("lut must hold 2, 4, 16, 64 or 256 entries");
            c.setOutput(0, lut.dtype, shapeInput(c));
            return;
        }
        const Tensor& idx = c.in("indices");
        // The bit width comes from the sub-byte index type, or is 8 for uint8; any other type
        // gives 0 and fails.
        const int bits = subByteBits(idx.dtype) ? subByteBits(idx.dtype) : idx.dtype == DType::uint8 ? 8 : 0;
        if (!bits) c.fail("indices must be uint1, uint2, uint3, uint4, uint6 or uint8");
        // lut is laid out as one grid dimension per index dimension, then 2^bits entries, then the
        // vector length. uint4 indices of shape [8,16] need a lut of shape [g0, g1, 16, v].
        if (lut.rank() != idx.rank() + 2 || lut.shape[idx.rank()] != (std::size_t{1} << bits))
            c.fail("lut " + describe(lut.shape) + " does not fit indices " + describe(idx.shape));
        checkGroups(c, idx.shape, Shape(lut.shape.begin(), lut.shape.end() - 2), "lut groups");
        Shape out = idx.shape;
        const std::size_t v = lut.shape.back();
        // A vector lut yields v values per index and stretches vector_axis by v: indices [4,8]
        // with v = 2 on axis 0 give an output of [8,8].
        if (v > 1) {
            if (!c.has("vector_axis")) c.fail("a vector lut needs vector_axis");
            out[ops::axis(c, c.integer("vector_axis"), out.size())] *= v;
        }
        c.setOutput(0, lut.dtype, out);
    };
    d.run = [](OpContext& c) {
        const Tensor& lut = c.in("lut");
        Tensor& out = c.out();
        if (c.has("shape")) {
            // The table size is a power of two, so its trailing zero count is the index width: 16
            // entries give 4 bits.
            const int bits = std::countr_zero(lut.count());
            const auto idx = unpackBytes(c, c.in("indices"), bits, out.count());
            for (std::size_t k = 0; k < out.count(); ++k) setFromValue(out, k, lut.number(static_cast<std::size_t>(idx[k])));
            return;
        }
        const Tensor& idx = c.in("indices");
        const Shape groups(lut.shape.begin(), lut.shape.end() - 2);
        const std::size_t entries = lut.shape[idx.rank()], v = lut.shape.back();
        // va is read only when v > 1; with v = 1 it stays 0 and is never used, because every use
        // also tests v > 1.
        const std::size_t va = v > 1 ? ops::axis(c, c.integer("vector_axis"), idx.rank()) : 0;
        const Shape os = ops::rowMajor(out.shape);
        // Writes each index's v values at its position in the output, with the coordinate along
        // the vector axis multiplied by v. For indices [4,8], v = 2 and axis 0, the output is
        // [8,8] with strides [8,1]. Index (1,3) gives o = 2·8+3 = 19, and e = 1 lands at 19+8 =
        // 27, which is (3,3).
        forEachIndex(idx.shape, [&](std::size_t k, const std::vector<std::size_t>& at) {
            const std::size_t g = quantBlockOf(at, idx.shape, groups);
            const auto entry = static_cast<std::size_t>(idx.i()[k]);
            // An index past the table fails instead of reading outside lut.
            if (entry >= entries) c.fail("index out of the lut");
            std::size_t o = 0;
            for (std::size_t dd = 0; dd < at.size(); ++dd) o += (dd == va && v > 1 ? at[dd] * v : at[dd]) * os[dd];
            for (std::size_t e = 0; e < v; ++e)
                setFromValue(out, o + e * (v > 1 ? os[va] : 0), lut.number((g * entries + entry) * v + e));
        });
    };
    r.add("constexpr_lut_to_dense", std::move(d));
}

void addSparse(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 16;
    d.infer = [](OpContext& c) {
        const Tensor& data = c.in("nonzero_data");
        // Under the older definition the shape attribute gives the output shape. Under the newer
        // one the uint1 mask has the output's shape.
        if (c.has("shape")) {
            c.setOutput(0, data.dtype, shapeInput(c));
            return;
        }
        const Tensor& mask = c.in("mask");
        if (mask.dtype != DType::uint1) c.fail("mask must be uint1");
        c.setOutput(0, data.dtype, mask.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& data = c.in("nonzero_data");
        Tensor& out = c.out();
        std::vector<std::int32_t> bits;
        if (c.has("shape")) {
            // The older mask is packed one bit per element into uint8 bytes. The newer uint1 mask
            // already holds one int32 per element.
            bits = unpackBytes(c, c.in("mask"), 1, out.count());
        } else {
            const Tensor& m = c.in("mask");
            bits.assign(m.i(), m.i() + m.count());
        }
        // nonzero_data is read in row-major order of the set mask bits. A mask of 1,0,1 with data
        // [a,b] puts a at position 0 and b at position 2, and leaves position 1 unwritten.
        std::size_t next = 0;
        for (std::size_t k = 0; k < out.count(); ++k) {
            if (!bits[k]) continue;
            if (next >= data.count()) c.fail("mask sets more elements than nonzero_data holds");
            setFromValue(out, k, data.number(next++));
        }
        // Both surplus and missing nonzero values fail. The check inside the loop catches the
        // excess before any read goes past data.
        if (next != data.count()) c.fail("mask sets " + std::to_string(next) + " elements, nonzero_data holds " + std::to_string(data.count()));
    };
    r.add("constexpr_sparse_to_dense", std::move(d));
}

void addBlockwise(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 18;
    d.infer = [](OpContext& c) {
        const Tensor& data = c.in("data");
        const Tensor& scale = c.in("scale");
        if (!isFloat(scale.dtype)) c.fail("scale must be fp16 or fp32");
        // scale's shape is the grid of blocks, so each of its dimensions must divide the data's.
        checkGroups(c, data.shape, scale.shape, "scale");
        if (c.has("offset") && c.in("offset").shape != scale.shape) c.fail("offset must have the shape of scale");
        c.setOutput(0, scale.dtype, data.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& data = c.in("data");
        const Tensor& scale = c.in("scale");
        const Tensor* offset = c.has("offset") ? &c.in("offset") : nullptr;
        forEachIndex(data.shape, [&](std::size_t k, const std::vector<std::size_t>& at) {
            const std::size_t b = quantBlockOf(at, data.shape, scale.shape);
            const float off = offset ? static_cast<float>(offset->number(b)) : 0.0f;
            // Computes scale[b]·(data − offset[b]), with no offset when it is absent. For data
            // [4,6] and scale [2,3], element (3,5) uses block 5.
            c.out().f()[k] = static_cast<float>(scale.number(b)) * (static_cast<float>(data.number(k)) - off);
        });
    };
    r.add("constexpr_blockwise_shift_scale", std::move(d));
}

// The dense positions a uint1 mask sets, row-major.
std::vector<std::size_t> setPositions(const OpContext& c, const Tensor& mask, const char* what) {
    // Returns the row-major flat indices of the set bits. Callers compare their count with the
    // nonzero data.
    if (mask.dtype != DType::uint1) c.fail(std::string(what) + " must be uint1");
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < mask.count(); ++k)
        if (mask.i()[k]) at.push_back(k);
    return at;
}

void addLutToSparse(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 18;
    // Shared by infer and run and returns (v, va); va stays 0 when v = 1.
    auto check = [](const OpContext& c) {
        const Tensor& mask = c.in("indices_mask");
        const Tensor& idx = c.in("indices_nonzero_data");
        const Tensor& lut = c.in("lut");
        const int bits = subByteBits(idx.dtype) ? subByteBits(idx.dtype) : idx.dtype == DType::uint8 ? 8 : 0;
        if (!bits) c.fail("indices_nonzero_data must be uint1, uint2, uint3, uint4, uint6 or uint8");
        if (mask.dtype != DType::uint1) c.fail("indices_mask must be uint1");
        if (idx.rank() != 1) c.fail("indices_nonzero_data must be one-dimensional");
        if (lut.rank() != mask.rank() + 2 || lut.shape[mask.rank()] != (std::size_t{1} << bits))
            c.fail("lut " + describe(lut.shape) + " does not fit indices_mask " + describe(mask.shape));
        checkGroups(c, mask.shape, Shape(lut.shape.begin(), lut.shape.end() - 2), "lut groups");
        const std::size_t v = lut.shape.back();
        std::size_t va = 0;
        if (v > 1) {
            if (!c.has("vector_axis")) c.fail("a vector lut needs vector_axis");
            va = ops::axis(c, c.integer("vector_axis"), mask.rank());
        }
        return std::pair{v, va};
    };
    d.infer = [check](OpContext& c) {
        const auto [v, va] = check(c);
        const Tensor& mask = c.in("indices_mask");
        Shape expanded = mask.shape;
        if (v > 1) expanded[va] *= v;
        c.setOutput(0, DType::uint1, expanded);
        // Output 0 is the mask stretched along the vector axis. Output 1 holds v values for each
        // nonzero index.
        c.setOutput(1, c.in("lut").dtype, {c.in("indices_nonzero_data").count() * v});
    };
    d.run = [check](OpContext& c) {
        const auto vector = check(c);
        const std::size_t v = vector.first, va = vector.second;
        const Tensor& mask = c.in("indices_mask");
        const Tensor& idx = c.in("indices_nonzero_data");
        const Tensor& lut = c.in("lut");
        const Shape groups(lut.shape.begin(), lut.shape.end() - 2);
        const std::size_t entries = lut.shape[mask.rank()];
        const auto positions = setPositions(c, mask, "indices_mask");
        if (positions.size() != idx.count())
            c.fail("indices_mask sets " + std::to_string(positions.size()) + " elements, indices_nonzero_data holds " + std::to_string(idx.count()));
        // The dense de-palettised tensor (zeros off the mask), then its set elements.
        Tensor& outMask = c.out(0);
        Tensor& outData = c.out(1);
        const Shape os = ops::rowMajor(outMask.shape);
        // Values are first placed at their dense positions and then read back in row-major order
        // of the expanded mask. When v > 1, one index's v values are spread along the vector axis,
        // so the input order and the output order differ.
        std::vector<double> dense(outMask.count(), 0.0);
        std::size_t next = 0;
        forEachIndex(mask.shape, [&](std::size_t k, const std::vector<std::size_t>& at) {
            if (!mask.i()[k]) return;
            // next follows the row-major order of the set mask bits, which is also the order of
            // indices_nonzero_data. The count check above keeps next within idx.
            const auto entry = static_cast<std::size_t>(idx.i()[next++]);
            if (entry >= entries) c.fail("index out of the lut");
            const std::size_t g = quantBlockOf(at, mask.shape, groups);
            std::size_t o = 0;
            for (std::size_t dd = 0; dd < at.size(); ++dd) o += (dd == va && v > 1 ? at[dd] * v : at[dd]) * os[dd];
            for (std::size_t e = 0; e < v; ++e) {
                const std::size_t p = o + e * (v > 1 ? os[va] : 0);
                outMask.i()[p] = 1;
                dense[p] = lut.number((g * entries + entry) * v + e);
            }
        });
        // Compacts the values in row-major order of the stretched mask. A fully set mask [2,1]
        // with v = 2 on axis 1 stretches to [2,2], and the values come out in the order
        // (0,0),(0,1),(1,0),(1,1).
        std::size_t n = 0;
        for (std::size_t p = 0; p < dense.size(); ++p)
            if (outMask.i()[p]) setFromValue(outData, n++, dense[p]);
    };
    r.add("constexpr_lut_to_sparse", std::move(d));
}

void addSparseBlockwise(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 18;
    d.infer = [](OpContext& c) {
        const Tensor& mask = c.in("data_mask");
        const Tensor& data = c.in("nonzero_data");
        const Tensor& scale = c.in("scale");
        if (mask.dtype != DType::uint1) c.fail("data_mask must be uint1");
        if (data.rank() != 1) c.fail("nonzero_data must be one-dimensional");
        if (!isFloat(scale.dtype)) c.fail("scale must be fp16 or fp32");
        checkGroups(c, mask.shape, scale.shape, "scale");
        if (c.has("offset") && c.in("offset").shape != scale.shape) c.fail("offset must have the shape of scale");
        c.setOutput(0, DType::uint1, mask.shape);
        c.setOutput(1, scale.dtype, data.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& mask = c.in("data_mask");
        const Tensor& data = c.in("nonzero_data");
        const Tensor& scale = c.in("scale");
        const Tensor* offset = c.has("offset") ? &c.in("offset") : nullptr;
        const auto positions = setPositions(c, mask, "data_mask");
        if (positions.size() != data.count())
            c.fail("data_mask sets " + std::to_string(positions.size()) + " elements, nonzero_data holds " + std::to_string(data.count()));
        // The mask is passed through unchanged as output 0.
        ops::copyElements(mask, c.out(0));
        const Shape ms = ops::rowMajor(mask.shape);
        // The k-th nonzero value belongs to the k-th set position. Dividing by the row-major
        // strides turns that position back into a multi-index: for mask [4,6], with strides [6,1],
        // position 23 gives (3,5).
        for (std::size_t k = 0; k < positions.size(); ++k) {
            std::vector<std::size_t> at(mask.rank());
            std::size_t rest = positions[k];
            for (std::size_t dd = 0; dd < mask.rank(); ++dd) {
                at[dd] = rest / ms[dd];
                rest %= ms[dd];
            }
            const std::size_t b = quantBlockOf(at, mask.shape, scale.shape);
            const float off = offset ? static_cast<float>(offset->number(b)) : 0.0f;
            c.out(1).f()[k] = static_cast<float>(scale.number(b)) * (static_cast<float>(data.number(k)) - off);
        }
    };
    r.add("constexpr_sparse_blockwise_shift_scale", std::move(d));
}

// quantize and dequantize: per-tensor or per-channel (along `axis`) scale and zero point.
std::size_t channelOf(const OpContext& c, const Tensor& x, const Tensor& param, std::size_t k) {
    // A single value serves every element. Otherwise the channel is found as in
    // constexpr_affine_dequantize, with axis defaulting to 0.
    if (param.count() == 1) return 0;
    const std::size_t ax = ops::axis(c, c.integer("axis", 0), x.rank());
    std::size_t inner = 1;
    for (std::size_t dd = ax + 1; dd < x.rank(); ++dd) inner *= x.shape[dd];
    return (k / inner) % x.shape[ax];
}

void checkChannelParam(const OpContext& c, const Tensor& x, const char* name) {
    if (!c.has(name)) return;
    const Tensor& p = c.in(name);
    // A single value of rank 0 or 1 applies to the whole tensor. Anything else must be a vector
    // along axis with one value per entry.
    if (p.count() == 1 && p.rank() <= 1) return;
    if (p.rank() != 1 || !c.has("axis")) c.fail(std::string(name) + " must be a scalar, or a vector along axis");
    const std::size_t ax = ops::axis(c, c.integer("axis"), x.rank());
    if (p.shape[0] != x.shape[ax]) c.fail(std::string(name) + " must hold one value per entry of axis");
}

void addQuantize(OpRegistry& r) {
    OpDefinition q;
    q.sinceOpset = 17;
    q.infer = [](OpContext& c) {
        const Tensor& x = c.in("input");
        if (!isFloat(x.dtype)) c.fail("input must be fp16 or fp32");
        const std::string to = c.text("output_dtype", "");
        const auto type = dtypeFromName(to);
        // This check comes before type is dereferenced below, so only the two accepted names reach
        // that point.
        if (to != "int8" && to != "uint8") c.fail("output_dtype must be int8 or uint8");
        checkChannelParam(c, x, "scale");
        checkChannelParam(c, x, "zero_point");
        c.setOutput(0, *type, x.shape);
    };
    q.run = [](OpContext& c) {
        const Tensor& x = c.in("input");
        const Tensor& scale = c.in("scale");
        const Tensor* zp = c.has("zero_point") ? &c.in("zero_point") : nullptr;
        const bool isSigned = c.out().dtype == DType::int8;
        const float lo = isSigned ? -128.0f : 0.0f, hi = isSigned ? 127.0f : 255.0f;
        for (std::size_t k = 0; k < x.count(); ++k) {
            const auto s = static_cast<float>(scale.number(channelOf(c, x, scale, k)));
            const float z = zp ? static_cast<float>(zp->number(channelOf(c, x, *zp, k))) : 0.0f;
            // For x = 1.3, s = 0.5 and z = 10: 2.6 rounds to 3, and adding z gives 13.
            float v = std::nearbyint(x.f()[k] / s) + z;  // the default rounding mode: half to even
            // A NaN becomes the zero point. Other values are clamped to the type's range, so with
            // uint8, x = 300 and s = 1 give 255.
            v = std::isnan(v) ? z : std::clamp(v, lo, hi);
            c.out().i()[k] = static_cast<std::int32_t>(v);
        }
    };
    r.add("quantize", std::move(q));

    OpDefinition dq;
    dq.sinceOpset = 17;
    dq.infer = [](OpContext& c) {
        const Tensor& x = c.in("input");
        const Tensor& scale = c.in("scale");
        if (x.dtype != DType::int8 && x.dtype != DType::uint8) c.fail("input must be int8 or uint8");
        if (!isFloat(scale.dtype)) c.fail("scale must be fp16 or fp32");
        checkChannelParam(c, x, "scale");
        checkChannelParam(c, x, "zero_point");
        c.setOutput(0, scale.dtype, x.shape);
    };
    dq.run = [](OpContext& c) {
        const Tensor& x = c.in("input");
        const Tensor& scale = c.in("scale");
        const Tensor* zp = c.has("zero_point") ? &c.in("zero_point") : nullptr;
        for (std::size_t k = 0; k < x.count(); ++k) {
            const auto s = static_cast<float>(scale.number(channelOf(c, x, scale, k)));
            const float z = zp ? static_cast<float>(zp->number(channelOf(c, x, *zp, k))) : 0.0f;
            // The int8 or uint8 input is held as int32; the result is s·(x − z) in float.
            c.out().f()[k] = s * (static_cast<float>(x.i()[k]) - z);
        }
    };
    r.add("dequantize", std::move(dq));
}

}  // namespace

// Registers the nine weight and quantization ops under their names.
void registerConstantOps(OpRegistry& r) {
    addConstantAffine(r);
    addCastConst(r);
    addLut(r);
    addSparse(r);
    addBlockwise(r);
    addLutToSparse(r);
    addSparseBlockwise(r);
    addQuantize(r);
}

}  // namespace platform::ml::mlprogram
