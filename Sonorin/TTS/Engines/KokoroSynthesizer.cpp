/*
 * Turns phoneme text into audio by running seven ML model stages in a fixed order, each fed with
 * arrays rebuilt from the outputs of earlier stages. KokoroAneManager chooses the text frontend by
 * variant: an English lexicon phonemizer backed by a G2P model, a Mandarin pipeline, or
 * caller-supplied phonemes for Japanese. It then encodes the phonemes through the store's
 * vocabulary, slices a voice pack, and hands ids and style vectors to
 * KokoroAneSynthesizer::synthesize. That function times each stage, checks the stop token between
 * stages, and turns a failed or cancelled prediction into KokoroAneError or CancellationError. The
 * manager's mutex guards the default voice, the custom English words and the cached phonemizer,
 * which is built lazily and dropped when the words change or on clean-up.
 */
#include "Sonorin/TTS/Engines/KokoroSynthesizer.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <unordered_set>

#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

using Inputs = ml::FeatureMap;

// Runs one stage with the stop token placed in the prediction options, and writes the wall-clock
// milliseconds to `timing` only when the prediction succeeds. Any exception from the prediction
// becomes CancellationError if a stop was requested, so a stop that aborts a model run is reported
// as cancellation rather than model failure. Otherwise it is rethrown as predictionFailed, tagged
// with the stage's raw name and the original message.
ml::FeatureMap kokoroPredict(KokoroAneStage stage, const ml::Model& model, Inputs inputs, double& timing,
                       const std::stop_token& stop) {
    ml::PredictionOptions options;
    options.cancellation = stop;
    const auto start = std::chrono::steady_clock::now();
    try {
        auto out = model.prediction(ml::DictionaryFeatureProvider(std::move(inputs)), options).features();
        timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return out;
    } catch (const std::exception& e) {
        if (stop.stop_requested()) throw CancellationError();
        throw KokoroAneError::predictionFailed(std::string(toRaw(stage)), e.what());
    }
}

// A missing key and a value that is not a multi-array both throw unexpectedOutputShape, with "nil"
// as the value seen. The returned reference points into `outputs`, so it is valid only while that
// map lives.
const ml::MultiArray& outputArray(const ml::FeatureMap& outputs, const std::string& key, KokoroAneStage stage) {
    auto it = outputs.find(key);
    const ml::MultiArray* a = it == outputs.end() ? nullptr : it->second.multiArrayValue();
    if (!a) throw KokoroAneError::unexpectedOutputShape(std::string(toRaw(stage)), "MLMultiArray for '" + key + "'", "nil");
    return *a;
}

// Copies a named output into a new float16 array of the same shape, which is how most
// stage-to-stage handoffs below are passed.
ml::MultiArray rebuild16(const ml::FeatureMap& outputs, const std::string& key, KokoroAneStage stage) {
    const auto& a = outputArray(outputs, key, stage);
    return KokoroAneArrays::float16Array(a.shape(), a);
}

