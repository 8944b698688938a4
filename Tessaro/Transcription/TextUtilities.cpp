/*
 * Measures how much a token list or a text repeats, as its raw DEFLATE compression ratio, and
 * merges, compares, shifts and prints transcribed chunks and their segments. Both compressionRatio
 * overloads turn their input into bytes for ratio, which gives +inf and a debug line when
 * deflatedSize fails. mergeTranscriptionResults builds one new result from several chunk results.
 * The prefix and suffix helpers compare word lists through normalized, so case, hyphens,
 * punctuation and extra spaces do not break a match.
 */
#include "Tessaro/Transcription/TextUtilities.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Keelward/Hub/Logging.h"

namespace tessaro {

namespace {

// Raw DEFLATE at the default level; none when zlib refuses.
std::optional<std::size_t> deflatedSize(const unsigned char* data, std::size_t size) {
    // A window-bits value of -15 selects raw DEFLATE with no header or checksum, so only the
    // compressed data itself is counted.
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // The buffer is deflateBound plus a margin, so one Z_FINISH call can end the stream; anything
    // short of Z_STREAM_END counts as a failure.
    std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(size)) + 16);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    std::size_t written = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return std::nullopt;
    return written;
}

float ratio(const unsigned char* data, std::size_t size) {
    auto compressed = deflatedSize(data, size);
    // A zero size would make the division below infinite anyway; both cases give +inf with one
    // debug line.
    if (!compressed || *compressed == 0) {
        keelward::Logging::debug("Compression error: " + std::string("The data could not be compressed."));
        return std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(size) / static_cast<float>(*compressed);
}

std::string format2(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

}  // namespace

float TextUtilities::compressionRatio(const std::vector<int>& tokens) {
    // Each id becomes the 4 little-endian bytes of its 32-bit two's-complement form: 258 gives 02
    // 01 00 00.
    std::vector<unsigned char> bytes(tokens.size() * 4);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(tokens[i]));
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    return ratio(bytes.data(), bytes.size());
}

float TextUtilities::compressionRatio(const std::string& text) {
    // Empty text returns +inf without calling the compressor.
    if (text.empty()) return std::numeric_limits<float>::infinity();
    return ratio(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
    // Null entries are dropped for segments, language and timings, but the text loop below still
    // walks the full list.
    std::vector<std::shared_ptr<TranscriptionResult>> present;
    for (const auto& r : results)
        if (r) present.push_back(r);
    std::string text;
    // Confirmed words are joined with no separator. Otherwise chunk texts are joined by single
    // spaces, and a null chunk still adds its space, so [A, null, B] gives "A  B".
    if (confirmedWords) {
        for (const auto& w : *confirmedWords) text += w.word;
    } else {
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i) text += " ";
            if (results[i]) text += results[i]->text();
        }
    }
    std::vector<TranscriptionSegment> segments;
    for (const auto& r : present)
        for (auto s : r->segments()) {
            // Ids are renumbered 0, 1, 2 and so on across all chunks in order, so ids from
            // different chunks never collide.
            s.id = static_cast<std::int64_t>(segments.size());
            segments.push_back(std::move(s));
        }
    // With no result present, the language is "en" and the timings are defaults with start,
    // first-token time and audio seconds set to 0.
    std::string language = present.empty() ? "en" : present.front()->language();
    TranscriptionTimings t;
    if (present.empty()) {
        t = TranscriptionTimings{};
        t.pipelineStart = 0;
        t.firstTokenTime = 0;
        t.inputAudioSeconds = 0;
    } else {
        std::vector<TranscriptionTimings> all;
        for (const auto& r : present) all.push_back(r->timings());
        // Starts come from the first chunk and are lowered by min below; inputAudioSeconds starts
        // at 0 rather than its 0.001 default, so the sum is exact.
        t.pipelineStart = all[0].pipelineStart;
        t.firstTokenTime = all[0].firstTokenTime;
        t.inputAudioSeconds = 0;
        double sumFull = 0, maxEnd = -std::numeric_limits<double>::infinity(),
               maxStart = -std::numeric_limits<double>::infinity();
        (void)maxStart;
        for (const auto& a : all) {
            t.pipelineStart = std::min(t.pipelineStart, a.pipelineStart);
            t.firstTokenTime = std::min(t.firstTokenTime, a.firstTokenTime);
            // Load times take the largest chunk's value, while every field listed in SUM is added
            // up.
            t.modelLoading = std::max(t.modelLoading, a.modelLoading);
            t.prewarmLoadTime = std::max(t.prewarmLoadTime, a.prewarmLoadTime);
            t.encoderLoadTime = std::max(t.encoderLoadTime, a.encoderLoadTime);
            t.decoderLoadTime = std::max(t.decoderLoadTime, a.decoderLoadTime);
            t.tokenizerLoadTime = std::max(t.tokenizerLoadTime, a.tokenizerLoadTime);
#define SUM(name) t.name += a.name;
            SUM(inputAudioSeconds) SUM(audioLoading) SUM(audioProcessing) SUM(logmels) SUM(encoding) SUM(decodingInit)
            SUM(decodingLoop) SUM(decodingPredictions) SUM(decodingFiltering) SUM(decodingSampling)
            SUM(decodingFallback) SUM(decodingWindowing) SUM(decodingKvCaching) SUM(decodingWordTimestamps)
            SUM(decodingNonPrediction) SUM(totalAudioProcessingRuns) SUM(totalLogmelRuns) SUM(totalEncodingRuns)
            SUM(totalDecodingLoops) SUM(totalKVUpdateRuns) SUM(totalTimestampAlignmentRuns)
            SUM(totalDecodingFallbacks) SUM(totalDecodingWindows)
#undef SUM
            sumFull += a.fullPipeline;
            // Example: chunks starting at 10 and 12 that each run 5 s give sumFull 10 and maxEnd
            // 17, so fullPipeline is min(10, 17 - 10) = 7.
            maxEnd = std::max(maxEnd, a.pipelineStart + a.fullPipeline);
        }
        // The latest end (start + duration) less the earliest start.
        t.fullPipeline = std::min(sumFull, maxEnd - t.pipelineStart);
    }
    return std::make_shared<TranscriptionResult>(text, segments, language, t, std::nullopt);
}

