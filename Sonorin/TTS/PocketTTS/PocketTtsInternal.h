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

// The frame loop of one chunk. `flowStep` runs one flow step and gives its end-of-speech
// logit, or none when the cache has no room for another step (the chunk then ends);
// `emit` decodes and delivers the step's frame. Stops quietly on a stop request.
void runFrameLoop(int maxFrames, int framesAfterEos, const std::stop_token& stop,
                  const std::function<std::optional<float>()>& flowStep, const std::function<void(int step)>& onEos,
                  const std::function<void(int step)>& emit);

// The chunks cut so that each one's text rows and frame budget fit the cache after the
// voice's `position` rows: a chunk that does not fit ends at the last word that does and
// the rest follows as a chunk of its own, mid-sentence, so no text is lost. A single word
// whose frame budget does not fit is kept whole while its rows leave room for a frame;
// one whose rows fill the cache throws processingFailed.
std::vector<PocketTtsSynthesizer::TextChunk> fitChunksToCache(const std::vector<PocketTtsSynthesizer::TextChunk>& chunks,
                                                              const SentencePieceTokenizer& tokenizer,
                                                              PocketTtsLanguage language, int position);
// Throws processingFailed when the rows do not fit below the cache capacity from `position` on.
void requireRowsFit(std::size_t rows, int position, const std::string& chunkLabel);
// True (with a warning) when no further flow step fits the cache.
bool cacheFull(int position, const std::string& chunkLabel);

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
