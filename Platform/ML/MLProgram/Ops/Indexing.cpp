// Ops that make tensors or place elements by index: fill, fill_like, range_1d, tile,
// band_part, cumsum, one_hot, topk, argsort, slice_update, gather_nd and the scatter
// family (scatter, scatter_along_axis, scatter_nd).
//
// Index reading is memory-safe whatever the values: a negative index counts once from
// the end and what still lies outside is clamped to the nearest element (the same rule
// as gather). With validate_indices, constant indices are checked when the program loads.
// Choices where the format leaves the result open:
// - topk and argsort order equal values by their original index (lowest first), and
//   rank NaN above every number; topk with sort = false still returns sorted results.
// - one_hot gives an all-off vector for an index outside [0, size), negative or not.
// - scatter with mode "update" and repeated indices keeps the last update in row-major
//   order; integer "div" by zero gives 0.
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::ml::mlprogram {

namespace {

using ops::axis;

using ops::safeIndex;
using ops::words;

void requireIntegerIndices(const OpContext& c, const Tensor& indices) {
    if (!isInteger(indices.dtype)) c.fail("indices must be integers");
}

// With validate_indices (ios17 on) and constant indices: every index must lie in
// [0, dim) for the dimension `dimOf(k)` that element k of the indices addresses.
template <class DimOf>
void validateIndices(const OpContext& c, DimOf dimOf) {
    if (!c.has("validate_indices")) return;
    if (c.opset() < 17) c.fail("validate_indices needs opset ios17");
    // Indices that are not constants are not checked here; when the op runs, safeIndex keeps them
    // in range instead.
    if (!c.flag("validate_indices", false) || !c.known("indices")) return;
    const Tensor& idx = c.in("indices");
    for (std::size_t k = 0; k < idx.count(); ++k) {
        const std::int64_t v = idx.i()[k];
        const std::size_t dim = dimOf(k);
        // This check is stricter than reading at run time: a negative index fails here, although
        // safeIndex would count it from the end.
        if (v < 0 || v >= static_cast<std::int64_t>(dim))
            c.fail("index " + std::to_string(v) + " is out of range for a dimension of " + std::to_string(dim));
    }
}

// Shapes that these ops compute from parameter values stay below 2^31 elements, so that
// a wild constant fails the load instead of exhausting memory.
void requireSensibleSize(const OpContext& c, const Shape& shape) {
    constexpr std::size_t limit = std::size_t{1} << 31;
    std::size_t n = 1;
    for (std::size_t d : shape) {
        // A zero dimension makes the whole product 0, so later dimensions cannot make the shape
        // too large.
        if (d == 0) return;
        // The test comes before the multiplication, so n * d never overflows. For [65536, 65536],
        // 65536 > 2^31 / 65536 = 32768 fails the shape.
        if (d >= limit || n > limit / d) c.fail("shape " + describe(shape) + " is too large");
        n *= d;
    }
}

// ---- fill, fill_like, range_1d ------------------------------------------------------

DType valueType(const OpContext& c, const char* name, DType fallback) {
    // Without the input, the caller's fallback type is used: fp32 for fill's value, or on_value's
    // type for one_hot's off_value.
    if (!c.has(name)) return fallback;
    const Tensor& v = c.in(name);
    if (v.dtype == DType::string) c.fail(std::string(name) + " must be a number");
    if (v.count() != 1) c.fail("input '" + std::string(name) + "' must be a single number");
    return v.dtype;
}

void fillWith(const OpContext& c, const char* name, const Tensor& out) {
    // The value passes through a double. Outputs with f32 storage get it as a float, and any other
    // output gets it cast to int32, which truncates 2.7 to 2.
    const double v = c.number(name, 0.0);
    if (storageOf(out.dtype) == Storage::f32) std::fill(out.f(), out.f() + out.count(), static_cast<float>(v));
    else std::fill(out.i(), out.i() + out.count(), static_cast<std::int32_t>(v));
}

void addFill(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        // A shape that is not a constant marks the op as depending on data before its values are
        // read.
        if (!c.known("shape")) c.dependsOnData();
        const auto dims = c.integers("shape");
        Shape out;
        for (auto v : dims) {
            if (v < 0) c.fail("shape has a negative size " + std::to_string(v));
            out.push_back(static_cast<std::size_t>(v));
        }
        requireSensibleSize(c, out);
        c.setOutput(0, valueType(c, "value", DType::fp32), out);
    };
    d.run = [](OpContext& c) { fillWith(c, "value", c.out()); };
    r.add("fill", std::move(d));

    OpDefinition like;
    like.sinceOpset = 16;
    // Only the shape of ref_tensor is used, so its values are not needed.
    like.needsInputData = false;
    like.infer = [](OpContext& c) { c.setOutput(0, valueType(c, "value", DType::fp32), c.in("ref_tensor").shape); };
    like.run = [](OpContext& c) { fillWith(c, "value", c.out()); };
    r.add("fill_like", std::move(like));
}

std::size_t rangeLength(const OpContext& c) {
    const Tensor& end = c.in("end");
    const Tensor& start = c.in("start");
    const Tensor& step = c.in("step");
    if (end.dtype != start.dtype || end.dtype != step.dtype) c.fail("end, start and step must share one type");
    if (end.dtype == DType::string || end.dtype == DType::boolean) c.fail("end, start and step must be numbers");
    if (!c.known("end") || !c.known("start") || !c.known("step")) c.dependsOnData();
    const double e = c.number("end", 0), s = c.number("start", 0), st = c.number("step", 0);
    if (st == 0) c.fail("step is 0");
    if (!std::isfinite(e) || !std::isfinite(s) || !std::isfinite(st)) c.fail("end, start and step must be finite");
    // n = ceil((end - start) / step). Start 0, end 5, step 2 gives ceil(2.5) = 3 ([0, 2, 4]);
    // start 5, end 0, step -2 also gives 3 ([5, 3, 1]). A step pointing away from end makes n
    // negative, giving an empty range.
    const double n = std::ceil((e - s) / st);
    if (n >= 2147483648.0) c.fail("range is too long");
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void addRange(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) { c.setOutput(0, c.in("end").dtype, {rangeLength(c)}); };
    d.run = [](OpContext& c) {
        const std::size_t n = c.out().count();
        if (storageOf(c.out().dtype) == Storage::f32) {
            const float s = c.in("start").f()[0], st = c.in("step").f()[0];
            // Each element is start + i * step, computed on its own, so float rounding does not
            // build up over a long range.
            for (std::size_t i = 0; i < n; ++i) c.out().f()[i] = s + static_cast<float>(i) * st;
        } else {
            const std::int64_t s = c.in("start").i()[0], st = c.in("step").i()[0];
            // The product is formed in 64 bits and only then truncated to int32.
            for (std::size_t i = 0; i < n; ++i) c.out().i()[i] = static_cast<std::int32_t>(s + static_cast<std::int64_t>(i) * st);
        }
    };
    r.add("range_1d", std::move(d));
}

// ---- tile, band_part ----------------------------------------------------------------

Shape tiled(const OpContext& c, const Tensor& x) {
    const auto reps = c.integers("reps");
    if (reps.size() != x.rank()) c.fail("reps must have one entry per dimension of x " + describe(x.shape));
    Shape out(x.rank());
    for (std::size_t d = 0; d < x.rank(); ++d) {
        if (reps[d] < 1) c.fail("reps must be 1 or more");
        // The cap keeps x.shape[d] * reps from overflowing before requireSensibleSize sees the
        // product.
        if (reps[d] >= (std::int64_t{1} << 31)) c.fail("reps " + std::to_string(reps[d]) + " is too large");
        // For x [2, 3] and reps [2, 1] the output is [4, 3].
        out[d] = x.shape[d] * static_cast<std::size_t>(reps[d]);
    }
    requireSensibleSize(c, out);
    return out;
}

void addTile(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) { c.setOutput(0, c.in("x").dtype, tiled(c, c.in("x"))); };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const std::size_t rank = x.rank(), total = out.count();
        // Returning on an empty output also keeps the j loop below from spinning when the last
        // dimension of x is 0.
        if (total == 0) return;
        if (rank == 0) {
            words(out)[0] = words(x)[0];
            return;
        }
        // Rows of the last dimension are copied reps times; the coordinate counter walks
        // the remaining output dimensions.
        const Shape xs = ops::rowMajor(x.shape);
        // inner is the length of a source row and outer the length of an output row, which is
        // inner times the last entry of reps.
        const std::size_t inner = x.shape[rank - 1], outer = out.shape[rank - 1];
        std::vector<std::size_t> idx(rank, 0);
        for (std::size_t o = 0; o < total; o += outer) {
            std::size_t src = 0;
            // Each output coordinate maps to the source coordinate modulo the size of x. For x [2,
            // 3] tiled to [4, 3], output row 3 reads source row 3 % 2 = 1.
            for (std::size_t d = 0; d + 1 < rank; ++d) src += (idx[d] % x.shape[d]) * xs[d];
            for (std::size_t j = 0; j < outer; j += inner) std::memcpy(words(out) + o + j, words(x) + src, inner * 4);
            // The counter runs over the dimensions before the last one, fastest at the end, in
            // step with o moving one output row at a time.
            for (std::size_t d = rank - 1; d-- > 0;) {
                if (++idx[d] < out.shape[d]) break;
                idx[d] = 0;
            }
        }
    };
    r.add("tile", std::move(d));
}

