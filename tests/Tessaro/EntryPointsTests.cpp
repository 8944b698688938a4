// The recogniser's transcription entry points over scripted stages: one task or VAD
// chunks, batches on threads with outcomes in input order, balance failures, files,
// progress after a cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Core/Executor.h"
#include "Tessaro/Core/Tessaro.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "tests/Support/SubstituteWhisper.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"
#include "tests/Tessaro/Capture.h"
#include "tests/Tessaro/DecoderRig.h"
#include "tests/Tessaro/ScriptedStages.h"

using namespace tessaro;
using namespace tessarotest;
namespace fs = std::filesystem;

namespace {


// A one-second segment "Hello" from T(0) to T(1); every token gets log probability −0.1.
DecodingResult oneSegment() {
    DecodingResult r;
    r.tokens = {T(0), HELLO, T(1), EOT};
    for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    r.language = "en";
    return r;
}

struct EntryPointsTest : ::testing::Test {
    testsupport::TempHome home;
    testsupport::SubstituteWhisper models;
    std::shared_ptr<PassingFeatures> features = std::make_shared<PassingFeatures>();
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
    // active counts decodes inside the gate right now, mostActive the highest count seen.
    std::atomic<int> active{0}, mostActive{0};
    // Decodes wait (up to a while) until this many run at once.
    int together = 1;
    std::mutex gate;
    std::condition_variable gateChanged;

    EntryPointsTest() {
        decoder->script = [](float, float) { return oneSegment(); };
        // Each decode registers under the lock, raises the peak and wakes the others, then waits
        // until the peak reaches together before sending one progress report; with together 1 the
        // first decode passes at once.
        decoder->duringDecode = [this](const ProgressCallback& cb) {
            {
                std::unique_lock lock(gate);
                int now = ++active;
                // Read and raised under the gate lock, so two decodes cannot both raise it from
                // the same old value.
                mostActive = std::max(mostActive.load(), now);
                gateChanged.notify_all();
                // The gate stays open once enough decodes have met: a decode woken late must
                // not wait again because another already left. A loaded machine can take long to
                // start the workers, so the gate waits for them rather than for a short time.
                gateChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mostActive >= together; });
            }
            TranscriptionProgress p;
            cb(p);
            std::lock_guard lock(gate);
            --active;
        };
    }

    // A model folder with its tokenizer and the fixture's feature extractor, passing
    // encoder and decoder.
    TessaroConfig config() {
        // Every call writes the model and tokenizer into the same folder under the fixture's home.
        auto folder = models.writeModelFolder(home.path() / "model");
        testsupport::writeWhisperTokenizer(folder, true);
        TessaroConfig c;
        c.modelFolder = folder.string();
        c.featureExtractor = features;
        c.audioEncoder = std::make_shared<PassingEncoder>();
        c.textDecoder = decoder;
        c.verbose = false;
        return c;
    }

    std::shared_ptr<Tessaro> recogniser(std::optional<bool> load = std::nullopt) {
        TessaroConfig c = config();
        c.load = load;
        return Tessaro::create(c);
    }
};

}  // namespace

TEST_F(EntryPointsTest, OneTaskUpToAWindowChunksBeyondIt) {
    auto t = recogniser();
    DecodingOptions vad;
    vad.chunkingStrategy = ChunkingStrategy::vad;
    CapturedLog log(keelward::Logging::LogLevel::debug);
    // 480000 samples is 30 s at 16 kHz: one task and no VAD chunking; one sample more and the
    // audio is chunked.
    auto single = t->transcribe(timeRamp(480000), vad);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_FALSE(log.contains("VAD chunks"));
    auto chunked = t->transcribe(timeRamp(480001), vad);
    EXPECT_TRUE(log.contains("VAD chunks"));
    EXPECT_GE(chunked.size(), 1u);
    // No options: one task whatever the length.
    EXPECT_EQ(t->transcribe(timeRamp(1200000)).size(), 1u);
    // Every chunk failing: an empty list, not an error.
    decoder->script = [](float, float) -> DecodingResult { throw WhisperError::decodingFailed("scripted"); };
    EXPECT_TRUE(t->transcribe(timeRamp(1000000), vad).empty());
    // The same failing decoder on a single window throws instead of returning an empty list.
    EXPECT_THROW(t->transcribe(timeRamp(480000), vad), WhisperError);
}

