#pragma once
// The one interface through which recorded audio becomes text, the errors every engine
// shares, and the user's engine choice.
//
// Contract of every engine:
// - transcribe() first tests the length: fewer than 4800 samples (0.3 s at 16 kHz)
//   throws audioTooShort whatever the engine's state; then an engine whose models are not
//   loaded throws engineNotReady. It never downloads or loads by itself; errors of the
//   recogniser pass through unchanged.
// - prepare() is idempotent: a ready engine reports 1.0 once and returns. Overlapping
//   calls share one load; on success the last value each caller sees is 1.0; on failure
//   every waiting caller gets the error, the engine stays not ready and the next call
//   starts a new attempt.
// - isReady() turns true only at the end of a successful load and stays true.
// - warmUp() never throws.
// - transcribe() follows the cancellation of the task that awaits it: a cancelled
//   caller's inference stops before its next model call and throws the recogniser's
//   cancellation error (a warm-up's silent inference included).
// Engines serialize their operations on an executor of their own; callers resume on
// their own executor after every call.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Task.h"

namespace platform {
class Defaults;
}

namespace voxelle {

// The shortest recording an engine accepts: 0.3 s at 16 kHz.
inline constexpr std::size_t kMinimumTranscriptionSamples = 4800;

class TranscriptionEngine {
public:
    // Receives fractions from 0 to 1; may be called from any thread.
    using Progress = std::function<void(double)>;

    virtual ~TranscriptionEngine() = default;

    // Short engine name for status texts ("Parakeet", "Whisper"); a constant.
    virtual std::string_view displayName() const = 0;
    // True once the models are loaded in memory and transcribe() can run.
    virtual platform::Task<bool> isReady() = 0;
    // Downloads what is missing, loads the models and reports progress.
    virtual platform::Task<void> prepare(Progress progress) = 0;
    // One whole utterance of 16 kHz mono samples to text.
    virtual platform::Task<std::string> transcribe(std::vector<float> samples) = 0;
    // A best-effort first inference so that the next transcription is fast.
    virtual platform::Task<void> warmUp() = 0;
};

// Gives the engine to use at the moment it is called.
using EngineProvider = std::function<std::shared_ptr<TranscriptionEngine>()>;

class TranscriptionError : public std::runtime_error {
public:
    enum class Kind { audioTooShort, engineNotReady };

    explicit TranscriptionError(Kind kind);

    static TranscriptionError audioTooShort() { return TranscriptionError(Kind::audioTooShort); }
    static TranscriptionError engineNotReady() { return TranscriptionError(Kind::engineNotReady); }

    Kind kind() const { return kind_; }
    bool operator==(const TranscriptionError& o) const { return kind_ == o.kind_; }

    // "The recording was too short to transcribe — speak for at least half a second.",
    // "The speech model isn't loaded yet."
    static std::string_view sentence(Kind kind);

private:
    Kind kind_;
};

// The user's choice of engine, stored under "transcriptionEngine" as the raw value.
enum class TranscriptionEngineKind { parakeet, whisper };

inline constexpr std::array<TranscriptionEngineKind, 2> allTranscriptionEngineKinds{TranscriptionEngineKind::parakeet,
                                                                                    TranscriptionEngineKind::whisper};

inline constexpr const char* kTranscriptionEngineKey = "transcriptionEngine";

// "parakeet", "whisper".
constexpr std::string_view toRaw(TranscriptionEngineKind kind) {
    return kind == TranscriptionEngineKind::whisper ? "whisper" : "parakeet";
}
constexpr std::optional<TranscriptionEngineKind> transcriptionEngineKindFromRaw(std::string_view raw) {
    for (auto k : allTranscriptionEngineKinds)
        if (toRaw(k) == raw) return k;
    return std::nullopt;
}
// "Parakeet by NVIDIA", "Whisper by OpenAI (experimental)".
constexpr std::string_view title(TranscriptionEngineKind kind) {
    return kind == TranscriptionEngineKind::whisper ? "Whisper by OpenAI (experimental)" : "Parakeet by NVIDIA";
}

// The one rule for reading the choice: only the exact stored text "whisper" selects
// Whisper; any other text, an unreadable value and an absent key select Parakeet. Read
// afresh on every call.
TranscriptionEngineKind currentTranscriptionEngineKind(const platform::Defaults& defaults);

}  // namespace voxelle
