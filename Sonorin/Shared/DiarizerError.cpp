/*
 * Builds the diarizer's errors: each Kind maps to a fixed sentence that becomes what(), while
 * processingFailed joins caller text to its prefix and also keeps that text apart for text().
 */
#include "Sonorin/Shared/DiarizerError.h"

namespace sonorin {

std::string DiarizerError::sentence(Kind kind) {
    switch (kind) {
        case Kind::processingFailed: return "Processing failed: ";
        case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed: return "Failed to download required models.";
        case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only for a value outside the listed enumerators, which then gets an empty sentence.
    return {};
}

DiarizerError::DiarizerError(Kind kind, std::string what, std::string text)
    : std::runtime_error(std::move(what)), kind_(kind), text_(std::move(text)) {}

// Payload is empty here, so processingFailed built this way reads just its bare prefix.
DiarizerError::DiarizerError(Kind kind) : DiarizerError(kind, sentence(kind), {}) {}

DiarizerError DiarizerError::processingFailed(std::string text) {
    // E.g. "timeout" gives what() "Processing failed: timeout" and text() "timeout".
    return DiarizerError(Kind::processingFailed, "Processing failed: " + text, text);
}

}  // namespace sonorin
