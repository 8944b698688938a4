/*
 * Runs streaming speaker diarization over audio in fixed chunks. SortformerFeatureLoader turns
 * audio into mel frames and hands out chunks with left and right context. SortformerModels copies
 * a chunk, the FIFO and the speaker cache into reused input arrays, then returns frame predictions
 * (S values per frame), the chunk's valid length and its embeddings (D floats per frame).
 * SortformerStateUpdater::streamingUpdate takes those outputs and the shared
 * SortformerStreamingState. It appends confirmed chunk frames to the FIFO, moves FIFO overflow
 * into the speaker cache, and compresses the cache back to capacity by scoring frames and padding
 * it with a running mean silence embedding.
 */
#include "Sonorin/Diarization/Streaming/SortformerCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Shared/AudioLogMel.h"
#include "Sonorin/Shared/FeatureProviders.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/SystemInfo.h"

namespace sonorin {

namespace ml = platform::ml;

namespace {
// Builds the what() message for each error kind; notInitialized and invalidAudioData ignore the
// text, and a kind outside the listed cases yields an empty message.
std::string sortformerSentence(SortformerError::Kind k, const std::string& t) {
    using K = SortformerError::Kind;
    switch (k) {
    case K::modelLoadFailed: return "Failed to load Sortformer model: " + t;
    case K::preprocessorFailed: return "Preprocessor failed: " + t;
    case K::inferenceFailed: return "Inference failed: " + t;
    case K::invalidState: return "Invalid state: " + t;
    case K::configurationError: return "Configuration error: " + t;
    case K::insufficientChunkLength: return "Insufficient chunk length: " + t;
    case K::insufficientPredsLength: return "Insufficient preds length: " + t;
    case K::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case K::invalidAudioData: return "Invalid audio data provided.";
    }
    return {};
}
// Predictions are laid out frame by frame with S values per frame (streamingUpdate reports S as
// numSpeakers); embeddings in the chunk, FIFO and cache hold D floats per frame.
constexpr std::int64_t S = 4;
constexpr std::int64_t D = 512;
// Marks a disabled score; the top-k helpers skip it or turn it into a disabled slot.
constexpr float negInf = -std::numeric_limits<float>::infinity();
}  // namespace

// The base class gets the composed sentence before text is moved into text_, so both hold the
// caller's text.
SortformerError::SortformerError(Kind kind, std::string text)
    : std::runtime_error(sortformerSentence(kind, text)), kind_(kind), text_(std::move(text)) {}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& c) {
    // Capacity covers a full cache plus one update period of overflow, and a full FIFO plus one
    // chunk, so appends before trimming need not reallocate.
    spkcache.reserve(static_cast<std::size_t>((c.spkcacheLen + c.spkcacheUpdatePeriod) * c.preEncoderDims));
    fifo.reserve(static_cast<std::size_t>((c.fifoLen + c.chunkLen) * c.preEncoderDims));
    // Starts as zeros, so disabled cache slots are zero embeddings until the first silent frame is
    // averaged in.
    meanSilenceEmbedding.assign(static_cast<std::size_t>(c.preEncoderDims), 0.0f);
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    meanSilenceEmbedding.clear();
    // Emptying both prediction optionals makes the next update rebuild them from fresh model
    // output.
    spkcachePreds.reset();
    fifoPreds.reset();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
}

std::unique_ptr<AudioMelSpectrogram> makeSortformerMelSpectrogram() {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

// Config context and chunk sizes are multiplied by 8 to get mel-frame counts. Example: chunkLen 6
// gives 48 frames and chunkRightContext 7 gives 56, so 1000 feature frames give (1000-56)/48 = 19
// chunks. The max clamps to zero when there are fewer frames than the right context.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
    lc = static_cast<std::int64_t>(config.chunkLeftContext) * 8;
    rc = static_cast<std::int64_t>(config.chunkRightContext) * 8;
    chunkLen = static_cast<std::int64_t>(config.chunkLen) * 8;
    melFeatures = config.melFeatures;
    if (!audio.empty()) {
        auto mel = makeSortformerMelSpectrogram();
        auto r = mel->computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
        featLength = r.melLength;
        featSeqLength = r.melLength;
        featSeq = std::move(r.mel);
        // Trims or zero-pads to exactly featLength rows of melFeatures, so row-based slicing in
        // next() stays inside the buffer.
        featSeq.resize(static_cast<std::size_t>(featLength * melFeatures));
    }
    numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

// Returns core frames [startFeat, endFeat) with up to lc frames before them and exactly rc after.
// It stops when no core frames remain or the right context would run past the end, so a tail
// without full right context is never emitted. Example with lc 8, chunk 48, rc 56: the first call
// copies rows 0..104, and the second has startFeat 48, leftOffset 8, and copies rows 40..160.
std::optional<SortformerFeatureChunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    if (featLength < endFeat + rc) return std::nullopt;
    std::int64_t leftOffset = std::min(startFeat, lc);
    std::int64_t from = startFeat - leftOffset, to = endFeat + rc;
    SortformerFeatureChunk c;
    c.chunkFeatures.assign(featSeq.begin() + from * melFeatures, featSeq.begin() + to * melFeatures);
    // Because to never exceeds featLength, which equals featSeqLength here, this comes out as to -
    // from.
    c.chunkLength = std::max<std::int64_t>(0, std::min(to - from, featSeqLength - startFeat + leftOffset));
    c.leftOffset = leftOffset;
    c.rightOffset = rc;
    startFeat = endFeat;
    return c;
}

// ---- state update

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(config) {}

// Element-wise logistic; a very negative input makes exp overflow to infinity and the result 0.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-x[i]));
    return out;
}

