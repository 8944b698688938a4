// The logger, locks, model state and model files, text and host helpers.
#include <gtest/gtest.h>

#include <thread>

#include "Keelward/Hub/Concurrency.h"
#include "Keelward/Hub/CoreMLExtensions.h"
#include "Keelward/Hub/FoundationExtensions.h"
#include "Keelward/Hub/Logging.h"
#include "Keelward/Hub/ModelState.h"
#include "Platform/Core/AppIdentity.h"
#include "Platform/ML/Model.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace {

using keelward::Logging;
using testsupport::writeFile;

// Fixture for the logging tests. Logging settings are static and outlive a test, so each test gets
// a fresh capture of the written entries, and the destructor puts the settings back for whichever
// test runs next.
class LoggingTest : public ::testing::Test {
protected:
    // Going back to level none with no callback keeps tests independent. LevelsFilterMessages, for
    // one, expects nothing written before it sets a level, and a callback left installed would
    // take messages away from the capture.
    ~LoggingTest() override {
        Logging::updateLogLevel(Logging::LogLevel::none);
        Logging::updateCallback(nullptr);
    }
    // Collects what the logger writes while the test runs; the tests use clear() between cases and
    // messages() to compare texts in order.
    testsupport::LogCapture log;
};

TEST_F(LoggingTest, LevelsFilterMessages) {
    // Silent until a level is set.
    Logging::debug("d");
    Logging::info("i");
    Logging::error("e");
    EXPECT_TRUE(log.entries().empty());

    // Pairs a level with the messages expected to get through it, in the order they were sent.
    struct Case {
        Logging::LogLevel level;
        std::vector<std::string> written;
    };
    // Each case traced: debug passes all five messages; info drops only "d"; error keeps "e" and
    // the fault "f" but drops the default-type "x"; none passes nothing. So a fault passes at
    // error level, while a default-type message passes at info and not at error.
    const std::vector<Case> cases = {
        {Logging::LogLevel::debug, {"d", "i", "e", "f", "x"}},
        {Logging::LogLevel::info, {"i", "e", "f", "x"}},
        {Logging::LogLevel::error, {"e", "f"}},
        {Logging::LogLevel::none, {}},
    };
    for (const auto& c : cases) {
        // Clearing first keeps one case's messages from counting against the next.
        log.clear();
        Logging::updateLogLevel(c.level);
        Logging::debug("d");
        Logging::info("i");
        Logging::error("e");
        // log() takes the parts, the separator between them, an optional suffix and the message
        // type; a single part makes the separator irrelevant here.
        Logging::shared().log({"f"}, " ", std::nullopt, Logging::LogType::fault);
        Logging::shared().log({"x"}, " ", std::nullopt, Logging::LogType::defaultType);
        EXPECT_EQ(log.messages(), c.written);
    }
    Logging::updateLogLevel(Logging::LogLevel::info);
    log.clear();
    // The variadic form joins its arguments with single spaces, giving 3 as "3", 2.5 as "2.5" and
    // true as "true".
    Logging::info("[ModelDownloader] size", 3, 2.5, true);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].message, "[ModelDownloader] size 3 2.5 true");
    // The category is the fixed string, whatever the message is about.
    EXPECT_EQ(log.entries()[0].category, "Quorvel");
    // Raw values map to levels only inside the accepted range: 0 and 5 give no level, and 3 gives
    // error.
    EXPECT_FALSE(Logging::logLevelFromRaw(0));
    EXPECT_FALSE(Logging::logLevelFromRaw(5));
    EXPECT_EQ(Logging::logLevelFromRaw(3), Logging::LogLevel::error);
}

