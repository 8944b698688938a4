// Loading a multilingual model folder, the decoder models taken, compute units, the
// batch width, the warm-up, and the settings that seed the decoder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Platform/Testing/SubstituteModels.h"
#include "Sonorin/ASR/Multilingual/StreamingNemotronMultilingualAsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/Failure.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using namespace platform::ml;
using Manager = StreamingNemotronMultilingualAsrManager;
namespace fs = std::filesystem;

// A tiny set: 2 mel bins, caches [1, 2] and [1, 3], decoder state [1, 1, 4], vocabulary
// of 20 with the blank 20 and language tags 18 (<de>) and 19 (<en>).
const char* kMetadata = R"({"mel_features":2,"chunk_mel_frames":16,"pre_encode_cache":2,"total_mel_frames":18,)"
                        R"("vocab_size":20,"encoder_dim":4,"decoder_hidden":4,"decoder_layers":1,)"
                        R"("cache_channel_shape":[1,2],"cache_time_shape":[1,3],"num_prompts":8,"default_prompt_id":5,)"
                        R"("prompt_dictionary":{"en":1,"de":2},"lang_tag_token_ids":[18,19]})";

// The fixture registers every substitute model under an "Ml" prefix and writes the metadata and
// tokenizer; each test writes only the model folders it needs. calls and seededTokens are changed
// only under the mutex.
struct Loading : ::testing::Test {
    testsupport::TempHome home;
    std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
    std::map<std::string, int> calls;
    std::mutex mutex;
    std::vector<int> seededTokens;
    std::vector<std::unique_ptr<testsupport::ScopedSubstituteModel>> registered;
    fs::path folder = home.path() / "set";
    // batchK sets the middle dimension of the batched model's encoder_proj input, which is the K
    // the manager is expected to report.
    int batchK = 4;
    std::vector<FeatureDescription> encoderInputs;

