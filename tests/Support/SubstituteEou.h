#pragma once
// The substitute end-of-utterance model set: streaming encoder, decoder, joint decision
// and the fused decoder-joint, written in C++ and loaded from real model folders.
//
// Words are spoken as tones: token k (1 to 34) is a sine at the centre of mel band
// 20 + 3k. The encoder reads one mel frame in the middle of each encoder frame (an
// encoder frame spans `melFramesPerEncoderFrame` mel frames) and writes the token it
// hears into element 0 of that frame (0 for silence). It checks its inputs' names,
// shapes and types through its description, echoes every cache + 1 and records the
// "cache_last_channel_len" it was given. The joint emits the frame's token unless it is
// the last token fed to the decoder (then the blank 1026); on silence it emits the
// end of utterance (1024) once something was said, else the blank (or always the end
// of utterance, as an option).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SubstituteEouOptions {
    // 4 for the 160 ms set (40 ms frames), 8 for the others (80 ms frames).
    int melFramesPerEncoderFrame = 4;
    // Encoder width (the real model has 512).
    int encoderWidth = 4;
    // Outputs the encoder leaves out (e.g. "new_cache_last_time", "encoded_output").
    std::vector<std::string> omitOutputs;
    // Called with the 1-based encoder call number before it computes; may throw.
    std::function<void(int)> onEncode;
    // Called with the 1-based joint (or fused) call number; may throw.
    std::function<void(int)> onJoint;
    // Hand the caches back unchanged instead of echoing them + 1 (for benchmarks: no
    // large copies in the model bodies).
    bool passCachesThrough = false;
    // Silence yields the end of utterance even before anything was said.
    bool eouOnEverySilence = false;
};

class SubstituteEou {
public:
    using Options = SubstituteEouOptions;
    static constexpr int blank = 1026;
    static constexpr int eou = 1024;

    explicit SubstituteEou(std::string prefix, Options options = {});
    ~SubstituteEou();
    SubstituteEou(const SubstituteEou&) = delete;
    SubstituteEou& operator=(const SubstituteEou&) = delete;

    // Writes the four required files (and the fused model when asked) into `folder`;
    // "vocab.json" maps 1..60 to "▁w<id>", 1024 to "<EOU>" and 1026 to "<blank>".
    void writeFolder(const std::filesystem::path& folder, bool withFused = false,
                     const std::optional<std::string>& vocabJson = std::nullopt) const;

    // Samples of a recording: `slots` word slots of `slotSamples` samples each, slot i
    // holding the tone of tokens[i] (0 for silence).
    static std::vector<float> recording(const std::vector<int>& tokens, int slotSamples);
    // The tone of one token over `samples` samples.
    static std::vector<float> tone(int token, int samples);
    // The token the encoder hears in a mel column (128 values); 0 for silence.
    static int tokenOfMelColumn(const float* column, std::size_t stride);

    int encoderCalls() const;
    int decoderCalls() const;
    int jointCalls() const;
    int fusedCalls() const;
    // "cache_last_channel_len" of every encoder call, in order.
    std::vector<int> cacheLengths() const;
    // Tokens fed to the decoder ("targets"), in order, by either path.
    std::vector<int> decoderTargets() const;
    void setOptions(Options options);
    double bodySeconds() const;

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