// The entries are the program's: its problem report reads its own subsystem's faults.
TEST_F(LoggingTest, EntriesCarryTheProgramsIdentity) {
    // The real identity is kept so it can be put back after the cases change the process-wide
    // identity.
    const auto program = platform::appIdentity();
    struct Case {
        platform::AppIdentity identity;
        std::string subsystem;
    };
    // The expected subsystem is the identity's own identifier, except that the placeholder
    // identity falls back to the fixed subsystem.
    const std::vector<Case> cases = {
        {program, program.identifier},
        {{"org.example.other", "Other", "other", "2.0"}, "org.example.other"},
        {platform::AppIdentity::placeholder(), "com.quorvel.keelward"},
    };
    // At error level both the fault and the error go through, hence two entries per case.
    Logging::updateLogLevel(Logging::LogLevel::error);
    for (const auto& c : cases) {
        platform::setAppIdentity(c.identity);
        log.clear();
        Logging::shared().log({"fault"}, " ", std::nullopt, Logging::LogType::fault);
        Logging::error("error");
        ASSERT_EQ(log.entries().size(), 2u);
        for (const auto& entry : log.entries()) EXPECT_EQ(entry.subsystem, c.subsystem) << entry.message;
        // The sink is read back for the program's own identifier at notice level, up to 200
        // entries. Only the case whose subsystem is the program's finds its 2 entries; the other
        // identities' entries are not returned.
        EXPECT_EQ(log.sink()->read(program.identifier, platform::LogLevel::notice, 200).size(),
                  c.subsystem == program.identifier ? 2u : 0u);
    }
    // Without this, later tests would log under the last case's placeholder identity.
    platform::setAppIdentity(program);
}

TEST_F(LoggingTest, CallbackTakesEveryMessageOnceAndMayLogItself) {
    std::vector<std::string> seen;
    Logging::updateLogLevel(Logging::LogLevel::debug);
    // With a callback installed, messages go to it instead of the log, which stays empty. The
    // callback may call back into the logger, so it must run without holding the lock that
    // updateLogLevel takes.
    Logging::updateCallback([&](const std::string& text) {
        seen.push_back(text);
        if (text == "outer") Logging::updateLogLevel(Logging::LogLevel::error);  // no deadlock
    });
    // The parts are joined with the separator, giving "a-b". In the next call the suffix "!"
    // follows the last part directly, giving "a b!".
    Logging::shared().log({"a", "b"}, "-", std::nullopt, Logging::LogType::info);
    Logging::shared().log({"a", "b"}, " ", std::string("!"), Logging::LogType::info);
    Logging::debug("outer");
    // The callback raised the level to error on "outer", so this debug message is filtered before
    // it reaches the callback.
    Logging::debug("dropped");
    EXPECT_EQ(seen, (std::vector<std::string>{"a-b", "a b!", "outer"}));
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(LoggingTest, MeasurementTexts) {
    // The duration is in seconds and the total in ms: 0.5 s gives 500.00 ms, and 500 of 1000 is
    // 50.00%. Zero runs gives 0.00 ms/run rather than a division by zero. In the second call, 250
    // ms over 5 runs gives 50.00 ms/run and 25.00%.
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 0, 1000), "  500.00 ms /      0 runs (    0.00 ms/run) 50.00%");
    EXPECT_EQ(Logging::formatTimeWithPercentage(0.25, 5, 1000), "  250.00 ms /      5 runs (   50.00 ms/run) 25.00%");
    EXPECT_GT(Logging::getMemoryUsage(), 0u);
    // The fixture leaves the level at none, so this writes nothing; after the switch to debug, the
    // same call writes one entry.
    Logging::logCurrentMemoryUsage("after load");
    EXPECT_TRUE(log.entries().empty());
    Logging::updateLogLevel(Logging::LogLevel::debug);
    Logging::logCurrentMemoryUsage("after load");
    ASSERT_EQ(log.entries().size(), 1u);
    // rfind at position 0 tests only the prefix, and the last three characters test the suffix,
    // since the number in between depends on the machine.
    EXPECT_EQ(log.entries()[0].message.rfind("after load - Memory usage: ", 0), 0u);
    EXPECT_EQ(log.entries()[0].message.substr(log.entries()[0].message.size() - 3), " MB");
}

