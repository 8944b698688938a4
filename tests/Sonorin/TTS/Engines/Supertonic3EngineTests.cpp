/*
 * Runs the Supertonic-3 engine end to end, with recording substitute models taking the place of
 * its four networks. The fixture either writes a model repository to disk or serves one from the
 * test hub. The tests check the downloader and model store for caching, per-variant fetching,
 * compute units and load failures, then drive the manager through synthesis and inspect the
 * tensors each stage receives. The duration substitute replays the test's durations queue, the
 * estimator adds one to every latent value per step, and the vocoder fills its output with its
 * call number. Sample values and counts therefore show how chunks, steps and trimming were
 * applied.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"
#include "Sonorin/TTS/Engines/Supertonic3ModelStore.h"
#include "Sonorin/TTS/Engines/Supertonic3Synthesizer.h"
#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using enginetest::RecordingModel;
using sonorintest::expectThrow;
using testsupport::writeFile;

// Builds a voice-style JSON whose dims are written as given while the data is generated
// separately, so tests can make the two disagree. Each component's data is one plane of rows, with
// value = base + row * width + column. style_ttl has ttlRows rows of 256 (50 * 256 = 12800 values
// by default, 10 * 256 = 2560 with ttlRows 10). style_dp always has 8 rows of 16 starting at 0.5,
// so its second value is 1.5.
std::string styleJson(std::vector<int> ttlDims = {1, 50, 256}, std::vector<int> dpDims = {1, 8, 16},
                      int ttlRows = 50) {
    auto component = [](const std::vector<int>& dims, int rows, int width, float base) {
        nlohmann::json data = nlohmann::json::array();
        nlohmann::json plane = nlohmann::json::array();
        for (int r = 0; r < rows; ++r) {
            nlohmann::json row = nlohmann::json::array();
            for (int c = 0; c < width; ++c) row.push_back(base + static_cast<float>(r * width + c));
            plane.push_back(row);
        }
        data.push_back(plane);
        return nlohmann::json{{"data", data}, {"dims", dims}, {"type", "float32"}};
    };
    return nlohmann::json{{"style_ttl", component(ttlDims, ttlRows, 256, 0)}, {"style_dp", component(dpDims, 8, 16, 0.5f)}}
        .dump();
}

// JSON array whose entry i is i, so with the default size every scalar below 0x3100 maps to its
// own code and encoded ids equal the text's scalars.
std::string identityIndexer(int size = 0x3100) {
    std::string s = "[";
    for (int i = 0; i < size; ++i) s += (i ? "," : "") + std::to_string(i);
    return s + "]";
}

class Supertonic3Test : public sonorintest::HubTest {
protected:
    Supertonic3Test() {
        // Hands out durations front first but never removes the last one, so later calls repeat
        // it; an empty queue means 1.0 s. The lock guards the queue, which tests refill between
        // synthesis calls.
        durationModel.setRespond([this](const auto&, int) {
            std::lock_guard lock(mutex);
            const float d = durations.empty() ? 1.0f : durations.front();
            if (durations.size() > 1) durations.erase(durations.begin());
            return ml::FeatureMap{{"duration", enginetest::floatArray({1}, {d})}};
        });
    }

    fs::path root() const { return home.path() / "cache"; }
    fs::path repo() const { return root() / "supertonic-3"; }

    // Every required file of the variant under the repository folder.
    void writeRepo(const std::optional<std::string>& variant) {
        for (const std::string& name : ModelNames::Supertonic3::requiredFiles(variant)) {
            if (name == "tts.json") {
                writeFile(repo() / name, Supertonic3Config::defaults().toJson());
            } else if (name == "unicode_indexer.json") {
                writeFile(repo() / name, identityIndexer());
            } else {
                // Model folders become substitutes that load as the recording model picked by
                // substituteFor.
                testsupport::writeSubstituteModel(repo() / name, substituteFor(name));
            }
        }
    }

    // Files for the test hub: the requested variant's files plus the ane-int8 variant's, each
    // compiled model expanded into its folder's files, and a style file for every voice. Serving
    // more than one variant and all voices lets tests check that a download takes only what it
    // needs.
    std::vector<sonorintest::HubFile> hubFiles(const std::optional<std::string>& variant) {
        std::vector<sonorintest::HubFile> files;
        std::set<std::string> all = ModelNames::Supertonic3::requiredFiles(variant);
        for (const std::string& name : ModelNames::Supertonic3::requiredFiles("ane-int8")) all.insert(name);
        for (const std::string& name : all) {
            if (name == "tts.json") files.push_back({name, Supertonic3Config::defaults().toJson()});
            else if (name == "unicode_indexer.json") files.push_back({name, identityIndexer()});
            else
                for (auto& f : sonorintest::compiledModelFiles(name, substituteFor(name))) files.push_back(f);
        }
        for (auto v : supertonic3VoiceCases) files.push_back({fileName(v), styleJson()});
        return files;
    }

    // Chooses by substring of the file name; anything that is not the text encoder, duration or
    // vocoder, such as each VectorEstimator file, becomes the estimator substitute.
    std::string substituteFor(const std::string& name) const {
        if (name.find("TextEncoder") != std::string::npos) return encoderModel.name();
        if (name.find("Duration") != std::string::npos) return durationModel.name();
        if (name.find("Vocoder") != std::string::npos) return vocoderModel.name();
        return estimatorModel.name();
    }

    Supertonic3VoiceStyle style() {
        writeFile(home.path() / "styles" / "M4.json", styleJson());
        return Supertonic3VoiceStyle::load(home.path() / "styles" / "M4.json");
    }

    std::mutex mutex;
    std::vector<float> durations;
    // Its responder is set in the fixture's constructor so it can read the durations queue.
    RecordingModel durationModel{"st3-duration", {"text_ids", "text_mask", "style_dp"}, {"duration"}, {}};
    RecordingModel encoderModel{"st3-encoder", {"text_ids", "text_mask", "style_ttl"}, {"text_emb"}, [](const auto&, int) {
                                    return ml::FeatureMap{{"text_emb", enginetest::floatArray({1, 256, 128})}};
                                }};
    // Adds 1.0 to every value of noisy_latent, padding included, so after n steps a value is its
    // starting value plus n.
    RecordingModel estimatorModel{"st3-estimator",
                                  {"noisy_latent", "text_emb", "style_ttl", "latent_mask", "text_mask", "current_step",
                                   "total_step"},
                                  {"denoised_latent"},
                                  [](const auto& in, int) {
                                      ml::MultiArray next = in.at("noisy_latent").clone();
                                      for (std::size_t i = 0; i < next.count(); ++i)
                                          next.setValue(i, next.value(i) + 1.0);
                                      return ml::FeatureMap{{"denoised_latent", next}};
                                  }};
    // Gives 3072 samples per latent frame, each holding the call's number (from 1).
    RecordingModel vocoderModel{"st3-vocoder", {"latent"}, {"wav"}, [](const auto& in, int call) {
                                    const std::size_t n = in.at("latent").shape()[2] * 3072;
                                    return ml::FeatureMap{{"wav", enginetest::floatArray(
                                                                      {1, n}, std::vector<float>(n, float(call + 1)))}};
                                }};
};

// ane-bucketed estimators report an ane- variant and dynamic ones a dyn- variant, while the fp16
// dynamic estimator has no download variant. supertonic3VoiceFromName accepts either case but
// supertonic3VoiceFromRaw rejects "f2", and quantization raw values are case-sensitive.
TEST_F(Supertonic3Test, ConfigurationAndVoiceValues) {
    EXPECT_EQ(Supertonic3VectorEstimator::default_().downloadVariant(), "ane-int4");
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(supertonic3VoiceFromName("f2"), Supertonic3Voice::f2);
    EXPECT_EQ(supertonic3VoiceFromName("F2"), Supertonic3Voice::f2);
    EXPECT_EQ(supertonic3VoiceFromName("x1"), std::nullopt);
    EXPECT_EQ(supertonic3VoiceFromRaw("f2"), std::nullopt);
    EXPECT_EQ(fileName(supertonic3DefaultVoice), "voice_styles/M1.json");
    EXPECT_EQ(supertonic3QuantizationFromRaw("int6"), Supertonic3Quantization::int6);
    EXPECT_EQ(supertonic3QuantizationFromRaw("INT6"), std::nullopt);
    // Unknown keys such as ae.x are ignored, and toJson round-trips to an equal config.
    const auto c = Supertonic3Config::fromJson(
        R"({"ae":{"sample_rate":24000,"base_chunk_size":256,"x":1},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})");
    EXPECT_EQ(c.ae.sampleRate, 24000);
    EXPECT_EQ(c.ttl.latentDim, 8);
    EXPECT_EQ(Supertonic3Config::fromJson(c.toJson()), c);
    // Rejected: a missing ttl section, text that is not JSON, a top-level array, and a sample_rate
    // that is a string or a non-integer number.
    for (const char* bad : {R"({"ae":{"sample_rate":1,"base_chunk_size":2}})", "not json", "[]",
                            R"({"ae":{"sample_rate":"a","base_chunk_size":2},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})",
                            R"({"ae":{"sample_rate":1.5,"base_chunk_size":2},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})"})
        EXPECT_THROW(Supertonic3Config::fromJson(bad), std::runtime_error) << bad;
}

TEST_F(Supertonic3Test, VoiceStyleFilesAreCheckedByShape) {
    const auto good = style();
    EXPECT_EQ(good.name, "M4");
    EXPECT_EQ(good.ttlValues.size(), 12800u);
    EXPECT_EQ(good.dpValues.size(), 128u);
    EXPECT_EQ(good.dpValues[1], 1.5f);
    EXPECT_EQ(good.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    // Short data still loads: only the dims are judged.
    writeFile(home.path() / "short.json", styleJson({1, 50, 256}, {1, 8, 16}, 10));
    // 10 rows of 256 load as 2560 values although the dims claim 12800; such a style only fails
    // later, when synthesis builds its tensor (see SpeedStepsAndTrimming).
    EXPECT_EQ(Supertonic3VoiceStyle::load(home.path() / "short.json").ttlValues.size(), 2560u);
    struct Case {
        std::string content;
        Supertonic3Error::Kind kind;
        std::string fragment;
    };
    // Removes a whole top-level component, or only one key of it when inner is given.
    auto without = [](const char* outer, const char* inner) {
        auto j = nlohmann::json::parse(styleJson());
        if (inner) j[outer].erase(inner);
        else j.erase(outer);
        return j.dump();
    };
    auto mistyped = nlohmann::json::parse(styleJson());
    mistyped["style_dp"]["dims"] = "1,8,16";
    auto flatData = nlohmann::json::parse(styleJson());
    flatData["style_ttl"]["data"] = {1, 2, 3};
    // Malformed or incomplete files are load failures naming the missing or mistyped key.
    // Well-formed files whose dims differ from [1, 50, 256] or [1, 8, 16] are shape mismatches,
    // and when both differ, style_ttl is the one reported.
    const std::vector<Case> cases = {
        {"{nope", Supertonic3Error::Kind::voiceStyleLoadFailed, ": decode: "},
        {without("style_dp", nullptr), Supertonic3Error::Kind::voiceStyleLoadFailed, "style_dp"},
        {without("style_ttl", "type"), Supertonic3Error::Kind::voiceStyleLoadFailed, "type"},
        {without("style_ttl", "data"), Supertonic3Error::Kind::voiceStyleLoadFailed, "data"},
        {mistyped.dump(), Supertonic3Error::Kind::voiceStyleLoadFailed, "dims"},
        {flatData.dump(), Supertonic3Error::Kind::voiceStyleLoadFailed, "data"},
        {styleJson({1, 50, 128}), Supertonic3Error::Kind::voiceStyleShapeMismatch,
         "style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
        {styleJson({1, 50, 128}, {1, 8}), Supertonic3Error::Kind::voiceStyleShapeMismatch, "style_ttl"},
        {styleJson({1, 50, 256}, {8, 16}), Supertonic3Error::Kind::voiceStyleShapeMismatch,
         "style_dp shape mismatch: expected [1, 8, 16], got [8, 16]"},
    };
    for (const auto& c : cases) {
        writeFile(home.path() / "bad.json", c.content);
        const auto err = expectThrow<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(home.path() / "bad.json"); });
        EXPECT_EQ(err.kind(), c.kind) << c.content.substr(0, 60);
        EXPECT_NE(std::string(err.what()).find(c.fragment), std::string::npos) << err.what();
    }
    // A file that does not exist is also a load failure, and its subject is the path as given.
    const auto missing = expectThrow<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(home.path() / "none.json"); });
    EXPECT_EQ(missing.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
    EXPECT_EQ(missing.subject(), (home.path() / "none.json").string());
}

TEST_F(Supertonic3Test, EnsureModelsUsesTheCacheOrDownloadsTheVariant) {
    writeRepo("ane-int4");
    {
        testsupport::LogCapture logs;
        // With every ane-int4 file in place the cache is used as is and the hub is never asked.
        EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(root(), "ane-int4"), repo());
        EXPECT_TRUE(logs.contains("Supertonic-3 assets found in cache at " + repo().string()));
        EXPECT_TRUE(requestedPaths().empty());
    }
    sonorintest::serveRepository(server, "Tarnwick/supertonic-3-coreml", hubFiles("ane-int4"));
    // Removing one required file makes the cache incomplete, so ensureModels downloads and reports
    // progress through the fixture's recorder.
    fs::remove(repo() / "unicode_indexer.json");
    testsupport::LogCapture logs;
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(root(), "ane-int4", recordProgress), repo());
    EXPECT_TRUE(logs.contains("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
    EXPECT_TRUE(fs::exists(repo() / "unicode_indexer.json"));
    EXPECT_FALSE(progress.empty());
    // Only the variant's estimators are fetched, never another variant's or a voice.
    for (const auto& p : requestedPaths()) {
        EXPECT_EQ(p.find("_int8"), std::string::npos) << p;
        EXPECT_EQ(p.find("voice_styles"), std::string::npos) << p;
    }
    // Presence sets of the variants.
    EXPECT_TRUE(ModelNames::Supertonic3::requiredFiles(std::nullopt).count("VectorEstimator.mlmodelc"));
    const auto dyn = ModelNames::Supertonic3::requiredFiles("dyn-int8");
    EXPECT_TRUE(dyn.count("VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
    // dyn-int8 needs six files, one of them its int8 estimator.
    EXPECT_EQ(dyn.size(), 6u);
    // A failed download is the engine's error.
    DownloadUtils::setEnforceOffline(true);
    fs::remove(repo() / "tts.json");
    const auto err = expectThrow<Supertonic3Error>([&] { Supertonic3ResourceDownloader::ensureModels(root(), "ane-int4"); });
    EXPECT_EQ(err.kind(), Supertonic3Error::Kind::downloadFailed);
}

TEST_F(Supertonic3Test, VoiceStylesAreFetchedOneAtATime) {
    // A style already in the cache is returned without a request. Otherwise only the requested
    // voice's file is fetched, so after loading F3 the folder holds just F3 and the cached M1.
    writeFile(repo() / "voice_styles" / "M1.json", styleJson());
    EXPECT_EQ(Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m1, root()),
              repo() / "voice_styles/M1.json");
    EXPECT_TRUE(requestedPaths().empty());
    sonorintest::serveRepository(server, "Tarnwick/supertonic-3-coreml", hubFiles("ane-int4"));
    const auto f3 = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f3, root());
    EXPECT_EQ(f3.name, "F3");
    EXPECT_EQ(sonorintest::filesBelow(repo() / "voice_styles"), (std::vector<std::string>{"F3.json", "M1.json"}));
    // Offline: the download error carries the voice.
    DownloadUtils::setEnforceOffline(true);
    const auto err =
        expectThrow<Supertonic3Error>([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m2, root()); });
    EXPECT_EQ(std::string(err.what()).rfind("Supertonic3 download failed: voice M2: ", 0), 0u) << err.what();
    // A hub without the file: missing after download.
    DownloadUtils::setEnforceOffline(false);
    // A second server holding only F1 is the hub here. REGISTRY_URL points the registry at it, and
    // clearBaseURL is called before use and again at the end of the test.
    testsupport::HttpServer empty;
    home.setEnv("REGISTRY_URL", empty.baseUrl());
    ModelRegistry::clearBaseURL();
    sonorintest::serveRepository(empty, "Tarnwick/supertonic-3-coreml", {{"voice_styles/F1.json", styleJson()}});
    const auto gone =
        expectThrow<Supertonic3Error>([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m5, root()); });
    EXPECT_STREQ(gone.what(), "Supertonic3 download failed: voice M5 missing after download");
    // The other voice on that hub is not fetched along the way.
    EXPECT_FALSE(fs::exists(repo() / "voice_styles/F1.json"));
    ModelRegistry::clearBaseURL();
}

TEST_F(Supertonic3Test, StoreLoadsBucketsOnFirstUseWithTheirUnits) {
    writeRepo("ane-int4");
    Supertonic3ModelStore store(root(), ml::ComputeUnits::all, Supertonic3VectorEstimator::default_());
    // Before loadIfNeeded the accessors tried here, repoDir included, throw notInitialized.
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { store.repoDir(); }).kind(), Supertonic3Error::Kind::notInitialized);
    EXPECT_THROW(store.unicodeIndexerURL(), Supertonic3Error);
    EXPECT_THROW(store.textEncoder(), Supertonic3Error);
    store.loadIfNeeded();
    EXPECT_EQ(store.config(), Supertonic3Config::defaults());
    // Loading does not touch the bucketed estimators; each bucket loads on its first use.
    EXPECT_TRUE(estimatorModel.loads().empty());
    // Lengths are padded up to the smallest bucket of 128, 256 or 512 that holds them, e.g. 129
    // goes to 256 and 257 to 512. The six lookups load just three models.
    const std::vector<std::pair<int, int>> buckets = {{1, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {512, 512}};
    for (auto [length, bucket] : buckets) EXPECT_EQ(store.vectorEstimator(length).paddedLength, bucket) << length;
    // Bucketed estimators load on cpuAndNeuralEngine even though the store asked for all, while
    // the text encoder keeps all.
    EXPECT_EQ(estimatorModel.loads(), std::vector<ml::ComputeUnits>(3, ml::ComputeUnits::cpuAndNeuralEngine));
    EXPECT_EQ(encoderModel.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::all});
    // Anything over 512 has no bucket and is refused with advice to use a dynamic estimator.
    const auto err = expectThrow<Supertonic3Error>([&] { store.vectorEstimator(513); });
    EXPECT_STREQ(err.what(),
                 "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; "
                 "use a dynamic VectorEstimator");
    // A kept bucket does not touch the disk again.
    fs::remove_all(repo() / "VectorEstimatorVariants");
    // With the bucket files deleted, length 100 still resolves because bucket 128 is held in
    // memory.
    EXPECT_NO_THROW(store.vectorEstimator(100));
    // unload drops the models but keeps the repository path, so repoDir and unicodeIndexerURL
    // still answer afterwards.
    store.unload();
    EXPECT_THROW(store.vocoder(), Supertonic3Error);
    EXPECT_EQ(store.repoDir(), repo());
    EXPECT_EQ(store.unicodeIndexerURL(), repo() / "unicode_indexer.json");
}

TEST_F(Supertonic3Test, StoreUnitsConfigurationAndFailures) {
    // All three variants are written into one folder so each store below finds its files.
    writeRepo("dyn-int8");
    writeRepo("ane-int8");
    writeRepo(std::nullopt);
    {
        // A dynamic estimator loads during loadIfNeeded and a bucketed one on first use. On
        // cpuOnly both keep cpuOnly, giving two cpuOnly loads.
        Supertonic3ModelStore cpu(root(), ml::ComputeUnits::cpuOnly, Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
        cpu.loadIfNeeded();
        Supertonic3ModelStore cpuBuckets(root(), ml::ComputeUnits::cpuOnly,
                                         Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int8));
        cpuBuckets.loadIfNeeded();
        cpuBuckets.vectorEstimator(10);
        EXPECT_EQ(estimatorModel.loads(), std::vector<ml::ComputeUnits>(2, ml::ComputeUnits::cpuOnly));
        estimatorModel.reset();
        // With all requested, a dynamic estimator loads on cpuAndGPU, and its paddedLength is the
        // length itself, with no 512 cap.
        Supertonic3ModelStore all(root(), ml::ComputeUnits::all, Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
        all.loadIfNeeded();
        EXPECT_EQ(estimatorModel.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndGPU});
        EXPECT_EQ(all.vectorEstimator(700).paddedLength, 700);
        estimatorModel.reset();
        Supertonic3ModelStore fp16(root(), ml::ComputeUnits::cpuAndGPU, Supertonic3VectorEstimator::fp16Dynamic());
        fp16.loadIfNeeded();
        EXPECT_EQ(estimatorModel.loads(), std::vector<ml::ComputeUnits>{ml::ComputeUnits::cpuAndGPU});
    }
    // A tts.json with other values is read in place of the defaults.
    writeFile(repo() / "tts.json",
              R"({"ae":{"sample_rate":24000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    {
        Supertonic3ModelStore s(root(), ml::ComputeUnits::all, Supertonic3VectorEstimator::fp16Dynamic());
        s.loadIfNeeded();
        EXPECT_EQ(s.config().ae.sampleRate, 24000);
    }
    // A tts.json that fails to parse, or lacks the ttl section, does not stop loading: the store
    // logs exactly one error and falls back to the defaults, whose sample rate is 44100.
    for (const char* bad : {"not json", R"({"ae":{"sample_rate":24000,"base_chunk_size":512}})"}) {
        writeFile(repo() / "tts.json", bad);
        testsupport::LogCapture logs;
        Supertonic3ModelStore s(root(), ml::ComputeUnits::all, Supertonic3VectorEstimator::fp16Dynamic());
        s.loadIfNeeded();
        EXPECT_EQ(s.config().ae.sampleRate, 44100);
        const auto warnings = logs.messagesAt(platform::LogLevel::error);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("Failed to decode tts.json (", 0), 0u);
        EXPECT_NE(warnings[0].find("); using compile-time defaults"), std::string::npos);
    }
    // A model folder nothing can load, and one that has gone.
    testsupport::writeCorruptModel(repo() / "Vocoder.mlmodelc", testsupport::ModelDamage::garbageCompiledData);
    Supertonic3ModelStore broken(root(), ml::ComputeUnits::all, Supertonic3VectorEstimator::fp16Dynamic());
    const auto corrupt = expectThrow<Supertonic3Error>([&] { broken.loadIfNeeded(); });
    EXPECT_EQ(corrupt.kind(), Supertonic3Error::Kind::corruptedModel);
    EXPECT_EQ(std::string(corrupt.what()).rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0), 0u);
    // The failed load leaves nothing behind: the next call loads again and fails again, and
    // once the vocoder is mended it loads everything.
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { broken.textEncoder(); }).kind(),
              Supertonic3Error::Kind::notInitialized);
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { broken.loadIfNeeded(); }).kind(),
              Supertonic3Error::Kind::corruptedModel);
    fs::remove_all(repo() / "Vocoder.mlmodelc");
    testsupport::writeSubstituteModel(repo() / "Vocoder.mlmodelc", vocoderModel.name());
    broken.loadIfNeeded();
    EXPECT_TRUE(broken.vocoder());
    EXPECT_TRUE(broken.vectorEstimator(10).model);
    // With the vocoder broken again and one int8 bucket deleted, a bucketed store fails its load.
    testsupport::writeCorruptModel(repo() / "Vocoder.mlmodelc", testsupport::ModelDamage::garbageCompiledData);
    fs::remove_all(repo() / "VectorEstimatorVariants" / "VectorEstimator_L256_int8.mlmodelc");
    Supertonic3ModelStore partial(root(), ml::ComputeUnits::all,
                                  Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int8));
    EXPECT_THROW(partial.loadIfNeeded(), Supertonic3Error);
}

TEST_F(Supertonic3Test, SynthesizerFeedsTheModelsTheirFeatures) {
    writeRepo("ane-int4");
    Supertonic3Manager manager(root(), ml::ComputeUnits::all);
    // Every noise draw is 0.25, so latent values can be predicted exactly.
    manager.setNoiseSource([] { return 0.25f; });
    const auto voice = style();
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("Hi", "en", voice); }).kind(),
              Supertonic3Error::Kind::notInitialized);
    testsupport::LogCapture logs;
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());
    // One chunk with the default 1.0 s duration gives 44100 samples, all from the vocoder's first
    // call, hence the value 1.0.
    const auto audio = manager.synthesize("Hello world", "en", voice, 8, 1.0f, 0.3f);
    EXPECT_EQ(audio.duration, 1.0f);
    EXPECT_EQ(audio.samples.size(), 44100u);
    EXPECT_EQ(audio.samples.front(), 1.0f);
    // With the identity indexer, text ids are the scalars of the wrapped text, which starts with
    // '<'. The wrapped text has 21 scalars, so index 21 is padding 0 in the 128-wide input.
    const auto dp = durationModel.calls().at(0).inputs;
    EXPECT_EQ(dp.at("text_ids").dataType(), ml::MultiArrayDataType::int32);
    EXPECT_EQ(dp.at("text_ids").shape(), (ml::Shape{1, 128}));
    EXPECT_EQ(dp.at("text_ids").value(std::size_t{0}), '<');
    EXPECT_EQ(dp.at("text_ids").value(std::size_t{21}), 0);
    EXPECT_EQ(dp.at("text_mask").shape(), (ml::Shape{1, 1, 128}));
    EXPECT_EQ(dp.at("style_dp").shape(), (ml::Shape{1, 8, 16}));
    EXPECT_EQ(dp.size(), 3u);
    const auto te = encoderModel.calls().at(0).inputs;
    EXPECT_EQ(te.at("style_ttl").shape(), (ml::Shape{1, 50, 256}));
    EXPECT_EQ(te.size(), 3u);
    const auto steps = estimatorModel.calls();
    ASSERT_EQ(steps.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        const auto& in = steps[static_cast<std::size_t>(i)].inputs;
        EXPECT_EQ(in.size(), 7u);
        EXPECT_EQ(in.at("current_step").value(std::size_t{0}), i);
        EXPECT_EQ(in.at("total_step").value(std::size_t{0}), 8);
        // The ane-int4 estimator pads the 15-frame latent, ceil(44100 / 3072), up to the 128
        // bucket; 144 is the channel count under the default config.
        EXPECT_EQ(in.at("noisy_latent").shape(), (ml::Shape{1, 144, 128}));
        EXPECT_EQ(in.at("latent_mask").shape(), (ml::Shape{1, 1, 128}));
        // Noise in the first 15 frames, padding after; each step feeds the last output back.
        EXPECT_FLOAT_EQ(in.at("noisy_latent").value({0, 3, 14}), 0.25f + i);
        EXPECT_FLOAT_EQ(in.at("noisy_latent").value({0, 3, 15}), static_cast<float>(i));
        EXPECT_EQ(in.at("latent_mask").value({0, 0, 14}), 1.0);
        EXPECT_EQ(in.at("latent_mask").value({0, 0, 15}), 0.0);
        EXPECT_EQ(in.at("text_emb").shape(), (ml::Shape{1, 256, 128}));
    }
    const auto voc = vocoderModel.calls().at(0).inputs;
    // The vocoder sees only the 15 real frames, and after 8 steps each value is 0.25 + 8 = 8.25.
    EXPECT_EQ(voc.at("latent").shape(), (ml::Shape{1, 144, 15}));
    EXPECT_FLOAT_EQ(voc.at("latent").value({0, 143, 14}), 8.25f);
    EXPECT_TRUE(logs.contains("Supertonic-3 ready (compute units: all)"));
    // A second initialize on a ready manager does not log readiness again.
    manager.initialize();
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Supertonic-3 ready (compute units: all)"), 1);
}

TEST_F(Supertonic3Test, SpeedStepsAndTrimming) {
    writeRepo("dyn-int4");
    Supertonic3Manager manager(root(), ml::ComputeUnits::cpuAndNeuralEngine,
                               Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int4));
    testsupport::LogCapture logs;
    manager.initialize();
    EXPECT_TRUE(logs.contains("Supertonic-3 ready (compute units: cpuAndNeuralEngine)"));
    // A compute-units value outside the enum is logged as unknown.
    Supertonic3Manager odd(root(), static_cast<ml::ComputeUnits>(9),
                           Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int4));
    odd.initialize();
    EXPECT_TRUE(logs.contains("Supertonic-3 ready (compute units: unknown)"));
    const auto voice = style();
    struct Case {
        float predicted;
        float speed;
        int steps;
        float duration;
    };
    // Duration is prediction / speed, e.g. 1 / 2 = 0.5 s. Speed 0 or -3 turns a 1 s prediction
    // into 20 s, and a 0.01 s prediction comes out as 0.05 s. Steps 0 makes no estimator call.
    const std::vector<Case> cases = {{1.0f, 2.0f, 8, 0.5f}, {1.0f, 0.0f, 0, 20.0f}, {1.0f, -3.0f, 1, 20.0f},
                                     {0.01f, 1.0f, 2, 0.05f}, {1.0f, 1.05f, 8, 1.0f / 1.05f}};
    for (const auto& c : cases) {
        durations = {c.predicted};
        estimatorModel.reset();
        vocoderModel.reset();
        const auto audio = manager.synthesize("Hello", "en", voice, c.steps, c.speed, 0.3f);
        EXPECT_FLOAT_EQ(audio.duration, c.duration) << c.speed;
        EXPECT_EQ(estimatorModel.calls().size(), static_cast<std::size_t>(c.steps));
        const auto latent = vocoderModel.calls().at(0).inputs.at("latent");
        // Expected frames are the duration in whole samples over 3072, rounded up: 0.5 s is 22050
        // samples, and 22050 / 3072 = 7.18, so 8 frames. The audio is then cut to duration * 44100
        // samples.
        const auto L = static_cast<std::size_t>(std::ceil(static_cast<int>(c.duration * 44100) / 3072.0));
        EXPECT_EQ(latent.shape(), (ml::Shape{1, 144, L}));  // dynamic: no padding
        EXPECT_EQ(audio.samples.size(), static_cast<std::size_t>(c.duration * 44100.0f));
    }
    // A vocoder giving fewer samples than the duration needs: all are kept.
    vocoderModel.setRespond([](const auto&, int) { return ml::FeatureMap{{"wav", enginetest::floatArray({1, 100})}}; });
    durations = {1.0f};
    EXPECT_EQ(manager.synthesize("Hello", "en", voice, 1, 1.0f, 0.3f).samples.size(), 100u);
    // Missing outputs name their stage.
    vocoderModel.setRespond([](const auto&, int) { return ml::FeatureMap{}; });
    EXPECT_STREQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("Hello", "en", voice, 1, 1.0f, 0.3f); }).what(),
                 "Supertonic3 vocoder inference failed: missing 'wav' output");
    // An output whose element count does not fit the dynamic latent [1, 144, 15] is reported as a
    // shape mismatch.
    estimatorModel.setRespond([](const auto&, int) { return ml::FeatureMap{{"denoised_latent", enginetest::floatArray({3})}}; });
    EXPECT_STREQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("Hello", "en", voice, 1, 1.0f, 0.3f); }).what(),
                 "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 15], got count=3");
    // An exception thrown by a model is wrapped with the stage's name.
    durationModel.setRespond([](const auto&, int) -> ml::FeatureMap { throw std::runtime_error("boom"); });
    EXPECT_STREQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("Hello", "en", voice, 1, 1.0f, 0.3f); }).what(),
                 "Supertonic3 duration_predictor inference failed: boom");
    // A style whose data does not fill its dims fails when its tensor is built.
    auto shortStyle = voice;
    shortStyle.ttlValues.resize(10);
    const auto shape = expectThrow<Supertonic3Error>([&] { manager.synthesize("Hello", "en", shortStyle, 1, 1.0f, 0.3f); });
    EXPECT_EQ(std::string(shape.what()).rfind("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=10 (", 0), 0u)
        << shape.what();
}

TEST_F(Supertonic3Test, ManagerJoinsChunksWithSilence) {
    writeRepo("ane-int4");
    Supertonic3Manager manager(root(), ml::ComputeUnits::all);
    manager.initialize();
    const auto voice = style();
    // Two paragraphs make two chunks, given 1.0 s and 0.5 s. With 0.3 s of silence the total is
    // 44100 + 13230 (0.3 * 44100) + 22050 samples. The second chunk comes from the vocoder's
    // second call, so its samples are 2.0, and the duration is 1.0 + 0.3 + 0.5 = 1.8 s.
    durations = {1.0f, 0.5f};
    const auto two = manager.synthesize("First part.\n\nSecond part.", "en", voice, 1, 1.0f, 0.3f);
    ASSERT_EQ(two.samples.size(), 44100u + 13230u + 22050u);
    EXPECT_EQ(two.samples[44099], 1.0f);
    EXPECT_EQ(two.samples[44100], 0.0f);
    EXPECT_EQ(two.samples[44100 + 13229], 0.0f);
    EXPECT_EQ(two.samples[44100 + 13230], 2.0f);
    EXPECT_FLOAT_EQ(two.duration, 1.8f);
    vocoderModel.reset();
    durations = {1.0f, 0.5f};
    // A silence of 0 joins the chunks directly.
    const auto direct = manager.synthesize("First part.\n\nSecond part.", "en", voice, 1, 1.0f, 0.0f);
    EXPECT_EQ(direct.samples.size(), 44100u + 22050u);
    EXPECT_FLOAT_EQ(direct.duration, 1.5f);
    // Japanese chunks hold at most 57 characters, English 70.
    durationModel.reset();
    // 65 characters fit one English chunk (limit 70) but need two Japanese ones (limit 57), so the
    // duration model's call count goes from 1 to 3.
    const std::string sixtyFive(65, 'a');
    manager.synthesize(sixtyFive, "en", voice, 0, 1.0f, 0.3f);
    EXPECT_EQ(durationModel.calls().size(), 1u);
    manager.synthesize(sixtyFive.substr(0, 30) + " " + sixtyFive.substr(0, 34), "ja", voice, 0, 1.0f, 0.3f);
    EXPECT_EQ(durationModel.calls().size(), 3u);
    // Failures before and inside the models.
    durationModel.reset();
    // Whitespace-only text, text whose scalars normalisation removes, and an unknown language all
    // fail before any model runs.
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { manager.synthesize(" \n\n \t", "en", voice); }).kind(),
              Supertonic3Error::Kind::emptyText);
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", "en", voice); }).kind(),
              Supertonic3Error::Kind::emptyText);
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("Hello", "xx", voice); }).kind(),
              Supertonic3Error::Kind::unsupportedLanguage);
    EXPECT_TRUE(durationModel.calls().empty());
    // A clean-up while a synthesis runs fails its next chunk.
    durationModel.reset();
    // The vocoder clears the manager during the first chunk, so the second chunk finds it
    // uninitialised.
    vocoderModel.setRespond([&](const auto& in, int) {
        manager.cleanup();
        const std::size_t n = in.at("latent").shape()[2] * 3072;
        return ml::FeatureMap{{"wav", enginetest::floatArray({n})}};
    });
    EXPECT_EQ(expectThrow<Supertonic3Error>([&] { manager.synthesize("One.\n\nTwo.", "en", voice, 0, 1.0f, 0.3f); }).kind(),
              Supertonic3Error::Kind::notInitialized);
    EXPECT_FALSE(manager.isAvailable());
    // Initialising again loads from the cache.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3Test, InitializeDownloadsAndChecksTheIndexer) {
    sonorintest::serveRepository(server, "Tarnwick/supertonic-3-coreml", hubFiles("ane-int4"));
    // downloadAndCreate fetches the default variant from the hub and returns a manager that is
    // already available; cleanup makes it unavailable.
    auto manager = Supertonic3Manager::downloadAndCreate(root());
    EXPECT_TRUE(manager->isAvailable());
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    struct Case {
        std::optional<std::string> content;
    };
    // Each indexer content must fail initialisation: absent, malformed JSON, an object, an array
    // holding a string, and an array holding a fraction.
    for (const auto& content : std::vector<std::optional<std::string>>{std::nullopt, "{", "{\"a\":1}", "[1,\"x\"]", "[1.5]"}) {
        if (content) writeFile(repo() / "unicode_indexer.json", *content);
        Supertonic3Manager m(root(), ml::ComputeUnits::all);
        if (!content) {
            // Absent: the store downloads it again, so make the hub fail it.
            DownloadUtils::setEnforceOffline(true);
            fs::remove(repo() / "unicode_indexer.json");
            EXPECT_EQ(expectThrow<Supertonic3Error>([&] { m.initialize(); }).kind(), Supertonic3Error::Kind::downloadFailed);
            DownloadUtils::setEnforceOffline(false);
            continue;
        }
        const auto err = expectThrow<Supertonic3Error>([&] { m.initialize(); });
        EXPECT_EQ(err.kind(), Supertonic3Error::Kind::unicodeIndexerLoadFailed) << *content;
        EXPECT_EQ(std::string(err.what()).rfind("Supertonic3 unicode_indexer.json load failed: ", 0), 0u);
        EXPECT_FALSE(m.isAvailable());
    }
}

}  // namespace
