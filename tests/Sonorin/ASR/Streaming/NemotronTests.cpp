// The English Nemotron recogniser: configuration, array helpers and the chunk pipeline
// over the substitute Nemotron set.
#include <gtest/gtest.h>

#include <type_traits>

#include "Platform/Core/RegularFile.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Streaming/NemotronArrays.h"
#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "tests/Support/Failure.h"
#include "tests/Support/SubstituteNemotron.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testsupport::SubstituteNemotron;
namespace fs = std::filesystem;

// 1000 is not a known size. The repository for each size is a shared folder plus a per-size
// subpath.
TEST(NemotronConfig, ChunkSizes) {
    EXPECT_EQ(nemotronChunkSizeFromRaw(1000), std::nullopt);
    EXPECT_EQ(nemotronChunkSizeFromRaw(560), NemotronChunkSize::ms560);
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(allNemotronChunkSizes(),
              (std::array{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560}));
    EXPECT_EQ(folderName(repo(NemotronChunkSize::ms1120)), "nemotron-streaming/1120ms");
    EXPECT_EQ(subPath(repo(NemotronChunkSize::ms2240)), "nemotron_coreml_2240ms");
    // The encoder's name stands alone: nothing can be made of it.
    static_assert(std::is_empty_v<NemotronEncoder> && !std::is_default_constructible_v<NemotronEncoder>);
}