TEST_F(EntryPointsTest, BatchesRunOnThreadsWithOutcomesInInputOrder) {
    auto t = recogniser();
    std::vector<std::vector<float>> arrays;
    // Each array is 40000 samples of the constant k, so the passing stages hand k to the decoder
    // as the window start.
    for (int k = 0; k < 5; ++k) arrays.emplace_back(40000, static_cast<float>(k));
    DecodingOptions o;
    o.concurrentWorkerCount = 2;
    // The first decode waits until a second one runs; a peak of 2 shows the two workers decode at
    // once, and a peak above 2 would show more than two.
    together = 2;
    std::mutex m;
    std::map<float, std::int64_t> windowOf;
    std::vector<std::int64_t> seeks;
    t->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& s) {
        std::lock_guard lock(m);
        for (const auto& seg : s) seeks.push_back(seg.seek);
    });
    ProgressCallback callback = [&](const TranscriptionProgress& p) -> std::optional<bool> {
        std::lock_guard lock(m);
        // Keyed by window id, so five entries with the largest id 4 mean the windows are numbered
        // 0 to 4 across the whole batch call.
        windowOf[static_cast<float>(p.windowId)] = p.windowId;
        return std::nullopt;
    };
    auto outcomes = t->transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(5, o),
                                             std::vector<std::int64_t>{0, 100, 200, 300, 400}, callback);
    ASSERT_EQ(outcomes.size(), 5u);
    for (const auto& outcome : outcomes) {
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.results.size(), 1u);
    }
    EXPECT_EQ(mostActive.load(), 2);
    EXPECT_EQ(windowOf.size(), 5u);
    EXPECT_EQ(windowOf.rbegin()->second, 4);
    std::sort(seeks.begin(), seeks.end());
    // Each array's seek offset becomes its segment's seek.
    EXPECT_EQ(seeks, (std::vector<std::int64_t>{0, 100, 200, 300, 400}));
    // Each outcome belongs to its own array: the decoder saw each array's value.
    std::vector<float> seen;
    for (const auto& c : decoder->calls()) seen.push_back(c.windowStart);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<float>{0, 1, 2, 3, 4}));

    // Without worker counts, one batch of all.
    mostActive = 0;
    together = 5;
    o.concurrentWorkerCount = 0;
    // A worker count of 0 puts all five arrays in one batch, so all five decodes meet at the gate.
    t->transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(5, o));
    EXPECT_EQ(mostActive.load(), 5);
}

TEST_F(EntryPointsTest, UnbalancedListsAndEmptyInput) {
    auto t = recogniser(false);
    // An empty call returns no outcomes and, with load set to false, leaves the model unloaded.
    EXPECT_TRUE(t->transcribeWithOptions({}, {}).empty());
    EXPECT_EQ(t->modelState(), keelward::ModelState::unloaded);
    // Three arrays against two option entries give one outcome carrying the error, not one per
    // array.
    auto unbalanced = t->transcribeWithOptions({{1}, {2}, {3}}, {std::nullopt, std::nullopt});
    ASSERT_EQ(unbalanced.size(), 1u);
    try {
        std::rethrow_exception(unbalanced[0].error);
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "The number of audio arrays and decoding options must be balanced.");
    }
    auto offsets = t->transcribeWithOptions({{1}, {2}}, {std::nullopt, std::nullopt}, std::vector<std::int64_t>{0});
    ASSERT_EQ(offsets.size(), 1u);
    try {
        std::rethrow_exception(offsets[0].error);
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "The number of audio arrays and seek offset indexes must be balanced.");
    }
}

TEST_F(EntryPointsTest, FilesWithAMissingOneAndTheirStates) {
    auto t = recogniser();
    std::vector<TranscriptionState> states;
    t->setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });
    auto tone = testsupport::sine(48000, 16000, 440, 0.3);
    auto a = testsupport::writeWavFile(home.path() / "a.wav", tone, 16000, 1, testsupport::WavFormat::f32);
    auto b = testsupport::writeWavFile(home.path() / "b.wav", tone, 16000, 1, testsupport::WavFormat::f32);
    // A missing file gives a null entry in its place, and the list as a whole reports each state
    // once.
    auto results = t->transcribe(std::vector<fs::path>{a, home.path() / "missing.wav", b}, std::nullopt);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_TRUE(results[2]);
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                       TranscriptionState::transcribing, TranscriptionState::finished}));
    states.clear();
    // A single missing file throws, after only the converting state was reported.
    EXPECT_ANY_THROW(t->transcribe(home.path() / "missing.wav"));
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio}));
    states.clear();
    EXPECT_EQ(t->transcribe(a).size(), 1u);
    EXPECT_EQ(states.back(), TranscriptionState::finished);
}

