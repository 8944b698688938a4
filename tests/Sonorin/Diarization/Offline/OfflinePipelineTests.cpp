// The whole offline pipeline: the clustering stage, tone conversations scored with the
// diarization error rate, the two stage threads and their failures, export and files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerManager.h"
#include "Sonorin/Diarization/Online/DiarizationDER.h"
#include "tests/Sonorin/Diarization/Offline/OfflineTestModels.h"
#include "tests/Support/DiarizationFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

namespace sonorin {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using offlinetest::Calls;
using offlinetest::ModelShelf;
using testsupport::ScopedSubstituteModel;
using Kind = OfflineDiarizationError::Kind;

// Clustering stage ------------------------------------------------------------------------

TimedEmbedding timed(std::int64_t chunk, std::int64_t speaker, std::size_t axis, float value = 1.0f) {
    // Builds an embedding pointing along one axis: value at axis plus a constant 0.05 in the last
    // slot. It gets a matching rho of 10 times value at the same axis and a one-second span
    // starting at the chunk index. axis must stay below 128 to index rho128, and a NaN value makes
    // both vectors non-finite.
    TimedEmbedding t;
    t.chunkIndex = chunk;
    t.speakerIndex = speaker;
    t.embedding256.assign(256, 0.0f);
    t.embedding256[axis] = value;
    t.embedding256[255] = 0.05f;
    t.rho128.assign(128, 0.0);
    t.rho128[axis] = 10.0 * value;
    t.startTime = static_cast<double>(chunk);
    t.endTime = t.startTime + 1.0;
    return t;
}

// Segmentation of n windows one second apart, each with ten frames of 0.1 s. Local speaker 0 is
// active in every frame and speakers 1 and 2 never are.
SegmentationOutput windows(std::int64_t n) {
    SegmentationOutput s;
    s.numChunks = n;
    s.numFrames = 10;
    s.numSpeakers = 3;
    s.frameDuration = 0.1;
    for (std::int64_t i = 0; i < n; ++i) {
        s.chunkOffsets.push_back(static_cast<double>(i));
        s.speakerWeights.push_back(std::vector<std::vector<float>>(10, {1, 0, 0}));
    }
    return s;
}

// Runs only the clustering step on prepared embeddings. Features and rho are copied as doubles,
// the PLDA transform has no model and a psi of all ones, and the segmentation always has 8
// windows, enough for chunk indices 0 to 7.
struct Stage {
    std::vector<TimedEmbedding> timed;
    OfflineDiarizerManager::ClusteringOutcome run(const OfflineDiarizerConfig& config) {
        std::vector<std::vector<double>> features, rho;
        for (const auto& t : timed) {
            features.emplace_back(t.embedding256.begin(), t.embedding256.end());
            rho.push_back(t.rho128);
        }
        PLDATransform transform(nullptr, std::vector<double>(128, 1.0));
        return OfflineDiarizerManager(config).cluster(timed, features, rho, windows(8), transform);
    }
};

TEST(OfflineClusteringStage, CasesOfTrainingCentroidsAndAssignments) {
    testsupport::LogCapture log;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {  // one embedding
        Stage s{{timed(0, 0, 0)}};
        auto out = s.run({});
        EXPECT_GE(out.centroids.size(), 1u);
        // A single embedding lands in cluster 0, which the public chunk embeddings label S1.
        EXPECT_EQ(out.assignments, std::vector<std::int64_t>{0});
        auto pub = OfflineDiarizerManager::buildPublicChunkEmbeddings(s.timed, out.assignments, AppLogger("t"));
        ASSERT_EQ(pub.size(), 1u);
        EXPECT_EQ(pub[0].speakerId, "S1");
    }
    {  // NaN and infinite embeddings are left out of training and assigned to centroid 0
        // Item 0 lies on axis 2 and items 1 to 3 on axis 1. Items 1 and 3 are then made
        // non-finite, which leaves 2 of the 4 to train.
        Stage s{{timed(0, 0, 2), timed(1, 0, 1), timed(2, 0, 1), timed(3, 0, 1)}};
        s.timed[1].embedding256[3] = nan;
        s.timed[3].embedding256[4] = std::numeric_limits<float>::infinity();
        log.clear();
        auto out = s.run({});
        EXPECT_TRUE(log.contains("Clustering will use 2/4 embeddings (NaN filtered)"));
        EXPECT_EQ(out.assignments, (std::vector<std::int64_t>{0, 0, 1, 0})) << "finite look-alikes of centroid 1 still go to 0";
    }
    {  // every embedding NaN: all of them train
        // When no embedding is finite, all of them are used, and both land in cluster 0.
        Stage s{{timed(0, 0, 0, nan), timed(1, 0, 1, nan)}};
        log.clear();
        auto out = s.run({});
        EXPECT_TRUE(log.contains("Clustering will use 2/2 embeddings (NaN filtered)"));
        EXPECT_EQ(out.assignments, (std::vector<std::int64_t>{0, 0}));
    }
    {  // three clear speakers, forced to two: k-means centroids are used as they are
        Stage s;
        // Nine embeddings, three on each of axes 0, 1 and 2. Using chunk i % 8 with speaker i / 8
        // keeps every chunk and speaker pair distinct; the ninth is chunk 0, speaker 1.
        for (std::int64_t i = 0; i < 9; ++i) s.timed.push_back(timed(i % 8, i / 8, static_cast<std::size_t>(i % 3)));
        auto three = s.run({});
        EXPECT_EQ(three.centroids.size(), 3u);
        auto two = s.run(OfflineDiarizerConfig{}.withSpeakers(2));
        // The k-means of the re-clustering is seeded from the system's random source:
        // only the counts are fixed.
        EXPECT_EQ(two.centroids.size(), 2u);
        EXPECT_LE(std::set<std::int64_t>(two.assignments.begin(), two.assignments.end()).size(), 2u);
    }
    {  // a threshold above 1 validates and reaches the clustering unchanged
        OfflineDiarizerConfig c;
        c.clustering.threshold = 1.2;
        EXPECT_NO_THROW(c.validate());
        Stage s{{timed(0, 0, 0), timed(1, 0, 1)}};
        EXPECT_EQ(s.run(c).assignments.size(), 2u);
    }
}

TEST(OfflineClusteringStage, ChunkAssignmentsCentroidsAndAssignmentRules) {
    // Five embeddings over chunks 0, 1 and 9 with local speakers 0, 2 and 5.
    std::vector<TimedEmbedding> t{timed(0, 0, 0), timed(0, 5, 0), timed(1, 2, 1), timed(9, 0, 1), timed(1, 2, 0)};
    // The matrix has one row per window and one column per local speaker, with -2 where nothing is
    // assigned. Chunk 0 speaker 0 gets cluster 1. Speaker 5 and chunk 9 fall outside the 3
    // speakers and 2 windows and are dropped. Chunk 1 speaker 2 appears twice, and the later
    // entry's cluster 1 replaces the earlier 0.
    auto m = OfflineDiarizerManager::buildChunkAssignments(windows(2), t, {1, 1, 0, 0, 1}, 2);
    EXPECT_EQ(m, (std::vector<std::vector<std::int64_t>>{{1, -2, -2}, {-2, -2, 1}}));
    // Cluster 7 lies outside the 2 clusters, so the cell stays at -2.
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(windows(1), t, {7}, 2)[0][0], -2);

