/*
 * Writes a TranscriptionResult as JSON, SRT or VTT into outputDir_ under name plus extension and
 * returns the file's URL in a WriteOutcome. Each writer runs its work inside attempt, so failures
 * come back as a captured exception rather than propagating. SRT and VTT build cues from word
 * timings where a segment has them and go through a temporary file; JSON is checked for finite
 * numbers and written in place.
 */
#include "Tessaro/Transcription/ResultWriters.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/Net/UrlPath.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

fs::path fileIn(const std::string& folder, const std::string& name, const char* extension) {
    return fs::path(folder) / (name + extension);
}

std::string fileUrl(const fs::path& file) {
    // A relative folder resolves against the current working directory at the time of the call.
    return "file://" + platform::percentEncodePath(fs::absolute(file).lexically_normal().string());
}

// Any exception, including non-std ones, lands in error, and value is then never assigned.
template <class Fn>
WriteOutcome attempt(Fn&& fn) {
    WriteOutcome outcome;
    try {
        outcome.value = fn();
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& file) {
    throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// The mode truncates an existing file. The close result counts as well, since buffered bytes may
// fail to flush there; the handle is closed before either failure throws.
void writePlain(const fs::path& file, const std::string& bytes) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) throwErrno("Cannot write", file);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) throwErrno("Cannot write", file);
}

// Through a temporary file beside the target that replaces it.
void writeAtomically(const fs::path& file, const std::string& bytes) {
    fs::path temporary = file;
    // The process id keeps two processes writing the same target from sharing one temporary.
    temporary += ".tmp-" + std::to_string(::getpid());
    try {
        writePlain(temporary, bytes);
    } catch (...) {
        // The temporary is removed before rethrowing, so a failed write leaves no stray file
        // beside the target.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    std::error_code ec;
    // On POSIX a rename within one directory replaces the target in one step, so readers see the
    // old file or the new one, never a half-written one.
    fs::rename(temporary, file, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw std::system_error(ec, "Cannot replace " + file.string());
    }
}

// nlohmann::json's dump writes NaN and infinities as null, so this recursive walk over arrays and
// objects makes the write fail instead, before any file is opened.
void requireFiniteNumbers(const nlohmann::json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        throw std::invalid_argument("Unable to encode a non-finite number in JSON");
    if (value.is_structured())
        for (const auto& item : value) requireFiniteNumbers(item);
}

// Numbering counts cues, not segments: a segment with two words followed by one without gives cues
// 1, 2 and 3. A present but empty word list falls back to the segment's text.
std::string cues(const ResultWriting& writer, const TranscriptionResult& result, bool numbered) {
    std::string content;
    std::int64_t number = 1;
    auto cue = [&](float start, float end, const std::string& text) {
        content += numbered ? writer.formatSegment(number, start, end, text) : writer.formatTiming(start, end, text);
        ++number;
    };
    for (const auto& segment : result.segments()) {
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words) cue(word.start, word.end, word.word);
        } else {
            cue(segment.start, segment.end, segment.text);
        }
    }
    return content;
}

}  // namespace

// Milliseconds are truncated, and hours are not capped at two digits. Example: 3725.5 s with hours
// forced and a comma gives 01:02:05,500; 65.25 s without hours gives 01:05.250.
std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) const {
    const int hours = static_cast<int>(seconds / 3600.0f);
    const int minutes = static_cast<int>(std::fmod(seconds, 3600.0f) / 60.0f);
    const int wholeSeconds = static_cast<int>(std::fmod(seconds, 60.0f));
    const int milliseconds = static_cast<int>((seconds - std::floor(seconds)) * 1000.0f);
    char buffer[96];
    if (alwaysIncludeHours || hours > 0)
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%s%03d", hours, minutes, wholeSeconds,
                      decimalMarker.c_str(), milliseconds);
    else
        std::snprintf(buffer, sizeof buffer, "%02d:%02d%s%03d", minutes, wholeSeconds, decimalMarker.c_str(),
                      milliseconds);
    return buffer;
}

// SRT cue: index line, timings always with hours and a comma, then the text and a blank line.
std::string ResultWriting::formatSegment(std::int64_t index, float start, float end, const std::string& text) const {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" +
           text + "\n\n";
}

// VTT cue: no index, hours only from one hour on, and a period marker.
std::string ResultWriting::formatTiming(float start, float end, const std::string& text) const {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + text + "\n\n";
}

// The writer options are not read by any of the three writers.
WriteOutcome WriteJSON::write(const TranscriptionResult& result, const std::string& name,
                              const std::optional<WriterOptions>&) {
    return attempt([&] {
        auto document = result.toJson();
        requireFiniteNumbers(document);
        auto file = fileIn(outputDir_, name, ".json");
        writePlain(file, document.dump(2));
        return fileUrl(file);
    });
}

WriteOutcome WriteSRT::write(const TranscriptionResult& result, const std::string& name,
                             const std::optional<WriterOptions>&) {
    return attempt([&] {
        auto file = fileIn(outputDir_, name, ".srt");
        writeAtomically(file, cues(*this, result, true));
        return fileUrl(file);
    });
}

WriteOutcome WriteVTT::write(const TranscriptionResult& result, const std::string& name,
                             const std::optional<WriterOptions>&) {
    return attempt([&] {
        auto file = fileIn(outputDir_, name, ".vtt");
        writeAtomically(file, "WEBVTT\n\n" + cues(*this, result, false));
        return fileUrl(file);
    });
}

}  // namespace tessaro
