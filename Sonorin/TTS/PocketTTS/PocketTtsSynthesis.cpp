// Session creation, streaming synthesis and whole-utterance synthesis over the model
// store bound to the call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Platform/ML/PredictionCancellation.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/TTS/Frontend/AudioPostProcessor.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"

namespace sonorin {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

namespace pockettts {

// Every entry point calls this first, so a context without a model store fails with
// processingFailed before any model is used.
PocketTtsModelStore& requireStore(const S::Context& context) {
    if (!context.modelStore()) throw PocketTTSError::processingFailed(std::string(noModelStoreMessage));
    return *context.modelStore();
}

// useCondPrefill is set only when the store has a prefill model and prefill layer keys. Otherwise
// condPrefill is the cond model itself, so callers can always pass *condPrefill and branch on
// useCondPrefill.
VoicePipeline gatherVoicePipeline(const S::Context& context) {
    auto& store = requireStore(context);
    VoicePipeline p;
    p.constants = store.constants();
    p.cond = store.condStep();
    const bool hasPrefill = store.hasCondPrefill();
    p.step = store.flowlmStep();
    p.flow = store.flowDecoder();
    p.mimi = store.mimiDecoder();
    p.condKeys = store.condStepLayerKeys();
    p.condPrefillKeys = store.condPrefillStepLayerKeys();
    p.useCondPrefill = hasPrefill && p.condPrefillKeys.has_value();
    p.condPrefill = p.useCondPrefill ? store.condPrefill() : p.cond;
    p.flowKeys = store.flowLMStepLayerKeys();
    p.mimiKeys = store.mimiDecoderKeys();
    return p;
}

}  // namespace pockettts

namespace {

// The cache rows the voice fills before a chunk's text: its stored cache, or the row
// before a cloned voice's prompt and the prompt.
int voicePosition(const PocketTtsVoiceData& voice) {
    // A cache snapshot takes precedence over a prompt, and its first layer's offset is the
    // position. With no snapshot, a 20-row prompt gives 21, counting the row before the prompt. A
    // voice with neither gives 0.
    std::int64_t position = 0;
    if (voice.cacheSnapshot) position = voice.cacheSnapshot->layers.empty() ? 0 : voice.cacheSnapshot->layers.front().offset;
    else if (voice.promptLength >= 1) position = voice.promptLength + 1;
    // Clamped to [0, 1<<20] so that any int64 value, negative or huge, fits the int result.
    return static_cast<int>(std::clamp<std::int64_t>(position, 0, 1 << 20));
}

// Formats a value for the timing logs, rounding to two places; 1.237 becomes 1.24.
std::string twoDecimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Fills a stream from its own thread, one chunk after the other.
class StreamingGenerator {
public:
    // Holds its own pipeline, voice data and chunks for the thread to read. The channel is created
    // here, so channel() can be handed out before start.
    StreamingGenerator(pockettts::VoicePipeline pipeline, PocketTtsVoiceData voiceData,
                       std::vector<std::vector<pockettts::SpokenPiece>> chunks, S::MimiState mimiState, std::uint64_t seed,
                       float temperature, PocketTtsLanguage language)
        : pipeline_(std::move(pipeline)),
          voiceData_(std::move(voiceData)),
          chunks_(std::move(chunks)),
          mimiState_(std::move(mimiState)),
          rng_(seed),
          temperature_(temperature),
          language_(language),
          channel_(std::make_shared<PocketTtsFrameStream::FrameChannel>()) {}

    // Stops and joins the thread before any member is destroyed, because the thread runs against
    // this object.
    ~StreamingGenerator() { cancel(); }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { generate(stop); });
    }

