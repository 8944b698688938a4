/*
 * Tests the PocketTTS constants loader on fixture packs. It covers the float tables, the tokenizer
 * and the optional bos_before_voice of a pack, preset voice lookup by name, and the safetensors
 * parser that builds voice snapshots. Every error case goes through expectLoadError, which checks
 * the error kind, a message prefix and, for size errors, the expected and actual numbers. The
 * fixture writes a full pack before each test. The table cases rewrite it before damaging each
 * file, so damage from one case never reaches the next.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using namespace pockettest;
namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

namespace {

// Describes what one failing load must report. expected and actual are checked only for
// invalidSize errors, so other kinds leave them at zero.
struct Expected {
    LoadError::Kind kind;
    std::string text;  // the message begins with it
    std::int64_t expected = 0;
    std::int64_t actual = 0;
};

// Runs f and fails the test if f returns normally. Only LoadError is caught, so any other
// exception escapes to gtest and fails the test there. The message check compares the first
// e.text.size() characters. An empty text therefore accepts any message, and a message shorter
// than the prefix never matches.
template <class F>
void expectLoadError(F&& f, const Expected& e, const std::string& label) {
    try {
        f();
        ADD_FAILURE() << label << ": no error";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), e.kind) << label;
        EXPECT_EQ(error.text().substr(0, e.text.size()), e.text) << label << ": " << error.text();
        if (e.kind == LoadError::Kind::invalidSize) {
            EXPECT_EQ(error.expected(), e.expected) << label;
            EXPECT_EQ(error.actual(), e.actual) << label;
        }
    }
}

// Gives each test a full pack under a fresh temporary home. root and constants are declared after
// home because their initialisers call home.path(), and members are built in declaration order.
class ConstantsLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { writePack(root); }
    testsupport::TempHome home;
    fs::path root = home.path() / "pack";
    fs::path constants = root / "constants_bin";
};

}  // namespace

// The numbers come from packFiles. bos_emb entry i is 0.5 + i/64, so entry 1 is 0.515625. The text
// table holds one 1024-float row per tokenizer piece. The loaded tokenizer must encode like the
// fixture's own, and bos_before_voice is present because the default pack writes it.
TEST_F(ConstantsLoaderTest, LoadsTheTablesTokenizerAndBosBeforeVoice) {
    const auto bundle = PocketTtsConstantsLoader::load(root);
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[1], 0.5f + 1.0f / 64);
    EXPECT_EQ(bundle.textEmbedTable.size(), tokenizer().pieces().size() * 1024);
    ASSERT_TRUE(bundle.tokenizer);
    EXPECT_EQ(bundle.tokenizer->encode("the"), tokenizer().encode("the"));
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);
}

TEST_F(ConstantsLoaderTest, TableFileCases) {
    // Byte counts become float counts in whole floats. 129 and 131 bytes both load as 32 floats,
    // and the 1 or 3 spare bytes are dropped. 132 bytes make 33 floats and fail against 32. The
    // text table accepts 4096 bytes, which is 1024 floats or one row. It reports 1024 against 1025
    // for 4100 bytes and 1024 against 0 for 3 bytes.
    const struct {
        const char* file;
        std::size_t bytes;
        std::optional<Expected> error;  // none: loads
        std::size_t floats = 0;
    } cases[] = {
        {"bos_emb.bin", 129, std::nullopt, 32},
        {"bos_emb.bin", 131, std::nullopt, 32},
        {"bos_emb.bin", 132, Expected{LoadError::Kind::invalidSize, "bos_emb", 32, 33}},
        {"text_embed_table.bin", 3, Expected{LoadError::Kind::invalidSize, "text_embed_table", 1024, 0}},
        {"text_embed_table.bin", 4096, std::nullopt, 1024},
        {"text_embed_table.bin", 4100, Expected{LoadError::Kind::invalidSize, "text_embed_table", 1024, 1025}},
        {"bos_before_voice.bin", 4092, Expected{LoadError::Kind::invalidSize, "bos_before_voice", 1024, 1023}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh pack and then overwrites one file with zeros, so only that
        // file differs from a pack that loads.
        writePack(root);
        testsupport::writeFile(constants / c.file, std::string(c.bytes, '\0'));
        const std::string label = std::string(c.file) + " " + std::to_string(c.bytes);
        if (c.error) {
            expectLoadError([&] { PocketTtsConstantsLoader::load(root); }, *c.error, label);
        } else {
            const auto bundle = PocketTtsConstantsLoader::load(root);
            // Only bos_emb.bin and text_embed_table.bin have loading cases, so the table to check
            // is picked by file name.
            const auto& table = std::string(c.file) == "bos_emb.bin" ? bundle.bosEmbedding : bundle.textEmbedTable;
            EXPECT_EQ(table.size(), c.floats) << label;
        }
    }
    // Each required file, once removed, must give fileNotFound with a message starting with its
    // name, without the .bin suffix for the tables.
    const struct {
        const char* file;
        const char* name;
    } missing[] = {{"bos_emb.bin", "bos_emb"}, {"text_embed_table.bin", "text_embed_table"},
                   {"tokenizer.model", "tokenizer.model"}};
    for (const auto& m : missing) {
        writePack(root);
        fs::remove(constants / m.file);
        expectLoadError([&] { PocketTtsConstantsLoader::load(root); }, {LoadError::Kind::fileNotFound, m.name}, m.file);
    }
    writePack(root);
    // A tokenizer.model that does not parse must give tokenizerLoadFailed. The empty prefix leaves
    // the message itself unchecked.
    testsupport::writeFile(constants / "tokenizer.model", "\xff\xff\xff");
    expectLoadError([&] { PocketTtsConstantsLoader::load(root); }, {LoadError::Kind::tokenizerLoadFailed, ""},
                    "bad tokenizer");
    // bos_before_voice.bin is the one optional file here: without it the load still succeeds and
    // the field is empty.
    writePack(root);
    fs::remove(constants / "bos_before_voice.bin");
    EXPECT_FALSE(PocketTtsConstantsLoader::load(root).bosBeforeVoice);
}

// The name "al-ba!" must reach the pack's alba voice. Its cache comes from voiceTensors with four
// rows over six layers, so layer 2 holds 4 × 2048 floats. Keys come first and values start at 4 ×
// 1024. Layer 2 adds 2/1000 to each, giving 0.502 and 0.252. Preset voices carry no audio prompt.
TEST_F(ConstantsLoaderTest, LoadsPresetVoicesByTheirSanitisedName) {
    const auto voice = PocketTtsConstantsLoader::loadVoice("al-ba!", root);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.promptLength, 0);
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 4);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(voice.cacheSnapshot->layers[2].offset, 4);
    EXPECT_EQ(voice.cacheSnapshot->layers[2].cache.size(), 4u * 2048);
    EXPECT_EQ(voice.cacheSnapshot->layers[2].cache[0], 0.5f + 0.002f);
    EXPECT_EQ(voice.cacheSnapshot->layers[2].cache[4 * 1024], 0.25f + 0.002f);
    // Names like "...", "" or "../" are refused by name as invalid rather than looked up as files.
    for (const char* bad : {"...", "", "../"})
        expectLoadError([&] { PocketTtsConstantsLoader::loadVoice(bad, root); },
                        {LoadError::Kind::fileNotFound, "invalid voice name: " + std::string(bad)}, bad);
    // The error names marius.safetensors with none of the climbing parts in front. This fixture
    // writes no such voice, so the file is not found.
    expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("../../marius", root); },
                    {LoadError::Kind::fileNotFound, "marius.safetensors"}, "path climb");
}

TEST(PocketTtsSafetensors, RejectsBadFilesBeforeTouchingData) {
    using K = LoadError::Kind;
    const std::string layer0 = "transformer.layers.0.self_attn/";
    // Gives a 16384-byte cache with a valid layer 0 offset, so only the dtype and shape passed in
    // decide the outcome.
    auto cacheOnly = [&](const std::vector<std::int64_t>& shape, const std::string& dtype) {
        return safetensors({{layer0 + "cache", dtype, shape, std::string(2 * 2 * 1024 * 4, '\0')},
                            {layer0 + "offset", "I64", {1}, int64Bytes(0)}});
    };
    // The most negative int64 has the same eight bytes as the unsigned length 2^63. The parser
    // must report that length as above Int.max rather than read it as negative.
    std::string hugeHeader = int64Bytes(std::numeric_limits<std::int64_t>::min());  // 2^63
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Sizes in these errors are whole-file byte counts. A header length of 100 followed by only 2
    // header bytes reports 10 (8 + 2) against 100. A 7-byte file reports 7 against the 8 bytes the
    // length prefix needs. Data offsets count from the data section, so [0, 8] over 4 data bytes
    // overflows the file. An end of 2^64 − 1 or a negative start counts as malformed, not as
    // oversized.
    const struct {
        const char* label;
        std::string file;
        Expected error;
    } cases[] = {
        {"7 bytes", std::string(7, '\0'), {K::invalidSize, "v.safetensors: too small", 8, 7}},
        {"header length 2^63", hugeHeader + "{}",
         {K::invalidSize, "v.safetensors: header length 9223372036854775808 exceeds Int.max", max, 10}},
        {"header past the end", int64Bytes(100) + "{}", {K::invalidSize, "v.safetensors: header overflow", 10, 100}},
        {"not JSON", safetensorsRaw("{", ""), {K::malformed, "v.safetensors: header JSON parse failed: "}},
        {"not an object", safetensorsRaw("[1]", ""), {K::malformed, "v.safetensors: header is not a JSON object"}},
        {"three offsets", safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", "abcd"),
         {K::malformed, "v.safetensors: malformed entry 't'"}},
        {"shape holding text", safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1,"2"],"data_offsets":[0,4]}})", "abcd"),
         {K::malformed, "v.safetensors: bad shape for 't'"}},
        {"offsets [16, 8]", safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[16,8]}})", "abcd"),
         {K::invalidSize, "v.safetensors: negative span for 't'", 16, 8}},
        {"span past the end", safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", "abcd"),
         {K::invalidSize, "v.safetensors: tensor 't' overflows file", 0, 0}},
        {"end overflowing 64 bits",
         safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]}})", "abcd"),
         {K::malformed, "v.safetensors: bad offsets for 't'"}},
        {"end near Int.max",
         safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,9223372036854775807]}})", "abcd"),
         {K::invalidSize, "v.safetensors: tensor 't' overflows file", 0, max}},
        {"negative offset", safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[-8,4]}})", "abcd"),
         {K::malformed, "v.safetensors: bad offsets for 't'"}},
        {"no caches", safetensors({}), {K::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {"cache without offset",
         safetensors({{layer0 + "cache", "F32", {2, 1, 1, 16, 64}, std::string(8192, '\0')}}),
         {K::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0], offsets: [])"}},
        {"F16 cache", cacheOnly({2, 1, 2, 16, 64}, "F16"), {K::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
        {"bad cache shape", cacheOnly({2, 1, 2, 8, 128}, "F32"),
         {K::malformed, "v.safetensors: unexpected cache shape [2, 1, 2, 8, 128]"}},
        {"offset of 4 bytes",
         safetensors({{layer0 + "cache", "F32", {2, 1, 1, 16, 64}, std::string(8192, '\0')},
                      {layer0 + "offset", "I64", {1}, std::string(4, '\0')}}),
         {K::invalidSize, "v.safetensors: layer 0 offset holds too few bytes", 8, 4}},
        {"offset I32",
         safetensors({{layer0 + "cache", "F32", {2, 1, 1, 16, 64}, std::string(8192, '\0')},
                      {layer0 + "offset", "I32", {1}, int64Bytes(0)}}),
         {K::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
        {"offset shape []",
         safetensors({{layer0 + "cache", "F32", {2, 1, 1, 16, 64}, std::string(8192, '\0')},
                      {layer0 + "offset", "I64", {}, int64Bytes(0)}}),
         {K::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([], I64)"}},
    };
    // Two cases depend on the total file size, which depends on the length of the header JSON, so
    // their numbers are filled in here. "span past the end" reports the file size against the size
    // plus 4, because the tensor ends 4 bytes past the 4 data bytes. "end near Int.max" reports
    // the file size against Int.max.
    for (const auto& c : cases) {
        Expected e = c.error;
        if (std::string(c.label) == "span past the end") {
            e.expected = static_cast<std::int64_t>(c.file.size());
            e.actual = static_cast<std::int64_t>(c.file.size()) + 4;
        }
        if (std::string(c.label) == "end near Int.max") e.expected = static_cast<std::int64_t>(c.file.size());
        expectLoadError([&] { PocketTtsConstantsLoader::voiceSnapshot(c.file, "v"); }, e, c.label);
    }
}

TEST(PocketTtsSafetensors, ReadsLayersAndRejectsGapsAndMismatches) {
    // Four layers of 125 rows each; cacheSeqLen follows the row count.
    auto tensors = voiceTensors(4, 125, 125);
    const auto snapshot = PocketTtsConstantsLoader::voiceSnapshot(safetensors(tensors), "v");
    EXPECT_EQ(snapshot.cacheSeqLen, 125);
    EXPECT_EQ(snapshot.layers.size(), 4u);

    // Layers 0, 1 and 3: a gap at 2.
    std::vector<Tensor> gap;
    // Dropping every name containing ".2." removes both layer 2 tensors. The error then reports
    // index 2 expected against 3 found.
    for (const auto& t : tensors)
        if (t.name.find(".2.") == std::string::npos) gap.push_back(t);
    expectLoadError([&] { PocketTtsConstantsLoader::voiceSnapshot(safetensors(gap), "v"); },
                    {LoadError::Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3}, "gap");

    // Index 2 is layer 1's cache because voiceTensors lists each layer's cache before its offset.
    // The 124-row replacement keeps that name, so the error compares it with layer 0's shape.
    auto shorter = tensors;
    shorter[2] = voiceTensors(2, 124, 0)[2];  // layer 1 with 124 rows
    expectLoadError([&] { PocketTtsConstantsLoader::voiceSnapshot(safetensors(shorter), "v"); },
                    {LoadError::Kind::malformed,
                     "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 124, 16, 64] vs [2, 1, 125, 16, 64])"},
                    "mismatch");

    // Ignored: metadata, non-object members, names that only look like layer tensors.
    auto extra = voiceTensors(1, 1, 1);
    // Neither F16 entry raises the dtype error, so neither is read as layer 0's cache. The
    // snapshot comes from voiceTensors(1, 1, 1) alone, whose offset is 1.
    extra.push_back({"transformer.layers.0.self_attn/cache_extra", "F16", {3}, "abcdef"});
    extra.push_back({"transformer.layers.x.self_attn/cache", "F16", {3}, "abcdef"});
    const auto ok = PocketTtsConstantsLoader::voiceSnapshot(safetensors(extra), "v");
    EXPECT_EQ(ok.layers.size(), 1u);
    EXPECT_EQ(ok.layers[0].offset, 1);
    // Metadata and members holding a number or a string are skipped, which leaves no tensors at
    // all.
    const std::string withNumber = safetensorsRaw(R"({"__metadata__":5,"n":3,"s":"x"})", "");
    EXPECT_TRUE(PocketTtsConstantsLoader::parseSafetensors(withNumber, "v").empty());
    // A tensor ending exactly at the end of the file is accepted.
    const auto exact = PocketTtsConstantsLoader::parseSafetensors(
        safetensorsRaw(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "abcd"), "v");
    // byteCount is the end of data_offsets minus its start, here 4 − 0.
    EXPECT_EQ(exact.at("t").byteCount, 4);
}
