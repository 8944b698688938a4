// The streaming vocabulary, the encoder caches and the shared buffering steps.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/ML/FeatureValue.h"
#include "Sonorin/ASR/Streaming/EncoderCacheManager.h"
#include "Sonorin/ASR/Streaming/StreamingAsrManager.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Writes the JSON text to a file of the given name under the temporary home and returns its path.
// Writing the same name again replaces the earlier content, which the refusal cases below depend
// on.
std::filesystem::path writeVocab(const testsupport::TempHome& home, const std::string& name, const std::string& json) {
    auto path = home.path() / name;
    testsupport::writeFile(path, json);
    return path;
}

}  // namespace

// The cases set the accepted form: an optional sign, leading zeros, digits only and the full int64
// range. Surrounding spaces, a lone sign, an empty name, an exponent and a value one past
// INT64_MAX give no id.
TEST(StreamingTokenizer, MemberNamesParseAsDecimalIds) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> id;
    };
    const Case cases[] = {
        {"0", 0},       {"+5", 5},   {"007", 7},  {"-3", -3}, {"x", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokenizer::parseTokenId(c.name), c.id) << c.name;
}

// Every member stays in vocab(), but only the four whose names parse as ids enter idToToken().
// "+5" and "007" are then found under 5 and 7, and "x" is reachable only by its name.
TEST(StreamingTokenizer, ReadsFileAndKeepsUnparsedMembersOnlyInVocab) {
    testsupport::TempHome home;
    auto path = writeVocab(home, "vocab.json", R"({"0":"<blk>","+5":"▁a","007":"b","x":"▁x","-3":"neg"})");
    Tokenizer tokenizer(path);
    EXPECT_EQ(tokenizer.vocab().size(), 5u);
    EXPECT_EQ(tokenizer.vocab().at("x"), "▁x");
    EXPECT_EQ(tokenizer.idToToken().size(), 4u);
    EXPECT_EQ(tokenizer.piece(5), "▁a");
    EXPECT_EQ(tokenizer.rawToken(7), "b");
    EXPECT_EQ(tokenizer.piece(-3), "neg");
    // An id with no member gives no piece rather than an error.
    EXPECT_EQ(tokenizer.piece(99), std::nullopt);
}

// Both decoders must agree: pieces are joined, ids without a member are skipped, and only
// horizontal space is trimmed from the two ends.
TEST(StreamingTokenizer, DecodeJoinsPiecesAndTrimsHorizontalSpace) {
    Tokenizer tokenizer(std::map<std::string, std::string>{
        {"1", "▁hello"}, {"2", "▁world"}, {"3", "ing"}, {"4", "▁end\n"}, {"5", "\t"}, {"6", "\u3000"}});
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Tracing {1, 3, 42, 2}: "▁hello" + "ing" + nothing for 42 + "▁world" gives " helloing world"
    // once the word marks become spaces, and the leading space is then trimmed. In {1, 4} the
    // trailing newline survives, while the tab and U+3000 pieces in the last two cases are trimmed
    // away.
    const Case cases[] = {
        {{}, ""},
        {{42, 43}, ""},
        {{1, 2}, "hello world"},
        {{1, 3, 42, 2}, "helloing world"},
        {{1, 4}, "hello end\n"},
        {{5, 1, 5}, "hello"},
        {{6, 2, 6}, "world"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, tokenizer), c.text);
    }
}

// Each unusable file must throw VocabularyFileError of the listed kind. A JSON array and an object
// with a non-string value both count as notAnObject, and truncated text counts as invalidJson.
TEST(StreamingTokenizer, UnusableFilesAreRefused) {
    testsupport::TempHome home;
    struct Case {
        const char* content;
        VocabularyFileError::Kind kind;
    };
    const Case cases[] = {
        {R"(["a","b"])", VocabularyFileError::Kind::notAnObject},
        {R"({"1":"a",)", VocabularyFileError::Kind::invalidJson},
        {R"({"1":5})", VocabularyFileError::Kind::notAnObject},
    };
    for (const auto& c : cases) {
        auto path = writeVocab(home, "bad.json", c.content);
        try {
            Tokenizer tokenizer(path);
            // Reached only if the constructor accepted the file.
            ADD_FAILURE() << c.content;
        } catch (const VocabularyFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.content;
        }
    }
    try {
        // A file that does not exist is unreadable, and the error message names the file.
        Tokenizer tokenizer(home.path() / "missing.json");
        ADD_FAILURE();
    } catch (const VocabularyFileError& e) {
        EXPECT_EQ(e.kind(), VocabularyFileError::Kind::unreadable);
        EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos);
    }
}