    // The mutex keeps concurrent cancels from both joining. When cancel runs on the generation
    // thread itself, only stop is requested, because a thread joining itself would throw; thread_
    // then stays joinable.
    void cancel() {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        thread_.request_stop();
        if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    const std::shared_ptr<PocketTtsFrameStream::FrameChannel>& channel() const { return channel_; }

private:
    void generate(const std::stop_token& stop) {
        const platform::ml::PredictionCancellationScope cancelling(stop);  // ends a prediction under way
        try {
            // Speaks the chunks in order. The channel ends exactly once: it is closed after the
            // last chunk or after a stop, or failed with the caught exception when no stop was
            // requested.
            const int count = static_cast<int>(chunks_.size());
            for (int c = 0; c < count; ++c) {
                generateChunk(c, stop);
                // Checked after each chunk, so a stop that arrives during one chunk keeps the next
                // from starting, and the stream then closes like a normal end.
                if (stop.stop_requested()) break;
            }
            channel_->close();
        } catch (...) {
            // A stopped stream ends as it does between frames.
            if (stop.stop_requested()) channel_->close();
            else channel_->fail(std::current_exception());
        }
    }

    void generateChunk(int c, const std::stop_token& stop) {
        // Adapts the shared chunk routine to this generator. Logs carry a label counting from 1
        // (chunk index 2 logs as "Stream chunk 3"), conditioning starts from the voice, and every
        // latent is decoded and sent.
        class Speaker : public pockettts::FlowStepSpeaker {
        public:
            Speaker(StreamingGenerator& generator, int c)
                : FlowStepSpeaker(generator.pipeline_, generator.temperature_, generator.rng_),
                  generator_(generator),
                  label_("Stream chunk " + std::to_string(c + 1)),
                  chunkIndex_(c) {}
            void announce(const std::string& normalized) override {
                pockettts::synthesizerLogger().info(label_ + "/" + std::to_string(generator_.chunks_.size()) + ": '" +
                                                    normalized + "'");
            }
            void announceEos(int step) override {
                pockettts::synthesizerLogger().info(label_ + " EOS at step " + std::to_string(step));
            }
            void note(const std::string& message, bool warning) override {
                if (warning) pockettts::synthesizerLogger().warning(label_ + ": " + message);
                else pockettts::synthesizerLogger().info(label_ + ": " + message);
            }
            void condition(const std::vector<int>& ids) override {
                const auto& p = pipeline_;
                // Conditions on the voice data followed by this chunk's embedded token rows, then
                // hands the prefilled cache to begin.
                const auto rows = S::embedTokens(ids, *p.constants);
                begin(S::prefillKVCache(generator_.voiceData_, rows, p.constants->bosBeforeVoice, *p.cond, p.condKeys,
                                        *p.condPrefill, p.condPrefillKeys, p.useCondPrefill));
            }
            void deliver(std::vector<float> latent, int frameIndex) override {
                // The same mimiState_ member goes into every decode of this generator, across
                // frames and chunks. Each frame is tagged with its frame index, this chunk's index
                // and the total chunk count, and the last field is left empty.
                auto samples = S::runMimiDecoder(latent, generator_.mimiState_, *pipeline_.mimi, pipeline_.mimiKeys);
                generator_.channel_->send(PocketTtsAudioFrame{std::move(samples), frameIndex, chunkIndex_,
                                                              static_cast<int>(generator_.chunks_.size()),
                                                              std::nullopt});
            }

        private:
            StreamingGenerator& generator_;
            std::string label_;
            int chunkIndex_;
        } speaker(*this, c);
        // voicePosition tells speakChunk how many cache rows the voice already fills. The same
        // rng_ member is given to both speakChunk and the Speaker's base.
        pockettts::speakChunk(chunks_[static_cast<std::size_t>(c)], *pipeline_.constants->tokenizer, language_,
                              voicePosition(voiceData_), rng_, speaker, stop);
    }

    pockettts::VoicePipeline pipeline_;
    PocketTtsVoiceData voiceData_;
    std::vector<std::vector<pockettts::SpokenPiece>> chunks_;  // each chunk's pieces
    S::MimiState mimiState_;
    SeededRNG rng_;
    float temperature_;
    PocketTtsLanguage language_;
    std::shared_ptr<PocketTtsFrameStream::FrameChannel> channel_;
    std::mutex mutex_;
    std::jthread thread_;
};

}  // namespace

