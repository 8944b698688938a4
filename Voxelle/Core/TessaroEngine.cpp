#include "Voxelle/Core/TessaroEngine.h"

#include "Platform/Core/Paths.h"

namespace voxelle {

TessaroEngine::TessaroEngine() = default;
TessaroEngine::~TessaroEngine() = default;

std::string_view TessaroEngine::displayName() const { return "Whisper"; }

platform::Task<bool> TessaroEngine::isReady() { co_return false; }

platform::Task<void> TessaroEngine::prepare(Progress) {
    throw TranscriptionError::engineNotReady();
    co_return;
}

platform::Task<std::string> TessaroEngine::transcribe(std::vector<float> samples) {
    if (samples.size() < kMinimumTranscriptionSamples) throw TranscriptionError::audioTooShort();
    throw TranscriptionError::engineNotReady();
    co_return std::string();
}

platform::Task<void> TessaroEngine::warmUp() { co_return; }

std::filesystem::path TessaroEngine::downloadBase() {
    return platform::paths::applicationSupport() / "Voxelle" / "Models";
}

std::filesystem::path TessaroEngine::localModelFolder() {
    return downloadBase() / "models" / "Quorvel" / "tessaro-coreml" / std::string(modelVariant);
}

}  // namespace voxelle