// The shapes from the config are used as given. The channel and time caches are float32, the
// length cache is a single int32 element, and every element starts at zero.
TEST(EncoderCaches, InitialCachesAreZeroWithTheirTypes) {
    EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
    auto caches = EncoderCacheManager::createInitialCaches(config);
    EXPECT_EQ(caches.channel.shape(), (platform::ml::Shape{17, 1, 70, 512}));
    EXPECT_EQ(caches.channel.dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(caches.time.shape(), (platform::ml::Shape{17, 1, 512, 8}));
    EXPECT_EQ(caches.len.dataType(), MultiArrayDataType::int32);
    EXPECT_EQ(caches.len.count(), 1u);
    EXPECT_EQ(caches.len.value(0), 0.0);
    auto values = caches.time.toVector<float>();
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
    // A negative dimension is refused with MultiArrayError rather than producing an array.
    EXPECT_THROW(EncoderCacheManager::createZeroArray({2, -1}, MultiArrayDataType::float32),
                 platform::ml::MultiArrayError);
}

// Only multi-array features are taken. "channel_out" comes back as the very array held in the
// output. "time_out" holds a number and so gives nothing, and names absent from the output give no
// cache at all.
TEST(EncoderCaches, ExtractReadsOnlyArraysPresent) {
    MultiArray channel({2}, MultiArrayDataType::float32);
    MultiArray len({1}, MultiArrayDataType::int32);
    platform::ml::DictionaryFeatureProvider output(platform::ml::FeatureMap{
        {"channel_out", channel}, {"len_out", len}, {"time_out", platform::ml::FeatureValue::fromDouble(1)}});
    auto caches = EncoderCacheManager::extractCachesFromOutput(output, "channel_out", "time_out", "len_out");
    ASSERT_TRUE(caches.channel);
    EXPECT_TRUE(caches.channel->isSameArray(channel));
    EXPECT_FALSE(caches.time);
    ASSERT_TRUE(caches.len);
    auto none = EncoderCacheManager::extractCachesFromOutput(output, "a", "b", "c");
    EXPECT_FALSE(none.channel || none.time || none.len);
}

// Each callback gets exactly chunk samples: whole chunks go first, then the rest padded with
// zeros, and the buffer ends empty. For 6000 buffered samples and 2560-sample chunks, 5120 go out
// as two full chunks, and the last 880 are padded with 1680 zeros.
TEST(StreamingAsrUtils, RemainingAudioIsDecodedInWholeChunksThenPadded) {
    struct Case {
        std::size_t buffered;
        int chunk;
        std::vector<std::size_t> zerosPerChunk;  // one entry per chunk passed
    };
    const Case cases[] = {
        {0, 2560, {}},
        {2560, 2560, {0}},
        {100, 2560, {2460}},
        // More than one chunk: every whole chunk first, then the padded rest (nothing dropped).
        {6000, 2560, {0, 0, 1680}},
        {5120, 2560, {0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<float> buffer(c.buffered, 1.0f);
        std::vector<std::size_t> zeros;
        std::size_t ones = 0;
        bool processed = StreamingAsrUtils::processRemainingAudio(buffer, c.chunk, [&](std::span<const float> chunk) {
            EXPECT_EQ(chunk.size(), static_cast<std::size_t>(c.chunk));
            zeros.push_back(static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 0.0f)));
            ones += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 1.0f));
        });
        // True only when something was buffered; an empty buffer calls nothing.
        EXPECT_EQ(processed, c.buffered > 0);
        EXPECT_EQ(zeros, c.zerosPerChunk) << c.buffered;
        // Every real sample is passed exactly once, so none is dropped or repeated.
        EXPECT_EQ(ones, c.buffered);
        EXPECT_TRUE(buffer.empty());
    }
}

// The callback throws on the second chunk, and the exception reaches the caller unchanged.
TEST(StreamingAsrUtils, FailedChunkKeepsItsSamples) {
    std::vector<float> buffer(3000, 1.0f);
    int calls = 0;
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560,
                                                          [&](std::span<const float>) {
                                                              if (++calls == 2) throw std::runtime_error("model");
                                                          }),
                 std::runtime_error);
    // The first chunk went through; the rest waits padded for a retry.
    EXPECT_EQ(buffer.size(), 2560u);
    // 3000 − 2560 = 440 real samples remain, followed by 2120 zeros of padding.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 1.0f), 440);
}

// appendAudio brings each buffer to 16 kHz mono and appends it after what is already held.
// resetSharedState clears the buffer and the token list and zeroes the chunk count.
TEST(StreamingAsrUtils, AppendAndResetSharedState) {
    AudioConverter converter;
    std::vector<float> buffer{0.5f};
    StreamingAsrUtils::appendAudio(AudioPCMBuffer::mono({0.1f, 0.2f}, 16000), converter, buffer);
    EXPECT_EQ(buffer, (std::vector<float>{0.5f, 0.1f, 0.2f}));
    StreamingAsrUtils::appendAudio(AudioPCMBuffer::fromInterleaved(std::vector<float>(9600, 0.25f), 48000, 2),
                                   converter, buffer);
    // 9600 interleaved values over two channels make 4800 frames at 48 kHz, or 0.1 s. That becomes
    // about 1600 samples at 16 kHz after the 3 already held, and the tolerance of 2 leaves room at
    // the resampler edges.
    EXPECT_NEAR(static_cast<double>(buffer.size()), 3 + 1600, 2);
    std::vector<int> tokens{1, 2};
    int chunks = 4;
    StreamingAsrUtils::resetSharedState(buffer, tokens, chunks);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(chunks, 0);
}