// preds must list frames in this order: C0 cache frames, F0 FIFO frames, then the chunk's lc
// left-context, K core and rc right-context frames, each with S values. chunk holds the same
// lc+K+rc frames as embeddings of D floats.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& st,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t lc,
                                                              std::int64_t rc) const {
    const std::int64_t C0 = st.spkcacheLength, F0 = st.fifoLength;
    const auto avail = static_cast<std::int64_t>(preds.size());
    // The model's fresh predictions for the FIFO frames replace the ones stored from earlier
    // chunks.
    if (F0 > 0) {
        if (avail < (C0 + F0) * S)
            throw SortformerError(SortformerError::Kind::insufficientPredsLength,
                                  "Not enough predictions for FIFO in streaming update: " +
                                      std::to_string((C0 + F0) * S) + " > " + std::to_string(avail));
        st.fifoPreds = std::vector<float>(preds.begin() + C0 * S, preds.begin() + (C0 + F0) * S);
    }
    // Integer division drops any partial trailing frame; K is negative when the chunk is shorter
    // than its two contexts.
    const std::int64_t G = static_cast<std::int64_t>(chunk.size()) / D;
    const std::int64_t K = G - lc - rc;
    if (K < 0 || static_cast<std::int64_t>(chunk.size()) < (lc + K) * D)
        throw SortformerError(SortformerError::Kind::insufficientChunkLength,
                              "Not enough chunk embeddings for streaming update: " + std::to_string((lc + K) * D) +
                                  " > " + std::to_string(chunk.size()));
    // Frame offsets into preds. Example: C0 188, F0 40, lc 1, K 6, rc 7 give P0 229, P1 235, P2
    // 242, so 968 floats are needed; confirmed gets 24 of them and tentative 28.
    const std::int64_t P0 = C0 + F0 + lc, P1 = P0 + K, P2 = P1 + rc;
    if (avail < P2 * S) {
        // The message tells whether only the right-context predictions are short or the core ones
        // too.
        if (avail >= P1 * S)
            throw SortformerError(SortformerError::Kind::insufficientPredsLength,
                                  "Not enough predictions for tentative predictions in streaming update: " +
                                      std::to_string(P2 * S) + " > " + std::to_string(avail));
        throw SortformerError(SortformerError::Kind::insufficientPredsLength,
                              "Not enough predictions for chunk in streaming update: " + std::to_string(P1 * S) +
                                  " > " + std::to_string(avail));
    }
    StreamingUpdateResult result;
    result.numSpeakers = S;
    result.confirmed.assign(preds.begin() + P0 * S, preds.begin() + P1 * S);
    // Right-context predictions are returned as tentative but not stored, because later chunks
    // predict those frames again as core frames.
    result.tentative.assign(preds.begin() + P1 * S, preds.begin() + P2 * S);

    // Only core embeddings enter the FIFO; context frames are dropped.
    st.fifo.insert(st.fifo.end(), chunk.begin() + lc * D, chunk.begin() + (lc + K) * D);
    st.fifoLength = F0 + K;
    // Created when absent, which happens before the first update or after cleanup().
    if (!st.fifoPreds) st.fifoPreds = std::vector<float>();
    st.fifoPreds->insert(st.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

    if (st.fifoLength > config_.fifoLen) {
        // Pops at least spkcacheUpdatePeriod frames, but never more than the FIFO holds. Example:
        // fifoLen 40, period 31 and 46 frames give min(46, max(6, 31)) = 31 popped, leaving 15.
        const std::int64_t P = std::min<std::int64_t>(
            st.fifoLength, std::max<std::int64_t>(st.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
        std::vector<float> poppedEmbs(st.fifo.begin(), st.fifo.begin() + P * D);
        // Clipped to the predictions actually stored, so a short fifoPreds cannot be over-read.
        std::vector<float> poppedPreds(st.fifoPreds->begin(),
                                       st.fifoPreds->begin() + std::min<std::int64_t>(P * S, st.fifoPreds->size()));
        // Silence statistics are taken from the popped frames before they move into the cache.
        updateSilenceProfile(st, poppedEmbs, poppedPreds, P);
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + P * D);
        st.fifoPreds->erase(st.fifoPreds->begin(), st.fifoPreds->begin() + static_cast<std::ptrdiff_t>(poppedPreds.size()));
        st.fifoLength -= P;
        st.spkcache.insert(st.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
        st.spkcacheLength += P;
        if (st.spkcachePreds) st.spkcachePreds->insert(st.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        if (st.spkcacheLength > config_.spkcacheLen) {
            if (!st.spkcachePreds) {
                std::vector<float> cachePreds(preds.begin(), preds.begin() + C0 * S);
                cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
                st.spkcachePreds = std::move(cachePreds);
            }
            // Brings the cache back to exactly spkcacheLen frames.
            compressSpkcache(st);
        }
    }
    return result;
}

// Keeps a running mean of the embeddings of frames whose summed predictions fall below
// silenceThreshold: new = (old*n + x)/(n+1). Example: a mean of 0.2 over 3 frames plus a frame at
// 0.6 gives (0.6+0.6)/4 = 0.3. Missing prediction entries add nothing, and a NaN sum is skipped by
// the negated comparison.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& st, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (std::int64_t s = 0; s < S; ++s) {
            auto k = static_cast<std::size_t>(i * S + s);
            if (k < preds.size()) sum += preds[k];
        }
        if (!(sum < config_.silenceThreshold)) continue;
        const auto n = static_cast<float>(st.silenceFrameCount);
        for (std::int64_t j = 0; j < D; ++j)
            st.meanSilenceEmbedding[static_cast<std::size_t>(j)] =
                (st.meanSilenceEmbedding[static_cast<std::size_t>(j)] * n + embs[static_cast<std::size_t>(i * D + j)]) /
                (n + 1.0f);
        st.silenceFrameCount += 1;
    }
}

// For each frame and speaker the score is log p + ln2 + the sum of log(1-q) over the other
// speakers: the speaker's own log(1-p) is subtracted back out of sumC. p is floored at th for the
// log, and 1-p never goes below th. Example with th near 0: preds (0.9,0,0,0) give -0.105+0.693 =
// 0.588 for speaker 0, but (0.9,0.9,0,0) give -0.105-2.303+0.693 = -1.715.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
    const float th = config_.predScoreThreshold;
    std::vector<float> scores(static_cast<std::size_t>(frameCount * S));
    const float ln2 = 0.6931472f;
    for (std::int64_t t = 0; t < frameCount; ++t) {
        float c[S];
        float sumC = 0;
        for (std::int64_t s = 0; s < S; ++s) {
            float p = preds[static_cast<std::size_t>(t * S + s)];
            c[s] = std::log(1.0f - std::min(std::max(p, 0.0f), 1.0f - th));
            sumC += c[s];
        }
        for (std::int64_t s = 0; s < S; ++s) {
            float p = preds[static_cast<std::size_t>(t * S + s)];
            float a = std::log(std::max(p, th));
            scores[static_cast<std::size_t>(t * S + s)] = a - c[s] + ln2 + sumC;
        }
    }
    return scores;
}

