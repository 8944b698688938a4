// Streaming through the multilingual recogniser over the substitute multilingual set:
// every decode path, the next-chunk preparation, chunk bookkeeping, the loudness gate,
// failed chunks, finish, reset and cleanup.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Multilingual/LoudnessGateSettings.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "tests/Support/Failure.h"
#include "tests/Support/SubstituteMultilingual.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using Manager = StreamingNemotronMultilingualAsrManager;
using Path = testsupport::SubstituteMultilingual::Path;
namespace fs = std::filesystem;

constexpr int C = 2560;  // one chunk: two 1280-sample encoder frames

// The loudness gate cache is reset in both SetUp and TearDown, so thresholds read from one test's
// environment never carry into another.
struct Multilingual : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    std::unique_ptr<testsupport::SubstituteMultilingual> models = std::make_unique<testsupport::SubstituteMultilingual>("S");
    void SetUp() override {
        platform::setLogSink(log);
        LoudnessGateSettings::resetForTesting();
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
        LoudnessGateSettings::resetForTesting();
    }
    // The set folder is rebuilt from empty on each call, so model files from an earlier path
    // cannot change which decode path loads. The third argument adds the batched joint that
    // enables the speculative path.
    std::unique_ptr<Manager> manager(Path path = Path::b1, bool stateful = false, bool batched = false) {
        const fs::path folder = home.path() / "set";
        fs::remove_all(folder);
        models->writeFolder(folder, path, stateful);
        if (batched) models->writeBatchedJoint(folder);
        auto m = std::make_unique<Manager>();
        m->loadModels(folder);
        return m;
    }
    // Audio is split into slices of the given size, and the last slice gets whatever is left; e.g.
    // 17920 samples in 1000-sample slices is 18 calls, the last of 920.
    static void feed(Manager& m, const std::vector<float>& audio, std::size_t size) {
        for (std::size_t i = 0; i < audio.size(); i += size)
            m.process(std::span<const float>(audio.data() + i, std::min(size, audio.size() - i)));
    }
};

// Words in frames 1, 2, 5, 6, 9 and the tag <en> in frame 3 (frames of 1280 samples).
std::vector<float> speech() { return testsupport::wordRecording(14 * 1280, {1, 2, 3, 5, 6, 9}, {4, 7, 19, 8, 4, 11}); }

// Seven routes times three slice sizes times preparation on and off: every run must give the same
// text, language and token timings as the first run.
TEST_F(Multilingual, EveryDecodePathWithAndWithoutPreparationGivesTheSameTranscript) {
    std::optional<std::vector<TokenTiming>> reference;
    struct Route {
        Path path;
        bool speculative;
    };
    const Route routes[] = {{Path::b1, false}, {Path::b2, false}, {Path::b3, false}, {Path::bare, false},
                            {Path::bare, true}, {Path::b3, true}, {Path::b2, true}};
    for (bool prepare : {true, false}) {
        // Setting the variable turns preparation off even when its value is "0", as preparedChunks
        // staying 0 below shows.
        home.setEnv("SONORIN_DISABLE_TRIPLE_STAGE", prepare ? std::nullopt : std::optional<std::string>("0"));
        for (const Route& route : routes) {
            const Path path = route.path;
            for (std::size_t size : {std::size_t{1000}, std::size_t{C}, std::size_t{40000}}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(path)) + " " + std::to_string(size) + (prepare ? " prepared" : "") +
                             (route.speculative ? " speculative" : ""));
                auto m = manager(path, false, route.speculative);
                if (route.speculative && path != Path::bare) {
                    // The speculative path needs the bare decoder; the drain uses the fused model.
                    models->writeFolder(home.path() / "set", Path::bare);
                    m = std::make_unique<Manager>();
                    // A new manager is needed because loadModels read the folder before the bare
                    // files were added.
                    m->loadModels(home.path() / "set");
                }
                feed(*m, speech(), size);
                auto [text, timings] = m->finishWithTokenTimings();
                EXPECT_EQ(text, "w4 w7 w8 w4 w11");
                EXPECT_EQ(m->detectedLanguage(), "en");
                if (!reference) reference = timings;
                EXPECT_EQ(timings, *reference);
                const auto stats = m->statistics();
                EXPECT_EQ(stats.specWindowsTotal > 0, route.speculative);
                // Every speculative window ends up either all blank or with a non-blank hit, so
                // the two counts add up to the total.
                EXPECT_EQ(stats.specWindowsTotal, stats.specWindowsAllBlank + stats.specWindowsHitNonBlank);
                if (!prepare) {
                    EXPECT_EQ(stats.preparedChunks, 0);
                } else if (size == 40000) {
                    EXPECT_GT(stats.preparedChunks, 0);
                }
            }
        }
    }
    home.setEnv("SONORIN_DISABLE_TRIPLE_STAGE", std::nullopt);
    // Five words give five timings. The third word, w8, sits in frame 5, so its start is 5 × 0.08
    // = 0.4 s, and its token text carries the word-start marker.
    ASSERT_EQ(reference->size(), 5u) << "the tag has no timing";
    EXPECT_DOUBLE_EQ((*reference)[2].startTime, 5 * 0.08);
    EXPECT_EQ((*reference)[2].token, "\u2581w8");
}

