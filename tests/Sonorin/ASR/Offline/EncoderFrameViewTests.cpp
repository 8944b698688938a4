/*
 * Tests EncoderFrameView, which wraps a rank-3 encoder output of batch 1 in either [1, H, T] or
 * [1, T, H] order, records which axis is time, and copies one frame's hidden values into a strided
 * float buffer. Construction checks shape, batch, hidden size, the valid frame count and the
 * element type, in that order, and throws ASRError of kind processingFailed. encoderOutput fills
 * element (h, t) with t * 1000 + h, so a copied value shows both its frame and its hidden index.
 */
#include <gtest/gtest.h>

#include "Sonorin/ASR/Offline/EncoderFrameView.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace {

using namespace sonorin;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Element (hidden h, frame t) = t * 1000 + h, in either layout.
MultiArray encoderOutput(std::size_t hidden, std::size_t frames, bool timeMajor,
                         MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray a(timeMajor ? platform::ml::Shape{1, frames, hidden} : platform::ml::Shape{1, hidden, frames}, type);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t h = 0; h < hidden; ++h)
            a.setValue(timeMajor ? std::initializer_list<std::size_t>{0, t, h} : std::initializer_list<std::size_t>{0, h, t},
                       static_cast<double>(t * 1000 + h));
    return a;
}

std::string failure(const MultiArray& array, int validLength, int hidden) {
    try {
        // Only the constructor runs here; any ASRError has its kind checked and its message
        // returned.
        EncoderFrameView view(array, validLength, hidden);
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.what();
    }
    return "no error";
}

TEST(EncoderFrameView, ReadsBothLayoutsAndCopiesFramesWithStrides) {
    for (bool timeMajor : {false, true}) {
        SCOPED_TRACE(timeMajor ? "[1, T, H]" : "[1, H, T]");
        const MultiArray output = encoderOutput(8, 20, timeMajor);
        const EncoderFrameView view(output, 15, 8);
        // count comes from the valid length 15, not from the 20 frames in the array.
        EXPECT_EQ(view.count, 15);
        EXPECT_EQ(view.timeAxis, timeMajor ? 1 : 2);
        EXPECT_EQ(view.hiddenAxis, timeMajor ? 2 : 1);
        std::vector<float> dense(8), strided(8 * 3, -1.0f);
        view.copyFrame(14, dense.data(), 1);
        // With stride 3, value h lands at index h * 3. The slots between keep -1, so copyFrame
        // writes nothing else.
        view.copyFrame(3, strided.data(), 3);
        for (int h = 0; h < 8; ++h) {
            EXPECT_EQ(dense[static_cast<std::size_t>(h)], 14000.0f + h);
            EXPECT_EQ(strided[static_cast<std::size_t>(h * 3)], 3000.0f + h);
            if (h < 7) {
                EXPECT_EQ(strided[static_cast<std::size_t>(h * 3 + 1)], -1.0f);
            }
        }
        try {
            // Valid frames are 0..14, so 15 is out of range even though the array holds 20 frames.
            view.copyFrame(15, dense.data(), 1);
            ADD_FAILURE() << "frame 15 is past the valid length";
        } catch (const ASRError& e) {
            EXPECT_STREQ(e.what(), "ASR processing failed: Encoder frame index out of range: 15");
        }
        EXPECT_THROW(view.copyFrame(-1, dense.data(), 1), ASRError);
    }
}

TEST(EncoderFrameView, SquareOutputIsReadHiddenFirst) {
    // With H equal to T both orders fit and the view takes [1, H, T], so frame 2, hidden 5 reads
    // 2005.
    const EncoderFrameView view(encoderOutput(8, 8, false), 8, 8);
    EXPECT_EQ(view.hiddenAxis, 1);
    std::vector<float> frame(8);
    view.copyFrame(2, frame.data(), 1);
    EXPECT_EQ(frame[5], 2005.0f);
}

TEST(EncoderFrameView, RejectsUnusableOutputsInOrder) {
    struct Case {
        MultiArray array;
        int validLength;
        std::string message;
    };
    const std::vector<Case> cases{
        {MultiArray({1, 8}, MultiArrayDataType::float32), 5, "Invalid encoder output shape: [1, 8]"},
        {MultiArray({2, 8, 20}, MultiArrayDataType::float32), 5, "Unsupported batch dimension: 2"},
        {MultiArray({1, 7, 20}, MultiArrayDataType::float32), 5, "Encoder hidden size mismatch: [1, 7, 20], expected 8"},
        {MultiArray({1, 8, 20}, MultiArrayDataType::float32), 0, "Encoder output has no frames"},
        {MultiArray({1, 8, 20}, MultiArrayDataType::float16), 5, "Unsupported encoder output type: float16"},
        // The frame count is checked before the element type.
        {MultiArray({1, 8, 20}, MultiArrayDataType::float16), 0, "Encoder output has no frames"},
    };
    // Every message carries the prefix of the processing-failed kind.
    for (const Case& c : cases) EXPECT_EQ(failure(c.array, c.validLength, 8), "ASR processing failed: " + c.message);
}

TEST(EncoderFrameView, CopyStrideLimits) {
    const EncoderFrameView view(encoderOutput(4, 4, false), 4, 4);
    std::vector<float> frame(4);
    try {
        // 2^31 is one past the largest 32-bit signed value and is rejected before any copy.
        view.copyFrame(0, frame.data(), std::int64_t{1} << 31);
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Destination stride exceeds supported range");
    }
}

}  // namespace
