/*
 * Exercises MultiArray, a typed n-dimensional array over owned or borrowed storage, together with
 * the MultiArrayDataType helpers. An array is built from a shape, an element type and optional
 * strides. Flat indices walk the shape in row-major order and are mapped through the strides to
 * storage offsets, so padded layouts leave gaps that fill, assign and copies step over. Views
 * share storage with their source and keep a borrowed buffer alive until the last handle goes.
 * Conversions between element types round, saturate or map NaN as the parameterised table records,
 * and failures are MultiArrayError values whose kind and message are pinned down.
 */
#include "Platform/ML/MultiArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace platform::ml {
namespace {

TEST(MultiArrayDataType, RawCodesAndSizes) {
    struct Row {
        MultiArrayDataType type;
        std::int64_t raw;
        std::size_t size;
        const char* name;
    };
    // Each row is checked in both directions, so a code that maps to a type also maps back to the
    // same type, with its element size and printed name.
    for (const Row& r : {Row{MultiArrayDataType::float16, 0x10010, 2, "float16"},
                         Row{MultiArrayDataType::float32, 0x10020, 4, "float32"},
                         Row{MultiArrayDataType::float64, 0x10040, 8, "float64"},
                         Row{MultiArrayDataType::int32, 0x20020, 4, "int32"},
                         Row{MultiArrayDataType::int8, 0x20008, 1, "int8"}}) {
        EXPECT_EQ(toRaw(r.type), r.raw);
        EXPECT_EQ(multiArrayDataTypeFromRaw(r.raw), r.type);
        EXPECT_EQ(elementSize(r.type), r.size);
        EXPECT_EQ(name(r.type), r.name);
    }
    // Codes that sit near valid ones but are not in the table give nullopt rather than a nearby
    // type.
    EXPECT_EQ(multiArrayDataTypeFromRaw(0x20010), std::nullopt);
    EXPECT_EQ(multiArrayDataTypeFromRaw(0x10008), std::nullopt);
    // 131080 and 65568 are the decimal spellings of 0x20008 and 0x10020, so the lookup goes by
    // value and not by how the literal is written.
    EXPECT_EQ(multiArrayDataTypeFromRaw(131080), MultiArrayDataType::int8);
    EXPECT_EQ(multiArrayDataTypeFromRaw(65568), MultiArrayDataType::float32);
}

TEST(MultiArray, OwnStorageIsAlignedZeroedAndRowMajor) {
    // With no strides given, own storage gets row-major strides: for shape [2, 3, 5] the last axis
    // steps 1, the middle one 5 and the first 3 * 5 = 15.
    MultiArray a({2, 3, 5}, MultiArrayDataType::float32);
    EXPECT_EQ(a.strides(), (Strides{15, 5, 1}));
    EXPECT_EQ(a.count(), 30u);
    // storageSpan equals count here only because the row-major layout leaves no gaps.
    EXPECT_EQ(a.storageSpan(), 30u);
    EXPECT_TRUE(a.isContiguous());
    // Owned storage starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
    // ASSERT rather than EXPECT, so the first nonzero element stops the loop instead of reporting
    // all 30.
    for (std::size_t i = 0; i < a.count(); ++i) ASSERT_EQ(a.value(i), 0.0);
    // [1, 2, 4] lies at 1 * 15 + 2 * 5 + 4 = 29, the last element, which is why flat value(29)
    // reads the same 7.5 back.
    a.setValue({1, 2, 4}, 7.5);
    EXPECT_EQ(a.data<float>()[15 + 10 + 4], 7.5f);
    EXPECT_EQ(a.value(29), 7.5);
}

// A padded layout: rows of 20 elements at a pitch of 32.
TEST(MultiArray, PaddedStridesPlaceElementsAtTheirPitch) {
    // Strides {96, 32, 1} give each 20-element row a pitch of 32, leaving 12 padding elements
    // after every row.
    MultiArray a({1, 3, 20}, MultiArrayDataType::float32, {96, 32, 1});
    EXPECT_EQ(a.count(), 60u);
    // storageSpan counts whole outer pitches, 1 * 96 = 96, not just up to the last element at
    // offset 83, so the final row's padding belongs to the storage.
    EXPECT_EQ(a.storageSpan(), 96u);
    EXPECT_FALSE(a.isContiguous());
    // Flat index 20 is [0, 1, 0], which maps to 0 * 96 + 1 * 32 + 0 = 32.
    EXPECT_EQ(a.offsetOf(20), 32u);        // flat index 20 is [0, 1, 0]
    // [0, 2, 19] maps to 2 * 32 + 19 = 83. Flat index 59 is the same last element, so both forms
    // must agree.
    EXPECT_EQ(a.offsetOf({0, 2, 19}), 83u);
    EXPECT_EQ(a.offsetOf(59), 83u);

    std::vector<float> values(60);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    // assign takes values in flat order and scatters them to their strided offsets.
    a.assign(std::span<const float>(values));
    const float* raw = a.data<float>();
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t col = 0; col < 20; ++col) ASSERT_EQ(raw[row * 32 + col], values[row * 20 + col]);
        // Columns 20 to 31 of each row are padding and must still hold the zeros of fresh storage.
        // The bound keeps the reads inside the 96 elements.
        for (std::size_t pad = 20; pad < 32 && row * 32 + pad < 96; ++pad)
            ASSERT_EQ(raw[row * 32 + pad], 0.0f) << "padding written at row " << row;
    }
    EXPECT_EQ(a.toVector<float>(), values);
    // [0, 1, 3] is flat index 1 * 20 + 3 = 23, which was assigned 23 + 1 = 24.
    EXPECT_EQ(a.value({0, 1, 3}), 24.0);

    // fill writes only the 60 elements. raw[20] is padding after row 0 and stays zero.
    a.fill(-1.0);
    EXPECT_EQ(raw[19], -1.0f);
    EXPECT_EQ(raw[20], 0.0f) << "fill touched padding";
    // zeroStorage, unlike fill, clears the whole storage, element positions included.
    a.zeroStorage();
    EXPECT_EQ(raw[19], 0.0f);
}

