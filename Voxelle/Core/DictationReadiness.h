#pragma once
// The one verdict on whether a dictation can run right now, with the home page's status
// sentence. Computed fresh on every call: the application's location, the three
// permissions, the chosen engine's model files and the event tap, first failure wins.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Defaults;
}

namespace voxelle {

class TranscriptionEngines;

enum class DictationReadiness { ready, wrongLocation, permissionsMissing, modelMissing, shortcutsDisabled };

// What the verdict reads; the caller gathers it fresh for each call.
struct DictationReadinessInputs {
    // The launch-location gate: the application runs outside the Applications folders.
    std::function<bool()> needsRelocation;
    // Whether a permission is granted, by its name: asked for "microphone", then
    // "accessibility", then "inputMonitoring", stopping at the first that is not. A
    // permission the service has no entry for is not granted.
    std::function<bool(std::string_view permission)> isGranted;
    // The coordinator's event tap runs.
    std::function<bool()> tapRunning;
    // The engine choice is read here ("transcriptionEngine"). Required.
    const platform::Defaults* defaults = nullptr;
    // The chosen engine's model files are looked for here. Required.
    const TranscriptionEngines* engines = nullptr;
};

// The verdict, first match wins: wrongLocation, permissionsMissing, modelMissing (the
// chosen engine's model files are not on disk), shortcutsDisabled, else ready. Throws
// std::invalid_argument without the defaults or the engines.
DictationReadiness currentDictationReadiness(const DictationReadinessInputs& inputs);

// The home page's sentence for a verdict. `engine` is the chosen engine's display name;
// `lastDictation` a short phrase for the newest dictation, if there is one.
std::string homeSentence(DictationReadiness readiness, std::string_view engine,
                         const std::optional<std::string>& lastDictation);

}  // namespace voxelle
