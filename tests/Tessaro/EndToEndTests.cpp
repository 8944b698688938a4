// A 75 s recording of tone bursts through the real log-mel substitute, an encoder that
// passes on frame energy and a decoder that speaks one word over each burst it finds:
// segments and word timings land on the bursts across the windows.
#include <gtest/gtest.h>

#include <cmath>

#include "Tessaro/Core/TranscribeTask.h"
#include "tests/Support/SubstituteWhisper.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/ScriptedStages.h"

using namespace tessaro;
using namespace tessarotest;
namespace ml = platform::ml;

namespace {

struct Burst {
    float start, end;
};
// Start and end times in seconds; the third word list entry repeats from the start when a fourth
// burst is spoken.
const std::vector<Burst> kBursts = {{5.0f, 5.5f}, {20.0f, 20.6f}, {40.0f, 40.5f}, {60.0f, 60.8f}};
const int kWords[] = {HELLO, WORLD, THERE};

// 16 kHz samples, silent except for a 1 kHz sine of amplitude 0.5 inside each burst; the 5.0–5.5 s
// burst covers samples 80000 to 87999.
std::vector<float> toneBursts(double seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * 16000), 0.0f);
    for (const auto& b : kBursts)
        for (auto i = static_cast<std::size_t>(b.start * 16000); i < static_cast<std::size_t>(b.end * 16000); ++i)
            s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
    return s;
}

// [1, 1, 1, 1500]: the loudest log-mel band of each pair of mel frames.
class EnergyEncoder : public AudioEncoding {
public:
    std::optional<std::int64_t> embedSize() const override { return 1; }
    // Output frame w takes the maximum over all 80 bands of mel frames 2w and 2w + 1, starting
    // from −100, so 3000 mel frames give 1500 values, one per timestamp step.
    std::optional<ml::MultiArray> encodeFeatures(const ml::MultiArray& mel, std::stop_token) override {
        const auto values = mel.toVector<float>();  // [1, 80, 1, 3000]
        ml::MultiArray out({1, 1, 1, 1500}, ml::MultiArrayDataType::float32);
        for (std::size_t w = 0; w < 1500; ++w) {
            float loudest = -100.0f;
            for (std::size_t band = 0; band < 80; ++band)
                loudest = std::max({loudest, values[band * 3000 + 2 * w], values[band * 3000 + 2 * w + 1]});
            out.setValue(w, loudest);
        }
        return out;
    }
};

// A word between two timestamps for each burst of the encoder output, with alignment
// rows that look at the burst.
class BurstDecoder : public ScriptedDecoder {
public:
    int spoken = 0;
    // Reads only the encoder output and the alignment weights of the inputs; the sampler and
    // options are ignored.
    DecodingResult decodeText(const ml::MultiArray& encoderOutput, DecodingInputs& inputs, TokenSampling&,
                              const DecodingOptions&, const ProgressCallback&, std::stop_token) override {
        const auto energy = encoderOutput.toVector<float>();
        const float low = *std::min_element(energy.begin(), energy.end());
        const float high = *std::max_element(energy.begin(), energy.end());
        DecodingResult r;
        // A spread below 0.5 between the quietest and loudest frame counts as silence: a no-speech
        // result with only EOT.
        if (high - low < 0.5f) {  // nothing but silence
            r.noSpeechProb = 1.0f;
            r.avgLogProb = -5.0f;
            r.tokens = {EOT};
            r.tokenLogProbs = {{{EOT, 0.0f}}};
            return r;
        }
        // Frames above the midpoint are loud; consecutive loud frames join one run, so loud frames
        // 250 to 274 give the run {250, 275}.
        const float threshold = (low + high) / 2;
        std::vector<std::pair<int, int>> runs;  // [first, last + 1) frames
        for (int w = 0; w < 1500; ++w) {
            bool loud = energy[static_cast<std::size_t>(w)] > threshold;
            if (loud && (runs.empty() || runs.back().second != w)) runs.push_back({w, w + 1});
            else if (loud) runs.back().second = w + 1;
        }
        // Cleared first so rows from an earlier window do not remain.
        inputs.alignmentWeights.fill(0.0);
        auto row = [&](std::size_t k, int from, int to) {
            // Sets columns from..to − 1 of row k to 1, clipped to the 1500 frames.
            for (int c = std::max(0, from); c < std::min(1500, to); ++c) inputs.alignmentWeights.setValue({k, static_cast<std::size_t>(c)}, 1.0);
        };
        // Each run becomes a start timestamp, a word and an end timestamp; the timestamp rows look
        // at the frames on either side of the run's edges, and the word row at the run itself.
        for (const auto& [first, end] : runs) {
            const std::size_t k = r.tokens.size();
            r.tokens.push_back(T0 + first);
            row(k, first - 1, first + 1);
            // spoken keeps counting across windows and runs, so the fourth burst says HELLO again
            // and the test resets it before each pass.
            r.tokens.push_back(kWords[spoken++ % 3]);
            row(k + 1, first, end);
            r.tokens.push_back(T0 + end);
            row(k + 2, end - 1, end + 1);
        }
        // The last timestamp again: the next window starts where the last word ended.
        r.tokens.push_back(r.tokens.back());
        r.tokens.push_back(EOT);
        for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.05f}});
        // The alignment weights go back in the cache so word timings can be taken from them.
        r.cache = DecodingCache{std::nullopt, std::nullopt, inputs.alignmentWeights};
        r.language = "en";
        return r;
    }
};

}  // namespace

TEST(EndToEndTest, ToneBurstsBecomeSegmentsAndWordsAtTheirTimes) {
    testsupport::TempHome home;
    testsupport::SubstituteWhisper models;
    auto folder = models.writeModelFolder(home.path() / "model");
    auto features = std::make_shared<FeatureExtractor>();
    features->loadModel(folder / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly, false);
    auto tokenizer = testTokenizer(home.path() / "tok");
    auto decoder = std::make_shared<BurstDecoder>();
    decoder->setTokenizer(tokenizer);

    // The same recording runs with and without word timestamps; segment edges must fall within
    // 0.04 s of the bursts, and word edges within 0.1 s.
    for (bool words : {false, true}) {
        // Restarts the word cycle so both passes read "Hello world there Hello".
        decoder->spoken = 0;
        TranscribeTask task(TranscriptionTimings{}, nullptr, nullptr, std::make_shared<EnergyEncoder>(), features,
                            std::make_shared<SegmentSeeker>(), decoder, tokenizer);
        DecodingOptions options;
        options.wordTimestamps = words;
        auto result = task.run(toneBursts(75.0), options);
        auto segments = result->segments();
        ASSERT_EQ(segments.size(), kBursts.size()) << "words: " << words;
        EXPECT_EQ(result->text(), "Hello world there Hello");
        EXPECT_EQ(result->timings().totalDecodingWindows, 3);
        for (std::size_t i = 0; i < kBursts.size(); ++i) {
            if (!words) {
                EXPECT_NEAR(segments[i].start, kBursts[i].start, 0.04) << i;
                EXPECT_NEAR(segments[i].end, kBursts[i].end, 0.04) << i;
                continue;
            }
            ASSERT_TRUE(segments[i].words);
            ASSERT_EQ(segments[i].words->size(), 1u) << i;
            const auto& w = segments[i].words->front();
            EXPECT_NEAR(w.start, kBursts[i].start, 0.1) << i;
            EXPECT_NEAR(w.end, kBursts[i].end, 0.1) << i;
        }
    }
}