// The first pass counts, per speaker, frames with p > 0.5 and a positive score. The second pass
// disables every frame with p ≤ 0.5. It disables non-positive frames only for speakers with at
// least minPos positive frames, so a speaker with few good frames keeps its weaker ones.
void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPos) const {
    std::int64_t positive[S] = {0, 0, 0, 0};
    for (std::int64_t t = 0; t < frameCount; ++t)
        for (std::int64_t s = 0; s < S; ++s) {
            auto k = static_cast<std::size_t>(t * S + s);
            if (preds[k] > 0.5f && scores[k] > 0) positive[s] += 1;
        }
    for (std::int64_t t = 0; t < frameCount; ++t)
        for (std::int64_t s = 0; s < S; ++s) {
            auto k = static_cast<std::size_t>(t * S + s);
            if (preds[k] <= 0.5f) scores[k] = negInf;
            else if (scores[k] <= 0 && positive[s] >= minPos) scores[k] = negInf;
        }
}

// Adds scaleFactor to each speaker's k highest non-disabled frames; when values tie, the earlier
// frame keeps its place.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
    if (k < 1) return;
    for (std::int64_t s = 0; s < S; ++s) {
        // Sorted highest first; later frames displace only with a strictly higher score.
        std::vector<std::pair<float, std::int64_t>> top;
        top.reserve(static_cast<std::size_t>(k) + 1);
        for (std::int64_t t = 0; t < frameCount; ++t) {
            float v = scores[static_cast<std::size_t>(t * S + s)];
            if (v == negInf) continue;
            if (static_cast<std::int64_t>(top.size()) == k && !(v > top.back().first)) continue;
            // With this descending comparator, upper_bound finds the first entry strictly below v,
            // so entries equal to v stay ahead of it.
            auto pos = std::upper_bound(top.begin(), top.end(), v,
                                        [](float value, const auto& e) { return value > e.first; });
            top.insert(pos, {v, t});
            if (static_cast<std::int64_t>(top.size()) > k) top.pop_back();
        }
        for (const auto& [v, t] : top) scores[static_cast<std::size_t>(t * S + s)] += scaleFactor;
    }
}