TEST_F(EntryPointsTest, ACancellationLeavesAFreshProgress) {
    auto t = recogniser();
    auto before = t->progress();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(t->transcribe(timeRamp(480000), std::nullopt, {}, {}, stop.get_token()), CancellationError);
    EXPECT_NE(t->progress(), before);
    // The progress left by the cancellation is the one the next run reports into: afterwards it
    // counts one unit and is finished, and the recogniser holds yet another.
    auto fresh = t->progress();
    t->transcribe(timeRamp(480000));
    // A finished run leaves a new progress too; the cancelled one was never touched.
    EXPECT_EQ(fresh->totalUnitCount(), 1);
    EXPECT_TRUE(fresh->isFinished());
    EXPECT_NE(t->progress(), fresh);
}

TEST_F(EntryPointsTest, SecondInitialiserFillsTheConfiguration) {
    auto folder = models.writeModelFolder(home.path() / "model2");
    testsupport::writeWhisperTokenizer(folder, true);
    // The folder is the fourth argument; the feature extractor, encoder and decoder come in the
    // middle, and the other arguments are left unset.
    auto t = Tessaro::create(std::nullopt, std::nullopt, std::nullopt, folder.string(), std::nullopt, std::nullopt,
                             nullptr, features, std::make_shared<PassingEncoder>(), decoder, std::nullopt, nullptr,
                             false);
    EXPECT_EQ(t->modelState(), keelward::ModelState::loaded);
    EXPECT_EQ(t->featureExtractor(), features);
    EXPECT_EQ(t->transcribe(timeRamp(480000)).at(0)->text(), "Hello");
}

TEST_F(EntryPointsTest, ABatchWaitingForAReleasedRecogniserFails) {
    auto t = recogniser();
    Tessaro* raw = t.get();
    int decodes = 0;
    decoder->duringDecode = [&](const ProgressCallback&) {
        // The recogniser is reached only through raw once the shared pointer is reset inside the
        // first decode.
        if (decodes++ == 0) t.reset();  // the first batch's transcription holds the last reference
    };
    DecodingOptions one;
    one.concurrentWorkerCount = 1;
    // One worker per batch makes two batches run one after another, so the second starts after the
    // last reference is gone and fails without decoding, which is why decodes stays 1.
    auto outcomes = raw->transcribeWithOptions({timeRamp(40000), timeRamp(40000)},
                                               std::vector<std::optional<DecodingOptions>>(2, one));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].error);
    ASSERT_TRUE(outcomes[1].error);
    try {
        std::rethrow_exception(outcomes[1].error);
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "Tessaro instance was deallocated");
    }
    EXPECT_EQ(decodes, 1);
}

namespace {

// Records the overridable operations the entry points reach, then does what the
// recogniser does.
class RecordingTessaro : public Tessaro {
public:
    explicit RecordingTessaro(const TessaroConfig& config) : Tessaro(config) {}
    std::vector<ChunkTranscription> transcribeWithOptions(
        const std::vector<std::vector<float>>& audioArrays,
        const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
        const std::optional<std::vector<std::int64_t>>& seekOffsets, const ProgressCallback& callback,
        const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) override {
        note("transcribeWithOptions " + std::to_string(audioArrays.size()) + (seekOffsets ? " with offsets" : ""));
        return Tessaro::transcribeWithOptions(audioArrays, decodeOptionsArray, seekOffsets, callback, segmentCallback,
                                              stop);
    }
    Results runTranscribeTask(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options,
                              const ProgressCallback& callback, const SegmentDiscoveryCallback& segmentCallback,
                              std::stop_token stop) override {
        note("runTranscribeTask");
        return Tessaro::runTranscribeTask(audioArray, options, callback, segmentCallback, stop);
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(m);
        return calls_;
    }

private:
    // Calls can come from worker threads, hence the lock.
    void note(std::string call) {
        std::lock_guard lock(m);
        calls_.push_back(std::move(call));
    }
    std::mutex m;
    std::vector<std::string> calls_;
};

}  // namespace

