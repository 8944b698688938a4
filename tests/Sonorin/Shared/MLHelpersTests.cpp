/*
 * Exercises the memory helpers used to feed arrays to the Neural Engine, then the caches, feature
 * providers, prediction wrapper and error messages built on them. The tests depend on one padded
 * layout: for rank above one, the innermost stride is rounded up to a multiple of 16 elements,
 * while a rank-one array stays dense. Most checks compare values by logical index against storage
 * positions, so they catch copies that ignore strides. The cache and pool tests read private
 * counts through the inspector types rather than through the public interface.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/ANEMemoryInternal.h"
#include "Sonorin/Shared/DiarizerError.h"
#include "Sonorin/Shared/FeatureProviders.h"
#include "Sonorin/Shared/MLArrayCache.h"
#include "Sonorin/Shared/MLArrayCacheInternal.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using platform::ml::MultiArray;
using platform::ml::Shape;
using platform::ml::Strides;
using Type = platform::ml::MultiArrayDataType;
namespace U = sonorin::ANEMemoryUtils;
using Inspector = sonorin::internal::MLArrayCacheInspector;

// Each case gives the expected strides and span for one shape. Span is the outer dimension times
// the outer stride, so trailing padding counts: {1,3,20} gives 1*96 = 96, not the 84 needed to
// reach the last element.
TEST(AlignedArrayTest, PaddedStridesSpanAndAlignment) {
    struct Case {
        Shape shape;
        Type type;
        Strides strides;
        std::size_t span;
    };
    // In {2,2,5,17}, 17 rounds up to 32, so strides are 5*32 = 160 and 2*160 = 320. 16 float16
    // values stay at 16, and the empty shape yields no strides and a zero span.
    const Case cases[] = {
        {{1, 3, 20}, Type::float32, {96, 32, 1}, 96},
        {{7}, Type::float32, {1}, 7},
        {{2, 16}, Type::float16, {16, 1}, 32},
        {{2, 2, 5, 17}, Type::int32, {320, 160, 32, 1}, 640},
        {{}, Type::float32, {}, 0},
    };
    for (const auto& c : cases) {
        // Tags every failure inside the loop with the shape being checked.
        SCOPED_TRACE(platform::ml::describeShape(c.shape));
        EXPECT_EQ(U::calculateOptimalStrides(c.shape), c.strides);
        MultiArray a = U::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(a.strides(), c.strides);
        EXPECT_EQ(U::span(a.shape(), a.strides()), c.span);
        // The empty shape may have no storage, so the 64-byte alignment check runs only when a
        // pointer exists.
        if (a.dataPointer()) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
        }
    }
    EXPECT_EQ(U::getElementSize(Type::float16), 2u);
    EXPECT_EQ(U::getElementSize(Type::float64), 8u);
    EXPECT_EQ(U::getElementSize(Type::int32), 4u);
}

// Fills by logical index with i + 0.5, so each element is distinct and nonzero and a misplaced
// copy shows up. Padding slots are left as allocated.
MultiArray paddedRamp(const Shape& shape) {
    MultiArray a = U::createAlignedArray(shape, Type::float32, true);
    for (std::size_t i = 0; i < a.count(); ++i) a.setValue(i, static_cast<double>(i) + 0.5);
    return a;
}

// Round-trips between padded, dense and unpadded aligned layouts and compares by logical element
// each time.
TEST(StrideAwareCopyTest, CopiesEveryElementBetweenLayouts) {
    MultiArray padded = paddedRamp({2, 3, 20});
    MultiArray dense(Shape{2, 3, 20}, Type::float32);
    U::strideAwareCopy(padded, dense);
    EXPECT_EQ(dense.toVector<float>(), padded.toVector<float>());
    MultiArray back = U::createAlignedArray({2, 3, 20}, Type::float32, true);
    U::strideAwareCopy(dense, back);
    EXPECT_EQ(back.toVector<float>(), padded.toVector<float>());
    MultiArray same = U::createAlignedArray({2, 3, 20}, Type::float32, false);
    U::strideAwareCopy(padded, same);
    EXPECT_EQ(same.toVector<float>(), padded.toVector<float>());
    // A one-element difference in shape or a different data type must be rejected, not copied
    // partially or converted.
    EXPECT_THROW(U::strideAwareCopy(padded, MultiArray(Shape{2, 3, 21}, Type::float32)), U::ANEMemoryError);
    EXPECT_THROW(U::strideAwareCopy(padded, MultiArray(Shape{2, 3, 20}, Type::int32)), U::ANEMemoryError);
}

// Converting to float16 must keep the source's padded strides and write every value to the same
// logical index.
TEST(Float16ConversionTest, EachElementKeepsItsPlaceInPaddedLayouts) {
    MultiArray source = paddedRamp({2, 3, 20});
    MultiArray half = U::convertToFloat16(source);
    EXPECT_EQ(half.dataType(), Type::float16);
    EXPECT_EQ(half.strides(), (Strides{96, 32, 1}));
    // Expected values go through the same float16 rounding, so precision loss alone does not fail
    // the test.
    for (std::size_t i = 0; i < source.count(); ++i)
        ASSERT_EQ(half.value(i), platform::ml::Float16(static_cast<float>(source.value(i))).toFloat()) << i;
    MultiArray dense(Shape{3, 5}, Type::float32);
    dense.assign<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    MultiArray h2 = U::convertToFloat16(dense);
    EXPECT_EQ(h2.toVector<float>(), dense.toVector<float>());
    // Only floating-point sources are accepted; an int32 source throws.
    EXPECT_THROW(U::convertToFloat16(MultiArray(Shape{2}, Type::int32)), U::ANEMemoryError);
}

// reset writes logical elements only. In {2,20} the strides are {32,1}, so storage slot 20 is
// padding in row 0 and must stay zero.
TEST(ResetTest, SetsEveryElementOfPaddedArrays) {
    MultiArray f = U::createAlignedArray({2, 20}, Type::float32, true);
    reset(f, 3.0);
    for (std::size_t i = 0; i < f.count(); ++i) ASSERT_EQ(f.value(i), 3.0) << i;
    // The padding between rows is left alone.
    EXPECT_EQ(f.data<float>()[20], 0.0f);
    MultiArray n = U::createAlignedArray({5}, Type::int32, true);
    // For int32 the fill value is truncated: 7.9 becomes 7.
    reset(n, 7.9);
    EXPECT_EQ(n.toVector<std::int32_t>(), std::vector<std::int32_t>(5, 7));
    MultiArray h = U::createAlignedArray({4}, Type::float16, true);
    reset(h, 1.0);
    // The expected result here is that a float16 array is left at zero by reset.
    EXPECT_EQ(h.toVector<float>(), std::vector<float>(4, 0.0f));
    // Prefetching must accept both a real array and an empty one without changing any data; value
    // 39 is the last logical element.
    prefetchToNeuralEngine(f);
    prefetchToNeuralEngine(MultiArray());
    EXPECT_EQ(f.value(39), 3.0);
}

// The free function takes the offset before the shape. Offset 48 with 16 elements ends exactly at
// 64 and is allowed, while 49 runs one past the end.
TEST(ZeroCopyViewTest, UtilsRefuseViewsPastTheSource) {
    MultiArray source = paddedRamp({4, 16});
    MultiArray row = U::createZeroCopyView(source, 16, {16});
    EXPECT_EQ(row.value(0), 16.5);
    row.setValue(0, -1);
    EXPECT_EQ(source.value(16), -1.0);
    EXPECT_NO_THROW(U::createZeroCopyView(source, 48, {16}));
    EXPECT_THROW(U::createZeroCopyView(source, 49, {16}), U::ANEMemoryError);
    // Bounds use the view's padded span: rows of 40 pad to 48, so two rows need 96 slots in a
    // 64-slot source.
    EXPECT_THROW(U::createZeroCopyView(source, 0, {2, 40}), U::ANEMemoryError);  // padded span 96 > 64
}

// The optimizer method takes the shape before the offset and reports failures as DiarizerError,
// not ANEMemoryError.
TEST(ZeroCopyViewTest, OptimizerChecksCountsAndThePaddedSpan) {
    ANEMemoryOptimizer optimizer;
    MultiArray source = optimizer.createAlignedArray({64}, Type::float32);
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {32}, 32));
    try {
        // 32 elements at offset 33 would end at 65 in a 64-element source.
        optimizer.createZeroCopyView(source, {32}, 33);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    }
    // 40 elements fit by count, but rows padded to 32 would reach 64 elements into a
    // 48-element storage.
    MultiArray row = optimizer.createAlignedArray({1, 40}, Type::float32);
    // The view is checked against the source's real storage (48 slots for a padded row of 40), not
    // its element count.
    EXPECT_THROW(optimizer.createZeroCopyView(row, {2, 20}, 0), DiarizerError);
}

// The destination is first filled with 9 so the test can see which slots the copy writes and which
// it leaves alone.
TEST(OptimizedCopyTest, CopiesAndPads) {
    ANEMemoryOptimizer optimizer;
    MultiArray dest = optimizer.createAlignedArray({16}, Type::float32);
    reset(dest, 9);
    std::vector<float> src(10);
    for (int i = 0; i < 10; ++i) src[i] = static_cast<float>(i + 1);
    // Offset 4 puts 1..10 into slots 4..13; with padding on, the tail slots 14 and 15 are zeroed
    // and the slots before the offset keep 9.
    optimizer.optimizedCopy(src, dest, 4, true);
    EXPECT_THAT(dest.toVector<float>(),
                ::testing::ElementsAre(9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0));
    reset(dest, 9);
    // At offset 8 only eight slots remain, so the copy is cut short at 8 and nothing is zeroed.
    optimizer.optimizedCopy(src, dest, 8, true);
    EXPECT_THAT(dest.toVector<float>(), ::testing::ElementsAre(9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8));
    MultiArray ints = optimizer.createAlignedArray({4}, Type::int32);
    // The expected result for an int32 destination is all zeros rather than the source values.
    optimizer.optimizedCopy(src, ints, 0, true);
    EXPECT_EQ(ints.toVector<std::int32_t>(), std::vector<std::int32_t>(4, 0));
    // Padded rows: elements by index, not storage positions.
    MultiArray padded = optimizer.createAlignedArray({2, 5}, Type::float32);
    optimizer.optimizedCopy(src, padded, 0, false);
    // Row 1 pads to 16 slots, yet logical element {1,0} holds src[5] = 6, so the copy follows
    // element order.
    EXPECT_EQ(padded.value({1, 0}), 6.0);
}

// The pool keeps one buffer per key. The same shape and type return the same array with its
// contents, and any other shape or type replaces it.
TEST(PooledBufferTest, SameKeySameArrayOtherShapeReplaces) {
    ANEMemoryOptimizer optimizer;
    MultiArray a = optimizer.getPooledBuffer("mask", {1, 100}, Type::float32);
    a.setValue(3, 2.0);
    MultiArray b = optimizer.getPooledBuffer("mask", {1, 100}, Type::float32);
    EXPECT_TRUE(a.isSameArray(b));
    EXPECT_EQ(b.value(3), 2.0);  // not cleared
    MultiArray c = optimizer.getPooledBuffer("mask", {1, 50}, Type::float32);
    EXPECT_FALSE(c.isSameArray(a));
    EXPECT_FALSE(optimizer.getPooledBuffer("mask", {1, 50}, Type::float16).isSameArray(c));
    optimizer.initializePooledBuffer("other", {4}, Type::int32);
    // "mask" was replaced twice but still counts once, alongside "other".
    EXPECT_EQ(internal::ANEMemoryOptimizerInspector::pooledBufferCount(optimizer), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(internal::ANEMemoryOptimizerInspector::pooledBufferCount(optimizer), 0u);
}

// Returned arrays are zeroed and go back to the idle list; borrowing takes them off it again.
TEST(MLArrayCacheTest, BorrowsReturnsAndBudgets) {
    MLArrayCache cache;
    MultiArray a = cache.getArray({1, 40}, Type::float32);
    a.setValue(0, 5);
    cache.returnArray(a);
    EXPECT_EQ(Inspector::idleCount(cache, {1, 40}, Type::float32), 1u);
    MultiArray again = cache.getArray({1, 40}, Type::float32);
    EXPECT_TRUE(again.isSameArray(a));
    EXPECT_EQ(again.value(0), 0.0);  // zeroed when returned
    EXPECT_EQ(Inspector::idleCount(cache, {1, 40}, Type::float32), 0u);

    // With three keys present each keeps at most 100 / 3 = 33.
    MLArrayCache three;
    // Prewarm registers three keys, so the budget of 100 becomes 100 / 3 = 33 per key and seven of
    // the 40 returns are dropped.
    three.prewarm({{{1}, Type::float32}, {{2}, Type::float32}, {{3}, Type::float32}});
    for (int i = 0; i < 40; ++i) three.returnArray(U::createAlignedArray({1}, Type::float32, true));
    EXPECT_EQ(Inspector::idleCount(three, {1}, Type::float32), 33u);
}

// One key prewarms to 5 arrays even though its budget is 100. With 30 keys the budget is 100 / 30
// = 3, below 5, and 101 keys leave each key zero.
TEST(MLArrayCacheTest, PrewarmShares) {
    MLArrayCache one;
    one.prewarm({{{8}, Type::float32}});
    EXPECT_EQ(Inspector::idleCount(one, {8}, Type::float32), 5u);
    std::vector<std::pair<Shape, Type>> thirty, hundredOne;
    for (std::size_t i = 1; i <= 30; ++i) thirty.push_back({{i}, Type::float32});
    for (std::size_t i = 1; i <= 101; ++i) hundredOne.push_back({{i}, Type::float32});
    MLArrayCache c30;
    c30.prewarm(thirty);
    EXPECT_EQ(Inspector::idleCount(c30, {7}, Type::float32), 3u);
    MLArrayCache c101;
    c101.prewarm(hundredOne);
    EXPECT_EQ(Inspector::keyCount(c101), 101u);
    EXPECT_EQ(Inspector::idleCount(c101, {7}, Type::float32), 0u);
    // More than 100 keys: a new key can no longer keep arrays.
    c101.returnArray(U::createAlignedArray({500}, Type::float32, true));
    EXPECT_EQ(Inspector::idleCount(c101, {500}, Type::float32), 0u);
    c101.clear();
    EXPECT_EQ(Inspector::keyCount(c101), 0u);
    // The shared cache's total budget of 100 is the figure the per-key divisions above assume.
    EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100u);
}

// chain re-exposes one output feature under a new name and shares the same array. A missing source
// name yields no provider, and other names return nothing.
TEST(FeatureProvidersTest, ChainingAndBatches) {
    MultiArray x(Shape{2}, Type::float32);
    platform::ml::DictionaryFeatureProvider out(platform::ml::FeatureMap{{"encoder_output", x}});
    auto chained = ZeroCopyFeatureProvider::chain(out, "encoder_output", "encoder");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::set<std::string>{"encoder"});
    EXPECT_TRUE(chained->featureValue("encoder")->multiArrayValue()->isSameArray(x));
    EXPECT_FALSE(chained->featureValue("missing"));
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(out, "nope", "encoder"));

    // The chained array is merged with the extra features and takes the place of the extra int64
    // "a", so "a" becomes a multiarray.
    auto d = ZeroCopyDiarizerFeatureProvider::chain(
        out, "encoder_output", "a", platform::ml::FeatureMap{{"a", platform::ml::FeatureValue::fromInt64(1)},
                                                             {"b", platform::ml::FeatureValue::fromInt64(2)}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->featureNames(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(d->featureValue("a")->type(), platform::ml::FeatureType::multiArray);

    std::vector<MultiArray> waves(3, x), masks(2, x);
    // Waves and masks are paired by index, so three waves and two masks give two providers.
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].featureNames(), (std::set<std::string>{"mask", "waveform"}));
}

TEST(CompatPredictionTest, PassesThroughTheModel) {
    // The temporary home holds the written model bundle. The scoped registration makes the doubler
    // available under its name while the model is loaded and run.
    testsupport::TempHome home;
    platform::ml::SubstituteModel doubler;
    doubler.description.inputs.push_back(platform::ml::multiArrayFeature("x", {3}));
    doubler.description.outputs.push_back(platform::ml::multiArrayFeature("y", {3}));
    doubler.predict = [](const platform::ml::FeatureProvider& in, const platform::ml::StateBuffers*) {
        MultiArray x = *in.featureValue("x")->multiArrayValue();
        MultiArray y(Shape{3}, Type::float32);
        for (std::size_t i = 0; i < 3; ++i) y.setValue(i, 2 * x.value(i));
        return platform::ml::FeatureMap{{"y", y}};
    };
    testsupport::ScopedSubstituteModel scoped("sonorin-test-doubler", doubler);
    auto model = platform::ml::Model::load(testsupport::writeSubstituteModel(home.path() / "D.mlmodelc", scoped.name()));
    MultiArray x = U::createAlignedArray({3}, Type::float32, true);
    x.assign<float>({1, 2, 3});
    auto result = compatPrediction(*model, ZeroCopyFeatureProvider(platform::ml::FeatureMap{{"x", x}}));
    EXPECT_EQ(result.featureValue("y")->multiArrayValue()->toVector<float>(), (std::vector<float>{2, 4, 6}));
    // Without input "x" the model run fails with ModelError rather than returning an empty result.
    EXPECT_THROW(compatPrediction(*model, ZeroCopyFeatureProvider(platform::ml::FeatureMap{})), platform::ml::ModelError);
}

TEST(DiarizerErrorTest, Sentences) {
    // An empty detail still keeps the prefix and its trailing space.
    EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
    EXPECT_STREQ(DiarizerError(DiarizerError::Kind::memoryAllocationFailed).what(), "Failed to allocate ANE-aligned memory.");
    EXPECT_STREQ(DiarizerError(DiarizerError::Kind::notInitialized).what(),
                 "Diarization system not initialized. Call initialize() first.");
}

}  // namespace
