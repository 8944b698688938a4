#pragma once
// The default engine: NVIDIA's Parakeet TDT 0.6B version 3 with the int8 encoder, run on
// the machine by the offline transducer recogniser. It downloads and loads the model set
// once (overlapping callers share the load), transcribes each utterance with a fresh
// decoder state, cleans the recogniser's unknown-token marks out of the text, and warms
// itself with one silent inference.
//
// Operations run on the engine's own serial executor; blocking toolkit work runs on
// worker threads, one recogniser call at a time. A transcription follows the
// cancellation of the task that awaits it: the recogniser checks it before each model
// call and stops there with its cancellation error. An engine must outlive the
// operations started on it (the registry's engines live as long as the program).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/TranscriptionEngine.h"

namespace platform {
class Clock;
}
namespace sonorin {
class AsrManager;
}

namespace voxelle {

class ParakeetEngine final : public TranscriptionEngine {
public:
    // `modelFolder` is where the version 3 int8 model set is downloaded to and loaded
    // from. `clock` times each inference for the log; it must outlive the engine.
    ParakeetEngine(std::shared_ptr<sonorin::AsrManager> manager, std::filesystem::path modelFolder,
                   platform::Clock& clock);
    ~ParakeetEngine() override;
    ParakeetEngine(const ParakeetEngine&) = delete;
    ParakeetEngine& operator=(const ParakeetEngine&) = delete;

    // "Parakeet".
    std::string_view displayName() const override;
    platform::Task<bool> isReady() override;
    // Downloads the model set into the model folder when it is missing, loads it and
    // hands it to the recogniser. Throws the toolkit's download or load error.
    platform::Task<void> prepare(Progress progress) override;
    // Throws TranscriptionError, or the recogniser's error unchanged (its cancellation
    // error when the awaiting task is cancelled). Logs "transcribe warm: 12 ms, 8000
    // samples" ("COLD" for the first inference).
    platform::Task<std::string> transcribe(std::vector<float> samples) override;
    // Only when the model set is complete on disk: loads it when needed (never
    // downloads), then transcribes 8000 silent samples and logs "warm-up inference
    // complete". Never throws.
    platform::Task<void> warmUp() override;

    const std::shared_ptr<sonorin::AsrManager>& manager() const;
    const std::filesystem::path& modelFolder() const;
    // Every required model of the version 3 int8 set and its vocabulary are in the model
    // folder. A folder that cannot be examined counts as absent. Reads the disk on every
    // call; any thread.
    bool modelsOnDisk() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Cleans the recogniser's "<unk>" marks: a mark between two words becomes "&"
// (AT<unk>T → AT&T, rock <unk> roll → rock & roll), every other mark is dropped with the
// whitespace ahead of it, and the result is trimmed. A text without a mark is returned
// unchanged, untrimmed.
struct UnknownTokenSanitiser {
    static std::string clean(std::string_view text);
};

}  // namespace voxelle
