#pragma once
// The substitute multilingual Nemotron model set: preprocessor, encoder (with explicit
// caches, or stateful), the bare decoder and joint, and the fused decoder-joint models
// B1, B2 (arg-max inside) and B3 (fed with the projected encoder frame), written in C++
// and loaded from real model folders with a tiny "metadata.json": 2 mel bins, chunks of
// 16 mel frames (2560 samples, two 80 ms encoder frames), blank 20, language tags 18
// ("<de>") and 19 ("<en>").
//
// Words are spoken as in the substitute Parakeet set (token w fills a 1280-sample frame
// with w / 10000). The encoder writes the word of each frame into element 0 of "encoded"
// and of "encoder_proj" (640 wide, fp16 on request) and echoes every cache + 1 (a
// stateful encoder adds 1 to its state). Every decoder path emits the frame's word
// unless it is silence or the token fed in (then the blank), and adds 1 to h; the
// batched joint does the same for each of its K = 4 projected frames.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class SubstituteMultilingual {
public:
    enum class Path { bare, b1, b2, b3 };
    struct Options {
        // Called with the 1-based count of decoder-path calls; may throw.
        std::function<void(int)> onDecode;
        bool float16EncoderProj = false;
        // Busy work (rounds of arithmetic) in every decoder and joint body, and in the
        // encoder body, for benchmarks.
        long long workPerCall = 0;
        long long encoderWork = 0;
    };

    // The chunk length in encoder frames (16 mel frames per 2 encoder frames by default)
    // and the batched joint's window K.
    struct Geometry {
        int framesPerChunk = 2;
        int batchK = 4;
    };

    explicit SubstituteMultilingual(std::string prefix, Geometry geometry = Geometry{2, 4});
    ~SubstituteMultilingual();
    SubstituteMultilingual(const SubstituteMultilingual&) = delete;
    SubstituteMultilingual& operator=(const SubstituteMultilingual&) = delete;

    std::string metadataJson() const;
    // CPU time spent inside the model bodies (each on its predicting thread).
    double bodySeconds() const;
    // The preprocessor, the encoder (stateful on request) and the models of `path`, with
    // "metadata.json" and "tokenizer.json" (1..17 "▁w<id>", 18 "<de>", 19 "<en>").
    void writeFolder(const std::filesystem::path& folder, Path path, bool statefulEncoder = false) const;
    // Adds "joint_noencproj_batched" (K = 4): the speculative path with the bare decoder.
    void writeBatchedJoint(const std::filesystem::path& folder) const;
    int batchedCalls() const;

    void setOptions(Options options);
    int preprocessorCalls() const;
    int encoderCalls() const;
    int decodeCalls() const;
    // "cache_len" of each explicit-cache encoder call, or the state's value of each
    // stateful call.
    std::vector<int> cacheValues() const;

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
