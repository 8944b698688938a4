// The unified streaming and offline recognisers over the substitute unified set, and
// the model-variant factory.
#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Streaming/StreamingModelVariant.h"
#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"
#include "Sonorin/ASR/Streaming/UnifiedAsrManagers.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "tests/Support/Failure.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/SubstituteUnified.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

// Each case writes the model set to a folder named after the unified model under a models
// directory and captures log lines in memory. TearDown removes the sink so that later cases do not
// write into it.
struct Unified : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    testsupport::SubstituteUnified models{"U"};
    fs::path folder = home.path() / "models" / "parakeet-unified-en-0.6b";
    void SetUp() override {
        platform::setLogSink(log);
        models.writeFolder(folder);
    }
    void TearDown() override { platform::setLogSink(nullptr); }
    // True if any line logged under the category contains the fragment.
    bool logged(const std::string& category, const std::string& fragment) {
        for (const auto& m : log->messages(category))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
    // Appends the samples as 16 kHz mono in pieces of the given size, the last piece possibly
    // shorter, and processes after each append.
    template <class M>
    static void feed(M& m, const std::vector<float>& samples, std::size_t size) {
        for (std::size_t i = 0; i < samples.size(); i += size) {
            const std::size_t n = std::min(size, samples.size() - i);
            m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(samples.begin() + i, samples.begin() + i + n), 16000));
            m.processBufferedAudio();
        }
    }
};

// The transcript and token timings must not depend on how the audio is split, from 1000-sample
// pieces up to a single piece. That means no frame is decoded twice or skipped at a window edge.
TEST_F(Unified, StreamingDecodesEveryFrameOnceWhateverTheBufferSize) {
    const auto audio = testsupport::wordRecording(160000, {3, 20, 50, 90, 104, 124}, {3, 20, 50, 9, 10, 12});
    std::optional<std::vector<TokenTiming>> reference;
    for (std::size_t size : {std::size_t{1000}, std::size_t{17920}, std::size_t{40000}, audio.size()}) {
        StreamingUnifiedAsrManager m;
        m.loadModels(folder);
        std::vector<std::string> partials;
        // Records the callback text next to the partial transcript at that moment, so the last
        // entry checks that the two agree.
        m.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text + "|" + m.getPartialTranscript()); });
        feed(m, audio, size);
        EXPECT_EQ(m.finish(), "w3 w20 w50 w9 w10 w12") << size;
        EXPECT_EQ(m.finish(), "w3 w20 w50 w9 w10 w12") << "a second finish plans nothing";
        auto timings = m.consumeTokenTimings();
        // Timings are handed over once; a second call gets none.
        EXPECT_TRUE(m.consumeTokenTimings().empty());
        if (!reference) reference = timings;
        EXPECT_EQ(timings, *reference) << size;
        EXPECT_EQ(partials.back(), "w3 w20 w50 w9 w10 w12|w3 w20 w50 w9 w10 w12");
    }
    // Word 20 sits at frame 20, and frames are 80 ms, so its start is 1.6 s. The token keeps its
    // leading space, and its confidence is 0.5.
    EXPECT_DOUBLE_EQ((*reference)[1].startTime, 20 * 0.08);
    EXPECT_EQ((*reference)[1].token, " w20");
    EXPECT_EQ((*reference)[1].confidence, 0.5f);
}

TEST_F(Unified, StreamingWindowsAndLifecycle) {
    StreamingUnifiedAsrManager m;
    // The display name carries the 2080 ms latency of the standard configuration.
    EXPECT_EQ(m.displayName(), "Parakeet Unified 0.6B (2080ms)");
    m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(100, 0), 16000));
    // Audio may be appended before loading, but processing it fails with this message.
    EXPECT_EQ(failure([&] { m.processBufferedAudio(); }), "AsrManager not initialized. Call initialize() first.");
    m.loadModels(folder);
    EXPECT_TRUE(logged("UnifiedStreaming", "Parakeet Unified models loaded (latency 2080ms)."));
    m.reset();
    EXPECT_EQ(m.finish(), "") << "no audio, no window";

    m.reset();
    feed(m, testsupport::wordRecording(16000, {4}, {7}), 16000);
    EXPECT_EQ(models.preprocessorCalls(), 0) << "1 s is less than the first window";
    EXPECT_EQ(m.finish(), "w7");
    // The finish window receives just the 16000 recorded samples, with no padding.
    EXPECT_EQ(models.audioLengths().back(), 16000);

    // Exactly 33280 samples: a regular window decodes frames 0-12, the final one 13-25.
    m.reset();
    feed(m, testsupport::wordRecording(33280, {12, 13, 25}, {1, 2, 3}), 33280);
    // Only w1, at frame 12, falls inside the regular window.
    EXPECT_EQ(m.getPartialTranscript(), "w1");
    EXPECT_EQ(m.finish(), "w1 w2 w3");
    feed(m, testsupport::wordRecording(40000, {1}, {9}), 40000);
    EXPECT_EQ(m.finish(), "w1 w2 w3") << "after finish appended audio waits for reset";
    m.cleanup();
    EXPECT_EQ(m.getPartialTranscript(), "");
    EXPECT_THROW(m.finish(), ASRError);
}

