#pragma once
// The error of the chunked diarizer; the toolkit's aligned-array routines throw two of
// its cases, so it lives with them.
#include <stdexcept>
#include <string>

namespace sonorin {

class DiarizerError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // "Processing failed: " + text.
    static DiarizerError processingFailed(std::string text);
    // The cases without payload (any Kind but processingFailed).
    explicit DiarizerError(Kind kind);

    Kind kind() const { return kind_; }
    // The text of processingFailed; empty otherwise.
    const std::string& text() const { return text_; }

    static std::string sentence(Kind kind);

private:
    DiarizerError(Kind kind, std::string what, std::string text);
    Kind kind_;
    std::string text_;
};

}  // namespace sonorin