void addBandPart(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (x.rank() < 2) c.fail("x must have rank 2 or more");
        (void)c.integer("lower", -1);
        (void)c.integer("upper", -1);
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::int64_t lower = c.integer("lower", -1), upper = c.integer("upper", -1);
        const std::size_t rows = x.shape[x.rank() - 2], cols = x.shape[x.rank() - 1];
        // The leading dimensions form planes of rows × cols; a zero rows or cols gives no planes,
        // which also avoids dividing by 0.
        const std::size_t planes = rows != 0 && cols != 0 ? x.count() / (rows * cols) : 0;
        for (std::size_t p = 0; p < planes; ++p)
            for (std::size_t m = 0; m < rows; ++m)
                for (std::size_t n = 0; n < cols; ++n) {
                    const auto diff = static_cast<std::int64_t>(m) - static_cast<std::int64_t>(n);
                    // Negative bounds keep their whole side. lower 1 with upper 0 keeps the
                    // diagonal and one subdiagonal: m - n ≤ 1 and n - m ≤ 0.
                    const bool keep = (lower < 0 || diff <= lower) && (upper < 0 || -diff <= upper);
                    const std::size_t at = (p * rows + m) * cols + n;
                    words(c.out())[at] = keep ? words(x)[at] : 0;  // 0 is also +0.0f
                }
    };
    r.add("band_part", std::move(d));
}

