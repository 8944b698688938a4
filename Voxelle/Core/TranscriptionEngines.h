#pragma once
// The registry of the two engines and the test whether an engine's model files are on
// disk. The program makes one registry (its composition root owns it) and every reader
// of the user's choice takes its engine there; the live partial transcriber always uses
// the Parakeet engine. The registry builds its engines; the engines know nothing of it.
#include <filesystem>
#include <memory>

#include "Voxelle/Core/TranscriptionEngine.h"

namespace platform {
class Clock;
class Defaults;
}  // namespace platform

namespace voxelle {

class ParakeetEngine;
class TessaroEngine;

class TranscriptionEngines {
public:
    // Where each engine keeps its models.
    struct ModelFolders {
        // The version 3 int8 Parakeet set.
        std::filesystem::path parakeet;
        // The Whisper engine's download base: the variant's folder, which the engine
        // downloads to and loads from, is TessaroEngine::localModelFolder(whisperBase).
        std::filesystem::path whisperBase;

        // The toolkit's model cache folder of the Parakeet version 3 repository, and
        // TessaroEngine::downloadBase(); both under the current home.
        static ModelFolders standard();
    };

    // Both engines are made here, once: the Parakeet engine over one recogniser with the
    // toolkit's default configuration and no models, and the Whisper engine over its
    // download base. `clock`
    // times the inferences; it must outlive the registry.
    TranscriptionEngines(ModelFolders folders, platform::Clock& clock);
    ~TranscriptionEngines();
    TranscriptionEngines(const TranscriptionEngines&) = delete;
    TranscriptionEngines& operator=(const TranscriptionEngines&) = delete;

    // The same objects on every call, from any thread.
    std::shared_ptr<ParakeetEngine> parakeet() const;
    std::shared_ptr<TessaroEngine> whisper() const;

    std::shared_ptr<TranscriptionEngine> engine(TranscriptionEngineKind kind) const;
    // The engine of the choice stored in `defaults`, read now.
    std::shared_ptr<TranscriptionEngine> current(const platform::Defaults& defaults) const;

    // Whisper: something exists at the Whisper engine's own model folder (contents are
    // not examined).
    // Parakeet: every required model of the version 3 int8 set and the vocabulary are in
    // the Parakeet folder. A folder that cannot be examined counts as absent. Reads the
    // disk on every call; any thread.
    bool modelsOnDisk(TranscriptionEngineKind kind) const;

    const ModelFolders& folders() const { return folders_; }

private:
    ModelFolders folders_;
    std::shared_ptr<ParakeetEngine> parakeet_;
    std::shared_ptr<TessaroEngine> whisper_;
};

}  // namespace voxelle