// Offline windows of 239360 samples overlap by 32000, so each starts 207360 after the previous
// one. 240000 samples need a second window at 207360, exactly one window's length needs one
// window, and no audio needs none.
TEST_F(Unified, OfflineWindowsMergeAtTheirOverlap) {
    UnifiedAsrManager m;
    EXPECT_EQ(m.layout().windowSamples(), 239360);
    EXPECT_EQ(m.layout().overlapSamples(), 32000);
    EXPECT_EQ(m.layout().chunkStarts(240000), (std::vector<std::int64_t>{0, 207360}));
    EXPECT_EQ(m.layout().chunkStarts(239360), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(m.layout().chunkStarts(0).empty());
    m.loadModels(folder);
    EXPECT_EQ(m.getPartialTranscript(), "");
    const auto audio = testsupport::wordRecording(240000, {10, 170, 180, 187}, {5, 6, 7, 8});
    std::string heard;
    m.setPartialTranscriptCallback([&](const std::string& text) { heard = text; });
    m.appendAudio(AudioPCMBuffer::mono(audio, 16000));
    // Offline processing only buffers; the models run at finish.
    m.processBufferedAudio();
    EXPECT_EQ(models.preprocessorCalls(), 0);
    // Frames 162 to 187, samples 207360 to 239360, lie in both windows. The words at frames 170
    // and 180 fall there, yet each appears once in the merged text.
    EXPECT_EQ(m.finish(), "w5 w6 w7 w8");
    EXPECT_EQ(heard, "w5 w6 w7 w8");
    EXPECT_EQ(m.getPartialTranscript(), "w5 w6 w7 w8");
    // The first window is full, and the second holds the 32640 samples past 207360.
    EXPECT_EQ(models.audioLengths(), (std::vector<int>{239360, 240000 - 207360}));
    // The first finish consumed the audio, so a second finish returns nothing.
    EXPECT_EQ(m.finish(), "");
    EXPECT_EQ(m.transcribe(std::vector<float>{}), "");
}

// A finish that throws before the models load leaves the buffered audio for the next finish.
TEST_F(Unified, AFailedOfflineFinishKeepsTheAudio) {
    UnifiedAsrManager m;
    m.appendAudio(AudioPCMBuffer::mono(testsupport::wordRecording(20000, {2}, {4}), 16000));
    EXPECT_EQ(failure([&] { m.finish(); }), "AsrManager not initialized. Call initialize() first.");
    m.loadModels(folder);
    EXPECT_EQ(m.finish(), "w4");
}

// With all compute units requested, the int8 encoder runs on CPU and Neural Engine, while fp16
// keeps all units. Only the offline fp16 set names a download variant here.
TEST_F(Unified, LoadingChoosesComputeUnitsAndNeedsTheWholeSet) {
    platform::ml::ModelConfiguration all;
    all.computeUnits = ComputeUnits::all;
    StreamingUnifiedAsrManager int8(all, UnifiedConfig::standard(), UnifiedEncoderPrecision::int8);
    int8.loadModels(folder);
    EXPECT_EQ(int8.encoderComputeUnits(), ComputeUnits::cpuAndNeuralEngine);
    StreamingUnifiedAsrManager fp16(all, UnifiedConfig::standard(), UnifiedEncoderPrecision::fp16);
    fp16.loadModels(folder);
    EXPECT_EQ(fp16.encoderComputeUnits(), ComputeUnits::all);
    EXPECT_EQ(UnifiedAsrManager(all).encoderFile(), "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(UnifiedAsrManager(all, UnifiedConfig::standard(), UnifiedEncoderPrecision::fp16).downloadVariant(),
              "offline-fp16");
    EXPECT_EQ(int8.downloadVariant(), std::nullopt);

    const fs::path models2 = home.path() / "models";
    UnifiedAsrManager cached;
    // Given the parent models directory with a complete folder inside it, loading uses that folder
    // and logs it rather than fetching anything.
    cached.loadModels(models2, std::nullopt, {});
    EXPECT_TRUE(logged("UnifiedOffline", "Using cached Parakeet Unified offline models at " + folder.string()));

    // The encoder is there but the decoder is not: an interrupted download is resumed.
    fs::remove_all(folder / "parakeet_unified_decoder.mlmodelc");
    DownloadUtils::setEnforceOffline(true);
    platform::ml::ModelConfiguration gpu;
    gpu.computeUnits = ComputeUnits::cpuAndGPU;
    StreamingUnifiedAsrManager partial;
    // With the decoder gone, the set counts as incomplete, so loading turns to a download, which
    // enforced offline mode refuses.
    EXPECT_THROW(partial.loadModels(models2, gpu, {}), DownloadUtils::OfflineError);
    EXPECT_EQ(partial.mlConfiguration().computeUnits, ComputeUnits::cpuAndGPU) << "kept though loading failed";
    DownloadUtils::setEnforceOffline(false);
    // Loading the folder itself fails at the decoder with the earlier models in place.
    EXPECT_ANY_THROW(partial.loadModels(folder));
    // The preprocessor and encoder loaded before the decoder failed stay loaded.
    EXPECT_TRUE(partial.hasPreprocessor());
    EXPECT_TRUE(partial.hasEncoder());
}

// Raw names must match exactly, and unified streaming and offline share one repository. Every
// variant round-trips through its raw name and yields a manager. Only EOU-family managers offer
// the end-of-utterance and token-timestamp interfaces.
TEST(StreamingVariants, TableAndFactory) {
    EXPECT_EQ(streamingModelVariantFromRaw("nemotron-560ms"), StreamingModelVariant::nemotron560ms);
    EXPECT_EQ(streamingModelVariantFromRaw("Nemotron-560ms"), std::nullopt);
    EXPECT_EQ(streamingModelVariantFromRaw("nemotron-560"), std::nullopt);
    EXPECT_EQ(allStreamingModelVariants().front(), StreamingModelVariant::parakeetEou160ms);
    EXPECT_EQ(allStreamingModelVariants().back(), StreamingModelVariant::parakeetUnifiedOffline15s);
    EXPECT_EQ(nemotronChunkSize(StreamingModelVariant::parakeetUnified2080ms), std::nullopt);
    EXPECT_EQ(eouChunkSize(StreamingModelVariant::parakeetUnified2080ms), std::nullopt);
    EXPECT_EQ(eouChunkSize(StreamingModelVariant::nemotron2240ms), std::nullopt);
    EXPECT_EQ(repo(StreamingModelVariant::parakeetUnified2080ms), repo(StreamingModelVariant::parakeetUnifiedOffline15s));
    EXPECT_EQ(streamingEngineFamilyFromRaw("parakeet-unified"), StreamingEngineFamily::parakeetUnified);
    for (auto variant : allStreamingModelVariants()) {
        auto manager = createManager(variant);
        ASSERT_TRUE(manager);
        EXPECT_EQ(streamingModelVariantFromRaw(toRaw(variant)), variant);
        const bool eou = engineFamily(variant) == StreamingEngineFamily::parakeetEou;
        EXPECT_EQ(dynamic_cast<StreamingAsrEouProvider*>(manager.get()) != nullptr, eou);
        EXPECT_EQ(dynamic_cast<StreamingAsrTokenTimestampProvider*>(manager.get()) != nullptr, eou);
        // A Nemotron recogniser names the 2240 ms geometry until its metadata is read.
        if (variant != StreamingModelVariant::parakeetEou320ms && engineFamily(variant) != StreamingEngineFamily::nemotron) {
            EXPECT_EQ(manager->displayName(), displayName(variant));
        }
    }
    // The 320 ms set names its 630 ms window, in its name and in its start-up line.
    auto log = std::make_shared<platform::MemoryLogSink>();
    platform::setLogSink(log);
    auto m320 = createManager(StreamingModelVariant::parakeetEou320ms);
    platform::setLogSink(nullptr);
    EXPECT_EQ(m320->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(log->messages("StreamingEOU"),
              std::vector<std::string>{"Initialized with chunk size: 630ms, EOU debounce: 1280ms"});
    // The 320 ms set keeps a 1280 ms debounce, no debug features and all compute units.
    auto* eou = dynamic_cast<StreamingEouAsrManager*>(m320.get());
    ASSERT_TRUE(eou);
    EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
    EXPECT_EQ(eou->eouDebounceMs(), 1280);
    EXPECT_FALSE(eou->debugFeatures());
    EXPECT_EQ(eou->configuration().computeUnits, ComputeUnits::all);
    auto nemo = createManager(StreamingModelVariant::nemotron560ms);
    EXPECT_EQ(dynamic_cast<StreamingNemotronAsrManager*>(nemo.get())->mlConfiguration().computeUnits, ComputeUnits::all)
        << "the factory always hands over a configuration";
}

}  // namespace
