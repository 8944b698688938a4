#pragma once
// The Whisper engine's place among the engines: its name and its model folders. The
// recogniser behind it is not part of this build yet, so the engine is never ready:
// prepare() and transcribe() (past the length test) throw engineNotReady, and warmUp()
// does nothing.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/TranscriptionEngine.h"

namespace voxelle {

class TessaroEngine final : public TranscriptionEngine {
public:
    // The variant the engine runs.
    static constexpr std::string_view modelVariant = "openai_whisper-base.en";

    TessaroEngine();
    ~TessaroEngine() override;

    // "Whisper".
    std::string_view displayName() const override;
    platform::Task<bool> isReady() override;
    platform::Task<void> prepare(Progress progress) override;
    platform::Task<std::string> transcribe(std::vector<float> samples) override;
    platform::Task<void> warmUp() override;

    // Application Support, "Voxelle", "Models"; recomputed on each call.
    static std::filesystem::path downloadBase();
    // downloadBase(), "models", "Quorvel", "tessaro-coreml", "openai_whisper-base.en".
    static std::filesystem::path localModelFolder();
};

}  // namespace voxelle