// ---- cumsum, one_hot ----------------------------------------------------------------

struct AxisSplit {
    std::size_t outer = 1, dim = 1, inner = 1;
};

AxisSplit split(const Shape& shape, std::size_t ax) {
    AxisSplit s;
    for (std::size_t d = 0; d < ax; ++d) s.outer *= shape[d];
    // A rank-0 shape is one element along a dim of 1, so shape[ax] is never read past its end.
    s.dim = shape.empty() ? 1 : shape[ax];
    for (std::size_t d = ax + 1; d < shape.size(); ++d) s.inner *= shape[d];
    return s;
}

template <class T, class Add>
void scan(const T* x, T* y, const AxisSplit& s, bool exclusive, bool reverse, Add add) {
    for (std::size_t p = 0; p < s.outer; ++p)
        for (std::size_t q = 0; q < s.inner; ++q) {
            T acc{};
            for (std::size_t k = 0; k < s.dim; ++k) {
                const std::size_t i = reverse ? s.dim - 1 - k : k;
                const std::size_t at = (p * s.dim + i) * s.inner + q;
                // For x [1, 2, 3], inclusive gives [1, 3, 6] and exclusive [0, 1, 3]; with
                // reverse, inclusive gives [6, 5, 3]. The exclusive branch writes the running sum
                // before adding, so the first value is the zero-initialised T{}.
                if (exclusive) {
                    y[at] = acc;
                    acc = add(acc, x[at]);
                } else {
                    acc = add(acc, x[at]);
                    y[at] = acc;
                }
            }
        }
}

void addCumsum(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (x.dtype == DType::string || x.dtype == DType::boolean) c.fail("x must be fp16, fp32 or an integer");
        if (x.rank() == 0) c.fail("x must have rank 1 or more");
        (void)axis(c, c.integer("axis", 0), x.rank());
        (void)c.flag("exclusive", false);
        (void)c.flag("reverse", false);
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const AxisSplit s = split(x.shape, axis(c, c.integer("axis", 0), x.rank()));
        const bool exclusive = c.flag("exclusive", false), reverse = c.flag("reverse", false);
        if (storageOf(x.dtype) == Storage::f32)
            scan(x.f(), c.out().f(), s, exclusive, reverse, [](float a, float b) { return a + b; });
        else  // integers wrap around
            scan(x.i(), c.out().i(), s, exclusive, reverse, [](std::int32_t a, std::int32_t b) {
                // Adding as unsigned wraps around on overflow instead of overflowing signed int32.
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
            });
    };
    r.add("cumsum", std::move(d));
}

struct OneHot {
    std::size_t axis = 0, size = 0;
    DType type = DType::int32;
    Shape out;
};

OneHot oneHot(const OpContext& c) {
    const Tensor& idx = c.in("indices");
    requireIntegerIndices(c, idx);
    OneHot h;
    // one_hot_vector_size has no default and must be given.
    const auto size = c.integer("one_hot_vector_size");
    if (size < 0) c.fail("one_hot_vector_size is negative");
    h.size = static_cast<std::size_t>(size);
    // The axis is resolved against the output rank, one more than the rank of the indices, so the
    // default -1 puts the new axis last.
    h.axis = axis(c, c.integer("axis", -1), idx.rank() + 1);
    const DType on = valueType(c, "on_value", DType::int32), off = valueType(c, "off_value", on);
    if (c.has("on_value") && c.has("off_value") && on != off) c.fail("on_value and off_value must share one type");
    // When only off_value is given its type wins; for example, an fp32 off_value alone makes the
    // output fp32. With neither given, the output is int32.
    h.type = c.has("on_value") ? on : off;
    h.out = idx.shape;
    // For indices [2, 3] and axis -1 the output is [2, 3, size].
    h.out.insert(h.out.begin() + static_cast<std::ptrdiff_t>(h.axis), h.size);
    requireSensibleSize(c, h.out);
    return h;
}

