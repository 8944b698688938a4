// The end-of-utterance recogniser over the substitute EOU set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "tests/Support/Failure.h"
#include "tests/Support/SubstituteEou.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using testsupport::SubstituteEou;
namespace fs = std::filesystem;

// At 16 kHz, 640 samples are 40 ms. Four slots fill a 2560-sample chunk and two make its
// 1280-sample shift, so chunk k starts at slot 2k and decodes slots 2k and 2k+1.
constexpr int slot160 = 640;  // one 40 ms encoder frame of the 160 ms set

// Per-test fixture: a temporary home, a captured log and a substitute model set. The helpers build
// a loaded manager over that set and feed it audio in fixed-size pieces.
struct Eou : ::testing::Test {
    testsupport::TempHome home;
    // Installed as the global log sink in SetUp and removed in TearDown, so `logged` sees only
    // this test's messages.
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    // Held by pointer so a test can replace it with a fresh set. Call counts and cache lengths
    // then start from zero, and options set on the old set are dropped.
    std::unique_ptr<SubstituteEou> models = std::make_unique<SubstituteEou>("Eou");

    void SetUp() override { platform::setLogSink(log); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // Deletes any earlier folder first, so each manager loads from files written with the current
    // options, fused flag and vocabulary.
    fs::path folder(bool fused = false, const std::optional<std::string>& vocab = std::nullopt) {
        fs::path f = home.path() / "eou";
        fs::remove_all(f);
        models->writeFolder(f, fused, vocab);
        return f;
    }
    // `debounce` is passed straight to the constructor. The final `false` turns debug feature
    // capture off, as UnknownIdsAndDebugFeatures shows by comparison.
    std::unique_ptr<StreamingEouAsrManager> manager(StreamingChunkSize size = StreamingChunkSize::ms160,
                                                    int debounce = 1280, bool fused = false) {
        auto m = std::make_unique<StreamingEouAsrManager>(platform::ml::ModelConfiguration{}, size, debounce, false);
        m->loadModels(folder(fused));
        return m;
    }
    // Appends at most `size` samples and then processes them, so the last piece may be shorter.
    // For 4000 samples with size 1000 this makes four append-and-process rounds.
    static void feed(StreamingEouAsrManager& m, const std::vector<float>& samples, std::size_t size) {
        for (std::size_t i = 0; i < samples.size(); i += size) {
            const std::size_t n = std::min(size, samples.size() - i);
            m.appendAudio(AudioPCMBuffer::mono(std::vector<float>(samples.begin() + i, samples.begin() + i + n), 16000));
            m.processBufferedAudio();
        }
    }
    // Searches only messages logged under the "StreamingEOU" category.
    bool logged(const std::string& fragment) {
        for (const auto& m : log->messages("StreamingEOU"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// Each token id from 0 to 34, rendered as a 2560-sample tone, must be read back as the same id
// from the mel columns. The substitute models depend on this to turn audio into words.
TEST(EouTones, EveryTokenToneIsHeard) {
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, AudioMelSpectrogram::LogFloorMode::additive,
                            false);
    for (int token = 0; token <= 34; ++token) {
        auto result = mel.computeFlat(SubstituteEou::tone(token, 2560), 0.0f);
        EXPECT_EQ(SubstituteEou::tokenOfMelColumn(result.mel.data() + 8, static_cast<std::size_t>(result.numFrames)), token);
    }
}

// For each chunk size, the geometry table, the repository folder and the display name must agree
// with the expected values.
TEST(EouGeometry, ChunkSizesAndNames) {
    struct Case {
        StreamingChunkSize size;
        int chunk, shift, frames, ms, valid, preCache;
        std::string name, folder;
    };
    const Case cases[] = {
        {StreamingChunkSize::ms160, 2560, 1280, 17, 160, 2, 16, "Parakeet EOU 120M (160ms)", "parakeet-eou-streaming/160ms"},
        {StreamingChunkSize::ms320, 10080, 5120, 64, 630, 4, 9, "Parakeet EOU 120M (630ms)", "parakeet-eou-streaming/320ms"},
        {StreamingChunkSize::ms1280, 20480, 20480, 129, 1280, 16, 16, "Parakeet EOU 120M (1280ms)",
         "parakeet-eou-streaming/1280ms"},
    };
    for (const auto& c : cases) {
        const auto& g = geometry(c.size);
        EXPECT_EQ(g.chunkSamples, c.chunk);
        EXPECT_EQ(g.shiftSamples, c.shift);
        EXPECT_EQ(g.melFrames, c.frames);
        EXPECT_EQ(g.durationMs, c.ms);
        EXPECT_EQ(g.validOutputLen, c.valid);
        EXPECT_EQ(g.preCacheSize, c.preCache);
        EXPECT_EQ(folderName(g.repo), c.folder);
        StreamingEouAsrManager m({}, c.size, 1280, false);
        EXPECT_EQ(m.displayName(), c.name);
    }
    // Timestamps are (frame offset + frame index) × frame ms: (4 + 1) × 40 = 200 and (4 + 3) × 40
    // = 280. An empty index list gives no times.
    EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(4, {1, 3}, 40), (std::vector<int>{200, 280}));
    EXPECT_TRUE(StreamingEouAsrManager::computeTokenTimestampsMs(4, {}, 40).empty());
}

// 4000 samples give chunks at 0 and 1280 (both end by 3840), which leaves 4000 − 2 × 1280 = 1440
// samples buffered. Adding 1280 makes 2720 ≥ 2560, so a third chunk runs and 1440 samples remain.
TEST_F(Eou, ChunksOverlapAndTheRestStaysBuffered) {
    auto m = manager();
    m->appendAudio(AudioPCMBuffer::mono(std::vector<float>(4000, 0.0f), 16000));
    m->processBufferedAudio();
    EXPECT_EQ(models->encoderCalls(), 2);
    EXPECT_EQ(m->bufferedSamples(), 1440u);
    m->appendAudio(AudioPCMBuffer::mono(std::vector<float>(1280, 0.0f), 16000));
    EXPECT_EQ(m->process(AudioPCMBuffer::mono({}, 16000)), "");
    EXPECT_EQ(models->encoderCalls(), 3);
    // Half a second of silence adds 8000 samples to the buffer without running the encoder.
    m->injectSilence(0.5);
    EXPECT_EQ(m->bufferedSamples(), 1440u + 8000u);
    // The first chunk sends cache length 0, and each later chunk sends the length the previous
    // call returned.
    EXPECT_EQ(models->cacheLengths(), (std::vector<int>{0, 1, 2})) << "caches echo + 1 and carry over";
}

// The same recording, cut into pieces of 1, 1000, 17920 and 40000 samples, must give the same text
// and the same timestamps.
TEST_F(Eou, EveryBufferSizeGivesTheSameTranscriptAndTimes) {
    // Silence stops a chunk's decoding at the end-of-utterance token, so words follow
    // silence only at the start of a chunk (an even slot).
    const auto audio = SubstituteEou::recording({0, 5, 6, 6, 0, 0, 7, 8, 9, 0, 0, 0, 0, 0, 10, 0}, slot160);
    std::optional<std::pair<std::string, std::vector<int>>> reference;
    for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{17920}, std::size_t{40000}}) {
        auto m = manager();
        std::vector<int> times;
        // Captures the timestamps on each partial update, so the check covers what was seen before
        // `finish`.
        m->setPartialCallback([&](const std::string&) { times = m->getTokenTimestampsMs(); });
        feed(*m, audio, size);
        const std::string text = m->finish();
        EXPECT_EQ(text, "w5 w6 w7 w8 w9 w10") << size;
        if (!reference) reference.emplace(text, times);
        EXPECT_EQ(times, reference->second) << size;
    }
    // Words sit at slots 1, 2, 6, 7, 8 and 14. At 40 ms per slot that gives 40, 80, 240, 280, 320
    // and 560 ms.
    EXPECT_EQ(reference->second, (std::vector<int>{40, 80, 240, 280, 320, 560}));
}

// With the 1280 ms set, a chunk holds 20480 samples, or 16 slots of 1280 samples.
TEST_F(Eou, LongerChunksDecodeTheSameWords) {
    models->setOptions({8, 4, {}, {}, {}});
    auto m = manager(StreamingChunkSize::ms1280);
    std::vector<int> words;
    for (int w = 3; w <= 20; ++w) words.push_back(w);  // 18 slots: one chunk of 16, then a padded one
    // 18 slots are 23040 samples, delivered in one append. Only one full chunk fits, and the
    // 2560-sample remainder waits for `finish`.
    feed(*m, SubstituteEou::recording(words, 1280), 40000);
    EXPECT_EQ(models->encoderCalls(), 1);
    EXPECT_EQ(m->finish(), "w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20");
}

// `finish` must drain every waiting chunk, pad the tail and leave nothing buffered. A second
// `finish` returns nothing new.
TEST_F(Eou, FinishDecodesEverythingBufferedThenPadsAndSecondFinishIsEmpty) {
    auto m = manager();
    // 6 slots appended without processing: more than one chunk is waiting.
    m->appendAudio(AudioPCMBuffer::mono(SubstituteEou::recording({2, 3, 4, 5, 6, 7}, slot160), 16000));
    EXPECT_EQ(m->finish(), "w2 w3 w4 w5 w6 w7");
    EXPECT_EQ(m->bufferedSamples(), 0u);
    EXPECT_EQ(m->finish(), "");

    auto one = manager();
    one->appendAudio(AudioPCMBuffer::mono(std::vector<float>(1000, 0.0f), 16000));
    const int before = models->encoderCalls();
    // 1000 samples are less than one chunk, so `finish` pads them into exactly one encoder call.
    one->finish();
    EXPECT_EQ(models->encoderCalls() - before, 1);

    // A manager that never loaded models accepts audio and answers `finish` and the getters with
    // empty results. Only processing fails.
    StreamingEouAsrManager unloaded;
    EXPECT_EQ(unloaded.finish(), "");
    EXPECT_EQ(unloaded.getPartialTranscript(), "");
    unloaded.appendAudio(AudioPCMBuffer::mono(std::vector<float>(3000, 0.0f), 16000));
    EXPECT_EQ(failure([&] { unloaded.processBufferedAudio(); }), "AsrManager not initialized. Call initialize() first.");
}

// Slot 5 falls in chunk 2 (slots 4 and 5), at frame 1. Its offset is 2 chunks × 2 valid frames = 4
// frames, and (4 + 1) × 40 = 200 ms.
TEST_F(Eou, FirstTokenOfTheThirdChunkAtItsSecondFrameStartsAt200ms) {
    auto m = manager();
    feed(*m, SubstituteEou::recording({0, 0, 0, 0, 0, 9, 0, 0}, slot160), 100000);
    EXPECT_EQ(m->getTokenTimestampsMs(), std::vector<int>{200});
    EXPECT_EQ(m->getRawTokenStrings(), std::vector<std::string>{"\u2581w9"});
}

// The debounce is in milliseconds. The end of utterance fires at candidate start plus debounce:
// 2560 samples are 160 ms, and 160 + 1280 = 1440. The 1280 ms wait costs 1280 / 40 = 32 more
// silent slots.
TEST_F(Eou, EndOfUtteranceIsDebouncedAndFiresOncePerReset) {
    struct Case {
        int debounce;
        int silentSlotsNeeded;  // silent slots after the word before the callback fires
        int eouMs;
    };
    // Word in slot 0, silence after. Chunk 0 emits the word and then the end of
    // utterance, which clears the candidate; chunk 1 starts it at 2560 samples.
    const Case cases[] = {{0, 3, 160}, {1280, 3 + 32, 160 + 1280}};
    for (const auto& c : cases) {
        auto m = manager(StreamingChunkSize::ms160, c.debounce);
        std::vector<std::string> fired;
        m->setEouCallback([&](const std::string& text) { fired.push_back(text); });
        // One word slot, then the silent slots needed, plus two more so the last chunk is
        // complete.
        std::vector<int> slots{4};
        slots.resize(1 + c.silentSlotsNeeded + 2, 0);
        feed(*m, SubstituteEou::recording(slots, slot160), slot160);
        EXPECT_EQ(fired, std::vector<std::string>{"w4"}) << c.debounce;
        EXPECT_TRUE(m->eouDetected());
        EXPECT_EQ(m->getEouTimestampsMs(), std::vector<int>{c.eouMs}) << c.debounce;
        // A second utterance fires nothing until reset.
        feed(*m, SubstituteEou::recording({6, 0, 0, 0, 0, 0}, slot160), slot160);
        EXPECT_EQ(fired.size(), 1u);
        // `reset` clears the detection but keeps the registered callback.
        m->reset();
        EXPECT_FALSE(m->eouDetected());
        feed(*m, SubstituteEou::recording(slots, slot160), slot160);
        EXPECT_EQ(fired.size(), 2u) << "callbacks survive reset";
    }
}

// With the substitute emitting an end-of-utterance token on every silent chunk and a zero
// debounce, one silent chunk confirms at once, with empty text.
TEST_F(Eou, ADebounceOfZeroConfirmsInTheFirstSilentChunk) {
    SubstituteEou::Options options;
    options.eouOnEverySilence = true;
    models->setOptions(options);
    auto m = manager(StreamingChunkSize::ms160, 0);
    int fired = 0;
    m->setEouCallback([&](const std::string& text) {
        EXPECT_EQ(text, "");
        ++fired;
    });
    feed(*m, std::vector<float>(2560, 0.0f), 2560);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(m->getEouTimestampsMs(), std::vector<int>{80});
}

// The debounce is 160 ms, which is four slots. Words at slots 0, 4 and 8 restart the silent
// stretch before it reaches four slots of silence, so nothing fires.
TEST_F(Eou, TokensClearTheCandidate) {
    auto m = manager(StreamingChunkSize::ms160, 160);
    int fired = 0;
    m->setEouCallback([&](const std::string&) { ++fired; });
    // Silence of one chunk (candidate), then a word, then one chunk of silence: no
    // stretch of 160 ms without tokens ever completes.
    feed(*m, SubstituteEou::recording({3, 0, 0, 0, 5, 0, 0, 0, 7, 0}, slot160), slot160);
    EXPECT_EQ(fired, 0);
}

// The partial callback may call the manager's getters while a chunk is being processed. Each entry
// records the text, the transcript read back and the raw token count.
TEST_F(Eou, PartialCallbackMayReadTheRecogniser) {
    auto m = manager();
    std::vector<std::string> partials;
    m->setPartialTranscriptCallback([&](const std::string& text) {
        partials.push_back(text + "|" + m->getPartialTranscript() + "|" + std::to_string(m->getRawTokenStrings().size()));
    });
    // Words at slots 0 and 2 fall in chunks 0 and 1, so there are two partial updates.
    feed(*m, SubstituteEou::recording({3, 0, 5, 0, 0, 0}, slot160), 40000);
    EXPECT_EQ(partials, (std::vector<std::string>{"w3|w3|1", "w3 w5|w3 w5|2"}));
}

// A chunk failing after its encoder ran leaves caches, decoder state and tokens as they
// were: retrying it gives the uninterrupted run.
TEST_F(Eou, AFailedChunkIsRetriedCleanly) {
    const auto audio = SubstituteEou::recording({3, 4, 5, 6, 7, 8, 0, 0}, slot160);
    auto clean = manager();
    feed(*clean, audio, audio.size());
    const std::string expected = clean->finish();
    const auto cleanLengths = models->cacheLengths();
    EXPECT_EQ(expected, "w3 w4 w5 w6 w7 w8");

    // A fresh substitute set so the failing run's call counts and cache lengths are recorded on
    // their own.
    models.reset();
    models = std::make_unique<SubstituteEou>("Eou");
    int failures = 0;
    // The hook throws only on the fifth call, and only the first time, so the retry goes through.
    models->setOptions({4, 4, {}, {}, [&](int call) {
                            if (call == 5 && failures++ == 0) throw std::runtime_error("joint broke");
                        }});
    auto m = manager();
    m->appendAudio(AudioPCMBuffer::mono(audio, 16000));
    // The first pass stops with the hook's error. The second pass resumes from the chunk that
    // failed.
    EXPECT_EQ(failure([&] { m->processBufferedAudio(); }), "joint broke");
    m->processBufferedAudio();
    EXPECT_EQ(m->finish(), expected);
    // One extra encoder call (the failed chunk) saw the same cache as its retry.
    EXPECT_EQ(models->cacheLengths().size(), cleanLengths.size() + 1);
    std::vector<int> deduplicated = models->cacheLengths();
    // Removing the one repeated length (the failed call and its retry) must give the clean run's
    // sequence.
    deduplicated.erase(std::unique(deduplicated.begin(), deduplicated.end()), deduplicated.end());
    EXPECT_EQ(deduplicated, cleanLengths);
}

TEST_F(Eou, MissingOutputs) {
    // With the cache-length output left out, every call reuses the stored length: three chunks for
    // 5120 samples all see 0.
    models->setOptions({4, 4, {"new_cache_last_channel_len"}, {}, {}});
    auto m = manager();
    feed(*m, std::vector<float>(5120, 0.0f), 5120);
    EXPECT_EQ(models->cacheLengths(), (std::vector<int>{0, 0, 0})) << "an absent cache output keeps the stored one";

    // Leaving out the encoder output makes the chunk fail. The test then checks that its samples
    // and the chunk count stay unchanged.
    models->setOptions({4, 4, {"encoded_output"}, {}, {}});
    auto n = manager();
    n->appendAudio(AudioPCMBuffer::mono(std::vector<float>(2560, 0.0f), 16000));
    EXPECT_EQ(failure([&] { n->processBufferedAudio(); }), "ASR processing failed: Missing encoder output");
    EXPECT_EQ(n->bufferedSamples(), 2560u) << "the failed chunk stays for a retry";
    EXPECT_EQ(n->processedChunks(), 0);
}

// Only the exact value "1", with the fused model file present, selects the fused path. "true" is
// ignored, and "1" without the file logs a not-found warning. The words must match in every case.
TEST_F(Eou, FusedPathOnlyWithTheExactSwitchAndTheSameWords) {
    const auto audio = SubstituteEou::recording({3, 4, 5, 0, 0, 0}, slot160);
    struct Case {
        const char* value;
        bool fusedFile;
        bool fused;
        bool warning;
    };
    const Case cases[] = {{"1", true, true, false}, {"true", true, false, false}, {"1", false, false, true}};
    for (const auto& c : cases) {
        log->clear();
        home.setEnv("SONORIN_EOU_FUSED", std::string(c.value));
        // Replaced each round so the fused and decoder call counts reflect only this case.
        models.reset();
        models = std::make_unique<SubstituteEou>("Eou");
        auto m = manager(StreamingChunkSize::ms160, 1280, c.fusedFile);
        EXPECT_EQ(m->usesFusedDecoder(), c.fused) << c.value;
        feed(*m, audio, audio.size());
        EXPECT_EQ(m->finish(), "w3 w4 w5");
        EXPECT_EQ(models->fusedCalls() > 0, c.fused);
        EXPECT_EQ(models->decoderCalls() == 0, c.fused);
        EXPECT_EQ(logged("not found in"), c.warning);
        EXPECT_EQ(logged("SONORIN_EOU_FUSED=1: using fused"), c.fused);
    }
    // Clears the variable so later tests use the unfused path.
    home.setEnv("SONORIN_EOU_FUSED", std::nullopt);
}

// After `reset`, the transcript, buffer, chunk count and times are empty. The decoder starts again
// from its initial token with cache length 0. `cleanup` then unloads the models.
TEST_F(Eou, ResetClearsStreamStateAndKeepsModels) {
    auto m = manager();
    feed(*m, SubstituteEou::recording({3, 4, 0, 0}, slot160), 100000);
    // Unprocessed samples that `reset` must discard.
    m->appendAudio(AudioPCMBuffer::mono(std::vector<float>(100, 0.1f), 16000));
    m->reset();
    EXPECT_EQ(m->getPartialTranscript(), "");
    EXPECT_EQ(m->bufferedSamples(), 0u);
    EXPECT_EQ(m->processedChunks(), 0);
    EXPECT_TRUE(m->getTokenTimestampsMs().empty());
    feed(*m, SubstituteEou::recording({3, 0, 0, 0}, slot160), 100000);
    EXPECT_EQ(m->getPartialTranscript(), "w3") << "the decoder's last token was reset too";
    EXPECT_EQ(models->cacheLengths().back(), 0);
    // The time restarts at 0 ms for a word in slot 0 of the first chunk after the reset.
    EXPECT_EQ(m->getTokenTimestampsMs(), std::vector<int>{0});
    m->cleanup();
    EXPECT_EQ(m->getPartialTranscript(), "");
    m->appendAudio(AudioPCMBuffer::mono(std::vector<float>(2560, 0.0f), 16000));
    EXPECT_THROW(m->processBufferedAudio(), ASRError);
}

// Vocabulary ids that are not in the file appear as "<id:N>" among the raw tokens but are left out
// of the transcript. Without debug, the saved feature file is empty.
TEST_F(Eou, UnknownIdsAndDebugFeatures) {
    std::string vocab = R"({"3":"▁w3","1024":"<EOU>","1026":"<blank>"})";
    // The constructor's last argument, `false`, means no features are collected.
    StreamingEouAsrManager m({}, StreamingChunkSize::ms160, 1280, false);
    m.loadModels(folder(false, vocab));
    feed(m, SubstituteEou::recording({3, 7, 0, 0}, slot160), 100000);
    EXPECT_EQ(m.getRawTokenStrings(), (std::vector<std::string>{"\u2581w3", "<id:7>"}));
    EXPECT_EQ(m.getPartialTranscript(), "w3");
    m.saveDebugFeatures(home.path() / "features.json");
    EXPECT_EQ(testsupport::readFile(home.path() / "features.json"), "{\n  \"mel_features\": [],\n  \"count\": 0\n}");

    StreamingEouAsrManager debug({}, StreamingChunkSize::ms160, 1280, true);
    debug.loadModels(folder());
    feed(debug, std::vector<float>(2560, 0.0f), 2560);
    debug.saveDebugFeatures(home.path() / "debug.json");
    // With debug on, one 2560-sample chunk yields 2176 values, which matches 17 mel frames × 128.
    EXPECT_NE(testsupport::readFile(home.path() / "debug.json").find("\"count\": 2176"), std::string::npos);
}

// A folder already under the base is used as is. A missing size starts a download, which offline
// mode refuses after logging. A vocabulary that is not an object fails the load.
TEST_F(Eou, LoadingUsesTheCacheOrDownloads) {
    const fs::path base = home.path() / "base";
    models->writeFolder(base / "parakeet-eou-streaming/160ms");
    StreamingEouAsrManager cached({}, StreamingChunkSize::ms160, 1280, false);
    cached.loadModels(base, std::nullopt, {});
    EXPECT_TRUE(logged("Using cached Parakeet EOU models at " + (base / "parakeet-eou-streaming/160ms").string()));

    // Makes any download attempt throw instead of reaching the network. Switched back off before
    // the next case.
    DownloadUtils::setEnforceOffline(true);
    StreamingEouAsrManager missing({}, StreamingChunkSize::ms320, 1280, false);
    EXPECT_THROW(missing.loadModels(base, std::nullopt, {}), DownloadUtils::OfflineError);
    EXPECT_TRUE(logged("Downloading Parakeet EOU models to " + base.string() + "..."));
    DownloadUtils::setEnforceOffline(false);

    StreamingEouAsrManager broken({}, StreamingChunkSize::ms160, 1280, false);
    fs::path bad = home.path() / "bad";
    models->writeFolder(bad, false, "[1,2]");
    EXPECT_THROW(broken.loadModels(bad), VocabularyFileError);
}

}  // namespace
