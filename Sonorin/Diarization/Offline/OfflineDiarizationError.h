#pragma once
// The error of every stage of the offline diarizer; what() is the full description.
#include <stdexcept>
#include <string>

namespace sonorin {

class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(const std::string& detail);
    static OfflineDiarizationError invalidConfiguration(const std::string& detail);
    static OfflineDiarizationError invalidBatchSize(const std::string& detail);
    static OfflineDiarizationError processingFailed(const std::string& detail);
    static OfflineDiarizationError exportFailed(const std::string& detail);
    static OfflineDiarizationError noSpeechDetected();

    Kind kind() const { return kind_; }
    // The payload of the case; empty for noSpeechDetected.
    const std::string& detail() const { return detail_; }
    const char* errorDescription() const { return what(); }

private:
    OfflineDiarizationError(Kind kind, std::string detail, const std::string& description);

    Kind kind_;
    std::string detail_;
};

}  // namespace sonorin