void addOneHot(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto h = oneHot(c);
        c.setOutput(0, h.type, h.out);
    };
    d.run = [](OpContext& c) {
        const auto h = oneHot(c);
        const Tensor& idx = c.in("indices");
        // on_value and off_value default to 1 and 0.
        const double on = c.number("on_value", 1), off = c.number("off_value", 0);
        Tensor& out = c.out();
        const bool f = storageOf(out.dtype) == Storage::f32;
        auto put = [&](std::size_t at, double v) {
            if (f) out.f()[at] = static_cast<float>(v);
            else out.i()[at] = static_cast<std::int32_t>(v);
        };
        // The indices split at the new axis into outer × inner; the output is outer × size × inner.
        const AxisSplit s = split(h.out, h.axis);
        for (std::size_t p = 0; p < s.outer; ++p)
            for (std::size_t q = 0; q < s.inner; ++q) {
                // The indices are the output without the new axis, so the value for (p, q) sits at
                // p * inner + q.
                const std::int64_t v = idx.i()[p * s.inner + q];
                for (std::size_t k = 0; k < h.size; ++k)
                    put((p * h.size + k) * s.inner + q, v == static_cast<std::int64_t>(k) ? on : off);
            }
    };
    r.add("one_hot", std::move(d));
}

// ---- topk, argsort ------------------------------------------------------------------

// Positions along an axis ordered by value (NaN above every number), ties by position.
template <class T>
void order(const T* x, std::size_t stride, std::size_t n, bool ascending, std::vector<std::size_t>& at) {
    at.resize(n);
    // Positions start in order, and the stable sort keeps that order among equal values.
    std::iota(at.begin(), at.end(), std::size_t{0});
    auto nan = [](T v) {
        if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
        else return false;
    };
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
        // stride is the distance between neighbouring elements along the axis (inner of the axis
        // split).
        const T va = x[a * stride], vb = x[b * stride];
        const bool na = nan(va), nb = nan(vb);
        // Ascending puts NaN after every number and descending puts it first. Two NaNs compare as
        // equal, so they keep their original order.
        if (na || nb) return ascending ? (!na && nb) : (na && !nb);
        return ascending ? va < vb : vb < va;
    });
}

struct TopK {
    std::size_t axis = 0, k = 0;
    bool ascending = false, indices = true;
    DType indexType = DType::int32;
    Shape out;
};

TopK topk(const OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.dtype == DType::string || x.dtype == DType::boolean) c.fail("x must be a number");
    if (x.rank() == 0) c.fail("x must have rank 1 or more");
    TopK t;
    t.axis = axis(c, c.integer("axis", -1), x.rank());
    t.ascending = c.flag("ascending", false);
    if ((c.has("sort") || c.has("return_indices")) && c.opset() < 16) c.fail("sort and return_indices need opset ios16");
    (void)c.flag("sort", true);
    t.indices = c.flag("return_indices", true);
    if (c.has("output_indices_dtype")) {
        if (c.opset() < 17) c.fail("output_indices_dtype needs opset ios17");
        if (!t.indices) c.fail("output_indices_dtype needs return_indices");
        const std::string type = c.text("output_indices_dtype", "int32");
        if (type == "uint16") t.indexType = DType::uint16;
        else if (type != "int32") c.fail("output_indices_dtype must be int32 or uint16, not '" + type + "'");
    }
    const std::int64_t k = c.integer("k", 1);
    const std::size_t dim = x.shape[t.axis];
    // From opset ios17, k = -1 takes the whole axis. Any other negative k, or a k above the axis
    // length, fails.
    if (k == -1 && c.opset() >= 17) t.k = dim;
    else if (k < 0 || static_cast<std::size_t>(k) > dim)
        c.fail("k " + std::to_string(k) + " is out of range for a dimension of " + std::to_string(dim));
    else t.k = static_cast<std::size_t>(k);
    t.out = x.shape;
    t.out[t.axis] = t.k;
    return t;
}

// Writes the first `k` positions of each line along the axis (and their values where
// `values` is given).
void sortLines(const Tensor& x, std::size_t ax, std::size_t k, bool ascending, Tensor* values, Tensor* positions) {
    const AxisSplit s = split(x.shape, ax);
    std::vector<std::size_t> at;
    const bool f = storageOf(x.dtype) == Storage::f32;
    for (std::size_t p = 0; p < s.outer; ++p)
        for (std::size_t q = 0; q < s.inner; ++q) {
            // base is the first element of the line at (p, q); element j of that line sits at base
            // + j * inner.
            const std::size_t base = p * s.dim * s.inner + q;
            // f32 storage is compared as float and any other storage as int32.
            if (f) order(x.f() + base, s.inner, s.dim, ascending, at);
            else order(x.i() + base, s.inner, s.dim, ascending, at);
            for (std::size_t j = 0; j < k; ++j) {
                // An output line holds only k entries, so the output offset uses k where the input
                // uses dim.
                const std::size_t o = (p * k + j) * s.inner + q;
                // Values are copied as raw 4-byte words, whatever the element type.
                if (values) words(*values)[o] = words(x)[base + at[j] * s.inner];
                if (positions) positions->i()[o] = static_cast<std::int32_t>(at[j]);
            }
        }
}

