#pragma once
// The substitute Parakeet Unified model set: preprocessor, streaming and offline
// encoders (both precisions), decoder and single-step joint decision, written in C++
// and loaded from real model folders.
//
// Words are spoken as in the substitute Parakeet set (token w fills a 1280-sample frame
// with w / 10000). The preprocessor's frame t is sample t × 1280 of the buffer, with
// "mel_length" = ceil(audio_length / 1280); the encoder passes it on as element 0 of
// frame t and reports "encoder_length" = "mel_length". The joint emits the frame's word
// (probability 0.5) unless it is silence or the last token (then the blank 1024).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class SubstituteUnified {
public:
    explicit SubstituteUnified(std::string prefix);
    ~SubstituteUnified();
    SubstituteUnified(const SubstituteUnified&) = delete;
    SubstituteUnified& operator=(const SubstituteUnified&) = delete;

    // Writes every file of the repository into `folder` ("vocab.json" maps 1..60 to
    // "▁w<id>" and 1024 to "<blank>"), leaving out the names in `skip`.
    void writeFolder(const std::filesystem::path& folder, const std::vector<std::string>& skip = {}) const;

    int preprocessorCalls() const;
    int encoderCalls() const;
    // "audio_length" of every preprocessor call.
    std::vector<int> audioLengths() const;

    struct State;

private:
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
