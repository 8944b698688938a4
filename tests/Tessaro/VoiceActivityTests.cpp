// Energy voice activity, silence chunking and moving chunk results onto the whole
// recording's time line.
#include <gtest/gtest.h>

#include "Tessaro/Inference/AudioProcessing.h"
#include "Tessaro/Inference/VoiceActivity.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Tessaro/Capture.h"

using namespace tessaro;
using tessarotest::CapturedLog;

namespace {

// A detector answering fixed decisions.
class ScriptedVAD : public VoiceActivityDetector {
public:
    // Each scripted decision stands for one 1600-sample frame at 16000 samples a second, with no
    // overlap: the spans expected further down come out in steps of 1600.
    explicit ScriptedVAD(std::vector<bool> decisions) : VoiceActivityDetector(16000, 1600, 0), decisions_(std::move(decisions)) {}
    // The samples are ignored, so the same decisions come back for input of any length.
    std::vector<bool> voiceActivity(std::span<const float>) const override { return decisions_; }

private:
    std::vector<bool> decisions_;
};

// n samples all at 0.5, used as uninterrupted sound with no pause anywhere.
std::vector<float> loud(std::size_t n) { return std::vector<float>(n, 0.5f); }

}  // namespace

TEST(VoiceActivityTest, EnergyFramesSpansAndSilences) {
    EnergyVAD vad;
    std::vector<float> silence(16000, 0.0f);
    // 16000 samples in 1600-sample frames without overlap make 10 frames, and every one is silent.
    EXPECT_EQ(vad.voiceActivity(silence), std::vector<bool>(10, false));
    EXPECT_TRUE(vad.calculateActiveChunks(silence).empty());
    // With every frame silent, the longest silence is the whole frame range, given as frame
    // indices with an exclusive end, 0 to 10.
    EXPECT_EQ(vad.findLongestSilence(vad.voiceActivity(silence)), (SampleSpan{0, 10}));

    std::vector<float> s(1601, 0.0f);
    s[1600] = 0.5f;
    // 1601 samples make two frames: the second holds only the one loud sample and is still voiced,
    // so a short trailing frame gets a decision of its own.
    EXPECT_EQ(vad.voiceActivity(s), (std::vector<bool>{false, true}));

    std::vector<float> atThreshold(1600, 0.5f);
    // A frame whose level equals the threshold counts as silent, and one just under it counts as
    // voiced, so only a level strictly above the threshold is voice.
    EXPECT_EQ(EnergyVAD(16000, 1600, 0, 0.5f).voiceActivity(atThreshold), std::vector<bool>{false});
    EXPECT_EQ(EnergyVAD(16000, 1600, 0, 0.4999f).voiceActivity(atThreshold), std::vector<bool>{true});

    ScriptedVAD scripted({false, true, true, false, true});
    // The voiced runs are frames 1 to 2 and frame 4. At 1600 samples a frame they become samples
    // 1600 to 4800 and 6400 to 8000.
    EXPECT_EQ(scripted.calculateActiveChunks(std::vector<float>(8000)), (std::vector<SampleSpan>{{1600, 4800}, {6400, 8000}}));

    struct Case {
        std::vector<bool> decisions;
        std::optional<SampleSpan> expected;
    };
    // In the first case two silent runs are both two frames long, frames 1 to 2 and 4 to 5. The
    // earlier run wins, so the answer is {1, 3}. No silence, or no decisions at all, gives
    // nullopt.
    const Case cases[] = {
        {{true, false, false, true, false, false}, SampleSpan{1, 3}},
        {{true, true}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vad.findLongestSilence(c.decisions), c.expected);
    // 10 frames × 1600 samples = 16000 samples, and at 16000 a second that is 1.0 s.
    EXPECT_EQ(vad.voiceActivityIndexToSeconds(10), 1.0f);
    EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(10), 16000);

    auto seconds = EnergyVAD::withSeconds(16000, 0.5f, 0.25f, 0.02f);
    // 0.5 s × 16000 = 8000 samples a frame, and 0.25 s × 16000 = 4000 samples of overlap.
    EXPECT_EQ(seconds.frameLengthSamples(), 8000);
    EXPECT_EQ(seconds.frameOverlapSamples(), 4000);
    // A frame measured over 12000 samples: the overlap brings the loud tail in.
    std::vector<float> tail(16000, 0.0f);
    std::fill(tail.begin() + 9000, tail.end(), 0.5f);
    EXPECT_EQ(seconds.voiceActivity(tail), (std::vector<bool>{true, true}));
    // The base detector has no decision rule of its own, so calling its voiceActivity throws.
    EXPECT_THROW(VoiceActivityDetector(16000, 1600, 0).voiceActivity({}), std::logic_error);
    EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(loud(3200)),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3200}}));
}

