#pragma once
// A long-lived synthesis: one voice, text that arrives over time, frames that leave as
// they are made. One generation thread takes the texts in order, cuts them into chunks
// and speaks each from a copy of the voice-conditioned cache (voice form) or from the
// voice's float16 snapshot restored into the model state (state form). The Mimi state
// and the noise generator run on across chunks and texts.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Platform/Core/Channel.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsStateEngine.h"

namespace sonorin {

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    struct VoiceForm {
        pockettts::VoicePipeline pipeline;
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
    };
    struct StateForm {
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        PocketTtsStateModels stateModels;
        PocketTtsVoiceData voiceData;
        PocketTtsModel mimi;
        PocketTtsMimiKeys mimiKeys;
        platform::ml::MultiArray bosEmb;
    };

    PocketTtsSession(VoiceForm form, PocketTtsSynthesizer::MimiState mimiState, float temperature, std::uint64_t seed,
                     PocketTtsLanguage language, int maxTokensPerChunk);
    PocketTtsSession(StateForm form, PocketTtsSynthesizer::MimiState mimiState, float temperature, std::uint64_t seed,
                     PocketTtsLanguage language, int maxTokensPerChunk);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // The same stream every time; one consumer reads it. Stopping it cancels the session.
    PocketTtsFrameStream& frames() { return frames_; }
    const std::shared_ptr<PocketTtsFrameStream::FrameChannel>& frameChannel() const { return frameChannel_; }
    // Queues a text; dropped without a signal once the input is closed.
    void enqueue(std::string text);
    // Closes the input: queued texts are still spoken, then the frames end normally.
    void finish();
    // Stops generation, drops what is queued, and returns once the thread has ended.
    void cancel();
    // Starts the generation thread (once, by the creating operation).
    void start();

    const SeededRNG& rng() const { return rng_; }

private:
    // Exactly one of `voice` and `state` holds a form.
    PocketTtsSession(std::optional<VoiceForm> voice, std::optional<StateForm> state,
                     PocketTtsSynthesizer::MimiState mimiState, float temperature, std::uint64_t seed,
                     PocketTtsLanguage language, int maxTokensPerChunk);
    void generateLoop(const std::stop_token& stop);
    // Speak one chunk of a text, as the pieces the voice's `voiceRows` leave room for.
    void generateChunk(const std::vector<pockettts::SpokenPiece>& pieces, int chunkIndex, int chunkCount,
                       int utteranceIndex, int voiceRows, const std::stop_token& stop);
    void generateChunkStateful(const std::vector<pockettts::SpokenPiece>& pieces, int chunkIndex, int chunkCount,
                               int utteranceIndex, int voiceRows, const std::stop_token& stop);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
    void emitFrame(std::vector<float> latent, int step, int chunkIndex, int chunkCount, int utteranceIndex);

    std::optional<VoiceForm> voice_;
    std::optional<StateForm> state_;
    PocketTtsSynthesizer::MimiState mimiState_;
    SeededRNG rng_;
    float temperature_;
    PocketTtsLanguage language_;
    int maxTokensPerChunk_;
    std::unique_ptr<PocketTtsStateEngine> stateEngine_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;

    platform::Channel<std::string> texts_;
    std::shared_ptr<PocketTtsFrameStream::FrameChannel> frameChannel_;
    PocketTtsFrameStream frames_;
    std::mutex lifecycle_;
    std::jthread thread_;
};

}  // namespace sonorin
