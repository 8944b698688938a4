/*
 * Builds a TextDecoder over the scripted substitute model and the test tokenizer, with an executor
 * that runs posted work at once so progress callbacks happen inside the decoding call. DecoderRig
 * writes the model folder and tokenizer into its temporary home, loads the decoder on the CPU and
 * hands it the tokenizer; inputs() then prepares and prefills from a lone start token, and
 * decode() runs a greedy sampler over an encoder output shaped by the substitute's options. T and
 * pick build the token ids and logits rows that test tables script.
 */
#pragma once
// A text decoder over the scripted substitute "TextDecoder" with the Whisper-shaped test
// tokenizer, progress callbacks run inline.
#include <cmath>
#include <memory>

#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "Platform/Core/Executor.h"
#include "Tessaro/Inference/TextDecoder.h"
#include "tests/Support/SubstituteWhisper.h"
#include "tests/Support/TempHome.h"

namespace tessarotest {

// post runs the function before returning and isCurrent always answers true, so anything the
// decoder posts has happened by the time the posting call returns.
class InlineExecutor final : public platform::Executor {
public:
    void post(std::function<void()> fn) override { fn(); }
    bool isCurrent() const override { return true; }
};

// Multilingual ids of the test tokenizer.
inline constexpr int SOT = 50258, EOT = 50257, EN = 50259, DE = 50261, JA = 50266, TRANSLATE = 50358,
                     TRANSCRIBE = 50359, SOP = 50361, NOTS = 50363, T0 = 50364, HELLO = 2425, WORLD = 1002,
                     THERE = 456, COMMA = 11, LETTER_S = 82, SPACE = 220;

// The tokenizer files are written into the folder before it is loaded from, so each call rewrites
// them; the wrapper keeps the folder path alongside the loaded tokenizer.
inline std::shared_ptr<tessaro::WhisperTokenizerWrapper> testTokenizer(const std::filesystem::path& folder,
                                                                       bool multilingual = true) {
    testsupport::writeWhisperTokenizer(folder, multilingual);
    return std::make_shared<tessaro::WhisperTokenizerWrapper>(keelward::AutoTokenizerWrapper::fromModelFolder(folder),
                                                              folder);
}

struct DecoderRig {
    // home is declared first and so is constructed before the body writes the model and tokenizer
    // folders under it; the parameter named options shadows the member inside the initialisers.
    explicit DecoderRig(testsupport::SubstituteWhisperOptions options = {}, bool multilingual = true)
        : models(options), options(options) {
        auto folder = models.writeModelFolder(home.path() / "model");
        tokenizer = testTokenizer(home.path() / "tokenizer", multilingual);
        decoder = std::make_shared<tessaro::TextDecoder>(std::make_shared<InlineExecutor>());
        decoder->loadModel(folder / "TextDecoder.mlmodelc", platform::ml::ComputeUnits::cpuOnly, false);
        decoder->setTokenizer(tokenizer);
        decoder->setIsModelMultilingual(multilingual);
    }
    // Shape is [1, encoderEmbed, 1, window] from the substitute's options; no values are written
    // here.
    platform::ml::MultiArray encoderOutput() const {
        return platform::ml::MultiArray({1, static_cast<std::size_t>(options.encoderEmbed), 1,
                                         static_cast<std::size_t>(options.window)},
                                        platform::ml::MultiArrayDataType::float16);
    }
    std::shared_ptr<tessaro::DecodingInputs> inputs(const std::optional<tessaro::DecodingOptions>& o) const {
        // Prepares caches and masks for the start token, then prefills them from the options;
        // std::nullopt leaves the prompt as the start token alone, as the prefill tests show.
        return decoder->prefillDecoderInputs(decoder->prepareDecoderInputs({SOT}), o);
    }
    tessaro::DecodingResult decode(const tessaro::DecodingOptions& o, const tessaro::ProgressCallback& callback = {}) {
        auto in = inputs(o);
        // Temperature 0 makes the sampler greedy; the end token comes from the tokenizer, so the
        // English-only rig gets its own id.
        tessaro::GreedyTokenSampler sampler(0.0f, tokenizer->specialTokens().endToken, o);
        return decoder->decodeText(encoderOutput(), *in, sampler, o, callback);
    }

    testsupport::TempHome home;
    testsupport::SubstituteWhisper models;
    testsupport::SubstituteWhisperOptions options;
    std::shared_ptr<tessaro::WhisperTokenizerWrapper> tokenizer;
    std::shared_ptr<tessaro::TextDecoder> decoder;
};

// The timestamp token of a time in seconds (steps of 0.02 s).
inline int T(float seconds) { return T0 + static_cast<int>(std::lround(seconds / 0.02f)); }

// A row whose best token is `token` (score 5), everything else −10.
inline testsupport::LogitsRow pick(int token, float score = 5.0f) { return testsupport::LogitsRow{{{token, score}}, -10.0f}; }

}  // namespace tessarotest
