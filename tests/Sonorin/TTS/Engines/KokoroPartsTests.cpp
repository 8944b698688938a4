/*
 * Checks the Kokoro voice pack loader, the array conversion helpers, the vocab loader and encoder,
 * and the English phonemizer using small inputs written to a temporary home. Each case states its
 * expected values directly or as an exact error text or kind. The phonemizer cases go through a
 * fallback lambda that records every word it is asked about, so the test can see which words
 * missed both lexicons.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Sonorin/TTS/Engines/KokoroVocab.h"
#include "Sonorin/TTS/Engines/KokoroVoicePack.h"
#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;
using sonorintest::expectThrow;

// Builds raw native-endian fp32 bytes in which each element equals its own index, so the first
// float of a slice shows which row it came from. With a count of zero no copy is made.
std::string floatBytes(std::size_t count) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>(i);
    std::string s(count * 4, '\0');
    if (count) std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// 130560 elements is 510 rows of 256 floats. A byte count that is not a multiple of 4 is reported
// before the element count. An empty file passes that size check and fails on the count of 0.
TEST(KokoroVoicePackTest, SizesAndRows) {
    testsupport::TempHome home;
    struct Case {
        std::string bytes;
        std::string error;  // "" when it loads
    };
    const std::vector<Case> cases = {
        {floatBytes(130560), ""},
        {floatBytes(130559), "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559"},
        {floatBytes(130560) + "x", "KokoroAne voice pack is invalid: file size 522241 is not a multiple of sizeof(Float)=4"},
        {"", "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(home.path() / "v.bin", c.bytes);
        if (c.error.empty()) {
            EXPECT_EQ(KokoroAneVoicePack::load(home.path() / "v.bin").storage().size(), 130560u);
        } else {
            EXPECT_STREQ(expectThrow<KokoroAneError>([&] { KokoroAneVoicePack::load(home.path() / "v.bin"); }).what(),
                         c.error.c_str());
        }
    }
    EXPECT_EQ(expectThrow<KokoroAneError>([&] { KokoroAneVoicePack::load(home.path() / "none.bin"); }).kind(),
              KokoroAneError::Kind::voicePackMissing);
    testsupport::writeFile(home.path() / "v.bin", floatBytes(130560));
    const auto pack = KokoroAneVoicePack::load(home.path() / "v.bin");
    // Pairs of length and expected row: the row is length minus one, clamped to 0..509. For
    // example, length 42 gives row 41, so the timbre half starts at 41*256 = 10496 and the S half
    // runs from 10624 to 10751.
    const std::vector<std::pair<long long, int>> rows = {{0, 0}, {1, 0}, {2, 1}, {42, 41}, {510, 509}, {5000, 509}, {-3, 0}};
    for (auto [length, row] : rows) {
        const auto s = pack.slice(length);
        ASSERT_EQ(s.styleS.size(), 128u);
        ASSERT_EQ(s.styleTimbre.size(), 128u);
        EXPECT_EQ(s.styleTimbre.front(), static_cast<float>(row * 256)) << length;
        EXPECT_EQ(s.styleS.front(), static_cast<float>(row * 256 + 128)) << length;
        EXPECT_EQ(s.styleS.back(), static_cast<float>(row * 256 + 255)) << length;
    }
}

// Every value here, such as 0.5, -2 and 1 to 5, is exactly representable in float16, so exact
// equality holds after narrowing and widening.
TEST(KokoroArrays, ConversionsKeepValues) {
    const auto a = KokoroAneArrays::float16Array({1, 3}, std::vector<float>{1, 2, 3});
    EXPECT_EQ(a.dataType(), ml::MultiArrayDataType::float16);
    EXPECT_EQ(a.shape(), (ml::Shape{1, 3}));
    EXPECT_EQ(KokoroAneArrays::readFloats(a), (std::vector<float>{1, 2, 3}));
    ml::MultiArray half({2}, ml::MultiArrayDataType::float16);
    half.assign<float>({0.5f, -2.0f});
    EXPECT_EQ(KokoroAneArrays::readFloats(half), (std::vector<float>{0.5f, -2.0f}));
    const auto widened = KokoroAneArrays::float32Array({2}, half);
    EXPECT_EQ(widened.dataType(), ml::MultiArrayDataType::float32);
    EXPECT_EQ(KokoroAneArrays::readFloats(widened), (std::vector<float>{0.5f, -2.0f}));
    const auto ints = KokoroAneArrays::int32Array({1, 2}, {4, 5});
    // Int32 input converts to float16 by value, not by bit pattern.
    EXPECT_EQ(KokoroAneArrays::float16Array({1, 2}, ints).toVector<float>(), (std::vector<float>{4, 5}));
}

TEST(KokoroVocabTest, LoadAndEncode) {
    testsupport::TempHome home;
    const fs::path file = home.path() / "vocab.json";
    // Only entries whose key is a single character and whose value is an integer survive. "ab",
    // the string "7" and 2.5 are dropped, while e plus a combining accent counts as one character.
    testsupport::writeFile(file, R"({"a": 5, "b": 6, "ab": 9, "c": "7", "\u02c8": 8, "e\u0301": 11, "d": 2.5})");
    const auto vocab = KokoroAneVocab::load(file);
    EXPECT_EQ(vocab.map.size(), 4u);  // a, b, ˈ and the accented e (one character)
    // Encoding wraps the ids in a 0 at each end and skips characters missing from the map, so
    // "axb" gives 0,5,6,0.
    EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("axb"), (std::vector<std::int32_t>{0, 5, 6, 0}));
    EXPECT_EQ(vocab.encode("\u02C8e\u0301"), (std::vector<std::int32_t>{0, 8, 11, 0}));
    // The 510 limit applies to the input length, not to the ids kept. 510 unknown characters still
    // encode to just the two pads, while 511 throws.
    EXPECT_EQ(vocab.encode(std::string(510, 'z')).size(), 2u);
    const auto tooLong = expectThrow<KokoroAneError>([&] { vocab.encode(std::string(511, 'z')); });
    EXPECT_EQ(tooLong.kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
    testsupport::writeFile(file, "[1, 2]");
    EXPECT_EQ(expectThrow<KokoroAneError>([&] { KokoroAneVocab::load(file); }).kind(),
              KokoroAneError::Kind::vocabParseFailed);
    testsupport::writeFile(file, "{ nope");
    // Malformed JSON only has to throw some std::exception; the test does not require a
    // KokoroAneError here.
    EXPECT_THROW(KokoroAneVocab::load(file), std::exception);
    EXPECT_EQ(expectThrow<KokoroAneError>([&] { KokoroAneVocab::load(home.path() / "x.json"); }).kind(),
              KokoroAneError::Kind::vocabMissing);
}

TEST(KokoroEnglishPhonemizer, SplitsWords) {
    // Apostrophes inside a word, a leading one as in 'twas, and inner hyphens stay in the word.
    // Quote marks standing alone, a trailing apostrophe after a plural, and other punctuation
    // become separate pieces. Tabs count as whitespace.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"don't stop", {"don't", "stop"}},
        {"rock 'n' roll", {"rock", "'", "n", "'", "roll"}},
        {"'twas night", {"'twas", "night"}},
        {"it's 5-6.", {"it's", "5-6", "."}},
        {"dogs' bowls", {"dogs", "'", "bowls"}},
        {"Well-known,\tfine", {"Well-known", ",", "fine"}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords(text), pieces) << text;
}

TEST(KokoroEnglishPhonemizer, LexiconCustomWordsModelAndPunctuation) {
    // Keys in the lowercase lexicon match in any case, and "wellknown" shows hyphens are removed
    // before lookup. An empty entry such as "gap" still falls through to the fallback.
    KokoroAneEnglishPhonemizer::Lexicon lower = {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}},
                                                 {"wellknown", {"w", "ɛ", "l"}}, {"gap", {}}};
    KokoroAneEnglishPhonemizer::Lexicon cased = {{"US", {"j", "u", "ɛ", "s"}}};
    std::vector<std::string> asked;
    auto fallback = [&](const std::string& w) -> std::optional<std::vector<std::string>> {
        asked.push_back(w);
        if (w == "zorp") return std::vector<std::string>{"z", "ɔ", "ɹ", "p"};
        if (w == "boom") throw std::runtime_error("model broke");
        return std::nullopt;
    };
    // The custom word "World" replaces only that exact spelling, which is why "world" in the next
    // case uses the lexicon. Only "," and "!" are kept as punctuation, attached without a space.
    const KokoroAneEnglishPhonemizer p(lower, cased, {{"World", "WORLD!"}}, {",", "!"});
    EXPECT_EQ(p.phonemize("Hello, world!", fallback), "həlO, wɜɹld!");
    EXPECT_EQ(p.phonemize("HELLO World", fallback), "həlO WORLD!");
    // The case-sensitive entry needs the word as written; "us" is left to the model.
    EXPECT_EQ(p.phonemize("US us Well-known", fallback), "juɛs wɛl");
    asked.clear();
    testsupport::LogCapture logs;
    // Words are lowercased before the fallback is asked. The "." is dropped because it is not in
    // this phonemizer's punctuation set, and "qq" returns nothing, so only "zɔɹp" remains.
    EXPECT_EQ(p.phonemize("Zorp gap qq.", fallback), "zɔɹp");
    EXPECT_EQ(asked, (std::vector<std::string>{"zorp", "gap", "qq"}));
    EXPECT_TRUE(logs.contains("G2P returned nil for word 'qq' \u2014 skipping"));
    // A throwing fallback is logged and the exception propagates unchanged.
    EXPECT_THROW(p.phonemize("boom", fallback), std::runtime_error);
    EXPECT_TRUE(logs.contains("G2P failed on word 'boom': model broke"));
    // Whitespace-only input and input that yields no phonemes each fail with their own fixed
    // message.
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { p.phonemize(" \n ", fallback); }).what(),
                 KokoroAneError::inputProcessingFailed("(empty input)").what());
    EXPECT_STREQ(expectThrow<KokoroAneError>([&] { p.phonemize("...", fallback); }).what(),
                 KokoroAneError::inputProcessingFailed("produced no phonemes for input '...'").what());
    const KokoroAneEnglishPhonemizer dots({}, {}, {}, {"."});
    EXPECT_EQ(dots.phonemize("...", fallback), "...");
    // Punctuation after a dropped word joins the previous piece.
    EXPECT_EQ(p.phonemize("hello qq!", fallback), "həlO!");
}

}  // namespace