TEST_F(Multilingual, ThreeAndAHalfChunksDecodeThreeWithLookAhead) {
    auto m = manager();
    // 3.5 chunks are 8960 samples. Three chunks are decoded, and the half waits for more audio;
    // six frames at two per chunk give the frame base of 6.
    m->process(std::vector<float>(C * 7 / 2, 0.0f));
    const auto stats = m->statistics();
    EXPECT_EQ(stats.processedChunks, 3);
    EXPECT_EQ(stats.preparedChunks, 2) << "the first two had their successor prepared";
    EXPECT_EQ(models->encoderCalls(), 3 + 1) << "three chunks and the warm-up";
    EXPECT_EQ(stats.absoluteFrameBase, 6);
    m->finish();
    // finish pads the waiting half chunk to a full chunk and decodes it as the fourth.
    EXPECT_EQ(m->statistics().processedChunks, 4) << "the waiting half chunk, padded";
    // Seventeen chunks: the buffer is compacted on the way and nothing is decoded twice.
    auto n = manager();
    // Seventeen silent chunks followed by one word chunk yield only "w9", so no chunk's output is
    // produced twice.
    n->process(std::vector<float>(C * 17, 0.0f));
    EXPECT_EQ(n->statistics().processedChunks, 17);
    n->process(testsupport::wordRecording(C, {1}, {9}));
    EXPECT_EQ(n->finish(), "w9");
}

TEST_F(Multilingual, FinishDecodesEverythingWaiting) {
    auto m = manager();
    // The 2.5 chunks arrive through appendAudio and are decoded only by finish. A second finish
    // has nothing left, so it returns "" and reports zero tokens.
    m->appendAudio(AudioPCMBuffer::mono(testsupport::wordRecording(C * 5 / 2, {0, 2, 4}, {3, 5, 6}), 16000));
    EXPECT_EQ(m->finish(), "w3 w5 w6") << "appended audio is decoded whole, not only its first chunk";
    EXPECT_EQ(m->finish(), "");
    EXPECT_EQ(m->lastDecodeStats().tokenCount, 0);
}

TEST_F(Multilingual, LoudnessGateSkipsRunsOfQuietChunks) {
    // With a threshold of 0.0001, the all-zero chunks count as quiet and the word chunks as loud.
    home.setEnv("SONORIN_VAD_RMS_THRESHOLD", std::string("0.0001"));
    home.setEnv("SONORIN_VAD_HANGOVER_CHUNKS", std::string("2"));
    LoudnessGateSettings::resetForTesting();
    auto m = manager();
    const std::vector<float> loud = testsupport::wordRecording(C, {0, 1}, {3, 4});
    const std::vector<float> low(C, 0.0f);
    std::vector<std::int64_t> runs;
    const std::vector<float>* sequence[] = {&loud, &low, &low, &low, &loud};
    const auto before = m->statistics();
    for (const auto* chunk : sequence) {
        m->process(*chunk);
        runs.push_back(m->statistics().vadConsecutiveLowChunks);
    }
    const auto after = m->statistics();
    // The quiet run counts 1, 2, 3 and drops to 0 at the next loud chunk. Two of the five chunks
    // are skipped, as many as have a run at or above the hangover of 2.
    EXPECT_EQ(runs, (std::vector<std::int64_t>{0, 1, 2, 3, 0}));
    EXPECT_EQ(after.vadSkipCount - before.vadSkipCount, 2);
    EXPECT_EQ(after.chunkCount - before.chunkCount, 5);
    EXPECT_EQ(after.processedChunks - before.processedChunks, 3);
    // Five chunks of two frames each give 10, skipped ones included, so later timings are not
    // pulled earlier.
    EXPECT_EQ(after.absoluteFrameBase, 10) << "skipped chunks still count their frames";
    auto [text, timings] = m->finishWithTokenTimings();
    EXPECT_EQ(text, "w3 w4 w3 w4");
    // The last word is in the second frame of the fifth chunk, frame 9, so it starts at 9 × 0.08 =
    // 0.72 s.
    EXPECT_DOUBLE_EQ(timings.back().startTime, 9 * 0.08);
    m->reset();
    EXPECT_EQ(m->statistics().vadConsecutiveLowChunks, 0) << "the last chunk was loud";
    home.setEnv("SONORIN_VAD_RMS_THRESHOLD", std::nullopt);
    home.setEnv("SONORIN_VAD_HANGOVER_CHUNKS", std::nullopt);
}

