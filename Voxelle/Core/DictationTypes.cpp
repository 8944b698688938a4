/*
 * Implements the out-of-line parts of the dictation vocabulary. The preference readers consult the
 * settings store they are given on every call and fall back to a fixed value when the key is
 * absent or holds an unknown string. Alongside them are the state's text form, the trimming and
 * appending that applies one text edit, and a hash for audio input devices.
 */
#include "Voxelle/Core/DictationTypes.h"

#include <functional>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

// Forwards to storedDictationMode, so the default mode follows exactly that reader's rules.
DictationMode storedDefaultDictationMode(const platform::Defaults& defaults) { return storedDictationMode(defaults); }

std::string DictationState::description() const {
    switch (kind) {
        case Kind::recording: return std::string("recording(") + std::string(toRaw(recordingMode)) + ")";
        case Kind::idle: return "idle";
        case Kind::transcribing: return "transcribing";
        case Kind::inserting: return "inserting";
    }
    // Reached only when kind holds a value outside the four enumerators; such a value then reads
    // as "idle".
    return "idle";
}

PreviewDisplay storedPreviewDisplay(const platform::Defaults& defaults) {
    if (auto s = defaults.string(kPreviewDisplayKey))
        if (auto d = previewDisplayFromRaw(*s)) return *d;
    return PreviewDisplay::compact;
}

bool RecordingSound::enabled(const platform::Defaults& defaults) {
    // Only an absent key counts as enabled by default; a stored value, including false, is used as
    // it is.
    if (!defaults.contains(key)) return true;
    return defaults.boolValue(key);
}

LiveTranscriptionStyle storedLiveTranscriptionStyle(const platform::Defaults& defaults) {
    if (auto s = defaults.string(kLiveTranscriptionStyleKey))
        if (auto st = liveTranscriptionStyleFromRaw(*s)) return *st;
    return LiveTranscriptionStyle::polished;
}

std::string TextEdit::appliedTo(std::string_view text) const {
    std::string out;
    if (backspaces == 0) {
        out.reserve(text.size() + insertion.size());
        out.append(text);
    } else {
        auto chars = textunits::characters(text);
        // Counting is in grapheme clusters, not bytes: "héllo" with 2 backspaces keeps 3
        // characters, "hél", which is 4 bytes in UTF-8. More backspaces than characters clamp the
        // kept count to zero instead of wrapping round.
        std::size_t keep = backspaces >= chars.size() ? 0 : chars.size() - backspaces;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < keep; ++i) bytes += chars[i].size();
        out.reserve(bytes + insertion.size());
        out.append(text.substr(0, bytes));
    }
    out += insertion;
    return out;
}

std::size_t AudioInputDeviceHash::operator()(const AudioInputDevice& d) const noexcept {
    std::size_t h = std::hash<std::uint32_t>{}(d.id);
    // Folds the uid and name hashes into the id's hash. All three fields that equality compares
    // feed the hash, so equal devices always hash equally.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(d.uid));
    mix(std::hash<std::string>{}(d.name));
    return h;
}

}  // namespace voxelle
