#pragma once
// Repetition measure of decodings, merging of chunk results and small text helpers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

namespace TextUtilities {
// Uncompressed over compressed bytes of the ids as 4-byte little-endian integers under
// raw DEFLATE (default level); +inf when the compressor fails.
float compressionRatio(const std::vector<int>& tokens);
// The same over the UTF-8 bytes; +inf for an empty text.
float compressionRatio(const std::string& text);
}  // namespace TextUtilities

namespace TranscriptionUtilities {
std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& a, const std::vector<WordTiming>& b);
std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& a, const std::vector<WordTiming>& b);
std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps);
TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);
}  // namespace TranscriptionUtilities

// "<", "|" and ">" removed from both ends.
std::string trimmingSpecialTokenCharacters(const std::string& text);
// Lower case, "-" to space, punctuation removed, runs of spaces collapsed, trimmed.
std::string normalized(const std::string& text);
// True when some segment starts at the given segment's start.
bool containsSegment(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

}  // namespace tessaro