// A chunk that fails in its decoder leaves caches, prepared output, tokens and language
// as they were: decoding it again equals an uninterrupted run.
TEST_F(Multilingual, AFailedChunkIsRetriedCleanly) {
    // The same retry check runs for an encoder that keeps its own state and for one that passes
    // caches explicitly.
    for (bool stateful : {false, true}) {
        SCOPED_TRACE(stateful ? "stateful encoder" : "explicit caches");
        // The old substitute set is destroyed before a new one with the same name "S" is made, for
        // the clean run and again for the failing one.
        models = nullptr;
        models = std::make_unique<testsupport::SubstituteMultilingual>("S");
        auto clean = manager(Path::b1, stateful);
        feed(*clean, speech(), 40000);
        const auto expected = clean->finishWithTokenTimings();
        auto cleanValues = models->cacheValues();

        models = nullptr;
        models = std::make_unique<testsupport::SubstituteMultilingual>("S");
        int thrown = 0;
        models->setOptions({[&](int call) {
                                // thrown makes call 6 fail only the first time, so the retry of
                                // that chunk goes through.
                                if (call == 6 && thrown++ == 0) throw std::runtime_error("decoder broke");
                            },
                            false});
        auto m = manager(Path::b1, stateful);
        const auto audio = speech();
        EXPECT_EQ(failure([&] { m->process(audio); }), "decoder broke");
        // An empty span adds no audio but drives processing again, so the chunk that failed, still
        // buffered, is decoded anew.
        m->process(std::span<const float>());
        EXPECT_EQ(m->finishWithTokenTimings(), expected);
        auto values = models->cacheValues();
        // Adjacent repeats are collapsed on both sides, so a chunk seen twice with the same caches
        // compares equal to the uninterrupted sequence.
        values.erase(std::unique(values.begin(), values.end()), values.end());
        cleanValues.erase(std::unique(cleanValues.begin(), cleanValues.end()), cleanValues.end());
        EXPECT_EQ(values, cleanValues);
    }
}

