#pragma once
// The Whisper engine: OpenAI's Whisper in its base English variant, run on the machine
// by the second recogniser. It downloads the variant's folder from the recogniser's
// model repository when the folder is missing, creates one recogniser that loads the
// three models and the tokenizer (overlapping callers share the load), and transcribes
// each utterance with the recogniser's default decoding options.
//
// Operations run on the engine's own serial executor; the recogniser's blocking work
// runs on worker threads, one call at a time. An engine must outlive the operations
// started on it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/TranscriptionEngine.h"

namespace tessaro {
class Tessaro;
}

namespace voxelle {

class TessaroEngine final : public TranscriptionEngine {
public:
    // The variant the engine runs.
    static constexpr std::string_view modelVariant = "openai_whisper-base.en";

    // Keeps its models under the standard download base, recomputed on each use.
    TessaroEngine();
    // Keeps its models under `downloadBase`: the variant's folder is
    // localModelFolder(downloadBase), where a download places it and the load reads it.
    explicit TessaroEngine(std::filesystem::path downloadBase);
    ~TessaroEngine() override;
    TessaroEngine(const TessaroEngine&) = delete;
    TessaroEngine& operator=(const TessaroEngine&) = delete;

    // "Whisper".
    std::string_view displayName() const override;
    // True once the recogniser is loaded.
    platform::Task<bool> isReady() override;
    // Downloads the variant's folder when it is missing, then creates the recogniser
    // over it. A folder whose load fails (a model missing or unreadable) is downloaded
    // once more (finished files kept) and loaded again. Throws the recogniser's error.
    platform::Task<void> prepare(Progress progress) override;
    // The results' texts joined with " ", trimmed at both ends. Throws
    // TranscriptionError or the recogniser's error.
    platform::Task<std::string> transcribe(std::vector<float> samples) override;
    // Does nothing.
    platform::Task<void> warmUp() override;

    // Application Support, "Voxelle", "Models"; recomputed on each call.
    static std::filesystem::path downloadBase();
    // localModelFolder(downloadBase()).
    static std::filesystem::path localModelFolder();
    // `downloadBase`, "models", "Quorvel", "tessaro-coreml", "openai_whisper-base.en": the
    // variant's folder as the recogniser's hub client downloads it into that base.
    static std::filesystem::path localModelFolder(const std::filesystem::path& downloadBase);

    // The folder this engine loads its models from (and downloads them to).
    std::filesystem::path modelFolder() const;
    // Something exists at modelFolder() (its contents are not examined); a folder that
    // cannot be examined counts as absent. Any thread.
    bool modelsOnDisk() const;

    // The texts joined with " ", whitespace and line breaks trimmed at both ends only.
    static std::string joinedText(const std::vector<std::string>& texts);

    // The loaded recogniser, or null.
    std::shared_ptr<tessaro::Tessaro> recogniser() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle
