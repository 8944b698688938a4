#pragma once
// The two process-wide engines and the test whether an engine's model files are on
// disk. Every reader of the user's choice takes its engine here; the live partial
// transcriber always uses the Parakeet engine.
#include <memory>

#include "Voxelle/Core/TranscriptionEngine.h"

namespace voxelle {

class ParakeetEngine;
class TessaroEngine;

struct TranscriptionEngines {
    // Created on first use (thread-safe) and kept for the life of the process: the
    // Parakeet engine over one recogniser with the toolkit's default configuration and
    // no models, and the Whisper engine.
    static std::shared_ptr<ParakeetEngine> parakeet();
    static std::shared_ptr<TessaroEngine> whisper();

    static std::shared_ptr<TranscriptionEngine> engine(TranscriptionEngineKind kind);
    // The engine of the stored choice, read now.
    static std::shared_ptr<TranscriptionEngine> current();

    // Whisper: something exists at TessaroEngine::localModelFolder() (contents are not
    // examined). Parakeet: every required model of the version 3 int8 set and the
    // vocabulary are in the toolkit's model folder of that repository. A folder that
    // cannot be examined counts as absent. Reads the disk on every call.
    static bool modelsOnDisk(TranscriptionEngineKind kind);
};

}  // namespace voxelle