    void count(const std::string& name) {
        std::lock_guard lock(mutex);
        ++calls[name];
    }
    // Without a body, the model answers with zero-filled arrays of each declared output's shape
    // and type. Every prediction is counted under its name.
    SubstituteModel model(const std::string& name, std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs,
                          std::function<FeatureMap(const FeatureProvider&)> body = {}) {
        SubstituteModel m;
        m.description.inputs = std::move(inputs);
        m.description.outputs = outputs;
        m.predict = [this, name, outputs, body](const FeatureProvider& in, const StateBuffers*) {
            count(name);
            if (body) return body(in);
            FeatureMap out;
            for (const auto& o : outputs) {
                Shape shape;
                // Flexible dimensions (-1) become 1, so an output such as mel [1, 2, -1] is
                // answered as [1, 2, 1].
                for (auto d : o.multiArrayConstraint->shape) shape.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 1)));
                out.emplace(o.name, MultiArray(shape, o.multiArrayConstraint->dataType));
            }
            return out;
        };
        return m;
    }
    void SetUp() override {
        platform::setLogSink(log);
        auto i32 = MultiArrayDataType::int32;
        // The separate decoder and the fused variants share these inputs. withEncoder adds the
        // encoder frame for the fused models that take it; the NoEncProj variant goes without it.
        auto decoderInputs = [&] {
            return std::vector<FeatureDescription>{multiArrayFeature("token", {1, 1}, i32), multiArrayFeature("token_length", {1}, i32),
                                                   multiArrayFeature("h_in", {1, 1, 4}), multiArrayFeature("c_in", {1, 1, 4})};
        };
        auto withEncoder = [&](std::vector<FeatureDescription> in) {
            in.push_back(multiArrayFeature("encoder", {1, 4, 1}));
            return in;
        };
        add("preprocessor", model("preprocessor", {multiArrayFeature("audio", {1, -1}), multiArrayFeature("audio_length", {1}, i32)},
                                  {multiArrayFeature("mel", {1, 2, -1})}));
        encoderInputs = {
            multiArrayFeature("mel", {1, 2, 18}), multiArrayFeature("mel_length", {1}, i32), multiArrayFeature("cache_channel", {1, 2}),
            multiArrayFeature("cache_time", {1, 3}), multiArrayFeature("cache_len", {1}, i32), multiArrayFeature("prompt_id", {1}, i32)};
        add("encoder", model("encoder", encoderInputs,
                             {multiArrayFeature("encoded", {1, 4, 2}), multiArrayFeature("cache_channel_out", {1, 2}),
                              multiArrayFeature("cache_time_out", {1, 3}), multiArrayFeature("cache_len_out", {1}, i32)}));
        SubstituteModel stateful = model("statefulEncoder", encoderInputs, {multiArrayFeature("encoded", {1, 4, 2})});
        // Declaring a state is what lets the manager treat this encoder as stateful.
        stateful.description.states = {StateDescription{"cache", MultiArrayConstraint{{1, 2}, MultiArrayDataType::float32, {}, {}}}};
        add("statefulEncoder", stateful);
        // The decoder records each token it receives and writes it into h[0], so a seeding call
        // shows up both in seededTokens and in the manager's hState.
        add("decoder", model("decoder", decoderInputs(),
                             {multiArrayFeature("decoder_out", {1, 4, 1}), multiArrayFeature("h_out", {1, 1, 4}), multiArrayFeature("c_out", {1, 1, 4})},
                             [this](const FeatureProvider& in) {
                                 const int token = static_cast<int>(in.featureValue("token")->multiArrayValue()->value(std::size_t{0}));
                                 {
                                     std::lock_guard lock(mutex);
                                     seededTokens.push_back(token);
                                 }
                                 MultiArray h = in.featureValue("h_in")->multiArrayValue()->clone();
                                 h.setValue(std::size_t{0}, token);
                                 return FeatureMap{{"decoder_out", MultiArray({1, 4, 1}, MultiArrayDataType::float32)},
                                                   {"h_out", h},
                                                   {"c_out", in.featureValue("c_in")->multiArrayValue()->clone()}};
                             }));
        // The 21 logits cover the vocabulary of 20 plus the blank at index 20.
        add("joint", model("joint", {multiArrayFeature("encoder", {1, 4, 1}), multiArrayFeature("decoder", {1, 640, 1})},
                           {multiArrayFeature("logits", {1, 1, 1, 21})}));
        const std::vector<FeatureDescription> fusedOutputs{multiArrayFeature("logits", {1, 1, 1, 21}), multiArrayFeature("h_out", {1, 1, 4}),
                                                           multiArrayFeature("c_out", {1, 1, 4})};
        add("decoderJoint", model("decoderJoint", withEncoder(decoderInputs()), fusedOutputs));
        add("decoderJointArgmax", model("decoderJointArgmax", withEncoder(decoderInputs()),
                                        {multiArrayFeature("token_id", {1}, i32), multiArrayFeature("h_out", {1, 1, 4}), multiArrayFeature("c_out", {1, 1, 4})}));
        add("decoderJointNoEncProj", model("decoderJointNoEncProj", decoderInputs(), fusedOutputs));
        add("batched", model("batched", {multiArrayFeature("encoder_proj", {1, batchK, 640}), multiArrayFeature("decoder", {1, 640, 1})},
                             {multiArrayFeature("logits", {1, batchK, 21})}));
        testsupport::writeFile(folder / "metadata.json", kMetadata);
        // The vocabulary holds word pieces for ids 0 to 17, with 18 and 19 as the <de> and <en>
        // tags that the metadata lists.
        std::string vocab = "{";
        for (int id = 0; id < 18; ++id) vocab += "\"" + std::to_string(id) + "\":\"\u2581w" + std::to_string(id) + "\",";
        testsupport::writeFile(folder / "tokenizer.json", vocab + R"("18":"<de>","19":"<en>"})");
    }
    void TearDown() override { platform::setLogSink(nullptr); }
    void add(const std::string& name, SubstituteModel m) {
        registered.push_back(std::make_unique<testsupport::ScopedSubstituteModel>("Ml" + name, std::move(m)));
    }
    void write(const std::string& file, const std::string& name) { testsupport::writeSubstituteModel(folder / file, "Ml" + name); }
    void writeBase() {
        write("preprocessor.mlmodelc", "preprocessor");
        write("encoder.mlmodelc", "encoder");
    }
    // logged looks only at messages in the NemotronMultilingualStreaming category.
    bool logged(const std::string& fragment) {
        for (const auto& m : log->messages("NemotronMultilingualStreaming"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// An unloaded manager uses built-in values: prompt 101, K 8 and lastToken 13087. With no
// tokenizer, enabling the forced prefix seeds nothing. resetStates builds caches with built-in
// shapes and leaves lastToken at 13087.
TEST_F(Loading, ANewManager) {
    Manager m;
    EXPECT_FALSE(m.forcedPrefixEnabled());
    EXPECT_EQ(m.promptId(), 101);
    EXPECT_EQ(m.detectedLanguage(), std::nullopt);
    EXPECT_FALSE(m.appendTerminalPunctuation());
    EXPECT_EQ(m.jointNoEncProjBatchedK(), 8);
    EXPECT_EQ(m.lastToken(), 13087);
    EXPECT_EQ(m.mlConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(m.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    m.setLanguage(std::nullopt);
    EXPECT_TRUE(logged("Prompt id set to 101 for language auto"));
    m.setForcedPrefix(true);
    m.setLanguage("en");
    EXPECT_FALSE(logged("Forced prefix:")) << "no tokenizer, no seed";
    m.setPromptId(7);
    EXPECT_EQ(m.promptId(), 7);
    m.resetStates();
    EXPECT_EQ(m.cacheChannel()->shape(), (Shape{1, 24, 56, 1024}));
    EXPECT_EQ(m.cacheLen()->value(std::size_t{0}), 1.0);
    EXPECT_EQ(m.hState()->shape(), (Shape{2, 1, 640}));
    EXPECT_EQ(m.lastToken(), 13087);
}

// The expected preference is argmax, then noencproj, then the plain fused model, then the separate
// decoder and joint. The warm-up calls each listed model once and never calls the noencproj model.
// After loading, lastToken is 20, the blank from metadata, and h[0] is still 0.
TEST_F(Loading, FusedModelPreferenceAndWarmUp) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        bool argmax, noEncProj, joint;
        std::vector<std::string> warmed;
    };
    const Case cases[] = {
        {{{"decoder_joint_argmax.mlmodelc", "decoderJointArgmax"}, {"decoder_joint.mlmodelc", "decoderJoint"}}, true, false, false,
         {"decoderJointArgmax"}},
        {{{"decoder_joint_noencproj.mlmodelc", "decoderJointNoEncProj"}, {"decoder_joint.mlmodelc", "decoderJoint"}}, false, true, false,
         {}},
        {{{"decoder_joint.mlmodelc", "decoderJoint"}}, false, false, true, {"decoderJoint"}},
        {{{"decoder.mlmodelc", "decoder"}, {"joint.mlmodelc", "joint"}}, false, false, false, {"decoder", "joint"}},
    };
    for (const auto& c : cases) {
        // Compiled folders from the previous case are removed so that only this case's models
        // exist; metadata.json and tokenizer.json stay.
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".mlmodelc") fs::remove_all(entry.path());
        writeBase();
        for (const auto& [file, name] : c.files) write(file, name);
        calls.clear();
        log->clear();
        Manager m;
        m.loadModels(folder);
        const auto loaded = m.loadedModels();
        EXPECT_EQ(loaded.decoderJointArgmax, c.argmax);
        EXPECT_EQ(loaded.decoderJointNoEncProj, c.noEncProj);
        EXPECT_EQ(loaded.decoderJoint, c.joint);
        EXPECT_EQ(calls["preprocessor"], 1);
        EXPECT_EQ(calls["encoder"], 1);
        for (const auto& name : c.warmed) EXPECT_EQ(calls[name], 1) << name;
        EXPECT_EQ(calls["decoderJointNoEncProj"], 0) << "never warmed";
        EXPECT_TRUE(logged("Model warm-up complete"));
        EXPECT_TRUE(logged("Nemotron multilingual models loaded successfully (160ms chunks)."));
        EXPECT_EQ(m.lastToken(), 20) << "the warm-up changes no state";
        EXPECT_EQ(m.hState()->value(std::size_t{0}), 0.0);
        EXPECT_TRUE(m.hasReusableBuffers());
    }
}

// The metadata is read before the missing preprocessor stops the load, so the prompt becomes the
// folder's default of 5 even though "de" was asked for. Without metadata.json the load fails
// before any prompt changes, so it stays 101.
TEST_F(Loading, ConfigurationPromptAndFailures) {
    Manager m;
    m.setLanguage("de");
    EXPECT_EQ(failure([&] { m.loadModels(folder); }),
              "ASR processing failed: Could not find preprocessor.mlmodelc or preprocessor.mlpackage in " + folder.string());
    EXPECT_EQ(m.promptId(), 5) << "the folder's default prompt, though the load failed later";
    fs::remove(folder / "metadata.json");
    Manager bare;
    EXPECT_EQ(failure([&] { bare.loadModels(folder); }),
              "ASR processing failed: metadata.json not found at " + (folder / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    EXPECT_EQ(bare.promptId(), 101);
}

// The decoder-joint setting is upper-cased and mapped, and the mapping is logged. The unknown
// encoder value is logged and ignored. Even with speculation disabled, the batched model is
// loaded, warmed once, and K is read from its input (4). The encoder gets prediction options
// because its "encoded" output has a fixed shape.
TEST_F(Loading, ComputeUnitsBatchWidthAndSmartSpeculativeReport) {
    writeBase();
    write("decoder.mlmodelc", "decoder");
    write("joint.mlmodelc", "joint");
    write("decoder_joint_argmax.mlmodelc", "decoderJointArgmax");
    write("joint_noencproj_batched.mlmodelc", "batched");
    home.setEnv("SONORIN_DECODERJOINT_CU", std::string("cpu_and_gpu"));
    home.setEnv("SONORIN_ENCODER_CU", std::string("GPU"));
    home.setEnv("SONORIN_ENABLE_SMART_SPECULATIVE", std::string("No"));
    Manager m;
    m.loadModels(folder);
    EXPECT_TRUE(logged("SONORIN_DECODERJOINT_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"));
    EXPECT_TRUE(logged("Unknown value for SONORIN_ENCODER_CU: GPU; ignoring"));
    EXPECT_TRUE(logged("Smart-spec: explicitly disabled via SONORIN_ENABLE_SMART_SPECULATIVE=No"));
    EXPECT_EQ(m.jointNoEncProjBatchedK(), 4);
    EXPECT_TRUE(logged("Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)"));
    EXPECT_EQ(calls["batched"], 1);
    EXPECT_TRUE(m.hasPredictionOptions("joint_noencproj_batched"));
    EXPECT_TRUE(m.hasPredictionOptions("encoder")) << "\"encoded\" has a fixed shape";
    EXPECT_FALSE(m.hasPredictionOptions("decoder_joint"));

    // Reloading a folder without the batched or fused models keeps nothing of them.
    fs::remove_all(folder / "joint_noencproj_batched.mlmodelc");
    fs::remove_all(folder / "decoder_joint_argmax.mlmodelc");
    home.setEnv("SONORIN_ENABLE_SMART_SPECULATIVE", std::string("1"));
    log->clear();
    m.loadModels(folder);
    EXPECT_FALSE(m.loadedModels().decoderJointArgmax);
    EXPECT_FALSE(m.loadedModels().jointNoEncProjBatched);
    EXPECT_EQ(m.jointNoEncProjBatchedK(), 8);
    EXPECT_FALSE(m.hasPredictionOptions("joint_noencproj_batched"));
    EXPECT_TRUE(logged("Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop"));
    // The test clears the variables it set itself.
    home.setEnv("SONORIN_DECODERJOINT_CU", std::nullopt);
    home.setEnv("SONORIN_ENCODER_CU", std::nullopt);
    home.setEnv("SONORIN_ENABLE_SMART_SPECULATIVE", std::nullopt);
}

// The stateful flag follows the encoder most recently loaded, so reloading with a stateless
// encoder clears it.
TEST_F(Loading, StatefulEncoderIsNotKeptByALaterStatelessOne) {
    writeBase();
    write("decoder_joint.mlmodelc", "decoderJoint");
    fs::remove_all(folder / "encoder.mlmodelc");
    write("encoder.mlmodelc", "statefulEncoder");
    Manager m;
    m.loadModels(folder);
    EXPECT_TRUE(m.hasEncoderState());
    EXPECT_TRUE(logged("Loaded stateful encoder (MLState cache)"));
    fs::remove_all(folder / "encoder.mlmodelc");
    write("encoder.mlmodelc", "encoder");
    m.loadModels(folder);
    EXPECT_FALSE(m.hasEncoderState());
}

// A stateful encoder refuses the warm-up's call, which carries no state: the refusal is
// dropped, the later steps still run, and the recogniser's state is never handed over.
TEST_F(Loading, StatefulEncoderWarmUpIsBestEffortAndLeavesTheStateAlone) {
    // The encoder counts each call by whether it got a state, and it always throws. Both counters
    // staying 0 shows that the load tolerates the refusal and that the remaining warm-up models
    // still run once each.
    int withState = 0, withoutState = 0;
    SubstituteModel refusing = model("refusingEncoder", encoderInputs, {multiArrayFeature("encoded", {1, 4, 2})});
    refusing.description.states = {StateDescription{"cache", MultiArrayConstraint{{1, 2}, MultiArrayDataType::float32, {}, {}}}};
    refusing.predict = [&](const FeatureProvider&, const StateBuffers* state) -> FeatureMap {
        std::lock_guard lock(mutex);
        ++(state ? withState : withoutState);
        throw std::runtime_error("a stateful model needs its state");
    };
    add("refusingEncoder", refusing);
    write("preprocessor.mlmodelc", "preprocessor");
    write("encoder.mlmodelc", "refusingEncoder");
    write("decoder.mlmodelc", "decoder");
    write("joint.mlmodelc", "joint");
    write("joint_noencproj_batched.mlmodelc", "batched");
    Manager m;
    ASSERT_NO_THROW(m.loadModels(folder));
    EXPECT_TRUE(m.hasEncoderState());
    // The runtime refuses the warm-up's state-less call before the model runs; the
    // recogniser's state is never handed to it.
    EXPECT_EQ(withoutState, 0);
    EXPECT_EQ(withState, 0);
    EXPECT_EQ(calls["preprocessor"], 1);
    EXPECT_EQ(calls["decoder"], 1);
    EXPECT_EQ(calls["joint"], 1);
    EXPECT_EQ(calls["batched"], 1);
    EXPECT_TRUE(logged("Model warm-up complete"));
    EXPECT_EQ(m.lastToken(), 20);
    EXPECT_EQ(m.hState()->value(std::size_t{0}), 0.0);
}

// Packages are compiled once and kept beside themselves; where the folder cannot be
// written, each is compiled at every load from its temporary copy, with one warning each.
TEST_F(Loading, PackagesAreCompiledOnceOrWithAWarningWhereTheFolderIsLocked) {
    // Three packages are written. The first load compiles each one and leaves a .mlmodelc beside
    // it, and the second load finds those and compiles nothing.
    const std::vector<std::pair<std::string, std::string>> packages{
        {"preprocessor", "preprocessor"}, {"encoder", "encoder"}, {"decoder_joint", "decoderJoint"}};
    for (const auto& [stem, name] : packages) testsupport::writeSubstitutePackage(folder / (stem + ".mlpackage"), "Ml" + name);
    // lines keeps the messages of one level in the manager's category that start with the given
    // text; rfind(start, 0) == 0 is a prefix test.
    auto lines = [&](platform::LogLevel level, const std::string& start) {
        std::vector<std::string> out;
        for (const auto& e : log->entries())
            if (e.level == level && e.category == "NemotronMultilingualStreaming" && e.message.rfind(start, 0) == 0)
                out.push_back(e.message);
        return out;
    };
    const std::string compiling = "Compiling ";
    const std::string warning = "Could not cache compiled model next to .mlpackage (";
    {
        Manager m;
        m.loadModels(folder);
        EXPECT_EQ(lines(platform::LogLevel::info, compiling).size(), 3u);
        for (const auto& [stem, name] : packages) EXPECT_TRUE(fs::exists(folder / (stem + ".mlmodelc/coremldata.bin"))) << stem;
        log->clear();
        m.loadModels(folder);
        EXPECT_TRUE(lines(platform::LogLevel::info, compiling).empty()) << "the cached copies are used";
    }

    const fs::path locked = home.path() / "locked";
    fs::create_directories(locked);
    for (const char* file : {"metadata.json", "tokenizer.json"}) fs::copy_file(folder / file, locked / file);
    for (const auto& [stem, name] : packages) testsupport::writeSubstitutePackage(locked / (stem + ".mlpackage"), "Ml" + name);
    // Only the read and search permissions remain, so nothing can be created in the locked folder.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec);
    {
        testsupport::WithoutPermissionOverride noOverride;
        // If this process can still create a file there, the modes do not bind it. The test
        // restores the modes, removes the probe and skips, since the warnings could not appear.
        const fs::path probe = locked / "probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) {
            ::close(fd);
            fs::permissions(locked, fs::perms::owner_all);
            fs::remove(probe);
            GTEST_SKIP() << "file modes do not bind this process";
        }
        // Both loads compile all three packages again, log one error-level warning per package
        // ending in "; using temp path.", and still warm the fused model once.
        for (int load = 0; load < 2; ++load) {
            log->clear();
            calls.clear();
            Manager m;
            ASSERT_NO_THROW(m.loadModels(locked)) << "load " << load;
            EXPECT_EQ(lines(platform::LogLevel::info, compiling).size(), 3u) << "load " << load;
            const auto warnings = lines(platform::LogLevel::error, warning);
            EXPECT_EQ(warnings.size(), 3u) << "load " << load;
            for (const auto& w : warnings) EXPECT_TRUE(w.ends_with("); using temp path.")) << w;
            EXPECT_EQ(calls["decoderJoint"], 1) << "the temporary copies load and warm up";
            EXPECT_TRUE(logged("Model warm-up complete"));
        }
    }
    // Write permission comes back before the check, and no compiled folder was left in the locked
    // folder.
    fs::permissions(locked, fs::perms::owner_all);
    for (const auto& [stem, name] : packages) EXPECT_FALSE(fs::exists(locked / (stem + ".mlmodelc"))) << stem;
}

// Choosing "en" sets prompt 1. Enabling the forced prefix then runs the decoder once with tag 19
// (<en>); its body copies 19 into h[0], and the detected language becomes en. "fr" has no tag, so
// nothing is seeded, and since it is not in the dictionary the prompt falls to the default 5. A
// later detection does not replace the first language recorded.
TEST_F(Loading, ForcedPrefixSeedsTheDecoderWithTheLanguageTag) {
    writeBase();
    write("decoder.mlmodelc", "decoder");
    write("joint.mlmodelc", "joint");
    Manager m;
    m.loadModels(folder);
    seededTokens.clear();
    m.setLanguage("en");
    EXPECT_EQ(m.promptId(), 1);
    m.setForcedPrefix(true);
    EXPECT_EQ(seededTokens, std::vector<int>{19});
    EXPECT_EQ(m.lastToken(), 19);
    EXPECT_EQ(m.hState()->value(std::size_t{0}), 19.0);
    EXPECT_EQ(m.detectedLanguage(), "en");
    EXPECT_TRUE(logged("Forced prefix: seeded decoder with lang-tag token id 19 for en"));
    m.setLanguage("fr");
    EXPECT_TRUE(logged("Forced prefix: no lang-tag token for fr; skipping seed"));
    EXPECT_EQ(m.lastToken(), 19) << "unchanged";
    EXPECT_EQ(m.promptId(), 5) << "fr is not in the dictionary";
    m.recordDetectedLanguage("de");
    EXPECT_EQ(m.detectedLanguage(), "en") << "the first language stays";
}

}  // namespace