// Same as rebuild16 but produces float32; used here only for the vocoder's output that feeds the
// tail stage.
ml::MultiArray rebuild32(const ml::FeatureMap& outputs, const std::string& key, KokoroAneStage stage) {
    const auto& a = outputArray(outputs, key, stage);
    return KokoroAneArrays::float32Array(a.shape(), a);
}

}  // namespace

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(const std::vector<std::int32_t>& inputIds,
                                                          const std::vector<float>& styleS,
                                                          const std::vector<float>& styleTimbre, float speed,
                                                          KokoroAneModelStore& store, std::stop_token stop) {
    // Both style vectors are checked before any array is built or model runs; each must hold
    // exactly 128 values.
    if (styleS.size() != 128)
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    if (styleTimbre.size() != 128)
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    // A stop requested before the call returns before any model is touched.
    checkCancellation(stop);
    KokoroAneStageTimings timings;
    // T counts the ids as given, including the start and end markers that KokoroAneVocab::encode
    // adds. The mask marks all T positions as real tokens because the ids are never padded.
    const std::size_t T = inputIds.size();
    const ml::MultiArray ids = KokoroAneArrays::int32Array({1, T}, inputIds);
    const ml::MultiArray mask = KokoroAneArrays::int32Array({1, T}, std::vector<std::int32_t>(T, 1));
    const ml::MultiArray styleS16 = KokoroAneArrays::float16Array({1, 128}, styleS);
    // Timbre is prepared in both precisions: the noise stage takes it as float32 and the vocoder
    // as float16.
    const ml::MultiArray timbre32 = KokoroAneArrays::float32Array({1, 128}, styleTimbre);
    const ml::MultiArray timbre16 = KokoroAneArrays::float16Array({1, 128}, styleTimbre);
    // Speed travels as a one-element float16 array of shape {1}.
    const ml::MultiArray speed16 = KokoroAneArrays::float16Array({1}, std::vector<float>{speed});

    // Stage one reads ids and mask; only its bert_dur output is kept, and it goes on to
    // postAlbert.
    const auto albertOut = kokoroPredict(KokoroAneStage::albert, *store.model(KokoroAneStage::albert),
                                   {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert, stop);
    const ml::MultiArray bertDur = rebuild16(albertOut, "bert_dur", KokoroAneStage::albert);
    checkCancellation(stop);

    const auto postOut = kokoroPredict(KokoroAneStage::postAlbert, *store.model(KokoroAneStage::postAlbert),
                                 {{"bert_dur", bertDur},
                                  {"input_ids", ids},
                                  {"style_s", styleS16},
                                  {"speed", speed16},
                                  {"attention_mask", mask}},
                                 timings.postAlbert, stop);
    // The duration output holds one float per token, read flat regardless of its shape.
    const std::vector<float> raw = KokoroAneArrays::readFloats(outputArray(postOut, "duration", KokoroAneStage::postAlbert));
    std::vector<std::int32_t> durations;
    durations.reserve(raw.size());
    // Frames are summed in long long so that many int32 durations cannot wrap before the cap
    // check.
    long long frames = 0;
    for (float v : raw) {
        const float r = std::round(v);
        // Each rounded duration must be finite and within int32 range; otherwise the raw value is
        // reported as the unexpected output.
        if (!std::isfinite(r) || r > 2147483647.0f || r < -2147483648.0f)
            throw KokoroAneError::unexpectedOutputShape("postAlbert", "finite durations", std::to_string(v));
        // Durations below one frame are raised to one so every token keeps some length. Example:
        // raw {0.3, 2.6, 4.0} rounds to {0, 3, 4}, clamps to {1, 3, 4}, and frames ends at 8.
        const auto d = std::max<std::int32_t>(static_cast<std::int32_t>(r), 1);
        durations.push_back(d);
        frames += d;
    }
    // The cap is enforced on the clamped total before alignment runs; exceeding it throws with
    // both the total and the cap.
    if (frames > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    // Shape is {1, N}, where N is the number of duration values postAlbert returned, not T itself.
    const ml::MultiArray predDur = KokoroAneArrays::int32Array({1, durations.size()}, durations);
    const ml::MultiArray d16 = rebuild16(postOut, "d", KokoroAneStage::postAlbert);
    const ml::MultiArray tEn16 = rebuild16(postOut, "t_en", KokoroAneStage::postAlbert);
    checkCancellation(stop);

    // Alignment takes the integer durations plus the d and t_en features; its en output feeds
    // prosody, and asr is held for the vocoder.
    const auto alignOut = kokoroPredict(KokoroAneStage::alignment, *store.model(KokoroAneStage::alignment),
                                  {{"pred_dur", predDur}, {"d", d16}, {"t_en", tEn16}}, timings.alignment, stop);
    const ml::MultiArray en16 = rebuild16(alignOut, "en", KokoroAneStage::alignment);
    const ml::MultiArray asr16 = rebuild16(alignOut, "asr", KokoroAneStage::alignment);
    checkCancellation(stop);

    const auto prosodyOut = kokoroPredict(KokoroAneStage::prosody, *store.model(KokoroAneStage::prosody),
                                    {{"en", en16}, {"style_s", styleS16}}, timings.prosody, stop);
    // F0 and N stay as references into prosodyOut, which lives until return. They are converted
    // twice: F0 to float32 for the noise stage, then both to float16 for the vocoder.
    const ml::MultiArray& f0 = outputArray(prosodyOut, "F0", KokoroAneStage::prosody);
    const ml::MultiArray& n = outputArray(prosodyOut, "N", KokoroAneStage::prosody);
    checkCancellation(stop);
    const ml::MultiArray f0_32 = KokoroAneArrays::float32Array(f0.shape(), f0);

    const auto noiseOut = kokoroPredict(KokoroAneStage::noise, *store.model(KokoroAneStage::noise),
                                  {{"F0_curve", f0_32}, {"style_timbre", timbre32}}, timings.noise, stop);
    checkCancellation(stop);
    // The float16 copies are built only after the noise stage and its stop check, so a cancelled
    // run skips them.
    const ml::MultiArray f0_16 = KokoroAneArrays::float16Array(f0.shape(), f0);
    const ml::MultiArray n16 = KokoroAneArrays::float16Array(n.shape(), n);
    const ml::MultiArray source0 = rebuild16(noiseOut, "x_source_0", KokoroAneStage::noise);
    const ml::MultiArray source1 = rebuild16(noiseOut, "x_source_1", KokoroAneStage::noise);

    const auto vocoderOut = kokoroPredict(KokoroAneStage::vocoder, *store.model(KokoroAneStage::vocoder),
                                    {{"asr", asr16},
                                     {"F0_curve", f0_16},
                                     {"N_pred", n16},
                                     {"x_source_0", source0},
                                     {"x_source_1", source1},
                                     {"style_timbre", timbre16}},
                                    timings.vocoder, stop);
    checkCancellation(stop);
    // x_pre reaches the tail as float32, unlike the float16 handoffs between the earlier stages.
    const ml::MultiArray xPre = rebuild32(vocoderOut, "x_pre", KokoroAneStage::vocoder);

    // No stop check follows the tail; a stop during it is still reported by kokoroPredict as
    // CancellationError.
    const auto tailOut =
        kokoroPredict(KokoroAneStage::tail, *store.model(KokoroAneStage::tail), {{"x_pre", xPre}}, timings.tail, stop);
    KokoroAneSynthesisResult result;
    result.samples = KokoroAneArrays::readFloats(outputArray(tailOut, "audio", KokoroAneStage::tail));
    result.sampleRate = KokoroAneConstants::sampleRate;
    // encoderTokens is T, so it includes the start and end markers; acousticFrames is the clamped
    // duration total.
    result.encoderTokens = static_cast<int>(T);
    result.acousticFrames = static_cast<int>(frames);
    result.timings = timings;
    return result;
}

// When a store is passed in, directory and computeUnits are not used; otherwise a new store is
// built from them and the variant. An absent default voice falls back to the variant's default
// name.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore)
    : store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? *defaultVoice : std::string(sonorin::defaultVoice(variant))) {}

// Returns a copy taken under the lock, so callers never see a half-written name from
// setDefaultVoice.
std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::englishPhonemizer() const {
    std::lock_guard lock(mutex_);
    return englishPhonemizer_;
}

std::unordered_map<std::string, std::string> KokoroAneManager::englishCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return englishCustomLexicon_;
}