    // Ties go to the first centroid; NaN never wins; no centroids: all 0.
    const std::vector<std::vector<double>> centroids{{1, 0}, {0, 2}, {3, 0}};
    // {2, 0.1} is equally near to {1, 0} and {3, 0} and takes the first of them. The NaN row and
    // the zero row also end at 0.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{2, 0.1}, {0.1, 5}, {1, 1}, {NAN, 1}, {0, 0}}, centroids),
              (std::vector<std::int64_t>{0, 1, 0, 0, 0}));
    // With no centroids, every embedding gets 0.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{1, 1}}, {}), std::vector<std::int64_t>{0});

    VBxOutput vbx;
    vbx.gamma = {{1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.5, 0.0, 0.5}};
    vbx.pi = {0.5, 1e-9, 0.5};
    // Centroids come from the VBx components. The component with pi 1e-9 yields none, and each
    // remaining one is the gamma-weighted mean of the features. Component 0, with weights 1, 0 and
    // 0.5, gives ((2,0) + 0.5(4,4)) / 1.5 = (8/3, 4/3). Component 2, with weights 0, 1 and 0.5,
    // gives (4/3, 8/3).
    auto c = OfflineDiarizerManager::computeCentroids({{2, 0}, {0, 2}, {4, 4}}, vbx, {0, 1, 0});
    EXPECT_EQ(c, (std::vector<std::vector<double>>{{8.0 / 3, 4.0 / 3}, {4.0 / 3, 8.0 / 3}}));
    // Cluster 0 holds only {3, 3}; cluster 1 averages {1, 1} and {5, 5}, which is also {3, 3}.
    EXPECT_EQ(OfflineDiarizerManager::computeCentroidsFromClusters({{1, 1}, {3, 3}, {5, 5}}, {1, 0, 1}),
              (std::vector<std::vector<double>>{{3, 3}, {3, 3}}));
    // One feature against two labels yields no centroids.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroidsFromClusters({{1, 1}}, {0, 1}).empty());
    // The fallback is a single centroid, the mean of all features.
    EXPECT_EQ(OfflineDiarizerManager::computeFallbackCentroids({{1, 3}, {3, 5}}),
              (std::vector<std::vector<double>>{{2, 4}}));

    testsupport::LogCapture log;
    // Five embeddings against one assignment is a count mismatch, so the result is empty and the
    // counts are logged.
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings(t, {0}, AppLogger("OfflineDiarizer")).empty());
    EXPECT_TRUE(log.contains("buildPublicChunkEmbeddings: timedEmbeddings.count (5) != assignments.count (1); "
                             "chunkEmbeddings will be empty"));
}

