/*
 * Checks how ChunkProcessor splits a sample stream into chunk starts. chunkLayout turns the
 * mel-context flag, the model version and the warm-up prefix frames into sizes. regularChunkStarts
 * steps through the audio by a fixed stride. silenceAlignedChunkStarts reads samples through the
 * source to move each start onto a quiet gap, and flags whether a warm-up prefix is wanted there.
 * processorOver builds every processor over an in-memory array, except one whose source throws on
 * reads; expected starts are literal sample offsets.
 */
#include <gtest/gtest.h>

#include "Sonorin/ASR/Offline/ChunkProcessor.h"
#include "tests/Support/WavMaker.h"

namespace {

using namespace sonorin;
using Start = ChunkProcessor::ChunkStartDecision;

ChunkProcessor processorOver(std::vector<float> samples, int noMelWarmupPrefixFrames = 0) {
    // The size is taken before the vector is moved. The designated initializers run in order, so
    // samples.size() read for totalSamples after sampleSource took the vector could no longer be
    // relied on to give the count.
    const int n = static_cast<int>(samples.size());
    return ChunkProcessor{.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples)),
                          .totalSamples = n,
                          .noMelWarmupPrefixFrames = noMelWarmupPrefixFrames};
}

TEST(ChunkLayout, LayoutDependsOnMelContextAndOnlyTheWarmupOnTheVersion) {
    const ChunkProcessor p = processorOver({});
    using L = ChunkProcessor::ChunkLayout;
    // Mel context takes 1280 samples, one frame by the stride check below, off both of the first
    // two sizes and shows up as the third field: 239360 − 1280 = 238080 and 207360 − 1280 =
    // 206080. The version leaves these sizes alone.
    EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v3), (L{238080, 206080, 1280, 0}));
    EXPECT_EQ(p.chunkLayout(true, std::nullopt), (L{238080, 206080, 1280, 0}));
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v3), (L{239360, 207360, 0, 0}));
    const ChunkProcessor warm = processorOver({}, 3);
    // The warm-up field is the prefix frame count times 1280, 3 × 1280 = 3840. It appears only for
    // v3 without mel context; v2, no version or mel context leave it 0.
    EXPECT_EQ(warm.chunkLayout(false, AsrModelVersion::v3), (L{239360, 207360, 0, 3840}));
    EXPECT_EQ(warm.chunkLayout(false, AsrModelVersion::v2), (L{239360, 207360, 0, 0}));
    EXPECT_EQ(warm.chunkLayout(false, std::nullopt), (L{239360, 207360, 0, 0}));
    EXPECT_EQ(warm.chunkLayout(true, AsrModelVersion::v3), (L{238080, 206080, 1280, 0}));
    EXPECT_EQ(p.strideSamples(2000), 1280) << "the stride is at least one frame";
}

TEST(ChunkLayout, RegularStartsAreMultiplesOfTheStride) {
    auto starts = [](int total) {
        std::vector<int> out;
        for (const Start& s : processorOver(std::vector<float>(static_cast<std::size_t>(total))).regularChunkStarts(206080))
            out.push_back(s.start);
        return out;
    };
    // Starts are 0 and each multiple of the stride below the total. 1,000,000 allows five. 240001
    // passes 206080, so it gets a second start, while a total of exactly 206080 does not, and an
    // empty stream still gets start 0.
    EXPECT_EQ(starts(1'000'000), (std::vector<int>{0, 206080, 412160, 618240, 824320}));
    EXPECT_EQ(starts(240001), (std::vector<int>{0, 206080}));
    EXPECT_EQ(starts(206080), (std::vector<int>{0}));
    EXPECT_EQ(starts(0), (std::vector<int>{0}));
}

TEST(ChunkLayout, DigitalSilenceTakesTheFirstCandidateOfTheWideSearch) {
    const ChunkProcessor p = processorOver(std::vector<float>(900'000, 0.0f));
    for (bool warmup : {false, true}) {
        const auto starts = p.silenceAlignedChunkStarts(239360, 207360, warmup);
        // On all-zero audio the first start after 0 is 143360, which is 64000 samples before the
        // regular position 207360. Each later start lies 207360 after the previous one, and no
        // warm-up is flagged whichever way warmup is set.
        EXPECT_EQ(starts, (std::vector<Start>{{0, false}, {143360, false}, {350720, false}, {558080, false}, {765440, false}}));
    }
    // A stream of exactly one stride gets no second start.
    EXPECT_EQ(processorOver(std::vector<float>(207360)).silenceAlignedChunkStarts(239360, 207360, true),
              (std::vector<Start>{{0, false}}));
}

TEST(ChunkLayout, ConstantAudioKeepsTheRegularPositions) {
    const ChunkProcessor p = processorOver(std::vector<float>(700'000, 0.25f));
    EXPECT_EQ(p.silenceAlignedChunkStarts(239360, 207360, true),
              (std::vector<Start>{{0, false}, {207360, false}, {414720, false}, {622080, false}}));
}

TEST(ChunkLayout, AQuietGapNearTheTargetBecomesTheStart) {
    std::vector<float> samples = testsupport::whiteNoise(500'000, 0.5, 7);
    // Silent just before the chosen boundary, and at the regular position (so that the
    // boundary check keeps the quiet start).
    std::fill(samples.begin() + 192000, samples.begin() + 194560, 0.0f);
    // The gap 192000..194560 spans two 1280-sample frames, and the chosen start 193280 lies one
    // frame into it. The third start stays at the regular position 414720.
    std::fill(samples.begin() + 206080, samples.begin() + 208640, 0.0f);
    const ChunkProcessor p = processorOver(samples);
    // Loud audio follows within 0.2 s of 193280, so a warm-up prefix is wanted there.
    EXPECT_EQ(p.silenceAlignedChunkStarts(239360, 207360, true),
              (std::vector<Start>{{0, false}, {193280, true}, {414720, false}}));
    EXPECT_EQ(p.silenceAlignedChunkStarts(239360, 207360, false),
              (std::vector<Start>{{0, false}, {193280, false}, {414720, false}}));
}

struct FailingSource final : AudioSampleSource {
    int sampleCount() const override { return 600'000; }
    void copySamples(std::span<float>, int, int) const override { throw std::runtime_error("disk gone"); }
};

TEST(ChunkLayout, SourceErrorsEndTheSilenceSearch) {
    const ChunkProcessor p{.sampleSource = std::make_shared<FailingSource>(), .totalSamples = 600'000};
    // silenceAlignedChunkStarts reads samples and lets the source's exception through.
    // regularChunkStarts uses only the total: 600000 samples at stride 207360 give starts 0,
    // 207360 and 414720.
    EXPECT_THROW(p.silenceAlignedChunkStarts(239360, 207360, false), std::runtime_error);
    EXPECT_EQ(p.regularChunkStarts(207360).size(), 3u);
}

}  // namespace
