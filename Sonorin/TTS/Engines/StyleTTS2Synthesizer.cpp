/*
 * Turns token ids and a reference mel into a waveform through a chain of model predictions. Tokens
 * pass through the text encoder and BERT, and the mel through the reference encoder. A seeded
 * diffusion sampler predicts a style that is blended with the reference style. A duration
 * predictor and an alignment matrix stretch token features to frames, then an F0/noise/harmonic
 * stage and two decoder stages produce samples. StyleTTS2Synthesizer keeps only the shared model
 * store and fetches each stage's model from it. StyleTTS2Manager builds the store, phonemizer, mel
 * extractor and synthesizer once in initialize and publishes them together as Parts under a mutex.
 * Each entry point works on a copy of Parts, and cleanup clears Parts and unloads the store.
 */
#include "Sonorin/TTS/Engines/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <unordered_set>

#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"
#include "Sonorin/TTS/Frontend/LexiconAssetCache.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

using Outputs = ml::FeatureMap;

// Any prediction failure, whatever its exception type, becomes inferenceFailed tagged with the
// stage name.
Outputs styleTts2Predict(const ml::Model& model, ml::FeatureMap inputs, const std::string& stage) {
    try {
        return model.prediction(ml::DictionaryFeatureProvider(std::move(inputs))).features();
    } catch (const std::exception& e) {
        throw StyleTTS2Error::inferenceFailed(stage, e.what());
    }
}

// Takes the first declared output. If that output is missing from the results or is not a
// multi-array, the result is "no output value".
ml::MultiArray single(const ml::Model& model, const Outputs& outputs, const std::string& stage) {
    const auto& declared = model.description().outputs;
    const ml::MultiArray* array = nullptr;
    if (!declared.empty())
        if (auto it = outputs.find(declared.front().name); it != outputs.end()) array = it->second.multiArrayValue();
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return *array;
}

std::vector<ml::MultiArray> several(const ml::Model& model, const Outputs& outputs, const std::string& stage,
                                    std::size_t expected) {
    // Multi-output stages are matched by sorted output name, so arrays[0] is the alphabetically
    // first output, not the first one declared. The count must equal expected exactly.
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expected)
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    std::vector<ml::MultiArray> out;
    for (const auto& n : names) {
        auto it = outputs.find(n);
        const ml::MultiArray* array = it == outputs.end() ? nullptr : it->second.multiArrayValue();
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        out.push_back(*array);
    }
    return out;
}

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

ml::MultiArray f32(const std::vector<float>& v, std::vector<std::int64_t> shape) {
    return StyleTTS2MultiArray::makeFloat32(v, shape);
}
// Wraps a vector as a [1, N] row; for example, 128 floats become shape [1, 128].
ml::MultiArray row(const std::vector<float>& v) { return f32(v, {1, i64(v.size())}); }

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

