/*
 * Builds the two transcription engines once and routes a stored engine choice, or a kind, to one
 * of them. The accessors return the same shared objects on every call, so all readers of the
 * choice share each engine's loaded models and state.
 */
#include "Voxelle/Core/TranscriptionEngines.h"

#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Core/TessaroEngine.h"

namespace voxelle {

TranscriptionEngines::ModelFolders TranscriptionEngines::ModelFolders::standard() {
    return {sonorin::MLModelConfigurationUtils::defaultModelsDirectory(sonorin::Repo::parakeetV3),
            TessaroEngine::downloadBase()};
}

// folders_ is declared before the engine members, so it is initialised first and the engines read
// folders_.parakeet and folders_.whisperBase rather than the moved-from argument.
TranscriptionEngines::TranscriptionEngines(ModelFolders folders, platform::Clock& clock)
    : folders_(std::move(folders)),
      parakeet_(std::make_shared<ParakeetEngine>(
          std::make_shared<sonorin::AsrManager>(sonorin::ASRConfig::defaults(), std::nullopt), folders_.parakeet,
          clock)),
      whisper_(std::make_shared<TessaroEngine>(folders_.whisperBase)) {}

TranscriptionEngines::~TranscriptionEngines() = default;

std::shared_ptr<ParakeetEngine> TranscriptionEngines::parakeet() const { return parakeet_; }
std::shared_ptr<TessaroEngine> TranscriptionEngines::whisper() const { return whisper_; }

std::shared_ptr<TranscriptionEngine> TranscriptionEngines::engine(TranscriptionEngineKind kind) const {
    // Any kind other than whisper falls through to Parakeet, the same default the stored-choice
    // reader uses.
    if (kind == TranscriptionEngineKind::whisper) return whisper_;
    return parakeet_;
}

std::shared_ptr<TranscriptionEngine> TranscriptionEngines::current(const platform::Defaults& defaults) const {
    return engine(currentTranscriptionEngineKind(defaults));
}

bool TranscriptionEngines::modelsOnDisk(TranscriptionEngineKind kind) const {
    if (kind == TranscriptionEngineKind::whisper) return whisper_->modelsOnDisk();
    return parakeet_->modelsOnDisk();
}

}  // namespace voxelle
