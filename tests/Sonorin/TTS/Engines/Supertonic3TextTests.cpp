/*
 * Tests the Supertonic-3 text path and its helpers without any model. Covered are the fixed error
 * messages and the chunker, which splits text by paragraphs, sentences, commas and words under a
 * character limit and the model's 128-id input. The Unicode processor is checked as it normalises
 * text, wraps it in language tags and encodes ids with a mask. The latent sampler's shapes, masks
 * and noise use are checked against a committed table of lengths, and the multi-array builders
 * last of all.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Sonorin/TTS/Engines/Supertonic3Text.h"
#include "Sonorin/TTS/Engines/Supertonic3Types.h"
#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"
#include "tests/Support/HubTestSupport.h"

namespace {

using namespace sonorin;
using sonorintest::expectThrow;

// The committed reference of the latent lengths (tests/.../generators/supertonic_latent.py).
#include "fixtures/supertonic_latent_lengths.inc"

using enginetest::utf32;

// An indexer in which every scalar below size maps to its own code, so encoded ids equal the
// wrapped text's scalars.
Supertonic3UnicodeProcessor identityProcessor(std::size_t size = 0x3100) {
    Supertonic3UnicodeProcessor p;
    p.indexer.resize(size);
    std::iota(p.indexer.begin(), p.indexer.end(), 0);
    return p;
}

// The unsupported-language message lists the accepted codes in a fixed order.
TEST(Supertonic3Errors, DescriptionsAreTheFixedSentences) {
    const std::vector<std::pair<Supertonic3Error, std::string>> cases = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad"),
         "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)"},
        {Supertonic3Error::downloadFailed("x"), "Supertonic3 download failed: x"},
        {Supertonic3Error::unsupportedLanguage("zh"),
         "Supertonic3 unsupported language 'zh'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, "
         "hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {Supertonic3Error::voiceStyleLoadFailed("/p", "u"), "Supertonic3 voice style load failed at /p: u"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 8}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("t"), "Supertonic3 unicode_indexer.json load failed: t"},
        {Supertonic3Error::configLoadFailed("t"), "Supertonic3 tts.json load failed: t"},
        {Supertonic3Error::textTooLong(80, 70), "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {Supertonic3Error::inferenceFailed("vocoder", "u"), "Supertonic3 vocoder inference failed: u"},
        {Supertonic3Error::invalidTensorShape("tensor", "a", "b"), "Supertonic3 tensor tensor shape mismatch: expected a, got b"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

TEST(Supertonic3Chunker, CutsAtParagraphsSentencesCommasAndWords) {
    // Empty and whitespace-only text give no chunks.
    EXPECT_TRUE(Supertonic3TextChunker::chunk("", 70).empty());
    EXPECT_TRUE(Supertonic3TextChunker::chunk("  \n\n \t ", 70).empty());
    // Two short paragraphs stay apart.
    EXPECT_EQ(Supertonic3TextChunker::chunk("Hello there.\n  \nSecond one.", 70),
              (std::vector<std::string>{"Hello there.", "Second one."}));
    // Abbreviations are no sentence ends: the text falls through to commas and words.
    const std::string abbrev =
        "Dr. Smith met Mr. Jones at noon, e.g. for lunch, and they talked about the weather for hours";
    // The abbreviation periods do not end sentences, so the text, longer than 70, is cut at a
    // comma, and that comma is dropped.
    const auto a = Supertonic3TextChunker::chunk(abbrev, 70);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "Dr. Smith met Mr. Jones at noon, e.g. for lunch");
    EXPECT_EQ(a[1], "and they talked about the weather for hours");
    // Sentences are packed with one space.
    EXPECT_EQ(Supertonic3TextChunker::chunk("One two three. Four five six! Seven eight nine? Ten eleven twelve.", 25),
              (std::vector<std::string>{"One two three.", "Four five six!", "Seven eight nine?",
                                        "Ten eleven twelve."}));
    EXPECT_EQ(Supertonic3TextChunker::chunk("Aa bb. Cc dd. Ee ff.", 14),
              (std::vector<std::string>{"Aa bb. Cc dd.", "Ee ff."}));
    // Comma parts packed together are rejoined with ", "; the boundary comma goes.
    EXPECT_EQ(Supertonic3TextChunker::chunk("alpha beta,gamma delta,epsilon zeta eta", 25),
              (std::vector<std::string>{"alpha beta, gamma delta", "epsilon zeta eta"}));
}

TEST(Supertonic3Chunker, LongSentencesAreCutAtWordsAndLongWordsStayWhole) {
    std::string sentence;
    while (sentence.size() < 150) sentence += "word" + std::to_string(sentence.size() % 7) + " ";
    const auto chunks = Supertonic3TextChunker::chunk(sentence, 70);
    ASSERT_GE(chunks.size(), 3u);
    std::string joined;
    for (const auto& c : chunks) {
        EXPECT_LE(Supertonic3TextChunker::characterCount(c), 70);
        joined += c + " ";
    }
    EXPECT_EQ(joined, sentence);
    // A 90-character word exceeds 70 but is kept whole as its own chunk.
    const std::string longWord(90, 'x');
    EXPECT_EQ(Supertonic3TextChunker::chunk("short " + longWord + " tail", 70),
              (std::vector<std::string>{"short", longWord, "tail"}));
    // Characters are what a person counts: "é" written with a combining accent is one.
    std::string accented;
    for (int i = 0; i < 60; ++i) accented += "e\xCC\x81";
    // 60 base letters each with a combining mark make 120 scalars, yet still one chunk at limit
    // 60.
    EXPECT_EQ(Supertonic3TextChunker::chunk(accented, 60).size(), 1u);
}

TEST(Supertonic3Chunker, ChunksForALanguageFitTheModelsInput) {
    // 300 Hangul syllables: each decomposes into two or three scalars, so a 57-character
    // chunk would outgrow the 128 ids.
    std::string korean;
    for (int i = 0; i < 300; ++i) {
        // Each syllable is encoded by hand as three UTF-8 bytes, and a space follows every sixth
        // one.
        const char32_t syllable = 0xAC00 + static_cast<char32_t>(i * 37 % 11172);
        korean += static_cast<char>(0xE0 | (syllable >> 12));
        korean += static_cast<char>(0x80 | ((syllable >> 6) & 0x3F));
        korean += static_cast<char>(0x80 | (syllable & 0x3F));
        if (i % 6 == 5) korean += ' ';
    }
    const auto chunks = Supertonic3TextChunker::chunk(korean, 57, "ko");
    std::string joined;
    for (const auto& c : chunks) {
        EXPECT_LE(Supertonic3TextChunker::encodedLength(c, "ko"), 128) << c;
        EXPECT_LE(Supertonic3TextChunker::characterCount(c), 57);
        joined += c + " ";
    }
    // The input ends with a space (i = 299 adds one), so the rejoined text matches it directly.
    EXPECT_EQ(joined, korean + (korean.back() == ' ' ? "" : " "));
    // A word longer than the model's input is cut, and nothing of it is lost.
    const std::string word(200, 'k');
    // The chunks after "a" hold pieces of the word, each within 128 ids, and joined without spaces
    // they give the word back.
    const auto cut = Supertonic3TextChunker::chunk("a " + word, 70, "en");
    std::string rebuilt;
    for (std::size_t i = 1; i < cut.size(); ++i) {
        EXPECT_LE(Supertonic3TextChunker::encodedLength(cut[i], "en"), 128);
        rebuilt += cut[i];
    }
    EXPECT_EQ(cut.front(), "a");
    EXPECT_EQ(rebuilt, word);
}

TEST(Supertonic3Processor, NormalisesAndWrapsText) {
    // The rules shown: abbreviations are expanded and '@' becomes "at"; spaces before punctuation
    // and repeated quotes are collapsed; dashes, brackets and '#' are simplified; some symbols are
    // dropped and whitespace is squeezed. A full stop is added unless the text already ends in
    // punctuation or a closing quote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello world", "<en>Hello world.</en>"},
        {"e.g., this", "<en>for example, this.</en>"},
        {"mail me@home", "<en>mail me at home.</en>"},
        {"Wait !", "<en>Wait!</en>"},
        {"say \"\"\"hi\"\"", "<en>say \"hi\"</en>"},
        {"a\xE2\x80\x94" "b [c] #d", "<en>a-b c d.</en>"},
        {"love \xE2\x99\xA5 you \xF0\x9F\x98\x80", "<en>love you.</en>"},
        {"\xE3\x80\x8C" "x" "\xE3\x80\x8D", "<en>\xE3\x80\x8C" "x" "\xE3\x80\x8D</en>"},
        {"wait\xE2\x80\xA6", "<en>wait...</en>"},  // NFKD turns the ellipsis into three stops
        {"  a \n\t b  ", "<en>a b.</en>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(in, "en"), out) << in;
    // NFKD splits the accent into a scalar of its own.
    EXPECT_EQ(utf32(Supertonic3UnicodeProcessor::preprocess("Caf\xC3\xA9", "fr")),
              U"<fr>Cafe\u0301.</fr>");
}

TEST(Supertonic3Processor, EncodesIdsMaskAndRefusesBadInput) {
    const auto p = identityProcessor();
    // "<en>Hello world.</en>" is 21 scalars: ids 0 to 20 are those scalars, the rest of the 128
    // are 0, and the mask is 1 exactly over the ids.
    const auto e = p.encode({"Hello world"}, {"en"});
    ASSERT_EQ(e.ids.size(), 1u);
    const std::u32string wrapped = U"<en>Hello world.</en>";
    ASSERT_EQ(wrapped.size(), 21u);
    for (std::size_t j = 0; j < 128; ++j) {
        EXPECT_EQ(e.ids[0][j], j < 21 ? static_cast<std::int64_t>(wrapped[j]) : 0);
        EXPECT_EQ(e.mask[0][0][j], j < 21 ? 1.0f : 0.0f);
    }
    // Language codes are case-sensitive, and codes outside the list fail.
    for (const char* code : {"EN", "zh", "xx"}) {
        const auto err = expectThrow<Supertonic3Error>([&] { p.encode({"hi"}, {code}); });
        EXPECT_EQ(err.kind(), Supertonic3Error::Kind::unsupportedLanguage) << code;
    }
    // Text that normalises to nothing fails as emptyText.
    for (const char* text : {"\xF0\x9F\x98\x80\xF0\x9F\x9A\x80", "  ", "\xE2\x99\xA5\\"}) {
        const auto err = expectThrow<Supertonic3Error>([&] { p.encode({text}, {"en"}); });
        EXPECT_EQ(err.kind(), Supertonic3Error::Kind::emptyText);
    }
    // Scalars without an id (beyond the table, or a negative entry) are left out.
    auto small = identityProcessor(0x80);
    small.indexer['x'] = -1;
    // The three-byte scalar lies beyond the 0x80-entry table and 'x' maps to -1, so both drop out,
    // leaving "<en>ab.</en>".
    const auto s = small.encode({"a\xE4\xB8\xADxb"}, {"en"});
    const std::u32string kept = U"<en>ab.</en>";
    for (std::size_t j = 0; j < kept.size(); ++j) EXPECT_EQ(s.ids[0][j], static_cast<std::int64_t>(kept[j]));
    EXPECT_EQ(s.ids[0][kept.size()], 0);
    EXPECT_EQ(std::count(s.mask[0][0].begin(), s.mask[0][0].end(), 1.0f), static_cast<long>(kept.size()));
    // Long texts keep 128 ids.
    const auto longText = p.encode({std::string(300, 'a')}, {"en"});
    EXPECT_EQ(longText.ids[0].size(), 128u);
    EXPECT_EQ(longText.ids[0][127], 'a');
    EXPECT_EQ(std::count(longText.mask[0][0].begin(), longText.mask[0][0].end(), 1.0f), 128);
}

TEST(Supertonic3LatentSamplerTest, LengthsMasksAndNoiseSource) {
    int draws = 0;
    auto counting = [&draws] { return static_cast<float>(++draws); };
    // The counting source returns 1, 2, 3 and so on, so each value shows its draw order. At 44100
    // Hz with base chunk 512 and compression 6, one frame covers 512 * 6 = 3072 samples, so 1 s
    // gives ceil(44100 / 3072) = 15 frames and the channels are 24 * 6 = 144.
    const auto one = Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, 44100, 512, 6, 24, counting);
    EXPECT_EQ(one.dims, (Supertonic3LatentSampler::Dims{1, 144, 15}));
    EXPECT_EQ(draws, 144 * 15);
    EXPECT_EQ(one.noisyLatent[0], 1.0f);
    EXPECT_EQ(one.noisyLatent[15], 16.0f);  // frame fastest
    draws = 0;
    // In a batch of two, the length follows the longer item. 0.5 s gives ceil(22050 / 3072) = 8
    // frames, so the second item's frames 8 to 14 are zeroed and masked out, though noise is still
    // drawn for every element.
    const auto two = Supertonic3LatentSampler::sampleNoisyLatent({1.0f, 0.5f}, 44100, 512, 6, 24, counting);
    EXPECT_EQ(draws, 2 * 144 * 15);
    for (int c = 0; c < 144; ++c)
        for (int t = 0; t < 15; ++t) {
            const float v = two.noisyLatent[static_cast<std::size_t>(144 * 15 + c * 15 + t)];
            if (t >= 8) EXPECT_EQ(v, 0.0f);
            else EXPECT_NE(v, 0.0f);
        }
    EXPECT_EQ(std::count(two.latentMask.begin() + 15, two.latentMask.end(), 1.0f), 8);
    EXPECT_EQ(std::count(two.latentMask.begin(), two.latentMask.begin() + 15, 1.0f), 15);
    // No durations give an empty batch of zero length that keeps the channel count.
    const auto none = Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24);
    EXPECT_EQ(none.dims, (Supertonic3LatentSampler::Dims{0, 144, 0}));
    // Lengths must match the committed reference for each rate, chunk size and compression.
    for (const auto& ref : kLatentLengths) {
        const auto r = Supertonic3LatentSampler::sampleNoisyLatent({ref.duration}, ref.sampleRate, ref.baseChunk,
                                                                   ref.compress, 24, [] { return 0.5f; });
        EXPECT_EQ(r.dims.length, ref.length) << ref.duration << " s at " << ref.sampleRate;
    }
    // The system source gives finite values that differ between draws.
    const float a = Supertonic3LatentSampler::defaultNormal(), b = Supertonic3LatentSampler::defaultNormal();
    EXPECT_TRUE(std::isfinite(a) && std::isfinite(b));
    EXPECT_NE(a, b);
}

TEST(Supertonic3MultiArrayTest, BuildsAndReadsArrays) {
    // Values are laid out row-major: index {1, 0} of a 2x3 array is the fourth value.
    const auto a = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(a.shape(), (platform::ml::Shape{2, 3}));
    EXPECT_EQ(a.value({1, 0}), 4.0);
    const auto err = expectThrow<Supertonic3Error>([] { Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {2, 2}); });
    EXPECT_STREQ(err.what(), "Supertonic3 makeFloat32 tensor shape mismatch: expected 4 (shape [2, 2]), got 6");
    // An empty shape holds one value, and a shape whose element product differs from the value
    // count is refused.
    const auto ints = Supertonic3MultiArray::makeInt32({7}, {});
    EXPECT_EQ(ints.dataType(), platform::ml::MultiArrayDataType::int32);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(ints), std::vector<float>{7});
    EXPECT_THROW(Supertonic3MultiArray::makeInt32({1}, {2}), Supertonic3Error);
    // extractFloats converts float16 storage back to float; these values are exact in half
    // precision.
    platform::ml::MultiArray half({3}, platform::ml::MultiArrayDataType::float16);
    half.assign<float>(std::span<const float>(std::vector<float>{0.5f, -2.0f, 8.0f}));
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(half), (std::vector<float>{0.5f, -2.0f, 8.0f}));
}

}  // namespace
