/*
 * Checks the one-shot resample function and StreamingResampler against each other and against
 * synthetic test signals. Output length must be the input frame count times to/from, rounded half
 * up. Tones must keep their frequency and level, and content above the new Nyquist frequency must
 * be removed. Any split of the input into pushes followed by one flush must reproduce the one-shot
 * result. The stream's call order is fixed: push any number of times, flush once, then nothing.
 * The remaining tests check refusals of non-audio samples and of out-of-range rates or channel
 * counts, each with its exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/ChannelMix.h"
#include "Platform/Audio/Resampler.h"
#include "tests/Support/SampleRates.h"
#include "tests/Support/WavMaker.h"

using namespace platform;
using namespace testsupport;

namespace {

// Rounds half up by adding 0.5 before the floor. For example, 7 frames from 44100 Hz to 16000 Hz
// are 2.54 exact, floor(3.04) gives 3, and zero frames give zero.
std::int64_t expectedFrames(std::int64_t frames, double from, double to) {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(frames) * to / from + 0.5));
}

// Pushes `input` in blocks whose sizes cycle through `blocks` (in frames), then flushes.
std::vector<float> streamInBlocks(StreamingResampler& stream, std::span<const float> input,
                                  const std::vector<std::size_t>& blocks) {
    // Block sizes are given in frames, so each is multiplied by the channel count to get a sample
    // count.
    const auto c = static_cast<std::size_t>(stream.channels());
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        // The last block is cut to what remains. A block size of zero pushes an empty span, and
        // the loop moves on to the next size in the cycle.
        const std::size_t n = std::min(blocks[i % blocks.size()] * c, input.size() - at);
        auto part = stream.push(input.subspan(at, n));
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    // The flush returns the samples the filter still holds back, which the pushes alone never
    // deliver.
    auto tail = stream.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The middle of a signal, away from the filter's start and end transients.
std::span<const float> middle(std::span<const float> s) { return s.subspan(s.size() / 8, s.size() * 3 / 4); }

}  // namespace

TEST(Resample, LengthIsTheRoundedExactRatioForSpeechRates) {
    for (double from : {8000.0, 22050.0, 44100.0, 48000.0}) {
        for (std::int64_t frames : {0, 1, 2, 3, 7, 100, 1001, 44101, 48000}) {
            SCOPED_TRACE(std::to_string(from) + " Hz, " + std::to_string(frames) + " frames");
            // Every rate is paired with every length, including 0 and 1 frame, and the converted
            // length is checked against the rounded ratio.
            const auto out = resample(silence(frames), 1, from, 16000);
            const double exact = static_cast<double>(frames) * 16000 / from;
            EXPECT_EQ(static_cast<std::int64_t>(out.size()), expectedFrames(frames, from, 16000));
            // The rounding rule and the half-frame bound agree. For example, 1001 frames at 22050
            // Hz are 726.35 frames exact, so the output has 726 frames.
            EXPECT_LE(std::fabs(static_cast<double>(out.size()) - exact), 0.5);

            StreamingResampler stream(from, 16000);
            const auto streamed = streamInBlocks(stream, silence(frames), {333});
            // The streamed output must equal the one-shot length, and its counters are in frames:
            // framesIn is the input length and framesOut the output length.
            EXPECT_EQ(streamed.size(), out.size());
            EXPECT_EQ(stream.framesIn(), frames);
            EXPECT_EQ(stream.framesOut(), static_cast<std::int64_t>(out.size()));
        }
    }
}

TEST(Resample, StereoLengthCountsFrames) {
    // 44101 stereo frames at 44100 Hz are 16000.36 frames at 16 kHz, which round to 16000 frames,
    // that is 32000 interleaved samples.
    const auto out = resample(silence(44101, 2), 2, 44100, 16000);
    EXPECT_EQ(out.size(), 2u * 16000u);
}

TEST(Resample, KeepsASinesFrequencyAndLevel) {
    const struct {
        double from;
        double to;
        double frequency;
    } cases[] = {
        {48000, 16000, 1000}, {44100, 16000, 1000}, {22050, 16000, 440},  {8000, 16000, 1000},
        {16000, 48000, 3000}, {44100, 16000, 7000}, {48000, 16000, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " at " + std::to_string(c.frequency));
        // One second of a 0.5-amplitude tone at the source rate. The cases include tones close to
        // the new Nyquist frequency (7 kHz and 6 kHz at 16 kHz) and an upsampling case.
        const auto in = sine(static_cast<std::int64_t>(c.from), c.from, c.frequency, 0.5);
        const auto out = resample(in, 1, c.from, c.to);
        const auto steady = middle(out);
        // Frequency within 0.5 Hz and amplitude within 0.005 are measured only on the middle three
        // quarters, away from the filter's transients.
        EXPECT_NEAR(dominantFrequency(steady, c.to), c.frequency, 0.5);
        EXPECT_NEAR(toneAmplitude(steady, c.to, c.frequency), 0.5, 0.005);
        // A sine of peak 0.5 has RMS 0.5 / √2 ≈ 0.354.
        EXPECT_NEAR(rms(steady), 0.5 / std::sqrt(2.0), 0.005);
        // The signal starts where the input starts: no delay is left in the output.
        EXPECT_NEAR(zeroCrossingFrequency(steady, c.to), c.frequency, 1.0);
    }
}

TEST(Resample, WholeOutputFollowsTheInputToBothEnds) {
    // A tone of whole periods starts and ends at zero, so the filter has no edge to ring
    // on: every output sample, the first and the flushed last ones included, must match
    // the tone at the new rate. A delay left in the output, or a tail that is lost or
    // replaced by silence, shows here.
    for (double from : {48000.0, 44100.0, 22050.0, 8000.0}) {
        SCOPED_TRACE(from);
        const double to = 16000, f = 200;
        // Half a second of 200 Hz holds exactly 100 periods at each rate, and at 16 kHz that is
        // 8000 output frames.
        const auto in = sine(static_cast<std::int64_t>(from / 2), from, f, 0.5);
        const auto out = resample(in, 1, from, to);
        ASSERT_EQ(out.size(), 8000u);
        // A shift of one output frame would change a 0.5-amplitude 200 Hz tone by up to
        // 2π·200·0.5/16000 ≈ 0.039, well past the 0.01 bound, so any lag fails.
        EXPECT_LE(maxAbsDifference(out, sine(8000, to, f, 0.5)), 0.01);

        StreamingResampler stream(from, to);
        // The streamed version, pushed in 1000-frame blocks, must meet the same bound through its
        // flushed tail.
        EXPECT_LE(maxAbsDifference(streamInBlocks(stream, in, {1000}), sine(8000, to, f, 0.5)), 0.01);
    }
}

TEST(Resample, RemovesContentAboveTheNewNyquistFrequency) {
    // A 10 kHz tone cannot exist at 16 kHz; plain decimation would fold it to 6 kHz.
    const auto in = sine(48000, 48000, 10000, 0.5);
    const auto out = resample(in, 1, 48000, 16000);
    // Both the total level of the steady middle and its 6 kHz component must stay below 1e-4.
    EXPECT_LT(rms(middle(out)), 1e-4);
    EXPECT_LT(toneAmplitude(middle(out), 16000, 6000), 1e-4);
}

TEST(Resample, SilenceStaysSilence) {
    for (double from : {8000.0, 44100.0, 48000.0}) {
        const auto out = resample(silence(12345, 2), 2, from, 16000);
        // The comparison is exact rather than merely small: a silent input must produce no sample
        // other than zero.
        EXPECT_EQ(peak(out), 0.0) << from;
    }
}

TEST(Resample, EqualRatesReturnTheInputUnchanged) {
    const auto in = whiteNoise(1000, 0.8, 3, 2);
    // At equal rates the one-shot call and the stream both pass the samples through bit for bit,
    // and the stream's flush has nothing left to give.
    EXPECT_EQ(resample(in, 2, 16000, 16000), in);

    StreamingResampler stream(16000, 16000, 2);
    EXPECT_EQ(stream.push(in), in);
    EXPECT_TRUE(stream.flush().empty());
    // framesOut counts frames, not the samples of both channels.
    EXPECT_EQ(stream.framesOut(), 1000);
}

// An empty input at a valid rate pair is not an error.
TEST(Resample, EmptyInputGivesEmptyOutput) { EXPECT_TRUE(resample({}, 1, 44100, 16000).empty()); }

TEST(Resample, ChannelsStaySeparate) {
    const double from = 48000, to = 16000;
    // Left carries 440 Hz at 0.5 and right carries 1000 Hz at 0.25. After resampling, each channel
    // must hold only its own tone, with the other tone below 1e-4.
    const auto in = interleaveChannels({sine(48000, from, 440, 0.5), sine(48000, from, 1000, 0.25)});
    const auto out = resample(in, 2, from, to);
    const auto left = extractChannel(out, 2, 0);
    const auto right = extractChannel(out, 2, 1);
    EXPECT_NEAR(dominantFrequency(middle(left), to), 440, 0.5);
    EXPECT_NEAR(dominantFrequency(middle(right), to), 1000, 0.5);
    EXPECT_NEAR(toneAmplitude(middle(right), to, 1000), 0.25, 0.003);
    EXPECT_LT(toneAmplitude(middle(left), to, 1000), 1e-4);
    EXPECT_LT(toneAmplitude(middle(right), to, 440), 1e-4);
}

TEST(Resample, EveryQualityKeepsLengthAndTone) {
    for (auto quality : {ResampleQuality::quick, ResampleQuality::low, ResampleQuality::medium, ResampleQuality::high,
                         ResampleQuality::veryHigh}) {
        SCOPED_TRACE(static_cast<int>(quality));
        // One second at 44.1 kHz must give 16000 frames at every quality. Only the length and the
        // tone are compared, since the samples themselves may differ between qualities.
        const auto out = resample(sine(44100, 44100, 1000, 0.5), 1, 44100, 16000, quality);
        EXPECT_EQ(out.size(), 16000u);
        EXPECT_NEAR(dominantFrequency(middle(out), 16000), 1000, 0.5);
    }
}

// ---- streaming

TEST(StreamingResampler, AnyBlockSizesGiveTheOneShotResult) {
    const struct {
        double from;
        int channels;
    } streams[] = {{44100, 1}, {48000, 2}, {8000, 1}, {22050, 3}};
    // Patterns run from single frames to one block larger than the whole input, and the mixed
    // pattern includes zero-sized pushes. The streamed result must match the one-shot output
    // within 1e-5.
    const std::vector<std::vector<std::size_t>> blockPatterns = {{1}, {7}, {333}, {4097}, {100000}, {0, 5, 1, 1024, 3, 0, 999}};
    for (const auto& s : streams) {
        const auto in = whiteNoise(static_cast<std::int64_t>(s.from) + 17, 0.7, 5, s.channels);
        const auto oneShot = resample(in, s.channels, s.from, 16000);
        for (const auto& blocks : blockPatterns) {
            SCOPED_TRACE(std::to_string(s.from) + " Hz x" + std::to_string(s.channels) + ", first block " +
                         std::to_string(blocks.front()));
            StreamingResampler stream(s.from, 16000, s.channels);
            const auto streamed = streamInBlocks(stream, in, blocks);
            ASSERT_EQ(streamed.size(), oneShot.size());
            EXPECT_LE(maxAbsDifference(streamed, oneShot), 1e-5);
        }
    }
}

TEST(StreamingResampler, DeliversAudioBeforeTheFlush) {
    // A live preview must not wait for the end: only the filter's short delay is held back.
    StreamingResampler stream(48000, 16000);
    std::vector<float> out;
    const auto in = sine(48000, 48000, 440);
    for (std::size_t at = 0; at < in.size(); at += 4800)
        stream.push(std::span<const float>(in).subspan(at, 4800), out);
    // Ten pushes of 4800 frames at 48 kHz. Over 15000 of the 16000 output frames must arrive
    // before the flush, so at most 1000 frames are held back.
    EXPECT_GT(out.size(), 15000u);
    const auto tail = stream.flush();
    EXPECT_EQ(out.size() + tail.size(), 16000u);
    EXPECT_EQ(stream.framesOut(), 16000);
    EXPECT_TRUE(stream.isFinished());
}

TEST(StreamingResampler, FlushWithoutInputIsEmpty) {
    StreamingResampler stream(44100, 16000);
    // A flush with nothing pushed is allowed, returns nothing and still ends the stream.
    EXPECT_TRUE(stream.flush().empty());
    EXPECT_TRUE(stream.isFinished());
}

TEST(StreamingResampler, PushAfterFlushAndSecondFlushAreErrors) {
    StreamingResampler stream(48000, 16000);
    stream.push(sine(4800, 48000, 440));
    const auto tail = stream.flush();
    EXPECT_FALSE(tail.empty());
    const auto outBefore = stream.framesOut();

    // After the flush, a push throws (an empty one too), and so does a second flush.
    try {
        stream.push(sine(480, 48000, 440));
        FAIL();
    } catch (const ResamplerError& e) {
        EXPECT_EQ(e.kind(), ResamplerError::Kind::pushAfterFlush);
        EXPECT_EQ(std::string(e.what()), "Audio pushed into a resampler that was already flushed");
    }
    EXPECT_THROW(stream.push({}), ResamplerError);
    try {
        stream.flush();
        FAIL();
    } catch (const ResamplerError& e) {
        EXPECT_EQ(e.kind(), ResamplerError::Kind::flushedTwice);
        EXPECT_EQ(std::string(e.what()), "Resampler flushed twice");
    }
    // Neither refused call changes the counters: framesIn stays at the 4800 frames accepted before
    // the flush, and framesOut stays where the flush left it.
    EXPECT_EQ(stream.framesIn(), 4800);
    EXPECT_EQ(stream.framesOut(), outBefore);
}

TEST(StreamingResampler, MovedStreamContinuesTheSameSignal) {
    const auto in = whiteNoise(20000, 0.5, 9);
    const auto oneShot = resample(in, 1, 44100, 16000);
    StreamingResampler first(44100, 16000);
    auto out = first.push(std::span<const float>(in).first(7000));
    // The move must carry over the samples the filter holds. The continued output then matches the
    // one-shot result within 1e-5, as if no move had happened.
    StreamingResampler second(std::move(first));
    second.push(std::span<const float>(in).subspan(7000), out);
    const auto tail = second.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), oneShot.size());
    EXPECT_LE(maxAbsDifference(out, oneShot), 1e-5);
}

// Samples that are not audio never reach the filter: finite ±3e38 overflowed its sums and
// came out as infinities and NaN for every sample (16,000 of 16,000 once), and NaN spreads
// over every output the filter's length reaches. They are refused whole, naming the frame
// (counted from the stream's start), at equal rates too; a stream that refused a block goes
// on as if it had never been pushed. A one-shot conversion checks each block as the filter
// takes it, so a sample deep in a long input is found as well. At a million times full
// scale the output is finite.
TEST(Resample, SamplesThatAreNotAudioAreRefusedBeforeTheFilter) {
    const struct {
        const char* name;
        float value;
        const char* reason;
    } values[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN(), "holds a sample that is not a finite number"},
        {"minus infinity", -std::numeric_limits<float>::infinity(), "holds a sample that is not a finite number"},
        {"3e38", 3e38f, "holds the sample 3e+38, more than a million times full scale"},
        {"-FLT_MAX", -std::numeric_limits<float>::max(),
         "holds the sample -3.4028235e+38, more than a million times full scale"},
        {"just past a million", 1000001.0f, "holds the sample 1000001, more than a million times full scale"},
    };
    // The pairs cover downsampling, equal rates and upsampling, so the pass-through path is held
    // to the same refusal.
    const std::pair<double, double> rates[] = {{48000, 16000}, {16000, 16000}, {8000, 16000}};
    for (const int channels : {1, 2})
        for (const auto& [from, to] : rates) {
            const std::vector<float> longInput = sine(48000, from, 440, 0.5, channels);
            // good is the first 4800 frames of the one-second signal.
            const std::vector<float> good(longInput.begin(), longInput.begin() + 4800 * channels);
            for (const auto& v : values) {
                SCOPED_TRACE(std::string(v.name) + ", " + std::to_string(channels) + " channels, " +
                             std::to_string(from) + " to " + std::to_string(to));
                for (const std::size_t frame : {100u, 40000u}) {
                    std::vector<float> bad = longInput;
                    // The bad value goes into the last channel of the chosen frame, but the
                    // message names the frame, not the sample index. For example, frame 40000 in
                    // stereo is sample 80001.
                    bad[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channels) - 1] = v.value;
                    try {
                        resample(bad, channels, from, to);
                        ADD_FAILURE() << "resampled";
                    } catch (const ResamplerError& e) {
                        EXPECT_EQ(e.kind(), ResamplerError::Kind::notAudio);
                        EXPECT_EQ(std::string(e.what()), std::string("Invalid resampling request: frame ") +
                                                             std::to_string(frame) + " " + v.reason);
                    }
                }

                StreamingResampler stream(from, to, channels);
                // clean is the reference stream: it receives only the good block, twice. The
                // stream under test must end up with exactly its output.
                StreamingResampler clean(from, to, channels);
                std::vector<float> out = stream.push(good);
                const std::vector<float> expected = clean.push(good);
                std::vector<float> bad = good;
                bad[static_cast<std::size_t>(100 * channels + channels - 1)] = v.value;
                try {
                    stream.push(bad);
                    ADD_FAILURE() << "pushed";
                } catch (const ResamplerError& e) {
                    EXPECT_EQ(e.kind(), ResamplerError::Kind::notAudio);
                    // The stream has already taken 4800 frames, so a bad sample at frame 100 of
                    // the second block is reported as frame 4900.
                    EXPECT_EQ(std::string(e.what()), std::string("Invalid resampling request: frame 4900 ") + v.reason);
                }
                // The refused block adds nothing to framesIn.
                EXPECT_EQ(stream.framesIn(), 4800);
                stream.push(good, out);
                std::vector<float> rest = clean.push(good);
                const auto tail = stream.flush();
                const auto cleanTail = clean.flush();
                out.insert(out.end(), tail.begin(), tail.end());
                std::vector<float> all = expected;
                all.insert(all.end(), rest.begin(), rest.end());
                all.insert(all.end(), cleanTail.begin(), cleanTail.end());
                EXPECT_EQ(out, all);
            }
        }

    std::vector<float> loud(9600);
    // (i / 3) % 2 flips the sign every three samples, giving a square wave at ±1e6. That is
    // exactly the largest magnitude still accepted, and every output sample must be finite.
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 3) % 2 == 0 ? 1.0e6f : -1.0e6f;
    for (const auto& [from, to] : rates) {
        const auto out = resample(loud, 1, from, to);
        for (const float s : out) ASSERT_TRUE(std::isfinite(s)) << from << " to " << to;
    }
}

TEST(Resample, InvalidRequestsAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<float> threeSamples(3, 0.0f);
    const struct {
        double from;
        double to;
        int channels;
        std::size_t samples;
        const char* message;
    } cases[] = {
        {0, 16000, 1, 0, "Invalid resampling request: source sample rate must be positive and finite"},
        {-8000, 16000, 1, 0, "Invalid resampling request: source sample rate must be positive and finite"},
        {nan, 16000, 1, 0, "Invalid resampling request: source sample rate must be positive and finite"},
        {inf, 16000, 1, 0, "Invalid resampling request: source sample rate must be positive and finite"},
        {44100, 0, 1, 0, "Invalid resampling request: target sample rate must be positive and finite"},
        {44100, nan, 1, 0, "Invalid resampling request: target sample rate must be positive and finite"},
        {44100, 16000, 0, 0, "Invalid resampling request: channel count must be at least 1, got 0"},
        {44100, 16000, 2, 3, "Invalid resampling request: 3 samples are not a whole number of 2-channel frames"},
        {1, 16000, 1, 0,
         "Invalid resampling request: source sample rate 1 Hz is below 1000 Hz, the lowest rate audio is converted "
         "from"},
        {999, 16000, 1, 0,
         "Invalid resampling request: source sample rate 999 Hz is below 1000 Hz, the lowest rate audio is "
         "converted from"},
        {999.5, 48000, 2, 0,
         "Invalid resampling request: source sample rate 999.5 Hz is below 1000 Hz, the lowest rate audio is "
         "converted from"},
        {0.001, 0.002, 1, 0,
         "Invalid resampling request: source sample rate 0.001 Hz is below 1000 Hz, the lowest rate audio is "
         "converted from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // first(c.samples) takes zero or three samples, so only the partial-frame case passes any
        // input.
        const auto input = std::span<const float>(threeSamples).first(c.samples);
        try {
            resample(input, c.channels, c.from, c.to);
            ADD_FAILURE() << "resample accepted";
        } catch (const ResamplerError& e) {
            EXPECT_EQ(e.kind(), ResamplerError::Kind::invalidArguments);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The stream may refuse in its constructor or in its first push. Both calls sit inside the
        // try, and either must give the same kind and message as resample.
        try {
            StreamingResampler stream(c.from, c.to, c.channels);
            stream.push(input);
            ADD_FAILURE() << "stream accepted";
        } catch (const ResamplerError& e) {
            EXPECT_EQ(e.kind(), ResamplerError::Kind::invalidArguments);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A source rate below 1 kHz is no recording's, and from it every sample would become
// thousands (the refusals are in the table above). From 1 kHz up a conversion to 16 kHz
// makes 16 samples of each; a conversion to a low rate only shrinks, and equal rates,
// low or not, pass the samples through.
TEST(Resample, ConvertsFromOneKilohertzUp) {
    const auto in = whiteNoise(2000, 0.5, 9);
    // From 16 kHz to 500 Hz, 2000 frames become 62.5, which rounds half up to 63.
    for (const auto& [from, to] : std::vector<std::pair<double, double>>{{1000, 16000}, {8000, 16000}, {16000, 500}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        EXPECT_NO_THROW(checkRates(from, to));
        EXPECT_EQ(static_cast<std::int64_t>(resample(in, 1, from, to).size()), expectedFrames(2000, from, to));
        StreamingResampler stream(from, to);
        EXPECT_EQ(static_cast<std::int64_t>(streamInBlocks(stream, in, {333}).size()), expectedFrames(2000, from, to));
    }
    // Equal rates skip the low-rate bound: 1 Hz to 1 Hz is accepted and passes the samples
    // through.
    EXPECT_NO_THROW(checkRates(1, 1));
    EXPECT_EQ(resample(in, 1, 1, 1), in);
    StreamingResampler equal(500, 500);
    EXPECT_EQ(equal.push(in), in);
    EXPECT_THROW(checkRates(999, 16000), ResamplerError);
    // Equal rates still have to be valid, so 0 Hz to 0 Hz is refused.
    EXPECT_THROW(checkRates(0, 0), ResamplerError);
}

// Target and source rates above 768 kHz are refused before anything is sized from them
// (a conversion to 1e9 Hz once cost 4 GB, 9.2e18 and 1e23 Hz let a raw std::length_error
// out, 1e24 Hz crashed in the output's sizing), by the one-shot conversion, the stream
// and the check alike; a low target only shrinks the audio.
TEST(Resample, RatesAreBoundedAtEveryEntry) {
    const auto in = whiteNoise(4800, 0.5, 4);
    // Each case from sampleRateCases is tried once as the target (from 48 kHz) and once as the
    // source (to 16 kHz). Its flags choose the expected message.
    for (const auto& c : sampleRateCases()) {
        SCOPED_TRACE(c.name);
        for (const bool target : {true, false}) {
            SCOPED_TRACE(target ? "target" : "source");
            const double from = target ? 48000 : c.rate;
            const double to = target ? c.rate : 16000;
            std::string reason;
            if (c.tooHigh) reason = "Invalid resampling request: " + rateTooHigh(c.rate, target);
            else if (c.notARate) reason = std::string("Invalid resampling request: ") + (target ? "target" : "source") +
                                          " sample rate must be positive and finite";
            else if (!target && c.rate < kLowestSourceRate) reason = "below";
            // The three entry points must all accept or all refuse. When checkRates accepts, its
            // entry returns a zeroed vector of the expected length, so the same length check
            // applies to all three.
            const std::vector<std::function<std::vector<float>()>> entries = {
                [&] { return resample(in, 1, from, to); },
                [&] {
                    StreamingResampler stream(from, to);
                    return streamInBlocks(stream, in, {1000});
                },
                [&] {
                    checkRates(from, to);
                    return std::vector<float>(static_cast<std::size_t>(expectedFrames(4800, from, to)));
                },
            };
            for (const auto& entry : entries) {
                if (reason.empty()) {
                    EXPECT_EQ(static_cast<std::int64_t>(entry().size()), expectedFrames(4800, from, to));
                    continue;
                }
                try {
                    entry();
                    ADD_FAILURE() << "accepted";
                } catch (const ResamplerError& e) {
                    EXPECT_EQ(e.kind(), ResamplerError::Kind::invalidArguments);
                    if (reason != "below") {
                        EXPECT_EQ(std::string(e.what()), reason);
                    }
                }
            }
        }
    }
    // The upper bound itself is accepted, and 4800 frames converted from 1 kHz up to it are sized
    // without error.
    EXPECT_NO_THROW(checkRates(kHighestRate, kHighestRate));
    EXPECT_EQ(static_cast<std::int64_t>(resample(in, 1, 1000, kHighestRate).size()),
              expectedFrames(4800, 1000, kHighestRate));
}
