/*
 * Tests the model-free text side of PocketTTS: sentence and clause splitting, chunking under a
 * token budget with mid-sentence flags, word splits, normalization with its padding and frame
 * counts, token embedding rows, frame caps and the first-step tensors. Budgets are taken from the
 * fixture tokenizer's encodings of sample text, so the cases hold whatever token ids that
 * tokenizer produces.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "Sonorin/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/LogCapture.h"

using namespace sonorin;
using S = PocketTtsSynthesizer;
using V = std::vector<std::string>;
using pockettest::tokenizer;

// Abbreviations, initials and decimals do not end a sentence. "Mme." is kept only in French, so
// English splits after it. Repeated marks such as "!!" or "..." split into one-mark pieces, and
// whitespace alone gives no sentence.
TEST(PocketTtsText, SentenceSplitsInEnglishAndFrench) {
    const struct {
        PocketTtsLanguage language;
        const char* text;
        V sentences;
    } cases[] = {
        {PocketTtsLanguage::english, "Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
        {PocketTtsLanguage::english, "J. Smith left.", {"J. Smith left."}},
        {PocketTtsLanguage::english, "It costs 3.50 now. Yes.", {"It costs 3.50 now.", "Yes."}},
        {PocketTtsLanguage::french24L, "Mme. Durand vient. Oui.", {"Mme. Durand vient.", "Oui."}},
        {PocketTtsLanguage::english, "Mme. Durand vient. Oui.", {"Mme.", "Durand vient.", "Oui."}},
        {PocketTtsLanguage::german, "M. Dupont", {"M. Dupont"}},
        {PocketTtsLanguage::french24L, "M. Dupont vient.", {"M. Dupont vient."}},
        {PocketTtsLanguage::english, "Wait!!", {"Wait!", "!"}},
        {PocketTtsLanguage::english, "Hello...", {"Hello.", ".", "."}},
        {PocketTtsLanguage::english, "Is it? Yes! no", {"Is it?", "Yes!", "no"}},
        {PocketTtsLanguage::english, "  ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(S::splitSentences(c.text, c.language), c.sentences) << c.text;
}

TEST(PocketTtsText, ClauseSplitsKeepThousandsSeparators) {
    // The comma inside "1,000" has digits on both sides and is kept. Every piece keeps its own
    // trailing delimiter.
    EXPECT_EQ(S::splitAtClauseBoundaries("We counted 1,000 birds, then left"),
              (V{"We counted 1,000 birds,", "then left"}));
    EXPECT_EQ(S::splitAtClauseBoundaries("a; b: c,"), (V{"a;", "b:", "c,"}));
}

TEST(PocketTtsText, ChunkingByTokenBudget) {
    const auto& tok = tokenizer();
    // Within budget: one trimmed, quote-folded chunk.
    EXPECT_EQ(S::chunkTextWithMetadata("  \u201Cthe fox\u201D  \n", tok, 50, PocketTtsLanguage::english),
              (std::vector<S::TextChunk>{{"\"the fox\"", false}}));
    // Whitespace alone still gives one empty chunk rather than none.
    EXPECT_EQ(S::chunkTextWithMetadata(" \t ", tok, 50, PocketTtsLanguage::english),
              (std::vector<S::TextChunk>{{"", false}}));
    // In French, guillemets become ASCII quotes and the no-break space becomes a plain space.
    EXPECT_EQ(S::chunkTextWithMetadata("\u00ABthe\u00A0fox\u00BB", tok, 50, PocketTtsLanguage::french24L),
              (std::vector<S::TextChunk>{{"\"the fox\"", false}}));

    // Sentences are merged while they fit; a cut sentence carries false, true, true...
    const std::string text = "the fox. the fox. the quick brown fox jumps over the lazy garden while the fox reads.";
    // The budget is exactly the token count of the first two sentences, so they merge into chunk
    // 0. The long third sentence cannot fit and must be cut, so its first piece is false and every
    // later piece is true.
    const int budget = static_cast<int>(tok.encode("the fox. the fox.").size());
    const auto chunks = S::chunkTextWithMetadata(text, tok, budget, PocketTtsLanguage::english);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (S::TextChunk{"the fox. the fox.", false}));
    EXPECT_FALSE(chunks[1].isMidSentence);
    for (std::size_t i = 2; i < chunks.size(); ++i) EXPECT_TRUE(chunks[i].isMidSentence) << i;
    // Every chunk stays within the budget.
    for (const auto& c : chunks) EXPECT_LE(static_cast<int>(tok.encode(c.text).size()), budget) << c.text;

    // A single over-long word is passed on whole.
    const std::string word(200, 'a');
    // A word longer than the budget is never cut inside itself, so this one chunk is over budget.
    EXPECT_EQ(S::chunkTextWithMetadata(word, tok, 5, PocketTtsLanguage::english),
              (std::vector<S::TextChunk>{{word, false}}));
}

TEST(PocketTtsText, WordSplitsNeverLeaveALoneLastWord) {
    const auto& tok = tokenizer();
    // A budget of three words' tokens forces a split of five words, and the last piece must still
    // contain a space, so it holds at least two words.
    const int budget = static_cast<int>(tok.encode("the quick brown").size());
    const auto pieces = S::splitAtWordBoundaries("the quick brown fox jumps", tok, budget);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_NE(pieces.back().find(' '), std::string::npos);
    std::string joined;
    // Joining the pieces with single spaces must give back the input, so no word is lost or
    // duplicated.
    for (const auto& p : pieces) joined += (joined.empty() ? "" : " ") + p;
    EXPECT_EQ(joined, "the quick brown fox jumps");
    // A budget of 0 still returns a single word unchanged.
    EXPECT_EQ(S::splitAtWordBoundaries("lonely", tok, 0), V{"lonely"});
}

TEST(PocketTtsText, NormalizationCases) {
    const std::string pad(8, ' ');
    const struct {
        const char* text;
        bool mid;
        PocketTtsLanguage language;
        std::string normalized;
        int frames;
    } cases[] = {
        {"hello, world,", false, PocketTtsLanguage::english, pad + "Hello, world.", 3},
        {"hello, world,", true, PocketTtsLanguage::english, "hello, world,", 1},
        {"", false, PocketTtsLanguage::english, pad, 3},
        {"hello, ;", false, PocketTtsLanguage::english, pad + "Hello,.", 3},
        {"one two\t\tthree\nfour five six", false, PocketTtsLanguage::english, "One two three four five six.", 1},
        {"\u00E9t\u00E9 \u00ABoui\u00BB !", false, PocketTtsLanguage::french24L, pad + "\u00C9t\u00E9 \"oui\" !", 3},
        // Only the first letter changes, and its upper case may be longer than one letter.
        {"stra\u00DFe ist lang und breit hier", false, PocketTtsLanguage::german, "Stra\u00DFe ist lang und breit hier.", 1},
        {"\u00DFig ist das wort hier", false, PocketTtsLanguage::german, "SSig ist das wort hier.", 1},
    };
    for (const auto& c : cases) {
        auto [normalized, frames] = S::normalizeText(c.text, c.mid, c.language);
        EXPECT_EQ(normalized, c.normalized) << c.text;
        EXPECT_EQ(frames, c.frames) << c.text;
    }
}

TEST(PocketTtsText, EmbeddingRowsClampOutOfRangeIds) {
    PocketTtsConstantsBundle constants;
    // Three rows of 1024 floats, each filled with its own row number, so a row's value shows which
    // id was used.
    constants.textEmbedTable.resize(3 * 1024);
    for (std::size_t i = 0; i < constants.textEmbedTable.size(); ++i)
        constants.textEmbedTable[i] = static_cast<float>(i / 1024);
    testsupport::LogCapture log;
    // Out-of-range ids are clamped rather than rejected: -1 gives row 0 and 3 gives row 2, each
    // with a logged warning.
    const auto rows = S::embedTokens({-1, 1, 3}, constants);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][5], 0.0f);
    EXPECT_EQ(rows[1][1023], 1.0f);
    EXPECT_EQ(rows[2][0], 2.0f);
    EXPECT_TRUE(log.contains("Token ID -1 out of range [0, 3), clamping"));
    EXPECT_TRUE(log.contains("Token ID 3 out of range [0, 3), clamping"));
    EXPECT_TRUE(S::embedTokens({}, constants).empty());
}

TEST(PocketTtsText, FrameBudgetsAndFirstStepSequences) {
    // Pins the frame caps for an empty text, three words and ten words.
    EXPECT_EQ(S::estimateMaxFrames(""), 25);
    EXPECT_EQ(S::estimateMaxFrames("a b  c"), 62);
    EXPECT_EQ(S::estimateMaxFrames("1 2 3 4 5 6 7 8 9 10"), 150);
    const auto nan = S::createNaNSequence();
    EXPECT_EQ(nan.shape(), (platform::ml::Shape{1, 1, 32}));
    // Every element must be the IEEE-754 single-precision quiet NaN bit pattern, not just any NaN.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(nan.data<float>()[i]), 0x7FC00000u);
    std::vector<float> latent(40);
    for (std::size_t i = 0; i < latent.size(); ++i) latent[i] = static_cast<float>(i);
    // Only the first 32 of the 40 latent values are used.
    EXPECT_EQ(S::createSequenceFromLatent(latent).toVector<float>(), std::vector<float>(latent.begin(), latent.begin() + 32));
    EXPECT_EQ(S::createBosEmbedding(latent).shape(), platform::ml::Shape{32});
}

TEST(PocketTtsText, FiveThousandWordsWithoutPunctuationStayWithinTheBudget) {
    const auto& tok = tokenizer();
    std::string text;
    const char* vocabulary[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "garden"};
    // 5000 words with no punctuation at all, so only word splits can keep the chunks within 50
    // tokens.
    for (int i = 0; i < 5000; ++i) text += std::string(i ? " " : "") + vocabulary[i % 8];
    const auto chunks = S::chunkTextWithMetadata(text, tok, 50, PocketTtsLanguage::english);
    ASSERT_GT(chunks.size(), 90u);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(tok.encode(chunks[i].text).size(), 50u) << i;
        // Only the first chunk starts a sentence, and joining the chunks with single spaces must
        // give back the whole text.
        EXPECT_EQ(chunks[i].isMidSentence, i > 0) << i;
        joined += (i ? " " : "") + chunks[i].text;
    }
    EXPECT_EQ(joined, text);
}