// Sorting gives a fixed order that does not depend on the order of the model description's
// outputs.
std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const ml::Model& model) {
    std::vector<std::string> names;
    for (const auto& o : model.description().outputs) names.push_back(o.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, std::uint64_t noiseSeed) const {
    const int realN = static_cast<int>(tokenIds.size());
    if (realN == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "at least 1 token", "0");
    int paddedT = StyleTTS2Constants::defaultBertTokens;
    // Up to defaultBertTokens, tokens are padded to that size. Above it, they are padded to a
    // bucket size: with buckets 64, 128 and 256, 100 tokens pad to 128. resolveBucket throws
    // beyond the largest bucket.
    if (realN > paddedT) paddedT = StyleTTS2ModelStore::resolveBucket(realN);
    if (paddedT < realN) throw StyleTTS2Error::textTooLong(realN, paddedT);
    const std::size_t n = static_cast<std::size_t>(realN);

    // Text encoder.
    std::vector<float> asr;
    {
        const auto model = store_->textEncoder();
        // The text encoder sees exactly realN tokens with no padding, along with an all-zero text
        // mask of the same length.
        const auto out = styleTts2Predict(*model,
                                 {{"tokens", StyleTTS2MultiArray::makeInt32(tokenIds, {1, realN})},
                                  {"input_lengths", StyleTTS2MultiArray::makeInt32({realN}, {1})},
                                  {"text_mask", f32(std::vector<float>(n, 0.0f), {1, realN})}},
                                 "text_encoder");
        asr = StyleTTS2MultiArray::extractFloats(single(*model, out, "text_encoder"));
    }
    // BERT.
    std::vector<float> bertDur, dEn;
    {
        const auto model = store_->bertModel(realN);
        // BERT input is padded with token id 0 up to paddedT. The attention mask is 1 over the
        // realN real positions and 0 over the padding.
        std::vector<std::int32_t> padded(tokenIds);
        padded.resize(static_cast<std::size_t>(paddedT), 0);
        std::vector<std::int32_t> mask(static_cast<std::size_t>(paddedT), 0);
        std::fill_n(mask.begin(), realN, 1);
        const auto out = styleTts2Predict(*model,
                                 {{"tokens", StyleTTS2MultiArray::makeInt32(padded, {1, paddedT})},
                                  {"attention_mask", StyleTTS2MultiArray::makeInt32(mask, {1, paddedT})}},
                                 "bert");
        const auto arrays = several(*model, out, "bert", 2);
        bertDur = StyleTTS2MultiArray::extractFloats(arrays[0]);
        const auto& shape = arrays[1].shape();
        // d_en must be [1, C, paddedT]. The loop keeps the first realN columns of each channel.
        // For example, with C=2, paddedT=4 and realN=3, it keeps flat indices 0 to 2 and 4 to 6.
        if (shape.size() != 3 || shape[2] != static_cast<std::size_t>(paddedT))
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                     ml::describeShape(shape));
        const std::size_t C = shape[1];
        const std::vector<float> full = StyleTTS2MultiArray::extractFloats(arrays[1]);
        dEn.resize(C * n);
        for (std::size_t c = 0; c < C; ++c)
            std::copy_n(full.begin() + static_cast<std::ptrdiff_t>(c * static_cast<std::size_t>(paddedT)), n,
                        dEn.begin() + static_cast<std::ptrdiff_t>(c * n));
    }
    // Reference encoder.
    std::vector<float> refS;
    {
        const auto model = store_->refEncoder();
        const auto out = styleTts2Predict(
            *model, {{"mel", f32(referenceMel, {1, 1, StyleTTS2Constants::melNMels, referenceMelFrames})}}, "ref_encoder");
        refS = StyleTTS2MultiArray::extractFloats(single(*model, out, "ref_encoder"));
    }
    // Diffusion sampler.
    std::vector<float> sPred;
    {
        const auto model = store_->samplerModel(realN);
        // The noise comes from noiseSeed, so the same inputs and seed give the same prediction.
        // init is drawn before aux, so swapping the two calls changes which values each one
        // receives.
        StyleTTS2NoiseSource noise(noiseSeed);
        const auto init = noise.nextGaussianArray(256);
        const auto aux = noise.nextGaussianArray(4 * 256);
        // bertDur is read as paddedT rows, so the channel count is its size divided by paddedT.
        // For example, 6400 floats with paddedT 64 give 100 channels.
        const std::int64_t bertDurChannels = i64(bertDur.size()) / paddedT;
        const auto out = styleTts2Predict(*model,
                                 {{"noise_init", f32(init, {1, 1, 256})},
                                  {"noises_aux", f32(aux, {4, 1, 1, 256})},
                                  {"embedding", f32(bertDur, {1, paddedT, bertDurChannels})},
                                  {"features", row(refS)}},
                                 "fused_diffusion_sampler");
        sPred = StyleTTS2MultiArray::extractFloats(single(*model, out, "fused_diffusion_sampler"));
    }
    // The blend of the predicted and reference styles, weighted by alpha and beta, yields s128 for
    // the duration and F0 stages and ref128 for both decoder stages.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);
    // Duration predictor.
    std::vector<float> d;
    ml::MultiArray logits;
    {
        const auto model = store_->durationPredictor();
        // After trimming, dEn holds realN columns per channel, so its channel count is its size
        // divided by realN.
        const std::int64_t dEnChannels = i64(dEn.size()) / realN;
        const auto out = styleTts2Predict(*model,
                                 {{"d_en", f32(dEn, {1, dEnChannels, realN})},
                                  {"s", row(style.s128)},
                                  {"text_mask", f32(std::vector<float>(n, 0.0f), {1, realN})}},
                                 "duration_predictor");
        const auto arrays = several(*model, out, "duration_predictor", 2);
        d = StyleTTS2MultiArray::extractFloats(arrays[0]);
        logits = arrays[1];
    }
    // Durations are rounded from the logits, and the alignment sets totalFrames. The length check
    // below rejects logits that do not give one duration per token.
    const auto durations = StyleTTS2GlueOps::roundDurations(logits);
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    const int totalFrames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(realN) + " tokens \u2192 " + std::to_string(totalFrames) +
                 " frames");
    if (static_cast<int>(durations.size()) != realN)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(realN) + ", C]",
                                                 ml::describeShape(logits.shape()));
    // Channel counts come from total sizes. d is token-major and is transposed to [dChannels,
    // realN] before alignment; asr is already channel-major.
    const int dChannels = static_cast<int>(d.size() / n);
    const int asrChannels = static_cast<int>(asr.size() / n);
    // Multiplying a [channels, realN] block by the alignment matrix gives [channels, totalFrames],
    // which is the layout the later stages are given.
    std::vector<float> en = StyleTTS2GlueOps::matmulAligned(StyleTTS2GlueOps::transposeLast2D(d, realN, dChannels),
                                                            dChannels, realN, alignment.matrix, totalFrames);
    std::vector<float> asrAligned = StyleTTS2GlueOps::matmulAligned(asr, asrChannels, realN, alignment.matrix, totalFrames);
    // Both aligned streams get the same shift and keep the channel and frame counts that the
    // shapes below depend on.
    en = StyleTTS2GlueOps::hifiganShift(en, dChannels, totalFrames);
    asrAligned = StyleTTS2GlueOps::hifiganShift(asrAligned, asrChannels, totalFrames);
    // F0, noise and harmonic source.
    std::vector<float> f0, noiseN, har;
    {
        const auto model = store_->fusedF0nHarSource();
        const auto out = styleTts2Predict(*model, {{"en", f32(en, {1, dChannels, totalFrames})}, {"s", row(style.s128)}},
                                 "fused_f0n_har_source");
        const auto arrays = several(*model, out, "fused_f0n_har_source", 3);
        f0 = StyleTTS2MultiArray::extractFloats(arrays[0]);
        noiseN = StyleTTS2MultiArray::extractFloats(arrays[1]);
        har = StyleTTS2MultiArray::extractFloats(arrays[2]);
    }
    std::vector<float> xPre;
    {
        const auto model = store_->decoderPre();
        const auto out = styleTts2Predict(*model,
                                 {{"asr", f32(asrAligned, {1, asrChannels, totalFrames})},
                                  {"f0_pred", row(f0)},
                                  {"n_pred", row(noiseN)},
                                  {"ref", row(style.ref128)}},
                                 "decoder_pre");
        xPre = StyleTTS2MultiArray::extractFloats(single(*model, out, "decoder_pre"));
    }
    std::vector<float> wave;
    {
        const auto model = store_->decoderUpsample();
        // x_pre is shaped as 512 channels by twice totalFrames; a decoder_pre output of any other
        // size will not fit that shape.
        const auto out = styleTts2Predict(*model,
                                 {{"x_pre", f32(xPre, {1, 512, 2 * totalFrames})},
                                  {"ref", row(style.ref128)},
                                  {"har_source", f32(har, {1, 1, i64(har.size())})}},
                                 "decoder_upsample");
        wave = StyleTTS2MultiArray::extractFloats(single(*model, out, "decoder_upsample"));
    }
    // Drops tailTrimSamples from the end, or empties a shorter wave. std::min keeps the unsigned
    // subtraction from wrapping.
    wave.resize(wave.size() - std::min<std::size_t>(StyleTTS2Constants::tailTrimSamples, wave.size()));
    return wave;
}

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, ml::ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      ml::ComputeUnits computeUnits) {
    // Returns only after initialize has finished, including any downloads and model loads.
    auto m = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    m->initialize();
    return m;
}

bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return parts_.synthesizer != nullptr;
}

StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}

void StyleTTS2Manager::initialize() {
    // initializeMutex_ makes whole initializations run one at a time, while mutex_ guards only the
    // short reads and writes of store_ and parts_. isAvailable therefore still answers during a
    // slow initialize, and a second caller returns early once parts_ is set.
    std::lock_guard initLock(initializeMutex_);
    if (isAvailable()) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        // store_ is set right after loading, but parts_ only at the end. isAvailable therefore
        // stays false until the G2P and lexicon steps have also finished.
        store_ = store;
    }
    StyleTTS2ResourceDownloader::ensureG2PAssets();
    const fs::path lexiconFile = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared().loadIfNeeded();
    const std::unordered_set<std::string> allowed = StyleTTS2TextCleaner::symbolTexts();
    StyleTTS2Phonemizer::Lexicon lower, cased;
    // A lexicon load failure is not fatal: both lexicons are left empty, and the phonemizer relies
    // on G2P alone. Download failures in the two calls above still throw.
    try {
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFile.parent_path(), allowed);
        auto lexicons = cache.lexicons();
        lower = std::move(lexicons.word);
        cased = std::move(lexicons.caseSensitive);
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lower.size()) + " lower entries, " +
                     std::to_string(cased.size()) + " case-sensitive entries");
    } catch (const std::exception& e) {
        logger_.warning(std::string("Lexicon cache load failed (") + e.what() + "); falling back to G2P-only path");
        lower.clear();
        cased.clear();
    }
    Parts p;
    p.phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lower), std::move(cased));
    p.melExtractor = std::make_shared<const StyleTTS2MelExtractor>();
    // The synthesizer shares the manager's store. After cleanup unloads it, a synthesizer held in
    // an older Parts copy throws notInitialized from the store's accessors.
    p.synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        parts_ = p;
    }
    const std::string units(platform::ml::name(computeUnits_));  // "unknown" outside the four
    logger_.info("StyleTTS2 ready (compute units: " + units + ")");
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    try {
        // Reference audio is converted to mono float32 at StyleTTS2Constants::sampleRate. Any
        // conversion failure becomes unsupportedReferenceAudio.
        const AudioConverter converter(AudioFormat{static_cast<double>(StyleTTS2Constants::sampleRate), 1,
                                                   AudioFormat::CommonFormat::float32, false},
                                       false);
        return converter.resampleAudioFile(url);
    } catch (const std::exception& e) {
        throw StyleTTS2Error::unsupportedReferenceAudio(e.what());
    }
}