std::vector<WordTiming> TranscriptionUtilities::findLongestCommonPrefix(const std::vector<WordTiming>& a,
                                                                        const std::vector<WordTiming>& b) {
    std::vector<WordTiming> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Words match after normalized, so "Hello," equals "hello"; the kept entries come from b,
        // with b's timings.
        if (normalized(a[i].word) != normalized(b[i].word)) break;
        out.push_back(b[i]);
    }
    return out;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestDifferentSuffix(const std::vector<WordTiming>& a,
                                                                           const std::vector<WordTiming>& b) {
    // Example: a = ["Hello", " world"] and b = ["hello,", " World", " again"] share 2 words,
    // leaving [" again"].
    auto n = findLongestCommonPrefix(a, b).size();
    return std::vector<WordTiming>(b.begin() + static_cast<std::ptrdiff_t>(n), b.end());
}

std::vector<std::string> TranscriptionUtilities::formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                                bool withTimestamps) {
    std::vector<std::string> out;
    for (const auto& s : segments)
        out.push_back(withTimestamps ? "[" + format2(s.start) + " --> " + format2(s.end) + "] " + s.text : s.text);
    return out;
}

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
    TranscriptionSegment s = segment;
    // seek advances in samples at 16000 per second, truncated toward zero: a seekTime of 2.5 adds
    // 40000.
    s.seek += static_cast<std::int64_t>(seekTime * 16000.0f);
    s.start += seekTime;
    s.end += seekTime;
    if (s.words)
        for (auto& w : *s.words) {
            w.start += seekTime;
            w.end += seekTime;
        }
    return s;
}

std::string trimmingSpecialTokenCharacters(const std::string& text) {
    // Only the ends are trimmed: "<|endoftext|>" gives "endoftext", and a string made only of
    // these characters gives "".
    auto special = [](char c) { return c == '<' || c == '|' || c == '>'; };
    std::size_t b = 0, e = text.size();
    while (b < e && special(text[b])) ++b;
    while (e > b && special(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string normalized(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    // The hyphen becomes a space before punctuation is removed, so "well-known" becomes "well
    // known" rather than "wellknown".
    u.findAndReplace("-", " ");
    icu::UnicodeString kept;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (!u_ispunct(c)) kept.append(c);
        i += U16_LENGTH(c);
    }
    icu::UnicodeString collapsed;
    bool lastSpace = false;
    // Only runs of U+0020 collapse; tabs and other whitespace are removed only at the ends.
    // Example: "  Well-known, sir!" gives "well known sir".
    for (int32_t i = 0; i < kept.length(); ++i) {
        char16_t c = kept.charAt(i);
        if (c == u' ') {
            if (!lastSpace) collapsed.append(c);
            lastSpace = true;
        } else {
            collapsed.append(c);
            lastSpace = false;
        }
    }
    int32_t b = 0, e = collapsed.length();
    while (b < e && u_isUWhiteSpace(collapsed.char32At(b))) b += U16_LENGTH(collapsed.char32At(b));
    while (e > b && u_isUWhiteSpace(collapsed.char32At(e - 1))) --e;
    std::string out;
    collapsed.tempSubStringBetween(b, e).toUTF8String(out);
    return out;
}

bool containsSegment(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
    // Segments match on exact float equality of start alone; text and end are not compared.
    return std::any_of(segments.begin(), segments.end(), [&](const auto& s) { return s.start == segment.start; });
}

}  // namespace tessaro