// A subclass's override is reached by every entry point, the chunked one included.
TEST_F(EntryPointsTest, ChunkedTranscriptionGoesThroughTheOverridableBatchOperation) {
    auto t = Tessaro::create<RecordingTessaro>(config());
    DecodingOptions vad;
    vad.chunkingStrategy = ChunkingStrategy::vad;
    std::mutex m;
    std::vector<std::int64_t> seeks;
    // A callback passed to the call takes the place of the one set on the instance, which must not
    // be reached.
    t->setSegmentDiscoveryCallback([](const std::vector<TranscriptionSegment>&) { ADD_FAILURE() << "not this one"; });
    // 600000 samples is 37.5 s: two VAD chunks, one batch call with both arrays and their offsets,
    // then one task per chunk.
    auto results = t->transcribe(timeRamp(600000), vad, {}, [&](const std::vector<TranscriptionSegment>& found) {
        std::lock_guard lock(m);
        for (const auto& s : found) seeks.push_back(s.seek);
    });
    EXPECT_EQ(results.size(), 2u);
    auto calls = t->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls, (std::vector<std::string>{"transcribeWithOptions 2 with offsets", "runTranscribeTask",
                                               "runTranscribeTask"}));
    // The chunks' segments reach the given callback on the whole array's time line.
    std::sort(seeks.begin(), seeks.end());
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_EQ(seeks[0], 0);
    EXPECT_GT(seeks[1], 0);
}

// The real text decoder posts its progress reports to an executor; here one that runs
// nothing until the test drains it, long after the calls returned. Each entry point
// that takes a progress callback delivers every report of its windows before it
// returns, so that the callback (a temporary here) is never called afterwards.
TEST(ProgressReportsTest, EveryReportIsDeliveredBeforeTheCallReturns) {
    testsupport::TempHome home;
    testsupport::SubstituteWhisperOptions o;
    o.fallback = pick(HELLO);
    // Whatever position HELLO is fed at from 3 to 11, EOT follows, so each window ends after one
    // word however long its prompt.
    for (int position = 3; position < 12; ++position) o.table[{position, HELLO}] = pick(EOT);
    testsupport::SubstituteWhisper models(o);
    auto folder = models.writeModelFolder(home.path() / "model");
    testsupport::writeWhisperTokenizer(folder, true);
    // Holds every posted report until drain is called.
    auto later = std::make_shared<platform::TestMainQueue>();
    TessaroConfig c;
    c.modelFolder = folder.string();
    c.textDecoder = std::make_shared<TextDecoder>(later);
    c.verbose = false;
    auto t = Tessaro::create(c);
    auto wav = testsupport::writeWavFile(home.path() / "a.wav", testsupport::sine(32000, 16000, 440, 0.3), 16000, 1,
                                         testsupport::WavFormat::f32);

    DecodingOptions batched;
    batched.concurrentWorkerCount = 2;
    DecodingOptions vad;
    vad.chunkingStrategy = ChunkingStrategy::vad;
    struct Case {
        std::string name;
        std::function<void(const ProgressCallback&)> run;
    };
    const std::vector<Case> cases = {
        {"arrays in batches",
         [&](const ProgressCallback& cb) {
             t->transcribe(std::vector<std::vector<float>>{timeRamp(32000), timeRamp(40000), timeRamp(48000)}, batched,
                           cb);
         }},
        {"file list", [&](const ProgressCallback& cb) { t->transcribe(std::vector<fs::path>{wav, wav}, batched, cb); }},
        {"vad chunks", [&](const ProgressCallback& cb) { t->transcribe(timeRamp(600000), vad, cb); }},
    };
    for (const auto& c : cases) {
        std::atomic<int> delivered{0};
        std::set<std::int64_t> windows;
        std::mutex m;
        // The callback the entry point gets is a temporary that ends with the call.
        c.run(ProgressCallback([&](const TranscriptionProgress& p) -> std::optional<bool> {
            std::lock_guard lock(m);
            windows.insert(p.windowId);
            ++delivered;
            return std::nullopt;
        }));
        // Counted right after the call returns and compared after draining; any report still
        // queued would raise the count after the callback had ended.
        const int atReturn = delivered.load();
        EXPECT_GT(atReturn, 0) << c.name;
        later->drain();
        EXPECT_EQ(delivered.load(), atReturn) << c.name << ": reports delivered after the call returned";
        // Each case covers at least two windows, so reports of more than one window must be in
        // before the return.
        EXPECT_GE(windows.size(), 2u) << c.name;
    }
}
