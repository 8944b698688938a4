/*
 * Tests the streaming LSEEND diarizer stack against a substitute model registered in place of a
 * real one: metadata decoding, the feature provider that turns audio into mel chunks with decoder
 * masks and warm-up counts, the model step that writes recurrent state in place, and the
 * diarizer's streaming, whole-recording, file, enrolment and hub-download paths. The substitute is
 * built from lseendBands, the mel band in which each test tone peaks, and rendered conversations
 * are scored with DER against their script. Each fixture gets a temporary home, so model files and
 * downloads never outlive a test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonorin/Diarization/Online/DecodingError.h"
#include "Sonorin/Diarization/Online/DiarizationDER.h"
#include "Sonorin/Diarization/Streaming/LSEEND.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "tests/Sonorin/Diarization/Streaming/TimelineScoring.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/DiarizationFixtures.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/WavMaker.h"

using namespace sonorin;
namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

const std::vector<std::size_t>& lseendBands() {
    // Computed once per process and shared by every test that builds the substitute.
    static const std::vector<std::size_t> bands = [] {
        std::vector<std::size_t> out;
        // 8000 Hz, 23 mel bands and a 256-point FFT, the same sizes the metadata test expects from
        // the configuration.
        AudioMelSpectrogram mel(8000, 23, 256, 80, 200, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
        for (std::size_t k = 0; k < testsupport::toneFrequencies().size(); ++k) {
            // One second of tone k alone, so its spectrum has no other voice in it.
            auto tone = testsupport::renderConversation({{static_cast<int>(k), 0, 1}}, 1, 8000);
            auto r = mel.computeFlatTransposed(tone, 0, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
            std::vector<double> mean(23, 0.0);
            // Five frames are skipped at each end so the padded edges do not bias the mean.
            for (int t = 5; t < r.melLength - 5; ++t)
                for (int b = 0; b < 23; ++b) mean[b] += r.mel[static_cast<std::size_t>(t * 23 + b)];
            // The index of the largest mean is the band in which tone k peaks.
            out.push_back(static_cast<std::size_t>(std::max_element(mean.begin(), mean.end()) - mean.begin()));
        }
        return out;
    }();
    return bands;
}

std::vector<testsupport::ScriptTurn> firstMinute() {
    std::vector<testsupport::ScriptTurn> turns;
    for (auto t : testsupport::standardConversation())
        if (t.start < 60) turns.push_back({t.speaker, t.start, std::min(t.end, 60.0)});
    return turns;
}

struct LSEENDFixture : ::testing::Test {
    testsupport::TempHome home;
    // The substitute stays registered under "lseend" for the fixture's lifetime; load writes it
    // into the temporary home each time it is called.
    testsupport::ScopedSubstituteModel model{"lseend",
                                             testsupport::lseendSubstitute(lseendBands(), testsupport::lseendSubstituteConfigJson())};
    std::shared_ptr<LSEENDModel> load() {
        return std::make_shared<LSEENDModel>(testsupport::writeSubstituteModel(home.path() / "l.mlmodelc", "lseend"),
                                             ml::ComputeUnits::cpuOnly);
    }
};

LSEENDMetadata metadata(std::int64_t chunkSize, std::int64_t convDelay) {
    // Starts from the substitute's own configuration and overrides only the two framing values.
    auto m = LSEENDMetadata::decodeJson(testsupport::lseendSubstituteConfigJson());
    m.chunkSize = chunkSize;
    m.convDelay = convDelay;
    return m;
}

}  // namespace

TEST(LSEENDMetadataTest, BothKeySpellingsAndRequiredKeys) {
    auto snake = LSEENDMetadata::decodeJson(testsupport::lseendSubstituteConfigJson(true));
    auto plain = LSEENDMetadata::decodeJson(testsupport::lseendSubstituteConfigJson(false));
    // Snake-case and plain key spellings decode to the same metadata, and encoding then decoding
    // gives it back unchanged.
    EXPECT_EQ(snake, plain);
    EXPECT_EQ(snake.encNLayers, 1);
    EXPECT_EQ(snake.maxNspks, 4);
    EXPECT_EQ(snake.nFFT(), 256);
    EXPECT_EQ(snake.headDim(), 4);
    EXPECT_EQ(snake.melFrames(), 4 * 10 + 19);
    EXPECT_EQ(metadata(1, 2).melFrames(), 19);
    EXPECT_EQ(LSEENDMetadata::decodeJson(snake.encodeJson()), snake);
    std::string missing = testsupport::lseendSubstituteConfigJson(true);
    // Removing one required key makes decoding fail.
    missing.replace(missing.find(",\"conv_kernel_size\":3"), std::string(",\"conv_kernel_size\":3").size(), "");
    EXPECT_THROW(LSEENDMetadata::decodeJson(missing), DiarizationDecodingError);
    EXPECT_THROW(LSEENDMetadata::decodeJson("not json"), DiarizationDecodingError);
    // The configuration comes from a model's description file (megabytes): one that nests
    // far deeper than a configuration is refused before it becomes a tree.
    testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
    // The peak allocation must stay under 8 MiB while a million levels of brackets are refused at
    // depth 16.
    try {
        (void)LSEENDMetadata::decodeJson(testsupport::nestedBrackets(1 << 20));
        ADD_FAILURE() << "decoded";
    } catch (const DiarizationDecodingError& e) {
        EXPECT_STREQ(e.what(), "The data isn't valid JSON: JSON values nest deeper than 16 levels");
    }
    EXPECT_LT(watch.peakGrowth(), std::size_t{8} << 20);
}

TEST(LSEENDFrontEnd, MasksWarmUpAndQueues) {
    struct Case {
        std::int64_t convDelay, chunkSize;
        std::vector<std::vector<float>> masks;
        std::vector<std::int64_t> warmups;
    };
    // With convDelay 2 and chunk 5 the first chunk masks 2 frames; with convDelay 7 the seven
    // masked frames spill over chunks as 5 then 2, and the warm-up counts follow.
    const std::vector<Case> cases{{2, 5, {{0, 0, 1, 1, 1}, {1, 1, 1, 1, 1}}, {2, 0}},
                                  {7, 5, {{0, 0, 0, 0, 0}, {0, 0, 1, 1, 1}, {1, 1, 1, 1, 1}}, {5, 2, 0}}};
    for (const auto& c : cases) {
        auto m = metadata(c.chunkSize, c.convDelay);
        LSEENDFeatureProvider p(m);
        EXPECT_EQ(p.readyChunks(), 0);
        // Before any audio the provider holds 128 samples and 9 × 23 mel values of context.
        EXPECT_EQ(p.audioUnreadFloats(), 128);
        EXPECT_EQ(p.melUnreadFloats(), 9 * 23);
        EXPECT_EQ(p.emitNextChunk(), nullptr);
        std::vector<float> audio(static_cast<std::size_t>(8000 * 4), 0.1f);
        p.enqueueAudio(audio, std::nullopt, true);
        for (std::size_t i = 0; i < c.masks.size(); ++i) {
            LSEENDInput* in = p.emitNextChunk();
            ASSERT_NE(in, nullptr);
            std::vector<float> mask;
            for (std::size_t k = 0; k < in->decoderMask().count(); ++k) mask.push_back(static_cast<float>(in->decoderMask().value(k)));
            EXPECT_EQ(mask, c.masks[i]) << c.convDelay << " step " << i;
            EXPECT_EQ(in->warmupFrames, c.warmups[i]);
        }
        // After a reset the first chunk is masked again.
        p.reset();
        p.enqueueAudio(audio, std::nullopt, true);
        EXPECT_EQ(p.emitNextChunk()->warmupFrames, c.warmups[0]) << "a reset starts a new warm-up";
    }

    // One audio chunk plus right context yields sub × chunkSize frames, the first all zeros.
    auto m = metadata(5, 2);
    LSEENDFeatureProvider p(m);
    // One sample short of a full chunk plus its right context gives no frames; the next sample
    // yields 50 frames of 23 bands.
    p.enqueueAudio(std::vector<float>(4000 - 1 + 48, 0.2f), std::nullopt, true);
    EXPECT_EQ(p.melUnreadFloats(), 9 * 23) << "short of one chunk: no frames";
    p.enqueueAudio(std::vector<float>(1, 0.2f), std::nullopt, true);
    EXPECT_EQ(p.melUnreadFloats(), (9 + 50) * 23);
    LSEENDFeatureProvider drained(m);
    drained.enqueueAudio(std::vector<float>(12345, 0.2f), 8000.0, true);
    // Draining with silence consumes all audio except the context the provider keeps.
    drained.drainRightContextWithSilence(true);
    EXPECT_EQ(drained.audioUnreadFloats(), drained.audioContextFloats());
    LSEENDFeatureProvider empty(m);
    empty.enqueueAudio(std::vector<float>{}, 16000.0, true);
    EXPECT_EQ(empty.audioUnreadFloats(), 128);

    // Inputs: wrong sizes, warm-up counted from zeros anywhere in the mask.
    LSEENDInput input(m);
    std::vector<float> mel(static_cast<std::size_t>(m.melFrames() * 23), 0.0f);
    // warmupFrames counts zeros anywhere in the mask: {1, 0, 1, 1, −0.0} has two, because −0.0
    // compares equal to 0.
    input.loadInputs(mel, std::vector<float>{0, 0, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames, 2);
    input.loadInputs(mel, std::vector<float>{1, 0, 1, 1, -0.0f});
    EXPECT_EQ(input.warmupFrames, 2);
    try {
        input.loadInputs(mel, std::vector<float>{1, 1, 1});
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_STREQ(e.what(), "Input size mismatch: new=3 expected=5");
    }
    // The refused mask did not replace the previous one, which still ends in −0.0.
    EXPECT_EQ(input.decoderMask().value(4), -0.0);
    EXPECT_THROW(input.loadInputs(std::vector<float>(3), std::vector<float>{1, 1, 1, 1, 1}), LSEENDError);
    EXPECT_EQ(input.decoderMask().value(4), 1.0) << "the mask is copied before the features are refused";
    // "probs" is not an input, and the input exposes eight feature names.
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_EQ(input.featureNames().size(), 8u);
}

using LSEENDDiarization = LSEENDFixture;

TEST_F(LSEENDDiarization, ModelStepsWriteTheStateInPlace) {
    auto model = load();
    EXPECT_EQ(model->metadata().maxSpeakers, 4);
    LSEENDInput input(model->metadata());
    std::vector<float> mel(static_cast<std::size_t>(model->metadata().melFrames() * 23), 0.0f);
    input.loadInputs(mel, std::vector<float>{1, 1, 1, 1, 1}, 0);
    // The state is written in place: after two steps encRetScale reads 2.0, after resetState 0.0,
    // and after one more step 1.0.
    EXPECT_EQ(model->predict(input).size(), 20u);
    model->predict(input);
    EXPECT_EQ(input.state().encRetScale.value(0), 2.0);
    EXPECT_EQ(input.state().decRetKv.value(7), 2.0);
    input.warmupFrames = 5;
    // When warm-up covers all five mask frames the step returns nothing.
    EXPECT_TRUE(model->predict(input).empty());
    input.resetState();
    EXPECT_EQ(input.state().encRetScale.value(0), 0.0);
    model->predict(input);
    EXPECT_EQ(input.state().encRetScale.value(0), 1.0);
    // The copy is independent: stepping on afterwards leaves it at 1.0, and installing it makes
    // the next step continue from 1.0 to 2.0.
    auto copy = input.state().copy();
    model->predict(input);
    EXPECT_EQ(copy.encRetScale.value(0), 1.0);
    input.setState(std::move(copy));
    model->predict(input);
    EXPECT_EQ(input.state().encRetScale.value(0), 2.0) << "outputs follow a replaced state";
}

TEST_F(LSEENDDiarization, BadModelFiles) {
    ml::SubstituteModel noConfig = testsupport::lseendSubstitute(lseendBands(), "");
    // Without the config entry in the model metadata, loading fails with initializationFailed;
    // unparsable config JSON and a model without compiled data fail with their own error types.
    noConfig.description.metadata.creatorDefined.clear();
    testsupport::ScopedSubstituteModel a("lseend-noconfig", noConfig);
    try {
        LSEENDModel(testsupport::writeSubstituteModel(home.path() / "a.mlmodelc", "lseend-noconfig"), ml::ComputeUnits::cpuOnly);
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
        EXPECT_STREQ(e.what(), "No `config` found in model metadata");
    }
    testsupport::ScopedSubstituteModel b("lseend-notjson", testsupport::lseendSubstitute(lseendBands(), "{oops"));
    EXPECT_THROW(LSEENDModel(testsupport::writeSubstituteModel(home.path() / "b.mlmodelc", "lseend-notjson"), ml::ComputeUnits::cpuOnly),
                 DiarizationDecodingError);
    auto noData = testsupport::writeCorruptModel(home.path() / "c.mlmodelc", testsupport::ModelDamage::noCompiledData);
    EXPECT_THROW(LSEENDModel(noData, ml::ComputeUnits::cpuOnly), ml::ModelError);
}

TEST_F(LSEENDDiarization, ConversationsAtOtherRatesScoreWithinFivePercent) {
    const auto turns = firstMinute();
    // Streamed in 37 ms pieces at the model's rate and at two others.
    for (double rate : {8000.0, 16000.0, 48000.0}) {
        auto audio = testsupport::renderConversation(turns, 60, rate);
        LSEENDDiarizer streamed(load());
        EXPECT_EQ(streamed.timeline()->config().numSpeakers, 4);
        EXPECT_DOUBLE_EQ(*streamed.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
        // Pieces of 37 ms are 296, 592 and 1776 samples at the three rates, so chunk borders never
        // line up with pieces.
        const auto piece = static_cast<std::size_t>(rate * 0.037);
        for (std::size_t i = 0; i < audio.size(); i += piece)
            streamed.process(std::span<const float>(audio).subspan(i, std::min(piece, audio.size() - i)), rate);
        streamed.finalizeSession();
        auto der = DiarizationDER::compute(reference(turns), hypothesis(*streamed.timeline()), 0.01, 0.5);
        EXPECT_LE(der.der, 0.05) << rate << ": " << der.miss << " " << der.falseAlarm << " " << der.confusion;

        LSEENDDiarizer whole(load());
        std::vector<std::int64_t> steps;
        whole.processComplete(audio, rate, std::nullopt, true,
                              [&](std::int64_t done, std::int64_t total, std::int64_t k) {
                                  // Progress is reported in model steps of 4000 samples, half a
                                  // second at the model's 8000 Hz, and the total never falls below
                                  // what is done.
                                  EXPECT_EQ(done, k * 4000);
                                  EXPECT_GE(total, done);
                                  steps.push_back(k);
                              });
        EXPECT_FALSE(steps.empty());
        EXPECT_LE(DiarizationDER::compute(reference(turns), hypothesis(*whole.timeline()), 0.01, 0.5).der, 0.05);
        // processComplete leaves nothing pending, so a later finalizeSession reports no result.
        EXPECT_FALSE(whole.finalizeSession());
    }
}

// A recording on disk at another rate and in stereo is converted to the model's rate; a
// file that cannot be read leaves the earlier results in place.
TEST_F(LSEENDDiarization, AudioFilesAreConvertedAndAnUnreadableOneChangesNothing) {
    const std::vector<testsupport::ScriptTurn> turns{{0, 0.3, 4.0}, {1, 4.6, 8.0}, {0, 8.5, 10.0}};
    const auto mono = testsupport::renderConversation(turns, 10, 44100);
    std::vector<float> stereo;
    // Each mono sample is written to both channels of a 16-bit 44.1 kHz file.
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    const auto file = testsupport::writeWavFile(home.path() / "talk.wav", stereo, 44100, 2, testsupport::WavFormat::s16);
    LSEENDDiarizer d(load());
    auto timeline = d.processComplete(file);
    const double der = DiarizationDER::compute(reference(turns), hypothesis(*timeline), 0.01, 0.5).der;
    EXPECT_LE(der, 0.05);
    const auto frames = d.numFramesProcessed();
    EXPECT_GT(frames, 0);
    // A missing file throws before anything changes: the frame count and the score of the earlier
    // timeline stay as they were.
    EXPECT_THROW(d.processComplete(home.path() / "missing.wav"), std::exception);
    EXPECT_EQ(d.numFramesProcessed(), frames);
    EXPECT_EQ(DiarizationDER::compute(reference(turns), hypothesis(*d.timeline()), 0.01, 0.5).der, der);
    LSEENDDiarizer unattached;
    // A diarizer without a model refuses whole files.
    EXPECT_THROW(unattached.processComplete(file), LSEENDError);
}

TEST_F(LSEENDDiarization, SessionsAndARefusedEnrolmentLeaveTheWarmUpInPlace) {
    LSEENDDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_EQ(bare.timeline()->config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(bare.timeline()->config().frameDurationSeconds, 0.1f);
    // Without a model an empty buffer is accepted, but processing or adding real audio throws.
    bare.addAudio(std::vector<float>{});
    EXPECT_THROW(bare.process(), LSEENDError);
    EXPECT_THROW(bare.addAudio(std::vector<float>(10, 0.1f)), LSEENDError);

    const std::vector<testsupport::ScriptTurn> turns{{1, 1.0, 2.0}};
    auto audio = testsupport::renderConversation(turns, 3, 8000);
    // A fresh stream: frames handed over = stepped frames − convDelay.
    LSEENDDiarizer plain(load());
    // 100 samples are less than one chunk, so nothing comes back yet.
    EXPECT_FALSE(plain.process(std::vector<float>(100, 0.0f), std::nullopt));
    plain.process(audio, std::nullopt);
    plain.finalizeSession();
    // The substitute's convDelay is 2, so two stepped frames are never handed to the timeline.
    const auto expectedFrames = plain.framesFedToModel() - 2;
    EXPECT_EQ(plain.timeline()->numFinalizedFrames(), expectedFrames);
    auto seg = plain.timeline()->speakers().at(1)->finalizedSegments().front();
    EXPECT_NEAR(seg.startTime(), 1.0, 0.15);

    // A refused enrolment (silence: no speaker) rolls everything back, the count of fed
    // frames included, so the same stream afterwards is framed exactly as without it.
    LSEENDDiarizer enrolled(load());
    // Enrolling silence finds no speaker and returns nothing, and the fed-frame count goes back to
    // 0.
    EXPECT_FALSE(enrolled.enrollSpeaker(std::vector<float>(8000, 0.0f), std::nullopt, std::string("Ann")));
    EXPECT_EQ(enrolled.framesFedToModel(), 0);
    enrolled.process(audio, std::nullopt);
    enrolled.finalizeSession();
    EXPECT_EQ(enrolled.timeline()->numFinalizedFrames(), expectedFrames);
    auto again = enrolled.timeline()->speakers().at(1)->finalizedSegments().front();
    // The same audio after the refused enrolment yields the same segment start frame as the plain
    // diarizer.
    EXPECT_EQ(again.startFrame, seg.startFrame);
    EXPECT_FALSE(enrolled.finalizeSession());
}

TEST_F(LSEENDDiarization, EnrolmentNamesTheSlotOfTheVoice) {
    testsupport::LogCapture log;
    LSEENDDiarizer d(load());
    auto voice = testsupport::renderConversation({{2, 0.2, 2.5}}, 3, 8000);
    auto speaker = d.enrollSpeaker(voice, std::nullopt, std::string("Cy"));
    ASSERT_TRUE(speaker);
    // The voice was rendered from tone 2, so enrolment names slot 2 and adds no segments to the
    // timeline.
    EXPECT_EQ(speaker->index, 2);
    EXPECT_FALSE(d.timeline()->hasSegments());
    // A named slot is not taken over without permission.
    EXPECT_FALSE(d.enrollSpeaker(voice, std::nullopt, std::string("Di"), false));
    EXPECT_EQ(*d.timeline()->speakers().at(2)->name, "Cy");
    EXPECT_EQ(d.enrollSpeaker(voice, std::nullopt, std::string("Di"), true)->name, std::optional<std::string>("Di"));
    // A whole recording right after keeps the enrolled speaker.
    auto timeline = d.processComplete(testsupport::renderConversation({{2, 0.5, 2.5}}, 3, 8000));
    EXPECT_EQ(*timeline->speakers().at(2)->name, "Di");
    EXPECT_TRUE(timeline->speakers().at(2)->hasSegments());
    // After cleanup the diarizer has no model and no speaker count.
    d.cleanup();
    EXPECT_FALSE(d.isAvailable());
    EXPECT_FALSE(d.numSpeakers());
}

class LSEENDHub : public sonorintest::HubTest {};

TEST_F(LSEENDHub, DownloadsTheStepFolderOnce) {
    testsupport::ScopedSubstituteModel m("lseend", testsupport::lseendSubstitute(lseendBands(), testsupport::lseendSubstituteConfigJson()));
    // Only the folder for this variant and step is served; the model must land under the data home
    // in the same relative layout.
    sonorintest::serveRepository(server, "Tarnwick/ls-eend-coreml",
                                 sonorintest::compiledModelFiles("optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc", "lseend"));
    auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
                                                  ModelNames::LSEEND::StepSize::step100ms, std::nullopt,
                                                  ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(model->metadata().sampleRate, 8000);
    EXPECT_TRUE(fs::exists(home.dataHome() /
                           "Sonorin/Models/ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/coremldata.bin"));
    // The test accepts any exception here, as the unserved folder may fail at listing or at
    // download.
    try {
        LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step100ms,
                                         std::nullopt, ml::ComputeUnits::cpuOnly);
        FAIL();
    } catch (const std::exception& e) {
        // Nothing is served for that folder: the listing fails or brings nothing.
        SUCCEED() << e.what();
    }
}

TEST_F(LSEENDHub, ConvenienceConstructorAndInitializerLoadThroughTheHub) {
    testsupport::ScopedSubstituteModel m("lseend", testsupport::lseendSubstitute(lseendBands(), testsupport::lseendSubstituteConfigJson()));
    sonorintest::serveRepository(server, "Tarnwick/ls-eend-coreml",
                                 sonorintest::compiledModelFiles("optimized/ch/200ms/ls_eend_ch_200ms.mlmodelc", "lseend"));
    // The constructor: the default model cache, the model's settings in the timeline, the
    // caller's other timeline settings kept.
    auto settings = DiarizerTimelineConfig::defaults(1, 0.1f);
    settings.onsetThreshold = 0.7f;
    LSEENDDiarizer d(ModelNames::LSEEND::Variant::callhome, ModelNames::LSEEND::StepSize::step200ms, settings);
    EXPECT_TRUE(d.isAvailable());
    EXPECT_EQ(d.targetSampleRate(), std::optional<std::int64_t>(8000));
    EXPECT_EQ(d.numSpeakers(), std::optional<std::int64_t>(d.timeline()->config().numSpeakers));
    EXPECT_FLOAT_EQ(d.timeline()->config().onsetThreshold, 0.7f);
    EXPECT_TRUE(fs::exists(home.dataHome() /
                           "Sonorin/Models/ls-eend/ch/optimized/ch/200ms/ls_eend_ch_200ms.mlmodelc/coremldata.bin"));
    // The initializer: after cleanup, into the given folder, reporting progress.
    d.cleanup();
    EXPECT_FALSE(d.isAvailable());
    const fs::path elsewhere = home.path() / "elsewhere";
    // initialize after cleanup downloads into the given folder instead of the default cache and
    // reports progress.
    d.initialize(ModelNames::LSEEND::Variant::callhome, ModelNames::LSEEND::StepSize::step200ms, elsewhere,
                 ml::ComputeUnits::cpuOnly, recordProgress);
    EXPECT_TRUE(d.isAvailable());
    EXPECT_TRUE(fs::exists(elsewhere / "ls-eend/ch/optimized/ch/200ms/ls_eend_ch_200ms.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(progress.empty());
    EXPECT_TRUE(d.process(testsupport::renderConversation({{0, 0.2, 1.5}}, 2, 8000), 8000.0).has_value());
    // A variant the hub does not serve fails and leaves a constructed diarizer unbuilt.
    EXPECT_ANY_THROW(LSEENDDiarizer(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step200ms));
}
