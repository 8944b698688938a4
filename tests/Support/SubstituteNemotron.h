#pragma once
// The substitute English Nemotron model set: preprocessor, cache-aware encoder, decoder,
// joint and fused decoder-joint, written in C++ and loaded from real model folders with
// a tiny "metadata.json" (2 mel bins, 14 encoder frames per 1120 ms chunk, small caches).
//
// Words are spoken as in the substitute Parakeet set: token w fills one 1280-sample
// frame with w / 10000. The preprocessor's mel frame m (bin 0) is sample m × 160; the
// encoder reads column preEncodeCache + 8j + 4 of its window for encoder frame j and
// writes the word into element 0 of that frame. Every cache output is its input + 1.
// The joint's logits peak at the frame's word unless it is the token fed to the
// decoder (or silence): then at the blank.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SubstituteNemotronOptions {
    // Outputs the encoder leaves out ("cache_len_out", "encoded", ...).
    std::vector<std::string> omitEncoderOutputs;
    // Called with the 1-based call number of the decoder (or fused model); may throw.
    std::function<void(int)> onDecode;
    // Logits as float16 instead of float32.
    bool float16Logits = false;
};

class SubstituteNemotron {
public:
    using Options = SubstituteNemotronOptions;
    static constexpr int blank = 64;

    explicit SubstituteNemotron(std::string prefix, Options options = {});
    ~SubstituteNemotron();
    SubstituteNemotron(const SubstituteNemotron&) = delete;
    SubstituteNemotron& operator=(const SubstituteNemotron&) = delete;

    // The tiny metadata: 1120 ms chunks of 112 mel frames, 2 bins, cache 9, 121 in all.
    static std::string metadataJson();
    // Writes the set into `folder`; "tokenizer.json" maps 0..63 to "▁w<id>".
    void writeFolder(const std::filesystem::path& folder, bool withFused = false, bool withMetadata = true) const;

    void setOptions(Options options);
    int encoderCalls() const;
    int decoderCalls() const;
    int jointCalls() const;
    int fusedCalls() const;
    // "cache_len" of each encoder call.
    std::vector<int> cacheLengths() const;
    // Column values (bin 0) of each encoder call's mel window.
    std::vector<std::vector<float>> melWindows() const;
    double bodySeconds() const;

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