// Picks the k best scores over the whole grid, keyed speaker-major (t + M*s). Sorting by key
// groups the chosen slots by speaker and then by frame, and % M turns a key back into a frame
// index. Example: M 10, key 27 is speaker 2, frame 7; with spkcacheSilFramesPerSpk 3, frame 7 ≥ 7
// marks it disabled.
SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(const std::vector<float>& scores,
                                                                    std::int64_t M, std::int64_t k) const {
    TopK out;
    if (k < 1) return out;
    // Caps the selection at the grid size; slots beyond it keep maxIndex and become disabled.
    const std::int64_t kk = std::min(M * S, k);
    std::vector<std::pair<float, std::int64_t>> top;  // (value, flat key), best first
    top.reserve(static_cast<std::size_t>(kk) + 1);
    for (std::int64_t s = 0; s < S; ++s)
        for (std::int64_t t = 0; t < M; ++t) {
            float v = scores[static_cast<std::size_t>(t * S + s)];
            std::int64_t key = t + M * s;
            if (static_cast<std::int64_t>(top.size()) == kk && !(v > top.back().first)) continue;
            // Equal values: the smaller key ranks first, and keys arrive ascending, so a
            // new entry goes after every entry of equal value.
            auto pos = std::upper_bound(top.begin(), top.end(), v,
                                        [](float value, const auto& e) { return value > e.first; });
            top.insert(pos, {v, key});
            if (static_cast<std::int64_t>(top.size()) > kk) top.pop_back();
        }
    const std::int64_t maxIndex = config_.maxIndex;
    std::vector<std::int64_t> idx(static_cast<std::size_t>(k), maxIndex);
    // Entries whose score is -inf become maxIndex and are disabled like padding.
    for (std::size_t i = 0; i < top.size(); ++i) idx[i] = top[i].first == negInf ? maxIndex : top[i].second;
    std::sort(idx.begin(), idx.end());
    out.isDisabled.assign(idx.size(), false);
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (idx[i] == maxIndex) {
            out.isDisabled[i] = true;
        } else {
            idx[i] = idx[i] % M;
            if (idx[i] >= M - config_.spkcacheSilFramesPerSpk) out.isDisabled[i] = true;
        }
        // Disabled slots get index 0, so the caller must check isDisabled rather than trust the
        // index.
        if (out.isDisabled[i]) idx[i] = 0;
    }
    out.indices = std::move(idx);
    return out;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& st) const {
    if (!st.spkcachePreds) return;
    const std::int64_t N = st.spkcacheLength;
    const std::int64_t b = config_.spkcacheLen / S - config_.spkcacheSilFramesPerSpk;
    const auto strongK = static_cast<std::int64_t>(static_cast<float>(b) * config_.strongBoostRate);
    const auto weakK = static_cast<std::int64_t>(static_cast<float>(b) * config_.weakBoostRate);
    const auto minPos = static_cast<std::int64_t>(static_cast<float>(b) * config_.minPosScoresRate);
    auto scores = getLogPredScores(*st.spkcachePreds, N);
    disableLowScores(*st.spkcachePreds, scores, N, minPos);
    // Frames past spkcacheLen are the ones just popped from the FIFO, and each speaker's score for
    // them gets scoresBoostLatest.
    for (std::int64_t t = config_.spkcacheLen; t < N; ++t)
        for (std::int64_t s = 0; s < S; ++s) scores[static_cast<std::size_t>(t * S + s)] += config_.scoresBoostLatest;
    if (N >= 1) {
        // The strong boost is twice the weak one, and a frame in both top lists gets both.
        if (strongK >= 1) boostTopKScores(scores, N, std::min(N, strongK), 1.3862944f);
        if (weakK >= 1) boostTopKScores(scores, N, std::min(N, weakK), 0.6931472f);
    }
    // Appends spkcacheSilFramesPerSpk frames scored +inf for every speaker, so each speaker always
    // wins that many slots. getTopKIndices flags those slots as disabled.
    scores.insert(scores.end(), static_cast<std::size_t>(config_.spkcacheSilFramesPerSpk * S),
                  std::numeric_limits<float>::infinity());
    auto top = getTopKIndices(scores, N + config_.spkcacheSilFramesPerSpk, config_.spkcacheLen);
    std::vector<float> cache(static_cast<std::size_t>(config_.spkcacheLen * D));
    std::vector<float> cachePreds(static_cast<std::size_t>(config_.spkcacheLen * S), 0.0f);
    // Slots follow the sorted index order. Disabled slots take the mean silence embedding and keep
    // zero predictions.
    for (std::int64_t j = 0; j < config_.spkcacheLen; ++j) {
        auto dst = cache.begin() + j * D;
        if (top.isDisabled[static_cast<std::size_t>(j)]) {
            std::copy(st.meanSilenceEmbedding.begin(), st.meanSilenceEmbedding.begin() + D, dst);
        } else {
            const std::int64_t t = top.indices[static_cast<std::size_t>(j)];
            std::copy(st.spkcache.begin() + t * D, st.spkcache.begin() + (t + 1) * D, dst);
            std::copy(st.spkcachePreds->begin() + t * S, st.spkcachePreds->begin() + (t + 1) * S,
                      cachePreds.begin() + j * S);
        }
    }
    st.spkcache = std::move(cache);
    st.spkcachePreds = std::move(cachePreds);
    // After compression the cache is exactly at capacity.
    st.spkcacheLength = config_.spkcacheLen;
}

