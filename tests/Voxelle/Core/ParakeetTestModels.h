#pragma once
// A substitute Parakeet TDT version 3 model set for the engine and dictation tests,
// written into the toolkit's model folder of a temporary home and loaded through the
// real recogniser.
//
// A recording "says" words: word w fills one 1280-sample frame with the value w / 10000;
// silence is 0. The joint emits w for a frame carrying w (unless w was the last token),
// else the blank; the vocabulary maps ids to text pieces.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parakeettest {

class ParakeetTestModels {
public:
    // Registers the four models under names starting with `prefix`.
    explicit ParakeetTestModels(std::string prefix);
    ~ParakeetTestModels();
    ParakeetTestModels(const ParakeetTestModels&) = delete;
    ParakeetTestModels& operator=(const ParakeetTestModels&) = delete;

    // The toolkit's model folder of the version 3 repository (under the current home).
    static std::filesystem::path folder();
    // Writes the four compiled model folders and "parakeet_vocab.json" into folder().
    void write(const std::map<int, std::string>& vocabulary) const;
    // Writes everything but the vocabulary file.
    void writeModelsOnly() const;

    // Holds every model load until release() (loads already past the gate go on).
    void closeGate();
    void release();
    // Waits for real (at most 10 s) until a load is waiting at the closed gate.
    bool waitForLoadAtGate();
    // Model loads so far (one per model of each set loaded).
    int loads() const;
    int encoderCalls() const;
    // Runs `hook` inside every encoder prediction, on the predicting thread.
    void setOnEncoder(std::function<void()> hook);

    // A recording of `frames` frames with word tokens[i] in frame i (the rest silent).
    static std::vector<float> recording(const std::vector<int>& tokens, int frames);

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace parakeettest