std::shared_ptr<PocketTtsSession> S::makeSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                 float temperature, std::optional<std::uint64_t> seed,
                                                 PocketTtsLanguage language) {
    auto& store = pockettts::requireStore(context);
    // The aneState placement goes to makeStateSession with the default chunk size. Otherwise the
    // voice is prefilled here, on the caller's thread, into voiceKVSnapshot before the session
    // thread starts.
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(context, voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSession::VoiceForm form;
    form.pipeline = pockettts::gatherVoicePipeline(context);
    const fs::path root = store.repoDir();
    auto mimiState = loadMimiInitialState(root, form.pipeline.mimiKeys);
    form.pipeline.bosEmb = createBosEmbedding(form.pipeline.constants->bosEmbedding);
    const std::uint64_t resolvedSeed = seed ? *seed : systemRandomSeed();

    const auto& p = form.pipeline;
    // The cache layout follows the cond step's keys: the layer count is its number of cache keys,
    // and separate k and v caches are used only when v keys exist.
    const int layers = static_cast<int>(p.condKeys.cacheKeys.size());
    const bool splitKV = p.condKeys.vCacheKeys.has_value();
    KVCacheState cache;
    // A stored snapshot is loaded as it is. Otherwise an empty cache is filled from a cloned
    // voice's prompt, and a voice with neither leaves the cache empty.
    if (voiceData.cacheSnapshot) {
        cache = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV);
    } else {
        cache = emptyKVCacheState(layers, splitKV);
        if (voiceData.promptLength > 0) {
            const auto& bos = p.constants->bosBeforeVoice;
            if (!bos) throw PocketTTSError::processingFailed(std::string(pockettts::clonedVoiceMessage));
            // These checks run before any model does. bos must be exactly one 1024-float row, and
            // the prompt must hold promptLength rows: a 3-row prompt needs at least 3072 floats,
            // and any extra floats are ignored.
            if (bos->size() != 1024)
                throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bos->size()) +
                                                       " floats, expected 1024");
            pockettts::requirePromptFits(voiceData.promptLength);
            const auto promptValues = static_cast<std::size_t>(voiceData.promptLength) * 1024;
            if (voiceData.audioPrompt.size() < promptValues)
                throw PocketTTSError::processingFailed("voice prompt holds " +
                                                       std::to_string(voiceData.audioPrompt.size()) +
                                                       " floats, expected " + std::to_string(promptValues));
            // Both paths feed the same rows in the same order: the bos row, then each prompt row.
            // The prefill path sends them as one flat block of promptLength+1 rows (4 rows, 4096
            // floats, for a 3-row prompt). The step path runs one row per call, reading the prompt
            // at offset k*1024.
            if (p.useCondPrefill) {
                std::vector<float> flat(*bos);
                flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + promptValues);
                runCondPrefill(flat, static_cast<int>(voiceData.promptLength) + 1, cache, *p.condPrefill,
                               *p.condPrefillKeys);
            } else {
                runCondStep(*bos, 0, cache, *p.cond, p.condKeys);
                for (std::int64_t k = 0; k < voiceData.promptLength; ++k)
                    runCondStep(voiceData.audioPrompt, static_cast<std::size_t>(k) * 1024, cache, *p.cond, p.condKeys);
            }
        }
    }
    pockettts::synthesizerLogger().info("Session voice prefill at position " + std::to_string(cachePosition(cache)));
    form.voiceKVSnapshot = std::move(cache);
    auto session = std::make_shared<PocketTtsSession>(std::move(form), std::move(mimiState), temperature,
                                                      resolvedSeed, language, PocketTtsConstants::maxTokensPerChunk);
    // The thread starts only once the session is fully built and held by a shared_ptr.
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> S::makeStateSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                      float temperature, std::optional<std::uint64_t> seed,
                                                      PocketTtsLanguage language, int maxTokensPerChunk) {
    // Unlike makeSession, no model runs here. The voice data is copied into the form and
    // conditioning is left to the session thread, while the Mimi initial state and the bos
    // embedding are still prepared before start.
    auto& store = pockettts::requireStore(context);
    PocketTtsSession::StateForm form;
    form.constants = store.constants();
    form.stateModels = store.stateModels();
    form.mimi = store.mimiDecoder();
    form.mimiKeys = store.mimiDecoderKeys();
    const fs::path root = store.repoDir();
    auto mimiState = loadMimiInitialState(root, form.mimiKeys);
    form.bosEmb = createBosEmbedding(form.constants->bosEmbedding);
    form.voiceData = voiceData;
    const std::uint64_t resolvedSeed = seed ? *seed : systemRandomSeed();
    auto session = std::make_shared<PocketTtsSession>(std::move(form), std::move(mimiState), temperature,
                                                      resolvedSeed, language, maxTokensPerChunk);
    session->start();
    return session;
}

