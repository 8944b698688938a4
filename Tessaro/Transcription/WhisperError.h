#pragma once
// The recogniser's one error type: a kind and the whole sentence of the failure, and
// the named intervals that mark the pipeline's stages.
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Log/Log.h"

namespace tessaro {

class WhisperError : public std::runtime_error {
public:
    enum class Kind {
        tokenizerUnavailable,
        modelsUnavailable,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Kind kind, std::string message) : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

    static WhisperError tokenizerUnavailable(std::string m = "Tokenizer is unavailable") {
        return {Kind::tokenizerUnavailable, std::move(m)};
    }
    static WhisperError modelsUnavailable(std::string m = "Models are unavailable") {
        return {Kind::modelsUnavailable, std::move(m)};
    }
    static WhisperError audioProcessingFailed(std::string m) { return {Kind::audioProcessingFailed, std::move(m)}; }
    static WhisperError decodingLogitsFailed(std::string m) { return {Kind::decodingLogitsFailed, std::move(m)}; }
    static WhisperError segmentingFailed(std::string m) { return {Kind::segmentingFailed, std::move(m)}; }
    static WhisperError loadAudioFailed(std::string m) { return {Kind::loadAudioFailed, std::move(m)}; }
    static WhisperError prepareDecoderInputsFailed(std::string m) {
        return {Kind::prepareDecoderInputsFailed, std::move(m)};
    }
    static WhisperError transcriptionFailed(std::string m) { return {Kind::transcriptionFailed, std::move(m)}; }
    static WhisperError decodingFailed(std::string m) { return {Kind::decodingFailed, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The message; every read also writes it to the log at error level.
    std::string description() const;

    friend bool operator==(const WhisperError& a, const WhisperError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    Kind kind_;
    std::string message_;
};

// The error of work whose task was cancelled.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// The process-wide signposters of the pipeline's stages (subsystem "com.quorvel.tessaro").
namespace Signposts {
const platform::Signposter& transcribeTask();    // "TranscribeTask": "TranscribeAudio", "Decode"
const platform::Signposter& audioEncoding();     // "AudioEncoding": "EncodeAudio"
const platform::Signposter& featureExtractor();  // "FeatureExtractor": "ExtractAudioFeatures"
}  // namespace Signposts

}  // namespace tessaro
