#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"

#include "Platform/ML/PredictionCancellation.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

namespace {

const AppLogger& logger() {
    static const AppLogger l("PocketTtsSession");
    return l;
}

constexpr int kCapacity = PocketTtsConstants::kvCacheMaxLen;

}  // namespace

namespace pockettts {

void runFrameLoop(int maxFrames, int framesAfterEos, const std::stop_token& stop,
                  const std::function<std::optional<float>()>& flowStep, const std::function<void(int)>& onEos,
                  const std::function<void(int)>& emit) {
    std::optional<int> eosStep;
    for (int step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) return;
        const auto eosLogit = flowStep();
        if (!eosLogit) return;
        if (!eosStep && *eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            onEos(step);
        }
        if (eosStep && step >= *eosStep + framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) return;
        emit(step);
    }
}

namespace {

std::string joinWords(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

std::vector<PocketTtsSynthesizer::TextChunk> fitChunksToCache(const std::vector<PocketTtsSynthesizer::TextChunk>& chunks,
                                                              const SentencePieceTokenizer& tokenizer,
                                                              PocketTtsLanguage language, int position) {
    using S = PocketTtsSynthesizer;
    const int room = kCapacity - position;
    auto rows = [&](const std::string& text, bool mid) {
        const std::string normalized = S::normalizeText(text, mid, language).first;
        return normalized.empty() ? 0 : static_cast<int>(tokenizer.encode(normalized).size());
    };
    auto fits = [&](const std::string& text, bool mid) {
        return rows(text, mid) + S::estimateMaxFrames(text) <= room;
    };
    // A piece whose frame budget does not fit is still spoken while its rows leave room for
    // a frame (its frames end when the cache is full); one whose rows do not is refused.
    auto requireRoomForAFrame = [&](const std::string& text, bool mid) {
        const int textRows = rows(text, mid);
        if (textRows >= room)
            throw PocketTTSError::processingFailed("text '" + text + "' needs " + std::to_string(textRows) +
                                                   " rows of the key/value cache of " + std::to_string(kCapacity) +
                                                   " rows, of which the voice leaves " + std::to_string(room));
    };
    std::vector<S::TextChunk> out;
    for (const auto& chunk : chunks) {
        std::string text = chunk.text;
        bool mid = chunk.isMidSentence;
        while (!fits(text, mid)) {
            const auto words = spaceSeparatedWords(text);
            if (words.size() <= 1) {
                requireRoomForAFrame(text, mid);
                break;
            }
            std::size_t take = 1;
            while (take + 1 < words.size() && fits(joinWords(words, 0, take + 1), mid)) ++take;
            std::string head = joinWords(words, 0, take);
            if (!fits(head, mid)) requireRoomForAFrame(head, mid);
            synthesizerLogger().info("Chunk cut after " + std::to_string(take) + " of " +
                                     std::to_string(words.size()) + " words to fit the key/value cache");
            out.push_back({std::move(head), mid});
            text = joinWords(words, take, words.size());
            mid = true;
        }
        out.push_back({std::move(text), mid});
    }
    return out;
}

void requireRowsFit(std::size_t rows, int position, const std::string& chunkLabel) {
    if (static_cast<std::int64_t>(rows) <= static_cast<std::int64_t>(kCapacity) - position) return;
    throw PocketTTSError::processingFailed(chunkLabel + ": " + std::to_string(rows) + " text rows from position " +
                                           std::to_string(position) + " exceed the key/value cache of " +
                                           std::to_string(kCapacity) + " rows");
}

void requirePromptFits(std::int64_t promptLength) {
    if (promptLength + 1 > kCapacity)
        throw PocketTTSError::processingFailed("voice prompt of " + std::to_string(promptLength) +
                                               " frames does not fit the key/value cache of " +
                                               std::to_string(kCapacity) + " rows");
}

bool cacheFull(int position, const std::string& chunkLabel) {
    if (position < kCapacity) return false;
    synthesizerLogger().warning(chunkLabel + ": key/value cache full at position " + std::to_string(position) +
                                "; ending the chunk");
    return true;
}

}  // namespace pockettts

PocketTtsSession::PocketTtsSession(std::optional<VoiceForm> voice, std::optional<StateForm> state,
                                   PocketTtsSynthesizer::MimiState mimiState, float temperature, std::uint64_t seed,
                                   PocketTtsLanguage language, int maxTokensPerChunk)
    : voice_(std::move(voice)),
      state_(std::move(state)),
      mimiState_(std::move(mimiState)),
      rng_(seed),
      temperature_(temperature),
      language_(language),
      maxTokensPerChunk_(maxTokensPerChunk),
      frameChannel_(std::make_shared<PocketTtsFrameStream::FrameChannel>()) {}

PocketTtsSession::PocketTtsSession(VoiceForm form, PocketTtsSynthesizer::MimiState mimiState, float temperature,
                                   std::uint64_t seed, PocketTtsLanguage language, int maxTokensPerChunk)
    : PocketTtsSession(std::move(form), std::nullopt, std::move(mimiState), temperature, seed, language,
                       maxTokensPerChunk) {}

PocketTtsSession::PocketTtsSession(StateForm form, PocketTtsSynthesizer::MimiState mimiState, float temperature,
                                   std::uint64_t seed, PocketTtsLanguage language, int maxTokensPerChunk)
    : PocketTtsSession(std::nullopt, std::move(form), std::move(mimiState), temperature, seed, language,
                       maxTokensPerChunk) {}

PocketTtsSession::~PocketTtsSession() {
    cancel();
}

void PocketTtsSession::start() {
    std::lock_guard lock(lifecycle_);
    if (thread_.joinable()) return;
    std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    frames_ = PocketTtsFrameStream(frameChannel_, [weak] {
        if (auto session = weak.lock()) session->cancel();
    });
    thread_ = std::jthread([this](std::stop_token stop) { generateLoop(stop); });
}

void PocketTtsSession::enqueue(std::string text) { texts_.send(std::move(text)); }

void PocketTtsSession::finish() { texts_.close(); }

void PocketTtsSession::cancel() {
    std::lock_guard lock(lifecycle_);
    if (thread_.joinable()) thread_.request_stop();
    texts_.close();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PocketTtsSession::generateLoop(const std::stop_token& stop) {
    const platform::ml::PredictionCancellationScope cancelling(stop);  // ends a prediction under way
    int utteranceIndex = 0;
    for (;;) {
        auto text = texts_.receive();
        if (!text || stop.stop_requested()) break;
        const std::string t = pockettts::trimWhitespaceAndNewlines(*text);
        if (t.empty()) continue;
        const auto constants = voice_ ? voice_->pipeline.constants : state_->constants;
        try {
            // Every chunk starts from the voice, so the voice's rows bound each chunk's text and frames.
            const int voicePosition = voice_ ? PocketTtsSynthesizer::cachePosition(voice_->voiceKVSnapshot)
                                             : static_cast<int>(stateVoiceFp16Snapshot(stateEngine()).position);
            const auto chunks = pockettts::fitChunksToCache(
                PocketTtsSynthesizer::chunkTextWithMetadata(t, *constants->tokenizer, maxTokensPerChunk_, language_),
                *constants->tokenizer, language_, voicePosition);
            logger().info("Session enqueued '" + t + "', " + std::to_string(chunks.size()) + " chunk(s)");
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (stop.stop_requested()) break;
                const int index = static_cast<int>(i), count = static_cast<int>(chunks.size());
                if (state_)
                    generateChunkStateful(chunks[i].text, chunks[i].isMidSentence, index, count, utteranceIndex, stop);
                else
                    generateChunk(chunks[i].text, chunks[i].isMidSentence, index, count, utteranceIndex, stop);
            }
        } catch (...) {
            texts_.close();
            if (stop.stop_requested()) break;  // a stopped session ends as it does between chunks
            frameChannel_->fail(std::current_exception());
            return;
        }
        ++utteranceIndex;
    }
    frameChannel_->close();
}

void PocketTtsSession::emitFrame(std::vector<float> latent, int step, int chunkIndex, int chunkCount,
                                 int utteranceIndex) {
    const auto& mimi = voice_ ? voice_->pipeline.mimi : state_->mimi;
    const auto& keys = voice_ ? voice_->pipeline.mimiKeys : state_->mimiKeys;
    auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, mimiState_, *mimi, keys);
    frameChannel_->send(PocketTtsAudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
}

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                     int utteranceIndex, const std::stop_token& stop) {
    const auto& p = voice_->pipeline;
    if (!p.cond || !p.step || !p.flow)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto [normalized, framesAfterEos] = PocketTtsSynthesizer::normalizeText(text, isMidSentence, language_);
    logger().info("Session chunk " + std::to_string(chunkIndex) + ": '" + normalized + "'");
    const std::vector<int> ids = normalized.empty() ? std::vector<int>{} : p.constants->tokenizer->encode(normalized);
    auto rows = PocketTtsSynthesizer::embedTokens(ids, *p.constants);
    auto cache = PocketTtsSynthesizer::cloneKVCacheState(voice_->voiceKVSnapshot);
    const std::string label = "Session chunk " + std::to_string(chunkIndex);
    pockettts::requireRowsFit(rows.size(), PocketTtsSynthesizer::cachePosition(cache), label);
    if (!rows.empty()) {
        if (p.useCondPrefill && p.condPrefillKeys) {
            std::vector<float> flat;
            flat.reserve(rows.size() * 1024);
            for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
            PocketTtsSynthesizer::runCondPrefill(flat, static_cast<int>(rows.size()), cache, *p.condPrefill,
                                                 *p.condPrefillKeys);
        } else {
            for (const auto& row : rows) PocketTtsSynthesizer::runCondStep(row, 0, cache, *p.cond, p.condKeys);
        }
    }
    const int maxFrames = PocketTtsSynthesizer::estimateMaxFrames(text);
    platform::ml::MultiArray sequence = p.flowKeys.vCacheKeys
                                            ? PocketTtsSynthesizer::createSequenceFromLatent(p.constants->bosEmbedding)
                                            : PocketTtsSynthesizer::createNaNSequence();
    platform::ml::MultiArray transformerOut;
    pockettts::runFrameLoop(
        maxFrames, framesAfterEos, stop,
        [&]() -> std::optional<float> {
            if (pockettts::cacheFull(PocketTtsSynthesizer::cachePosition(cache), label)) return std::nullopt;
            auto result = PocketTtsSynthesizer::runFlowLMStep(sequence, p.bosEmb, cache, *p.step, p.flowKeys);
            transformerOut = result.transformerOut;
            return result.eosLogit;
        },
        [&](int step) { logger().info(label + " EOS at step " + std::to_string(step)); },
        [&](int step) {
            auto latent = PocketTtsSynthesizer::flowDecode(transformerOut, temperature_, *p.flow, rng_);
            sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
            emitFrame(std::move(latent), step, chunkIndex, chunkCount, utteranceIndex);
        });
}

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (!stateEngine_) {
        if (!state_ || !state_->stateModels.generate)
            throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
        stateEngine_ = std::make_unique<PocketTtsStateEngine>(state_->stateModels, transformerLayers(language_));
    }
    return *stateEngine_;
}

