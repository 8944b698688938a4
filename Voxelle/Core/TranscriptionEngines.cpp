#include "Voxelle/Core/TranscriptionEngines.h"

#include <filesystem>
#include <system_error>

#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Voxelle/Core/ParakeetEngine.h"
#include "Voxelle/Core/TessaroEngine.h"

namespace voxelle {

std::shared_ptr<ParakeetEngine> TranscriptionEngines::parakeet() {
    // Function-local statics are created once, thread-safely, and never released.
    static const auto* engine = new std::shared_ptr<ParakeetEngine>(std::make_shared<ParakeetEngine>(
        std::make_shared<sonorin::AsrManager>(sonorin::ASRConfig::defaults(), std::nullopt)));
    return *engine;
}

std::shared_ptr<TessaroEngine> TranscriptionEngines::whisper() {
    static const auto* engine = new std::shared_ptr<TessaroEngine>(std::make_shared<TessaroEngine>());
    return *engine;
}

std::shared_ptr<TranscriptionEngine> TranscriptionEngines::engine(TranscriptionEngineKind kind) {
    if (kind == TranscriptionEngineKind::whisper) return whisper();
    return parakeet();
}

std::shared_ptr<TranscriptionEngine> TranscriptionEngines::current() { return engine(currentTranscriptionEngineKind()); }

bool TranscriptionEngines::modelsOnDisk(TranscriptionEngineKind kind) {
    try {
        if (kind == TranscriptionEngineKind::whisper) {
            std::error_code ec;
            return std::filesystem::exists(TessaroEngine::localModelFolder(), ec) && !ec;
        }
        return sonorin::AsrModels::modelsExist(
            sonorin::MLModelConfigurationUtils::defaultModelsDirectory(sonorin::Repo::parakeetV3),
            sonorin::AsrModelVersion::v3, sonorin::ParakeetEncoderPrecision::int8);
    } catch (...) {
        return false;
    }
}

}  // namespace voxelle
