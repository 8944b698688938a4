/*
 * Factories for each error kind: each prefixes a fixed phrase to the detail to form what(), and
 * keeps the bare detail and the kind alongside for callers that branch on them.
 */
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"

namespace sonorin {

// The description goes to runtime_error, so what() and errorDescription() both return it, while
// the detail is moved into its own field.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string detail,
                                                 const std::string& description)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& detail) {
    return {Kind::modelNotLoaded, detail, "Model not loaded: " + detail};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& detail) {
    return {Kind::invalidConfiguration, detail, "Invalid configuration: " + detail};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& detail) {
    return {Kind::invalidBatchSize, detail, "Invalid batch size: " + detail};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& detail) {
    return {Kind::processingFailed, detail, "Processing failed: " + detail};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& detail) {
    return {Kind::exportFailed, detail, "Failed to export data: " + detail};
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    // The only factory without a detail; its description is a fixed sentence.
    return {Kind::noSpeechDetected, "", "No speech detected in audio"};
}

}  // namespace sonorin