// Three embeddings come with only two assignments, so the third one's cluster is -1. The output is
// compact JSON with floats in their shortest form, so 0.1f prints as 0.1. A non-finite number
// throws domain_error instead of being written.
TEST(OfflineExport, NineKeysPerEmbeddingAndNoNonFiniteNumbers) {
    std::vector<TimedEmbedding> t{timed(0, 0, 0), timed(1, 1, 1), timed(2, 2, 0)};
    t[1].startFrame = 3;
    t[1].endFrame = 7;
    t[1].embedding256[4] = 0.1f;
    const std::string json = OfflineDiarizerManager::encodeExport(t, {0, 1});
    auto doc = nlohmann::json::parse(json);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 3u);
    for (const auto& o : doc) EXPECT_EQ(o.size(), 9u);
    EXPECT_EQ(doc[1]["cluster"], 1);
    EXPECT_EQ(doc[2]["cluster"], -1);
    EXPECT_EQ(doc[1]["endFrame"], 7);
    EXPECT_EQ(doc[1]["embedding256"].size(), 256u);
    EXPECT_EQ(doc[1]["rho128"].size(), 128u);
    EXPECT_NE(json.find("0.1,"), std::string::npos) << "floats in their own shortest form";
    EXPECT_EQ(json.find(' '), std::string::npos);
    t[2].rho128[0] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(OfflineDiarizerManager::encodeExport(t, {0, 1, 0}), std::domain_error);
}

// Pipelines over scripted models: 1-second windows of 100 samples, ten frames. -------------