TEST(ConcurrencyTools, EarlyStopLocksAndWeakBox) {
    keelward::EarlyStopActor stops;
    // Two random identifiers differ, and the text form is the 36-character hyphenated UUID layout.
    const auto a = keelward::Uuid::random(), b = keelward::Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.string().size(), 36u);
    EXPECT_FALSE(stops.get(a));
    // Removing an unknown id gives nullopt, while removing a known one gives its last value. The
    // second set() on the same id overwrites the first.
    EXPECT_EQ(stops.remove(a), std::nullopt);
    EXPECT_EQ(stops.size(), 0u);
    stops.set(false, a);
    stops.set(true, a);
    EXPECT_TRUE(stops.get(a));
    EXPECT_FALSE(stops.get(b));
    EXPECT_EQ(stops.remove(a), true);
    EXPECT_FALSE(stops.get(a));

    // A PropertyLock encodes to JSON as its bare value and decodes from one.
    keelward::PropertyLock<std::string> text(std::string("abc"));
    EXPECT_EQ(nlohmann::json(text).dump(), "\"abc\"");
    auto decoded = nlohmann::json::parse("\"xyz\"").get<keelward::PropertyLock<std::string>>();
    EXPECT_EQ(decoded.get(), "xyz");
    keelward::PropertyLock<int> counter(0);
    // Four threads each add 1000 under withLock; a total of exactly 4000 shows no increment was
    // lost.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counter.withLock([](int& v) { ++v; });
        });
    // Clearing the vector destroys the jthreads, and a jthread joins on destruction, so every
    // increment is done before the count is read.
    threads.clear();
    EXPECT_EQ(counter.get(), 4000);

    keelward::UnfairLock lock;
    // The exception leaves withLock unchanged.
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(lock.withLock([] { return 7; }), 7);  // released after the throw

    auto object = std::make_shared<int>(5);
    // The box holds only a weak reference. Once the last shared_ptr is reset, value() gives
    // nullptr, and setValue points the box at a new object.
    keelward::WeakSendableWrapper<int> box(object);
    EXPECT_EQ(*box.value(), 5);
    object.reset();
    EXPECT_EQ(box.value(), nullptr);
    auto other = std::make_shared<int>(6);
    box.setValue(other);
    EXPECT_EQ(*box.value(), 6);
    EXPECT_GE(keelward::ConcurrencyUtilities::activeProcessorCount(), 1);
}

