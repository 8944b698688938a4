// The detector over a hand-written compiled ML Program (model.mil), loaded and run by the
// model runtime exactly as a downloaded model is: probability = sigmoid(40 · mean |x| − 2)
// over the 4160 input samples, next states = states + 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Additional/VadManager.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace sonorin;
using ::testing::Each;

// Input names and shapes match what the detector sends, 4160 audio samples and 128-value states.
// The output names are the ones the detector looks up.
const char* kVadProgram = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, tensor<fp32, [1, 128]> cell_state) {
            tensor<fp32, [1, 4160]> magnitude = abs(x = audio_input)[name = string("magnitude")];
            tensor<fp32, [1, 1]> level = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [1, 1]> scaled = mul(x = level, y = fp32(0x1.4p+5))[name = string("scaled")];
            tensor<fp32, [1, 1]> shifted = add(x = scaled, y = fp32(-0x1p+1))[name = string("shifted")];
            tensor<fp32, [1, 1]> vad_output = sigmoid(x = shifted)[name = string("vad_output")];
            tensor<fp32, [1, 128]> new_hidden_state = add(x = hidden_state, y = fp32(0x1p+0))[name = string("new_hidden_state")];
            tensor<fp32, [1, 128]> new_cell_state = add(x = cell_state, y = fp32(0x1p+0))[name = string("new_cell_state")];
        } -> (vad_output, new_hidden_state, new_cell_state);
}
)";

TEST(VadProgramTest, ACompiledProgramRunsThroughTheDetectorUnchanged) {
    testsupport::TempHome home;
    // The folder gets model.mil, a coremldata.bin and an empty weights directory, and is then
    // passed to Model::load.
    const fs::path folder = home.path() / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    fs::create_directories(folder / "weights");
    std::ofstream(folder / "model.mil") << kVadProgram;
    std::ofstream(folder / "coremldata.bin") << "compiled";
    VadManager vad(VadConfig::defaults(), platform::ml::Model::load(folder));

    // Silence, then a loud chunk, then silence.
    std::vector<float> samples(3 * 4096, 0.0f);
    for (std::size_t i = 4096; i < 8192; ++i) samples[i] = (i % 2 ? 0.2f : -0.2f);
    const std::vector<VadResult> results = vad.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    // For silence the mean magnitude is 0, so the probability is sigmoid(−2) ≈ 0.119.
    const double quiet = 1.0 / (1.0 + std::exp(2.0));
    EXPECT_NEAR(results[0].probability, quiet, 1e-6);
    // The loud chunk's 64-sample context is zeros from the silent chunk, so the mean is
    // 0.2·4096/4160 ≈ 0.197.
    EXPECT_NEAR(results[1].probability, 1.0 / (1.0 + std::exp(-(40.0 * 0.2 * 4096 / 4160 - 2.0))), 1e-5);
    EXPECT_TRUE(results[1].isVoiceActive);
    // The third input carries 64 loud context samples, giving a mean of 0.2·64/4160 ≈ 0.0031 and a
    // probability of sigmoid(≈−1.88) ≈ 0.13. This is below the threshold.
    EXPECT_FALSE(results[2].isVoiceActive);
    // Three calls, each adding one to states that start at zero.
    EXPECT_THAT(results[2].outputState.hiddenState, Each(3.0f));
    EXPECT_THAT(results[2].outputState.cellState, Each(3.0f));
}

}  // namespace
