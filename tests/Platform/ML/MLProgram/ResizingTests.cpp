// Resizing and sampling: the sampling grids of every mode, nearest and bilinear
// upsampling, resize, crop, crop_resize, resample with each padding mode, affine.
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compares two float vectors element by element within an absolute tolerance (1e-6 by default),
// streaming the index so a failure names the element that differs.
void expectNear(const std::vector<float>& got, const std::vector<float>& expected, float tolerance = 1e-6f) {
    // A size mismatch ends this helper before the loop, so it never reads past the shorter vector;
    // as a fatal assertion inside a helper it returns only from here, and the calling test goes
    // on.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], expected[k], tolerance) << k;
}

// Because the input row is [0, 1], each bilinear output equals the source coordinate its mode
// chooses, clamped to [0, 1]; the expected vectors are those coordinates.
TEST(MLProgramResizing, SamplingGridsOfEveryModeAtTwoToFiveAndSix) {
    // A row [0, 1] resized bilinearly gives the grid points themselves.
    struct Case {
        const char* mode;
        std::size_t out;
        std::vector<float> grid;
    };
    // Worked cases for 2 → 5. ALIGN_CORNERS steps by (2 − 1)/(5 − 1) = 0.25. DEFAULT steps by 2/5
    // = 0.4, so 1.2 clamps to 1. UNALIGN_CORNERS takes (i + 0.5)·0.4 − 0.5, so −0.3 clamps to 0
    // and 1.3 clamps to 1. OFFSET_CORNERS takes (i + 0.5)·(2 − 1)/5, giving 0.1 to 0.9.
    const std::vector<Case> cases = {
        {"UNALIGN_CORNERS", 5, {0, 0.1f, 0.5f, 0.9f, 1}},
        {"ALIGN_CORNERS", 5, {0, 0.25f, 0.5f, 0.75f, 1}},
        {"STRICT_ALIGN_CORNERS", 5, {0, 0.25f, 0.5f, 0.75f, 1}},
        {"DEFAULT", 5, {0, 0.4f, 0.8f, 1, 1}},
        {"OFFSET_CORNERS", 5, {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}},
        {"UNALIGN_CORNERS", 6, {0, 0, 1.0f / 3, 2.0f / 3, 1, 1}},
        {"ALIGN_CORNERS", 6, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1}},
        {"DEFAULT", 6, {0, 1.0f / 3, 2.0f / 3, 1, 1, 1}},
        {"OFFSET_CORNERS", 6, {1.0f / 12, 3.0f / 12, 5.0f / 12, 7.0f / 12, 9.0f / 12, 11.0f / 12}},
        // One output: ALIGN takes the middle, STRICT_ALIGN and DEFAULT the start.
        {"ALIGN_CORNERS", 1, {0.5f}},
        {"STRICT_ALIGN_CORNERS", 1, {0}},
        {"DEFAULT", 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " to " + std::to_string(c.out));
        // Only the width varies; the height stays 1, matching target_size_height below.
        const std::string out = "tensor<fp32, [1, 1, " + std::to_string(c.out) + "]>";
        const Tensor y = run1("tensor<fp32, [1, 1, 2]> x", out,
                              "resize_bilinear(sampling_mode = string(\"" + std::string(c.mode) + "\"), target_size_height = int32(1), target_size_width = int32(" +
                                  std::to_string(c.out) + "), x = x)",
                              {{"x", floats({1, 1, 2}, {0, 1})}});
        expectNear(valuesOf(y), c.grid);
    }
}