TEST(ModelStateTest, DescriptionsAndBusy) {
    using keelward::ModelState;
    // Each state gives its text and whether it is busy. The ongoing states (unloading, loading,
    // prewarming, downloading) are busy; their finished counterparts are not. Prewarming reads as
    // "Specializing".
    const std::vector<std::tuple<ModelState, std::string, bool>> cases = {
        {ModelState::unloading, "Unloading", true},     {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},         {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
    };
    for (const auto& [state, text, busy] : cases) {
        EXPECT_EQ(keelward::description(state), text);
        EXPECT_EQ(keelward::isBusy(state), busy);
    }
}

TEST(ModelUtilitiesTest, FindingModelFiles) {
    testsupport::TempHome home;
    namespace MU = keelward::ModelUtilities;
    const auto root = home.path() / "models";
    const std::string packageModel = "Encoder.mlpackage/Data/com.apple.CoreML/model.mlmodel";

    // With nothing on disk, a named lookup still gives the compiled-model path for that name,
    // while an unnamed lookup finds nothing.
    EXPECT_EQ(MU::detectModelURL(root, "Encoder"), root / "Encoder.mlmodelc");
    EXPECT_EQ(MU::detectModelURL(root), std::nullopt);
    writeFile(root / "Encoder.mlpackage/Manifest.json", "{}");
    EXPECT_EQ(MU::detectModelURL(root, "Encoder"), root / "Encoder.mlmodelc");  // package without its model file
    writeFile(root / packageModel, "m");
    // A package counts only once its model file exists, and it is then preferred over the fallback
    // path, with or without a name.
    EXPECT_EQ(MU::detectModelURL(root, "Encoder"), root / packageModel);
    EXPECT_EQ(MU::detectModelURL(root), root / packageModel);
    // The third argument rules out packages, leaving the compiled-model path.
    EXPECT_EQ(MU::detectModelURL(root, "Encoder", true), root / "Encoder.mlmodelc");  // never a package
    writeFile(root / "a/b/Encoder.mlmodelc/coremldata.bin", "x");
    // Compiled models are also found in subdirectories. The lowercase name in the next call does
    // not match this one, so the name is compared with its case.
    EXPECT_EQ(MU::detectModelURL(root, "Encoder", true), root / "a/b/Encoder.mlmodelc");
    EXPECT_EQ(MU::detectModelURL(root, "encoder", true), root / "encoder.mlmodelc");
    writeFile(root / "Encoder.mlmodelc/coremldata.bin", "x");
    // A compiled model directly under the root wins over both the package and the nested model, in
    // all three call forms.
    EXPECT_EQ(MU::detectModelURL(root, "Encoder"), root / "Encoder.mlmodelc");
    EXPECT_EQ(MU::detectModelURL(root), root / "Encoder.mlmodelc");
    EXPECT_EQ(MU::detectModelURL(root, "Encoder", true), root / "Encoder.mlmodelc");
    writeFile(home.path() / "other/readme.txt", "x");
    // A directory holding no model gives nullopt.
    EXPECT_EQ(MU::detectModelURL(home.path() / "other"), std::nullopt);
}

TEST(ModelUtilitiesTest, Dimensions) {
    testsupport::TempHome home;
    // Only the description matters to the dimension lookups, so predict returns an empty map.
    platform::ml::SubstituteModel model;
    model.description.inputs = {platform::ml::multiArrayFeature("key_cache", {1, 384, 1, 224})};
    platform::ml::FeatureDescription image;
    image.name = "image";
    image.type = platform::ml::FeatureType::string;
    model.description.inputs.push_back(image);
    model.description.outputs = {platform::ml::multiArrayFeature("logits", {1, 1, 51865})};
    model.predict = [](const platform::ml::FeatureProvider&, const platform::ml::StateBuffers*) {
        return platform::ml::FeatureMap{};
    };
    // The registration lasts for this scope; the file written under the temporary home names it,
    // so Model::load finds this model.
    testsupport::ScopedSubstituteModel registered("keelward-dims", model);
    const auto loaded =
        platform::ml::Model::load(testsupport::writeSubstituteModel(home.path() / "D.mlmodelc", "keelward-dims"));
    namespace MU = keelward::ModelUtilities;
    // The index picks an entry of the shape {1, 384, 1, 224}: 1 gives 384 and 3 gives 224, while 4
    // and -1 fall outside it and give nullopt.
    EXPECT_EQ(MU::getModelInputDimension(loaded.get(), "key_cache", 1), 384);
    EXPECT_EQ(MU::getModelInputDimension(loaded.get(), "key_cache", 3), 224);
    EXPECT_EQ(MU::getModelInputDimension(loaded.get(), "key_cache", 4), std::nullopt);
    EXPECT_EQ(MU::getModelInputDimension(loaded.get(), "key_cache", -1), std::nullopt);
    // A feature that is not a multi-array has no dimensions. A missing name, an input name asked
    // of the outputs, and a null model all give nullopt too.
    EXPECT_EQ(MU::getModelInputDimension(loaded.get(), "image", 0), std::nullopt);
    EXPECT_EQ(MU::getModelInputDimension(loaded.get(), "missing", 0), std::nullopt);
    EXPECT_EQ(MU::getModelOutputDimension(loaded.get(), "logits", 2), 51865);
    EXPECT_EQ(MU::getModelOutputDimension(loaded.get(), "key_cache", 1), std::nullopt);
    EXPECT_EQ(MU::getModelInputDimension(nullptr, "key_cache", 1), std::nullopt);
}

TEST(FoundationExtensionsTest, RoundingAndTrimming) {
    // Halves round away from zero: 0.25 to one place gives 0.3, and -2.5 gives -3. Negative places
    // round to tens and hundreds, so 1234 at -2 gives 1200.
    EXPECT_EQ(keelward::rounded(2.718f, 2), 2.72f);
    EXPECT_EQ(keelward::rounded(0.25f, 1), 0.3f);
    EXPECT_EQ(keelward::rounded(2.5f, 0), 3.0f);
    EXPECT_EQ(keelward::rounded(-2.5f, 0), -3.0f);
    EXPECT_EQ(keelward::rounded(1234.0f, -2), 1200.0f);

    // At most the given count of suffixes is removed: "a///" loses two slashes and keeps one. A
    // count of 0, or a text without the suffix, is left as is.
    EXPECT_EQ(keelward::trimmingFromEnd("a///", "/", 2), "a/");
    EXPECT_EQ(keelward::trimmingFromEnd("a", "/", 2), "a");
    EXPECT_EQ(keelward::trimmingFromEnd("a//", "/", 0), "a//");
    // "e" + combining acute is one character, canonically equal to "é".
    EXPECT_EQ(keelward::trimmingFromEnd("caf\u00e9e\u0301", "\u00e9", 5), "caf");
    // The last character here is "e" with its combining accent, which is not "e", so nothing is
    // trimmed.
    EXPECT_EQ(keelward::trimmingFromEnd("cafe\u0301", "e", 5), "cafe\u0301");
}

TEST(FoundationExtensionsTest, NaturalBoundary) {
    // Gives one id per run of non-space characters, so the id count is the word count.
    auto words = [](const std::string& s) {
        std::vector<int> ids;
        bool inWord = false;
        for (char c : s) {
            if (c != ' ' && !inWord) ids.push_back(0);
            inWord = c != ' ';
        }
        return ids;
    };
    const std::string text = "One full sentence. two more";
    // As the cases read, a cut is kept only if the text before it has at least the given count of
    // words. A sentence end is taken over a clause end, and a clause end over a word break. For
    // example, with 3 the clause end "Short. then," has only 2 words, so the last word break gives
    // 4. The whole text is never returned, so 9 words of 4 gives nullopt.
    EXPECT_EQ(keelward::lastNaturalBoundary(text, 1, words), "One full sentence.");
    EXPECT_EQ(keelward::lastNaturalBoundary("Short. then, a clause here", 2, words), "Short. then,");
    EXPECT_EQ(keelward::lastNaturalBoundary("Short. then, a clause here", 3, words), "Short. then, a clause");
    EXPECT_EQ(keelward::lastNaturalBoundary("Hi. yes, the rest of it", 5, words), "Hi. yes, the rest of");
    EXPECT_EQ(keelward::lastNaturalBoundary("Hi. yes, the rest", 9, words), std::nullopt);
    EXPECT_EQ(keelward::lastNaturalBoundary("", 0, words), std::nullopt);
}

TEST(FoundationExtensionsTest, CollectionsPathsAndHost) {
    // The "*" also crosses "/" and matches a leading dot, as the sub/b.json and .hidden.json
    // results show.
    EXPECT_EQ(keelward::matching({"a.json", "sub/b.json", "c.bin", ".hidden.json"}, "*.json"),
              (std::vector<std::string>{"a.json", "sub/b.json", ".hidden.json"}));
    // Escaped brackets match themselves, so "a1.bin" is not matched.
    EXPECT_EQ(keelward::matching({"a[1].bin", "a1.bin"}, "a\\[1\\].bin"), std::vector<std::string>{"a[1].bin"});
    // Seven items in threes gives a short last batch, and an empty input gives no batches at all.
    const auto batches = keelward::batched(std::vector<int>{1, 2, 3, 4, 5, 6, 7}, 3);
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}, {7}}));
    EXPECT_TRUE(keelward::batched(std::vector<int>{}, 3).empty());
    // Duplicates are dropped and each value stays where it first appeared.
    EXPECT_EQ(keelward::orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}),
              (std::vector<std::string>{"b", "a", "c"}));

    testsupport::TempHome home;
    EXPECT_EQ(keelward::resolveAbsolutePath("/abs/x"), "/abs/x");
    // The home directory here is the temporary one, so "~" expands to its path.
    EXPECT_EQ(keelward::resolveAbsolutePath("~/x"), home.path().string() + "/x");
    EXPECT_EQ(keelward::resolveAbsolutePath("rel"), (std::filesystem::current_path() / "rel").string());

    // A name the system does not know gives an empty string rather than an error.
    EXPECT_EQ(keelward::ProcessInfo::stringFromSysctl("kernel.ostype"), "Linux");
    EXPECT_EQ(keelward::ProcessInfo::stringFromSysctl("no.such.value"), "");
    EXPECT_EQ(keelward::ProcessInfo::threads(), std::to_string(keelward::ConcurrencyUtilities::activeProcessorCount()));
    EXPECT_FALSE(keelward::ProcessInfo::cores().empty());
    // Reading never fails, whatever the machine gives.
    (void)keelward::ProcessInfo::processor();
    (void)keelward::ProcessInfo::vendor();
    (void)keelward::ProcessInfo::family();
    (void)keelward::ProcessInfo::hwModel();
}

}  // namespace

