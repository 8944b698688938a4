/*
 * Tests the vocabulary rescorer, which rewrites recognised words into a custom vocabulary's
 * spelling when CTC scores of the audio favour the term. It covers the configuration and adaptive
 * boost, word timings and text normalisation, candidate search by scan and by BK-tree, the length
 * and stopword guards, overlap resolution and time-to-word mapping, and the full rescoring passes.
 * Fixtures pair a substitute CTC spotter with the fixture tokenizer: speaking() builds audio whose
 * frames carry a text's ids, and the spotter turns it into the log-probabilities that
 * ctcTokenRescore and evaluateCTCMatch score over. Tests change copies of a rescorer (useBKTree,
 * bkTree, debugMode, ctcTokenizer) so that the fixture's own rescorer stays as created.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonorin/ASR/Vocabulary/VocabularyRescorer.h"
#include "tests/Sonorin/ASR/Vocabulary/TokenConstants.h"
#include "tests/Sonorin/ASR/Vocabulary/VocabularyTestSupport.h"
#include "tests/Support/LogCapture.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;
using R = VocabularyRescorer;
using testsupport::SubstituteCtc;

// Used to show that a similarity threshold that is not a number admits no candidate.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The CTC ids come from encoding the term's own text with the fixture tokenizer, so the rescorer
// scores the same ids the audio from speaking() carries for that text.
CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(text, 10.0f, std::move(aliases), std::nullopt, vocabtest::fixtureTokenizer().encode(text));
}

// Only the terms are set; every threshold keeps its default.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext v;
    v.terms = std::move(terms);
    return v;
}

// A rescorer over the substitute models and the fixture tokenizer.
struct RescorerFixture {
    // spotting is declared before rescorer, so it is built first and its spotter exists when
    // create() receives it. Reordering the members would pass create() an unbuilt spotter.
    explicit RescorerFixture(const std::string& prefix, CustomVocabularyContext vocabulary)
        : spotting(prefix),
          rescorer(R::create(spotting.spotter, std::move(vocabulary), R::Config::defaults(), vocabtest::oracleDir())) {}
    vocabtest::SpotterFixture spotting;
    VocabularyRescorer rescorer;
};

// Recognised tokens with times: each word starts with "▁".
std::vector<TokenTiming> tokens(const std::vector<std::tuple<std::string, double, double>>& list) {
    std::vector<TokenTiming> out;
    // The second and last fields are fixed at 0 and 1.0f; only the text and the times vary between
    // tokens.
    for (const auto& [token, start, end] : list) out.push_back({token, 0, start, end, 1.0f});
    return out;
}

// Audio that speaks `text`'s CTC ids from frame `first`, in `frames` frames.
std::vector<float> speaking(const std::string& text, int first, int frames) {
    // first ids of -1 come before the text's ids, so the text starts at frame `first`.
    std::vector<int> said(static_cast<std::size_t>(first), -1);
    for (int id : vocabtest::fixtureTokenizer().encode(text)) said.push_back(id);
    return SubstituteCtc::recording(said, frames);
}

// --- Frame and text utilities ------------------------------------------------------

TEST(VocabularyRescorerTest, ConfigurationAndAdaptiveBoost) {
    // adaptiveCbw leaves the base at or below referenceTokenCount (3) tokens and grows it as base
    // × (1 + 0.3 × log2(n / 3)) above. For 6 tokens log2(2) = 1 gives 3 × 1.3 = 3.9; for 12 tokens
    // log2(4) = 2 gives 3 × 1.6 = 4.8.
    const R::Config& d = R::Config::defaults();
    EXPECT_TRUE(d.useAdaptiveThresholds());
    EXPECT_EQ(d.referenceTokenCount(), 3);
    EXPECT_EQ(d.adaptiveCbw(3.0f, 3), 3.0f);
    EXPECT_EQ(d.adaptiveCbw(3.0f, 1), 3.0f);
    EXPECT_NEAR(d.adaptiveCbw(3.0f, 4), 3.0f * (1 + 0.3f * std::log2(4.0f / 3.0f)), 1e-6);
    EXPECT_NEAR(d.adaptiveCbw(3.0f, 6), 3.9f, 1e-5);
    EXPECT_NEAR(d.adaptiveCbw(3.0f, 12), 4.8f, 1e-5);
    EXPECT_EQ(R::Config(false, 3).adaptiveCbw(3.0f, 12), 3.0f);
    // A reference count below 1 would divide by zero: refused when the configuration is made.
    EXPECT_THROW(R::Config(true, 0), VocabularyRescorerConfigError);
    EXPECT_THROW(R::Config(true, -2), VocabularyRescorerConfigError);
}

// The tokenizer is read from the folder given to create(). Without one, create() looks in
// CtcTokenizer::getCtcModelDirectory(), which this test expects to hold no tokenizer.json, and the
// error names that folder.
TEST(VocabularyRescorerTest, CreateLoadsTheTokenizerOfTheGivenOrDefaultFolder) {
    vocabtest::SpotterFixture f("RescorerCreate");
    const R r = R::create(f.spotter, vocabularyOf({term("Voxelle")}), R::Config::defaults(), vocabtest::oracleDir());
    EXPECT_TRUE(r.ctcTokenizer.has_value());
    EXPECT_FALSE(r.debugMode);
    EXPECT_FALSE(r.useBKTree);
    EXPECT_FALSE(r.bkTree.has_value());
    EXPECT_EQ(r.bkTreeMaxDistance, 3);
    EXPECT_EQ(r.logger.category(), "VocabularyRescorer");
    try {
        R::create(f.spotter, {});
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + CtcTokenizer::getCtcModelDirectory().string());
    }
    const fs::path empty = fs::temp_directory_path() / "rescorer-no-tokenizer";
    fs::create_directories(empty);
    EXPECT_THROW(R::create(f.spotter, {}, R::Config::defaults(), empty), CtcTokenizer::Error);
}

TEST(VocabularyRescorerTest, WordTimingsFromTokenTimings) {
    // A token with a boundary mark starts a word; one without it joins the current word and
    // extends its end. "yor" + "k" gives "york" from 0.3 to 0.5, and "city" + "," gives "city,".
    // "<blank>", "<pad>", empty tokens and the whitespace-only "▁ " add nothing and start nothing.
    // A first token without a mark still starts a word, as "he" + "llo" shows.
    const auto words = R::buildWordTimings(tokens({{kB + "new", 0.0, 0.2},
                                                   {"<blank>", 0.2, 0.3},
                                                   {kB + "yor", 0.3, 0.4},
                                                   {"<pad>", 0.4, 0.45},
                                                   {"k", 0.45, 0.5},
                                                   {"", 0.5, 0.55},
                                                   {kB + " ", 0.6, 0.7},
                                                   {" city", 0.8, 0.9},
                                                   {",", 0.9, 1.0}}));
    EXPECT_EQ(words, (std::vector<R::WordTiming>{{"new", 0.0, 0.2}, {"york", 0.3, 0.5}, {"city,", 0.8, 1.0}}));
    EXPECT_EQ(R::buildWordTimings(tokens({{"he", 0.0, 0.1}, {"llo", 0.1, 0.2}})),
              (std::vector<R::WordTiming>{{"hello", 0.0, 0.2}}));
    EXPECT_TRUE(R::buildWordTimings({}).empty());
    EXPECT_TRUE(isWordBoundary(kB + "a"));
    EXPECT_TRUE(isWordBoundary(" a"));
    EXPECT_FALSE(isWordBoundary("a"));
    // Only one boundary mark is removed per call.
    EXPECT_EQ(stripWordBoundaryPrefix(kB + kB + "a"), kB + "a");
    EXPECT_EQ(stripWordBoundaryPrefix("a"), "a");
}

TEST(VocabularyRescorerTest, NormalisationSimilarityAndCapitalisation) {
    // Letters are lowercased, including É and ë. The apostrophe and hyphen stay, while other
    // punctuation is deleted without leaving a space, so "a,b" becomes "ab". CR and LF become one
    // space, runs of whitespace collapse and the ends are trimmed. The no-break space is deleted
    // rather than turned into a space.
    const std::vector<std::pair<std::string, std::string>> normalised = {
        {"Hello, World!", "hello world"}, {"rock'n'roll", "rock'n'roll"}, {"x-ray", "x-ray"}, {"R&D", "rd"},
        {"a,b", "ab"},  {"a\r\nb", "a b"}, {"  \t a \n ", "a"}, {"ÉCOLE Zoë", "école zoë"}, {"…", ""},
        {"a\u00A0b", "ab"}};
    for (const auto& [in, out] : normalised) EXPECT_EQ(R::normalizeForSimilarity(in), out) << in;
    // Similarity is 1 minus edit distance over the longer length: "abc" against "abd" is one edit
    // over 3, which gives 2/3. Case is ignored, a composed é equals e followed by a combining
    // accent, two empty strings score 1, and empty against non-empty scores 0.
    EXPECT_EQ(R::stringSimilarity("", ""), 1.0f);
    EXPECT_EQ(R::stringSimilarity("abc", "abd"), 1.0f - 1.0f / 3.0f);
    EXPECT_EQ(R::stringSimilarity("ABC", "abc"), 1.0f);
    EXPECT_EQ(R::stringSimilarity("caf\u00E9", "cafe\u0301"), 1.0f);
    EXPECT_EQ(R::stringSimilarity("", "ab"), 0.0f);
    // A capital first letter in the original makes the replacement's first letter capital and
    // leaves the rest as it is ("McDonald" stays). A lowercase or empty original leaves the
    // replacement unchanged. "ß" capitalises to "SS", so the result can grow longer.
    const std::vector<std::tuple<std::string, std::string, std::string>> capitals = {
        {"Hello", "world", "World"}, {"Hello", "World", "World"}, {"Hello", "McDonald", "McDonald"},
        {"hello", "world", "world"}, {"", "world", "world"},      {"\u00C9cole", "\u00E9t\u00E9", "\u00C9t\u00E9"},
        {"Hello", "\u00DFtrasse", "SStrasse"}, {"Hello", "", ""}};
    for (const auto& [original, replacement, expected] : capitals)
        EXPECT_EQ(R::preserveCapitalization(original, replacement), expected) << original << " " << replacement;
}

TEST(VocabularyRescorerTest, NormalizedFormsAndTheVocabularySet) {
    // terms[1]'s text normalises to the same "openai" as terms[0], so terms[0]'s forms also take
    // terms[1]'s alias "open-ai", with duplicates merged. Each form carries its word count: "open
    // ai" counts 2, and "open-ai" counts 1 because the hyphen does not split it.
    RescorerFixture f("RescorerForms", vocabularyOf({term("OpenAI", std::vector<std::string>{"openai", "Open AI"}),
                                                     term("openai", std::vector<std::string>{"open-ai"}),
                                                     term("Kubernetes")}));
    using N = R::NormalizedForm;
    EXPECT_EQ(f.rescorer.buildNormalizedForms(f.rescorer.vocabulary.terms[0]),
              (std::vector<N>{{"openai", 1}, {"open ai", 2}, {"open-ai", 1}}));
    EXPECT_EQ(f.rescorer.buildNormalizedForms(f.rescorer.vocabulary.terms[2]), (std::vector<N>{{"kubernetes", 1}}));
    EXPECT_EQ(f.rescorer.buildVocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"openai", "open ai", "open-ai", "kubernetes"}));
}

// --- Candidate matching ------------------------------------------------------------

std::vector<std::tuple<std::string, float, int>> proposals(const R& r, const std::string& word,
                                                           const std::vector<std::string>& next, float m) {
    std::vector<std::tuple<std::string, float, int>> out;
    // Candidates are kept in the order the rescorer returns them, so the tests below also check
    // that order.
    for (const auto& c : r.findCandidateTermsForWord(word, next, m)) out.emplace_back(c.term.text, c.similarity, c.spanLength);
    return out;
}

TEST(VocabularyRescorerTest, CandidateMatchingByScan) {
    // Scan mode, the default after create(): every term is compared with the word and with the
    // spans it forms with the following words.
    RescorerFixture f("RescorerScan", vocabularyOf({term("openai"), term("new york"), term("york")}));
    using P = std::vector<std::tuple<std::string, float, int>>;
    // An empty word yields nothing, even when a following word would match a term.
    EXPECT_TRUE(proposals(f.rescorer, "", {"york"}, 0.5f).empty());
    // A multi-word term equal to the phrase comes before the equal single word (larger span).
    const P york = proposals(f.rescorer, "new", {"york"}, 0.9f);
    EXPECT_EQ(york, (P{{"new york", 1.0f, 2}}));
    EXPECT_EQ(proposals(f.rescorer, "york", {}, 0.9f), (P{{"york", 1.0f, 1}}));
    // A term heard as two words.
    EXPECT_EQ(proposals(f.rescorer, "open", {"ai"}, 0.99f), (P{{"openai", 1.0f, 2}}));
    // Without following words no span grows and multi-word terms stay silent.
    for (const auto& [text, similarity, span] : proposals(f.rescorer, "new", {}, 0.0f)) {
        EXPECT_EQ(span, 1);
        EXPECT_NE(text, "new york");
    }
    // Three short words are not run together (the multi-word term still takes the phrase).
    for (const auto& [text, similarity, span] : proposals(f.rescorer, "a", {"b", "cd"}, 0.0f))
        EXPECT_TRUE(span != 3 || text == "new york") << text;
    // The same term may come twice with different spans.
    const P both = proposals(f.rescorer, "yorkk", {"x"}, 0.5f);
    // "yorkk" is proposed as "york" once alone and once as part of the span with "x", with
    // different span lengths.
    EXPECT_EQ(std::count_if(both.begin(), both.end(), [](const auto& p) { return std::get<0>(p) == "york"; }), 2);
    // No similarity admits a threshold above 1 or one that is not a number.
    EXPECT_TRUE(proposals(f.rescorer, "york", {}, 1.01f).empty());
    EXPECT_TRUE(proposals(f.rescorer, "york", {}, kNaN).empty());
}

TEST(VocabularyRescorerTest, CandidateMatchingByTree) {
    RescorerFixture f("RescorerTree", vocabularyOf({term("cat"), term("kubernetes"), term("John Smith")}));
    // Changed on a copy, so f.rescorer keeps scanning and can be compared at the end.
    R r = f.rescorer;
    r.useBKTree = true;
    using P = std::vector<std::tuple<std::string, float, int>>;
    // Without a tree the scan runs.
    EXPECT_FALSE(proposals(r, "cat", {}, 0.8f).empty());
    // useBKTree alone only switches modes; the tree must also be built before searches go through
    // it.
    r.bkTree = BKTree(r.vocabulary.terms);
    // Budget 0 (0.2 × 3 truncates to 0): only the exact key.
    EXPECT_EQ(proposals(r, "cat", {}, 0.8f), (P{{"cat", 1.0f, 1}}));
    EXPECT_TRUE(proposals(r, "cot", {}, 0.8f).empty());
    // The phrase search allows one edit more.
    const P john = proposals(r, "jon", {"smith"}, 0.5f);
    ASSERT_FALSE(john.empty());
    EXPECT_EQ(john.front(), (std::tuple<std::string, float, int>{"John Smith", 0.9f, 2}));
    // Four wrong letters in a long word exceed the cap of 3, although the similarity
    // would pass; the scan finds it.
    EXPECT_TRUE(proposals(r, "kuborbatis", {}, 0.6f).empty());
    // The scan has no edit cap: "kuborbatis" is four substitutions from "kubernetes", 1 - 4 / 10 =
    // 0.6, which passes 0.6.
    EXPECT_FALSE(proposals(f.rescorer, "kuborbatis", {}, 0.6f).empty());
    EXPECT_TRUE(proposals(r, "cat", {}, 1.5f).empty());
    EXPECT_TRUE(proposals(r, "cat", {}, kNaN).empty());
}

// --- Guard rules -------------------------------------------------------------------

TEST(VocabularyRescorerTest, GuardRulesTable) {
    // checkLengthRatioRules raises the threshold to 0.8 only when the word is short (4 characters
    // here) and under 0.75 of the term's length: 4 / 10 = 0.4 raises it. "kubed", at 5 characters,
    // keeps 0.5 though its ratio is 0.5. An empty term leaves the threshold as given.
    RescorerFixture f("RescorerGuards", vocabularyOf({term("Kubernetes")}));
    R& r = f.rescorer;
    EXPECT_EQ(r.checkLengthRatioRules("kube", "Kubernetes", 0.6f, 0.5f), 0.8f);   // 4 of 10 characters
    EXPECT_EQ(r.checkLengthRatioRules("kubed", "Kubernetes", 0.6f, 0.5f), 0.5f);  // 5 characters: kept
    EXPECT_EQ(r.checkLengthRatioRules("kube", "Kube", 0.6f, 0.5f), 0.5f);         // ratio 1
    EXPECT_EQ(r.checkLengthRatioRules("kube", "Kubernetes", 0.6f, 0.9f), 0.9f);   // never lowered
    EXPECT_EQ(r.checkLengthRatioRules("a", "", 0.6f, 0.5f), 0.5f);
    // A single stopword skips the term outright. A stopword inside a longer span only raises the
    // threshold to 0.85; "go" is skipped alone yet leaves a span's threshold at 0.5, as "thought"
    // is in the single-word list but not the span list.
    const auto the = r.checkStopwordRules("the", 1, {"the"}, "Thea", 0.5f);
    EXPECT_TRUE(the.shouldSkip);
    EXPECT_TRUE(r.checkStopwordRules("go", 1, {"go"}, "Goa", 0.5f).shouldSkip);
    EXPECT_FALSE(r.checkStopwordRules("kube", 1, {"kube"}, "Kubernetes", 0.5f).shouldSkip);
    EXPECT_EQ(r.checkStopwordRules("the", 2, {"the", "kube"}, "Kubernetes", 0.5f).adjustedMinSimilarity, 0.85f);
    EXPECT_FALSE(r.checkStopwordRules("the", 2, {"the", "kube"}, "Kubernetes", 0.5f).shouldSkip);
    EXPECT_EQ(r.checkStopwordRules("go", 2, {"go", "kube"}, "Kubernetes", 0.5f).adjustedMinSimilarity, 0.5f);
    EXPECT_EQ(R::stopwords().size(), 122u);
    EXPECT_EQ(R::multiWordStopwords().size(), 83u);
    EXPECT_TRUE(R::stopwords().count("thought"));
    EXPECT_FALSE(R::multiWordStopwords().count("thought"));
    testsupport::LogCapture log;
    // With debugMode on, each guard that fires logs one indented line, with the length ratio
    // printed to two decimals.
    r.debugMode = true;
    r.checkLengthRatioRules("kube", "Kubernetes", 0.6f, 0.5f);
    r.checkStopwordRules("the", 1, {"the"}, "Thea", 0.5f);
    r.checkStopwordRules("the", 2, {"the", "kube"}, "Kubernetes", 0.5f);
    EXPECT_EQ(log.messages("VocabularyRescorer"),
              (std::vector<std::string>{"    [LENGTH] 'kube' too short (ratio=0.40), raising threshold to 0.80",
                                        "    [STOPWORD] 'the' is a stopword, skipping replacement with 'Thea'",
                                        "    [STOPWORD] span 'the kube' contains stopword, raising threshold to 0.85"}));
}

// --- Finalisation ------------------------------------------------------------------

R::PendingReplacement pendingOf(std::vector<int> indices, float similarity, const std::string& text) {
    R::PendingReplacement p;
    p.candidate.spanIndices = indices;
    p.candidate.spanLength = static_cast<int>(indices.size());
    p.candidate.similarity = similarity;
    p.candidate.originalPhrase = "orig";
    p.result = {true, -5.0f, -1.0f, text, "why"};
    p.similarity = similarity;
    return p;
}

// Six words, w0 to w5, with zero times, so finalization is judged only by indices, similarity and
// span length. `replaced` and `results` start empty.
std::string finalised(const R& r, std::vector<R::PendingReplacement> pending, std::vector<std::string>* applied = nullptr) {
    std::vector<R::Word> words;
    for (const char* w : {"w0", "w1", "w2", "w3", "w4", "w5"}) words.push_back({w, 0, 0});
    std::set<int> replaced;
    std::vector<R::RescoringResult> results;
    const auto out = r.finalizeReplacements(std::move(pending), words, replaced, results);
    if (applied)
        for (const auto& res : out.replacements) applied->push_back(*res.replacementWord);
    EXPECT_EQ(out.wasModified, !out.replacements.empty());
    return out.text;
}

// A similarity step is similarity / 0.05 rounded: 0.81 gives 16.2, so step 16; 0.83 gives 16.6, so
// step 17; 0.84 and 0.86 both give step 17. A replaced span becomes one word, so "TWO" over {3, 4}
// removes w4.
TEST(VocabularyRescorerTest, OverlappingReplacementsResolveBySimilarityStepThenSpan) {
    RescorerFixture f("RescorerFinal", vocabularyOf({}));
    const R& r = f.rescorer;
    // 0.81 is step 16, 0.83 step 17: the higher step wins.
    EXPECT_EQ(finalised(r, {pendingOf({3}, 0.81f, "ONE"), pendingOf({3, 4}, 0.83f, "TWO")}), "w0 w1 w2 TWO w5");
    // 0.84 and 0.86 share step 17: the shorter span wins although less similar.
    EXPECT_EQ(finalised(r, {pendingOf({3, 4}, 0.86f, "TWO"), pendingOf({3}, 0.84f, "ONE")}), "w0 w1 w2 ONE w4 w5");
    // Equal in every key: the first found.
    std::vector<std::string> applied;
    EXPECT_EQ(finalised(r, {pendingOf({1}, 0.9f, "A"), pendingOf({1}, 0.9f, "B"), pendingOf({5}, 0.7f, "C")}, &applied),
              "w0 A w2 w3 w4 C");
    // "B" overlaps the already chosen "A" and is dropped. "C" overlaps nothing and is applied too.
    EXPECT_EQ(applied, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(finalised(r, {}), "w0 w1 w2 w3 w4 w5");
    // Indices outside the word list are never applied.
    EXPECT_EQ(finalised(r, {pendingOf({9}, 0.9f, "X"), pendingOf({}, 0.9f, "Y")}), "w0 w1 w2 w3 w4 w5");
}

// wordIndices returns the words that overlap the range, with a word ending exactly at its start (a
// at 0.5 against 0.55) left out. When none overlap, it returns the one word whose midpoint is
// nearest the range's midpoint: for 2.4–2.9 the midpoint is 2.65, c is 1.35 away and d is 0.6, so
// d.
TEST(VocabularyRescorerTest, WordsOfATimeRange) {
    const std::vector<R::Word> words = {{"a", 0.0, 0.5}, {"b", 0.6, 1.0}, {"c", 1.1, 1.5}, {"d", 3.0, 3.5}};
    using I = std::vector<int>;
    EXPECT_EQ(R::wordIndices(words, 0.55, 1.2), (I{1, 2}));
    EXPECT_EQ(R::wordIndices(words, 0.0, 10.0), (I{0, 1, 2, 3}));
    EXPECT_EQ(R::wordIndices(words, 1.6, 2.4), (I{2}));   // nearest midpoint: c (1.3) against d (3.25)
    EXPECT_EQ(R::wordIndices(words, 2.4, 2.9), (I{3}));
    // A range of zero length, or one with a NaN end, selects nothing, not even a nearest word.
    EXPECT_EQ(R::wordIndices(words, 1.0, 1.0), (I{}));
    EXPECT_EQ(R::wordIndices(words, std::nan(""), 2.0), (I{}));
    EXPECT_EQ(R::wordIndices({}, 0.0, 1.0), (I{}));
    const std::vector<R::Word> tied = {{"a", 0.0, 1.0}, {"b", 3.0, 4.0}};
    // Range midpoint 2.0, a's midpoint 0.5 and b's 3.5: both are 1.5 away, and the earlier word
    // wins.
    EXPECT_EQ(R::wordIndices(tied, 1.5, 2.5), (I{0}));  // equal distance: the first
}

// --- Acoustic comparison and the rescoring modes ----------------------------------------

struct Scene {
    // fixture is declared before spotted, so the spotter and vocabulary exist when spotted is
    // computed from them.
    RescorerFixture fixture;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    Scene(const std::string& prefix, CustomVocabularyContext vocabulary, const std::vector<float>& audio)
        : fixture(prefix, std::move(vocabulary)),
          spotted(fixture.spotting.spotter.spotKeywordsWithLogProbs(audio, fixture.rescorer.vocabulary)) {}
    // rescore passes a margin of 0.5 and forwards the threshold and cbw, so tests change only what
    // they are about.
    R::RescoreOutput rescore(const std::string& transcript, const std::vector<TokenTiming>& timings,
                             float minSimilarity = 0.5f, float cbw = 4.5f) const {
        return fixture.rescorer.ctcTokenRescore(transcript, timings, spotted.logProbs, spotted.frameDuration, cbw, 0.5,
                                                minSimilarity);
    }
};

// The "," token has no boundary mark, so it joins "smith" into the word "smith,".
const std::vector<TokenTiming> kJonSmith =
    tokens({{kB + "jon", 0.40, 0.56}, {kB + "smith", 0.64, 0.96}, {",", 0.96, 1.0}});

// The whole span "jon smith," becomes "John Smith,", and the comma is carried over into the
// replacement. The reason text shows it came from the multi-word comparison of CTC scores.
TEST(VocabularyRescorerTest, RecognisedNameIsRewrittenIntoTheVocabularySpelling) {
    Scene s("RescorerJohn", vocabularyOf({term("John Smith")}), speaking("John Smith", 5, 18));
    ASSERT_FALSE(s.spotted.logProbs.empty());
    const auto out = s.rescore("jon smith,", kJonSmith);
    EXPECT_EQ(out.text, "John Smith,");
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "jon smith,");
    EXPECT_EQ(out.replacements[0].replacementWord, "John Smith,");
    EXPECT_TRUE(out.replacements[0].shouldReplace);
    EXPECT_GT(*out.replacements[0].replacementScore, out.replacements[0].originalScore);
    EXPECT_TRUE(out.replacements[0].reason.starts_with("CTC-vs-CTC (multi-word): 'John Smith'="));

    // The same through the word-centric mode and the tree.
    R tree = s.fixture.rescorer;
    tree.useBKTree = true;
    tree.bkTree = BKTree(tree.vocabulary.terms);
    EXPECT_EQ(tree.ctcTokenRescore("jon smith,", kJonSmith, s.spotted.logProbs, s.spotted.frameDuration, 4.5f, 0.5, 0.5f)
                  .text,
              "John Smith,");
}

TEST(VocabularyRescorerTest, AudioWithoutTheTermKeepsTheWords) {
    // The audio carries the ids of the recognised spelling, so the term is not scored above the
    // words and the transcript is kept.
    Scene s("RescorerNoJohn", vocabularyOf({term("John Smith")}), speaking("jon smith,", 5, 18));
    const auto out = s.rescore("jon smith,", kJonSmith);
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, "jon smith,");
}

// "bread box" shares no spelling with "Kubernetes", so no similarity check would propose it. Only
// the spotter's detection over those times does, and only while the vocabulary holds at most 10
// terms, the largeVocabThreshold.
TEST(VocabularyRescorerTest, SpotterRescueReplacesWordsThatLookNothingLikeTheTerm) {
    const std::vector<TokenTiming> timings = tokens({{kB + "we", 0.0, 0.2},
                                                     {kB + "run", 0.2, 0.35},
                                                     {kB + "bread", 0.40, 0.6},
                                                     {kB + "box", 0.6, 0.95},
                                                     {kB + "daily", 1.2, 1.5}});
    std::vector<CustomVocabularyTerm> terms{term("Kubernetes")};
    // Fillers the audio does not carry.
    for (const char* filler : {"Voxelle", "Sonorin", "Tarnwick", "McDonald", "Zoe Bronte", "rock and roll", "x-ray",
                               "New York", "cafe creme"})
        terms.push_back(term(filler));
    ASSERT_EQ(terms.size(), 10u);
    const std::vector<float> audio = speaking("Kubernetes", 5, 22);
    Scene ten("RescorerRescue", vocabularyOf(terms), audio);
    // "bread box" is replaced, and "we", "run" and "daily", which lie outside the detection, stay.
    EXPECT_EQ(ten.rescore("we run bread box daily", timings).text, "we run Kubernetes daily");
    // Eleven terms: no rescue, and nothing else proposes these words.
    terms.push_back(term("openai"));
    Scene eleven("RescorerNoRescue", vocabularyOf(terms), audio);
    const auto out = eleven.rescore("we run bread box daily", timings);
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, "we run bread box daily");
}

TEST(VocabularyRescorerTest, TermCentricWindowsAndCompounds) {
    const std::vector<float> audio = speaking("John Smith", 5, 18);
    // A two-word term heard as three words (its first word split) is found by the window
    // of three.
    Scene split("RescorerSplit", vocabularyOf({term("John Smith")}), audio);
    // "jo hn smith" is three words for the two-word term, so only a window of three words spans
    // it.
    const auto three = split.rescore("jo hn smith", tokens({{kB + "jo", 0.40, 0.48}, {kB + "hn", 0.48, 0.56},
                                                            {kB + "smith", 0.64, 0.96}}));
    EXPECT_EQ(three.text, "John Smith");
    ASSERT_EQ(three.replacements.size(), 1u);
    EXPECT_EQ(three.replacements[0].originalWord, "jo hn smith");

    // A one-word term heard as two words: the compound of the pass.
    Scene compound("RescorerCompound", vocabularyOf({term("Kubernetes")}), speaking("Kubernetes", 5, 20));
    // Two recognised words join into the one-word term, and both are replaced by it.
    EXPECT_EQ(compound.rescore("kuber netes", tokens({{kB + "kuber", 0.40, 0.6}, {kB + "netes", 0.6, 0.9}})).text,
              "Kubernetes");

    // Forms of five words or more: the term is never proposed, not even by its one-word
    // alias (and the rescue skips words that already are an alias).
    const std::string longName = "Alpha Beta Gamma Delta Epsilon";
    Scene five("RescorerFive", vocabularyOf({term(longName, std::vector<std::string>{"alphabet"})}),
               speaking(longName, 3, 40));
    // The recognised word equals the alias, yet nothing changes: the five-word form keeps the term
    // from being proposed, and the rescue passes over a word that already is an alias.
    const auto unchanged = five.rescore("alphabet", tokens({{kB + "alphabet", 0.2, 2.5}}));
    EXPECT_FALSE(unchanged.wasModified);
    EXPECT_EQ(unchanged.text, "alphabet");
    // With a two-word form the same alias is evaluated and written as the term.
    Scene two("RescorerTwo", vocabularyOf({term("Alpha Beta", std::vector<std::string>{"alphabet"})}),
              speaking("Alpha Beta", 3, 20));
    EXPECT_EQ(two.rescore("alphabet", tokens({{kB + "alphabet", 0.2, 1.0}})).text, "Alpha Beta");
}

// The audio says the term in each case; only the recognised words under its detection change.
TEST(VocabularyRescorerTest, SpotterRescueSkipsStopwordsAndDuplicates) {
    // "the" alone, where the audio says the term: a single stopword is never rescued.
    Scene s("RescorerStop", vocabularyOf({term("Kubernetes")}), speaking("Kubernetes", 5, 20));
    const auto stop = s.rescore("we saw the", tokens({{kB + "we", 0.0, 0.2}, {kB + "saw", 0.2, 0.35},
                                                      {kB + "the", 0.38, 0.9}}));
    EXPECT_FALSE(stop.wasModified);
    // A stopword followed by another word is evaluated as a span.
    const auto span = s.rescore("the bread", tokens({{kB + "the", 0.36, 0.6}, {kB + "bread", 0.6, 0.9}}));
    EXPECT_EQ(span.text, "Kubernetes");
    EXPECT_EQ(span.replacements.size(), 1u);
    // Five or more words under the detection: dropped.
    const auto many = s.rescore("a b c d e", tokens({{kB + "a", 0.40, 0.42}, {kB + "b", 0.42, 0.44},
                                                     {kB + "c", 0.44, 0.46}, {kB + "d", 0.46, 0.48},
                                                     {kB + "e", 0.48, 0.50}}));
    EXPECT_FALSE(many.wasModified);
}

TEST(VocabularyRescorerTest, EmptyInputsReturnTheTranscriptItself) {
    // Without token timings or without log-probabilities the transcript comes back byte for byte,
    // spacing included.
    Scene s("RescorerEmpty", vocabularyOf({term("John Smith")}), speaking("John Smith", 5, 18));
    const R& r = s.fixture.rescorer;
    EXPECT_EQ(r.ctcTokenRescore("  as  given ", {}, s.spotted.logProbs, 0.08, 4.5f, 0.5, 0.5f).text, "  as  given ");
    EXPECT_EQ(r.ctcTokenRescore("  as  given ", kJonSmith, {}, 0.08, 4.5f, 0.5, 0.5f).text, "  as  given ");
    R wordCentric = r;
    wordCentric.useBKTree = true;
    EXPECT_EQ(wordCentric.ctcTokenRescore(" x ", kJonSmith, {}, 0.08, 4.5f, 0.5, 0.5f).text, " x ");
    // An empty vocabulary rebuilds the text from the words.
    Scene none("RescorerNone", vocabularyOf({}), speaking("John Smith", 5, 18));
    // With audio and timings but no terms, the text is rebuilt from the words: the double space
    // and the trailing space are gone.
    const auto out = none.rescore("jon  smith, ", kJonSmith);
    EXPECT_EQ(out.text, "jon smith,");
    EXPECT_FALSE(out.wasModified);
}

// Frame durations and times that are not usable never reach an integer conversion and
// never replace anything.
TEST(VocabularyRescorerTest, UnusableTimesAndThresholdsChangeNothing) {
    // Frame durations of zero, below zero, NaN or infinity leave the transcript unchanged, as do
    // NaN token times.
    Scene s("RescorerBad", vocabularyOf({term("John Smith")}), speaking("John Smith", 5, 18));
    const R& r = s.fixture.rescorer;
    const double nan = std::nan("");
    for (double duration : {0.0, -0.08, nan, std::numeric_limits<double>::infinity()}) {
        const auto out = r.ctcTokenRescore("jon smith,", kJonSmith, s.spotted.logProbs, duration, 4.5f, 0.5, 0.5f);
        EXPECT_EQ(out.text, "jon smith,") << duration;
    }
    const auto nanTimes = tokens({{kB + "jon", nan, nan}, {kB + "smith", nan, 0.96}, {",", 0.96, nan}});
    EXPECT_EQ(s.rescore("jon smith,", nanTimes).text, "jon smith,");
    // Times far outside the audio are clamped, never converted out of range.
    const auto huge = tokens({{kB + "jon", 1e300, 1e301}, {kB + "smith", -1e300, 1e300}});
    // Times around ±1e300 are clamped to the audio, and the pass still returns text.
    EXPECT_FALSE(s.rescore("jon smith", huge).text.empty());
    // A NaN margin does not block the replacement.
    EXPECT_EQ(r.ctcTokenRescore("jon smith,", kJonSmith, s.spotted.logProbs, s.spotted.frameDuration, 4.5f, nan, 0.5f).text,
              "John Smith,");
    // Thresholds above 1 or not a number admit no similarity: the word-centric mode
    // proposes nothing.
    R wordCentric = r;
    wordCentric.useBKTree = true;
    for (float m : {kNaN, 1.5f})
        EXPECT_FALSE(wordCentric.ctcTokenRescore("jon smith,", kJonSmith, s.spotted.logProbs, s.spotted.frameDuration,
                                                 4.5f, 0.5, m)
                         .wasModified);
}

// evaluateCTCMatch scores the original phrase's tokens and the term's tokens over the span's
// frames and adds the boost to the term's score. The term wins only when its score is strictly
// higher.
TEST(VocabularyRescorerTest, ComparisonRulesAndDebugLines) {
    Scene s("RescorerCompare", vocabularyOf({term("John Smith")}), speaking("John Smith", 5, 18));
    R r = s.fixture.rescorer;
    R::CTCMatchCandidate c;
    c.originalPhrase = "Jon smith,";
    c.vocabTerm = "john smith";
    c.vocabTokens = vocabtest::fixtureTokenizer().encode("John Smith");
    c.similarity = 0.9f;
    c.spanLength = 2;
    c.spanIndices = {0, 1};
    c.spanStartTime = 0.40;
    c.spanEndTime = 1.0;
    const auto& lp = s.spotted.logProbs;
    const double fd = s.spotted.frameDuration;
    const auto replaced = r.evaluateCTCMatch(c, lp, fd, 4.5f, 0.5);
    EXPECT_TRUE(replaced.shouldReplace);
    // The replacement is built from vocabTerm "john smith" with the original's capitals applied
    // word by word: "Jon" gives "John", and "smith," stays lowercase and keeps its comma.
    EXPECT_EQ(replaced.replacement, "John smith,");  // capital carried over, punctuation kept
    // Equal scores keep the recognised words: the same tokens against themselves with no
    // boost (an empty term text leaves no second encoding to try).
    R::CTCMatchCandidate self = c;
    self.originalPhrase = "John Smith";
    self.vocabTerm = "";
    // With the term's tokens against themselves the two scores are equal. A boost of 0 leaves them
    // equal, so nothing is replaced, while 0.01 tips it.
    EXPECT_FALSE(r.evaluateCTCMatch(self, lp, fd, 0.0f, 0.5).shouldReplace);
    EXPECT_TRUE(r.evaluateCTCMatch(self, lp, fd, 0.01f, 0.5).shouldReplace);
    // Without a tokenizer nothing is compared.
    R bare = r;
    bare.ctcTokenizer.reset();
    const auto untokenised = bare.evaluateCTCMatch(c, lp, fd, 4.5f, 0.5);
    EXPECT_FALSE(untokenised.shouldReplace);
    EXPECT_EQ(untokenised.reason, "No tokenizer available");
    // With no tokenizer, no score is computed, and the original's score is reported as minus
    // infinity.
    EXPECT_EQ(untokenised.originalScore, -std::numeric_limits<float>::infinity());

    testsupport::LogCapture log;
    r.debugMode = true;
    r.evaluateCTCMatch(c, lp, fd, 4.5f, 0.5);
    const auto lines = log.messages("VocabularyRescorer");
    // Five lines in debug mode: the candidate, the span's times, the original's score, the term's
    // score with its boost, and the decision.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "  [MULTI] 'Jon smith,' vs 'john smith' (sim=0.90, span=2)");
    EXPECT_EQ(lines[1], "    TDT span: [0.40-1.00s]");
    EXPECT_TRUE(lines[2].starts_with("    CTC('Jon smith,'): -"));
    EXPECT_TRUE(lines[3].starts_with("    CTC('john smith' ["));
    EXPECT_NE(lines[3].find("boundary]): "), std::string::npos);
    EXPECT_NE(lines[3].find(" + cbw=adaptive="), std::string::npos);
    EXPECT_NE(lines[3].find(" (base=4.5, tokens="), std::string::npos);
    EXPECT_EQ(lines[4], "    -> REPLACE (vocab > original)");
    log.clear();
    // The term-centric pass logs a header of four lines. It reports the word count, the number of
    // frames (the size of lp), the frame duration to four decimals, and the boost, margin and
    // threshold as passed. At the end it logs the final text, the replacement count and a rule of
    // 43 '='.
    r.rescoreWithConstrainedCTCTermCentric("jon smith,", R::buildWordTimings(kJonSmith), lp, 0.08, 4.5f, 0.5, 0.5f);
    const auto header = log.messages("VocabularyRescorer");
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(header[0], "=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
    EXPECT_EQ(header[1], "Words: 2, Frames: " + std::to_string(lp.size()));
    EXPECT_EQ(header[2], "Frame duration: 0.0800s");
    EXPECT_EQ(header[3], "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.5");
    EXPECT_EQ(header[header.size() - 3], "Final: John Smith,");
    EXPECT_EQ(header[header.size() - 2], "Replacements: 1");
    EXPECT_EQ(header.back(), std::string(43, '='));
}

}  // namespace