// ---- model

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<ml::Model> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Input arrays are allocated once with fixed shapes and overwritten by every runMainModel call
    // on this object.
    const auto f32 = ml::MultiArrayDataType::float32;
    const auto i32 = ml::MultiArrayDataType::int32;
    chunkArray_ = memoryOptimizer_->createAlignedArray(
        {1, static_cast<std::size_t>(config.chunkMelFrames()), static_cast<std::size_t>(config.melFeatures)},
        f32);
    fifoArray_ = memoryOptimizer_->createAlignedArray(
        {1, static_cast<std::size_t>(config.fifoLen), static_cast<std::size_t>(config.preEncoderDims)}, f32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray(
        {1, static_cast<std::size_t>(config.spkcacheLen), static_cast<std::size_t>(config.preEncoderDims)}, f32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
}

ml::ModelConfiguration SortformerModels::defaultConfiguration() {
    ml::ModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    // Only whether CI is set matters, not its value.
    c.computeUnits = std::getenv("CI") != nullptr ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return c;
}

// Resolves the cache folder and requires a model variant, then loads the bundle. If that throws
// and offline mode is not enforced, it deletes the repo folder and tries once more; a failure on
// the second attempt propagates.
SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       ml::ComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
    AppLogger logger("SortformerModels");
    logger.info("Loading Sortformer models from HuggingFace...");
    auto start = std::chrono::steady_clock::now();
    std::filesystem::path folder =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    if (!config.modelVariant)
        throw SortformerError(SortformerError::Kind::modelLoadFailed, "Unsupported Sortformer configuration");
    const std::string file = ModelNames::Sortformer::fileName(*config.modelVariant);
    logger.info("Downloading Sortformer models from HuggingFace from bundle: " + file + "...");
    SystemInfo::logOnce(DownloadUtils::logger());
    auto attempt = [&] {
        return DownloadUtils::loadModelsOnce(Repo::sortformer, {file}, folder, computeUnits, file, progressHandler);
    };
    const auto repoFolder = folder / std::string(folderName(Repo::sortformer));
    // A folder that only the first attempt made (a first download that failed) is no
    // corrupted cache: it is removed without being called one.
    std::error_code looked;
    // The error_code overloads keep a missing path or access error from throwing, and
    // symlink_status does not follow links, so a dangling link still counts as present.
    const bool hadCache = std::filesystem::exists(std::filesystem::symlink_status(repoFolder, looked));
    DownloadUtils::LoadedModels models;
    try {
        models = attempt();
    } catch (const std::exception& e) {
        const AppLogger& dl = DownloadUtils::logger();
        if (DownloadUtils::enforceOffline()) {
            dl.warning(std::string("Offline mode: load failed and re-download blocked. ") + e.what());
            // Rethrows the original exception unchanged.
            throw;
        }
        dl.warning(std::string("First load failed: ") + e.what());
        dl.info("Deleting cache and re-downloading…");
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(repoFolder, ec))) {
            // A failed removal is only logged; the retry still runs and may overwrite the files.
            std::filesystem::remove_all(repoFolder, ec);
            if (!ec) {
                if (hadCache) dl.info("Successfully deleted corrupted cache at " + repoFolder.string());
            } else {
                dl.warning("Failed to delete cache: " + ec.message());
                dl.info("Will attempt to overwrite during re-download");
            }
        }
        models = attempt();
    }
    auto it = models.find(file);
    // Fails when the bundle file name is missing from the result or maps to a null model.
    if (it == models.end() || !it->second)
        throw SortformerError(SortformerError::Kind::modelLoadFailed, "Failed to load Sortformer models from HuggingFace");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info(platform::format("Sortformer models loaded from HuggingFace in %.2fs", seconds));
    // The load time is passed on as the compilation duration.
    return SortformerModels(config, it->second, seconds);
}

// Loads from a local path with a default configuration when none is given; the load time becomes
// the compilation duration.
SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        const std::optional<ml::ModelConfiguration>& configuration) {
    AppLogger logger("SortformerModels");
    logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
    auto start = std::chrono::steady_clock::now();
    logger.info("Compiling main model...");
    ml::ModelConfiguration c = configuration ? *configuration : ml::ModelConfiguration{};
    ml::LoadOptions options;
    options.acceptPackages = true;
    auto model = ml::Model::load(mainModelPath, c, options);
    logger.info("Loaded main Sortformer model");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info(platform::format("Models loaded in %.2fs", seconds));
    return SortformerModels(config, model, seconds);
}