PocketTtsFrameStream S::synthesizeStreaming(const Context& context, std::string_view text, std::string_view voice,
                                            float temperature, std::optional<std::uint64_t> seed,
                                            int maxTokensPerChunk, PocketTtsLanguage language) {
    // Looks the voice up by name in the store and forwards to the voice-data overload.
    auto& store = pockettts::requireStore(context);
    const auto voiceData = store.voiceData(std::string(voice));
    return synthesizeStreaming(context, text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

PocketTtsFrameStream S::synthesizeStreaming(const Context& context, std::string_view text,
                                            const PocketTtsVoiceData& voiceData, float temperature,
                                            std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                            PocketTtsLanguage language) {
    auto& store = pockettts::requireStore(context);
    pockettts::synthesizerLogger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    // For the aneState placement, the session gets the whole text and its input is closed at once,
    // so its frames end after that one text. The stop callback holds only a weak reference and
    // cancels only if the session still exists; the stream's third argument is the session.
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        auto session = makeStateSession(context, voiceData, temperature, seed, language, maxTokensPerChunk);
        session->enqueue(std::string(text));
        session->finish();
        std::weak_ptr<PocketTtsSession> weak = session;
        auto channel = session->frameChannel();
        return PocketTtsFrameStream(
            std::move(channel),
            [weak] {
                if (auto s = weak.lock()) s->cancel();
            },
            std::move(session));
    }
    const auto constants = store.constants();
    // Every chunk starts from the voice: where a chunk's rows alone would not leave room
    // after it, its words are cut into pieces; a word that cannot fit fails the call.
    std::vector<std::vector<pockettts::SpokenPiece>> chunks;
    // Chunking and piece cutting run on the caller's thread, so a text that cannot be cut throws
    // before the pipeline is gathered or any thread starts.
    for (const auto& chunk : chunkTextWithMetadata(text, *constants->tokenizer, maxTokensPerChunk, language))
        chunks.push_back(pockettts::piecesWithinRows(chunk, *constants->tokenizer, language, voicePosition(voiceData)));
    auto pipeline = pockettts::gatherVoicePipeline(context);
    const fs::path root = store.repoDir();
    auto mimiState = loadMimiInitialState(root, pipeline.mimiKeys);
    pipeline.bosEmb = createBosEmbedding(pipeline.constants->bosEmbedding);
    const std::uint64_t resolvedSeed = seed ? *seed : systemRandomSeed();
    // The generator is held by both the stop callback and the stream. It lives until both are
    // gone, and its destructor then stops and joins the thread.
    auto generator = std::make_shared<StreamingGenerator>(std::move(pipeline), voiceData, std::move(chunks),
                                                          std::move(mimiState), resolvedSeed, temperature, language);
    generator->start();
    auto channel = generator->channel();
    return PocketTtsFrameStream(std::move(channel), [generator] { generator->cancel(); }, generator);
}

S::SynthesisResult S::synthesize(const Context& context, std::string_view text, std::string_view voice,
                                 float temperature, std::optional<std::uint64_t> seed, bool deEss,
                                 int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop) {
    auto& store = pockettts::requireStore(context);
    const auto voiceData = store.voiceData(std::string(voice));
    return synthesize(context, text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language, stop);
}

// Drains the streaming path into one sample buffer, then optionally filters the samples and wraps
// them as WAV. frameCount counts frames received, not samples.
S::SynthesisResult S::synthesize(const Context& context, std::string_view text, const PocketTtsVoiceData& voiceData,
                                 float temperature, std::optional<std::uint64_t> seed, bool deEss,
                                 int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop) {
    pockettts::requireStore(context);
    const auto& logger = pockettts::synthesizerLogger();
    logger.info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    auto stream = synthesizeStreaming(context, text, voiceData, temperature, seed, maxTokensPerChunk, language);
    std::vector<float> samples;
    int frameCount = 0;
    {
        // If stop is already requested here, the callback runs at once; otherwise a later request
        // stops the stream so next() ends. The callback is unregistered when the block closes,
        // before stream goes away.
        std::stop_callback onStop(stop, [&stream] { stream.stop(); });
        while (auto frame = stream.next()) {
            samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
            ++frameCount;
        }
    }
    // A cancelled call must not pass off the audio made so far as the whole utterance.
    if (stop.stop_requested()) throw PocketTTSError::processingFailed("Synthesis cancelled");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info("Generated " + std::to_string(frameCount) + " frames in " + twoDecimals(elapsed) + "s");
    // Rumble removal runs on any length. De-essing runs only when there are at least 3 samples.
    if (deEss) {
        AudioPostProcessor::removeRumble(samples, 24000.0f, 80.0f);
        if (samples.size() >= 3) AudioPostProcessor::deEss(samples, 24000.0f, 6000.0f, -3.0f);
    }
    SynthesisResult result;
    // The WAV is written at audioSampleRate, while the logged duration divides the sample count by
    // 24000.
    result.audio = AudioWAV::data(samples, PocketTtsConstants::audioSampleRate, true);
    logger.info("Audio duration: " + twoDecimals(static_cast<double>(samples.size()) / 24000) + "s");
    result.samples = std::move(samples);
    result.frameCount = frameCount;
    return result;
}

}  // namespace sonorin