void addTopk(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const auto t = topk(c);
        // The program must name exactly as many results as the op gives: two with return_indices,
        // one without.
        if (c.outputCount() != (t.indices ? 2u : 1u))
            c.fail(std::string("gives ") + (t.indices ? "values and indices" : "values only") + ", the program names " +
                   std::to_string(c.outputCount()) + " results");
        c.setOutput(0, c.in("x").dtype, t.out);
        if (t.indices) c.setOutput(1, t.indexType, t.out);
    };
    d.run = [](OpContext& c) {
        const auto t = topk(c);
        sortLines(c.in("x"), t.axis, t.k, t.ascending, &c.out(0), t.indices ? &c.out(1) : nullptr);
    };
    r.add("topk", std::move(d));

    OpDefinition sort;
    sort.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (x.dtype == DType::string || x.dtype == DType::boolean) c.fail("x must be a number");
        if (x.rank() == 0) c.fail("x must have rank 1 or more");
        (void)axis(c, c.integer("axis", -1), x.rank());
        (void)c.flag("ascending", false);
        // argsort returns only int32 positions, in the shape of x.
        c.setOutput(0, DType::int32, x.shape);
    };
    sort.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::size_t ax = axis(c, c.integer("axis", -1), x.rank());
        // argsort orders every element of each line: k is the whole axis.
        sortLines(x, ax, x.shape[ax], c.flag("ascending", false), nullptr, &c.out());
    };
    r.add("argsort", std::move(sort));
}

// ---- slice_update -------------------------------------------------------------------

struct Region {
    // begin is a start per dimension, step the stride per dimension, extent the size along every
    // dimension (1 where squeezed).
    std::vector<std::size_t> begin;
    std::vector<std::int64_t> step;
    Shape extent, out;  // out: the extent without squeezed dimensions
};

// The region x[b:e:s] per dimension, with slice_by_index's masks and clamping.
Region region(const OpContext& c, const Tensor& x) {
    const std::size_t rank = x.rank();
    const auto b = c.integers("begin");
    const auto e = c.integers("end");
    if (b.size() != rank || e.size() != rank) c.fail("begin and end need one entry per dimension");
    // stride defaults to 1 in every dimension, and each mask defaults to all false.
    const auto stride = c.has("stride") ? c.integers("stride") : std::vector<std::int64_t>(rank, 1);
    auto mask = [&](const char* name) { return c.has(name) ? c.flags(name) : std::vector<bool>(rank, false); };
    const auto bm = mask("begin_mask"), em = mask("end_mask"), sm = mask("squeeze_mask");
    if (stride.size() != rank || bm.size() != rank || em.size() != rank || sm.size() != rank)
        c.fail("stride and masks need one entry per dimension");
    Region g;
    for (std::size_t d = 0; d < rank; ++d) {
        const auto n = static_cast<std::int64_t>(x.shape[d]);
        const std::int64_t st = stride[d];
        if (st == 0) c.fail("stride 0");
        auto clampIndex = [&](std::int64_t v) {
            if (v < 0) v += n;
            // A negative index counts once from the end, then is clamped. A positive step clamps
            // to [0, n]; a negative step clamps to [-1, n - 1], so -1 can stand as an exclusive
            // end below index 0. With n 5 and step -1, end -10 becomes -5, then -1.
            return st > 0 ? std::clamp<std::int64_t>(v, 0, n) : std::clamp<std::int64_t>(v, -1, n - 1);
        };
        if (sm[d]) {
            const std::int64_t at = b[d] < 0 ? b[d] + n : b[d];
            // A squeezed index is not clamped: it must name an existing element.
            if (at < 0 || at >= n) c.fail("squeezed index out of range");
            g.begin.push_back(static_cast<std::size_t>(at));
            g.step.push_back(1);
            g.extent.push_back(1);
            continue;
        }
        // A begin mask starts at the first element in the direction of the step and an end mask
        // runs past the last, ignoring begin and end.
        const std::int64_t lo = bm[d] ? (st > 0 ? 0 : n - 1) : clampIndex(b[d]);
        const std::int64_t hi = em[d] ? (st > 0 ? n : -1) : clampIndex(e[d]);
        // count rounds the span up to whole steps. lo 1, hi 6, step 2 gives (5 + 1) / 2 = 3 (1, 3,
        // 5); lo 4, hi -1, step -2 gives (4 + 1 + 2 - 1) / 2 = 3 (4, 2, 0). A span pointing the
        // wrong way gives 0.
        const std::int64_t count = std::max<std::int64_t>(st > 0 ? (hi - lo + st - 1) / st : (lo - hi - st - 1) / -st, 0);
        // An empty dimension begins at 0, so the base offset is not built from a clamped end
        // position.
        g.begin.push_back(count ? static_cast<std::size_t>(lo) : 0);
        g.step.push_back(st);
        g.extent.push_back(static_cast<std::size_t>(count));
        g.out.push_back(static_cast<std::size_t>(count));
    }
    return g;
}

