#pragma once
// The vocabulary the whole dictation road shares: modes, states, the live preview's
// size, the recording-cue switch, the live styles, one incremental text edit, one
// audio input device, and the four interfaces through which the dictation controller
// drives its collaborators (the recorder, the insertion sink, the live transcriber and
// the live-typing field guard).
//
// Stored preferences are read from the user defaults at the moment they are needed and
// never cached, so a change in the settings takes effect at the next read; each reader
// takes the settings store it reads.
//
// DictationMode and RecordingMode live with the shortcut bindings that carry them
// (Voxelle/Input/DictationMode.h); InsertionResult and CaretContext with the text road
// (Voxelle/Text). They are part of this vocabulary and are re-exported here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Task.h"
#include "Voxelle/Input/DictationMode.h"
#include "Voxelle/Text/CaretContext.h"
#include "Voxelle/Text/InsertionResult.h"

namespace platform {
class Defaults;
}

namespace voxelle {

// ---------------------------------------------------------------------------------
// Dictation mode (type in Voxelle/Input/DictationMode.h)

// The user's default mode under "dictationMode": "livePreview" and "liveType" select the
// live modes (exact text only); any other value and an absent key give standard.
DictationMode storedDefaultDictationMode(const platform::Defaults& defaults);

// ---------------------------------------------------------------------------------
// Dictation state

// The state of one dictation. The recording mode matters only for `recording`:
// recording(pushToTalk) and recording(handsFree) are different states.
struct DictationState {
    enum class Kind { recording, idle, transcribing, inserting };

    Kind kind = Kind::idle;
    RecordingMode recordingMode = RecordingMode::pushToTalk;  // meaningful for recording only

    static constexpr DictationState recording(RecordingMode m) { return {Kind::recording, m}; }
    static constexpr DictationState idle() { return {Kind::idle, RecordingMode::pushToTalk}; }
    static constexpr DictationState transcribing() { return {Kind::transcribing, RecordingMode::pushToTalk}; }
    static constexpr DictationState inserting() { return {Kind::inserting, RecordingMode::pushToTalk}; }

    // Either recording mode.
    constexpr bool isRecording() const { return kind == Kind::recording; }
    constexpr bool isIdle() const { return kind == Kind::idle; }

    constexpr bool operator==(const DictationState& o) const {
        return kind == o.kind && (kind != Kind::recording || recordingMode == o.recordingMode);
    }

    // "recording(pushToTalk)", "recording(handsFree)", "idle", "transcribing", "inserting".
    std::string description() const;
};

// ---------------------------------------------------------------------------------
// Live preview size

enum class PreviewDisplay { compact, full };

inline constexpr std::array<PreviewDisplay, 2> allPreviewDisplays{PreviewDisplay::compact, PreviewDisplay::full};

constexpr std::string_view toRaw(PreviewDisplay d) { return d == PreviewDisplay::full ? "full" : "compact"; }
constexpr std::optional<PreviewDisplay> previewDisplayFromRaw(std::string_view raw) {
    for (auto d : allPreviewDisplays)
        if (toRaw(d) == raw) return d;
    return std::nullopt;
}

inline constexpr const char* kPreviewDisplayKey = "previewDisplay";

// "previewDisplay": "full" gives full; any other value and an absent key give compact.
PreviewDisplay storedPreviewDisplay(const platform::Defaults& defaults);

// ---------------------------------------------------------------------------------
// Recording cue sounds

struct RecordingSound {
    static constexpr const char* key = "sounds.recordingCues";
    // The boolean reading of whatever is stored under "sounds.recordingCues"; true when
    // nothing is stored.
    static bool enabled(const platform::Defaults& defaults);
};

// ---------------------------------------------------------------------------------
// Live transcription style

enum class LiveTranscriptionStyle { polished, steady };

inline constexpr std::array<LiveTranscriptionStyle, 2> allLiveTranscriptionStyles{LiveTranscriptionStyle::polished,
                                                                                  LiveTranscriptionStyle::steady};

constexpr std::string_view toRaw(LiveTranscriptionStyle s) {
    return s == LiveTranscriptionStyle::steady ? "steady" : "polished";
}
constexpr std::optional<LiveTranscriptionStyle> liveTranscriptionStyleFromRaw(std::string_view raw) {
    for (auto s : allLiveTranscriptionStyles)
        if (toRaw(s) == raw) return s;
    return std::nullopt;
}

inline constexpr const char* kLiveTranscriptionStyleKey = "liveTranscriptionStyle";

// "liveTranscriptionStyle": "steady" gives steady; any other value and an absent key
// give polished.
LiveTranscriptionStyle storedLiveTranscriptionStyle(const platform::Defaults& defaults);

// ---------------------------------------------------------------------------------
// One incremental text edit

// Delete `backspaces` characters (extended grapheme clusters) at the end of the text
// typed so far, then type `insertion`. Each backspace is one press of the Delete key.
struct TextEdit {
    std::size_t backspaces = 0;
    std::string insertion;