// Loads the models first. For English it then makes sure the G2P assets, the shared G2P model and
// the English lexicon are present; the lexicon folder returned here is ignored. Each preload voice
// name is then requested from the store in order, and any failure propagates.
void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices) {
    store_->loadIfNeeded();
    if (variant_ == KokoroAneVariant::english) {
        KokoroAneResourceDownloader::ensureG2PAssets(std::nullopt);
        G2PModel::shared().ensureModelsAvailable();
        KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
    }
    for (const auto& name : preloadVoices) store_->voicePack(name);
}

// Reports only whether the store has loaded; it does not check G2P or lexicon assets.
bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Forwarded straight to the store without taking mutex_.
void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

// Clearing the cached phonemizer makes the next English text build a new one with these words.
void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

// The store is cleaned before the lock is taken. Only the cached phonemizer is dropped here; the
// default voice and custom English words survive.
void KokoroAneManager::cleanup() {
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

// Returns the cached phonemizer, or builds one outside the lock from a copy of the custom words
// taken while locked. If the vocabulary or lexicon cannot be loaded, it returns a phonemizer with
// empty lexicons, which leaves every word not in the custom words to the fallback. Such bare
// phonemizers are never cached, so a later call tries the load again. Two threads that both find
// the cache empty each build one, and the last to store it wins.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
    std::unordered_map<std::string, std::string> custom;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        custom = englishCustomLexicon_;
    }
    auto bare = [&](std::unordered_set<std::string> punctuation) {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(KokoroAneEnglishPhonemizer::Lexicon{},
                                                                  KokoroAneEnglishPhonemizer::Lexicon{}, custom,
                                                                  std::move(punctuation));
    };
    // Logs the failure reason; the text goes on through the G2P fallback alone.
    auto warn = [&](const std::string& description) {
        logger_.warning("English lexicon unavailable (" + description + "); using BART G2P only");
    };
    KokoroAneVocab vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& e) {
        warn(e.what());
        return bare({});
    }
    // A symbol counts as punctuation when its first code point is not a letter, has no numeric
    // value and is not whitespace; an empty symbol is tested as code point 0. tokens keeps every
    // symbol and is passed to the lexicon cache.
    std::unordered_set<std::string> punctuation, tokens;
    for (const auto& [symbol, id] : vocab.map) {
        (void)id;
        tokens.insert(symbol);
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(symbol);
        const UChar32 c = u.isEmpty() ? 0 : u.char32At(0);
        if (!u_isalpha(c) && u_getNumericValue(c) == U_NO_NUMERIC_VALUE && !u_isUWhiteSpace(c)) punctuation.insert(symbol);
    }
    const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
    // No lexicon folder still yields a bare phonemizer, but one that keeps the vocabulary's
    // punctuation.
    if (!folder) return bare(punctuation);
    try {
        englishLexiconCache_.ensureLoaded(*folder, tokens);
    } catch (const std::exception& e) {
        warn(e.what());
        return bare(punctuation);
    }
    auto lexicons = englishLexiconCache_.lexicons();
    auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(
        std::move(lexicons.word), std::move(lexicons.caseSensitive), custom, std::move(punctuation));
    // Only a phonemizer built with the full lexicons reaches the cache.
    std::lock_guard lock(mutex_);
    englishPhonemizer_ = phonemizer;
    return phonemizer;
}