// A missing key, or a value of the wrong type, falls back to the built-in default without an
// error. 7.0 counts as an integer but 7.5 does not. A channel shape with any non-number element is
// dropped whole. The default object is 2240 ms (35840 samples).
TEST(NemotronConfig, MetadataKeysTakeFixedDefaults) {
    const NemotronStreamingConfig init;
    EXPECT_EQ(init.chunkSamples(), 35840);
    struct Case {
        std::string json;
        std::int64_t chunkMelFrames, chunkMs, totalMelFrames, blankIdx;
        std::vector<std::int64_t> channel;
    };
    const std::vector<std::int64_t> defaultChannel{1, 24, 70, 1024};
    const Case cases[] = {
        {"{}", 112, 1120, 121, 1024, defaultChannel},
        {R"({"chunk_ms":560})", 112, 560, 121, 1024, defaultChannel},
        {R"({"chunk_mel_frames":56})", 56, 1120, 121, 1024, defaultChannel},
        {R"({"blank_idx":"7"})", 112, 1120, 121, 1024, defaultChannel},
        {R"({"blank_idx":7.5})", 112, 1120, 121, 1024, defaultChannel},
        {R"({"blank_idx":7.0})", 112, 1120, 121, 7, defaultChannel},
        {R"({"cache_channel_shape":[1,"2",3]})", 112, 1120, 121, 1024, defaultChannel},
        {R"({"cache_channel_shape":[1,2,3]})", 112, 1120, 121, 1024, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        auto config = NemotronStreamingConfig::fromJson(c.json);
        EXPECT_EQ(config.chunkMelFrames, c.chunkMelFrames) << c.json;
        EXPECT_EQ(config.chunkMs, c.chunkMs) << c.json;
        EXPECT_EQ(config.totalMelFrames, c.totalMelFrames) << c.json;
        EXPECT_EQ(config.blankIdx, c.blankIdx) << c.json;
        EXPECT_EQ(config.cacheChannelShape, c.channel) << c.json;
        EXPECT_EQ(config.encoderDim, init.encoderDim);
    }
    // An empty document takes the 1120 ms default, and 1120 ms × 16 samples per ms = 17920.
    EXPECT_EQ(NemotronStreamingConfig::fromJson("{}").chunkSamples(), 17920);
}

// A top-level array and chunk_mel_frames of zero, negative or the int64 maximum are refused. So is
// a blank_idx of 2^32. Each message quotes the offending value.
TEST(NemotronConfig, BadDocumentsAreRefused) {
    struct Case {
        std::string json;
        std::string message;
    };
    const Case cases[] = {
        {"[1,2]", "ASR processing failed: Invalid metadata.json format"},
        {R"({"chunk_mel_frames":0})", "ASR processing failed: Invalid metadata.json format: chunk_mel_frames = 0"},
        {R"({"chunk_mel_frames":-4})", "ASR processing failed: Invalid metadata.json format: chunk_mel_frames = -4"},
        {R"({"chunk_mel_frames":9223372036854775807})",
         "ASR processing failed: Invalid metadata.json format: chunk_mel_frames = 9223372036854775807"},
        {R"({"blank_idx":4294967296})", "ASR processing failed: Invalid metadata.json format: blank_idx = 4294967296"},
    };
    // Only these semantic errors carry the "ASR processing failed" prefix. A syntax error passes
    // through as the parser's own exception.
    for (const auto& c : cases) EXPECT_EQ(failure([&] { NemotronStreamingConfig::fromJson(c.json); }), c.message);
    // A truncated document fails with the parser's own error.
    EXPECT_EQ(failure([&] { NemotronStreamingConfig::fromJson(R"({"chunk_ms":11)"); }).find("ASR processing failed"),
              std::string::npos);
    EXPECT_THROW(NemotronStreamingConfig::fromJson(R"({"chunk_ms":11)"), std::exception);
    testsupport::TempHome home;
    // A file that cannot be read fails with the file system's read error, which names it.
    EXPECT_THROW(NemotronStreamingConfig::fromFile(home.path() / "missing.json"), platform::FileReadError);
    EXPECT_EQ(failure([&] { NemotronStreamingConfig::fromFile(home.path() / "missing.json"); }),
              (home.path() / "missing.json").string() + ": it does not exist");
}

// The window is cache columns followed by the chunk's frames, zero-padded or cut to the window
// length. Chunk 1 has no cache, so {0, 0, 1, 2, 3, 4} drops frame 5. Its cache is the last two
// frames {4, 5}, which then lead chunk 2's window.
TEST(NemotronArrays, MelWindowAndCacheFollowTheWorkedExample) {
    // 2 bins, cache 2, window 6; bin 1 holds 10 × bin 0.
    auto mel = [](std::vector<float> frames) {
        MultiArray m({1, 2, frames.size()}, MultiArrayDataType::float32);
        for (std::size_t j = 0; j < frames.size(); ++j) {
            m.setValue({0, 0, j}, frames[j]);
            m.setValue({0, 1, j}, 10 * frames[j]);
        }
        return m;
    };
    auto row = [](const MultiArray& a, std::size_t bin) {
        std::vector<float> out;
        for (std::size_t j = 0; j < a.shape()[2]; ++j) out.push_back(static_cast<float>(a.value({0, bin, j})));
        return out;
    };
    const MultiArray first = mel({1, 2, 3, 4, 5});
    const MultiArray w1 = NemotronArrays::prependMelCache(first, std::nullopt, 2, 2, 6);
    EXPECT_EQ(row(w1, 0), (std::vector<float>{0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(row(w1, 1), (std::vector<float>{0, 0, 10, 20, 30, 40}));
    const MultiArray c1 = NemotronArrays::extractMelCache(first, 2, 2);
    EXPECT_EQ(row(c1, 0), (std::vector<float>{4, 5}));
    const MultiArray second = mel({6, 7, 8});
    EXPECT_EQ(row(NemotronArrays::prependMelCache(second, c1, 2, 2, 6), 0), (std::vector<float>{4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(row(NemotronArrays::extractMelCache(second, 2, 2), 1), (std::vector<float>{70, 80}));
    // A one-frame cache with preEncodeCache 9.
    const MultiArray one = NemotronArrays::extractMelCache(mel({3}), 2, 9);
    EXPECT_EQ(one.shape()[2], 1u);
    auto w = NemotronArrays::prependMelCache(mel({1, 1}), one, 2, 9, 12);
    EXPECT_EQ(row(w, 0), (std::vector<float>{3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}));
}

// The helpers must read through strides, not raw storage order. In the view, element (0, d, t) is
// storage[d + 3t], so step 1 is storage 3–5 = {4, 5, 6}.
TEST(NemotronArrays, StepsFollowStridesAndArgmaxTakesTheFirstMaximum) {
    // A [1, 3, 2] view over a [1, 2, 3] array's storage (a transposed layout).
    MultiArray base({1, 2, 3}, MultiArrayDataType::float32);
    base.assign<float>({1, 2, 3, 4, 5, 6});  // [t][d] row-major
    MultiArray transposed = MultiArray::view(base, 0, {1, 3, 2}, platform::ml::Strides{6, 1, 3});
    EXPECT_EQ(NemotronArrays::extractEncoderStep(transposed, 1).toVector<float>(), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(NemotronArrays::sliceDecoderOutput(transposed).toVector<float>(), (std::vector<float>{1, 2, 3}));

    MultiArray logits({1, 10}, MultiArrayDataType::float32);
    logits.setValue(std::size_t{5}, 3);
    logits.setValue(std::size_t{9}, 3);
    // Indices 5 and 9 both hold 3. The lower index wins.
    EXPECT_EQ(NemotronArrays::findMaxIndex(logits), 5u);
    // Through strides: every other element of a padded row.
    MultiArray padded({1, 8}, MultiArrayDataType::float32);
    padded.assign<float>({0, 9, 1, 9, 7, 9, 2, 9});
    // Strides {8, 2} read storage 0, 2, 4 and 6, which gives {0, 1, 7, 2}, so the maximum is at
    // view index 2.
    MultiArray everyOther = MultiArray::view(padded, 0, {1, 4}, platform::ml::Strides{8, 2});
    EXPECT_EQ(NemotronArrays::findMaxIndex(everyOther), 2u);
    EXPECT_EQ(NemotronArrays::findMaxIndex(logits.convertedTo(MultiArrayDataType::float16)), 5u);
}

// The same fixture pattern as the end-of-utterance tests, over the substitute Nemotron set at 1120
// ms chunks.
struct Nemotron : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    std::unique_ptr<SubstituteNemotron> models = std::make_unique<SubstituteNemotron>("En");
    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // `metadata` false writes the folder without metadata.json, so the built-in geometry applies.
    fs::path folder(bool fused = false, bool metadata = true) {
        fs::path f = home.path() / "nemotron";
        fs::remove_all(f);
        models->writeFolder(f, fused, metadata);
        return f;
    }
    std::unique_ptr<StreamingNemotronAsrManager> manager(bool fused = false) {
        auto m = std::make_unique<StreamingNemotronAsrManager>(std::nullopt, NemotronChunkSize::ms1120);
        m->loadModels(folder(fused));
        return m;
    }
    static void feed(StreamingNemotronAsrManager& m, const std::vector<float>& samples, std::size_t size) {
        for (std::size_t i = 0; i < samples.size(); i += size) {
            const std::size_t n = std::min(size, samples.size() - i);
            m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(samples.begin() + i, samples.begin() + i + n), 16000));
            m.processBufferedAudio();
        }
    }
    // Searches only messages logged under the "NemotronStreaming" category.
    bool logged(const std::string& fragment) {
        for (const auto& m : log->messages("NemotronStreaming"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// A default-built manager describes the 2240 ms set and buffers audio without models. Processing
// and `finish` both fail until models are loaded.
TEST_F(Nemotron, FreshObject) {
    StreamingNemotronAsrManager m;
    EXPECT_EQ(m.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(m.getPartialTranscript(), "");
    m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(10, 0), 16000));
    EXPECT_EQ(m.bufferedSamples(), 10u);
    EXPECT_EQ(failure([&] { m.processBufferedAudio(); }), "AsrManager not initialized. Call initialize() first.");
    EXPECT_EQ(failure([&] { m.finish(); }), "AsrManager not initialized. Call initialize() first.");
    EXPECT_EQ(m.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(m.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
}

// Chunks do not overlap here: 40000 − 2 × 17920 = 4160 samples stay buffered. `finish` pads them
// into a third call.
TEST_F(Nemotron, ChunkBoundariesAndFinishPadding) {
    auto m = manager();
    EXPECT_EQ(m->displayName(), "Nemotron 0.6B (1120ms)");
    m->appendAudio(AudioPCMBuffer::mono(std::vector<float>(40000, 0.0f), 16000));
    m->processBufferedAudio();
    EXPECT_EQ(models->encoderCalls(), 2);
    EXPECT_EQ(m->bufferedSamples(), 4160u);
    m->finish();
    EXPECT_EQ(models->encoderCalls(), 3);
    EXPECT_EQ(m->bufferedSamples(), 0u);
    EXPECT_EQ(models->cacheLengths(), (std::vector<int>{1, 2, 3})) << "cache_len starts at 1 and echoes + 1";
    // The first window after a reset has zeros in the cache columns.
    auto windows = models->melWindows();
    // The first window after a reset has zeros in its first 9 values, where an earlier chunk's mel
    // frames would otherwise go.
    EXPECT_TRUE(std::all_of(windows[0].begin(), windows[0].begin() + 9, [](float v) { return v == 0; }));
}

TEST_F(Nemotron, FinishDecodesEveryBufferedChunkNotOnlyTheFirst) {
    auto m = manager();
    // 40000 samples hold two full chunks and a tail. `finish` must decode all three, not just the
    // first.
    m->appendAudio(AudioPCMBuffer::mono(testsupport::wordRecording(40000, {2, 16, 30}, {3, 4, 5}), 16000));
    EXPECT_EQ(m->finish(), "w3 w4 w5");
    EXPECT_EQ(models->encoderCalls(), 3);
}

// Four piece sizes times both decoder paths must give identical text and timings. The first run's
// timings serve as the reference.
TEST_F(Nemotron, EveryBufferSizeAndBothDecodePathsGiveTheSameTranscript) {
    const auto audio = testsupport::wordRecording(60000, {1, 5, 13, 14, 20, 40}, {3, 9, 4, 6, 7, 8});
    std::optional<std::vector<TokenTiming>> reference;
    for (bool fused : {false, true}) {
        for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{17920}, std::size_t{40000}}) {
            auto m = manager(fused);
            EXPECT_EQ(m->hasFusedDecoderJoint(), fused);
            feed(*m, audio, size);
            auto [text, timings] = m->finishWithTokenTimings();
            EXPECT_EQ(text, "w3 w9 w4 w6 w7 w8") << size << fused;
            if (!reference) reference = timings;
            EXPECT_EQ(timings, *reference) << size << fused;
        }
    }
    ASSERT_EQ(reference->size(), 6u);
    // Times count 80 ms encoder frames: the word at frame 13 spans 1.04 s to 1.12 s.
    EXPECT_DOUBLE_EQ((*reference)[2].startTime, 13 * 0.08);
    EXPECT_DOUBLE_EQ((*reference)[2].endTime, 14 * 0.08);
    EXPECT_EQ((*reference)[2].token, "\u2581w4");
    EXPECT_EQ((*reference)[2].confidence, 1.0f);
    EXPECT_GT(models->fusedCalls(), 0);
}

// `finish` does not reset the time origin. The first utterance used one 17920-sample chunk, which
// is 14 frames, so the next word at frame 3 starts at (14 + 3) × 0.08 s. Only `reset` restarts it.
TEST_F(Nemotron, TimesKeepCountingAfterFinishAndRestartAfterReset) {
    auto m = manager();
    std::vector<std::string> partials;
    // Records the partial text with the transcript read back from inside the callback.
    m->setPartialCallback([&](const std::string& text) { partials.push_back(text + "|" + m->getPartialTranscript()); });
    feed(*m, testsupport::wordRecording(17920, {3}, {5}), 17920);
    EXPECT_EQ(m->finish(), "w5");
    EXPECT_EQ(m->finish(), "");
    feed(*m, testsupport::wordRecording(17920, {3}, {6}), 17920);
    auto [text, timings] = m->finishWithTokenTimings();
    EXPECT_EQ(text, "w6");
    EXPECT_DOUBLE_EQ(timings.at(0).startTime, (14 + 3) * 0.08);
    EXPECT_EQ(partials, (std::vector<std::string>{"w5|w5", "w6|w6"}));
    m->reset();
    feed(*m, testsupport::wordRecording(17920, {3}, {7}), 17920);
    EXPECT_DOUBLE_EQ(m->getTokenTimings().at(0).startTime, 3 * 0.08);
    EXPECT_EQ(models->cacheLengths().back(), 1) << "reset zeroes the caches and cache_len is 1 again";
    m->cleanup();
    EXPECT_EQ(m->getPartialTranscript(), "");
    EXPECT_THROW(m->processBufferedAudio(), ASRError);
}

// A chunk that fails after its encoder ran leaves caches, mel cache, decoder state and
// tokens as they were, so processing it again equals an uninterrupted run.
TEST_F(Nemotron, AFailedChunkIsRetriedCleanly) {
    const auto audio = testsupport::wordRecording(3 * 17920, {2, 5, 16, 20, 30}, {3, 4, 5, 6, 7});
    auto clean = manager();
    feed(*clean, audio, audio.size());
    const auto expected = clean->finishWithTokenTimings();
    const auto cleanLengths = models->cacheLengths();

    models.reset();
    models = std::make_unique<SubstituteNemotron>("En");
    int thrown = 0;
    // The decoder hook throws on its sixth call, once only, so the retry runs through.
    models->setOptions({{}, [&](int call) {
                            if (call == 6 && thrown++ == 0) throw std::runtime_error("decoder broke");
                        }, false});
    auto m = manager();
    m->appendAudio(AudioPCMBuffer::mono(audio, 16000));
    EXPECT_EQ(failure([&] { m->processBufferedAudio(); }), "decoder broke");
    m->processBufferedAudio();
    EXPECT_EQ(m->finishWithTokenTimings(), expected);
    auto lengths = models->cacheLengths();
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    // After the duplicate from the failed attempt is removed, the cache lengths must match the
    // clean run.
    EXPECT_EQ(lengths, cleanLengths);
}

// A missing cache_len_out keeps the stored length of 1. A missing encoded output fails and keeps
// all samples buffered. float16 logits still decode correctly.
TEST_F(Nemotron, MissingOutputsAndOddLogits) {
    models->setOptions({{"cache_len_out"}, {}, false});
    auto m = manager();
    feed(*m, std::vector<float>(2 * 17920, 0.0f), 2 * 17920);
    EXPECT_EQ(models->cacheLengths(), (std::vector<int>{1, 1}));

    models->setOptions({{"encoded"}, {}, false});
    auto n = manager();
    n->appendAudio(AudioPCMBuffer::mono(std::vector<float>(17920, 0.0f), 16000));
    EXPECT_EQ(failure([&] { n->processBufferedAudio(); }), "ASR processing failed: Encoder failed to produce output");
    EXPECT_EQ(n->bufferedSamples(), 17920u);

    models->setOptions({{}, {}, true});
    auto half = manager();
    feed(*half, testsupport::wordRecording(17920, {4}, {9}), 17920);
    EXPECT_EQ(half->finish(), "w9") << "float16 logits are read through their type";
}

// A complete cached folder is used. Removing the fused decoder model makes the set count as
// incomplete, so loading tries a download, which offline mode refuses.
TEST_F(Nemotron, LoadingNeedsTheWholeRequiredSet) {
    const fs::path base = home.path() / "models";
    const fs::path repoFolder = base / "nemotron-streaming/1120ms";
    models->writeFolder(repoFolder, true);
    StreamingNemotronAsrManager cached(std::nullopt, NemotronChunkSize::ms1120);
    cached.loadModels(base, std::nullopt, {});
    EXPECT_TRUE(logged("Using cached Nemotron models at " + repoFolder.string()));

    // An interrupted download left the encoder but not the fused model: download again.
    fs::remove_all(repoFolder / "decoder_joint.mlmodelc");
    DownloadUtils::setEnforceOffline(true);
    StreamingNemotronAsrManager partial(std::nullopt, NemotronChunkSize::ms1120);
    EXPECT_THROW(partial.loadModels(base, std::nullopt, {}), DownloadUtils::OfflineError);
    EXPECT_TRUE(logged("Downloading Nemotron models to " + base.string() + "..."));
    DownloadUtils::setEnforceOffline(false);

    // Without metadata.json the built-in 2240 ms geometry holds.
    StreamingNemotronAsrManager plain(std::nullopt, NemotronChunkSize::ms560);
    plain.loadModels(folder(false, false));
    EXPECT_EQ(plain.config().chunkSamples(), 35840);
}

}  // namespace
