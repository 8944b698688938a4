/*
 * Builds the transcription errors, each with a fixed sentence for its kind as the message, and
 * reads from the defaults store which engine the user chose.
 */
#include "Voxelle/Core/TranscriptionEngine.h"

#include <variant>

#include "Platform/Defaults/Defaults.h"

namespace voxelle {

// what() returns the same sentence as sentence(kind).
TranscriptionError::TranscriptionError(Kind kind) : std::runtime_error(std::string(sentence(kind))), kind_(kind) {}

std::string_view TranscriptionError::sentence(Kind kind) {
    switch (kind) {
        case Kind::audioTooShort:
            return "The recording was too short to transcribe \u2014 speak for at least half a second.";
        case Kind::engineNotReady:
            return "The speech model isn't loaded yet.";
    }
    // Reached only for a value outside the two kinds.
    return "The speech model isn't loaded yet.";
}

TranscriptionEngineKind currentTranscriptionEngineKind(const platform::Defaults& defaults) {
    // Only a stored string counts; a number or any other type is unreadable here.
    auto value = defaults.object(kTranscriptionEngineKey);
    if (value) {
        if (const auto* text = std::get_if<std::string>(&*value); text && *text == "whisper")
            return TranscriptionEngineKind::whisper;
    }
    // Only the exact string "whisper" selects Whisper; no value, another string, or "Whisper" in
    // another case all give parakeet.
    return TranscriptionEngineKind::parakeet;
}

}  // namespace voxelle
