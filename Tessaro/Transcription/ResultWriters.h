#pragma once
// Saving a finished result as JSON, SubRip or WebVTT in a folder. Failures come back
// as values; nothing is thrown and nothing is logged.
#include <any>
#include <map>
#include <optional>
#include <string>

#include "Platform/Core/Task.h"
#include "Tessaro/Transcription/TranscriptionResult.h"

namespace tessaro {

// The written file's URL ("file://" and the percent-encoded path), or the error.
using WriteOutcome = platform::Outcome<std::string>;
using WriterOptions = std::map<std::string, std::any>;

class ResultWriting {
public:
    virtual ~ResultWriting() = default;
    virtual const std::string& outputDir() const = 0;
    // `name` is the file name without its extension; `options` are not read.
    virtual WriteOutcome write(const TranscriptionResult& result, const std::string& name,
                               const std::optional<WriterOptions>& options = std::nullopt) = 0;
    // Hours, minutes, seconds and milliseconds, each truncated from 32-bit float
    // arithmetic (2.3 s gives "00:02.299"); hours only when asked for or above 0.
    virtual std::string formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) const;

    // One SubRip cue: number, times with hours and ",", text, blank line.
    std::string formatSegment(std::int64_t index, float start, float end, const std::string& text) const;
    // One WebVTT cue: times with "." (hours when needed), text, blank line.
    std::string formatTiming(float start, float end, const std::string& text) const;
};

class WriteJSON : public ResultWriting {
public:
    explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    // Pretty-printed; a number JSON cannot hold (infinite, NaN) is a failure.
    WriteOutcome write(const TranscriptionResult& result, const std::string& name,
                       const std::optional<WriterOptions>& options = std::nullopt) override;

private:
    std::string outputDir_;
};

class WriteSRT : public ResultWriting {
public:
    explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    // One cue per word of a segment with words, else one per segment; numbered from 1
    // across segments; written atomically.
    WriteOutcome write(const TranscriptionResult& result, const std::string& name,
                       const std::optional<WriterOptions>& options = std::nullopt) override;

private:
    std::string outputDir_;
};

class WriteVTT : public ResultWriting {
public:
    explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    // As SubRip without numbers, after the "WEBVTT" header.
    WriteOutcome write(const TranscriptionResult& result, const std::string& name,
                       const std::optional<WriterOptions>& options = std::nullopt) override;

private:
    std::string outputDir_;
};

}  // namespace tessaro