TEST(MultiArray, IndexErrorsNameTheIndex) {
    MultiArray a({2, 3}, MultiArrayDataType::int32);
    try {
        // Flat index 6 equals the count of a [2, 3] array, one past the end.
        a.value(6);
        FAIL();
    } catch (const MultiArrayError& e) {
        EXPECT_EQ(e.kind(), MultiArrayError::Kind::indexOutOfRange);
        EXPECT_STREQ(e.what(), "Multi-array index out of range: 6 of 6 elements");
    }
    try {
        // A multi-index error reports both the index and the shape.
        a.setValue({1, 3}, 1);
        FAIL();
    } catch (const MultiArrayError& e) {
        EXPECT_STREQ(e.what(), "Multi-array index out of range: [1, 3] in shape [2, 3]");
    }
    // A multi-index with fewer entries than the array has axes is rejected as well.
    EXPECT_THROW(a.value({1}), MultiArrayError);
    try {
        // data<T> checks T against the element type, and the message names both types.
        a.data<float>();
        FAIL();
    } catch (const MultiArrayError& e) {
        EXPECT_STREQ(e.what(), "Multi-array element type mismatch: expected float32, got int32");
    }
    // Strides must have one entry per axis.
    EXPECT_THROW(MultiArray({2, 3}, MultiArrayDataType::float32, {3}), MultiArrayError);
    // An element count that overflows std::size_t is rejected at construction instead of wrapping
    // to a small allocation.
    EXPECT_THROW(MultiArray({std::numeric_limits<std::size_t>::max(), 4}, MultiArrayDataType::float32), MultiArrayError);
}

TEST(MultiArray, BorrowedStorageIsReleasedExactlyOnceAfterTheLastHandle) {
    // The buffer is 64-byte aligned because borrowed storage that is not aligned is refused, as
    // the next test shows.
    alignas(64) float buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int released = 0;
    void* releasedPointer = nullptr;
    MultiArray view;
    {
        // The deleter counts its calls and records the pointer it is given, so the test can see
        // when, how often and on what storage is released.
        MultiArray borrowed(buffer, {2, 4}, MultiArrayDataType::float32, {4, 1}, [&](void* p) {
            ++released;
            releasedPointer = p;
        });
        // Copying a MultiArray shares the same array instead of duplicating the storage.
        MultiArray copy = borrowed;
        EXPECT_TRUE(copy.isSameArray(borrowed));
        // [1, 0] maps to 1 * 4 + 0 = 4, so it reads buffer[4] = 5.
        EXPECT_EQ(copy.value({1, 0}), 5.0);
        // A view of 4 elements from offset 4 covers buffer[4] to buffer[7] and holds the borrowed
        // storage on its own.
        view = MultiArray::view(borrowed, 4, {4});
    }
    // At this point borrowed and copy are destroyed, but the view still keeps the storage alive.
    EXPECT_EQ(released, 0) << "released while a view still used the storage";
    // View index 3 is buffer[4 + 3] = 8.
    EXPECT_EQ(view.value(3), 8.0);
    // Assigning an empty array drops the last handle, so the deleter runs exactly once and
    // receives the original buffer pointer.
    view = MultiArray();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(releasedPointer, buffer);
}