// One window per front-end batch: every window is embedded as it arrives.
OfflineDiarizerConfig oneWindowBatchConfig() {
    OfflineDiarizerConfig c = offlinetest::smallConfig();
    c.embedding.batchSize = 1;
    return c;
}

// Windows whose first sample is positive have local speaker 0 in every frame.
void speakerWhenLoud(const float* window, std::size_t, float* scores) {
    for (std::size_t f = 0; f < 10; ++f) scores[f * 7 + (window[0] > 0 ? 1 : 0)] = 5.0f;
}

// Pipeline fixture on scripted models held in a shelf, with call records for segmentation,
// embedding and PLDA shared with the scripts.
class ScriptedPipeline : public ::testing::Test {
protected:
    ModelShelf shelf;
    std::shared_ptr<Calls> segmentationCalls = std::make_shared<Calls>();
    std::shared_ptr<Calls> embeddingCalls = std::make_shared<Calls>();
    std::shared_ptr<Calls> pldaCalls = std::make_shared<Calls>();
    testsupport::LogCapture log;

    // Assembles a model set directly, without any download. Fbank and PLDA pass their input
    // through, psi is all ones, and the 0.5 s compilation time reappears in the result's timings.
    OfflineDiarizerModels models(ml::SubstituteModel segmentation, ml::SubstituteModel embedding) {
        OfflineDiarizerModels m;
        m.segmentationModel = shelf.load("Segmentation", std::move(segmentation));
        m.fbankModel = shelf.load("FBank", offlinetest::passThroughFbank(100, std::make_shared<Calls>()));
        m.embeddingModel = shelf.load("Embedding", std::move(embedding));
        m.pldaRhoModel = shelf.load("PldaRho", offlinetest::passThroughPlda(pldaCalls));
        m.pldaPsi.assign(128, 1.0);
        m.compilationDuration = 0.5;
        return m;
    }
    // beforeEach receives the zero-based number of each segmentation call and may block or throw
    // before the script runs. The counter lives in a shared_ptr so that every copy of the model
    // shares it.
    ml::SubstituteModel segmentation(std::function<void(std::size_t call)> beforeEach = {}) {
        offlinetest::SegmentationScript script;
        script.write = speakerWhenLoud;
        auto m = offlinetest::scriptedSegmentation(script, segmentationCalls);
        if (beforeEach) {
            auto inner = m.predict;
            auto counter = std::make_shared<std::atomic<std::size_t>>(0);
            m.predict = [inner, beforeEach, counter](const ml::FeatureProvider& in, const ml::StateBuffers* s) {
                beforeEach(counter->fetch_add(1));
                return inner(in, s);
            };
        }
        return m;
    }
    // onWindow runs before each embedding call whose first fbank value is non-zero. Calls on zero
    // input count as warm-ups and are skipped.
    ml::SubstituteModel embedding(std::function<void()> onWindow = {}) {
        auto m = offlinetest::passThroughEmbedding(10, embeddingCalls);
        if (onWindow) {
            auto inner = m.predict;
            m.predict = [inner, onWindow](const ml::FeatureProvider& in, const ml::StateBuffers* s) {
                auto f = in.featureValue("fbank_features")->multiArrayValue()->convertedTo(ml::MultiArrayDataType::float32);
                if (f.data<float>()[0] != 0) onWindow();  // not a warm-up
                return inner(in, s);
            };
        }
        return m;
    }
    // Windows of speech (first sample 1) for `seconds`.
    static std::vector<float> speech(int seconds) { return std::vector<float>(static_cast<std::size_t>(seconds) * 100, 1.0f); }
    // Real (non-warm-up) embedding model runs.
    std::size_t embeddingRuns() const {
        // Counts recorded inputs whose first value is non-zero. It takes the record's mutex
        // because the embedding stage records from its own thread.
        std::size_t n = 0;
        std::lock_guard lock(embeddingCalls->mutex);
        for (const auto& i : embeddingCalls->inputs) n += i[0] != 0 ? 1 : 0;
        return n;
    }
};

