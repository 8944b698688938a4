#pragma once
// Fixtures of the PocketTTS tests: safetensors voice files, language packs on disk, and
// substitute models with the recognised output shapes under shuffled names, whose
// behaviour the tests script (end-of-speech step, recorded inputs).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonorin/TTS/Frontend/SpmTokenizer.h"
#include "tests/Support/SubstituteModels.h"

namespace pockettest {

struct Tensor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
};

// A safetensors file holding `tensors` in order.
std::string safetensors(const std::vector<Tensor>& tensors);
// A safetensors file with the given header text and data section.
std::string safetensorsRaw(const std::string& header, const std::string& data);
std::string floatBytes(const std::vector<float>& values);
std::string int64Bytes(std::int64_t value);
// The tensors of a voice: per layer a [2, 1, seqLen, 16, 64] F32 cache (keys `key`,
// values `value`, plus the layer number / 1000) and an I64 offset.
std::vector<Tensor> voiceTensors(int layers, int seqLen, std::int64_t offset, float key = 0.5f, float value = 0.25f);

// The SentencePiece model of the front end's tests.
std::string tokenizerModel();
const sonorin::SentencePieceTokenizer& tokenizer();

// What the substitute models do and what they saw. One per process; reset() per test.
struct Script {
    int layers = 6;
    bool splitCond = false;    // cond/flow models in the split layout (ane names)
    bool echoCaches = false;   // cache inputs handed back as outputs, untouched
    std::function<float(int step)> eosLogit = [](int) { return -10.0f; };
    std::function<void(int step)> onFlowStep;  // runs inside each flow step
    bool stateNewPosition = true;  // the state model answers "new_position"
    bool stateEos = true;          // the state model answers "is_eos"
    std::vector<float> statePositions;  // "position" of each state prediction
    std::mutex mutex;
    std::vector<int> validLens;                // per cond_prefill call
    std::vector<float> conditionedRows;        // first value of each conditioned row
    std::vector<float> firstSequenceValues;    // "sequence"[0] of each flow step
    std::vector<bool> bosEmbGiven;             // per flow step
    std::vector<int> flowPositions;            // "position0" of each flow step
    std::atomic<int> stepPosition{0};          // cache position of the flow step under way (both forms)
    std::vector<std::vector<float>> noises;    // "latent_init" of each flow decode
    std::atomic<int> condCalls{0}, flowCalls{0}, decoderCalls{0}, mimiCalls{0}, encoderCalls{0};
    void reset();
};
Script& script();

// Registers the substitute models (once per process): "pocket_cond", "pocket_flowlm",
// "pocket_flowdec", "pocket_mimi", "pocket_mimi_encoder" and "pocket_state" (one model for
// both functions, float16 state "k_cache<i>"/"v_cache<i>" of [1, 512, 16, 64]).
void registerModels();

struct PackOptions {
    int layers = 6;
    bool bosBeforeVoice = true;
    int voiceSeqLen = 4;
    std::int64_t voiceOffset = 4;
    bool mimiInitState = true;
};
// The files of a language pack below `languageRoot` (models as substitute folders).
void writePack(const std::filesystem::path& languageRoot, const PackOptions& options = {});
// The pack's files as (relative path, content) pairs, for the hub.
std::vector<std::pair<std::string, std::string>> packFiles(const PackOptions& options = {});

// Mean of the Mimi encoder's frames: value j of frame f = mean(frame samples) + j × 1e-5.
constexpr float kEncoderStep = 1e-5f;

}  // namespace pockettest