std::vector<float> StyleTTS2Manager::synthesizeWithReference(const std::vector<std::int32_t>& tokens, const fs::path& url,
                                                             float alpha, float beta, std::uint64_t noiseSeed) {
    // Parts is copied under the lock, so this call uses one consistent set of parts even if
    // cleanup runs during it.
    const Parts p = parts();
    if (!p.melExtractor || !p.synthesizer) throw StyleTTS2Error::notInitialized();
    const auto mel = p.melExtractor->compute(loadReferenceAudio(url));
    // Audio that yields no mel frames, for example an empty file, is rejected before synthesis.
    if (mel.frames <= 0)
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " yielded 0 mel frames");
    return p.synthesizer->synthesize(tokens, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
    const Parts p = parts();
    if (!p.phonemizer) throw StyleTTS2Error::notInitialized();
    const auto tokens = StyleTTS2TextCleaner::encode(p.phonemizer->phonemize(text), true);
    return synthesizeWithReference(tokens, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(const std::string& ipa, const fs::path& referenceAudioURL,
                                                   float alpha, float beta, std::uint64_t noiseSeed) {
    // Goes straight from IPA to tokens, so it does not check for a phonemizer;
    // synthesizeWithReference still requires the mel extractor and synthesizer.
    return synthesizeWithReference(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const fs::path& referenceAudioURL, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    return synthesizeWithReference(tokenIds, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel, int referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    const Parts p = parts();
    // Only the synthesizer is needed, since the caller supplies the mel and its frame count.
    if (!p.synthesizer) throw StyleTTS2Error::notInitialized();
    return p.synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const fs::path& url) const {
    const Parts p = parts();
    if (!p.melExtractor) throw StyleTTS2Error::notInitialized();
    return p.melExtractor->compute(loadReferenceAudio(url));
}

void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The store is taken out under the lock and unloaded after the lock is released, so the
        // store's own mutex is never taken while mutex_ is held.
        store = std::move(store_);
        store_.reset();
        parts_ = {};
    }
    if (store) store->unload();
}

}  // namespace sonorin
