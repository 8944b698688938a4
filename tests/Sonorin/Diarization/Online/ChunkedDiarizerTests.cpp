/*
 * Exercises the online diarization path piece by piece and end to end. Recording models capture
 * every input array. This lets tests check how SegmentationProcessor pads, truncates and decodes
 * powerset classes, and how EmbeddingExtractor packs waveforms and masks into its three-row
 * inputs. DiarizerModels is checked for download, folder recovery, offline refusal and
 * compute-unit choice, using a local test hub and a temporary home. DiarizerManager runs complete
 * diarizations that are scored with DiarizationDER against rendered scripted conversations, and
 * its window and overlap settings must either cover every sample or throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "Sonorin/Diarization/Online/ChunkedModels.h"
#include "Sonorin/Diarization/Online/DiarizationDER.h"
#include "Sonorin/Diarization/Online/DiarizerManager.h"
#include "Sonorin/Shared/DiarizerError.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "tests/Support/DiarizationFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// Reference segments label each script turn "S" followed by its speaker number. DER matches labels
// by assignment, so these labels need not equal the diarizer's ids.
std::vector<DERSpeakerSegment> reference(const std::vector<testsupport::ScriptTurn>& turns) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& t : turns) out.push_back({"S" + std::to_string(t.speaker), t.start, t.end});
    return out;
}

// Hypothesis segments keep the diarizer's own speaker ids and times.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& r) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& s : r.segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return out;
}

// A model that records its inputs and answers with fixed outputs.
struct Recorder {
    // calls is atomic, so it can be read without the lock; inputs is only appended while mutex is
    // held.
    std::atomic<int> calls{0};
    std::vector<ml::MultiArray> inputs;
    std::mutex mutex;
};

// Builds a segmentation model with a 1×1×160000 audio input that records each input. It answers
// with one frame per entry of classes, each a one-hot row of 7 scores at that class. With
// withSegments false the output is named "other", which lets a test trigger the missing-segments
// error.
ml::SubstituteModel recordingSegmentation(std::shared_ptr<Recorder> rec, std::vector<int> classes,
                                          bool withSegments = true) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("audio", {1, 1, 160000})};
    m.description.outputs = {ml::multiArrayFeature(withSegments ? "segments" : "other",
                                                   {1, static_cast<std::int64_t>(classes.size()), 7})};
    m.predict = [rec, classes, withSegments](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        {
            std::lock_guard lock(rec->mutex);
            rec->inputs.push_back(in.featureValue("audio")->multiArrayValue()->clone());
        }
        rec->calls++;
        ml::MultiArray out({1, classes.size(), 7}, ml::MultiArrayDataType::float32);
        out.fill(0);
        for (std::size_t f = 0; f < classes.size(); ++f) out.setValue({0, f, static_cast<std::size_t>(classes[f])}, 1.0);
        return ml::FeatureMap{{withSegments ? "segments" : "other", ml::FeatureValue(out)}};
    };
    return m;
}

// Builds an embedding model with a 3×160000 waveform input and a 3×frames mask input. Each call
// appends the waveform and then the mask, so call k stores its waveform at index 2k and its mask
// at 2k + 1. The answer is three 256-value rows, all zero except element 0 of row 0.
ml::SubstituteModel recordingEmbedding(std::shared_ptr<Recorder> rec, std::size_t frames) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("waveform", {3, 160000}),
                            ml::multiArrayFeature("mask", {3, static_cast<std::int64_t>(frames)})};
    m.description.outputs = {ml::multiArrayFeature("embedding", {3, 256})};
    m.predict = [rec](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        {
            std::lock_guard lock(rec->mutex);
            rec->inputs.push_back(in.featureValue("waveform")->multiArrayValue()->clone());
            rec->inputs.push_back(in.featureValue("mask")->multiArrayValue()->clone());
        }
        rec->calls++;
        ml::MultiArray out({3, 256}, ml::MultiArrayDataType::float32);
        out.fill(0);
        out.setValue({0, 0}, 1.0);
        return ml::FeatureMap{{"embedding", ml::FeatureValue(out)}};
    };
    return m;
}

// Writes a model folder named after the registered model under root and loads it.
std::shared_ptr<ml::Model> loadSubstitute(const fs::path& root, const std::string& name) {
    return ml::Model::load(testsupport::writeSubstituteModel(root / (name + ".mlmodelc"), name));
}

// Registers the "diar-seg" and "diar-emb" models for each test's lifetime. models() writes both
// into the temporary home and loads them with no third model.
struct ChunkedFixture : ::testing::Test {
    testsupport::TempHome home;
    testsupport::ScopedSubstituteModel seg{"diar-seg", testsupport::diarSegmentationSubstitute()};
    testsupport::ScopedSubstituteModel emb{"diar-emb", testsupport::diarEmbeddingSubstitute()};

    DiarizerModels models() {
        fs::path dir = home.path() / "local";
        return DiarizerModels::load(testsupport::writeSubstituteModel(dir / "seg.mlmodelc", "diar-seg"),
                                    testsupport::writeSubstituteModel(dir / "emb.mlmodelc", "diar-emb"),
                                    std::nullopt);
    }
};

}  // namespace

TEST(SegmentationProcessor, PowersetDecoding) {
    auto row = [](int cls, float value = 1.0f) {
        std::vector<float> s(7, 0.0f);
        s[static_cast<std::size_t>(cls)] = value;
        return s;
    };
    std::vector<float> tie{0, 0.5f, 0.5f, 0, 0, 0, 0};
    // Each row holds 7 class scores, and the highest picks a class that decodes to three speaker
    // columns. Class 0 is no speaker, classes 1 to 3 are a single speaker, 4 is speakers 0 and 1,
    // 5 is speakers 0 and 2, and 6 is speakers 1 and 2. The tie between classes 1 and 2 decodes as
    // class 1, so the first maximum wins.
    auto out = SegmentationProcessor::powersetConversion({{row(5), row(0), tie, row(4), row(6), row(3)}});
    ASSERT_EQ(out.size(), 1u);
    const std::vector<std::vector<float>> expected{{1, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {0, 0, 1}};
    EXPECT_EQ(out[0], expected);
}

TEST(SegmentationProcessor, PadsTruncatesAndNeedsSegments) {
    testsupport::TempHome home;
    auto rec = std::make_shared<Recorder>();
    testsupport::ScopedSubstituteModel good("rec-seg", recordingSegmentation(rec, {1, 2}));
    testsupport::ScopedSubstituteModel bad("rec-seg-bad", recordingSegmentation(rec, {1}, false));
    auto model = loadSubstitute(home.path(), "rec-seg");
    SegmentationProcessor p;
    std::vector<float> shortSlice(50000, 0.5f), longSlice(200000, 0.25f);
    // The 50000-sample slice is padded to the 160000-sample window: recorded sample 49999 is 0.5,
    // and samples from 50000 onward are 0.
    auto [segments, provider] = p.getSegments(shortSlice, *model, 160000);
    EXPECT_EQ(segments[0], (std::vector<std::vector<float>>{{1, 0, 0}, {0, 1, 0}}));
    // The 200000-sample slice is cut to its first 160000 samples, so the last recorded sample is
    // still 0.25.
    p.getSegments(longSlice, *model, 160000);
    ASSERT_EQ(rec->inputs.size(), 2u);
    EXPECT_EQ(rec->inputs[0].value(49999), 0.5);
    EXPECT_EQ(rec->inputs[0].value(50000), 0.0);
    EXPECT_EQ(rec->inputs[0].value(159999), 0.0);
    EXPECT_EQ(rec->inputs[1].value(159999), 0.25);
    // Both recording models share rec. The bad one lacks the "segments" output, and its error text
    // is the processing-failed prefix plus the detail.
    auto badModel = loadSubstitute(home.path(), "rec-seg-bad");
    try {
        p.getSegments(shortSlice, *badModel, 160000);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_STREQ(e.what(), "Processing failed: Missing segments output from segmentation model");
    }
}

TEST(EmbeddingExtractor, ThresholdsAndRepetition) {
    testsupport::TempHome home;
    auto rec = std::make_shared<Recorder>();
    testsupport::ScopedSubstituteModel m("rec-emb", recordingEmbedding(rec, 589));
    EmbeddingExtractor extractor(loadSubstitute(home.path(), "rec-emb"));
    std::vector<float> audio(80000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i) / 80000.0f;

    // No masks give no embeddings. Masks that sum to zero give zero rows of 256 values without any
    // model call, as calls staying 0 shows.
    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10).empty());
    auto zeros = extractor.getEmbeddings(audio, {std::vector<float>(589, 0.0f), std::vector<float>(589, 0.0f)}, 10);
    EXPECT_EQ(zeros, (std::vector<std::vector<float>>(2, std::vector<float>(256, 0.0f))));
    EXPECT_EQ(rec->calls.load(), 0);

    std::vector<float> mask(589, 0.0f);
    for (std::size_t k = 0; k < 10; ++k) mask[k * 50] = 1.0f;  // sums to exactly the threshold
    mask[1] = 0;
    // A mask that sums exactly to the threshold of 10 is accepted, so the model runs once and its
    // row 0 comes back.
    auto got = extractor.getEmbeddings(audio, {mask}, 10);
    ASSERT_EQ(rec->calls.load(), 1);
    EXPECT_EQ(got[0][0], 1.0f);
    const auto& wave = rec->inputs[0];
    const auto& maskIn = rec->inputs[1];
    // V = (589 × 80000 + 80000) / 160000 = 295: mask row 0 repeats mask[0..294].
    for (std::size_t k : {0u, 50u, 250u, 294u, 295u, 345u, 588u})
        EXPECT_EQ(maskIn.value({0, k}), mask[k % 295]) << k;
    // Mask rows beyond the number of masks given stay zero.
    EXPECT_EQ(maskIn.value({1, 0}), 0.0);
    // Waveform row 0 holds the 80000 samples twice; rows 1 and 2 stay zero.
    EXPECT_EQ(wave.value({0, 80000}), audio[0]);
    EXPECT_EQ(wave.value({0, 159999}), audio[79999]);
    EXPECT_EQ(wave.value({1, 5}), 0.0);

    // 100 samples: V = 0 and the mask row stays zero.
    extractor.getEmbeddings(std::vector<float>(100, 0.1f), {std::vector<float>(589, 1.0f)}, 10);
    // The second model call stored its waveform at index 2 and its mask at index 3.
    const auto& tinyMask = rec->inputs[3];
    double sum = 0;
    for (std::size_t k = 0; k < 589; ++k) sum += tinyMask.value({0, k});
    EXPECT_EQ(sum, 0.0);
    // Long audio: rows 1 and 2 carry the rest, no repetition.
    std::vector<float> longAudio(400000, 0.0f);
    // 400000 samples spill into rows 1 and 2. Row 1 starts at sample 160000, and row 2 ends with
    // sample 399999 at column 79999, so row 2 begins at sample 320000.
    longAudio[160000] = 0.75f;
    longAudio[399999] = -0.5f;
    extractor.getEmbeddings(longAudio, {std::vector<float>(589, 1.0f)}, 10);
    EXPECT_EQ(rec->inputs[4].value({1, 0}), 0.75);
    EXPECT_EQ(rec->inputs[4].value({2, 79999}), -0.5);
    // With audio filling the window, the full mask is copied once and its last frame is still 1.
    EXPECT_EQ(rec->inputs[5].value({0, 588}), 1.0);
}

class DiarizerModelSets : public sonorintest::HubTest {};

// HubTest provides the local server and temporary home. The served repository holds both compiled
// model folders, and CI is unset so the default configuration uses all compute units.
TEST_F(DiarizerModelSets, DownloadsLoadsAndRecoversThroughTheHub) {
    testsupport::ScopedSubstituteModel seg("diar-seg", testsupport::diarSegmentationSubstitute());
    testsupport::ScopedSubstituteModel emb("diar-emb", testsupport::diarEmbeddingSubstitute());
    auto files = sonorintest::compiledModelFiles("pyannote_segmentation.mlmodelc", "diar-seg");
    auto more = sonorintest::compiledModelFiles("wespeaker_v2.mlmodelc", "diar-emb");
    files.insert(files.end(), more.begin(), more.end());
    sonorintest::serveRepository(server, "Tarnwick/speaker-diarization-coreml", files);
    home.setEnv("CI", std::nullopt);

    // The default model directory sits under the data home.
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), home.dataHome() / "Sonorin/Models/speaker-diarization");
    testsupport::LogCapture log;
    auto models = DiarizerModels::download();
    // download fetches into the default directory and loads the segmentation model with all
    // compute units. The first message logged under the DiarizerModels category is the check
    // notice.
    EXPECT_TRUE(fs::exists(DiarizerModels::defaultModelsDirectory() / "wespeaker_v2.mlmodelc/coremldata.bin"));
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_GE(models.compilationDuration, 0);
    EXPECT_EQ(log.messages("DiarizerModels").front(), "Checking for diarizer models...");

    // A folder of another name counts only through its parent.
    auto other = DiarizerModels::download(home.path() / "elsewhere" / "mine");
    // Given elsewhere/mine, the models land in elsewhere/speaker-diarization.
    EXPECT_TRUE(fs::exists(home.path() / "elsewhere" / "speaker-diarization" / "pyannote_segmentation.mlmodelc"));

    // A model folder without "coremldata.bin" is deleted and fetched once more.
    fs::remove(DiarizerModels::defaultModelsDirectory() / "pyannote_segmentation.mlmodelc/coremldata.bin");
    // With coremldata.bin removed, the first load fails and is logged; the folder is then fetched
    // again and the load succeeds.
    auto recovered = DiarizerModels::download();
    EXPECT_TRUE(recovered.segmentationModel);
    EXPECT_TRUE(log.contains("First load failed: "));

    // Offline with the models missing: the offline error, nothing fetched.
    fs::remove_all(DiarizerModels::defaultModelsDirectory());
    DownloadUtils::setEnforceOffline(true);
    // The request count taken before the call shows that offline mode sends nothing to the server.
    // Offline enforcement is switched off afterwards so it does not carry into later tests.
    auto before = server.requests().size();
    EXPECT_THROW(DiarizerModels::download(), DownloadUtils::OfflineError);
    EXPECT_EQ(server.requests().size(), before);
    DownloadUtils::setEnforceOffline(false);
}

TEST(DiarizerModelsConfiguration, CIAndLocalLoads) {
    testsupport::TempHome home;
    // Setting CI, even to an empty string, selects cpuAndNeuralEngine with low-precision GPU
    // accumulation; unsetting it restores all compute units.
    home.setEnv("CI", "");
    auto ci = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(ci.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(ci.allowLowPrecisionAccumulationOnGPU);
    home.setEnv("CI", std::nullopt);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);

    testsupport::ScopedSubstituteModel seg("diar-seg", testsupport::diarSegmentationSubstitute());
    auto segFolder = testsupport::writeSubstituteModel(home.path() / "s.mlmodelc", "diar-seg");
    // Loading throws ModelError when the embedding folder is missing and when it has no compiled
    // data.
    EXPECT_THROW(DiarizerModels::load(segFolder, home.path() / "missing.mlmodelc", std::nullopt), ml::ModelError);
    auto noData = testsupport::writeCorruptModel(home.path() / "e.mlmodelc", testsupport::ModelDamage::noCompiledData);
    EXPECT_THROW(DiarizerModels::load(segFolder, noData, std::nullopt), ml::ModelError);
}

using ChunkedDiarizer = ChunkedFixture;

TEST_F(ChunkedDiarizer, AConversationScoresWithinFivePercent) {
    DiarizerManager manager;
    // Diarizing before initialize throws DiarizerError.
    EXPECT_THROW(manager.performCompleteDiarization(std::vector<float>(16000, 0.1f)), DiarizerError);
    manager.initialize(models());
    const auto& script = testsupport::standardConversation();
    auto audio = testsupport::renderConversation(script, testsupport::standardConversationSeconds(), 16000);
    auto result = manager.performCompleteDiarization(audio);
    // DER is computed with 0.01 s frames and a 0.5 s collar and must stay at or below 5 %.
    auto der = DiarizationDER::compute(reference(script), hypothesis(result), 0.01, 0.5);
    EXPECT_LE(der.der, 0.05) << "miss " << der.miss << " fa " << der.falseAlarm << " conf " << der.confusion;
    EXPECT_EQ(manager.speakerManager.speakerCount(), 4u);
    // Without debugMode, neither timings nor the speaker database are returned.
    EXPECT_FALSE(result.timings);
    EXPECT_FALSE(result.speakerDatabase);
    for (std::size_t i = 1; i < result.segments.size(); ++i) {
        const auto& a = result.segments[i - 1];
        const auto& b = result.segments[i];
        // Segments must be ordered by start time only within the same 10-second block, floor(start
        // / 10).
        if (std::floor(a.startTimeSeconds / 10) == std::floor(b.startTimeSeconds / 10)) {
            EXPECT_LE(a.startTimeSeconds, b.startTimeSeconds);
        }
    }

    // The database persists: a second call labels the same voices with the same ids.
    auto again = manager.performCompleteDiarization(
        std::span<const float>(audio).subspan(0, 20 * 16000), 16000, 0);
    // The first result serves as the reference for the second. mapping goes from hypothesis ids to
    // reference ids, so equal pairs mean each voice kept its id.
    auto first = DiarizationDER::compute(hypothesis(result), hypothesis(again), 0.01, 0.5);
    for (const auto& [h, r] : first.mapping) EXPECT_EQ(h, r);
    EXPECT_EQ(manager.speakerManager.speakerCount(), 4u);
}

TEST_F(ChunkedDiarizer, OtherRatesAreConvertedAndLongWindowsSeeEverySample) {
    const std::vector<testsupport::ScriptTurn> script{{0, 0.5, 8.0}, {1, 12.0, 19.5}, {0, 21.0, 29.0}};
    // 48 kHz input is diarized on the 16 kHz time line.
    {
        DiarizerManager manager;
        manager.initialize(models());
        auto audio = testsupport::renderConversation(script, 30, 48000);
        // 48 kHz audio is passed with its rate, while the reference script stays in seconds.
        auto result = manager.performCompleteDiarization(audio, 48000, 0);
        EXPECT_LE(DiarizationDER::compute(reference(script), hypothesis(result), 0.01, 0.5).der, 0.05);
    }
    // A 20-second window is cut at the model's 160000 samples, so the second speaker at
    // 12 s, past the model's window, is still heard.
    {
        DiarizerConfig config;
        // A chunkDuration of 20 exceeds the model's 160000-sample window.
        config.chunkDuration = 20;
        DiarizerManager manager(config);
        manager.initialize(models());
        auto audio = testsupport::renderConversation(script, 30, 16000);
        auto result = manager.performCompleteDiarization(audio);
        EXPECT_LE(DiarizationDER::compute(reference(script), hypothesis(result), 0.01, 0.5).der, 0.05);
        // Both script speakers are found.
        EXPECT_EQ(manager.speakerManager.speakerCount(), 2u);
    }
}

TEST_F(ChunkedDiarizer, WindowsOffsetsAndDebugOutput) {
    auto rec = std::make_shared<Recorder>();
    // Every segmentation frame is class 0, so no speech is reported and no speakers are created.
    testsupport::ScopedSubstituteModel segRec("rec-seg", recordingSegmentation(rec, std::vector<int>(589, 0)));
    fs::path dir = home.path() / "rec";
    auto setModels = DiarizerModels::load(testsupport::writeSubstituteModel(dir / "s.mlmodelc", "rec-seg"),
                                          testsupport::writeSubstituteModel(dir / "e.mlmodelc", "diar-emb"),
                                          std::nullopt);
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager manager(config);
    // Both speaker thresholds scale the default clustering threshold of 0.7, one by 1.2 and the
    // other by 0.8.
    EXPECT_FLOAT_EQ(manager.speakerManager.speakerThreshold, 0.7f * 1.2f);
    EXPECT_FLOAT_EQ(manager.speakerManager.embeddingThreshold, 0.7f * 0.8f);
    manager.initialize(setModels);
    std::vector<float> audio(25 * 16000, 0.2f);
    // The audio is 25 s long with a marker at sample 320000. Default 10 s windows start at 0,
    // 160000 and 320000. The third recorded window therefore begins with the marker and holds
    // 80000 real samples before zero padding.
    audio[320000] = 0.9f;
    auto result = manager.performCompleteDiarization(audio, 16000, 5.0);
    ASSERT_EQ(rec->inputs.size(), 3u);
    EXPECT_EQ(rec->inputs[2].value(0), 0.9f);
    EXPECT_EQ(rec->inputs[2].value(80000), 0.0);
    ASSERT_TRUE(result.timings);
    // debugMode returns timings that carry the models' compilation duration, plus a speaker
    // database that is empty because no speech was found.
    EXPECT_EQ(result.timings->modelCompilationSeconds, setModels.compilationDuration);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_TRUE(result.speakerDatabase->empty());

    // Empty audio still returns debug timings, with zero segmentation time.
    auto empty = manager.performCompleteDiarization(std::vector<float>{});
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.timings->segmentationSeconds, 0);

    // After cleanup the manager is unavailable, and both diarization and embedding extraction
    // throw.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.performCompleteDiarization(audio), DiarizerError);
    EXPECT_THROW(manager.extractSpeakerEmbedding(audio), DiarizerError);
}

// Each window the segmentation model sees is recorded; the audio holds its own sample
// numbers (plus one, so that padding stays apart), so the recorded windows tell exactly
// which samples were seen.
TEST_F(ChunkedDiarizer, EveryWindowAndOverlapSeesEverySampleOrThrows) {
    auto rec = std::make_shared<Recorder>();
    testsupport::ScopedSubstituteModel segRec("cover-seg", recordingSegmentation(rec, std::vector<int>(589, 0)));
    fs::path dir = home.path() / "cover";
    auto setModels = DiarizerModels::load(testsupport::writeSubstituteModel(dir / "s.mlmodelc", "cover-seg"),
                                          testsupport::writeSubstituteModel(dir / "e.mlmodelc", "diar-emb"),
                                          std::nullopt);
    // The audio runs 27 s plus 123 samples, so a window start landing exactly on 27 s still has
    // audio to see. The 4-window case relies on this: a 12 s window with 3 s overlap fits starts
    // at 0, 9, 18 and 27 s. The 28-window case relies on it too.
    const std::size_t total = 27 * 16000 + 123;
    std::vector<float> audio(total);
    for (std::size_t i = 0; i < total; ++i) audio[i] = static_cast<float>(i + 1);

    struct Case {
        double window, overlap;
        std::size_t windows;  // 0: the settings leave no step and the call throws
    };
    const Case cases[] = {
        {10, 0, 3}, {5, 0, 6},   {10, 5, 6},  {20, 10, 3}, {15, 10, 6}, {30, 12, 3},
        {20, 0, 3}, {12, 3, 4},  {4, 3, 28},  {10, -2, 3}, {3, 4, 0},   {10, 10, 0},
        {20, 20, 0}, {0, 0, 0},  {0.4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " s window, " << c.overlap << " s overlap");
        DiarizerConfig config;
        config.chunkDuration = c.window;
        config.chunkOverlap = c.overlap;
        DiarizerManager manager(config);
        manager.initialize(setModels);
        rec->inputs.clear();
        // Settings that throw must do so before any window reaches the model, and with kind
        // processingFailed.
        if (c.windows == 0) {
            try {
                manager.performCompleteDiarization(audio);
                ADD_FAILURE() << "no error";
            } catch (const DiarizerError& e) {
                EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            }
            EXPECT_TRUE(rec->inputs.empty());
            continue;
        }
        manager.performCompleteDiarization(audio);
        EXPECT_EQ(rec->inputs.size(), c.windows);
        std::vector<bool> seen(total, false);
        for (const auto& input : rec->inputs) {
            // Every recorded window has exactly the model's sample count, whatever the configured
            // duration.
            ASSERT_EQ(input.count(), DiarizerManager::modelWindowSamples);
            for (std::size_t k = 0; k < input.count(); ++k) {
                // Floats hold integers up to 2^24 exactly, so each value casts back to its sample
                // number plus one. Zeros are padding and are skipped.
                auto v = static_cast<std::size_t>(input.value(k));
                if (v > 0) seen[v - 1] = true;
            }
        }
        // No sample may be left unseen.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    }
}

TEST_F(ChunkedDiarizer, BadAudioAndSingleSpeakerEmbeddings) {
    DiarizerManager manager;
    manager.initialize(models());
    // Silence, NaN-holding and too-short audio give no speakers and never throw.
    std::vector<float> nanAudio(32000, NAN);
    // Each of these inputs yields no segments, and afterwards the speaker count is still 0.
    for (const auto& audio : {std::vector<float>(32000, 0.0f), nanAudio, std::vector<float>(15999, 0.0f)}) {
        auto r = manager.performCompleteDiarization(audio);
        EXPECT_TRUE(r.segments.empty());
    }
    EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);
    // NaN audio fails validation, even though diarizing it did not throw.
    EXPECT_FALSE(manager.validateAudio(nanAudio).isValid);

    auto tone = testsupport::renderConversation({{2, 0, 3}}, 3, 16000);
    // A 3-second turn by script speaker 2 gives a 256-value embedding whose element 2 is near 1,
    // and the embedding passes validation.
    auto e = manager.extractSpeakerEmbedding(tone);
    ASSERT_EQ(e.size(), 256u);
    EXPECT_NEAR(e[2], 1.0f, 1e-3);
    EXPECT_TRUE(manager.validateEmbedding(e));
}
