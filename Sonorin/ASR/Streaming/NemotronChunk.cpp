// One chunk of the English Nemotron recogniser: preprocessor, mel window, encoder with
// its caches, and greedy transducer decoding. Everything the chunk changes is gathered
// first and committed only when the whole chunk succeeded.
#include "Sonorin/ASR/Streaming/NemotronArrays.h"
#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Caps non-blank emissions per encoder frame, so a joint that never predicts blank still moves on
// after 10 tokens.
constexpr int maxSymbolsPerFrame = 10;

// None when the output is missing or holds no multi-array.
std::optional<MultiArray> arrayOutput(const DictionaryFeatureProvider& output, const char* name) {
    auto value = output.featureValue(name);
    if (value && value->multiArrayValue()) return *value->multiArrayValue();
    return std::nullopt;
}

// Writes element 0 only; callers use shapes [1] and [1, 1], which hold exactly one element.
MultiArray intArray(platform::ml::Shape shape, std::int32_t value) {
    MultiArray array(std::move(shape), MultiArrayDataType::int32);
    array.data<std::int32_t>()[0] = value;
    return array;
}

}  // namespace

// Every model and stored state must be present before any prediction. Stored state is untouched
// until decoding of the whole chunk has finished, so a throw at any stage leaves the manager as it
// was.
void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
    if (!preprocessor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
        !hState_ || !cState_)
        throw ASRError::notInitialized();
    // The configuration is read once, so every stage of the chunk uses the same geometry.
    const NemotronStreamingConfig c = config();
    std::shared_ptr<const Tokenizer> tokenizer;
    {
        // The tokenizer is taken under stateMutex_ and held through the shared_ptr for the rest of
        // the chunk.
        std::lock_guard state(stateMutex_);
        tokenizer = tokenizer_;
    }

    // Preprocessor.
    DictionaryFeatureProvider preprocessorInput(
        FeatureMap{{"audio", NemotronArrays::createAudioArray(samples)},
                   {"audio_length", intArray({1}, static_cast<std::int32_t>(samples.size()))}});
    auto mel = arrayOutput(preprocessor_->prediction(preprocessorInput), "mel");
    if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
    if (mel->rank() != 3) throw ASRError::processingFailed("Preprocessor mel output must have rank 3");

    // Encoder.
    DictionaryFeatureProvider encoderInput(FeatureMap{
        {"mel", NemotronArrays::prependMelCache(*mel, melCache_, c.melFeatures, c.preEncodeCache, c.totalMelFrames)},
        {"mel_length", intArray({1}, static_cast<std::int32_t>(c.totalMelFrames))},
        {"cache_channel", *cacheChannel_},
        {"cache_time", *cacheTime_},
        {"cache_len", *cacheLen_}});
    // The encoder reads the current caches; its updated caches stay in encoderOutput until the
    // commit.
    auto encoderOutput = encoder_->prediction(encoderInput);
    auto encoded = arrayOutput(encoderOutput, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    if (encoded->rank() != 3) throw ASRError::processingFailed("Encoder output must have rank 3");
    // Taken from this chunk's own mel, not from the window: its last preEncodeCache frames become
    // the next window's first columns.
    MultiArray nextMelCache = NemotronArrays::extractMelCache(*mel, c.melFeatures, c.preEncodeCache);

    // Decoding, on local copies of the decoder state.
    const std::size_t frames = encoded->shape()[2];
    std::int32_t token = lastToken_;
    MultiArray h = *hState_;
    MultiArray cell = *cState_;
    std::vector<int> newTokens;
    std::vector<TokenTiming> newTimings;
    // Token, decoder state and frame base are local copies; decoding advances them, and the commit
    // writes them back.
    const std::int64_t frameBase = absoluteFrameBase_;
    for (std::size_t t = 0; t < frames; ++t) {
        const MultiArray step = NemotronArrays::extractEncoderStep(*encoded, t);
        // symbols grows only on an emitted token; a blank leaves the frame through break.
        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            std::optional<MultiArray> logits, hOut, cOut;
            const MultiArray tokenInput = intArray({1, 1}, token);
            const MultiArray tokenLength = intArray({1}, 1);
            // A fused decoder_joint gives logits and the new state in one prediction; otherwise
            // the decoder output, reduced to its step 0, feeds the separate joint.
            if (decoderJoint_) {
                auto out = decoderJoint_->prediction(DictionaryFeatureProvider(FeatureMap{
                    {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", cell}, {"encoder", step}}));
                logits = arrayOutput(out, "logits");
                hOut = arrayOutput(out, "h_out");
                cOut = arrayOutput(out, "c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                auto out = decoder_->prediction(DictionaryFeatureProvider(
                    FeatureMap{{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", cell}}));
                auto decoded = arrayOutput(out, "decoder_out");
                hOut = arrayOutput(out, "h_out");
                cOut = arrayOutput(out, "c_out");
                if (!decoded || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
                auto jointOut = joint_->prediction(DictionaryFeatureProvider(
                    FeatureMap{{"encoder", step}, {"decoder", NemotronArrays::sliceDecoderOutput(*decoded)}}));
                logits = arrayOutput(jointOut, "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            const auto k = NemotronArrays::findMaxIndex(*logits);
            if (!k) throw ASRError::processingFailed("Joint failed");
            // On blank the decoder state and last token stay as they were, so the next frame
            // starts from the same context.
            if (static_cast<std::int64_t>(*k) == c.blankIdx) break;
            if (*k > static_cast<std::size_t>(INT32_MAX)) throw ASRError::processingFailed("Token id beyond 32 bits");
            const int id = static_cast<int>(*k);
            newTokens.push_back(id);
            // Each encoder frame spans 0.08 s counted from the stream's first frame: frameBase 28
            // and t 3 give start 31 × 0.08 = 2.48 s and end 2.56 s. Confidence is fixed at 1.
            const double start = static_cast<double>(frameBase + static_cast<std::int64_t>(t)) * 0.08;
            // The piece is empty when no tokenizer is loaded or it has no raw piece for the id.
            std::string piece = tokenizer ? tokenizer->rawToken(id).value_or("") : "";
            newTimings.push_back(TokenTiming{std::move(piece), id, start, start + 0.08, 1.0f});
            // State advances to the decoder outputs for the token just emitted, which becomes the
            // next decoder input.
            h = *hOut;
            cell = *cOut;
            token = id;
            ++symbols;
        }
    }

    // The chunk succeeded: commit.
    if (auto v = arrayOutput(encoderOutput, "cache_channel_out")) cacheChannel_ = *v;
    // Each cache is replaced only when the encoder returned it; a missing output keeps the stored
    // one.
    if (auto v = arrayOutput(encoderOutput, "cache_time_out")) cacheTime_ = *v;
    if (auto v = arrayOutput(encoderOutput, "cache_len_out")) cacheLen_ = *v;
    melCache_ = nextMelCache;
    // The next chunk's timings continue after this chunk's frames.
    absoluteFrameBase_ += static_cast<std::int64_t>(frames);
    lastToken_ = token;
    hState_ = h;
    cState_ = cell;
    PartialTranscriptCallback callback;
    std::string text;
    {
        std::lock_guard state(stateMutex_);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newTokens.begin(), newTokens.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), newTimings.begin(), newTimings.end());
        ++processedChunks_;
        // The text is decoded from every token accumulated so far, not only this chunk's, and only
        // when this chunk added tokens.
        if (!newTokens.empty() && partialCallback_ && tokenizer) {
            callback = partialCallback_;
            text = tokenizer->decode(accumulatedTokenIds_);
        }
    }
    // The callback runs after stateMutex_ has been released.
    if (callback) callback(text);
}

}  // namespace sonorin
