/*
 * Checks TextNormalizer in three settings: with no native library in the process, with a library
 * that exports every function, and with one that exports only the required ones. With no library,
 * every call returns its input unchanged and the rule calls do nothing. With a library, the output
 * markers N(...), S(...) and M7(...) show which library function handled the text. The static
 * ambiguous-word filter runs before sentence normalization. When the text holds a word such as
 * "dot", "Period" or "PERCENT", the filter collapses runs of spaces and trims the ends; otherwise
 * it returns the text untouched.
 */
#include "Sonorin/Shared/TextNormalizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

using sonorin::ASRPerformanceMetrics;
using sonorin::ASRResult;
using sonorin::TextNormalizer;
using sonorin::TokenTiming;

// Loads a stand-in library into the global symbol scope while it lives.
class LoadedLibrary {
public:
    // RTLD_GLOBAL puts the library's symbols into the process-wide scope, and each test constructs
    // its TextNormalizer only after this. RTLD_NOW resolves every symbol at open, so a library
    // that cannot be resolved fails here and dlerror explains why.
    explicit LoadedLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_GLOBAL)) {}
    // handle_ is null after a failed dlopen, so only a handle that actually opened is closed.
    ~LoadedLibrary() {
        if (handle_) dlclose(handle_);
    }
    bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_;
};

// Every field but the text is fixed, so two calls with the same text compare equal; the tests use
// this to check that a result passes through unchanged.
ASRResult sample(std::string text) {
    return ASRResult{std::move(text), 0.9f, 1.0, 0.1, std::vector<TokenTiming>{{"a", 1, 0, 0.1, 1}},
                     ASRPerformanceMetrics{}, std::nullopt, std::nullopt};
}

TEST(TextNormalizerTest, WithoutTheLibraryEverythingIsUnchanged) {
    TextNormalizer n;
    EXPECT_FALSE(n.isNativeAvailable());
    // Without a library, even the double spaces survive, because no filtering happens.
    EXPECT_EQ(n.normalize("twenty  one"), "twenty  one");
    EXPECT_EQ(n.normalizeSentence("a  period  b"), "a  period  b");
    // The overload with a count also returns its input untouched.
    EXPECT_EQ(n.normalizeSentence("x", 4), "x");
    EXPECT_EQ(n.normalize(sample("one")), sample("one"));
    EXPECT_EQ(n.version(), std::nullopt);
    EXPECT_EQ(n.ruleCount(), 0);
    // The rule calls have no effect here: removal reports false, and adding and clearing must
    // simply not throw.
    EXPECT_FALSE(n.removeRule("x"));
    n.addRule("a", "b");
    n.clearRules();
}

TEST(TextNormalizerTest, WithTheFullLibrary) {
    LoadedLibrary lib(SONORIN_TEST_NEMO_FULL);
    ASSERT_TRUE(lib.loaded()) << dlerror();
    TextNormalizer n;
    ASSERT_TRUE(n.isNativeAvailable());
    EXPECT_EQ(n.version(), "test-1.0");
    EXPECT_EQ(n.normalize("a   b"), "N(a   b)");  // never collapses spaces
    EXPECT_EQ(n.normalizeSentence("a   b"), "S(a   b)");
    // "Period" counts as an ambiguous word regardless of case, so the spaces are collapsed before
    // the sentence function sees the text.
    EXPECT_EQ(n.normalizeSentence("a  Period   b"), "S(a Period b)");
    EXPECT_EQ(n.normalizeSentence("a  period.  b"), "S(a  period.  b)");  // "period." is no ambiguous word
    // The count is passed through to the library's own function, which shows up as the number in
    // the M7 marker.
    EXPECT_EQ(n.normalizeSentence("x  y", 7), "M7(x  y)");
    // A null result gives the filtered text.
    EXPECT_EQ(n.normalizeSentence("null"), "null");
    n.addRule("gee", "G");
    n.addRule("bee", "B");
    EXPECT_EQ(n.ruleCount(), 2);
    // Removing an existing rule reports true; once the rules are cleared, the same removal reports
    // false.
    EXPECT_TRUE(n.removeRule("gee"));
    n.clearRules();
    EXPECT_EQ(n.ruleCount(), 0);
    EXPECT_FALSE(n.removeRule("gee"));

    // Normalizing a whole result replaces its text with the sentence-normalized form (S marker),
    // clears the performance metrics and leaves the token timings as they were.
    ASRResult changed = n.normalize(sample("one"));
    EXPECT_EQ(changed.text, "S(one)");
    EXPECT_FALSE(changed.performanceMetrics);
    EXPECT_EQ(changed.tokenTimings, sample("one").tokenTimings);
}

TEST(TextNormalizerTest, WithOnlyTheRequiredFunctions) {
    LoadedLibrary lib(SONORIN_TEST_NEMO_MINIMAL);
    ASSERT_TRUE(lib.loaded()) << dlerror();
    TextNormalizer n;
    ASSERT_TRUE(n.isNativeAvailable());
    EXPECT_EQ(n.version(), std::nullopt);  // the library returns null
    // With no sentence function in the library, the filtered text goes to the plain normalize
    // function instead, hence the N marker.
    EXPECT_EQ(n.normalizeSentence("a  PERCENT  b"), "N(a PERCENT b)");
    // The count is dropped when the library lacks the counted variant, and the text goes through
    // the plain function.
    EXPECT_EQ(n.normalizeSentence("a  b", 3), "N(a  b)");
    EXPECT_EQ(n.normalizeSentence("null"), "null");
    EXPECT_EQ(n.ruleCount(), 0);
    EXPECT_FALSE(n.removeRule("x"));
}

TEST(TextNormalizerTest, AmbiguousWordFilter) {
    // The filter is static and needs no library. "dot" triggers collapsing and trimming, while
    // "to" and "HASH" leave the text byte for byte.
    EXPECT_EQ(TextNormalizer::filterAmbiguousWords("  go   dot  com "), "go dot com");
    EXPECT_EQ(TextNormalizer::filterAmbiguousWords("  go   to  town "), "  go   to  town ");
    EXPECT_EQ(TextNormalizer::filterAmbiguousWords("HASH tag"), "HASH tag");
}

}  // namespace