// Each case gives the input declaration, the output type, the op call, the opset and the expected
// values in row-major order.
TEST(MLProgramResizing, UpsamplingAndResizeTable) {
    struct Case {
        const char* name;
        std::string params, out, call, opset;
        TensorMap inputs;
        std::vector<float> expected;
    };
    const Tensor row2 = floats({1, 1, 2}, {0, 1});
    const Tensor grid22 = floats({1, 2, 2}, {1, 2, 3, 4});
    // Worked examples. A factor of 1.5 makes width 3, and the source columns floor(j/1.5) are 0,
    // 0, 1. For half-pixel centres, (j + 0.5)·0.5 − 0.5 is −0.25, 0.25, 0.75 and 1.25, clamped to
    // 0, 0.25, 0.75 and 1. For the legacy grid, j·0.5 reaches 1.5, which clamps to 1. The crop
    // drops one row above and below and the last column, leaving 4 and 5.
    const std::vector<Case> cases = {
        {"nearest, integer factors", "tensor<fp32, [1, 2, 2]> x", "tensor<fp32, [1, 4, 6]>",
         "upsample_nearest_neighbor(scale_factor_height = int32(2), scale_factor_width = int32(3), x = x)", "ios15", {{"x", grid22}},
         {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 3, 3, 4, 4, 4}},
        {"nearest, fractional factor floors", "tensor<fp32, [1, 1, 2]> x", "tensor<fp32, [1, 1, 3]>",
         "upsample_nearest_neighbor(scale_factor_height = fp32(0x1p+0), scale_factor_width = fp32(0x1.8p+0), x = x)", "ios15", {{"x", row2}}, {0, 0, 1}},
        {"resize_nearest_neighbor", "tensor<fp32, [1, 2, 2]> x", "tensor<fp32, [1, 3, 1]>",
         "resize_nearest_neighbor(target_size_height = int32(3), target_size_width = int32(1), x = x)", "ios15", {{"x", grid22}}, {1, 1, 3}},
        {"bilinear, align corners", "tensor<fp32, [1, 1, 2]> x", "tensor<fp32, [1, 1, 4]>",
         "upsample_bilinear(align_corners = bool(true), scale_factor_height = int32(1), scale_factor_width = int32(2), x = x)", "ios15", {{"x", row2}},
         {0, 1.0f / 3, 2.0f / 3, 1}},
        {"bilinear, half-pixel centres", "tensor<fp32, [1, 1, 2]> x", "tensor<fp32, [1, 1, 4]>",
         "upsample_bilinear(align_corners = bool(false), scale_factor_height = int32(1), scale_factor_width = int32(2), x = x)", "ios16", {{"x", row2}},
         {0, 0.25f, 0.75f, 1}},
        {"bilinear, legacy grid", "tensor<fp32, [1, 1, 2]> x", "tensor<fp32, [1, 1, 4]>",
         "upsample_bilinear(align_corners = bool(false), half_pixel_centers = bool(false), scale_factor_height = int32(1), scale_factor_width = int32(2), x = x)",
         "ios16", {{"x", row2}}, {0, 0.5f, 1, 1}},
        // The documented vector: 2 → 3 nearest with DEFAULT takes rows 0, 1, 1.
        {"resize nearest", "tensor<fp32, [1, 2, 1]> x", "tensor<fp32, [1, 3, 1]>",
         "resize(interpolation_mode = string(\"NEAREST_NEIGHBOR\"), resized_dims = uint32(2), sampling_mode = string(\"DEFAULT\"), shape = tensor<int32, [2]>([3, 0]), x = x)",
         "ios17", {{"x", floats({1, 2, 1}, {5, 7})}}, {5, 7, 7}},
        {"resize linear, one dimension", "tensor<fp32, [2, 2]> x", "tensor<fp32, [2, 5]>",
         "resize(resized_dims = uint32(1), sampling_mode = string(\"ALIGN_CORNERS\"), shape = tensor<int32, [1]>([5]), x = x)", "ios17",
         {{"x", floats({2, 2}, {0, 1, 2, 6})}}, {0, 0.25f, 0.5f, 0.75f, 1, 2, 3, 4, 5, 6}},
        {"resize linear, two dimensions", "tensor<fp32, [1, 2, 2]> x", "tensor<fp32, [1, 3, 3]>",
         "resize(resized_dims = uint32(2), sampling_mode = string(\"ALIGN_CORNERS\"), shape = tensor<int32, [2]>([3, 3]), x = x)", "ios17", {{"x", grid22}},
         {1, 1.5f, 2, 2, 2.5f, 3, 3, 3.5f, 4}},
        {"crop", "tensor<fp32, [1, 3, 3]> x", "tensor<fp32, [1, 1, 2]>",
         "crop(crop_height = tensor<int32, [2]>([1, 1]), crop_width = tensor<int32, [2]>([0, 1]), x = x)", "ios15",
         {{"x", floats({1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})}}, {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty opset string is not used here; every case names its opset, because the same
        // op's parameters differ between ios15, ios16 and ios17.
        expectNear(valuesOf(run1(c.params, c.out, c.call, c.inputs, c.opset)), c.expected);
    }
}

// Each pixel holds 10·h + w, so an interpolated output shows its sampled row and column directly.
// For example, 10.5 means row 1, column 0.5.
TEST(MLProgramResizing, CropResizeBoxesInBothLayouts) {
    // A 3 × 3 image of values 10·h + w; boxes sampled with aligned corners.
    std::vector<float> image;
    for (int h = 0; h < 3; ++h)
        for (int w = 0; w < 3; ++w) image.push_back(static_cast<float>(10 * h + w));
    const Tensor x = floats({1, 1, 3, 3}, image);
    // ios15: roi [N, 1, 4, 1, 1], corners height first: rows 0..2, columns 1..2.
    const Tensor old = run1("tensor<fp32, [1, 1, 3, 3]> x, tensor<fp32, [1, 1, 4, 1, 1]> roi", "tensor<fp32, [1, 1, 1, 3, 2]>",
                            "crop_resize(roi = roi, sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(3), target_width = int32(2), x = x)",
                            {{"x", x}, {"roi", floats({1, 1, 4, 1, 1}, {0, 1, 2, 2})}}, "ios15");
    // The 3 × 2 target with aligned corners samples rows 0, 1 and 2 and columns 1 and 2 exactly,
    // so no value is interpolated.
    expectNear(valuesOf(old), {1, 2, 11, 12, 21, 22});
    // ios17: boxes [N, 4], centre-size width first, normalized, one point outside → pad_value.
    const Tensor now = run1("tensor<fp32, [1, 1, 3, 3]> x, tensor<fp32, [1, 4]> boxes", "tensor<fp32, [1, 1, 1, 2]>",
                            "crop_resize(box_coordinate_mode = string(\"CENTER_SIZE_WIDTH_FIRST\"), boxes = boxes, normalized_coordinates = bool(true), "
                            "pad_value = fp32(-0x1p+0), sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(1), target_width = int32(2), x = x)",
                            {{"x", x}, {"boxes", floats({1, 4}, {0.75f, 0.5f, 1.0f, 0.0f})}}, "ios17");
    // Centre (x 1.5, y 1) in pixels, width 2: columns 0.5 and 2.5 of row 1.
    expectNear(valuesOf(now), {10.5f, -1});
}

// All four padding cases sample the same row [1, 2, 3] at the same points, so only the handling of
// out-of-range points differs between them.
TEST(MLProgramResizing, ResamplePaddingModesAndAffineIdentity) {
    const Tensor x = floats({1, 1, 1, 3}, {1, 2, 3});
    struct Case {
        const char* padding;
        std::vector<float> expected;  // at unnormalized x = -1, 0.5, 3, 4
    };
    // These rows follow from the padding value 9 and the valid range [0, 2]. Border clamps −1 to
    // 0, and both 3 and 4 to 2. Reflection mirrors about 0 and 2, so −1 → 1, 3 → 1 and 4 → 0.
    // Symmetric mirrors about −0.5 and 2.5, so −1 → 0, 3 → 2 and 4 → 1. Each case gives 1.5 at
    // 0.5.
    const std::vector<Case> cases = {
        {"constant", {9, 1.5f, 9, 9}},
        {"border", {1, 1.5f, 3, 3}},
        {"reflection", {2, 1.5f, 2, 1}},
        {"symmetric", {1, 1.5f, 3, 2}},
    };
    // The coordinates are (x, y) pairs; every y is 0 because the image has a single row.
    const Tensor co = floats({1, 1, 4, 2}, {-1, 0, 0.5f, 0, 3, 0, 4, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padding);
        const Tensor y = run1("tensor<fp32, [1, 1, 1, 3]> x, tensor<fp32, [1, 1, 4, 2]> co", "tensor<fp32, [1, 1, 1, 4]>",
                              "resample(align_corners = bool(true), coordinates = co, coordinates_mode = string(\"unnormalized\"), padding_mode = string(\"" +
                                  std::string(c.padding) + "\"), padding_value = fp32(0x1.2p+3), sampling_mode = string(\"bilinear\"), x = x)",
                              {{"x", x}, {"co", co}});
        expectNear(valuesOf(y), c.expected);
    }
    // Normalized [-1, 1] coordinates with aligned corners reach the edges.
    const Tensor edges = run1("tensor<fp32, [1, 1, 1, 3]> x, tensor<fp32, [1, 1, 2, 2]> co", "tensor<fp32, [1, 1, 1, 2]>",
                              "resample(align_corners = bool(true), coordinates = co, coordinates_mode = string(\"normalized_minus_one_to_one\"), "
                              "padding_mode = string(\"border\"), padding_value = fp32(0x0p+0), sampling_mode = string(\"nearest\"), x = x)",
                              {{"x", x}, {"co", floats({1, 1, 2, 2}, {-1, 0, 1, 0})}});
    // With aligned corners, −1 maps to column 0 and 1 maps to column 2. Nearest sampling then
    // returns the end values 1 and 3.
    expectNear(valuesOf(edges), {1, 3});
    // The identity transform reproduces the image; a shift by one pixel's span moves it.
    const Tensor img = floats({1, 1, 2, 3}, {1, 2, 3, 4, 5, 6});
    // Both affine runs share this call and differ only in the matrix m bound at run time.
    const std::string call = "affine(align_corners = bool(true), coordinates_mode = string(\"normalized_minus_one_to_one\"), output_height = int32(2), "
                             "output_width = int32(3), padding_mode = string(\"constant\"), padding_value = fp32(0x0p+0), sampling_mode = string(\"bilinear\"), "
                             "transform_matrix = m, x = x)";
    // The six values form the 2 × 3 matrix [[1, 0, 0], [0, 1, 0]], which leaves every normalized
    // coordinate unchanged.
    const Tensor same = run1("tensor<fp32, [1, 1, 2, 3]> x, tensor<fp32, [1, 6]> m", "tensor<fp32, [1, 1, 2, 3]>", call,
                             {{"x", img}, {"m", floats({1, 6}, {1, 0, 0, 0, 1, 0})}});
    expectNear(valuesOf(same), valuesOf(img));
    // Adding 1 to the normalized x shifts by one pixel, since width 3 with aligned corners spans
    // 2/(3 − 1) = 1 per pixel. Output column j reads column j + 1, and the last column reads
    // outside the image, getting the constant 0.
    const Tensor shifted = run1("tensor<fp32, [1, 1, 2, 3]> x, tensor<fp32, [1, 6]> m", "tensor<fp32, [1, 1, 2, 3]>", call,
                                {{"x", img}, {"m", floats({1, 6}, {1, 0, 1, 0, 1, 0})}});
    expectNear(valuesOf(shifted), {2, 3, 0, 5, 6, 0});
}

}  // namespace
}  // namespace platform::ml::mlprogram
