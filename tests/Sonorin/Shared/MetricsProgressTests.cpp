/*
 * Unit tests pin the text of ASR performance summaries, the life cycle of a ProgressEmitter
 * session and its ProgressStream, grapheme-aware edit distance, SystemInfo's host description and
 * memory formatting, the language table, and TokenLanguageFilter's script checks and top-k choice.
 * The progress tests follow a required order of calls: ensureSession opens a stream seeded with
 * 0.0, report feeds it, and finishSession or failSession closes it, after which ensureSession
 * starts a new one. Each test builds its own objects, except SystemInfo's once-per-process log
 * state, which the whole test binary shares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Platform/Log/Log.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/Language.h"
#include "Sonorin/Shared/ProgressEmitter.h"
#include "Sonorin/Shared/StringUtils.h"
#include "Sonorin/Shared/SystemInfo.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"

namespace {

using namespace sonorin;

// Collects the values queued so far. tryNext returns nothing as soon as the queue is empty, even
// while the session is still open, so this never waits for the end.
std::vector<double> drain(ProgressStream s) {
    std::vector<double> out;
    while (auto v = s.tryNext()) out.push_back(*v);
    return out;
}

TEST(PerformanceMetricsTest, SummaryLines) {
    // In order, these fields give a preprocessor time of 1.25 s, encoder 0.5 s, decoder 0.25 s and
    // total 0.8 s. RTFx 18.75 prints with one decimal as 18.8x, peak memory 512 prints as 512.0
    // MB, and a missing GPU utilization prints as N/A.
    ASRPerformanceMetrics m{1.25, 0.5, 0.25, 0.8, 18.75f, 512, std::nullopt};
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 1.250s\n- Encoder: 0.500s\n- Decoder: 0.250s\n- Total: 0.800s\n"
              "- RTFx: 18.8x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    // Once it has a value, the GPU line changes from N/A to a percentage with one decimal, so
    // 37.25 appears as 37.2%.
    m.gpuUtilization = 37.25f;
    EXPECT_NE(m.summary().find("- GPU Utilization: 37.2%"), std::string::npos) << m.summary();
}

TEST(ProgressEmitterTest, StreamStartsAtZeroClampsAndEndsWithOne) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // before a session: nothing
    ProgressStream s = emitter.ensureSession();
    EXPECT_TRUE(emitter.isActive());
    emitter.report(0.4);
    emitter.report(1.7);
    emitter.report(-2);
    emitter.finishSession();
    emitter.finishSession();  // twice: 1.0 once
    EXPECT_EQ(drain(s), (std::vector<double>{0.0, 0.4, 1.0, 0.0, 1.0}));
    // After the end, the stream reports ended and next returns nullopt instead of waiting.
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.next(), std::nullopt);
    EXPECT_FALSE(emitter.isActive());
}

// Calling ensureSession during an open session returns a handle onto the same queue, so a value
// taken through one handle is gone for the other.
TEST(ProgressEmitterTest, EnsureSessionReturnsTheOpenStreamAndANewOneAfterTheEnd) {
    ProgressEmitter emitter;
    ProgressStream a = emitter.ensureSession();
    ProgressStream b = emitter.ensureSession();
    emitter.report(0.5);
    EXPECT_EQ(drain(a), (std::vector<double>{0.0, 0.5}));  // b reads the same stream
    EXPECT_EQ(drain(b), std::vector<double>{});
    emitter.finishSession();
    // After finishSession, ensureSession opens a fresh stream, and that stream is seeded with 0.0
    // again.
    ProgressStream c = emitter.ensureSession();
    EXPECT_EQ(drain(c), (std::vector<double>{0.0}));
}

// Queued values are still delivered in order, and only then does next rethrow the stored ASRError.
TEST(ProgressEmitterTest, FailureEndsTheStreamWithTheErrorAfterItsValues) {
    ProgressEmitter emitter;
    ProgressStream s = emitter.ensureSession();
    emitter.report(0.25);
    emitter.failSession(std::make_exception_ptr(ASRError::processingFailed("x")));
    EXPECT_EQ(s.next(), 0.0);
    EXPECT_EQ(s.next(), 0.25);
    EXPECT_THROW(s.next(), ASRError);
    EXPECT_FALSE(emitter.isActive());
    emitter.report(0.5);  // inactive: ignored
}

// next waits for a value or for the end. Because of that, a consumer running at the same time as
// report still receives every value in order, ending with the 1.0 from finishSession.
TEST(ProgressEmitterTest, ConsumerOnAnotherThreadSeesEveryValue) {
    ProgressEmitter emitter;
    ProgressStream s = emitter.ensureSession();
    std::vector<double> seen;
    std::thread consumer([&] {
        while (auto v = s.next()) seen.push_back(*v);
    });
    for (int i = 1; i <= 4; ++i) emitter.report(i / 10.0);
    emitter.finishSession();
    consumer.join();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.1, 0.2, 0.3, 0.4, 1.0}));
}

// Distance is counted in user-perceived characters. "flaw" to "lawn" is one deletion plus one
// insertion, so 2, and an empty side costs the full length of the other side.
TEST(StringUtilsTest, EditDistanceCountsCharactersAsPeopleSeeThem) {
    EXPECT_EQ(StringUtils::levenshteinDistance("flaw", "lawn"), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance("", "abc"), 3);
    EXPECT_EQ(StringUtils::levenshteinDistance("abc", ""), 3);
    EXPECT_EQ(StringUtils::levenshteinDistance("abc", "abc"), 0);
    // "é" as e + combining accent is one character; so is a flag of two regional indicators.
    EXPECT_EQ(StringUtils::levenshteinDistance("cafe\u0301", "cafe"), 1);
    EXPECT_EQ(StringUtils::levenshteinDistance("\U0001F1E9\U0001F1EA", "x"), 1);
    // The same function also takes integer sequences: removing the 2 gives a distance of 1.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

// Values vary by host, so only the labels, their order, the "Linux " prefix and rosetta=false are
// checked.
TEST(SystemInfoTest, SummaryHasTheLineLayout) {
    const std::string s = SystemInfo::summary();
    EXPECT_EQ(s.rfind("Linux ", 0), 0u) << s;
    for (const char* part : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta=false"})
        EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
    EXPECT_LT(s.find(", arch="), s.find(", chip="));
    EXPECT_LT(s.find(", cores="), s.find(", mem="));
}

TEST(SystemInfoTest, MemoryStyleAndCpuModel) {
    // Units step by 1024 and trailing zeros are dropped. 1536 KiB shows as 1.5 MB and 16 GiB as 16
    // GB. 15 GiB plus 554 MiB is 15.541 GB, which shows as 15.54 GB.
    EXPECT_EQ(SystemInfo::formatMemory(512), "512 bytes");
    EXPECT_EQ(SystemInfo::formatMemory(3 * 1024), "3 KB");
    EXPECT_EQ(SystemInfo::formatMemory(1536 * 1024), "1.5 MB");
    EXPECT_EQ(SystemInfo::formatMemory(16ULL << 30), "16 GB");
    EXPECT_EQ(SystemInfo::formatMemory((15ULL << 30) + (554ULL << 20)), "15.54 GB");
    // cpuModel reads key : value lines with any spacing around the colon. It takes the model name
    // entry, or else the Hardware entry; text with neither gives nullopt.
    EXPECT_EQ(SystemInfo::cpuModel("processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\n"), "Example CPU @ 3.0GHz");
    EXPECT_EQ(SystemInfo::cpuModel("processor : 0\nHardware : BCM2835\n"), "BCM2835");
    EXPECT_EQ(SystemInfo::cpuModel("processor : 0\n"), std::nullopt);
    // Both figures come from the running process, so the check only asks that they are present and
    // that peak is at least current.
    auto rss = SystemInfo::currentResidentMemoryBytes();
    auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(rss && peak);
    EXPECT_GT(*rss, 0u);
    EXPECT_GE(*peak, *rss);
}

TEST(SystemInfoTest, HostIsDescribedOncePerProcess) {
    auto sink = sonorintest::freshLog();
    AppLogger logger("SystemInfoTest");
    SystemInfo::logOnce(logger);
    SystemInfo::logOnce(logger);
    const auto messages = sink->messages("SystemInfoTest");
    // The first call of the process may have happened in another test already.
    ASSERT_LE(messages.size(), 1u);
    if (!messages.empty()) {
        EXPECT_EQ(messages[0], "Host environment: " + SystemInfo::summary());
    }
    // Whichever test logged first, the shared reporter's first-log claim has already been taken.
    EXPECT_FALSE(SystemInfoReporter::shared().claimFirstLog());
}

// There are 28 languages in a fixed order. Indexes 0 to 21 are Latin script, with bosnian at 21;
// the five listed are Cyrillic; greek comes last. Raw codes are matched with case, so "EN" is
// rejected.
TEST(LanguageTest, CodesScriptsAndOrder) {
    EXPECT_EQ(allLanguages().size(), 28u);
    EXPECT_EQ(allLanguages().front(), Language::english);
    EXPECT_EQ(allLanguages()[21], Language::bosnian);
    EXPECT_EQ(allLanguages().back(), Language::greek);
    EXPECT_EQ(toRaw(Language::greek), "el");
    EXPECT_EQ(languageFromRaw("uk"), Language::ukrainian);
    EXPECT_EQ(languageFromRaw("EN"), std::nullopt);
    EXPECT_EQ(languageFromRaw("xx"), std::nullopt);
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(script(allLanguages()[i]), Script::latin);
    for (auto l : {Language::russian, Language::ukrainian, Language::belarusian, Language::bulgarian, Language::serbian})
        EXPECT_EQ(script(l), Script::cyrillic);
    EXPECT_EQ(script(Language::greek), Script::greek);
}

// Empty text passes for any script. Digits, spaces and punctuation may appear next to letters of
// the script, but a control character or bytes that are not valid UTF-8 make the check fail.
TEST(TokenLanguageFilterTest, ScriptSets) {
    using TokenLanguageFilter::matches;
    EXPECT_TRUE(matches("", Script::cyrillic));
    EXPECT_TRUE(matches("hello, 42!", Script::latin));
    EXPECT_TRUE(matches("\u00e9t\u00e9 \u1e9e", Script::latin));
    EXPECT_FALSE(matches("\u043f\u0440\u0438", Script::latin));
    EXPECT_TRUE(matches("\u043f\u0440\u0438 42.", Script::cyrillic));
    EXPECT_FALSE(matches("hi", Script::cyrillic));
    EXPECT_TRUE(matches("\u03b1\u03b2 1", Script::greek));
    EXPECT_FALSE(matches("a", Script::greek));
    EXPECT_FALSE(matches("\t", Script::latin));  // control characters everywhere
    EXPECT_FALSE(matches("\xff", Script::latin));  // not UTF-8
}

TEST(TokenLanguageFilterTest, PicksTheBestCandidateOfThePreferredScript) {
    const std::unordered_map<int, std::string> vocab = {
        {10, "\u2581hello"}, {11, "\u2581\u043f\u0440\u0438\u0432\u0435\u0442"}, {12, "\u2581"}, {13, "x"}};
    // With logits 5 and 4, only id 11 has the Cyrillic script. Its probability is still e^4 / (e^5
    // + e^4) = 1 / (1 + e), about 0.269.
    auto cyr = TokenLanguageFilter::filterTopK({10, 11}, {5, 4}, vocab, Script::cyrillic);
    ASSERT_TRUE(cyr);
    EXPECT_EQ(cyr->tokenId, 11);
    // Softmax over both logits, although only one was kept.
    EXPECT_NEAR(cyr->probability, 1.0 / (1.0 + std::exp(1.0)), 1e-6);
    auto lat = TokenLanguageFilter::filterTopK({10, 11}, {5, 4}, vocab, Script::latin);
    ASSERT_TRUE(lat);
    EXPECT_EQ(lat->tokenId, 10);

    // The bare word mark is never refused; a missing id is skipped.
    auto mark = TokenLanguageFilter::filterTopK({99, 12}, {9, 1}, vocab, Script::greek);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->tokenId, 12);

    // Only the first min(ids, logits) positions count; equal logits: the first wins.
    auto tie = TokenLanguageFilter::filterTopK({13, 10, 11}, {2.0f, 2.0f}, vocab, Script::latin);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->tokenId, 13);
    // Two equal logits give 0.5 each. Id 11, which lies past the two logits, is never considered.
    EXPECT_FLOAT_EQ(tie->probability, 0.5f);

    // With no candidates, or none in the wanted script, the result is empty; there is no fallback
    // to another script.
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocab, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({11}, {1}, vocab, Script::latin));
    // With a single infinite logit the choice still succeeds, and the expected probability is 0.0.
    auto inf = TokenLanguageFilter::filterTopK({10}, {std::numeric_limits<float>::infinity()}, vocab, Script::latin);
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->probability, 0.0f);
}

}  // namespace
