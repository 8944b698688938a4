/*
 * Exercises AudioStream, which turns written audio into fixed-length chunks at 16000 samples per
 * second. The tests cover how durations become sample counts, which settings are refused, and how
 * the three startup strategies and two chunking strategies decide when a chunk is ready and what
 * it holds. They also cover how write timestamps fill gaps or overwrite samples, and how chunks
 * reach a polling reader, a bound callback or an async worker. Stereo 48 kHz input is converted
 * before it is buffered.
 */
#include "Sonorin/Shared/AudioStream.h"
#include "Sonorin/Shared/AudioStreamInternal.h"

#include <gtest/gtest.h>

#include <numeric>

#include "Platform/Audio/Capture.h"

namespace {

using namespace sonorin;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Values run from `from` upward by one, so a sample's value shows its position: ramp(1, 8000) is
// the single sample 8000.
std::vector<float> ramp(int n, float from = 1.0f) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(AudioStreamTest, SizesFromDurations) {
    AudioStream s(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(s.chunkSize(), 16000);
    EXPECT_EQ(s.skipSize(), 8000);
    // The buffer holds one chunk plus one skip: 16000 + 8000.
    EXPECT_EQ(internal::AudioStreamInspector::bufferCapacity(s), 24000);
    EXPECT_EQ(s.overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(s.chunkOverlap(), 0.5);
    AudioStream noSkip(0.5);
    // Without a skip argument the skip equals the chunk duration.
    EXPECT_EQ(noSkip.skipSize(), 8000);
}

TEST(AudioStreamTest, InvalidSettings) {
    // Returns the kind of AudioStreamError that f throws; a call that throws nothing fails the
    // test through runtime_error.
    auto kind = [](auto f) {
        try {
            f();
        } catch (const AudioStreamError& e) {
            return e.kind();
        }
        throw std::runtime_error("no error");
    };
    EXPECT_EQ(kind([] { AudioStream(1.0, 1.5); }), AudioStreamError::Kind::invalidChunkSkip);
    // 0.00001 s is 0.16 samples at 16000 Hz, below one sample.
    EXPECT_EQ(kind([] { AudioStream(1.0, 0.00001); }), AudioStreamError::Kind::invalidChunkSkip);
    EXPECT_EQ(kind([] { AudioStream(0.00001, 0.00001); }), AudioStreamError::Kind::invalidChunkDuration);
    // A 0.9 s buffer cannot hold a 1.0 s chunk.
    EXPECT_EQ(kind([] { AudioStream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::startSilent, 16000, 0.9); }),
              AudioStreamError::Kind::bufferTooSmall);
}

TEST(AudioStreamTest, StartSilentDeliversAfterOneSkip) {
    // Startup begins with chunk minus skip (8000) samples of silence, so one skip of real audio
    // completes the first chunk.
    AudioStream s(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    s.write(ramp(7999));
    EXPECT_FALSE(s.hasNewChunk());
    s.write(ramp(1, 8000));
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    // The 8000 leading zeros are half a second, so the chunk starts at 10.0 - 0.5.
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 9.5);
    ASSERT_EQ(c->chunk.size(), 16000u);
    for (int i = 0; i < 8000; ++i) ASSERT_EQ(c->chunk[i], 0.0f);
    EXPECT_EQ(c->chunk[8000], 1.0f);
    EXPECT_EQ(c->chunk[15999], 8000.0f);
    EXPECT_FALSE(s.readChunkIfAvailable());
}

TEST(AudioStreamTest, RampUpGrowsTheChunkThenSkips) {
    // Chunks are emitted each 8000 samples, growing until they reach 16000; from then on each one
    // moves by a full skip.
    AudioStream s(1.0, 0.5, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    s.write(ramp(24000));
    auto a = s.readChunkIfAvailable();
    auto b = s.readChunkIfAvailable();
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->chunk.size(), 8000u);
    EXPECT_EQ(b->chunk.size(), 16000u);
    EXPECT_DOUBLE_EQ(a->chunkStartTime, 2.0);
    EXPECT_DOUBLE_EQ(b->chunkStartTime, 2.0);
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 2.5);
    // The third chunk covers samples 8000 to 23999 of the stream, which hold 8001 to 24000. It
    // starts at 2.0 + 8000/16000.
    EXPECT_EQ(c->chunk.front(), 8001.0f);
    EXPECT_EQ(c->chunk.back(), 24000.0f);
}

TEST(AudioStreamTest, MostRecentKeepsOnlyTheLatestChunk) {
    AudioStream s(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    s.write(ramp(40000));
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk.size(), 16000u);
    // Of 40000 samples only the last 16000 are kept. Their start is 24000/16000 = 1.5 s.
    EXPECT_EQ(c->chunk.front(), 24001.0f);
    EXPECT_EQ(c->chunk.back(), 40000.0f);
    EXPECT_DOUBLE_EQ(c->chunkStartTime, 1.5);
    EXPECT_FALSE(s.readChunkIfAvailable());
}

TEST(AudioStreamTest, TimestampsFillGapsAndMoveBack) {
    AudioStream later(1.0, 1.0, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
    // After this block the next sample is expected at 0.25 + 4000/16000 = 0.5 s.
    later.write(ramp(4000), 0.25);
    later.write(ramp(4000, 10001), 0.75);  // 0.25 s later than expected: 4000 zeros first
    later.write(ramp(4000, 20001));
    auto c = later.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk[3999], 4000.0f);
    EXPECT_EQ(c->chunk[4000], 0.0f);
    EXPECT_EQ(c->chunk[7999], 0.0f);
    EXPECT_EQ(c->chunk[8000], 10001.0f);
    EXPECT_EQ(c->chunk[12000], 20001.0f);

    AudioStream earlier(1.0, 1.0, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
    // This block covers 0.75 to 1.5 s. The next block, stamped 0.5 s, lands 0.25 s (4000 samples)
    // into it.
    earlier.write(ramp(12000), 0.75);
    earlier.write(ramp(4000, 50001), 0.5);  // stamped 0.5 s early: overwrites from 4000 on
    earlier.write(ramp(8000, 90001));
    // The chunk fills after 4000 + 4000 + 8000 samples.
    auto d = earlier.readChunkIfAvailable();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->chunk[3999], 4000.0f);
    EXPECT_EQ(d->chunk[4000], 50001.0f);
    EXPECT_EQ(d->chunk[8000], 90001.0f);  // what stood after the block was discarded
}

TEST(AudioStreamTest, BoundCallbacksReceiveChunksAndMayUnbind) {
    AudioStream s(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::vector<double> starts;
    s.bind([&](const std::vector<float>& chunk, double start) {
        EXPECT_EQ(chunk.size(), 16000u);
        starts.push_back(start);
    });
    s.write(ramp(24000));
    // 24000 samples complete one chunk at 16000 and a second one a skip later.
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5}));

    AudioStream once(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    int calls = 0;
    once.bind([&](const std::vector<float>&, double) {
        ++calls;
        once.unbind();
    });
    once.write(ramp(24000));
    EXPECT_EQ(calls, 1);
    // The second chunk, produced after unbinding, waits to be polled.
    EXPECT_TRUE(once.hasNewChunk());

    AudioStream failing(1.0, 1.0);
    failing.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer failed"); });
    // The callback's exception passes out of write.
    EXPECT_THROW(failing.write(ramp(16000)), std::runtime_error);
}

