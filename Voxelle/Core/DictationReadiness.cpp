/*
 * Decides whether dictation can run and words that verdict for the user. currentDictationReadiness
 * checks, in a fixed order, the app's location, three permissions, the chosen engine's models and
 * the event tap, and returns the first stage that fails. homeSentence turns that verdict, an
 * engine name and an optional last-dictation phrase into one sentence.
 */
#include "Voxelle/Core/DictationReadiness.h"

#include <stdexcept>

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Core/TranscriptionEngines.h"

namespace voxelle {

DictationReadiness currentDictationReadiness(const DictationReadinessInputs& inputs) {
    // The settings and engines are required, while the callbacks below are optional.
    if (!inputs.defaults || !inputs.engines)
        throw std::invalid_argument("the readiness verdict needs the settings and the engines");
    const TranscriptionEngineKind kind = currentTranscriptionEngineKind(*inputs.defaults);
    // A missing relocation callback counts as no relocation needed.
    if (inputs.needsRelocation && inputs.needsRelocation()) return DictationReadiness::wrongLocation;
    // A missing isGranted callback reports permissions missing without checking any permission.
    for (std::string_view permission : {"microphone", "accessibility", "inputMonitoring"})
        if (!inputs.isGranted || !inputs.isGranted(permission)) return DictationReadiness::permissionsMissing;
    if (!inputs.engines->modelsOnDisk(kind)) return DictationReadiness::modelMissing;
    // A missing tapRunning callback counts as shortcuts disabled.
    if (!inputs.tapRunning || !inputs.tapRunning()) return DictationReadiness::shortcutsDisabled;
    return DictationReadiness::ready;
}

std::string homeSentence(DictationReadiness readiness, std::string_view engine,
                         const std::optional<std::string>& lastDictation) {
    switch (readiness) {
        case DictationReadiness::ready:
            // The last-dictation text is inserted exactly as given, followed by a period.
            if (lastDictation)
                return std::string(engine) + " is ready \u00b7 last dictation " + *lastDictation + ".";
            return std::string(engine) + " is ready. Press your shortcut in any app to start dictating.";
        case DictationReadiness::wrongLocation:
            return "Voxelle is running from a temporary spot, so the system can't keep its permissions. Quit it and "
                   "open it from the Applications folder.";
        case DictationReadiness::permissionsMissing:
            return "Voxelle needs permission before it can dictate \u2014 finish setup to get going.";
        case DictationReadiness::modelMissing:
            return "The speech model hasn't been downloaded yet, so dictation can't run.";
        case DictationReadiness::shortcutsDisabled:
            return "Shortcuts aren't running, so your key won't start a dictation.";
    }
    // Reached only for a value outside the enumerators, which yields an empty sentence.
    return {};
}

}  // namespace voxelle
