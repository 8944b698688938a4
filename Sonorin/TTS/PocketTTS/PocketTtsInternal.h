#pragma once
// Pieces the session and the streaming generator share (internal to the library).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Sonorin/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonorin::pockettts {

// The separate-model pipeline: models, their output names and what every chunk needs.
struct VoicePipeline {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsModel cond, condPrefill, step, flow, mimi;
    bool useCondPrefill = false;
    PocketTtsLayerKeys condKeys;
    std::optional<PocketTtsLayerKeys> condPrefillKeys;
    PocketTtsLayerKeys flowKeys;
    PocketTtsMimiKeys mimiKeys;
    platform::ml::MultiArray bosEmb;
};

// Gathers the pipeline from the bound store in the order of its accessors; the first
// missing item fails with its sentence.
VoicePipeline gatherVoicePipeline(const PocketTtsSynthesizer::Context& context);
PocketTtsModelStore& requireStore(const PocketTtsSynthesizer::Context& context);

// A run of a chunk's words spoken after the voice on its own: the whole chunk, or, where
// the key/value cache cannot hold the chunk's speech after the voice, part of it.
struct SpokenPiece {
    std::string text;
    bool isMidSentence = false;  // as the chunk's flag: the piece does not start a sentence
    bool continues = false;      // more words of the chunk follow in the next piece
};

// The model's text of a piece and its frames after end of speech: normalizeText's, except
// that a piece the chunk goes on after ends as its words do (no full stop, clause marks
// kept) and is never padded as a short text.
std::pair<std::string, int> normalizePiece(const SpokenPiece& piece, PocketTtsLanguage language);

// What speaking a piece needs of a pipeline (the separate models of a session or a
// stream, or the state engine).
class PieceSpeaker {
public:
    virtual ~PieceSpeaker() = default;
    // Logs the piece's model text as the pipeline does for a chunk.
    virtual void announce(const std::string& normalized) = 0;
    virtual void announceEos(int step) = 0;
    // A line of the chunk's own (info; warning when `warning`).
    virtual void note(const std::string& message, bool warning) = 0;
    // Readies a cache holding the voice and then the rows of `ids`, and the first flow input.
    virtual void condition(const std::vector<int>& ids) = 0;
    // Cache rows filled so far.
    virtual int position() = 0;
    // Runs one flow step; its end-of-speech logit.
    virtual float step() = 0;
    // The latent of the step just run (the flow decoder's, with its noise); the next step's
    // input follows from it.
    virtual std::vector<float> latent() = 0;
    // Decodes a latent to audio and delivers it as frame `frameIndex` of the chunk.
    virtual void deliver(std::vector<float> latent, int frameIndex) = 0;
};

// The flow steps of the separate models over a piece's own cache: the flow-LM step, then
// the flow decoder with the shared noise source. Conditioning, delivery and logging are
// the pipeline's; `begin` takes the conditioned cache.
class FlowStepSpeaker : public PieceSpeaker {
public:
    FlowStepSpeaker(const VoicePipeline& pipeline, float temperature, SeededRNG& rng)
        : pipeline_(pipeline), temperature_(temperature), rng_(rng) {}
    int position() override;
    float step() override;
    std::vector<float> latent() override;

protected:
    void begin(PocketTtsSynthesizer::KVCacheState cache);
    const VoicePipeline& pipeline_;

private:
    float temperature_;
    SeededRNG& rng_;
    PocketTtsSynthesizer::KVCacheState cache_;
    platform::ml::MultiArray sequence_;
    platform::ml::MultiArray transformerOut_;
};

// The pieces a chunk starts as: the whole chunk, or, where its text rows alone would leave
// no room for a frame after the voice's `voiceRows`, runs of its words cut there. A word
// whose rows leave no room throws processingFailed.
std::vector<SpokenPiece> piecesWithinRows(const PocketTtsSynthesizer::TextChunk& chunk,
                                          const SentencePieceTokenizer& tokenizer, PocketTtsLanguage language,
                                          int voiceRows);
// The text rows a piece takes after the voice.
int pieceRows(const SpokenPiece& piece, const SentencePieceTokenizer& tokenizer, PocketTtsLanguage language);

// Speaks a chunk's pieces in order, each from the voice, with the end-of-speech rule and the
// chunk's frame budget; the frames of the chunk are numbered on across its pieces. A piece
// that could fill the cache before its end even at the slowest pace of speech keeps its
// frames back until it ends; if the cache does fill first, its frames are dropped, `rng`
// goes back to where the piece began, and its words are spoken as runs of words cut where
// the pace of speech says the cache would fill (each run tried the same way). A single
// word, or a piece whose frames went out as they were made, ends when the cache is full.
// Stops quietly on a stop request.
void speakChunk(const std::vector<SpokenPiece>& pieces, const SentencePieceTokenizer& tokenizer,
                PocketTtsLanguage language, int voiceRows, SeededRNG& rng, PieceSpeaker& speaker,
                const std::stop_token& stop);

// Replaces `file` with `bytes` through a temporary beside it (".<name>.saving-" and 8
// letters or digits), held under an exclusive advisory lock while it is written and then
// renamed over `file`; nothing is left behind on failure (filesystem_error). First removes
// from that folder the temporaries of saves killed midway (unlocked, regular files of that
// form) and returns how many went.
int saveReplacing(const std::filesystem::path& file, std::string_view bytes);

// Refuses a cloned voice whose rows (and the row before them) would not fit the cache.
void requirePromptFits(std::int64_t promptLength);

// Trimmed of white space and line breaks at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// The words of `text` split at single spaces; runs of spaces give no empty words.
std::vector<std::string_view> spaceSeparatedWords(std::string_view text);

}  // namespace sonorin::pockettts