namespace {

using platform::ml::Float16;
using platform::ml::MultiArrayDataType;

TEST(CoreMLExtensionsTest, ComputeUnitNames) {
    using platform::ml::ComputeUnits;
    // description gives the enumerator's name and displayName a readable name; an out-of-range
    // value gives "unknown" and "Unknown".
    EXPECT_EQ(keelward::description(ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_EQ(keelward::displayName(ComputeUnits::cpuAndNeuralEngine), "Neural Engine");
    EXPECT_EQ(keelward::displayName(ComputeUnits::cpuAndGPU), "GPU");
    EXPECT_EQ(keelward::description(static_cast<ComputeUnits>(42)), "unknown");
    EXPECT_EQ(keelward::displayName(static_cast<ComputeUnits>(42)), "Unknown");
}

TEST(CoreMLExtensionsTest, ArraysWithInitialValues) {
    const auto f32 = keelward::makeMultiArray({2, 3}, MultiArrayDataType::float32, 1.5f);
    EXPECT_EQ(f32.toVector<float>(), std::vector<float>(6, 1.5f));
    // An int32 value does not fill a float32 array, which stays all zeros.
    const auto notFilled = keelward::makeMultiArray({2, 3}, MultiArrayDataType::float32, std::int32_t{1});
    EXPECT_EQ(notFilled.toVector<float>(), std::vector<float>(6, 0.0f));

    // Half floats: 5 wide rows padded to 64 bytes (32 elements), 3 rows.
    const auto half = keelward::makeMultiArray({1, 3, 5}, MultiArrayDataType::float16, Float16(0.25f));
    // By the rule above, 32 elements per row across 3 rows gives 96. toVector follows the strides
    // and gives the 15 values without the padding.
    EXPECT_EQ(half.strides(), (platform::ml::Strides{96, 32, 1}));
    EXPECT_FALSE(half.isContiguous());
    EXPECT_EQ(half.toVector<float>(), std::vector<float>(15, 0.25f));
    // The padding is not an element: a reader that ignores the strides sees zeros.
    EXPECT_EQ(half.data<Float16>()[5].toFloat(), 0.0f);
    // An empty shape cannot be created and throws.
    EXPECT_THROW(keelward::makeMultiArray({}, MultiArrayDataType::float16, Float16(1.0f)),
                 keelward::MLMultiArrayCreationError);
    try {
        keelward::makeMultiArray({}, MultiArrayDataType::float16, {});
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
    }
    const auto one = keelward::makeMultiArray({40}, MultiArrayDataType::float16, Float16(2.0f));
    EXPECT_EQ(one.toVector<float>(), std::vector<float>(40, 2.0f));

    // Three ids come out as shape {1, 1, 3} and read back unchanged as ints or floats.
    const auto ids = keelward::multiArrayFrom({7, 8, 9}, 3);
    EXPECT_EQ(ids.shape(), (platform::ml::Shape{1, 1, 3}));
    EXPECT_EQ(keelward::toIntArray(ids), (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(keelward::toFloatArray(ids), (std::vector<float>{7, 8, 9}));
}

// An initial value fills an array only when its type is the element type: a value that
// would have to be narrowed (or widened) leaves the array as it was made, without error.
TEST(CoreMLExtensionsTest, Int8ArraysFillOnlyWithInt8Values) {
    struct Case {
        const char* what;
        MultiArrayDataType type;
        keelward::InitialValue value;
        double expected;
    };
    const Case cases[] = {
        {"int8 value", MultiArrayDataType::int8, std::int8_t{7}, 7},
        {"lowest int8", MultiArrayDataType::int8, std::int8_t{-128}, -128},
        {"highest int8", MultiArrayDataType::int8, std::int8_t{127}, 127},
        {"int32 value that fits", MultiArrayDataType::int8, std::int32_t{5}, 0},
        {"int32 value out of int8 range", MultiArrayDataType::int8, std::int32_t{300}, 0},
        {"int64 value", MultiArrayDataType::int8, std::int64_t{-1}, 0},
        {"float value", MultiArrayDataType::int8, 1.0f, 0},
        {"no value", MultiArrayDataType::int8, std::monostate{}, 0},
        {"int8 value into int32", MultiArrayDataType::int32, std::int8_t{5}, 0},
        {"int8 value into float32", MultiArrayDataType::float32, std::int8_t{5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 2×3×4 is 24 elements. The int8 arrays are contiguous, unlike the padded half-float
        // arrays.
        const auto array = keelward::makeMultiArray({2, 3, 4}, c.type, c.value);
        EXPECT_EQ(array.dataType(), c.type);
        EXPECT_EQ(array.shape(), (platform::ml::Shape{2, 3, 4}));
        EXPECT_TRUE(array.isContiguous());
        EXPECT_EQ(array.toVector<double>(), std::vector<double>(24, c.expected));
    }

    // Scattered writes of int8 values land on their elements and nowhere else.
    const auto mask = keelward::makeMultiArray({1, 2, 4}, MultiArrayDataType::int8, std::int8_t{-1});
    // The mask has rows of 4, so index (0,0,3) is flat offset 3 and (0,1,0) is 1×4+0 = 4; all
    // other elements keep -1.
    keelward::fill(mask, {{0, 0, 3}, {0, 1, 0}}, std::int8_t{100});
    EXPECT_EQ(mask.toVector<std::int8_t>(), (std::vector<std::int8_t>{-1, -1, -1, 100, 100, -1, -1, -1}));
    EXPECT_EQ(keelward::toIntArray(mask), (std::vector<int>{-1, -1, -1, 100, 100, -1, -1, -1}));
}

TEST(CoreMLExtensionsTest, OffsetsAndScatteredWrites) {
    const auto logits = keelward::makeMultiArray({1, 1, 40}, MultiArrayDataType::float16, Float16(0.0f));
    const std::vector<std::size_t> strides{10, 1};
    // With the strides given, (1,2) is 1×10+2 = 12; without them the array's own strides apply, so
    // (0,0,3) is 3.
    EXPECT_EQ(keelward::linearOffset(logits, {1, 2}, &strides), 12u);
    EXPECT_EQ(keelward::linearOffset(logits, {0, 0, 3}), 3u);
    // The range runs from start up to but not including end, so 3 to 3 is empty. 38 to 40 in the
    // next call sets 38 and 39 and leaves 37.
    keelward::fillLastDimension(logits, 3, 3, Float16(-1.0f));
    EXPECT_EQ(keelward::toFloatArray(logits), std::vector<float>(40, 0.0f));
    keelward::fillLastDimension(logits, 38, 40, Float16(-1.0f));
    keelward::fill(logits, {{0, 0, 1}}, Float16(5.0f));
    auto values = keelward::toFloatArray(logits);
    EXPECT_EQ(values[1], 5.0f);
    EXPECT_EQ(values[38], -1.0f);
    EXPECT_EQ(values[39], -1.0f);
    EXPECT_EQ(values[37], 0.0f);

    // By the padding rule, each half-float row here holds 32 elements, so (1,4) must be reached
    // through the strides; reading it back through value() shows the write landed there.
    const auto padded = keelward::makeMultiArray({2, 5}, MultiArrayDataType::float16, Float16(0.0f));
    keelward::fill(padded, {{1, 4}}, Float16(3.0f));
    EXPECT_EQ(padded.value({1, 4}), 3.0);
}

TEST(CoreMLExtensionsTest, TensorsBecomeArraysOfTheirOwn) {
    // A padded half-float tensor becomes a plain array of the same shape, type and values.
    const auto padded = keelward::makeMultiArray({2, 3}, MultiArrayDataType::float16, Float16(1.5f));
    // One odd value ensures the copy carries each element rather than only the fill value.
    padded.setValue({1, 2}, -2.0);
    for (const auto& tensor : {padded, keelward::multiArrayFrom({4, 5, 6}, 2),
                               keelward::makeMultiArray({3}, MultiArrayDataType::float32, 0.5f)}) {
        // Each result has the source's type, shape and values but its own contiguous storage.
        // Writing its first element, in the next step, leaves the source unchanged.
        const auto array = keelward::toMLMultiArray(tensor);
        EXPECT_EQ(array.dataType(), tensor.dataType());
        EXPECT_EQ(array.shape(), tensor.shape());
        EXPECT_TRUE(array.isContiguous());
        EXPECT_EQ(array.toVector<float>(), tensor.toVector<float>());
        array.setValue(std::size_t{0}, 9.0);
        EXPECT_NE(tensor.value(std::size_t{0}), 9.0);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave threads running
    // A float64 tensor is not converted; the process ends with this message instead of throwing.
    EXPECT_DEATH(keelward::toMLMultiArray(platform::ml::MultiArray({2}, MultiArrayDataType::float64)),
                 "Unsupported scalar type: float64");
}

// Loads with the prewarm flag it is given; the short form never prewarms.
class RecordingLoader : public keelward::MLModelLoading {
public:
    using MLModelLoading::loadModel;
    // Records each load's path and flag and ignores the compute units.
    void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits, bool prewarmMode) override {
        loads.emplace_back(url, prewarmMode);
    }
    void unloadModel() override { ++unloads; }
    std::vector<std::pair<std::filesystem::path, bool>> loads;
    int unloads = 0;
};

TEST(CoreMLExtensionsTest, ModelLoadingAndStatefulPredictions) {
    RecordingLoader loader;
    // The call goes through the base reference, so the two-argument overload made visible by the
    // using-declaration loads with prewarm false.
    keelward::MLModelLoading& loading = loader;
    loading.loadModel("a.mlmodelc", platform::ml::ComputeUnits::cpuOnly, true);
    loading.loadModel("b.mlmodelc", platform::ml::ComputeUnits::all);
    loading.unloadModel();
    EXPECT_EQ(loader.loads, (std::vector<std::pair<std::filesystem::path, bool>>{{"a.mlmodelc", true},
                                                                                 {"b.mlmodelc", false}}));
    EXPECT_EQ(loader.unloads, 1);

    // acc += x over a state that the predictions carry.
    using namespace platform::ml;
    SubstituteModel accumulator;
    accumulator.description.inputs = {multiArrayFeature("x", {2})};
    accumulator.description.outputs = {multiArrayFeature("total", {2})};
    accumulator.description.states = {
        StateDescription{"acc", MultiArrayConstraint{{2}, MultiArrayDataType::float32, {}, {}}}};
    // Adds x into the state in place and returns a clone, so the output does not share storage
    // with the state that later predictions change.
    accumulator.predict = [](const FeatureProvider& in, const StateBuffers* state) {
        const MultiArray& acc = state->at("acc");
        const MultiArray x = *in.featureValue("x")->multiArrayValue();
        for (std::size_t i = 0; i < 2; ++i) acc.setValue(i, acc.value(i) + x.value(i));
        return FeatureMap{{"total", FeatureValue(acc.clone())}};
    };
    testsupport::TempHome home;
    testsupport::ScopedSubstituteModel registered("KeelwardAccumulator", std::move(accumulator));
    auto model = Model::load(testsupport::writeSubstituteModel(home.dataHome() / "acc.mlmodelc", registered.name()));
    const State state = model->makeState();
    const auto x = keelward::makeMultiArray({2}, MultiArrayDataType::float32, 1.5f);
    const DictionaryFeatureProvider in({{"x", FeatureValue(x)}});
    // Both predictions share one state: 1.5 + 1.5 gives 3.0 per element. A fresh state in the next
    // call starts from zero and gives 1.5.
    keelward::asyncPrediction(*model, in, state);
    auto out = keelward::asyncPrediction(*model, in, state);
    EXPECT_EQ(out.featureValue("total")->multiArrayValue()->toVector<float>(), (std::vector<float>{3.0f, 3.0f}));
    out = keelward::asyncPrediction(*model, in, model->makeState());
    EXPECT_EQ(out.featureValue("total")->multiArrayValue()->toVector<float>(), (std::vector<float>{1.5f, 1.5f}));
}

}  // namespace