// The hook makes segmentation call 2 wait up to 20 s for the first real embedding run. If
// embedding only began after segmentation finished, the wait would time out and set waitedInVain,
// though the run would still complete. Progress arrives once per window, with the final total of
// 35 known from the first report.
TEST_F(ScriptedPipeline, EmbeddingStartsOnTheFirstWindowWhileSegmentationGoesOn) {
    // The second segmentation batch waits until the embedding model has seen a window.
    std::mutex mutex;
    std::condition_variable cv;
    bool embedded = false;
    std::atomic<bool> waitedInVain{false};
    auto seg = segmentation([&](std::size_t call) {
        if (call != 2) return;  // 0: warm-up, 1: windows 1-32, 2: windows 33-35
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return embedded; })) waitedInVain = true;
    });
    auto emb = embedding([&] {
        std::lock_guard lock(mutex);
        embedded = true;
        cv.notify_all();
    });
    OfflineDiarizerManager manager(oneWindowBatchConfig());
    manager.initialize(models(std::move(seg), std::move(emb)));
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto result = manager.process(speech(7), [&](std::int64_t done, std::int64_t estimate) {
        progress.emplace_back(done, estimate);
    });
    EXPECT_FALSE(waitedInVain) << "embedding extraction waited for the whole segmentation";
    EXPECT_FALSE(log.contains("prewarmed")) << "models handed over are not warmed up";
    ASSERT_EQ(progress.size(), 35u);
    EXPECT_EQ(progress.front(), (std::pair<std::int64_t, std::int64_t>{1, 35}));
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{35, 35}));
    EXPECT_EQ(embeddingRuns(), 35u);
    ASSERT_TRUE(result.timings);
    // Sample input involves no audio loading, and the compile time is the one handed over with the
    // models.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.5);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
    // Chunk embeddings stay absent unless exposeChunkEmbeddings is set.
    EXPECT_FALSE(result.chunkEmbeddings);
    ASSERT_FALSE(result.segments.empty());
    EXPECT_EQ(result.segments.front().speakerId, "S1");
    EXPECT_NEAR(result.segments.front().startTimeSeconds, 0.0, 1e-6);
    EXPECT_NEAR(result.segments.back().endTimeSeconds, 7.8, 1e-4);
    EXPECT_TRUE(log.contains("Segmentation completed in "));
}