TEST(AudioStreamTest, AsyncCallbacksRunOnWorkers) {
    AudioStream s(0.5, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    s.bindAsync([&](std::vector<float> chunk, double) {
        std::lock_guard lock(m);
        received += static_cast<int>(chunk.size());
        cv.notify_all();
    });
    // With 8000-sample chunks this yields two chunks, 16000 samples in all.
    s.write(ramp(16000));
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return received == 16000; }));
}

TEST(AudioStreamTest, BuffersAreConvertedOnTheWay) {
    AudioStream s(0.5, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::vector<float> stereo(2 * 24000, 0.25f);
    // 24000 stereo frames at 48 kHz make 0.5 s, which becomes 8000 mono samples at 16 kHz: exactly
    // one chunk.
    s.write(AudioPCMBuffer::fromInterleaved(stereo, 48000, 2));
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->chunk[4000], 0.25f, 1e-3);
    auto same = s.withChunkIfAvailable([](std::vector<float> chunk, double start) { return chunk.size() + start; });
    // The only chunk was already read, so nothing is left.
    EXPECT_FALSE(same);
}

// Captured blocks of the audio layer go through the converter too; a torn block reaches
// the writer as a copy failure and adds nothing.
TEST(AudioStreamTest, CapturedBlocksAreConvertedOnTheWay) {
    AudioStream s(0.5, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::vector<float> stereo(2 * 24000, 0.25f);
    s.write(platform::AudioBlock{{48000, 2}, stereo});
    auto c = s.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk.size(), 8000u);
    EXPECT_NEAR(c->chunk[4000], 0.25f, 1e-3);
    try {
        // 4801 floats do not divide into whole two-channel frames.
        s.write(platform::AudioBlock{{48000, 2}, std::span<const float>(stereo).first(4801)});
        ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
        EXPECT_STREQ(e.what(), "Failed to copy samples from CMSampleBuffer (status: 1)");
    }
    EXPECT_FALSE(s.readChunkIfAvailable());
}

}  // namespace
