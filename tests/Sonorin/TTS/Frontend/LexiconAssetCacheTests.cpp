// The English lexicon cache: filtering, the reload rule and each failure with its state.
#include "Sonorin/TTS/Frontend/LexiconAssetCache.h"
#include "Sonorin/TTS/Frontend/TtsTypes.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
using sonorin::LexiconAssetCache;
using sonorin::TTSError;
using Tokens = std::vector<std::string>;

namespace {

const std::unordered_set<std::string> kAllowed = {"h", "\u0259", "l", "o\u028a", "\u02c8"};

// Runs ensureLoaded and returns the exception text, or an empty string if nothing is thrown. Any
// TTSError that is caught must have kind processingFailed, or the expectation fails while the
// message is still returned. Exceptions of any other type leave this function and fail the test.
std::string failure(LexiconAssetCache& cache, const fs::path& dir,
                    const std::unordered_set<std::string>& allowed = kAllowed) {
    try {
        cache.ensureLoaded(dir, allowed);
        return "";
    } catch (const TTSError& e) {
        EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
        return e.what();
    }
}

}  // namespace

TEST(LexiconAssetCache, KeepsEveryWordWithItsAllowedTokensInOrder) {
    testsupport::TempHome home;
    testsupport::LogCapture log;
    // The cache file is always looked up as us_lexicon_cache.json inside the directory passed to
    // ensureLoaded.
    const fs::path dir = home.path() / "kokoro";
    // "x", "q" and "r" are outside kAllowed. They must vanish while "zzz" stays as a word with an
    // empty list. The unknown "extra" key must be ignored, not rejected.
    testsupport::writeFile(dir / "us_lexicon_cache.json", R"({
        "lower": {"hello": ["h", "ə", "x", "l", "ˈ", "oʊ", "l"], "zzz": ["q", "r"]},
        "caseSensitive": {"US": ["j", "u", "ˈ", "ɛ", "s"]},
        "extra": 5})");
    LexiconAssetCache cache;
    // Before any load the lexicons are simply empty; reading them is not an error.
    EXPECT_TRUE(cache.lexicons().word.empty());
    cache.ensureLoaded(dir, kAllowed);
    const auto lexicons = cache.lexicons();
    // Filtering keeps the order of the surviving tokens. Dropping "x" from the seven input tokens
    // leaves these six, with "ˈ" still ahead of "oʊ".
    EXPECT_EQ(lexicons.word.at("hello"), (Tokens{"h", "\u0259", "l", "\u02c8", "o\u028a", "l"}));
    EXPECT_EQ(lexicons.word.at("zzz"), Tokens{});
    // The case-sensitive table is filtered the same way. Of j, u, ˈ, ɛ and s, only the stress mark
    // is in kAllowed.
    EXPECT_EQ(lexicons.caseSensitive.at("US"), Tokens{"\u02c8"});
    // The lower table holds two words and the case-sensitive table one entry; the logged count is
    // 2.
    EXPECT_TRUE(log.contains("Loaded lexicon cache: 2 entries"));

    // Loaded with a non-empty case-sensitive table: nothing is read again.
    fs::remove(dir / "us_lexicon_cache.json");
    // An empty allowed set would strip every token if the file were read again. The file is also
    // gone, so a six-token "hello" proves this call did nothing.
    cache.ensureLoaded(dir, {});
    EXPECT_EQ(cache.lexicons().word.at("hello").size(), 6u);
}

TEST(LexiconAssetCache, AnEmptyCaseSensitiveTableIsReadAgainOnEveryCall) {
    testsupport::TempHome home;
    const fs::path dir = home.path() / "kokoro";
    // An empty case-sensitive table is what leaves this cache open to a reload on the next call.
    testsupport::writeFile(dir / "us_lexicon_cache.json", R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(dir, kAllowed);
    testsupport::writeFile(dir / "us_lexicon_cache.json", R"({"lower": {"b": ["l"]}, "caseSensitive": {}})");
    // The second read replaces the table rather than merging into it: "b" appears and "a" is gone.
    cache.ensureLoaded(dir, kAllowed);
    EXPECT_EQ(cache.lexicons().word.count("b"), 1u);
    EXPECT_EQ(cache.lexicons().word.count("a"), 0u);
}

TEST(LexiconAssetCache, Failures) {
    testsupport::TempHome home;
    const fs::path dir = home.path() / "kokoro";
    // A valid file used to prime each case's cache, so each case can show whether a failure keeps
    // or clears data from the earlier load.
    const std::string good = R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        std::string messagePrefix;
        // The missing-file and no-allowed-entries failures keep the earlier load. Parse and shape
        // failures leave the word table empty.
        bool emptiesTheCache;
    };
    // The "empty lower" case has a non-empty case-sensitive table yet still fails, because no
    // lower word survives. The NUL case passes an explicit length of 44 so that the embedded '\0'
    // stays in the string.
    const Case cases[] = {
        {"missing", std::nullopt, "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)", false},
        {"empty lower", R"({"lower": {}, "caseSensitive": {"A": ["h"]}})",
         "Processing failed: us_lexicon_cache.json had no entries within the allowed token set", false},
        {"no caseSensitive", R"({"lower": {"a": ["h"]}})", "Processing failed: Failed to load lexicon cache: ", true},
        {"not json", "{\"lower\": ", "Processing failed: Failed to load lexicon cache: ", true},
        {"array root", "[]", "Processing failed: Failed to load lexicon cache: ", true},
        {"lower not object", R"({"lower": [], "caseSensitive": {}})", "Processing failed: Failed to load lexicon cache: ",
         true},
        {"tokens not array", R"({"lower": {"a": "h"}, "caseSensitive": {}})",
         "Processing failed: Failed to load lexicon cache: ", true},
        {"token not text", R"({"lower": {"a": ["h", 3]}, "caseSensitive": {}})",
         "Processing failed: Failed to load lexicon cache: ", true},
        {"invalid UTF-8", "{\"lower\": {\"a\xff\": [\"h\"]}, \"caseSensitive\": {}}",
         "Processing failed: Failed to load lexicon cache: ", true},
        {"NUL", std::string("{\"lower\": {\"a\": [\"h\"]}\0, \"caseSensitive\": {}}", 44),
         "Processing failed: Failed to load lexicon cache: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        testsupport::writeFile(dir / "us_lexicon_cache.json", good);
        LexiconAssetCache cache;
        // The primed load has an empty case-sensitive table, which guarantees that the call under
        // test reads the disk again.
        cache.ensureLoaded(dir, kAllowed);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // A nullopt file leaves the directory present but empty, giving the missing-file error.
        if (c.file) testsupport::writeFile(dir / "us_lexicon_cache.json", *c.file);
        const std::string message = failure(cache, dir);
        // rfind(prefix, 0) == 0 is a starts-with test. For parse failures only the prefix is
        // fixed, because the parser supplies the rest of the message.
        EXPECT_EQ(message.rfind(c.messagePrefix, 0), 0u) << message;
        EXPECT_EQ(cache.lexicons().word.empty(), c.emptiesTheCache);
    }
    // A folder in the file's place cannot be read.
    fs::remove_all(dir);
    // A directory with the file's name makes the path exist but not readable as a file. The result
    // is the generic load failure, not the missing-file message.
    fs::create_directories(dir / "us_lexicon_cache.json");
    LexiconAssetCache cache;
    EXPECT_EQ(failure(cache, dir).rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u);
}