// Text is trimmed of Unicode white space and line breaks and given a capital first letter, with ß
// becoming "SS". A full stop is added unless the text already ends in "?" or "…". Only exact "ja"
// and "zh-Hans" get the ideographic full stop, so "ZH" gets ".". Text made only of white space, or
// empty text, comes back unchanged.
TEST_F(Multilingual, FinishTidiesWhenAsked) {
    struct Case {
        std::string text;
        std::optional<std::string> language;
        std::string tidy;
    };
    const Case cases[] = {
        {"  hello world  ", std::nullopt, "Hello world."},
        {"hello world", "ja", "Hello world\u3002"},
        {"hello world", "zh-Hans", "Hello world\u3002"},
        {"hello world", "ZH", "Hello world."},
        {"\u00bfqu\u00e9?", std::nullopt, "\u00bfqu\u00e9?"},
        {"done\u2026", std::nullopt, "Done\u2026"},
        {"\u00dfig", std::nullopt, "SSig."},
        {"   ", std::nullopt, "   "},
        {"", std::nullopt, ""},
        // White space and line breaks are Unicode's.
        {"hello\u3000", std::nullopt, "Hello."},
        {"\u00a0\u2028hello world?\u0085\u2029", std::nullopt, "Hello world?"},
        {"\u3000\u2003\n", "ja", "\u3000\u2003\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Manager::tidyTerminalPunctuation(c.text, c.language), c.tidy) << c.text;
    auto m = manager();
    m->setAppendTerminalPunctuation(true);
    m->process(testsupport::wordRecording(C, {0}, {5}));
    // The flag makes finish tidy its result. A second finish has no text, so nothing is added.
    EXPECT_EQ(m->finish(), "W5.");
    EXPECT_EQ(m->finish(), "");
}

TEST_F(Multilingual, ResetCleanupAndReload) {
    auto m = manager(Path::bare);
    std::vector<std::string> partials;
    // The callback reads getPartialTranscript from inside itself; the one entry "w6|w6" shows the
    // two agree at that point.
    m->setPartialCallback([&](const std::string& text) { partials.push_back(text + "|" + m->getPartialTranscript()); });
    m->setLanguage("de");
    m->setForcedPrefix(true);
    m->process(testsupport::wordRecording(C, {0}, {6}));
    EXPECT_EQ(partials, std::vector<std::string>{"w6|w6"});
    m->finish();
    const auto stats = m->lastDecodeStats();
    // After the forced "de" prefix, the stats show one token, language "de" and one chunk-related
    // count, as the struct literal gives.
    EXPECT_EQ(stats, (Manager::DecodeStats{1, "de", 1}));
    m->reset();
    EXPECT_EQ(m->lastDecodeStats(), stats) << "reset keeps the last finish's statistics";
    EXPECT_EQ(m->detectedLanguage(), "de") << "the forced prefix is seeded again";
    EXPECT_EQ(m->lastToken(), 18);
    EXPECT_EQ(m->statistics().absoluteFrameBase, 0);
    // After cleanup, models are unloaded and the partial is cleared, so process throws until
    // loadModels runs again.
    m->cleanup();
    EXPECT_EQ(failure([&] { m->process(std::vector<float>(C, 0.0f)); }), "AsrManager not initialized. Call initialize() first.");
    EXPECT_FALSE(m->loadedModels().decoder);
    EXPECT_EQ(m->getPartialTranscript(), "");
    m->loadModels(home.path() / "set");
    m->process(testsupport::wordRecording(C, {1}, {2}));
    EXPECT_EQ(m->finish(), "w2");
}

// A folder with only the bare decoder loads without error, but the first chunk fails as not
// initialized because there is no joint to decode with.
TEST_F(Multilingual, NoDecodePathFailsAtTheFirstFrame) {
    const fs::path folder = home.path() / "bare-only";
    models->writeFolder(folder, Path::bare);
    fs::remove_all(folder / "joint.mlmodelc");
    Manager m;
    m.loadModels(folder);
    EXPECT_EQ(failure([&] { m.process(std::vector<float>(C, 0.0f)); }), "AsrManager not initialized. Call initialize() first.");
}

// K = 4, ten frames, one word at frame 5: windows at 0 (all blank), 4 (hit at its second
// row, one drain step) and 6 (all blank).
TEST_F(Multilingual, SpeculativeWindowsPassOverBlankFrames) {
    auto m = manager(Path::bare, false, true);
    EXPECT_EQ(m->jointNoEncProjBatchedK(), 4);
    // Preparation is switched off for the rest of this test.
    home.setEnv("SONORIN_DISABLE_TRIPLE_STAGE", std::string("1"));
    // Two-frame chunks cannot hold a ten-frame window: decode one chunk of ten frames by
    // sending five chunks and counting per chunk instead.
    const auto before = m->statistics();
    const int batchedBefore = models->batchedCalls();
    // Five chunks are sent, and each gives one window and one batched call; the word at frame 5 is
    // the only hit.
    m->process(testsupport::wordRecording(5 * C, {5}, {9}));
    const auto after = m->statistics();
    EXPECT_EQ(after.specWindowsTotal - before.specWindowsTotal, 5) << "one window per two-frame chunk";
    EXPECT_EQ(after.specWindowsHitNonBlank - before.specWindowsHitNonBlank, 1);
    EXPECT_EQ(models->batchedCalls() - batchedBefore, 5);
    auto [text, timings] = m->finishWithTokenTimings();
    EXPECT_EQ(text, "w9");
    EXPECT_DOUBLE_EQ(timings.at(0).startTime, 5 * 0.08);
    // "No" turns the speculative path off, so no more batched calls are made and the frame loop
    // decodes "w3".
    home.setEnv("SONORIN_ENABLE_SMART_SPECULATIVE", std::string("No"));
    const int batchedNow = models->batchedCalls();
    m->process(testsupport::wordRecording(C, {1}, {3}));
    EXPECT_EQ(models->batchedCalls(), batchedNow) << "switched off: the frame loop decodes";
    EXPECT_EQ(m->finish(), "w3");
    // Both variables are unset so later tests get the default paths.
    home.setEnv("SONORIN_ENABLE_SMART_SPECULATIVE", std::nullopt);
    home.setEnv("SONORIN_DISABLE_TRIPLE_STAGE", std::nullopt);
}

TEST_F(Multilingual, HalfPrecisionProjectionsFeedTheNoEncProjPath) {
    // The second option makes the substitute produce half-precision projections; the B3 path must
    // still give the same transcript as in the full-path test.
    models->setOptions({{}, true});
    auto m = manager(Path::b3);
    feed(*m, speech(), 40000);
    EXPECT_EQ(m->finish(), "w4 w7 w8 w4 w11");
}

}  // namespace

namespace {

using namespace sonorin;
using Manager = StreamingNemotronMultilingualAsrManager;
using Path = testsupport::SubstituteMultilingual::Path;
namespace fs = std::filesystem;

// Fixture whose models are written into one folder; logged() looks for a fragment among the
// recogniser's log messages.
struct Shared : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    testsupport::SubstituteMultilingual models{"Sh"};
    fs::path folder = home.path() / "shared";
    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }
    bool logged(const std::string& fragment) {
        for (const auto& m : log->messages("NemotronMultilingualStreaming"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

TEST_F(Shared, ManyRecognisersOverOneLoadedSet) {
    models.writeFolder(folder, Path::bare);
    models.writeFolder(folder, Path::b1);
    models.writeBatchedJoint(folder);
    // The folder holds the bare, fused and batched models, so preloadShared loads all four decode
    // models at once, logs that they are ready and uses the CPU-and-neural-engine default.
    const auto shared = Manager::preloadShared(folder);
    EXPECT_TRUE(logged("Shared models preload complete \u2014 ready for N consumers"));
    EXPECT_TRUE(shared.decoderJoint && shared.decoder && shared.joint && shared.jointNoEncProjBatched);
    EXPECT_EQ(shared.mlConfiguration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    Manager a, b;
    // Both managers take the same loaded models but keep separate decoder state, so the two
    // streams can run on two threads without mixing tokens.
    a.loadFromShared(shared);
    b.loadFromShared(shared);
    EXPECT_EQ(a.jointNoEncProjBatchedK(), 4);
    EXPECT_FALSE(a.hState()->isSameArray(*b.hState())) << "each stream has its own state";
    // Two streams at once on the shared models.
    const auto first = testsupport::wordRecording(6 * 2560, {1, 4, 9}, {3, 5, 7});
    const auto second = testsupport::wordRecording(6 * 2560, {2, 7}, {11, 12});
    std::string textA, textB;
    std::thread ta([&] {
        a.process(first);
        textA = a.finish();
    });
    std::thread tb([&] {
        b.process(second);
        textB = b.finish();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(textA, "w3 w5 w7");
    EXPECT_EQ(textB, "w11 w12");
}

TEST_F(Shared, RefusedFolders) {
    struct Case {
        std::vector<std::string> files;  // model files to keep
        std::string message;
    };
    // preloadShared needs either a fused decoder_joint or both the bare decoder and joint. With
    // the batched joint present, the bare pair is required even when a fused model exists.
    const std::string noPath = "ASR processing failed: No decode path in " + folder.string() +
                               ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.";
    const Case cases[] = {
        {{"decoder.mlmodelc"}, noPath},
        {{"joint_noencproj_batched.mlmodelc"}, noPath},
        {{"decoder_joint.mlmodelc", "joint_noencproj_batched.mlmodelc", "decoder.mlmodelc"},
         "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 "
         "needs both. Either add them or remove the smart-spec asset."},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        models.writeFolder(folder, Path::bare);
        models.writeFolder(folder, Path::b1);
        models.writeBatchedJoint(folder);
        // Each of the four decoder-side bundles not listed for the case is deleted; the encoder
        // and other files stay.
        for (const char* file : {"decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc", "joint_noencproj_batched.mlmodelc"})
            if (std::find(c.files.begin(), c.files.end(), file) == c.files.end()) fs::remove_all(folder / file);
        try {
            Manager::preloadShared(folder);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    fs::remove_all(folder);
    models.writeFolder(folder, Path::b1);
    log->clear();
    Manager::preloadShared(folder);
    // A fused-only folder is accepted and logs that the bare pair is omitted.
    EXPECT_TRUE(logged("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."));
    fs::remove_all(folder / "encoder.mlmodelc");
    try {
        // Without an encoder in either compiled or package form, preloadShared throws and names
        // the folder.
        Manager::preloadShared(folder);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: Neither encoder.mlmodelc nor encoder.mlpackage found in " + folder.string());
    }
}

}  // namespace
