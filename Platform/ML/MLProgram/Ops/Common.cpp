/*
 * Shared helpers for the ops: checking an axis, broadcasting shapes and deriving the strides used
 * to walk them, copying tensor storage, comparing element types, and rounding an fp16 result in
 * place. broadcast gives the output shape, and broadcastStrides then maps each input onto it, so a
 * walk steps through an input with stride 0 along the dimensions it broadcasts. resultToRound and
 * roundPart work as a pair: the first picks the float buffer of an fp16 result during a run, and
 * the second rounds a slice of that buffer.
 */
#include "Platform/ML/MLProgram/Ops/Common.h"

#include "Platform/ML/Float16/Float16.h"

#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"

#include <algorithm>
#include <cstring>

namespace platform::ml::mlprogram::ops {

void roundPart(float* rounded, std::size_t first, std::size_t last) {
    // Does nothing when rounded is null (the result is not fp16) or the slice is empty.
    if (rounded && last > first) kernels::roundToHalvesHere(rounded + first, last - first);
}

float* resultToRound(const OpContext& c) {
    Tensor& out = c.out();
    // Null outside a run, for results that are not fp16, for unallocated storage and for list
    // outputs.
    return c.running() && out.dtype == DType::fp16 && out.data && !out.list ? out.f() : nullptr;
}

std::size_t axis(const OpContext& c, std::int64_t a, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    // The upper bound of at least 1 lets a scalar (rank 0) take axis 0; rank 3 accepts -3..2, and
    // -1 becomes 2.
    if (a < -r || a >= std::max<std::int64_t>(r, 1)) c.fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
    return static_cast<std::size_t>(a < 0 ? a + r : a);
}

Shape broadcast(const OpContext& c, const std::vector<const Shape*>& shapes) {
    std::size_t rank = 0;
    for (const Shape* s : shapes) rank = std::max(rank, s->size());
    Shape out(rank, 1);
    for (const Shape* s : shapes) {
        const std::size_t off = rank - s->size();
        for (std::size_t i = 0; i < s->size(); ++i) {
            const std::size_t d = (*s)[i];
            std::size_t& o = out[off + i];
            // Shapes are aligned on the right: [3,1] with [4] starts as [3,1], then 4 replaces the
            // 1, giving [3,4].
            if (d == o || d == 1) continue;
            if (o == 1) {
                o = d;
                continue;
            }
            std::string all;
            for (const Shape* t : shapes) all += (all.empty() ? "" : " and ") + describe(*t);
            c.fail("shapes " + all + " do not broadcast");
        }
    }
    return out;
}

Shape rowMajor(const Shape& shape) {
    Shape s(shape.size(), 1);
    // For example, [2,3,4] gives [12,4,1].
    for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
    return s;
}

std::vector<std::size_t> broadcastStrides(const Shape& shape, const Shape& out) {
    std::vector<std::size_t> s(out.size(), 0);
    const Shape own = rowMajor(shape);
    const std::size_t off = out.size() - shape.size();
    // Dimensions of size 1, and leading dimensions that shape lacks, get stride 0, so every output
    // index along them reads the same element.
    for (std::size_t i = 0; i < shape.size(); ++i) s[off + i] = shape[i] == 1 ? 0 : own[i];
    return s;
}

void copyElements(const Tensor& from, const Tensor& to) {
    if (!from.count() || from.data == to.data) return;
    if (!from.data && from.halves) {
        // (an input read as halves where it lies: see Program::readsAsHalves)
        convertFloat16ToFloat32(from.halves, to.f(), from.count());
        return;
    }
    std::memcpy(to.data, from.data, from.count() * storageBytes(from.dtype));
}

void requireSameType(const OpContext& c, const Tensor& a, const Tensor& b) {
    if (a.dtype != b.dtype)
        c.fail("inputs are " + std::string(dtypeName(a.dtype)) + " and " + std::string(dtypeName(b.dtype)) +
               ", they must have one element type");
}

}  // namespace platform::ml::mlprogram::ops