namespace {
// Copies at most count() values and zero-fills the rest, so shorter input is padded and longer
// input is cut off. Arrays that are not contiguous are written element by element through
// offsetOf.
void fillFloats(const ml::MultiArray& array, std::span<const float> values) {
    float* d = array.data<float>();
    const std::size_t count = array.count();
    const std::size_t n = std::min(count, values.size());
    if (array.isContiguous()) {
        std::copy_n(values.data(), n, d);
        std::fill(d + n, d + count, 0.0f);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) d[array.offsetOf(i)] = values[i];
    for (std::size_t i = n; i < count; ++i) d[array.offsetOf(i)] = 0.0f;
}

// Returns nullopt when the feature is missing, is not a multi-array, or has another type; float16
// is accepted only when acceptHalf is set.
std::optional<std::vector<float>> floatsOf(const ml::DictionaryFeatureProvider& out, const char* name,
                                           bool acceptHalf) {
    auto v = out.featureValue(name);
    const ml::MultiArray* a = v ? v->multiArrayValue() : nullptr;
    if (!a) return std::nullopt;
    if (a->dataType() != ml::MultiArrayDataType::float32 &&
        !(acceptHalf && a->dataType() == ml::MultiArrayDataType::float16))
        return std::nullopt;
    if (a->dataType() == ml::MultiArrayDataType::float32 && a->isContiguous()) {
        const float* p = a->data<float>();
        return std::vector<float>(p, p + a->count());
    }
    // Strided or half-precision: element by element, honouring the layout.
    std::vector<float> values(a->count());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(a->value(i));
    return values;
}

std::optional<std::int64_t> firstInt(const ml::DictionaryFeatureProvider& out, const char* name) {
    auto v = out.featureValue(name);
    const ml::MultiArray* a = v ? v->multiArrayValue() : nullptr;
    // Only a non-empty int32 array counts, and only its first element is read.
    if (!a || a->dataType() != ml::MultiArrayDataType::int32 || a->count() == 0) return std::nullopt;
    return static_cast<std::int64_t>(a->value(0));
}
}  // namespace

// Fills the reused inputs, narrowing each length to int32, and runs the model. For each output it
// tries the "_out" name first and then the plain name.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo,
                                                                 std::int64_t fifoLength) const {
    fillFloats(chunkArray_, chunk);
    fillFloats(fifoArray_, fifo);
    fillFloats(spkcacheArray_, spkcache);
    chunkLengthArray_.data<std::int32_t>()[0] = static_cast<std::int32_t>(chunkLength);
    fifoLengthArray_.data<std::int32_t>()[0] = static_cast<std::int32_t>(fifoLength);
    spkcacheLengthArray_.data<std::int32_t>()[0] = static_cast<std::int32_t>(spkcacheLength);
    ml::DictionaryFeatureProvider inputs(ml::FeatureMap{{"chunk", ml::FeatureValue(chunkArray_)},
                                                        {"chunk_lengths", ml::FeatureValue(chunkLengthArray_)},
                                                        {"spkcache", ml::FeatureValue(spkcacheArray_)},
                                                        {"spkcache_lengths", ml::FeatureValue(spkcacheLengthArray_)},
                                                        {"fifo", ml::FeatureValue(fifoArray_)},
                                                        {"fifo_lengths", ml::FeatureValue(fifoLengthArray_)}});
    ml::DictionaryFeatureProvider out = mainModel_->prediction(inputs);
    MainModelOutput result;
    auto preds = floatsOf(out, "speaker_preds_out", false);
    if (!preds) preds = floatsOf(out, "speaker_preds", false);
    if (!preds) throw SortformerError(SortformerError::Kind::inferenceFailed, "Missing speaker_preds or speaker_preds_out");
    result.predictions = std::move(*preds);
    auto len = firstInt(out, "chunk_pre_encoder_lengths_out");
    if (!len) len = firstInt(out, "chunk_pre_encoder_lengths");
    if (!len)
        throw SortformerError(SortformerError::Kind::inferenceFailed,
                              "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    result.chunkLength = *len;
    auto embs = floatsOf(out, "chunk_pre_encoder_embs_out", false);
    if (!embs) embs = floatsOf(out, "chunk_pre_encoder_embs", false);
    // Half-precision embeddings are widened, as the newer platform accepts them.
    if (!embs) embs = floatsOf(out, "chunk_pre_encoder_embs_out", true);
    if (!embs) throw SortformerError(SortformerError::Kind::inferenceFailed, "Missing chunk_pre_encoder_embs_out");
    result.chunkEmbeddings = std::move(*embs);
    return result;
}

}  // namespace sonorin
