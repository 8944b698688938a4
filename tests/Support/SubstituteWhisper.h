#pragma once
// The substitute Whisper model set of the recogniser's tests and benchmarks, registered
// as substitute models and loaded from real model folders:
//
// - "MelSpectrogram": "audio" [480000] float32 -> "melspectrogram_features" [1, 80, 1, 3000]
//   float16, Whisper's log-mel computed for real (400-sample periodic Hann frames every
//   160 samples, centred with reflect padding, 80 Slaney mel bands, log10 floored at
//   1e-10, clamped to the maximum − 8, then (x + 4) / 4).
// - "AudioEncoder": "melspectrogram_features" -> "encoder_output_embeds" [1, embed, 1, W]
//   float16 whose element [0, c, 0, w] is mel band c % 80 of frame w (a fixed function of
//   its input, so that a wrong input shows).
// - "TextDecoder": a scripted decoder. Its logits come from a table of (cache length,
//   input id) -> logits row; its key/value updates carry their position (every key
//   element of the step at position p is p + 1, every value element −(p + 1)); the
//   optional alignment row of the step is (p + 1) / 1024 everywhere. Its declared shapes
//   choose V, E, S and W. Every call is recorded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Testing/SubstituteModels.h"

namespace testsupport {

// Whisper's log-mel of one window of 480000 samples, [80][3000] row-major.
std::vector<float> whisperLogMel(const std::vector<float>& samples);

// One logits row: the listed scores, every other position `rest`.
struct LogitsRow {
    std::map<int, float> scores;
    float rest = -10.0f;
};

struct DecoderCall {
    int inputId = 0;
    int cacheLength = 0;
    std::vector<float> paddingMask;  // decoder_key_padding_mask, S values
    std::vector<int> updateMask;     // kv_cache_update_mask, S values
};

struct SubstituteWhisperOptions {
    int vocabulary = 51865;       // V
    int kvEmbed = 64;             // E of the caches
    int encoderEmbed = 384;       // embedding width of the encoder output
    int maxSequence = 224;        // S
    int window = 16;              // W, encoder frames
    bool alignment = true;        // declares "alignment_heads_weights"
    // (cache length, input id) -> row; a pair missing from the table gives `fallback`.
    std::map<std::pair<int, int>, LogitsRow> table;
    LogitsRow fallback;
    // Replaces the declared and produced logits shape (bad-model tests).
    std::optional<std::vector<std::size_t>> logitsShape;
    // Every logit of every step is this value (−inf, NaN) when set.
    std::optional<float> constantLogits;
    // Called by the encoder on the predicting thread; may block or throw.
    std::function<void()> onEncode;
};

class SubstituteWhisper {
public:
    explicit SubstituteWhisper(SubstituteWhisperOptions options = {});
    ~SubstituteWhisper();
    SubstituteWhisper(const SubstituteWhisper&) = delete;
    SubstituteWhisper& operator=(const SubstituteWhisper&) = delete;

    // The registered names of the three models (unique to this object).
    const std::string& melName() const { return melName_; }
    const std::string& encoderName() const { return encoderName_; }
    const std::string& decoderName() const { return decoderName_; }

    // Writes "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc" and "TextDecoder.mlmodelc"
    // into `folder`; returns it.
    std::filesystem::path writeModelFolder(const std::filesystem::path& folder) const;

    std::vector<DecoderCall> decoderCalls() const;
    void clearCalls();
    int melCalls() const;
    int encoderCalls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string melName_, encoderName_, decoderName_;
};

// A byte-level BPE tokenizer in Whisper's shape ("tokenizer.json" and
// "tokenizer_config.json") with the control tokens at Whisper's ids: multilingual
// (<|endoftext|> 50257, <|startoftranscript|> 50258, languages from 50259, tasks 50358
// and 50359, <|startofprev|> 50361, <|notimestamps|> 50363, timestamps from 50364; no
// <|nospeech|>) or English-only (each control id one lower, no languages). Words:
// " Hello" 2425, " world" 1002, " there" 456, "," 11, "s" 82, "!" 0, " " 220, and the
// Japanese "こ" as the two tokens 1000 ("ãģ") and 1001 ("ĵ").
void writeWhisperTokenizer(const std::filesystem::path& folder, bool multilingual = true);

}  // namespace testsupport