const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
    const auto& voice = state_->voiceData;
    if (voice.cacheSnapshot) {
        stateVoiceSnapshot_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(language_));
    } else if (voice.promptLength < 1) {
        engine.resetToZero();
        stateVoiceSnapshot_ = engine.captureSnapshot();
    } else {
        const auto& bos = state_->constants->bosBeforeVoice;
        if (!bos)
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
                "(Sonorin #592 fix).");
        const auto promptValues = static_cast<std::size_t>(voice.promptLength) * 1024;
        if (voice.audioPrompt.size() < promptValues)
            throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(voice.audioPrompt.size()) +
                                                   " floats, expected " + std::to_string(promptValues));
        pockettts::requirePromptFits(voice.promptLength);
        std::vector<float> flat(*bos);
        flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + promptValues);
        engine.resetToZero();
        engine.prefill(flat, static_cast<int>(voice.promptLength) + 1);
        stateVoiceSnapshot_ = engine.captureSnapshot();
    }
    logger().info("Session state voice snapshot ready at position " +
                  std::to_string(static_cast<long long>(stateVoiceSnapshot_->position)));
    return *stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utteranceIndex, const std::stop_token& stop) {
    auto& engine = stateEngine();
    const auto& voice = stateVoiceFp16Snapshot(engine);
    const auto [normalized, framesAfterEos] = PocketTtsSynthesizer::normalizeText(text, isMidSentence, language_);
    logger().info("Session chunk " + std::to_string(chunkIndex) + " (state): '" + normalized + "'");
    const auto& constants = *state_->constants;
    const std::vector<int> ids = normalized.empty() ? std::vector<int>{} : constants.tokenizer->encode(normalized);
    auto rows = PocketTtsSynthesizer::embedTokens(ids, constants);
    const std::string label = "Session chunk " + std::to_string(chunkIndex) + " (state)";
    engine.reset(voice);
    pockettts::requireRowsFit(rows.size(), static_cast<int>(engine.position()), label);
    std::vector<float> flat;
    flat.reserve(rows.size() * 1024);
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    engine.prefill(flat, static_cast<int>(rows.size()));
    logger().info("State KV prefilled to position " + std::to_string(static_cast<long long>(engine.position())));
    const int maxFrames = PocketTtsSynthesizer::estimateMaxFrames(text);
    std::vector<float> sequence = constants.bosEmbedding;
    std::vector<float> latent;
    pockettts::runFrameLoop(
        maxFrames, framesAfterEos, stop,
        [&]() -> std::optional<float> {
            if (pockettts::cacheFull(static_cast<int>(engine.position()), label)) return std::nullopt;
            const auto noise = rng_.noise(temperature_);
            auto [next, eos] = engine.generateFrame(sequence, std::vector<float>(noise.begin(), noise.end()));
            latent = std::move(next);
            return eos;
        },
        [&](int step) { logger().info(label + " EOS at step " + std::to_string(step)); },
        [&](int step) {
            sequence = latent;
            emitFrame(latent, step, chunkIndex, chunkCount, utteranceIndex);
        });
}

}  // namespace sonorin
