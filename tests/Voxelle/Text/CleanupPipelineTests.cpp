/*
 * Drives the text cleanup stages through CleanupPipelineFactory against a real object store in a
 * temporary home, with defaults kept in memory. The fixture seeds one dictionary entry and one
 * snippet. factory() builds pipelines that read their switches from `defaults` and the region
 * through a callback returning `region`. Tests switch stages off one at a time, vary the spelling
 * variant and region, and change the store between runs. They also break the store to check that
 * the pipeline carries on without vocabulary, and check the vocabulary-only pipeline beside the
 * full one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Text/CleanupPipelineFactory.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/FillerStage.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

const platform::WallTime t0{std::chrono::seconds(1'780'000'000)};
// Matched as a prefix, so whatever follows it in a logged message does not matter.
const std::string fetchFailure = "vocabulary fetch failed — dictating with NO dictionary or snippets: ";

class CleanupPipelineTest : public ::testing::Test {
protected:
    CleanupPipelineTest() {
        store = ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
        addEntry("jay son", "JSON");
        addSnippet("sign off", "best regards. alex");
    }

    void addEntry(const std::string& spoken, const std::string& written) {
        DictionaryEntry e(spoken, written, t0);
        store->insert(e);
    }
    void addSnippet(const std::string& cue, const std::string& expansion) {
        Snippet s(cue, expansion, t0);
        store->insert(s);
    }
    // The region is read through a callback on `this`, so a factory sees whatever `region` holds
    // when it asks.
    CleanupPipelineFactory factory() { return CleanupPipelineFactory(store, defaults, [this] { return region; }); }

    // `home` is declared before `store`, so the store file is created in the temporary home, and
    // `store` is destroyed before `home`.
    testsupport::TempHome home;
    testing::LogCapture log;
    platform::MemoryDefaults defaults;
    std::string region = "AU";
    std::shared_ptr<ObjectStore> store;
};

// Touches every stage: the fillers 'um so', a spoken 'full stop', spoken list numbers, American
// spellings for the region to change, and the dictionary's 'jay son'.
const std::string spoken = "um so the color is gray full stop one apples two jay son files";

struct SwitchCase {
    std::string stage;  // switched off; empty for none
    std::string input;
    std::string expected;
};

// Names each parameter by the stage it turns off, so a failure reads as 'lists off'.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << (c.stage.empty() ? "all on" : c.stage + " off"); }

class PipelineSwitches : public CleanupPipelineTest, public ::testing::WithParamInterface<SwitchCase> {};

// The stages run in their fixed order, each on the output of the one before; switching
// one off removes exactly its own work.
TEST_P(PipelineSwitches, EachStageOnAndOff) {
    // Each stage's switch is the key 'cleanup.' plus its name, set false to turn it off.
    if (!GetParam().stage.empty()) defaults.setBool("cleanup." + GetParam().stage, false);
    // The true argument asks for a capitalised start, as CapitalisesTheFirstWordOnlyWhenAsked
    // shows.
    EXPECT_EQ(factory().clean(GetParam().input, true), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PipelineSwitches,
    ::testing::Values(
        SwitchCase{"", spoken, "The colour is grey.\n1. Apples\n2. JSON files"},
        SwitchCase{"fillers", spoken, "Um so the colour is grey.\n1. Apples\n2. JSON files"},
        SwitchCase{"punctuation", spoken, "The colour is grey full stop\n1. Apples\n2. JSON files"},
        SwitchCase{"lists", spoken, "The colour is grey. One apples two JSON files"},
        SwitchCase{"spelling", spoken, "The color is gray.\n1. Apples\n2. JSON files"},
        SwitchCase{"dictionary", spoken, "The colour is grey.\n1. Apples\n2. Jay son files"},
        SwitchCase{"capitalisation", spoken, "the colour is grey.\n1. apples\n2. JSON files"},
        SwitchCase{"", "uh sign off period", "Best regards. Alex"},
        SwitchCase{"snippets", "uh sign off period", "Sign off."}));

TEST_F(CleanupPipelineTest, EverySwitchOffReturnsTheInput) {
    for (const char* name : {"fillers", "punctuation", "lists", "spelling", "dictionary", "snippets", "capitalisation"})
        defaults.setBool(std::string("cleanup.") + name, false);
    // With all seven stages off, even the outer and doubled spaces survive, so no trimming happens
    // outside the stages.
    EXPECT_EQ(factory().clean("  um   sign off comma one a two b color  ", true),
              "  um   sign off comma one a two b color  ");
}

// Switches read like user defaults: true or 'YES' is on, integer 0 is off, and a removed key falls
// back to on.
TEST_F(CleanupPipelineTest, SwitchesReadLikeTheUserDefaults) {
    defaults.setBool("cleanup.fillers", true);
    EXPECT_EQ(factory().clean("um hi", false), "hi");
    defaults.setInteger("cleanup.fillers", 0);
    EXPECT_EQ(factory().clean("um hi", false), "um hi");
    defaults.setString("cleanup.fillers", "YES");
    EXPECT_EQ(factory().clean("um hi", false), "hi");
    defaults.remove("cleanup.fillers");
    EXPECT_EQ(factory().clean("um hi", false), "hi");
}

TEST_F(CleanupPipelineTest, CapitalisesTheFirstWordOnlyWhenAsked) {
    EXPECT_EQ(factory().clean("and then", false), "and then");
    EXPECT_EQ(factory().clean("and then", true), "And then");
}

TEST_F(CleanupPipelineTest, SpellingVariantFromTheStoreOrTheRegion) {
    struct Case {
        std::optional<std::string> stored;
        std::string region;
        std::string expected;
    };
    // A stored spellingVariant beats the region only as one of the lowercase names, so 'British'
    // is ignored and the US region decides. An empty region gives colour with program, like AU.
    const std::vector<Case> cases{
        {std::nullopt, "AU", "the colour program"}, {std::nullopt, "GB", "the colour programme"},
        {std::nullopt, "US", "the color program"},   {std::nullopt, "", "the colour program"},
        {"british", "US", "the colour programme"},   {"american", "GB", "the color program"},
        {"canadian", "GB", "the colour programme"},  {"British", "US", "the color program"},
    };
    // Capitalisation is off, so each expected string is compared in lowercase.
    defaults.setBool("cleanup.capitalisation", false);
    for (const auto& c : cases) {
        if (c.stored)
            defaults.setString("spellingVariant", *c.stored);
        else
            defaults.remove("spellingVariant");
        region = c.region;
        EXPECT_EQ(factory().clean("the color program", false), c.expected) << c.stored.value_or("-") << " " << c.region;
    }
}

TEST_F(CleanupPipelineTest, ANewEntryAppliesToTheVeryNextRun) {
    // One factory is reused across store changes, so the vocabulary must be fetched anew on every
    // clean.
    auto f = factory();
    EXPECT_EQ(f.clean("ship it to kubernetes", false), "ship it to kubernetes");
    addEntry("kubernetes", "Kubernetes");
    EXPECT_EQ(f.clean("ship it to kubernetes", false), "ship it to Kubernetes");

    // An edited spoken form takes effect too.
    auto entries = store->dictionaryEntries();
    entries.back().spoken = "cube";
    ASSERT_TRUE(store->update(entries.back()));
    // Only the new spoken form 'cube' is replaced, and the old 'kubernetes' is left alone.
    EXPECT_EQ(f.clean("kubernetes cube", false), "kubernetes Kubernetes");

    addSnippet("address", "1 Example Street");
    // The cue 'address' matches 'Address.', so neither the capital nor the trailing mark stops it.
    EXPECT_EQ(f.clean("Address.", false), "1 Example Street");
    // A second connection to the same file sees what was saved, as the settings pages do.
    auto other = ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
    CleanupPipelineFactory second(other, defaults, [] { return std::string("AU"); });
    EXPECT_EQ(second.clean("Address.", false), "1 Example Street");
}

TEST_F(CleanupPipelineTest, CuesMatchTheTextAfterSpellingAndDictionary) {
    addSnippet("my color", "never");
    addSnippet("JSON please", "fired");
    // Spelling runs before snippets, so 'my color' becomes 'my colour' and no longer matches its
    // cue. The dictionary likewise turns 'jay son please' into the cue 'JSON please'.
    EXPECT_EQ(factory().clean("my color", false), "my colour");
    EXPECT_EQ(factory().clean("jay son please", false), "fired");
}

// A dictation of hesitations only is empty by the time it reaches the snippets: a cue
// made of punctuation alone must not turn that silence into its expansion, while a
// spoken mark still reaches it.
TEST_F(CleanupPipelineTest, APunctuationCueNeverExpandsAnEmptiedDictation) {
    addSnippet(".", "expanded");
    auto f = factory();
    for (const char* hesitation : {"Um.", "uh, hmm...", "   "}) EXPECT_EQ(f.clean(hesitation, true), "") << hesitation;
    EXPECT_EQ(f.cleanVocabulary(""), "");
    // 'period' becomes a spoken '.', which is text the cue can match, unlike the empty result of
    // pure hesitation.
    EXPECT_EQ(f.clean("um period", true), "Expanded");
}

TEST_F(CleanupPipelineTest, AFailedFetchDictatesWithoutVocabulary) {
    // Dropping the Snippet table makes every vocabulary fetch fail.
    store->store().execute("DROP TABLE \"Snippet\"");
    auto f = factory();
    // The stages that need no vocabulary still run: fillers, punctuation, lists, spelling and
    // capitalisation apply, while 'jay son' stays as spoken.
    EXPECT_EQ(f.clean("um the color comma one a two b jay son", true), "The colour,\n1. A\n2. B jay son");
    EXPECT_EQ(f.cleanVocabulary("jay son color"), "jay son colour");
    std::size_t faults = 0;
    for (const auto& e : log.entries())
        if (e.category == "CleanupPipeline" && e.level == platform::LogLevel::fault && e.message.rfind(fetchFailure, 0) == 0)
            ++faults;
    EXPECT_EQ(faults, 2u);  // once per call

    // The vocabulary is fetched whatever the switches say.
    defaults.setBool("cleanup.dictionary", false);
    defaults.setBool("cleanup.snippets", false);
    // Even with dictionary and snippets off, cleanVocabulary fetches and fails again, which raises
    // the count to three, while spelling still applies.
    EXPECT_EQ(f.cleanVocabulary("color"), "colour");
    faults = 0;
    for (const auto& e : log.entries())
        if (e.category == "CleanupPipeline" && e.level == platform::LogLevel::fault && e.message.rfind(fetchFailure, 0) == 0)
            ++faults;
    EXPECT_EQ(faults, 3u);
}

TEST_F(CleanupPipelineTest, VocabularyOnlyForLiveText) {
    // The vocabulary pipeline leaves fillers, spoken punctuation and list words alone, and applies
    // only spelling, the dictionary and snippets.
    EXPECT_EQ(factory().cleanVocabulary("um comma one a two b the color jay son full stop"),
              "um comma one a two b the colour JSON full stop");
    // The expansion comes back as stored, with no capitalisation.
    EXPECT_EQ(factory().cleanVocabulary("sign off"), "best regards. alex");
    defaults.setBool("cleanup.dictionary", false);
    defaults.setBool("cleanup.spelling", false);
    defaults.setBool("cleanup.snippets", false);
    EXPECT_EQ(factory().cleanVocabulary("sign off jay son color"), "sign off jay son color");
}

TEST_F(CleanupPipelineTest, PipelineRunsEnabledStagesInOrder) {
    // A stage built with false is skipped, so only the first filler stage changes the text.
    TextCleanupPipeline pipeline{{std::make_shared<FillerStage>(true), std::make_shared<FillerStage>(false)}};
    EXPECT_EQ(pipeline.clean("um so so hi"), "so hi");
    // The full pipeline holds the seven switchable stages, and the vocabulary pipeline three of
    // them.
    EXPECT_EQ(factory().fullPipeline(true).stages.size(), 7u);
    EXPECT_EQ(factory().vocabularyPipeline().stages.size(), 3u);
}

}  // namespace
}  // namespace voxelle
