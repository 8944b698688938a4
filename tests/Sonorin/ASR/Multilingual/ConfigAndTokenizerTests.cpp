// The multilingual metadata, prompt ids and the language-tag tokenizer.
#include <gtest/gtest.h>

#include "Platform/Core/RegularFile.h"
#include "Sonorin/ASR/Multilingual/NemotronMultilingualConfig.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "tests/Support/Failure.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using Config = NemotronMultilingualStreamingConfig;

// An empty object must equal a default-built Config. Its only prompt is auto at 101, and
// chunkSamples is 17920, which is 112 mel frames of 160 samples.
TEST(MultilingualConfig, EmptyDocumentGivesTheBuiltInValues) {
    const Config c = Config::fromJson("{}");
    EXPECT_EQ(c, Config{});
    EXPECT_EQ(c.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
    EXPECT_TRUE(c.langTagTokenIds.empty());
    EXPECT_EQ(c.chunkSamples(), 17920);
}

// These cases show how parsed values feed the derived ones. 56 chunk frames give 560 ms, 8960
// samples (56 × 160) and a total of 65 frames; 112 frames give 121. A non-numeric blank_idx leaves
// the blank at vocab_size. A non-integer sample rate falls back to 16000. One bad cache_time_shape
// element drops the whole shape to its default. Duplicate tag ids collapse in the set. An empty
// prompt dictionary still resolves auto to 101. A string prompt value drops only that entry.
TEST(MultilingualConfig, DefaultsFollowTheResolvedValues) {
    struct Case {
        std::string json;
        std::function<void(const Config&)> check;
    };
    const Case cases[] = {
        {R"({"chunk_mel_frames":56})",
         [](const Config& c) {
             EXPECT_EQ(c.chunkMs, 560);
             EXPECT_EQ(c.totalMelFrames, 65);
             EXPECT_EQ(c.preEncodeCache, 9);
             EXPECT_EQ(c.chunkSamples(), 8960);
         }},
        {R"({"pre_encode_cache":16,"chunk_mel_frames":112})", [](const Config& c) { EXPECT_EQ(c.totalMelFrames, 121); }},
        {R"({"vocab_size":4096})", [](const Config& c) { EXPECT_EQ(c.blankIdx, 4096); }},
        {R"({"vocab_size":4096,"blank_idx":"7"})", [](const Config& c) { EXPECT_EQ(c.blankIdx, 4096); }},
        {R"({"sample_rate":"16000"})", [](const Config& c) { EXPECT_EQ(c.sampleRate, 16000); }},
        {R"({"sample_rate":8000.5})", [](const Config& c) { EXPECT_EQ(c.sampleRate, 16000); }},
        {R"({"cache_time_shape":[1,"x",3]})",
         [](const Config& c) { EXPECT_EQ(c.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8})); }},
        {R"({"lang_tag_token_ids":[7,7,9]})", [](const Config& c) { EXPECT_EQ(c.langTagTokenIds, (std::set<std::int64_t>{7, 9})); }},
        {R"({"prompt_dictionary":{}})", [](const Config& c) {
             EXPECT_TRUE(c.promptDictionary.empty());
             EXPECT_EQ(c.promptId("auto"), 101);
         }},
        {R"({"prompt_dictionary":{"en":1,"de":"2"}})", [](const Config& c) { EXPECT_EQ(c.promptDictionary.size(), 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(Config::fromJson(c.json));
    }
}

// Refused are a document that is not an object, chunk_mel_frames of zero or below, and integers
// outside the 32-bit range, each message naming the key and value. Malformed JSON fails with the
// parser's own error, without the ASR prefix.
TEST(MultilingualConfig, BadDocumentsAreRefused) {
    struct Case {
        std::string json, message;
    };
    const Case cases[] = {
        {"[1]", "ASR processing failed: Invalid multilingual metadata.json format"},
        {R"({"chunk_mel_frames":0})", "ASR processing failed: Invalid multilingual metadata.json format: chunk_mel_frames = 0"},
        {R"({"chunk_mel_frames":-1})", "ASR processing failed: Invalid multilingual metadata.json format: chunk_mel_frames = -1"},
        {R"({"blank_idx":5000000000})", "ASR processing failed: Invalid multilingual metadata.json format: blank_idx = 5000000000"},
        {R"({"lang_tag_token_ids":[4294967297]})",
         "ASR processing failed: Invalid multilingual metadata.json format: lang_tag_token_ids contains 4294967297"},
        {R"({"prompt_dictionary":{"en":-3000000000}})",
         "ASR processing failed: Invalid multilingual metadata.json format: prompt_dictionary[en] = -3000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure([&] { Config::fromJson(c.json); }), c.message);
    EXPECT_EQ(failure([&] { Config::fromJson(R"({"a":)"); }).find("ASR processing failed"), std::string::npos);
    EXPECT_THROW(Config::fromJson(R"({"a":)"), std::exception);
    testsupport::TempHome home;
    // A file that cannot be read fails with the file system's read error, which names it.
    EXPECT_THROW(Config::fromFile(home.path() / "none.json"), platform::FileReadError);
    EXPECT_EQ(failure([&] { Config::fromFile(home.path() / "none.json"); }),
              (home.path() / "none.json").string() + ": it does not exist");
}

// A missing or empty code resolves to auto's 101. Matching ignores case and treats "_" like "-";
// extra subtags beyond the language are ignored, as "zh-Hans-CN" resolves to zh. A leading "-" is
// skipped. Unknown codes such as "fr" fall back to 101.
TEST(MultilingualConfig, PromptIdLookups) {
    Config c;
    c.promptDictionary = {{"en", 1}, {"pt-BR", 7}, {"zh", 3}};
    struct Case {
        std::optional<std::string> code;
        std::int64_t id;
    };
    const Case cases[] = {{std::nullopt, 101}, {"", 101}, {"en", 1}, {"pt_br", 7}, {"EN_gb", 1},
                          {"zh-Hans-CN", 3},   {"fr", 101}, {"-", 101}, {"-en", 1}};
    for (const auto& k : cases) EXPECT_EQ(c.promptId(k.code), k.id) << k.code.value_or("(none)");
}

TEST(MultilingualTokenizer, TagsLeaveTheTextAndNameTheLanguage) {
    auto base = std::make_shared<const Tokenizer>(std::map<std::string, std::string>{
        {"5", "\u2581Hallo"}, {"6", "\u2581Welt"}, {"9", "<de>"}, {"10", "<en>"}, {"11", "\u2581\u2581x"}, {"12", "<>"}});
    NemotronMultilingualTokenizer tokenizer(base, {9, 10, 12, 99});
    struct Case {
        std::vector<int> ids;
        std::string text;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {{9, 5, 6}, "Hallo Welt", "de"},
        {{5, 10, 6, 9}, "Hallo Welt", "en"},
        {{5, 6}, "Hallo Welt", std::nullopt},
        {{}, "", std::nullopt},
        {{5, 77, 6}, "Hallo Welt", std::nullopt},
        {{99, 5, 9}, "Hallo", "de"},
        {{12, 5}, "Hallo", ""},
        {{5, 11}, "Hallo x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = tokenizer.decode(c.ids);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.detectedLanguage, c.language);
    }
    // rawToken keeps the word-mark prefix. langTagTokenId matches the code exactly, so a different
    // case or a region suffix finds nothing.
    EXPECT_EQ(tokenizer.rawToken(5), "\u2581Hallo");
    EXPECT_EQ(tokenizer.rawToken(77), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 9);
    EXPECT_EQ(tokenizer.langTagTokenId("DE"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("de_DE"), std::nullopt);
}

}  // namespace
