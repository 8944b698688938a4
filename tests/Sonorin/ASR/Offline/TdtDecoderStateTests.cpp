/*
 * Tests TdtDecoderState, which holds the decoder's hidden and cell arrays plus an optional last
 * token, cached predictor output and time jump. make builds zeroed float32 arrays of shape
 * {layers, 1, 640}, and reset zeroes those arrays in place and clears the optionals. update swaps
 * in arrays taken from a model's outputs. Copies share the arrays but not the optionals, so
 * in-place changes show through copies while replacements do not.
 */
#include <gtest/gtest.h>

#include "Sonorin/ASR/Offline/TdtDecoderState.h"

namespace {

using namespace sonorin;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

bool allZero(const MultiArray& a) {
    for (float v : a.toVector<float>())
        if (v != 0.0f) return false;
    return true;
}

TEST(TdtDecoderState, MadeStateIsZeroedWithTheLayerShape) {
    const TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(state.hiddenState.shape(), (platform::ml::Shape{2, 1, 640}));
    EXPECT_EQ(state.cellState.shape(), (platform::ml::Shape{2, 1, 640}));
    // 2 layers × 640 = 1280 elements.
    EXPECT_EQ(state.hiddenState.count(), 1280u);
    EXPECT_EQ(state.hiddenState.dataType(), MultiArrayDataType::float32);
    EXPECT_TRUE(allZero(state.hiddenState));
    EXPECT_TRUE(allZero(state.cellState));
    // The two arrays are separate buffers, so writing one leaves the other zero.
    EXPECT_FALSE(state.hiddenState.overlaps(state.cellState));
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
    EXPECT_EQ(TdtDecoderState::make(1).hiddenState.shape(), (platform::ml::Shape{1, 1, 640}));
    EXPECT_THROW(TdtDecoderState(0), std::invalid_argument);
}

TEST(TdtDecoderState, ResetZeroesSharedArraysButCopiesKeepTheirOptionals) {
    TdtDecoderState state = TdtDecoderState::make(2);
    const MultiArray hidden = state.hiddenState;
    state.hiddenState.setValue(5, 1.5);
    state.cellState.setValue(700, -2.0);
    state.lastToken = 42;
    state.predictorOutput = MultiArray({1, 640, 1}, MultiArrayDataType::float32);
    state.timeJump = 3;
    // The copy is taken before reset to show what it shares with the state.
    const TdtDecoderState copy = state;

    state.reset();
    EXPECT_TRUE(allZero(state.hiddenState));
    EXPECT_TRUE(allZero(state.cellState));
    EXPECT_TRUE(state.hiddenState.isSameArray(hidden)) << "reset reuses the arrays";
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
    // The copy shares the arrays (sees the zeros) but keeps its own optionals.
    EXPECT_TRUE(allZero(copy.hiddenState));
    EXPECT_TRUE(allZero(copy.cellState));
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_TRUE(copy.predictorOutput);
    EXPECT_EQ(copy.timeJump, 3);
}

TEST(TdtDecoderState, UpdateTakesOnlyTheOutputsThatAreArrays) {
    TdtDecoderState state = TdtDecoderState::make(2);
    const MultiArray oldHidden = state.hiddenState, oldCell = state.cellState;
    const MultiArray newHidden({2, 1, 640}, MultiArrayDataType::float32);

    // Only h_out is present, so the hidden array becomes that very array and the cell array is
    // kept.
    state.update(DictionaryFeatureProvider(FeatureMap{{"h_out", newHidden}}));
    EXPECT_TRUE(state.hiddenState.isSameArray(newHidden));
    EXPECT_TRUE(state.cellState.isSameArray(oldCell));

    TdtDecoderState other = TdtDecoderState::make(2);
    const MultiArray before = other.hiddenState;
    // A c_out that is a plain number is ignored, and so is a provider with no outputs at all.
    other.update(DictionaryFeatureProvider(FeatureMap{{"c_out", platform::ml::FeatureValue::fromDouble(1.0)}}));
    EXPECT_TRUE(other.hiddenState.isSameArray(before));
    other.update(DictionaryFeatureProvider());
    EXPECT_TRUE(other.hiddenState.isSameArray(before));
    // oldHidden still refers to the zeroed array made by make.
    EXPECT_FALSE(oldHidden.isSameArray(state.hiddenState)) << "update made the state diverge from its copies";
}

}  // namespace