// The region of slice_update, checked against the update's shape; nothing while the
// bounds are not known yet.
Region checkedRegion(const OpContext& c) {
    for (const char* name : {"begin", "end", "stride"})
        if (c.has(name) && !c.known(name)) return {};
    const Tensor& u = c.in("update");
    Region g = region(c, c.in("x"));
    // The update may leave out squeezed dimensions or keep them as 1. For x [4, 5] with dimension
    // 0 squeezed, out is [5] and extent [1, 5], and both fit.
    if (u.shape != g.out && u.shape != g.extent)
        c.fail("update " + describe(u.shape) + " does not match the slice " + describe(g.out));
    return g;
}

void addSliceUpdate(OpRegistry& r) {
    OpDefinition d;
    d.sinceOpset = 18;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& u = c.in("update");
        ops::requireSameType(c, x, u);
        if (u.rank() == 0) c.fail("update must have rank 1 or more");
        if (u.rank() > x.rank()) c.fail("update " + describe(u.shape) + " has a higher rank than x " + describe(x.shape));
        // begin, end and stride may come at run time (a write position in a cache); the
        // slice is then checked against the update when the op runs.
        checkedRegion(c);
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& u = c.in("update");
        Tensor& out = c.out();
        const Region g = checkedRegion(c);
        // x is copied unless the output already shares its storage; only the slice is then written
        // over.
        if (out.data != x.data && x.count()) std::memcpy(out.data, x.data, x.count() * 4);
        const Shape xs = ops::rowMajor(x.shape);
        std::int64_t base = 0;
        std::vector<std::size_t> strides(x.rank());
        for (std::size_t k = 0; k < x.rank(); ++k) {
            // base is the offset of the first element of the slice in x's row-major layout.
            base += static_cast<std::int64_t>(g.begin[k] * xs[k]);
            strides[k] = static_cast<std::size_t>(g.step[k] * static_cast<std::int64_t>(xs[k]));  // wraps for negative steps
        }
        const std::vector<std::size_t> zero(x.rank(), 0);
        std::int32_t* dst = words(out) + base;
        ops::walk2(g.extent, strides, zero, [&](std::size_t o, std::size_t a, std::size_t) {
            dst[static_cast<std::ptrdiff_t>(a)] = words(u)[o];
        });
    };
    r.add("slice_update", std::move(d));
}

// ---- gather_nd and the scatter family -----------------------------------------------

// indices [*K, L] addressing dims [batch, batch + L) of `x` after `batch` shared dims.
struct NdShape {
    // batch and depth count dimensions. rows is the number of index rows per batch, batches the
    // product of the batch dimensions, and slice the number of elements each row selects.
    std::size_t batch = 0, depth = 0, rows = 1, batches = 1, slice = 1;
    Shape lead;  // indices.shape[:-1]
};

// For x [4, 5, 6], indices [2, 3, 2] and no batch dimensions: depth 2, rows 6, slice 6, lead [2,
// 3], and gather_nd gives [2, 3, 6].
NdShape ndShape(const OpContext& c, const Tensor& x, const Tensor& idx, std::size_t batchDims) {
    requireIntegerIndices(c, idx);
    if (idx.rank() < 1) c.fail("indices must have rank 1 or more");
    NdShape s;
    s.batch = batchDims;
    s.depth = idx.shape.back();
    // The last dimension of the indices holds the row entries, so it cannot be a batch dimension.
    if (batchDims >= idx.rank()) c.fail("batch_dims " + std::to_string(batchDims) + " is out of range");
    if (batchDims + s.depth > x.rank())
        c.fail("indices " + describe(idx.shape) + " address more dimensions than " + describe(x.shape) + " has");
    for (std::size_t d = 0; d < batchDims; ++d) {
        if (idx.shape[d] != x.shape[d]) c.fail("batch dimensions of x and indices differ");
        s.batches *= x.shape[d];
    }
    s.lead.assign(idx.shape.begin(), idx.shape.end() - 1);
    for (std::size_t d = batchDims; d < s.lead.size(); ++d) s.rows *= s.lead[d];
    for (std::size_t d = batchDims + s.depth; d < x.rank(); ++d) s.slice *= x.shape[d];
    for (std::size_t d = batchDims; d < batchDims + s.depth; ++d)
        if (x.shape[d] == 0 && s.rows) c.fail("indices address an empty dimension");
    return s;
}

// Element offset (within one batch) of index row `row`.
std::size_t ndOffset(const Tensor& x, const Tensor& idx, const NdShape& s, std::size_t batch, std::size_t row) {
    // The rows are stored batch by batch, with depth values each.
    const std::int32_t* v = idx.i() + (batch * s.rows + row) * s.depth;
    std::size_t off = 0;
    // The row's entries combine row-major. For x [4, 5, 6] and row (2, 3), off = (0 * 4 + 2) * 5 +
    // 3 = 13, and the slice starts at 13 * 6 = 78.
    for (std::size_t j = 0; j < s.depth; ++j) off = off * x.shape[s.batch + j] + safeIndex(v[j], x.shape[s.batch + j]);
    return off * s.slice;
}

std::size_t batchDimsOf(const OpContext& c) {
    if (c.has("batch_dims") && c.opset() < 16) c.fail("batch_dims needs opset ios16");
    const auto b = c.integer("batch_dims", 0);
    if (b < 0) c.fail("batch_dims " + std::to_string(b) + " is out of range");
    return static_cast<std::size_t>(b);
}