// English text goes through the lexicon phonemizer, using the shared G2P model for words no
// lexicon covers. Mandarin text runs through the store's pipeline only when it looks like Hanzi;
// otherwise it is passed through unchanged as phonemes. Japanese always throws.
std::string KokoroAneManager::phonemes(const std::string& text) {
    switch (variant_) {
    case KokoroAneVariant::english: {
        const auto phonemizer = ensureEnglishPhonemizer();
        return phonemizer->phonemize(text, [](const std::string& word) { return G2PModel::shared().phonemize(word); });
    }
    case KokoroAneVariant::mandarin:
        store_->loadIfNeeded();
        if (MandarinG2P::looksLikeHanzi(text)) return store_->mandarinG2PPipeline().phonemize(text);
        return text;
    case KokoroAneVariant::japanese:
        throw KokoroAneError::inputProcessingFailed(
            "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with "
            "pre-computed IPA (see #698).");
    }
    return text;
}

// The voice name is read under the lock so a concurrent setDefaultVoice cannot tear it.
KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes, const std::optional<std::string>& voice,
                                                    float speed, std::stop_token stop) {
    store_->loadIfNeeded();
    const KokoroAneVocab vocab = store_->vocabulary();
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = voice ? *voice : defaultVoice_;
    }
    const auto pack = store_->voicePack(name);
    // Throws phonemeSequenceTooLong for over 510 grapheme clusters.
    const auto ids = vocab.encode(phonemes);
    // The voice slice is picked by the phoneme string's grapheme-cluster count, not by the id
    // count, which drops unknown characters and adds two markers.
    const auto slice = pack->slice(static_cast<long long>(graphemeClusters(phonemes).size()));
    return KokoroAneSynthesizer::synthesize(ids, slice.styleS, slice.styleTimbre, speed, *store_, std::move(stop));
}

// The third argument is true for every variant except Japanese. Any conversion error becomes
// audioConversionFailed with the original message.
std::vector<std::uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) const {
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate),
                              variant_ != KokoroAneVariant::japanese);
    } catch (const std::exception& e) {
        throw KokoroAneError::audioConversionFailed(e.what());
    }
}

// Text runs through the frontend and the stage chain, then is packed as WAV bytes;
// synthesizeDetailed stops before packing and returns the raw result with timings.
std::vector<std::uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float speed, std::stop_token stop) {
    return wavData(runChain(phonemes(text), voice, speed, std::move(stop)));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
    return runChain(phonemes(text), voice, speed, std::move(stop));
}

// Both phoneme entry points skip the text frontend, which makes them the only working path for the
// Japanese variant.
std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                                   const std::optional<std::string>& voice, float speed,
                                                                   std::stop_token stop) {
    return wavData(runChain(phonemes, voice, speed, std::move(stop)));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
    return runChain(phonemes, voice, speed, std::move(stop));
}

}  // namespace sonorin