TEST(MultiArray, BorrowedStorageIsReleasedWhenTheLayoutIsRejected) {
    alignas(64) float buffer[4] = {};
    int released = 0;
    // The one-entry strides are rejected for a two-axis shape, yet the deleter still runs, so a
    // failed constructor never leaves the caller owning the buffer.
    EXPECT_THROW(MultiArray(buffer, {2, 2}, MultiArrayDataType::float32, {1}, [&](void*) { ++released; }),
                 MultiArrayError);
    EXPECT_EQ(released, 1);
    // One byte past a 64-byte boundary, so the storage check rejects it as invalidStorage.
    auto* misaligned = reinterpret_cast<std::byte*>(buffer) + 1;
    try {
        MultiArray(misaligned, {2}, MultiArrayDataType::float32, {1}, [&](void*) { ++released; });
        FAIL();
    } catch (const MultiArrayError& e) {
        EXPECT_EQ(e.kind(), MultiArrayError::Kind::invalidStorage);
    }
    // Each of the two rejected constructions released its buffer once.
    EXPECT_EQ(released, 2);
}

TEST(MultiArray, ViewsShareStorageAndStayInBounds) {
    MultiArray source({4, 16}, MultiArrayDataType::float32);
    // Offset 32 is the start of row 2 (2 * 16), so view index 3 is source [2, 3].
    MultiArray row2 = MultiArray::view(source, 32, {16});
    row2.setValue(3, 9.0);
    EXPECT_EQ(source.value({2, 3}), 9.0);
    EXPECT_TRUE(row2.overlaps(source));
    // 48 + 16 = 64 reaches the source's end exactly, which is allowed.
    EXPECT_NO_THROW(MultiArray::view(source, 48, {16}));
    try {
        // 49 + 16 = 65 passes the 64 elements, and the message shows that sum.
        MultiArray::view(source, 49, {16});
        FAIL();
    } catch (const MultiArrayError& e) {
        EXPECT_EQ(e.kind(), MultiArrayError::Kind::viewOutOfBounds);
        EXPECT_STREQ(e.what(), "Multi-array view reaches past its source: offset 49 + 16 elements > 64");
    }
    // A padded source's last row runs to its pitch, so a view may cover that padding.
    MultiArray padded({2, 20}, MultiArrayDataType::float16, {32, 1});
    // The padded source spans 2 * 32 = 64 elements, so a 32-element view from offset 32 ends at
    // 64, taking in row 1's padding past its last element at 51.
    EXPECT_NO_THROW(MultiArray::view(padded, 32, {32}));
}

// Target element type, the double written through setValue, and the double expected back through
// value.
struct ConversionCase {
    MultiArrayDataType to;
    double in;
    double out;
};

class ElementConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ElementConversion, StoresTheNearestRepresentable) {
    const auto& c = GetParam();
    MultiArray a({1}, c.to);
    a.setValue(0, c.in);
    // NaN never compares equal to itself, so NaN expectations are checked with isnan.
    if (std::isnan(c.out))
        EXPECT_TRUE(std::isnan(a.value(0)));
    else
        EXPECT_EQ(a.value(0), c.out);
}