void addGatherNd(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& idx = c.in("indices");
        const auto s = ndShape(c, x, idx, batchDimsOf(c));
        // Element k of the indices is entry k % depth of its row, so it addresses dimension batch
        // + k % depth.
        validateIndices(c, [&](std::size_t k) { return x.shape[s.batch + k % s.depth]; });
        Shape out = s.lead;
        out.insert(out.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(s.batch + s.depth), x.shape.end());
        c.setOutput(0, x.dtype, out);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& idx = c.in("indices");
        const auto s = ndShape(c, x, idx, batchDimsOf(c));
        if (c.out().count() == 0) return;
        // With a batch dimension of 0, batches is 0; the max keeps the division by 1, and the loop
        // below then does nothing.
        const std::size_t perBatch = x.count() / std::max<std::size_t>(s.batches, 1);
        for (std::size_t b = 0; b < s.batches; ++b)
            for (std::size_t row = 0; row < s.rows; ++row)
                std::memcpy(words(c.out()) + (b * s.rows + row) * s.slice, words(x) + b * perBatch + ndOffset(x, idx, s, b, row),
                            s.slice * 4);
    };
    r.add("gather_nd", std::move(d));
}

enum class Mode { update, add, sub, mul, div, max, min };

Mode scatterMode(const OpContext& c) {
    // Without a mode the updates are added.
    const std::string m = c.text("mode", "add");
    static const std::pair<const char*, Mode> modes[] = {{"update", Mode::update}, {"add", Mode::add}, {"sub", Mode::sub},
                                                         {"mul", Mode::mul},       {"div", Mode::div}, {"max", Mode::max},
                                                         {"min", Mode::min}};
    for (const auto& [name, mode] : modes)
        if (m == name) return mode;
    c.fail("unknown mode '" + m + "'");
}

// The mode is read here too, so an unknown mode fails when the types are inferred.
void checkScatterTypes(const OpContext& c) {
    const Tensor& data = c.in("data");
    if (data.dtype == DType::string || data.dtype == DType::boolean) c.fail("data must be fp16, fp32 or an integer");
    ops::requireSameType(c, data, c.in("updates"));
    requireIntegerIndices(c, c.in("indices"));
    (void)scatterMode(c);
}

float combine(Mode m, float a, float b) {
    switch (m) {
    case Mode::update: return b;
    case Mode::add: return a + b;
    case Mode::sub: return a - b;
    case Mode::mul: return a * b;
    case Mode::div: return a / b;
    // If either side is NaN, a + b gives NaN, whatever the order of the arguments.
    case Mode::max: return std::isnan(a) || std::isnan(b) ? a + b : std::max(a, b);
    case Mode::min: return std::isnan(a) || std::isnan(b) ? a + b : std::min(a, b);
    }
    return b;
}

std::int32_t combine(Mode m, std::int32_t a, std::int32_t b) {
    const auto ua = static_cast<std::uint32_t>(a), ub = static_cast<std::uint32_t>(b);
    switch (m) {
    case Mode::update: return b;
    // Add, sub and mul go through unsigned values, so they wrap around instead of overflowing.
    case Mode::add: return static_cast<std::int32_t>(ua + ub);
    case Mode::sub: return static_cast<std::int32_t>(ua - ub);
    case Mode::mul: return static_cast<std::int32_t>(ua * ub);
    // Division truncates toward zero. Dividing by 0 gives 0, and INT32_MIN / -1 gives INT32_MIN,
    // its wrapped result.
    case Mode::div: return b == 0 || (b == -1 && a == std::numeric_limits<std::int32_t>::min()) ? (b == 0 ? 0 : a) : a / b;
    case Mode::max: return std::max(a, b);
    case Mode::min: return std::min(a, b);
    }
    return b;
}

// Copies data to the output, then combines updates[u] into output[target(u)] for every u
// in order.
template <class Target>
void scatterInto(const OpContext& c, std::size_t updates, Target target) {
    const Tensor& data = c.in("data");
    const Tensor& up = c.in("updates");
    Tensor& out = c.out();
    const Mode m = scatterMode(c);
    // Updates apply one after another to the output, so each one combines with what earlier
    // updates left at its target.
    if (out.data != data.data && data.count()) std::memcpy(out.data, data.data, data.count() * 4);
    if (storageOf(data.dtype) == Storage::f32)
        for (std::size_t u = 0; u < updates; ++u) {
            float& o = out.f()[target(u)];
            o = combine(m, o, up.f()[u]);
        }
    else
        for (std::size_t u = 0; u < updates; ++u) {
            std::int32_t& o = out.i()[target(u)];
            o = combine(m, o, up.i()[u]);
        }
}