    bool operator==(const TextEdit&) const = default;

    bool isEmpty() const { return backspaces == 0 && insertion.empty(); }
    // Drops the last `backspaces` characters of `text` (all of it when it has fewer),
    // then appends `insertion`.
    std::string appliedTo(std::string_view text) const;
};

// ---------------------------------------------------------------------------------
// One audio input device

struct AudioInputDevice {
    // The device's number in the audio layer, valid for the running system only; the
    // device's identity in lists and pickers.
    std::uint32_t id = 0;
    // The device's persistent identifier.
    std::string uid;
    // The device's display name.
    std::string name;

    // Equality compares all three fields; identity (`id`) is only one of them.
    bool operator==(const AudioInputDevice&) const = default;
};

struct AudioInputDeviceHash {
    std::size_t operator()(const AudioInputDevice& d) const noexcept;
};

// ---------------------------------------------------------------------------------
// The controller's collaborator interfaces. Asynchronous operations are coroutines of
// Platform/Core/Task.h; they take their arguments by value.

// 16 kHz mono float samples, as delivered by the recorder and the live feeds.
using Samples = std::vector<float>;

// The microphone. The controller calls all three operations on the main thread.
class AudioCapturing {
public:
    // Receives each captured buffer's converted samples, on the capture thread, while a
    // recording runs. It must return at once.
    using SampleHandler = std::function<void(const Samples&)>;

    virtual ~AudioCapturing() = default;
    // Starts recording from `device`, or from the system's default input when none.
    // Throws (an exception whose what() is the reason) when the recording cannot start.
    virtual void start(std::optional<AudioInputDevice> device) = 0;
    // Stops and returns every sample recorded since the start; empty when not recording.
    virtual Samples stop() = 0;
    // Installs or (with an empty function) clears the sample handler.
    virtual void setSampleHandler(SampleHandler handler) = 0;
};

// Where a finished transcript goes.
class TranscriptSink {
public:
    virtual ~TranscriptSink() = default;
    // Places, copies or refuses the text; returns once that is done. Never throws.
    virtual platform::Task<InsertionResult> insert(std::string text) = 0;
};

// The live partial transcriber. Calling order: start, then any number of append and
// reset, then exactly one of finish or cancel.
class LiveTranscribing {
public:
    // Receives each new partial text; may be called on any thread.
    using PartialHandler = std::function<void(const std::string&)>;

    virtual ~LiveTranscribing() = default;
    // Prepares the engine and begins an utterance. Throws when the engine cannot be
    // prepared.
    virtual platform::Task<void> start(PartialHandler onPartial) = 0;
    // Adds 16 kHz mono samples.
    virtual platform::Task<void> append(Samples samples) = 0;
    // Empties the buffer for a new paragraph of the same utterance.
    virtual platform::Task<void> reset() = 0;
    // Ends the utterance and returns its final text.
    virtual platform::Task<std::string> finish() = 0;
    // Ends the utterance without a result.
    virtual platform::Task<void> cancel() = 0;
};

// Watches the focused field during live typing. Both operations run on the main thread.
class LiveTypingFieldGuard {
public:
    virtual ~LiveTypingFieldGuard() = default;
    // Anchors the focused element; false when typing must not start.
    virtual platform::Task<bool> beginUtterance() = 0;
    // Whether the next edit may be typed.
    virtual platform::Task<bool> allowsTyping() = 0;
};

}  // namespace voxelle