// Integer targets truncate toward zero (2.9 to 2, -2.9 to -2), clamp out-of-range values to the
// type's limits and store NaN as 0. Float targets round to nearest. For float16, 70000 becomes
// infinity while 65519.999999 still rounds down to the largest finite half, 65504.
INSTANTIATE_TEST_SUITE_P(
    Table, ElementConversion,
    ::testing::Values(ConversionCase{MultiArrayDataType::int32, 2.9, 2}, ConversionCase{MultiArrayDataType::int32, -2.9, -2},
                      ConversionCase{MultiArrayDataType::int32, 1e12, 2147483647},
                      ConversionCase{MultiArrayDataType::int32, -1e12, -2147483648.0},
                      ConversionCase{MultiArrayDataType::int32, std::nan(""), 0},
                      ConversionCase{MultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
                      ConversionCase{MultiArrayDataType::float16, 0.1, static_cast<double>(Float16(0.1f).toFloat())},
                      ConversionCase{MultiArrayDataType::float16, 70000, std::numeric_limits<double>::infinity()},
                      ConversionCase{MultiArrayDataType::float16, std::nan(""), std::nan("")},
                      // Just above the midpoint between 1 and the next half: rounding through
                      // float first would land on the midpoint and wrongly tie down to 1.
                      ConversionCase{MultiArrayDataType::float16, 1.0 + 0x1p-11 + 0x1p-40, 1.0 + 0x1p-10},
                      ConversionCase{MultiArrayDataType::float16, 65519.999999, 65504},
                      ConversionCase{MultiArrayDataType::float64, 0.1, 0.1},
                      ConversionCase{MultiArrayDataType::int8, 2.9, 2}, ConversionCase{MultiArrayDataType::int8, -2.9, -2},
                      ConversionCase{MultiArrayDataType::int8, 127.9, 127}, ConversionCase{MultiArrayDataType::int8, 128, 127},
                      ConversionCase{MultiArrayDataType::int8, 300, 127}, ConversionCase{MultiArrayDataType::int8, -128.9, -128},
                      ConversionCase{MultiArrayDataType::int8, -1e12, -128},
                      ConversionCase{MultiArrayDataType::int8, std::nan(""), 0}));

// One-byte elements: typed access, padded rows, and conversions that saturate rather
// than wrap when a wider value does not fit.
TEST(MultiArray, Int8ElementsAreBytesThatSaturate) {
    // Strides {5, 1} pad each 3-byte row to 5, so storageSpan is 2 * 5 = 10 and the elements sit
    // at offsets 0, 1, 2, 5, 6 and 7.
    MultiArray padded({2, 3}, MultiArrayDataType::int8, {5, 1});
    EXPECT_EQ(padded.storageSpan(), 10u);
    padded.fill(-7);
    const std::int8_t* raw = padded.data<std::int8_t>();
    EXPECT_EQ(raw[0], -7);
    EXPECT_EQ(raw[7], -7);
    // raw[3] is padding after row 0, which fill did not touch.
    EXPECT_EQ(raw[3], 0) << "padding written";
    // A 32-bit element type on int8 storage is a type mismatch.
    EXPECT_THROW(padded.data<std::int32_t>(), MultiArrayError);
    // [1, 2] maps to 1 * 5 + 2 = 7.
    padded.setValue({1, 2}, 99);
    EXPECT_EQ(raw[7], 99);
    EXPECT_EQ(padded.toVector<std::int8_t>(), (std::vector<std::int8_t>{-7, -7, -7, -7, -7, 99}));

    MultiArray wide({6}, MultiArrayDataType::int32);
    // Converting to int8 clamps instead of wrapping: -129 becomes -128, and 128 and 40000 both
    // become 127.
    wide.assign({-129, -128, -1, 127, 128, 40000});
    MultiArray narrow = wide.convertedTo(MultiArrayDataType::int8);
    EXPECT_EQ(narrow.toVector<std::int8_t>(), (std::vector<std::int8_t>{-128, -128, -1, 127, 127, 127}));
    // Small integers are exact in float16, so converting back through float reproduces them.
    EXPECT_EQ(narrow.convertedTo(MultiArrayDataType::float16).toVector<float>(),
              (std::vector<float>{-128, -128, -1, 127, 127, 127}));

    MultiArray halves({3}, MultiArrayDataType::float16);
    // When copied into int8, -300 saturates to -128, 1.75 truncates to 1 and 512 saturates to 127.
    halves.assign({-300.0f, 1.75f, 512.0f});
    MultiArray fromHalves({3}, MultiArrayDataType::int8);
    fromHalves.copyFrom(halves);
    EXPECT_EQ(fromHalves.toVector<std::int32_t>(), (std::vector<std::int32_t>{-128, 1, 127}));

    const std::vector<std::int8_t> bytes{1, -2, 3};
    MultiArray assigned({3}, MultiArrayDataType::float32);
    // assign from a span of another element type converts each value to the array's type.
    assigned.assign(std::span<const std::int8_t>(bytes));
    EXPECT_EQ(assigned.toVector<float>(), (std::vector<float>{1, -2, 3}));
}

TEST(MultiArray, CopyFromConvertsBetweenLayoutsAndTypes) {
    MultiArray source({2, 3}, MultiArrayDataType::float32);
    source.assign({1.5f, -2.0f, 3.25f, 4.0f, 65504.0f, 1e-7f});
    // The float16 destination pads rows to a pitch of 16, so row 1 starts at raw[16].
    MultiArray padded({2, 3}, MultiArrayDataType::float16, {16, 1});
    padded.copyFrom(source);
    const Float16* raw = padded.data<Float16>();
    EXPECT_EQ(raw[0].toFloat(), 1.5f);
    EXPECT_EQ(raw[2].toFloat(), 3.25f);
    EXPECT_EQ(raw[16].toFloat(), 4.0f);
    EXPECT_EQ(raw[17].toFloat(), 65504.0f);
    // 1e-7 is below float16's normal range, so the expectation is the bits floatToHalfBits gives
    // for it rather than an exact value.
    EXPECT_EQ(raw[18].bits, floatToHalfBits(1e-7f));
    // raw[3] is padding after row 0 and keeps its zero bits.
    EXPECT_EQ(raw[3].bits, 0) << "padding written";

    // convertedTo gives a new contiguous array. Converting to int32 truncates 3.25 to 3 and the
    // tiny 1e-7 to 0.
    MultiArray ints = padded.convertedTo(MultiArrayDataType::int32);
    EXPECT_TRUE(ints.isContiguous());
    EXPECT_EQ(ints.toVector<std::int32_t>(), (std::vector<std::int32_t>{1, -2, 3, 4, 65504, 0}));

    MultiArray wrong({3, 2}, MultiArrayDataType::float32);
    try {
        // Both shapes hold 6 elements, but copyFrom requires equal shapes, not just equal counts.
        wrong.copyFrom(source);
        FAIL();
    } catch (const MultiArrayError& e) {
        EXPECT_STREQ(e.what(), "Multi-array shapes differ: [2, 3] and [3, 2]");
    }
    // assign requires exactly count values, and 2 is fewer than 6.
    EXPECT_THROW(source.assign({1.0f, 2.0f}), MultiArrayError);
}

// Copying between overlapping views of one storage reads every element before writing.
TEST(MultiArray, OverlappingCopyKeepsTheSourceValues) {
    MultiArray storage({10}, MultiArrayDataType::int32);
    storage.assign({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // front covers elements 0 to 7 and shifted covers 2 to 9 of the same storage.
    MultiArray front = MultiArray::view(storage, 0, {8});
    MultiArray shifted = MultiArray::view(storage, 2, {8});
    // A plain forward copy would read elements it had just overwritten and produce 0, 1, 0, 1, 0,
    // 1, …. The expected result shows every source value was read first.
    shifted.copyFrom(front);
    EXPECT_EQ(storage.toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 1, 0, 1, 2, 3, 4, 5, 6, 7}));

    // The same storage seen with reversed strides: a transposition in place.
    MultiArray square({2, 2}, MultiArrayDataType::float32);
    square.assign({1.0f, 2.0f, 3.0f, 4.0f});
    // Strides {1, 2} swap the axes, so transposed [i, j] is square [j, i].
    MultiArray transposed = MultiArray::view(square, 0, {2, 2}, Strides{1, 2});
    // Writing in place without reading first would put 3 at [0, 1] and then read that 3 back for
    // [1, 0], giving 1, 3, 3, 4 instead of 1, 3, 2, 4.
    square.copyFrom(transposed);
    EXPECT_EQ(square.toVector<float>(), (std::vector<float>{1, 3, 2, 4}));
}

TEST(MultiArray, CloneIsIndependent) {
    MultiArray a({3}, MultiArrayDataType::float64);
    a.assign({1.0, 2.0, 3.0});
    // clone copies into new storage, so writes to b never reach a.
    MultiArray b = a.clone();
    b.setValue(0, 10);
    EXPECT_EQ(a.value(0), 1.0);
    EXPECT_FALSE(a.isSameArray(b));
    EXPECT_FALSE(a.overlaps(b));
}

TEST(MultiArray, EmptyShapes) {
    // A default-constructed array has no shape, no elements and a null data pointer.
    MultiArray none;
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.dataPointer(), nullptr);
    EXPECT_EQ(none.toVector<float>().size(), 0u);
    // A zero-length axis gives a count of 0, and fill and copyFrom on it do nothing without
    // throwing.
    MultiArray zero({3, 0}, MultiArrayDataType::float32);
    EXPECT_EQ(zero.count(), 0u);
    zero.fill(1.0);
    zero.copyFrom(MultiArray({3, 0}, MultiArrayDataType::int32));
    // An empty shape prints as "[]".
    EXPECT_EQ(describeShape(none.shape()), "[]");
}

}  // namespace
}  // namespace platform::ml
