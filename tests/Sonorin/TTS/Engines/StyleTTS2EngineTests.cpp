/*
 * Tests for the StyleTTS2 engine, run over substitute models. Each of the eight pipeline stages is
 * a RecordingModel whose outputs are built from its input shapes, so a test can trace exact shapes
 * and values from one stage to the next. The fixture writes substitute bundles into a cache repo
 * under the test home and serves hub files through a test server, so downloader tests can inspect
 * which paths were requested. The tests cover the resource downloader, the model store's buckets
 * and compute units, the synthesizer's stage inputs and output trimming, and the manager end to
 * end with real reference audio made by espeak-ng and sox.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"
#include "Sonorin/Shared/TtsCacheDirectory.h"
#include "Sonorin/TTS/Engines/StyleTTS2Synthesizer.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"
#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using enginetest::RecordingModel;
using enginetest::floatArray;
using sonorintest::expectThrow;
using testsupport::writeFile;
using Inputs = std::map<std::string, ml::MultiArray>;

// Returns the size of axis i of the named input; the map's at() throws for a missing name, which
// fails the test instead of reading nothing.
std::size_t dim(const Inputs& in, const char* name, std::size_t i) { return in.at(name).shape().at(i); }

class StyleTTS2Test : public sonorintest::HubTest {
protected:
    fs::path root() const { return home.path() / "cache"; }
    fs::path repo() const { return root() / "styletts2"; }
    fs::path kokoroFolder() const { return TtsCacheDirectory::root() / "Models" / "kokoro"; }

    // Maps a bundle file name to a substitute model by prefix, since rfind at position 0 acts as a
    // starts-with test. Any name that matches none of the prefixes, such as the upsampler bundle,
    // falls through to decoderUpsample, so the fallback must stay last.
    std::string substituteFor(const std::string& file) const {
        if (file.rfind("text_encoder", 0) == 0) return textEncoder.name();
        if (file.rfind("bert", 0) == 0) return bert.name();
        if (file.rfind("ref_encoder", 0) == 0) return refEncoder.name();
        if (file.rfind("fused_diffusion", 0) == 0) return sampler.name();
        if (file.rfind("duration", 0) == 0) return durationPredictor.name();
        if (file.rfind("fused_f0n", 0) == 0) return f0n.name();
        if (file.rfind("decoder_pre", 0) == 0) return decoderPre.name();
        return decoderUpsample.name();
    }
    // Writes one substitute bundle per name under repo(), so the store finds every file on disk
    // and never needs the server.
    void writeModels(const NameSet& names) {
        for (const auto& n : names) testsupport::writeSubstituteModel(repo() / n, substituteFor(n));
    }
    void writeAll() { writeModels(ModelNames::StyleTTS2::allModels()); }
    // Front-end files go under the shared TtsCacheDirectory kokoro folder rather than under
    // root(), the same place the downloader test expects them.
    void writeFrontEndFiles(const std::string& lexicon) {
        g2p.writeFiles(kokoroFolder());
        writeFile(kokoroFolder() / "us_lexicon_cache.json", lexicon);
    }
    // Lists the compiled files of every StyleTTS2 bundle under the hub repo's
    // "iteration_3/compiled/" prefix, each one backed by its bundle's substitute.
    std::vector<sonorintest::HubFile> hubModels() const {
        std::vector<sonorintest::HubFile> files;
        for (const auto& n : ModelNames::StyleTTS2::allModels())
            for (auto& f : sonorintest::compiledModelFiles("iteration_3/compiled/" + n, substituteFor(n))) files.push_back(f);
        return files;
    }

    enginetest::SubstituteG2P g2p;
    // Every token lasts `frames[token]` frames (2 when not scripted).
    std::vector<int> frames;
    std::size_t waveLength = 0;  // 0: 600 samples per frame

    // Returns asr shaped [1, 4, n] and filled with 0..4n−1, so every value shows its position; 3
    // tokens give 12 values.
    RecordingModel textEncoder{"s2-text", {"tokens", "input_lengths", "text_mask"}, {"asr"}, [](const Inputs& in, int) {
                                   const std::size_t n = dim(in, "tokens", 1);
                                   std::vector<float> v(4 * n);
                                   for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
                                   return ml::FeatureMap{{"asr", floatArray({1, 4, n}, v)}};
                               }};
    // d_en is [1, 2, t] with channel c holding c × t + index; for a 57-wide pad, channel 1 starts
    // at 57, which is what the trimmed d_en check relies on. bert_dur is [1, t, 3] filled with
    // 0.5.
    RecordingModel bert{"s2-bert", {"tokens", "attention_mask"}, {"d_en", "bert_dur"}, [](const Inputs& in, int) {
                            const std::size_t t = dim(in, "tokens", 1);
                            std::vector<float> den(2 * t);
                            for (std::size_t i = 0; i < den.size(); ++i) den[i] = static_cast<float>(i);
                            return ml::FeatureMap{{"bert_dur", floatArray({1, t, 3}, std::vector<float>(3 * t, 0.5f))},
                                                  {"d_en", floatArray({1, 2, t}, den)}};
                        }};
    // The reference style is all −1 and the sampler's prediction is all +1, so a test can tell
    // which source fed each half of a style input.
    RecordingModel refEncoder{"s2-ref", {"mel"}, {"ref_s"}, [](const Inputs&, int) {
                                  return ml::FeatureMap{{"ref_s", floatArray({1, 256}, std::vector<float>(256, -1.0f))}};
                              }};
    RecordingModel sampler{"s2-sampler", {"noise_init", "noises_aux", "embedding", "features"}, {"s_pred"},
                           [](const Inputs&, int) {
                               return ml::FeatureMap{{"s_pred", floatArray({1, 256}, std::vector<float>(256, 1.0f))}};
                           }};
    // For token t, the first k of its 8 logits are 60 and the rest −60, with k = frames[t] (2 when
    // unscripted), capped at 8. The alignment therefore gives token t k frames; {3, 1, 2} makes 6.
    // d is [1, n, 5] filled with 0..5n−1, so d[t][0] = 5t.
    RecordingModel durationPredictor{"s2-duration", {"d_en", "s", "text_mask"}, {"logits", "d"}, [this](const Inputs& in, int) {
                                         const std::size_t n = dim(in, "d_en", 2);
                                         std::vector<float> logits(n * 8, -60.0f);
                                         for (std::size_t t = 0; t < n; ++t) {
                                             const int k = t < frames.size() ? frames[t] : 2;
                                             for (int c = 0; c < std::min(k, 8); ++c) logits[t * 8 + static_cast<std::size_t>(c)] = 60.0f;
                                         }
                                         std::vector<float> d(n * 5);
                                         for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<float>(i);
                                         return ml::FeatureMap{{"d", floatArray({1, n, 5}, d)},
                                                               {"logits", floatArray({1, n, 8}, logits)}};
                                     }};
    // For f frames, F0 and N have 2f values and har has 600f samples; 6 frames give 12 and 3600,
    // matching the synthesizer checks.
    RecordingModel f0n{"s2-f0n", {"en", "s"}, {"har", "N", "F0"}, [](const Inputs& in, int) {
                           const std::size_t f = dim(in, "en", 2);
                           return ml::FeatureMap{{"F0", floatArray({1, 2 * f}, std::vector<float>(2 * f, 1.0f))},
                                                 {"N", floatArray({1, 2 * f}, std::vector<float>(2 * f, 2.0f))},
                                                 {"har", floatArray({1, 1, 600 * f}, std::vector<float>(600 * f, 3.0f))}};
                       }};
    // x_pre doubles the frame axis: 6 asr frames become 12 columns.
    RecordingModel decoderPre{"s2-pre", {"asr", "f0_pred", "n_pred", "ref"}, {"x_pre"}, [](const Inputs& in, int) {
                                  const std::size_t f = dim(in, "asr", 2);
                                  return ml::FeatureMap{{"x_pre", floatArray({1, 512, 2 * f})}};
                              }};
    // Emits 300 samples per x_pre column (600 per frame), unless waveLength overrides the length.
    // Values are 0..n−1.
    RecordingModel decoderUpsample{"s2-up", {"x_pre", "ref", "har_source"}, {"waveform"}, [this](const Inputs& in, int) {
                                       const std::size_t n = waveLength ? waveLength : dim(in, "x_pre", 2) * 300;
                                       std::vector<float> w(n);
                                       for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(i);
                                       return ml::FeatureMap{{"waveform", floatArray({1, n}, w)}};
                                   }};
};

TEST_F(StyleTTS2Test, DownloaderFetchesWhatIsMissing) {
    // With only the required bundles on disk, ensureDefaultModels finds them all and requests
    // nothing from the server.
    writeModels(ModelNames::StyleTTS2::requiredModels());
    {
        testsupport::LogCapture logs;
        EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(root()), repo());
        EXPECT_TRUE(logs.contains("StyleTTS2 default models found in cache at " + repo().string()));
    }
    EXPECT_TRUE(requestedPaths().empty());
    // No repository is being served yet, and a 100-token bucket whose bundles are absent throws
    // noBucketAvailable.
    EXPECT_EQ(expectThrow<StyleTTS2Error>([&] { StyleTTS2ResourceDownloader::ensureBucket(100, repo()); }).kind(),
              StyleTTS2Error::Kind::noBucketAvailable);
    sonorintest::serveRepository(server, "Tarnwick/StyleTTS-2-coreml", hubModels());
    // The t128 bert bundle is placed on disk first. Only the sampler bundle is fetched, which
    // gives "1 bundles" in the log, and no request touches bert's file.
    testsupport::writeSubstituteModel(repo() / "bert_fp16_t128.mlmodelc", bert.name());
    testsupport::LogCapture logs;
    StyleTTS2ResourceDownloader::ensureBucket(128, repo());
    EXPECT_TRUE(logs.contains("Fetching StyleTTS2 bucket T=128 (1 bundles)"));
    EXPECT_TRUE(fs::exists(repo() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "coremldata.bin"));
    for (const auto& p : requestedPaths()) EXPECT_EQ(p.find("bert_fp16_t128.mlmodelc/coremldata.bin"), std::string::npos) << p;
    // Deleting one required bundle makes ensureDefaultModels fetch just that bundle again.
    fs::remove_all(repo() / "decoder_pre_fp16.mlmodelc");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(root()), repo());
    EXPECT_TRUE(fs::exists(repo() / "decoder_pre_fp16.mlmodelc" / "coremldata.bin"));
    // Offline, each fetch fails with the engine's error and its own prefix.
    DownloadUtils::setEnforceOffline(true);
    // Removing bert t64 forces a fetch, and offline mode fails it with a message that starts with
    // the bucket and the bundle name.
    fs::remove_all(repo() / "bert_fp16_t64.mlmodelc");
    EXPECT_EQ(std::string(expectThrow<StyleTTS2Error>([&] { StyleTTS2ResourceDownloader::ensureBucket(64, repo()); }).what())
                  .rfind("StyleTTS2 download failed: bucket T=64 bundle bert_fp16_t64.mlmodelc \u2014 ", 0),
              0u);
    EXPECT_EQ(std::string(expectThrow<StyleTTS2Error>([] { StyleTTS2ResourceDownloader::ensureLexiconCache(); }).what())
                  .rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0),
              0u);
    EXPECT_EQ(std::string(expectThrow<StyleTTS2Error>([] { StyleTTS2ResourceDownloader::ensureG2PAssets(); }).what())
                  .rfind("StyleTTS2 download failed: kokoro G2P assets: ", 0),
              0u);
    DownloadUtils::setEnforceOffline(false);
    // Online, the error names the bundle whose file failed, not the first one missing.
    fs::remove_all(repo() / "fused_diffusion_sampler_fp16_t64.mlmodelc");
    // bert t64 is still missing and is fetched successfully. Only the sampler's file gets a 404,
    // so the error names the sampler bundle, and bert's download remains on disk afterwards.
    server.respond(sonorintest::resolvePath("Tarnwick/StyleTTS-2-coreml",
                                            "iteration_3/compiled/fused_diffusion_sampler_fp16_t64.mlmodelc/coremldata.bin"),
                   testsupport::ServedResponse::withStatus(404));
    const std::string failed =
        expectThrow<StyleTTS2Error>([&] { StyleTTS2ResourceDownloader::ensureBucket(64, repo()); }).what();
    EXPECT_EQ(failed.rfind("StyleTTS2 download failed: bucket T=64 bundle fused_diffusion_sampler_fp16_t64.mlmodelc \u2014 ", 0),
              0u)
        << failed;
    EXPECT_TRUE(fs::exists(repo() / "bert_fp16_t64.mlmodelc" / "coremldata.bin"));
}

TEST_F(StyleTTS2Test, FrontEndFilesGoWhereTheFrontEndReadsThem) {
    // The lexicon JSON holds one lowercase entry. The model files contain placeholder bytes,
    // because these checks only look at where files land and whether they are fetched.
    std::vector<sonorintest::HubFile> kokoro = {{"us_lexicon_cache.json", R"({"lower":{"hi":["h","I"]},"caseSensitive":{}})"},
                                                {"g2p_vocab.json", "{}"},
                                                {"G2PEncoder.mlmodelc/coremldata.bin", "x"},
                                                {"G2PDecoder.mlmodelc/coremldata.bin", "x"}};
    sonorintest::serveRepository(server, "Tarnwick/kokoro-82m-coreml", kokoro);
    const fs::path file = StyleTTS2ResourceDownloader::ensureLexiconCache();
    EXPECT_EQ(file, kokoroFolder() / "us_lexicon_cache.json");
    EXPECT_TRUE(fs::exists(file));
    StyleTTS2ResourceDownloader::ensureG2PAssets();
    for (const auto& n : ModelNames::G2P::requiredModels()) EXPECT_TRUE(fs::exists(kokoroFolder() / n)) << n;
    // Nothing is written under root(); front-end assets live only in the TtsCacheDirectory kokoro
    // folder.
    EXPECT_FALSE(fs::exists(root() / "kokoro"));
    // A second round of calls with every file present makes no new requests.
    const auto before = requestedPaths().size();
    StyleTTS2ResourceDownloader::ensureLexiconCache();
    StyleTTS2ResourceDownloader::ensureG2PAssets();
    EXPECT_EQ(requestedPaths().size(), before);
}

TEST_F(StyleTTS2Test, StoreBucketsUnitsAndFailedLoads) {
    writeAll();
    StyleTTS2ModelStore store(root(), ml::ComputeUnits::cpuAndGPU);
    // Before loadIfNeeded, model accessors throw notInitialized and repoDir throws too; none of
    // this triggers a download.
    EXPECT_EQ(expectThrow<StyleTTS2Error>([&] { store.bertModel(60); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_THROW(store.repoDir(), StyleTTS2Error);
    EXPECT_TRUE(requestedPaths().empty());
    store.loadIfNeeded();
    // Each stage gets its own compute units regardless of the store's cpuAndGPU setting, except
    // the ref encoder, which takes the requested value.
    EXPECT_EQ(textEncoder.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuOnly});
    EXPECT_EQ(refEncoder.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndGPU});
    EXPECT_EQ(decoderPre.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndNeuralEngine});
    EXPECT_EQ(bert.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::all});
    // 57 tokens resolve to the default bert loaded at start. 58–64 resolve to t64, 65 to t128, and
    // up to 256 to t256.
    EXPECT_EQ(store.bertModel(57), store.bert());
    const std::vector<std::pair<int, std::string>> buckets = {
        {58, "bert_fp16_t64.mlmodelc"}, {64, "bert_fp16_t64.mlmodelc"}, {65, "bert_fp16_t128.mlmodelc"},
        {256, "bert_fp16_t256.mlmodelc"}};
    for (const auto& [count, file] : buckets) EXPECT_EQ(store.bertModel(count)->path().filename(), file) << count;
    EXPECT_EQ(store.samplerModel(58)->path().filename(), "fused_diffusion_sampler_fp16_t64.mlmodelc");
    EXPECT_STREQ(expectThrow<StyleTTS2Error>([&] { store.bertModel(257); }).what(),
                 "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    // Counts below the smallest bucket resolve up to 64.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
    EXPECT_EQ(bert.loads().size(), 4u);  // default + three buckets, each once
    // After unload, model accessors throw, but repoDir still answers with the resolved repo path.
    store.unload();
    EXPECT_THROW(store.decoderUpsample(), StyleTTS2Error);
    EXPECT_EQ(store.repoDir(), repo());
    // CPU only everywhere.
    bert.reset();
    // A cpuOnly store forces cpuOnly onto bert as well: the default load plus t128 for 100 tokens.
    StyleTTS2ModelStore cpu(root(), ml::ComputeUnits::cpuOnly);
    cpu.loadIfNeeded();
    cpu.bertModel(100);
    EXPECT_EQ(bert.loads(), std::vector<ml::ComputeUnits>(2, ml::ComputeUnits::cpuOnly));
    // A failed load leaves the store unloaded, so the next load runs again.
    testsupport::writeCorruptModel(repo() / "decoder_upsample_fp16.mlmodelc", testsupport::ModelDamage::garbageCompiledData);
    StyleTTS2ModelStore broken(root(), ml::ComputeUnits::all);
    const auto err = expectThrow<StyleTTS2Error>([&] { broken.loadIfNeeded(); });
    EXPECT_EQ(err.kind(), StyleTTS2Error::Kind::corruptedModel);
    EXPECT_THROW(broken.textEncoder(), StyleTTS2Error);
    fs::remove_all(repo() / "decoder_upsample_fp16.mlmodelc");
    // Once a good bundle replaces the corrupt one, the same store loads without being rebuilt.
    testsupport::writeSubstituteModel(repo() / "decoder_upsample_fp16.mlmodelc", decoderUpsample.name());
    broken.loadIfNeeded();
    EXPECT_NO_THROW(broken.decoderUpsample());
}

TEST_F(StyleTTS2Test, SynthesizerStagesFeaturesAndOrder) {
    writeAll();
    auto store = std::make_shared<StyleTTS2ModelStore>(root(), ml::ComputeUnits::all);
    store->loadIfNeeded();
    const StyleTTS2Synthesizer synth(store);
    const std::vector<float> mel(80 * 5, 0.25f);
    // Durations 3, 1 and 2 align the three tokens to 6 frames.
    frames = {3, 1, 2};
    testsupport::LogCapture logs;
    // The mel has 5 frames of 80 bins, with alpha 1, beta 0 and seed 0. Seed 0 draws the same
    // noise as a fresh 0xDEADBEEFCAFEBABE source, as checked below.
    const auto wave = synth.synthesize({0, 12, 7}, mel, 5, 1.0f, 0.0f, 0);
    EXPECT_TRUE(logs.contains("StyleTTS2 alignment: 3 tokens \u2192 6 frames"));
    const auto te = textEncoder.calls().at(0).inputs;
    EXPECT_EQ(te.at("tokens").dataType(), ml::MultiArrayDataType::int32);
    EXPECT_EQ(te.at("tokens").toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 12, 7}));
    EXPECT_EQ(te.at("input_lengths").toVector<std::int32_t>(), std::vector<std::int32_t>{3});
    EXPECT_EQ(te.at("text_mask").shape(), (ml::Shape{1, 3}));
    const auto b = bert.calls().at(0).inputs;
    // Tokens are padded with zeros to 57, the smallest width, and the mask is 1 only over the
    // three real tokens.
    std::vector<std::int32_t> tokens(57, 0), mask(57, 0);
    tokens[1] = 12;
    tokens[2] = 7;
    std::fill_n(mask.begin(), 3, 1);
    EXPECT_EQ(b.at("tokens").toVector<std::int32_t>(), tokens);
    EXPECT_EQ(b.at("attention_mask").toVector<std::int32_t>(), mask);
    EXPECT_EQ(b.at("attention_mask").dataType(), ml::MultiArrayDataType::int32);
    EXPECT_EQ(refEncoder.calls().at(0).inputs.at("mel").shape(), (ml::Shape{1, 1, 80, 5}));
    const auto s = sampler.calls().at(0).inputs;
    EXPECT_EQ(s.at("noise_init").shape(), (ml::Shape{1, 1, 256}));
    EXPECT_EQ(s.at("noises_aux").shape(), (ml::Shape{4, 1, 1, 256}));
    EXPECT_EQ(s.at("embedding").shape(), (ml::Shape{1, 57, 3}));  // the first output by sorted name
    EXPECT_EQ(s.at("features").shape(), (ml::Shape{1, 256}));
    // The noise is drawn in order: 256 values for noise_init, then 1024 = 4 × 256 for noises_aux.
    StyleTTS2NoiseSource noise(0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(s.at("noise_init").toVector<float>(), noise.nextGaussianArray(256));
    EXPECT_EQ(s.at("noises_aux").toVector<float>(), noise.nextGaussianArray(1024));
    const auto dp = durationPredictor.calls().at(0).inputs;
    // d_en trimmed to the three real tokens: row c holds c × 57 + t.
    EXPECT_EQ(dp.at("d_en").shape(), (ml::Shape{1, 2, 3}));
    EXPECT_EQ(dp.at("d_en").toVector<float>(), (std::vector<float>{0, 1, 2, 57, 58, 59}));
    // alpha 1, beta 0: the decoder style is the prediction, the prosody style the reference.
    EXPECT_EQ(dp.at("s").toVector<float>(), std::vector<float>(128, -1.0f));
    const auto f = f0n.calls().at(0).inputs;
    // en has one channel per column of d (5) over the 6 aligned frames.
    EXPECT_EQ(f.at("en").shape(), (ml::Shape{1, 5, 6}));
    // en = dᵀ aligned and shifted: channel 0 over frames holds d[t][0] = 5t for t = 0,0,0,1,2,2, shifted.
    const auto en = f.at("en").toVector<float>();
    EXPECT_EQ(std::vector<float>(en.begin(), en.begin() + 6), (std::vector<float>{0, 0, 0, 0, 5, 10}));
    const auto pre = decoderPre.calls().at(0).inputs;
    EXPECT_EQ(pre.at("asr").shape(), (ml::Shape{1, 4, 6}));
    // 12 = 2 × 6 frames, from f0n's F0 output.
    EXPECT_EQ(pre.at("f0_pred").shape(), (ml::Shape{1, 12}));
    EXPECT_EQ(pre.at("f0_pred").value(std::size_t{0}), 1.0);  // "F0" sorts before "N" and "har"
    EXPECT_EQ(pre.at("n_pred").value(std::size_t{0}), 2.0);
    EXPECT_EQ(pre.at("ref").toVector<float>(), std::vector<float>(128, 1.0f));
    const auto up = decoderUpsample.calls().at(0).inputs;
    // x_pre has 12 columns (2 × 6) and har_source has 3600 samples (600 × 6).
    EXPECT_EQ(up.at("x_pre").shape(), (ml::Shape{1, 512, 12}));
    EXPECT_EQ(up.at("har_source").shape(), (ml::Shape{1, 1, 3600}));
    // 12 columns × 300 = 3600 samples, with 50 trimmed from the tail.
    EXPECT_EQ(wave.size(), 12u * 300 - 50);
    // The same seed gives the same noise; the tail trim.
    synth.synthesize({1, 2}, mel, 5, 0.3f, 0.7f, 0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(sampler.calls().at(1).inputs.at("noise_init").toVector<float>(), s.at("noise_init").toVector<float>());
    // A 1000-sample waveform trims to 950. One of 50 samples or fewer trims to empty instead of
    // underflowing.
    waveLength = 1000;
    EXPECT_EQ(synth.synthesize({1, 2}, mel, 5, 0.3f, 0.7f, 9).size(), 950u);
    waveLength = 50;
    EXPECT_TRUE(synth.synthesize({1, 2}, mel, 5, 0.3f, 0.7f, 9).empty());
}

TEST_F(StyleTTS2Test, SynthesizerBucketsAndErrors) {
    writeAll();
    auto store = std::make_shared<StyleTTS2ModelStore>(root(), ml::ComputeUnits::all);
    store->loadIfNeeded();
    const StyleTTS2Synthesizer synth(store);
    const std::vector<float> mel(80, 0.0f);
    struct Case {
        int tokens;
        std::size_t padded;
    };
    // Each pair is a token count and its padded width: 57 is the floor, then the t64, t128 and
    // t256 buckets. The attention mask still counts only the real tokens.
    for (const Case& c : std::vector<Case>{{57, 57}, {58, 64}, {64, 64}, {65, 128}, {256, 256}}) {
        bert.reset();
        sampler.reset();
        synth.synthesize(std::vector<std::int32_t>(static_cast<std::size_t>(c.tokens), 20), mel, 1, 0.3f, 0.7f, 1);
        const auto b = bert.calls().at(0).inputs;
        EXPECT_EQ(b.at("tokens").shape(), (ml::Shape{1, c.padded})) << c.tokens;
        const auto m = b.at("attention_mask").toVector<std::int32_t>();
        EXPECT_EQ(std::count(m.begin(), m.end(), 1), c.tokens);
        EXPECT_EQ(sampler.calls().at(0).inputs.at("embedding").shape(), (ml::Shape{1, c.padded, 3}));
    }
    textEncoder.reset();
    // The bucket check happens before any stage runs, so the text encoder is never called for 257
    // tokens.
    EXPECT_EQ(expectThrow<StyleTTS2Error>([&] { synth.synthesize(std::vector<std::int32_t>(257, 20), mel, 1, 0.3f, 0.7f, 1); }).kind(),
              StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_TRUE(textEncoder.calls().empty());
    // Durations: sums of 2000 and 2001 frames over 1000 tokens.
    for (int extra : {0, 1}) {
        // frames ends up with 250 entries, so 250 tokens of 2 frames give 500 frames, or 501 when
        // the first token gets one more. For example, 500 × 600 − 50 = 299950 samples.
        frames.assign(1000, 2);
        frames.resize(250);
        frames[0] = 2 + extra;
        const auto wave = synth.synthesize(std::vector<std::int32_t>(250, 20), mel, 1, 0.3f, 0.7f, 1);
        EXPECT_EQ(wave.size(), static_cast<std::size_t>((500 + extra) * 2 * 300 - 50));
    }
    frames.clear();
    // f0n's canned response is narrowed to F0 alone.
    f0n.setRespond([](const Inputs& in, int) {
        return ml::FeatureMap{{"F0", floatArray({1, 2 * dim(in, "en", 2)})}};
    });
    // This substitute's description declares only an F0 output, so the synthesizer reports 1
    // output where it expects 3.
    ml::SubstituteModelRegistry::shared().add("s2-f0n-one", [](const ml::ModelConfiguration&) {
        ml::SubstituteModel m;
        m.description.outputs.push_back(ml::multiArrayFeature("F0", {-1, -1}));
        m.predict = [](const ml::FeatureProvider&, const ml::StateBuffers*) {
            return ml::FeatureMap{{"F0", floatArray({1, 4})}};
        };
        return m;
    });
    // The f0n bundle is swapped for the one-output model, and a fresh store2 loads it so the
    // shared store stays unchanged.
    fs::remove_all(repo() / "fused_f0n_har_source.mlmodelc");
    testsupport::writeSubstituteModel(repo() / "fused_f0n_har_source.mlmodelc", "s2-f0n-one");
    auto store2 = std::make_shared<StyleTTS2ModelStore>(root(), ml::ComputeUnits::all);
    store2->loadIfNeeded();
    EXPECT_STREQ(expectThrow<StyleTTS2Error>([&] { StyleTTS2Synthesizer(store2).synthesize({1}, mel, 1, 0.3f, 0.7f, 1); }).what(),
                 "StyleTTS2 fused_f0n_har_source inference failed: expected 3 outputs, got 1");
    ml::SubstituteModelRegistry::shared().remove("s2-f0n-one");
    // A ref encoder returning an empty map fails with "no output value".
    refEncoder.setRespond([](const Inputs&, int) { return ml::FeatureMap{}; });
    EXPECT_STREQ(expectThrow<StyleTTS2Error>([&] { synth.synthesize({1}, mel, 1, 0.3f, 0.7f, 1); }).what(),
                 "StyleTTS2 ref_encoder inference failed: no output value");
    // d_en loses its batch axis ([2, t]), and the shape check reports it against the expected [1,
    // C, 57].
    bert.setRespond([](const Inputs& in, int) {
        const std::size_t t = dim(in, "tokens", 1);
        return ml::FeatureMap{{"bert_dur", floatArray({1, t, 3})}, {"d_en", floatArray({2, t})}};
    });
    EXPECT_STREQ(expectThrow<StyleTTS2Error>([&] { synth.synthesize({1}, mel, 1, 0.3f, 0.7f, 1); }).what(),
                 "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [2, 57]");
    // The synthesizer holds the same store it was given, so unloading that store makes synthesis
    // throw notInitialized.
    store->unload();
    EXPECT_EQ(expectThrow<StyleTTS2Error>([&] { synth.synthesize({1}, mel, 1, 0.3f, 0.7f, 1); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
}

TEST_F(StyleTTS2Test, ManagerWithReferenceRecordings) {
    writeAll();
    writeFrontEndFiles(R"({"lower":{"hello":["h","ə","l","O"],"world":["w","ɜ","ɹ","l","d"]},"caseSensitive":{"NASA":["n","æ","s","ə"]}})");
    const fs::path speech = home.path() / "speech.wav";
    // espeak-ng makes real speech. sox then derives a 48 kHz stereo FLAC and an 8-bit unsigned
    // WAV, so referenceMel runs over different rates, channel counts and sample formats.
    ASSERT_EQ(std::system(("espeak-ng -v en -s 170 -w '" + speech.string() + "' 'hello there' 2>/dev/null").c_str()), 0)
        << "espeak-ng is needed (scripts/deps.sh installs it)";
    const fs::path flac = home.path() / "ref.flac", eight = home.path() / "ref8.wav", bogus = home.path() / "notes.wav";
    ASSERT_EQ(std::system(("sox '" + speech.string() + "' -r 48000 -c 2 '" + flac.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system(("sox '" + speech.string() + "' -b 8 -e unsigned-integer '" + eight.string() + "'").c_str()), 0);
    writeFile(bogus, "these are not samples");

    StyleTTS2Manager manager(root(), ml::ComputeUnits::cpuAndNeuralEngine);
    // Before initialize, text synthesis, referenceMel and token synthesis all throw.
    EXPECT_STREQ(expectThrow<StyleTTS2Error>([&] { manager.synthesize("hello", flac); }).what(),
                 "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_THROW(manager.referenceMel(flac), StyleTTS2Error);
    EXPECT_THROW(manager.synthesize(std::vector<std::int32_t>{1}, std::vector<float>(80), 1), StyleTTS2Error);
    testsupport::LogCapture logs;
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(logs.contains("Loaded Misaki lexicon cache: 2 lower entries, 1 case-sensitive entries"));
    EXPECT_TRUE(logs.contains("StyleTTS2 ready (compute units: cpuAndNeuralEngine)"));
    logs.clear();
    // A second initialize is a no-op and logs nothing.
    manager.initialize();
    EXPECT_TRUE(logs.messages().empty());

    const auto flacMel = manager.referenceMel(flac);
    const auto eightMel = manager.referenceMel(eight);
    EXPECT_GT(flacMel.frames, 20);
    // Both files come from the same speech, so their mel frame counts agree within 1 despite the
    // different rate and format.
    EXPECT_NEAR(flacMel.frames, eightMel.frames, 1);
    manager.synthesize("Hello world", flac);
    const auto te = textEncoder.calls().back().inputs.at("tokens").toVector<std::int32_t>();
    // The expected tokens are the lexicon phonemes for "hello" (lowercased) and "world", with the
    // shorthand O expanded to oʊ.
    EXPECT_EQ(te, StyleTTS2TextCleaner::encode("h\u0259lo\u028A w\u025C\u0279ld", true));
    EXPECT_EQ(refEncoder.calls().back().inputs.at("mel").shape(),
              (ml::Shape{1, 1, 80, static_cast<std::size_t>(flacMel.frames)}));
    manager.synthesize(std::vector<std::int32_t>{5, 6}, eight);
    EXPECT_EQ(textEncoder.calls().back().inputs.at("tokens").toVector<std::int32_t>(), (std::vector<std::int32_t>{5, 6}));
    // An empty IPA string still yields the single token 0.
    manager.synthesizeIpa("", eight);
    EXPECT_EQ(textEncoder.calls().back().inputs.at("tokens").toVector<std::int32_t>(), std::vector<std::int32_t>{0});
    // Text that is not audio in a .wav file fails with unsupportedReferenceAudio and a message
    // prefix naming the reference audio.
    const auto bad = expectThrow<StyleTTS2Error>([&] { manager.synthesize("hello", bogus); });
    EXPECT_EQ(bad.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio);
    EXPECT_EQ(std::string(bad.what()).rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u);
    EXPECT_THROW(manager.referenceMel(home.path() / "missing.flac"), StyleTTS2Error);
    // cleanup makes the manager unavailable, so later synthesis throws.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.synthesizeIpa("a", flac), StyleTTS2Error);
}

TEST_F(StyleTTS2Test, ABadLexiconFallsBackToTheModel) {
    writeAll();
    // The lexicon is invalid JSON, so initialization logs the failure and phonemizes through the
    // G2P model alone.
    writeFrontEndFiles("{ not json");
    g2p.answer("Hello", {"b", "I"});
    g2p.answer("hello", {"b", "I"});
    testsupport::LogCapture logs;
    auto manager = StyleTTS2Manager::downloadAndCreate(root(), ml::ComputeUnits::all);
    // Each word is then asked separately, yet the model load count stays at 1.
    EXPECT_EQ(g2p.loads(), 1);  // loaded while the manager starts, not on the first word
    EXPECT_TRUE(logs.contains("Lexicon cache load failed ("));
    EXPECT_TRUE(logs.contains("); falling back to G2P-only path"));
    manager->synthesize(std::vector<std::int32_t>{1, 2}, std::vector<float>(80 * 2, 0.0f), 2);
    const fs::path wav = home.path() / "s.wav";
    ASSERT_EQ(std::system(("sox -n -r 24000 -c 1 '" + wav.string() + "' synth 0.2 sine 440").c_str()), 0);
    manager->synthesize("Hello hello", wav);
    EXPECT_EQ(g2p.asked(), (std::vector<std::string>{"Hello", "hello"}));
    EXPECT_EQ(g2p.loads(), 1);
    EXPECT_EQ(textEncoder.calls().back().inputs.at("tokens").toVector<std::int32_t>(),
              StyleTTS2TextCleaner::encode("ba\u026A ba\u026A", true));
    // A failing model load ends the initialisation with the model's own error.
    G2PModel::shared().unload();
    // A JSON array as the vocab file makes the G2P load fail. initialize passes that
    // vocabLoadFailed error through and leaves the manager unavailable.
    writeFile(kokoroFolder() / G2PModel::vocabFileName, "[1, 2]");
    StyleTTS2Manager failing(root(), ml::ComputeUnits::all);
    EXPECT_EQ(expectThrow<G2PModel::G2PModelError>([&] { failing.initialize(); }).kind(),
              G2PModel::G2PModelError::Kind::vocabLoadFailed);
    EXPECT_FALSE(failing.isAvailable());
}

}  // namespace