// Segmentation call 2 throws after call 1 has sent 32 windows. Embedding is slowed to 2 ms per
// window, yet all 32 are embedded before the original exception, with its type and message,
// reaches the caller.
TEST_F(ScriptedPipeline, ASegmentationFailureArrivesAfterTheBufferedWindowsWereTaken) {
    auto seg = segmentation([&](std::size_t call) {
        if (call == 2) throw std::runtime_error("segmentation failed at window 33");
    });
    auto emb = embedding([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    OfflineDiarizerManager manager(oneWindowBatchConfig());
    manager.initialize(models(std::move(seg), std::move(emb)));
    try {
        manager.process(speech(7));
        ADD_FAILURE() << "the segmentation error must reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "segmentation failed at window 33");
    }
    EXPECT_EQ(embeddingRuns(), 32u) << "the 32 windows sent before the failure are all taken";
}

// Embedding throws on its first window while each segmentation call takes 30 ms. process()
// rethrows only after all three segmentation calls have finished.
TEST_F(ScriptedPipeline, AnEmbeddingFailureWaitsForSegmentationToFinish) {
    std::atomic<int> segmentationDone{0};
    auto seg = segmentation([&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        segmentationDone.fetch_add(1);
    });
    auto emb = embedding([] { throw std::runtime_error("embedding failed"); });
    OfflineDiarizerManager manager(oneWindowBatchConfig());
    manager.initialize(models(std::move(seg), std::move(emb)));
    try {
        manager.process(speech(7));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "embedding failed");
    }
    EXPECT_EQ(segmentationDone.load(), 3) << "the caller returned while segmentation was still running";
}

// One manager, with chunk embeddings exposed and an export path set, serves several runs. Its
// models are then copied into managers with an unwritable path and with an invalid threshold.
TEST_F(ScriptedPipeline, SilenceInvalidSettingsExportAndChunkEmbeddings) {
    OfflineDiarizerConfig config = oneWindowBatchConfig();
    config.exposeChunkEmbeddings = true;
    const fs::path exportPath = fs::temp_directory_path() / "offline-export.json";
    config.export_.embeddingsPath = exportPath.string();
    OfflineDiarizerManager manager(config);
    manager.initialize(models(segmentation(), embedding()));

    // Silence: no speaker anywhere.
    try {
        // 300 zero samples contain no speech and throw noSpeechDetected.
        manager.process(std::vector<float>(300, 0.0f));
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), Kind::noSpeechDetected);
    }

    auto result = manager.process(speech(3));
    ASSERT_TRUE(result.chunkEmbeddings);
    // Three seconds of speech yield 15 chunk embeddings, all exported to the file; the first is in
    // cluster 0 and labelled S1.
    EXPECT_EQ(result.chunkEmbeddings->size(), 15u);
    EXPECT_EQ(result.chunkEmbeddings->front().speakerId, "S1");
    auto doc = nlohmann::json::parse(testsupport::readFile(exportPath));
    EXPECT_EQ(doc.size(), 15u);
    EXPECT_EQ(doc[0]["cluster"], 0);
    EXPECT_TRUE(log.contains("Exported 15 embeddings to " + exportPath.string()));
    fs::remove(exportPath);

    // An unwritable export location fails the run.
    config.export_.embeddingsPath = (fs::temp_directory_path() / "no-such-folder" / "e.json").string();
    OfflineDiarizerManager unwritable(config);
    unwritable.initialize(*manager.models());
    // The missing folder's filesystem_error reaches the caller unchanged.
    EXPECT_THROW(unwritable.process(speech(3)), fs::filesystem_error);

    // Settings are checked before any model runs.
    OfflineDiarizerConfig bad = oneWindowBatchConfig();
    bad.clustering.threshold = 0;
    OfflineDiarizerManager invalid(bad);
    invalid.initialize(*manager.models());
    const std::size_t before = segmentationCalls->count();
    try {
        invalid.process(speech(3));
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
    }
    // The segmentation call count is unchanged, so validation ran before any model did.
    EXPECT_EQ(segmentationCalls->count(), before);
}

// process(path) reads the WAV through a temporary sample file in the home's tmp folder whose name
// starts with sonorin-streaming-. leftovers() counts such files after a successful run and after a
// silent file throws, and none may remain either time. File input shows a non-zero loading time.
TEST_F(ScriptedPipeline, FilesGoThroughATemporarySampleFileThatIsAlwaysRemoved) {
    testsupport::TempHome home;
    OfflineDiarizerManager manager(oneWindowBatchConfig());
    manager.initialize(models(segmentation(), embedding()));
    const fs::path wav = testsupport::writeWavFile(home.path() / "talk.wav", speech(3), 100, 1,
                                                   testsupport::WavFormat::f32);
    auto leftovers = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(home.tmp()))
            n += e.path().filename().string().rfind("sonorin-streaming-", 0) == 0 ? 1 : 0;
        return n;
    };
    auto result = manager.process(wav);
    EXPECT_FALSE(result.segments.empty());
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_EQ(leftovers(), 0u);
    const fs::path quiet = testsupport::writeWavFile(home.path() / "quiet.wav", std::vector<float>(300, 0.0f), 100, 1,
                                                     testsupport::WavFormat::f32);
    EXPECT_THROW(manager.process(quiet), OfflineDiarizationError);
    EXPECT_EQ(leftovers(), 0u);
}