TEST(ChunkingTest, CutsWithoutSilenceAndAtTheMiddleOfPauses) {
    VADAudioChunker chunker;
    const auto window = loud(480000);
    // Audio exactly one window long (480000 samples, 30 s at 16000) stays a single chunk at offset
    // 0.
    auto one = chunker.chunkAll(window, 480000, std::nullopt);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].seekOffsetIndex, 0);

    CapturedLog log;
    const auto long_ = loud(1000000);
    // With no silence to cut at, 1000000 samples are cut at every full window: offsets 0, 480000
    // and 960000. The last chunk holds the remaining 40000 samples.
    auto chunks = chunker.chunkAll(long_, 480000, std::nullopt);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].seekOffsetIndex, 0);
    EXPECT_EQ(chunks[0].audioSamples.size(), 480000u);
    EXPECT_EQ(chunks[1].seekOffsetIndex, 480000);
    EXPECT_EQ(chunks[2].seekOffsetIndex, 960000);
    EXPECT_EQ(chunks[2].audioSamples.size(), 40000u);
    EXPECT_TRUE(log.contains("Found chunk from 0.00 to 30.00"));
    // The chunks are views of the recording, not copies of it.
    for (const auto& chunk : chunks)
        EXPECT_EQ(chunk.audioSamples.data(), long_.data() + chunk.seekOffsetIndex);

    const auto paddedAudio = loud(480000 + 16000);
    // A tail of 16000 samples after one full window does not become a chunk of its own, and the
    // single chunk keeps only the window's 480000 samples.
    auto padded = chunker.chunkAll(paddedAudio, 480000, std::nullopt);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0].audioSamples.size(), 480000u);

    // One pause of frames 200 ... 209 (samples 320000 ... 336000) in the second half
    // of the first window: the cut is at its middle frame's start.
    auto audio = loud(1000000);
    std::fill(audio.begin() + 320000, audio.begin() + 336000, 0.0f);
    auto cut = chunker.chunkAll(audio, 480000, std::nullopt);
    ASSERT_GE(cut.size(), 2u);
    // The pause covers frames 200 to 209, so its middle frame is 205, and 205 × 1600 = 328000.
    EXPECT_EQ(cut[1].seekOffsetIndex, 320000 + 5 * 1600);
}

TEST(ChunkingTest, ClipsOutsideTheSamplesAreRefused) {
    VADAudioChunker chunker;
    DecodingOptions options;
    // Clip times are in seconds. 100 s × 16000 = 1600000, which is past the 600000 samples, so the
    // clip's start is refused.
    options.clipTimestamps = {100.0f, 200.0f};
    // Gives the WhisperError's message, or an empty string when nothing is thrown.
    auto e = [&] {
        try {
            const auto audio = loud(600000);
            chunker.chunkAll(audio, 480000, options);
        } catch (const WhisperError& error) {
            return error.message();
        }
        return std::string();
    }();
    EXPECT_EQ(e, "startIndex is outside the buffer size");
    options.clipTimestamps = {0.0f, 100.0f};  // an end past the samples is cut there
    const auto audio = loud(600000);
    auto chunks = chunker.chunkAll(audio, 480000, options);
    ASSERT_EQ(chunks.size(), 2u);
    // The clip is cut to the 600000 samples and split into 480000 + 120000, so the last chunk ends
    // exactly at 600000.
    EXPECT_EQ(chunks[1].seekOffsetIndex + static_cast<std::int64_t>(chunks[1].audioSamples.size()), 600000);
}

TEST(ChunkingTest, SeekOffsetsMoveResultsToTheRecordingTimeLine) {
    TranscriptionSegment s;
    s.start = 1.0f;
    s.end = 2.5f;
    s.words = std::vector<WordTiming>{{" a", {1}, 1.0f, 2.0f, 1.0f}};
    auto first = std::make_shared<TranscriptionResult>("a", std::vector<TranscriptionSegment>{s}, "en", TranscriptionTimings{}, std::nullopt);
    auto second = std::make_shared<TranscriptionResult>("b", std::vector<TranscriptionSegment>{s}, "en", TranscriptionTimings{}, std::nullopt);
    // A chunk offset whose time in float, times 16000, falls one short of the offset.
    std::int64_t odd = 16777217;
    // Only the chunks' seek offsets matter here; their sample views are empty.
    std::vector<AudioChunk> chunks = {{0, {}}, {480000, {}}, {odd, {}}};
    auto third = std::make_shared<TranscriptionResult>("c", std::vector<TranscriptionSegment>{s}, "en", TranscriptionTimings{}, std::nullopt);
    CapturedLog log;
    VADAudioChunker chunker;
    // Transcriptions are matched to chunks by position. The failed first one gives no result and
    // is logged with its index 0. The second chunk's two results are shifted by 480000 samples,
    // and the third's by the odd offset.
    auto merged = chunker.updateSeekOffsetsForResults(
        {ChunkTranscription{{}, std::make_exception_ptr(WhisperError::transcriptionFailed("boom"))},
         ChunkTranscription{{first, second}, nullptr}, ChunkTranscription{{third}, nullptr}},
        chunks);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], first);
    // The results are changed in place. 480000 / 16000 = 30 s is added to the seek time, to
    // segment times (1.0 becomes 31.0) and to word times.
    EXPECT_EQ(first->seekTime(), 30.0f);
    EXPECT_EQ(first->segments()[0].start, 31.0f);
    EXPECT_EQ(first->segments()[0].end, 32.5f);
    EXPECT_EQ(first->segments()[0].seek, 480000);
    EXPECT_EQ((*first->segments()[0].words)[0].start, 31.0f);
    // The segment's seek keeps the exact integer offset, not one that went through float seconds.
    EXPECT_EQ(third->segments()[0].seek, odd);
    EXPECT_TRUE(log.contains("Error transcribing chunk 0: boom"));
}
