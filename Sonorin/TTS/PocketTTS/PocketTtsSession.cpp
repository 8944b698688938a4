/*
 * Streams speech for a run of texts on a worker thread. Each enqueued text is split into chunks,
 * and each chunk into pieces whose token rows leave room in the key/value cache after the voice's
 * rows. Each piece is spoken by conditioning on its tokens from the voice's cache and stepping the
 * model frame by frame until some frames after end-of-speech; each latent is decoded through Mimi
 * into an audio frame on the frame channel. The voice form clones a cache from the voice's
 * snapshot, while the state form resets a state engine to an fp16 voice snapshot. speakChunk
 * drives both forms through PieceSpeaker. It holds back the frames of a piece that may fill the
 * cache, and if the cache does fill, it replays the random state and speaks the words again in
 * smaller runs.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>

#include "Platform/ML/PredictionCancellation.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

namespace {

const AppLogger& sessionLogger() {
    static const AppLogger l("PocketTtsSession");
    return l;
}

// Rows in the key/value cache; the voice takes the first rows, so text and frames of every piece
// share what is left.
constexpr int kCapacity = PocketTtsConstants::kvCacheMaxLen;

}  // namespace

namespace pockettts {

namespace {

using S = PocketTtsSynthesizer;

// Sizing the first piece when the words of a piece that filled the cache are cut: the
// attempt only shows that speech takes more than its frames over its rows, so the pace
// assumed is at least that of ordinary speech (about 4 frames a text row: 30 words of
// some 40 rows take 125 to 160 frames), with a margin, so that the first piece seldom
// fills the cache again.
constexpr double kOrdinaryFramesPerRow = 4.0;
// With the ordinary pace this sets a floor of 4 × 1.25 = 5 frames a row when runs are sized after
// a cache fill.
constexpr double kPaceMargin = 1.25;
// The slowest pace speech is taken to have: twice the ordinary (about one word a second).
// A piece that fits the cache at this pace sends its frames out as they are made; only a
// model that goes on well past the end of its words (which the frame budget bounds as
// well) can then fill the cache, and the piece ends there.
constexpr double kSlowestFramesPerRow = 2 * kOrdinaryFramesPerRow;

// Joins words [from, to) with single spaces; from == to gives an empty string.
std::string joinWords(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// The piece's first `take` words, and the rest.
std::pair<SpokenPiece, SpokenPiece> cutAfter(const SpokenPiece& piece, const std::vector<std::string_view>& words,
                                             std::size_t take) {
    // The head keeps the piece's mid-sentence flag and is marked as continuing; the tail is marked
    // mid-sentence and inherits whether the original piece continues.
    return {{joinWords(words, 0, take), piece.isMidSentence, true},
            {joinWords(words, take, words.size()), true, piece.continues}};
}

// The most leading words (at least one, fewer than all; `words` holds two or more) whose
// piece `fits`.
template <class Fits>
std::size_t leadingWordsThatFit(const SpokenPiece& piece, const std::vector<std::string_view>& words, Fits fits) {
    // Starts at one word even if that word alone fails, and stops growing at the first run that
    // fails, so with 5 words fitting up to 3 it returns 3. The bound take + 1 < size leaves the
    // tail at least one word.
    std::size_t take = 1;
    while (take + 1 < words.size() && fits(cutAfter(piece, words, take + 1).first)) ++take;
    return take;
}

// `piece` (of two words or more) cut into runs of words, each the most leading words
// that `fit` (at least one); the last run is what is left once it fits.
template <class Fits>
std::vector<SpokenPiece> cutToPace(const SpokenPiece& piece, Fits fits) {
    // The first pass always cuts, even when the whole piece fits, because the caller only calls
    // this after the whole piece filled the cache. Later passes stop as soon as the remainder fits
    // or is a single word.
    std::vector<SpokenPiece> out;
    SpokenPiece rest = piece;
    for (;;) {
        const auto words = spaceSeparatedWords(rest.text);
        if (words.size() < 2 || (!out.empty() && fits(rest))) break;
        auto [head, tail] = cutAfter(rest, words, leadingWordsThatFit(rest, words, fits));
        out.push_back(std::move(head));
        rest = std::move(tail);
    }
    out.push_back(std::move(rest));
    return out;
}

// Error for text that cannot leave room for a frame, naming its rows, the capacity and the room
// left by the voice.
PocketTTSError needsRows(const std::string& text, int rows, int room) {
    return PocketTTSError::processingFailed("text '" + text + "' needs " + std::to_string(rows) +
                                            " rows of the key/value cache of " + std::to_string(kCapacity) +
                                            " rows, of which the voice leaves " + std::to_string(room));
}

// `piece` as pieces whose rows each leave room for a frame after the voice.
std::vector<SpokenPiece> cutToRows(SpokenPiece piece, const SentencePieceTokenizer& tokenizer,
                                   PocketTtsLanguage language, int room) {
    // Measures the remainder again after each cut, because rows are counted on normalized text,
    // not word by word. A single word that is too long throws, and so does a head whose one
    // leading word already uses all the room.
    std::vector<SpokenPiece> out;
    for (int rows = pieceRows(piece, tokenizer, language); rows >= room; rows = pieceRows(piece, tokenizer, language)) {
        const auto words = spaceSeparatedWords(piece.text);
        if (words.size() < 2) throw needsRows(piece.text, rows, room);
        const std::size_t take = leadingWordsThatFit(
            piece, words, [&](const SpokenPiece& head) { return pieceRows(head, tokenizer, language) < room; });
        auto [head, rest] = cutAfter(piece, words, take);
        if (const int headRows = pieceRows(head, tokenizer, language); headRows >= room)
            throw needsRows(head.text, headRows, room);
        out.push_back(std::move(head));
        piece = std::move(rest);
    }
    out.push_back(std::move(piece));
    return out;
}

}  // namespace

// Counts tokens of the normalized text and does not call the tokenizer when normalization leaves
// nothing, giving 0.
int pieceRows(const SpokenPiece& piece, const SentencePieceTokenizer& tokenizer, PocketTtsLanguage language) {
    const std::string normalized = normalizePiece(piece, language).first;
    return normalized.empty() ? 0 : static_cast<int>(tokenizer.encode(normalized).size());
}

std::vector<SpokenPiece> piecesWithinRows(const PocketTtsSynthesizer::TextChunk& chunk,
                                          const SentencePieceTokenizer& tokenizer, PocketTtsLanguage language,
                                          int voiceRows) {
    // Every chunk starts as a piece that does not continue; room is the capacity less the voice's
    // rows.
    return cutToRows({chunk.text, chunk.isMidSentence, false}, tokenizer, language, kCapacity - voiceRows);
}

// Frame indices run on across the pieces of one chunk, since frameIndex grows by the frames each
// piece made.
void speakChunk(const std::vector<SpokenPiece>& initial, const SentencePieceTokenizer& tokenizer,
                PocketTtsLanguage language, int voiceRows, SeededRNG& rng, PieceSpeaker& speaker,
                const std::stop_token& stop) {
    const int room = kCapacity - voiceRows;
    std::deque<SpokenPiece> pieces(initial.begin(), initial.end());
    int frameIndex = 0;
    while (!pieces.empty()) {
        if (stop.stop_requested()) return;
        SpokenPiece piece = std::move(pieces.front());
        pieces.pop_front();
        const auto [normalized, framesAfterEos] = normalizePiece(piece, language);
        const std::vector<int> ids = normalized.empty() ? std::vector<int>{} : tokenizer.encode(normalized);
        const int rows = static_cast<int>(ids.size());
        if (rows >= room) {  // the first words of a cut piece may read as more rows than the whole
            auto within = cutToRows(std::move(piece), tokenizer, language, room);
            // The pieces go back at the front in order, so the text keeps its sequence.
            pieces.insert(pieces.begin(), std::make_move_iterator(within.begin()), std::make_move_iterator(within.end()));
            continue;
        }
        speaker.announce(normalized);
        const int maxFrames = S::estimateMaxFrames(piece.text);
        // A piece that fits the cache within its frame budget, or at the slowest pace of
        // speech, sends its frames out as they are made. Otherwise they wait until it has
        // ended inside the cache, so that it can be cut and spoken again if it does not.
        const int slowestFrames = static_cast<int>(std::ceil(kSlowestFramesPerRow * rows)) + framesAfterEos +
                                  PocketTtsConstants::extraFramesAfterDetection;
        const bool mayFill = rows + std::min(maxFrames, slowestFrames) > room;
        // A copy of the random state, so a retried piece draws the same noise as a first attempt
        // would.
        const SeededRNG rngAtStart = rng;
        speaker.condition(ids);
        std::vector<std::vector<float>> held;
        std::optional<int> eosStep;
        bool filled = false;
        int made = 0;
        for (int step = 0; step < maxFrames; ++step) {
            if (stop.stop_requested()) return;
            // True on the step that would only end the piece, since end-of-speech plus the
            // trailing frames has been reached.
            const bool lastStep =
                eosStep && step >= *eosStep + framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
            // A full cache before any step that still has a frame to make marks the piece as
            // filled; on the ending step it is a normal end.
            if (speaker.position() >= kCapacity) {
                filled = !lastStep;  // the step that only ends the piece need not run
                break;
            }
            const float eosLogit = speaker.step();
            if (!eosStep && eosLogit > PocketTtsConstants::eosThreshold) {
                eosStep = step;
                speaker.announceEos(step);
            }
            // Breaks before making a latent, so made counts frames up to the step before eos +
            // framesAfterEos + extra.
            if (eosStep && step >= *eosStep + framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) break;
            auto latent = speaker.latent();
            if (mayFill) held.push_back(std::move(latent));
            else speaker.deliver(std::move(latent), frameIndex + step);
            ++made;
        }
        const auto words = spaceSeparatedWords(piece.text);
        // Retries only when nothing was delivered (frames were held) and the piece can still be
        // cut into two or more runs.
        if (filled && mayFill && words.size() >= 2) {
            // Nothing of the attempt was heard: its words go again as runs of words sized for
            // the pace of speech (more than `made` frames for `rows` rows).
            rng = rngAtStart;
            // Pace from the attempt, at least the ordinary pace, times the margin: made 300 over
            // 50 rows gives max(4, 6) × 1.25 = 7.5 frames a row.
            const double framesPerRow =
                kPaceMargin * std::max(kOrdinaryFramesPerRow, static_cast<double>(made) / std::max(rows, 1));
            const auto cut = cutToPace(piece, [&](const SpokenPiece& run) {
                const int runRows = pieceRows(run, tokenizer, language);
                // A run fits when its rows, its frames at that pace and both extra frame
                // allowances stay within the room: 20 rows at 7.5 take 20 + 150 plus the extras.
                return runRows + static_cast<int>(std::ceil(framesPerRow * runRows)) +
                           PocketTtsConstants::longTextExtraFrames + PocketTtsConstants::extraFramesAfterDetection <=
                       room;
            });
            std::string sizes;
            for (const auto& run : cut)
                sizes += (sizes.empty() ? "" : ", ") + std::to_string(spaceSeparatedWords(run.text).size());
            speaker.note("the key/value cache filled before the end of speech; its " + std::to_string(words.size()) +
                             " words go again as pieces of " + sizes,
                         false);
            pieces.insert(pieces.begin(), cut.begin(), cut.end());
            continue;
        }
        if (filled)  // a single word, or a piece whose frames have gone out already
            speaker.note("key/value cache full at position " + std::to_string(speaker.position()) +
                             "; ending the chunk",
                         true);
        // Held frames are sent only once the piece has ended, with indices that follow on from the
        // frames sent before it.
        for (std::size_t i = 0; i < held.size(); ++i)
            speaker.deliver(std::move(held[i]), frameIndex + static_cast<int>(i));
        // Advances by frames made, held or streamed, so the next piece continues the numbering.
        frameIndex += made;
    }
}

// Position of the cloned cache: the voice's rows plus the text and frames added so far.
int FlowStepSpeaker::position() { return S::cachePosition(cache_); }

void FlowStepSpeaker::begin(PocketTtsSynthesizer::KVCacheState cache) {
    cache_ = std::move(cache);
    // With value-cache keys the sequence starts from the BOS embedding as a latent; otherwise it
    // starts from a NaN sequence.
    sequence_ = pipeline_.flowKeys.vCacheKeys ? S::createSequenceFromLatent(pipeline_.constants->bosEmbedding)
                                              : S::createNaNSequence();
}

float FlowStepSpeaker::step() {
    // Feeds the current sequence and stores the transformer output; latent() must follow each step
    // that produces a frame.
    auto result = S::runFlowLMStep(sequence_, pipeline_.bosEmb, cache_, *pipeline_.step, pipeline_.flowKeys);
    transformerOut_ = std::move(result.transformerOut);
    return result.eosLogit;
}

std::vector<float> FlowStepSpeaker::latent() {
    // Samples a latent from the stored output at the session temperature, advancing the shared
    // random state, and makes it the input of the next step.
    auto latent = S::flowDecode(transformerOut_, temperature_, *pipeline_.flow, rng_);
    sequence_ = S::createSequenceFromLatent(latent);
    return latent;
}

void requirePromptFits(std::int64_t promptLength) {
    // The prompt is prefilled after one BOS row, hence the + 1: a prompt of capacity − 1 frames is
    // the largest accepted.
    if (promptLength + 1 > kCapacity)
        throw PocketTTSError::processingFailed("voice prompt of " + std::to_string(promptLength) +
                                               " frames does not fit the key/value cache of " +
                                               std::to_string(kCapacity) + " rows");
}

}  // namespace pockettts

// The frame channel exists from construction, so the stream handed out by start() and the worker
// share one channel. The random state is seeded once, so noise continues across texts.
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
    // Stops the worker and waits for it before members are destroyed.
    cancel();
}

void PocketTtsSession::start() {
    std::lock_guard lock(lifecycle_);
    // A second start() does nothing while a worker thread exists.
    if (thread_.joinable()) return;
    // A weak pointer, so a stream left behind neither keeps the session alive nor calls into a
    // destroyed one; cancelling through it works only when a shared_ptr owns the session.
    std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    frames_ = PocketTtsFrameStream(frameChannel_, [weak] {
        if (auto session = weak.lock()) session->cancel();
    });
    thread_ = std::jthread([this](std::stop_token stop) { generateLoop(stop); });
}

void PocketTtsSession::enqueue(std::string text) { texts_.send(std::move(text)); }

// Closing the text channel lets the worker drain what was enqueued and then close the frame
// channel.
void PocketTtsSession::finish() { texts_.close(); }

void PocketTtsSession::cancel() {
    std::lock_guard lock(lifecycle_);
    if (thread_.joinable()) thread_.request_stop();
    texts_.close();
    // The join is skipped on the worker thread itself, for example when a frame consumer cancels
    // from inside it, because a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PocketTtsSession::generateLoop(const std::stop_token& stop) {
    const platform::ml::PredictionCancellationScope cancelling(stop);  // ends a prediction under way
    int utteranceIndex = 0;
    for (;;) {
        auto text = texts_.receive();
        // An empty receive means the text channel closed and drained.
        if (!text || stop.stop_requested()) break;
        const std::string t = pockettts::trimWhitespaceAndNewlines(*text);
        if (t.empty()) continue;
        // Constants come from whichever form the session was built with.
        const auto constants = voice_ ? voice_->pipeline.constants : state_->constants;
        try {
            // Every chunk starts from the voice, so the voice's rows bound each chunk's text and frames.
            const int voiceRows = voice_ ? PocketTtsSynthesizer::cachePosition(voice_->voiceKVSnapshot)
                                         : static_cast<int>(stateVoiceFp16Snapshot(stateEngine()).position);
            const auto& tokenizer = *constants->tokenizer;
            // All pieces of a text are cut before any is spoken, so a text that cannot fit the
            // cache fails before any of its frames go out.
            const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(t, tokenizer, maxTokensPerChunk_, language_);
            sessionLogger().info("Session enqueued '" + t + "', " + std::to_string(chunks.size()) + " chunk(s)");
            std::vector<std::vector<pockettts::SpokenPiece>> pieces;
            for (const auto& chunk : chunks)
                pieces.push_back(pockettts::piecesWithinRows(chunk, tokenizer, language_, voiceRows));
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (stop.stop_requested()) break;
                const int index = static_cast<int>(i), count = static_cast<int>(chunks.size());
                if (state_)
                    generateChunkStateful(pieces[i], index, count, utteranceIndex, voiceRows, stop);
                else
                    generateChunk(pieces[i], index, count, utteranceIndex, voiceRows, stop);
            }
        } catch (...) {
            // No further text is taken after a failure; a stop that caused it closes the stream
            // normally, and any other error goes to the stream's reader.
            texts_.close();
            if (stop.stop_requested()) break;  // a stopped session ends as it does between chunks
            frameChannel_->fail(std::current_exception());
            return;
        }
        // Counts only texts that were not blank after trimming.
        ++utteranceIndex;
    }
    frameChannel_->close();
}

void PocketTtsSession::emitFrame(std::vector<float> latent, int step, int chunkIndex, int chunkCount,
                                 int utteranceIndex) {
    // Models and keys come from the voice form when present, otherwise from the state form.
    const auto& mimi = voice_ ? voice_->pipeline.mimi : state_->mimi;
    const auto& keys = voice_ ? voice_->pipeline.mimiKeys : state_->mimiKeys;
    // mimiState_ carries the decoder's state from frame to frame, so frames must be decoded in the
    // order they are heard.
    auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, mimiState_, *mimi, keys);
    frameChannel_->send(PocketTtsAudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
}

void PocketTtsSession::generateChunk(const std::vector<pockettts::SpokenPiece>& pieces, int chunkIndex,
                                     int chunkCount, int utteranceIndex, int voiceRows, const std::stop_token& stop) {
    const auto& p = voice_->pipeline;
    // All three models are needed, since cond fills the cache, step runs the transformer and flow
    // samples latents.
    if (!p.cond || !p.step || !p.flow)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    class Speaker : public pockettts::FlowStepSpeaker {
    public:
        Speaker(PocketTtsSession& session, int chunkIndex, int chunkCount, int utteranceIndex)
            : FlowStepSpeaker(session.voice_->pipeline, session.temperature_, session.rng_),
              session_(session),
              label_("Session chunk " + std::to_string(chunkIndex)),
              chunkIndex_(chunkIndex),
              chunkCount_(chunkCount),
              utteranceIndex_(utteranceIndex) {}
        void announce(const std::string& normalized) override { sessionLogger().info(label_ + ": '" + normalized + "'"); }
        void announceEos(int step) override { sessionLogger().info(label_ + " EOS at step " + std::to_string(step)); }
        void note(const std::string& message, bool warning) override {
            if (warning) sessionLogger().warning(label_ + ": " + message);
            else sessionLogger().info(label_ + ": " + message);
        }
        void condition(const std::vector<int>& ids) override {
            const auto& p = pipeline_;
            auto rows = PocketTtsSynthesizer::embedTokens(ids, *p.constants);
            // Each piece starts from a clone of the voice's cache, so pieces never see earlier
            // pieces' rows.
            auto cache = PocketTtsSynthesizer::cloneKVCacheState(session_.voice_->voiceKVSnapshot);
            if (!rows.empty()) {
                // Batched prefill of the flattened rows (1024 floats each) when enabled and keyed;
                // otherwise one cond step per token row.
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
            // With no token rows, the piece starts from the voice's cache alone.
            begin(std::move(cache));
        }
        void deliver(std::vector<float> latent, int frameIndex) override {
            session_.emitFrame(std::move(latent), frameIndex, chunkIndex_, chunkCount_, utteranceIndex_);
        }

    private:
        PocketTtsSession& session_;
        std::string label_;
        int chunkIndex_, chunkCount_, utteranceIndex_;
    } speaker(*this, chunkIndex, chunkCount, utteranceIndex);
    pockettts::speakChunk(pieces, *p.constants->tokenizer, language_, voiceRows, rng_, speaker, stop);
}

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    // The engine is built on first use and kept for every later chunk and text.
    if (!stateEngine_) {
        if (!state_ || !state_->stateModels.generate)
            throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
        stateEngine_ = std::make_unique<PocketTtsStateEngine>(state_->stateModels, transformerLayers(language_));
    }
    return *stateEngine_;
}

const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    // Computed once per session and reused as the reset point for every piece.
    if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
    const auto& voice = state_->voiceData;
    // A stored cache snapshot is converted; a prompt of zero frames starts from a zeroed state;
    // otherwise the BOS row and the prompt are prefilled.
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
        // 1024 floats a frame: a prompt of 10 frames needs 10240 floats, and prefilling it with
        // BOS makes 11 rows.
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
    sessionLogger().info("Session state voice snapshot ready at position " +
                  std::to_string(static_cast<long long>(stateVoiceSnapshot_->position)));
    return *stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const std::vector<pockettts::SpokenPiece>& pieces, int chunkIndex,
                                             int chunkCount, int utteranceIndex, int voiceRows,
                                             const std::stop_token& stop) {
    class Speaker : public pockettts::PieceSpeaker {
    public:
        Speaker(PocketTtsSession& session, PocketTtsStateEngine& engine,
                const PocketTtsStateEngine::Fp16Snapshot& voice, int chunkIndex, int chunkCount, int utteranceIndex)
            : session_(session),
              engine_(engine),
              voice_(voice),
              label_("Session chunk " + std::to_string(chunkIndex) + " (state)"),
              chunkIndex_(chunkIndex),
              chunkCount_(chunkCount),
              utteranceIndex_(utteranceIndex) {}
        void announce(const std::string& normalized) override { sessionLogger().info(label_ + ": '" + normalized + "'"); }
        void announceEos(int step) override { sessionLogger().info(label_ + " EOS at step " + std::to_string(step)); }
        void note(const std::string& message, bool warning) override {
            if (warning) sessionLogger().warning(label_ + ": " + message);
            else sessionLogger().info(label_ + ": " + message);
        }
        void condition(const std::vector<int>& ids) override {
            const auto& constants = *session_.state_->constants;
            const auto rows = PocketTtsSynthesizer::embedTokens(ids, constants);
            // Resets to the voice snapshot before each piece, so earlier pieces leave no rows
            // behind.
            engine_.reset(voice_);
            std::vector<float> flat;
            flat.reserve(rows.size() * 1024);
            for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
            engine_.prefill(flat, static_cast<int>(rows.size()));
            sessionLogger().info("State KV prefilled to position " + std::to_string(static_cast<long long>(engine_.position())));
            // The first step's input is the BOS embedding.
            sequence_ = constants.bosEmbedding;
        }
        int position() override { return static_cast<int>(engine_.position()); }
        float step() override {
            // Noise is drawn from the session's random state on every step, which is why
            // speakChunk restores that state before a retry.
            const auto noise = session_.rng_.noise(session_.temperature_);
            auto [next, eos] = engine_.generateFrame(sequence_, std::vector<float>(noise.begin(), noise.end()));
            latent_ = std::move(next);
            return eos;
        }
        std::vector<float> latent() override {
            // The latent just made becomes the next step's input.
            sequence_ = latent_;
            return latent_;
        }
        void deliver(std::vector<float> latent, int frameIndex) override {
            session_.emitFrame(std::move(latent), frameIndex, chunkIndex_, chunkCount_, utteranceIndex_);
        }

    private:
        PocketTtsSession& session_;
        PocketTtsStateEngine& engine_;
        const PocketTtsStateEngine::Fp16Snapshot& voice_;
        std::string label_;
        int chunkIndex_, chunkCount_, utteranceIndex_;
        std::vector<float> sequence_, latent_;
    };
    // The engine is made first, because building the snapshot may run it to prefill a cloned
    // voice.
    auto& engine = stateEngine();
    Speaker speaker(*this, engine, stateVoiceFp16Snapshot(engine), chunkIndex, chunkCount, utteranceIndex);
    pockettts::speakChunk(pieces, *state_->constants->tokenizer, language_, voiceRows, rng_, speaker, stop);
}

}  // namespace sonorin