// Tone conversations through models downloaded from the loopback hub ----------------------

class ToneConversations : public sonorintest::HubTest {
protected:
    void SetUp() override {
        const auto files = offlinetest::offlineRepository("offline-tone", std::vector<float>(128, 4.0f));
        sonorintest::serveRepository(server, "Tarnwick/speaker-diarization-coreml", files);
    }
    ScopedSubstituteModel seg{"offline-tone-seg", testsupport::offlineSegmentationSubstitute("log_probs")};
    ScopedSubstituteModel fbank{"offline-tone-fbank", testsupport::offlineFbankSubstitute()};
    ScopedSubstituteModel emb{"offline-tone-emb", testsupport::offlineEmbeddingSubstitute()};
    ScopedSubstituteModel plda{"offline-tone-plda", testsupport::offlinePldaSubstitute()};

    DiarizationResult diarize(OfflineDiarizerConfig config, const std::vector<testsupport::ScriptTurn>& script,
                              double seconds) {
        OfflineDiarizerManager manager(config);
        manager.prepareModels(modelsDirectory());
        // A little noise, as any recording has: no two embeddings come out bit-identical.
        std::vector<float> audio = testsupport::renderConversation(script, seconds, 16000.0);
        // The fixed seed 3 makes the noise, and so the result, the same on every run.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        for (auto& v : audio) v += noise(random);
        return manager.process(audio);
    }
};

// Each scripted turn becomes a reference segment labelled ref plus its speaker number.
std::vector<DERSpeakerSegment> reference(const std::vector<testsupport::ScriptTurn>& script) {
    std::vector<DERSpeakerSegment> ref;
    for (const auto& t : script) ref.push_back({"ref" + std::to_string(t.speaker), t.start, t.end});
    return ref;
}

// Hypothesis segments keep the diarizer's speaker ids and times.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& r) {
    std::vector<DERSpeakerSegment> hyp;
    for (const auto& s : r.segments) hyp.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return hyp;
}

// Non-exclusive segments are scored against the script. The error rate must stay within 5% and is
// reported with its miss, false alarm and confusion parts. Exactly four speakers must appear, both
// in the segments and in the speaker database. RecordProperty adds the rate to the test report.
TEST_F(ToneConversations, TheStandardConversationScoresWithinFivePercent) {
    const auto& script = testsupport::standardConversation();
    OfflineDiarizerConfig config;
    config.postProcessing.exclusiveSegments = false;
    auto result = diarize(config, script, testsupport::standardConversationSeconds());
    auto der = DiarizationDER::compute(reference(script), hypothesis(result), 0.01, 0.5);
    RecordProperty("der_percent", std::to_string(100 * der.der));
    EXPECT_LE(der.der, 0.05) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion "
                             << der.confusion;
    std::set<std::string> speakers;
    for (const auto& s : result.segments) speakers.insert(s.speakerId);
    EXPECT_EQ(speakers.size(), 4u);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 4u);
}

// The script has three speakers, two of whom return. Free clustering finds three, and
// withSpeakers(2) limits the result to two ids.
TEST_F(ToneConversations, AnExactSpeakerCountIsHonoured) {
    const std::vector<testsupport::ScriptTurn> script{{0, 0.5, 12.0}, {1, 12.5, 24.0}, {2, 24.5, 36.0},
                                                      {0, 36.5, 44.0}, {1, 44.5, 50.0}};
    auto free = diarize({}, script, 52.0);
    std::set<std::string> found;
    for (const auto& s : free.segments) found.insert(s.speakerId);
    EXPECT_EQ(found.size(), 3u);
    auto forced = diarize(OfflineDiarizerConfig{}.withSpeakers(2), script, 52.0);
    std::set<std::string> two;
    for (const auto& s : forced.segments) two.insert(s.speakerId);
    EXPECT_EQ(two.size(), 2u);
}

}  // namespace
}  // namespace sonorin
