#pragma once
// The generation steps of PocketTTS as static operations: text preparation, the
// transformer's key/value cache and its conditioning, one frame's three predictions,
// sessions, streaming and whole-utterance synthesis. The entry points find the loaded
// models through the model store bound to the call by withModelStore, which hands the
// operation a Context naming that store; a default Context names none.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsFrameStream.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsKeys.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"
#include "Sonorin/TTS/PocketTTS/SeededRNG.h"

namespace sonorin {

class PocketTtsModelStore;
class PocketTtsSession;

using PocketTtsModel = std::shared_ptr<const platform::ml::Model>;

struct PocketTtsSynthesizer {
    PocketTtsSynthesizer() = delete;

    using SynthesisResult = PocketTtsSynthesisResult;
    using AudioFrame = PocketTtsAudioFrame;

    struct TextChunk {
        std::string text;
        bool isMidSentence = false;
        bool operator==(const TextChunk&) const = default;
    };

    // The transformer's key/value cache: combined layout ([2, 1, 512, 16, 64] per layer,
    // vCaches absent) or split layout ([1, 512, 16, 64] keys in caches and values in
    // vCaches); positions are [1] arrays holding the next row to write.
    struct KVCacheState {
        std::vector<platform::ml::MultiArray> caches;
        std::optional<std::vector<platform::ml::MultiArray>> vCaches;
        std::vector<platform::ml::MultiArray> positions;
    };

    // The Mimi decoder's streaming memory, by state input name.
    struct MimiState {
        std::map<std::string, platform::ml::MultiArray, std::less<>> tensors;
    };

    // The model store a call is bound to; only withModelStore binds one.
    class Context {
    public:
        Context() = default;
        PocketTtsModelStore* modelStore() const { return store_; }

    private:
        friend struct PocketTtsSynthesizer;
        explicit Context(PocketTtsModelStore& store) : store_(&store) {}
        PocketTtsModelStore* store_ = nullptr;
    };

    // Runs `operation(context)` with `store` bound; an inner binding hides an outer one
    // for as long as it runs. The binding is the argument, never a process-wide value.
    template <class Operation>
    static decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
        const Context context(store);
        return std::forward<Operation>(operation)(context);
    }

    // ---- text preparation ----
    static const std::vector<std::string>& abbreviations();
    static const std::vector<std::string>& frenchAbbreviations();
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, PocketTtsLanguage language);
    static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens);
    // The text to speak and the frames to keep generating after end of speech.
    static std::pair<std::string, int> normalizeText(std::string_view text, bool isMidSentence,
                                                     PocketTtsLanguage language);
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokenIds,
                                                      const PocketTtsConstantsBundle& constants);
    static int estimateMaxFrames(std::string_view text);
    static platform::ml::MultiArray createNaNSequence();
    static platform::ml::MultiArray createSequenceFromLatent(const std::vector<float>& latent);
    static platform::ml::MultiArray createBosEmbedding(const std::vector<float>& bos);

    // ---- key/value cache and conditioning ----
    static KVCacheState emptyKVCacheState(int layers, bool splitKV);
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
    // Independent arrays of the same shapes, types and contents (one raw copy each).
    static KVCacheState cloneKVCacheState(const KVCacheState& state);
    static platform::ml::MultiArray createConditioningToken(const std::vector<float>& from, std::size_t offset,
                                                            std::size_t dim);
    static void addCacheInputs(platform::ml::FeatureMap& inputs, const KVCacheState& state, int layers);
    static void extractCacheOutputs(const platform::ml::FeatureProvider& output, KVCacheState& state,
                                    const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
    static void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state,
                               const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
    static void runCondStep(const std::vector<float>& source, std::size_t offset, KVCacheState& state,
                            const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys);
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings,
                                       const std::optional<std::vector<float>>& bosBeforeVoice,
                                       const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                                       const platform::ml::Model& prefillModel,
                                       const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
    // The row the next token goes to (element 0 of the first position array; 0 without layers).
    static int cachePosition(const KVCacheState& state);

    // ---- frame generation ----
    struct FlowStepResult {
        platform::ml::MultiArray transformerOut;
        float eosLogit = 0;
    };
    static FlowStepResult runFlowLMStep(const platform::ml::MultiArray& sequence, const platform::ml::MultiArray& bosEmb,
                                        KVCacheState& state, const platform::ml::Model& model,
                                        const PocketTtsLayerKeys& layerKeys);
    static std::vector<float> flowDecode(const platform::ml::MultiArray& transformerOut, float temperature,
                                         const platform::ml::Model& model, SeededRNG& rng);
    static std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                             const platform::ml::Model& model, const PocketTtsMimiKeys& mimiKeys);
    static MimiState loadMimiInitialState(const std::filesystem::path& from, const PocketTtsMimiKeys& mimiKeys);
    static platform::ml::MultiArray reshapeToFlat(const platform::ml::MultiArray& array, std::size_t dim);
    static std::vector<float> readFloatArray(const platform::ml::MultiArray& array, std::size_t count);

    // ---- sessions, streaming and whole utterances ----
    static std::shared_ptr<PocketTtsSession> makeSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                         float temperature, std::optional<std::uint64_t> seed,
                                                         PocketTtsLanguage language);
    static std::shared_ptr<PocketTtsSession> makeStateSession(const Context& context,
                                                              const PocketTtsVoiceData& voiceData, float temperature,
                                                              std::optional<std::uint64_t> seed,
                                                              PocketTtsLanguage language, int maxTokensPerChunk);
    static PocketTtsFrameStream synthesizeStreaming(const Context& context, std::string_view text,
                                                    const PocketTtsVoiceData& voiceData, float temperature,
                                                    std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                                    PocketTtsLanguage language);
    static PocketTtsFrameStream synthesizeStreaming(const Context& context, std::string_view text,
                                                    std::string_view voice, float temperature,
                                                    std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                                    PocketTtsLanguage language);
    // Runs the stream to its end. A stop request while frames are still coming stops the
    // stream and fails with processingFailed("Synthesis cancelled") rather than
    // returning the truncated audio.
    static SynthesisResult synthesize(const Context& context, std::string_view text,
                                      const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      PocketTtsLanguage language, std::stop_token stop = {});
    static SynthesisResult synthesize(const Context& context, std::string_view text, std::string_view voice,
                                      float temperature, std::optional<std::uint64_t> seed, bool deEss,
                                      int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop = {});
};

}  // namespace sonorin