void addScatter(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        checkScatterTypes(c);
        const Tensor& data = c.in("data");
        const Tensor& idx = c.in("indices");
        const Tensor& up = c.in("updates");
        if (data.rank() == 0) c.fail("data must have rank 1 or more");
        const std::size_t ax = axis(c, c.integer("axis", 0), data.rank());
        if (idx.rank() != 1) c.fail("indices must have rank 1");
        Shape want = data.shape;
        // For data [3, 4], axis 0 and indices [2], updates must be [2, 4]: one slice of data per
        // index.
        want[ax] = idx.shape[0];
        if (up.shape != want) c.fail("updates " + describe(up.shape) + " must have the shape " + describe(want));
        if (data.shape[ax] == 0 && idx.count()) c.fail("scatters into an empty axis");
        // Every index addresses the scatter axis of data.
        validateIndices(c, [&](std::size_t) { return data.shape[ax]; });
        c.setOutput(0, data.dtype, data.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& data = c.in("data");
        const Tensor& idx = c.in("indices");
        const std::size_t ax = axis(c, c.integer("axis", 0), data.rank());
        const AxisSplit s = split(data.shape, ax);
        const std::size_t count = idx.count();
        scatterInto(c, s.outer * count * s.inner, [&](std::size_t u) {
            // u runs row-major over updates as outer × count × inner. For data [3, 4], axis 0 and
            // two indices, u 5 is p 0, k 1, q 1, and it lands at idx[1] * 4 + 1.
            const std::size_t q = u % s.inner, k = (u / s.inner) % count, p = u / (s.inner * count);
            return (p * s.dim + safeIndex(idx.i()[k], s.dim)) * s.inner + q;
        });
    };
    r.add("scatter", std::move(d));

    OpDefinition along;
    along.infer = [](OpContext& c) {
        checkScatterTypes(c);
        const Tensor& data = c.in("data");
        const Tensor& idx = c.in("indices");
        if (data.rank() == 0) c.fail("data must have rank 1 or more");
        if (idx.rank() != data.rank()) c.fail("indices must have the rank of data");
        if (c.in("updates").shape != idx.shape) c.fail("updates must have the shape of indices " + describe(idx.shape));
        const std::size_t ax = axis(c, c.integer("axis", 0), data.rank());
        // Every dimension but the axis must match data, so the indices may be longer or shorter
        // than data only along the axis.
        for (std::size_t k = 0; k < data.rank(); ++k)
            if (k != ax && idx.shape[k] != data.shape[k])
                c.fail("indices " + describe(idx.shape) + " do not fit data " + describe(data.shape));
        if (data.shape[ax] == 0 && idx.count()) c.fail("scatters into an empty axis");
        validateIndices(c, [&](std::size_t) { return data.shape[ax]; });
        c.setOutput(0, data.dtype, data.shape);
    };
    along.run = [](OpContext& c) {
        const Tensor& data = c.in("data");
        const Tensor& idx = c.in("indices");
        const std::size_t ax = axis(c, c.integer("axis", 0), data.rank());
        const AxisSplit s = split(data.shape, ax);
        const std::size_t len = idx.shape[ax];
        scatterInto(c, idx.count(), [&](std::size_t u) {
            // indices and updates share one shape, so u addresses both. Only the position along
            // the axis comes from the index value.
            const std::size_t q = u % s.inner, p = u / (s.inner * len);
            return (p * s.dim + safeIndex(idx.i()[u], s.dim)) * s.inner + q;
        });
    };
    r.add("scatter_along_axis", std::move(along));

    OpDefinition nd;
    nd.infer = [](OpContext& c) {
        checkScatterTypes(c);
        const Tensor& data = c.in("data");
        const Tensor& idx = c.in("indices");
        const auto s = ndShape(c, data, idx, 0);
        Shape want = s.lead;
        // Each index row selects the slice data.shape[depth:], so updates are the lead shape
        // followed by that slice.
        want.insert(want.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(s.depth), data.shape.end());
        if (c.in("updates").shape != want)
            c.fail("updates " + describe(c.in("updates").shape) + " must have the shape " + describe(want));
        // Element k of the indices is entry k % depth of its row and addresses dimension k % depth
        // of data.
        validateIndices(c, [&](std::size_t k) { return data.shape[k % s.depth]; });
        c.setOutput(0, data.dtype, data.shape);
    };
    nd.run = [](OpContext& c) {
        const Tensor& data = c.in("data");
        const Tensor& idx = c.in("indices");
        const auto s = ndShape(c, data, idx, 0);
        std::vector<std::size_t> rowOffset(s.rows);
        // Each row's offset is computed once and then reused for every element of its slice.
        for (std::size_t row = 0; row < s.rows; ++row) rowOffset[row] = ndOffset(data, idx, s, 0, row);
        // u / slice picks the index row and u % slice the element within its slice.
        scatterInto(c, s.rows * s.slice, [&](std::size_t u) { return rowOffset[u / s.slice] + u % s.slice; });
    };
    r.add("scatter_nd", std::move(nd));
}

}  // namespace

void registerIndexingOps(OpRegistry& r) {
    addFill(r);
    addRange(r);
    addTile(r);
    addBandPart(r);
    addCumsum(r);
    addOneHot(r);
    addTopk(r);
    addSliceUpdate(r);
    addGatherNd(r);
    addScatter(r);
}

}  // namespace platform::ml::mlprogram
