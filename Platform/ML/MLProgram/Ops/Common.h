#pragma once
// Helpers shared by the op families: axes, broadcasting, strided walks and dot products.
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/OpRegistry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace platform::ml::mlprogram::ops {

// A possibly negative axis of a tensor of `rank` dimensions, checked.
std::size_t axis(const OpContext& c, std::int64_t a, std::size_t rank);

// NumPy broadcasting of two or more shapes; fails when they do not broadcast.
Shape broadcast(const OpContext& c, const std::vector<const Shape*>& shapes);

// Element strides of `shape` seen through `out` (rank-aligned to the right; 0 where the
// input is broadcast).
std::vector<std::size_t> broadcastStrides(const Shape& shape, const Shape& out);

Shape rowMajor(const Shape& shape);  // strides of a contiguous tensor

// An index into a dimension of `dim` elements: counted from the end when negative, then
// clamped into the dimension.
inline std::size_t safeIndex(std::int64_t i, std::size_t dim) {
    if (i < 0) i += static_cast<std::int64_t>(dim);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(dim) - 1));
}

// 4-byte storage of any numeric tensor, moved as raw words.
inline const std::int32_t* words(const Tensor& t) { return static_cast<const std::int32_t*>(t.data); }
inline std::int32_t* words(Tensor& t) { return static_cast<std::int32_t*>(t.data); }

// Calls body(outIndex, offsetA, offsetB) for every element of the rows [first, last) of
// `out` (a row: a run along its last axis), row-major.
template <class Body>
void walk2Rows(const Shape& out, const std::vector<std::size_t>& sa, const std::vector<std::size_t>& sb, std::size_t first,
               std::size_t last, Body&& body) {
    const std::size_t rank = out.size();
    const std::size_t inner = out[rank - 1];
    const std::size_t ia = sa[rank - 1], ib = sb[rank - 1];
    std::vector<std::size_t> idx(rank, 0);
    std::size_t a = 0, b = 0;
    for (std::size_t d = rank - 1, rest = first; d-- > 0;) {
        idx[d] = rest % out[d];
        rest /= out[d];
        a += idx[d] * sa[d];
        b += idx[d] * sb[d];
    }
    // The runs along the last axis with the steps a broadcast gives them (1 or 0) known
    // to the compiler, which then vectorises them.
    using One = std::integral_constant<std::size_t, 1>;
    using Zero = std::integral_constant<std::size_t, 0>;
    auto run = [&](std::size_t o, auto stepA, auto stepB) {
        for (std::size_t j = 0; j < inner; ++j) body(o + j, a + j * stepA, b + j * stepB);
    };
    for (std::size_t row = first, o = first * inner; row < last; ++row, o += inner) {
        if (ia == 1 && ib == 1) run(o, One{}, One{});
        else if (ia == 1 && ib == 0) run(o, One{}, Zero{});
        else if (ia == 0 && ib == 1) run(o, Zero{}, One{});
        else run(o, ia, ib);
        for (std::size_t d = rank - 1; d-- > 0;) {
            ++idx[d];
            a += sa[d];
            b += sb[d];
            if (idx[d] < out[d]) break;
            a -= sa[d] * out[d];
            b -= sb[d] * out[d];
            idx[d] = 0;
        }
    }
}

// Calls body(outIndex, offsetA, offsetB) for every element of `out`, row-major.
template <class Body>
void walk2(const Shape& out, const std::vector<std::size_t>& sa, const std::vector<std::size_t>& sb, Body&& body) {
    const std::size_t total = elementCount(out);
    if (total == 0) return;
    if (out.empty()) {
        body(std::size_t{0}, std::size_t{0}, std::size_t{0});
        return;
    }
    walk2Rows(out, sa, sb, 0, total / out.back(), body);
}

// Elements worth a thread of their own in the elementwise ops.
inline constexpr std::size_t kElementsPerThread = std::size_t{1} << 14;

// Rounds the part [first, last) of an op's fp16 result (`rounded` non-null) on the thread
// that just wrote it, while it is in that thread's cache; the op then tells the executor
// (OpContext::roundedToHalves), which would otherwise round it all again afterwards.
void roundPart(float* rounded, std::size_t first, std::size_t last);
// The float result of `c` to round that way: its storage when it is fp16, else null.
float* resultToRound(const OpContext& c);

// walk2 on the prediction's threads, for a body that writes output element `outIndex`
// and nothing else; with `rounded`, each thread rounds the rows it wrote.
template <class Body>
void walk2Parallel(const Shape& out, const std::vector<std::size_t>& sa, const std::vector<std::size_t>& sb, Body&& body,
                   float* rounded = nullptr) {
    const std::size_t total = elementCount(out);
    if (total == 0 || out.empty()) {
        walk2(out, sa, sb, body);
        roundPart(rounded, 0, total);
        return;
    }
    const std::size_t inner = out.back();
    kernels::forRanges(total / inner, std::max<std::size_t>(1, kElementsPerThread / inner), [&](std::size_t first, std::size_t last) {
        walk2Rows(out, sa, sb, first, last, body);
        roundPart(rounded, first * inner, last * inner);
    });
}

// Calls body(first, last) over runs covering [0, count) on the prediction's threads,
// for count elements of elementwise work.
template <class Body>
void forElements(std::size_t count, Body&& body) {
    kernels::forRanges(count, kElementsPerThread, body);
}

// Sum of a[k]·b[k] in eight interleaved lanes (a fixed order the compiler can vectorise).
inline float dot(const float* a, const float* b, std::size_t n) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (std::size_t j = 0; j < 8; ++j) lane[j] += a[k + j] * b[k + j];
    float tail = 0;
    for (; k < n; ++k) tail += a[k] * b[k];
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7])) + tail;
}

// Copies `src` (shape `shape`, element strides `strides`) into contiguous `dst`.
template <class T>
void gather(const T* src, const Shape& shape, const std::vector<std::size_t>& strides, T* dst) {
    const std::vector<std::size_t> zero(shape.size(), 0);
    walk2(shape, strides, zero, [&](std::size_t o, std::size_t a, std::size_t) { dst[o] = src[a]; });
}

// Copies the storage of a tensor (same count and storage kind).
void copyElements(const Tensor& from, const Tensor& to);

// The same shape check for inputs that must share their element type.
void requireSameType(const OpContext& c, const Tensor& a, const Tensor& b);

}  // namespace platform::ml::mlprogram::ops
