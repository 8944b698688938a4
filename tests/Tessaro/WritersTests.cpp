// The JSON, SubRip and WebVTT writers: exact files, cue numbering and times, failures.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Tessaro/Transcription/ResultWriters.h"
#include "tests/Support/TempHome.h"

using namespace tessaro;

namespace {

// Reads the whole file as raw bytes, so line endings are compared exactly.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a segment with only times, text and optional word timings set; by default it has no word
// timings.
TranscriptionSegment segment(float start, float end, std::string text,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::move(words);
    return s;
}

// The result text is always "text", which the JSON round trip checks.
TranscriptionResult result(std::vector<TranscriptionSegment> segments) {
    return TranscriptionResult("text", std::move(segments), "en", TranscriptionTimings{}, std::nullopt);
}

}  // namespace

TEST(ResultWritersTest, FormatsTimesWithTheirTruncation) {
    // Only formatTime is used here, so no file is written under this folder.
    WriteSRT writer("/");
    struct Case {
        float seconds;
        bool hours;
        const char* marker;
        const char* text;
    } cases[] = {
        {2.3f, false, ".", "00:02.299"},     {12.4f, false, ".", "00:12.399"},     {3725.5f, true, ",", "01:02:05,500"},
        {3725.5f, false, ".", "01:02:05.500"}, {61.25f, true, ",", "00:01:01,250"}, {61.25f, false, ".", "01:01.250"},
        {0.0f, true, ",", "00:00:00,000"},
    };
    // Times are cut, not rounded, to milliseconds: 2.3f is stored just under 2.3, so it prints
    // .299. Hours always appear from one hour up, even when not asked for.
    for (const auto& c : cases) EXPECT_EQ(writer.formatTime(c.seconds, c.hours, c.marker), c.text) << c.seconds;
}

TEST(ResultWritersTest, WritesOneSegmentExactly) {
    testsupport::TempHome home;
    auto r = result({segment(0.0f, 2.5f, "T")});
    auto srt = WriteSRT(home.path().string()).write(r, "out");
    auto vtt = WriteVTT(home.path().string()).write(r, "out");
    ASSERT_FALSE(srt.error);
    ASSERT_FALSE(vtt.error);
    // SRT cues carry a number, hours and a comma. WebVTT starts with a header and, under an hour,
    // prints minutes and seconds with a dot.
    EXPECT_EQ(readFile(home.path() / "out.srt"), "1\n00:00:00,000 --> 00:00:02,500\nT\n\n");
    EXPECT_EQ(readFile(home.path() / "out.vtt"), "WEBVTT\n\n00:00.000 --> 00:02.500\nT\n\n");
    EXPECT_EQ(*srt.value, "file://" + (home.path() / "out.srt").string());
}

TEST(ResultWritersTest, WordCuesAreNumberedAcrossSegments) {
    testsupport::TempHome home;
    std::vector<WordTiming> first{{" a", {1}, 0.0f, 0.5f, 1}, {" b", {2}, 0.5f, 1.0f, 1}};
    std::vector<WordTiming> second{{" c", {3}, 1.0f, 1.5f, 1}, {" d", {4}, 1.5f, 2.0f, 1}};
    // Segments with word timings give one cue per word, numbered 1 to 4 across both segments. The
    // segment with an empty word list falls back to one cue for its whole text, numbered 5.
    auto r = result({segment(0, 1, " a b", first), segment(1, 2, " c d", second), segment(2, 3, " e", std::vector<WordTiming>{})});
    ASSERT_FALSE(WriteSRT(home.path().string()).write(r, "w").error);
    auto text = readFile(home.path() / "w.srt");
    EXPECT_EQ(text,
              "1\n00:00:00,000 --> 00:00:00,500\n a\n\n2\n00:00:00,500 --> 00:00:01,000\n b\n\n"
              "3\n00:00:01,000 --> 00:00:01,500\n c\n\n4\n00:00:01,500 --> 00:00:02,000\n d\n\n"
              "5\n00:00:02,000 --> 00:00:03,000\n e\n\n");
    ASSERT_FALSE(WriteVTT(home.path().string()).write(r, "w").error);
    // rfind with position 0 only tests that the file begins with this text.
    EXPECT_EQ(readFile(home.path() / "w.vtt").rfind("WEBVTT\n\n00:00.000 --> 00:00.500\n a\n\n", 0), 0u);
}

TEST(ResultWritersTest, EmptyResultsAndReplacedFiles) {
    testsupport::TempHome home;
    auto empty = result({});
    ASSERT_FALSE(WriteSRT(home.path().string()).write(empty, "e").error);
    ASSERT_FALSE(WriteVTT(home.path().string()).write(empty, "e").error);
    EXPECT_EQ(readFile(home.path() / "e.srt"), "");
    EXPECT_EQ(readFile(home.path() / "e.vtt"), "WEBVTT\n\n");
    // Writing to an existing name replaces the file instead of adding to it.
    ASSERT_FALSE(WriteVTT(home.path().string()).write(result({segment(0, 1, "x")}), "e").error);
    EXPECT_EQ(readFile(home.path() / "e.vtt"), "WEBVTT\n\n00:00.000 --> 00:01.000\nx\n\n");
}

TEST(ResultWritersTest, JsonReadsBackAndRefusesNonFiniteNumbers) {
    testsupport::TempHome home;
    auto seg = segment(0.5f, 2.5f, " Hello", std::vector<WordTiming>{{" Hello", {2425}, 0.5f, 2.5f, 0.9f}});
    seg.tokens = {2425};
    // Tokens, token log probabilities and word timings must all survive the round trip for the
    // segments to compare equal.
    seg.tokenLogProbs = {{{2425, -0.25f}}};
    auto r = result({seg});
    auto written = WriteJSON(home.path().string()).write(r, "r");
    ASSERT_FALSE(written.error);
    auto text = readFile(home.path() / "r.json");
    EXPECT_NE(text.find("\n  "), std::string::npos);  // pretty-printed
    auto back = TranscriptionResult::fromJson(nlohmann::json::parse(text));
    EXPECT_EQ(back->segments(), r.segments());
    EXPECT_EQ(back->text(), "text");

    // A non-finite number makes the JSON write fail, and no file is left behind.
    seg.compressionRatio = std::numeric_limits<float>::infinity();
    auto bad = WriteJSON(home.path().string()).write(result({seg}), "bad");
    EXPECT_TRUE(bad.error);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "bad.json"));
}

TEST(ResultWritersTest, MissingFolderIsAFailure) {
    testsupport::TempHome home;
    auto folder = (home.path() / "missing").string();
    auto r = result({segment(0, 1, "x")});
    EXPECT_TRUE(WriteJSON(folder).write(r, "a").error);
    EXPECT_TRUE(WriteSRT(folder).write(r, "a").error);
    EXPECT_TRUE(WriteVTT(folder).write(r, "a").error);
    // A missing folder makes every writer fail, and none of them creates it.
    EXPECT_FALSE(std::filesystem::exists(folder));
}
