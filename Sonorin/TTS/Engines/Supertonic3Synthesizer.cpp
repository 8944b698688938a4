/*
 * Turns text into audio with Supertonic-3's four models, splitting long text into chunks joined by
 * silence. Supertonic3Manager::initialize loads the store and the unicode indexer, then publishes
 * a store and a Supertonic3Synthesizer together; synthesize takes both under the lock and runs
 * without it. For each chunk, infer encodes the text, predicts durations, embeds the text and
 * samples a noisy latent sized from the durations. It then denoises the latent for totalSteps
 * passes of the vector estimator, vocodes it and trims the wave to the predicted duration. The
 * file-local helpers wrap model calls and tensor building so failures surface as Supertonic3Error
 * naming the stage.
 */
#include "Sonorin/TTS/Engines/Supertonic3Synthesizer.h"

#include "Sonorin/Shared/FileBounds.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Supertonic3Error passes through unchanged; any other standard exception becomes inferenceFailed
// tagged with the stage, so callers see which model failed.
ml::FeatureMap supertonic3Predict(const std::string& stage, const ml::Model& model, ml::FeatureMap inputs) {
    try {
        return model.prediction(ml::DictionaryFeatureProvider(std::move(inputs))).features();
    } catch (const Supertonic3Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Supertonic3Error::inferenceFailed(stage, e.what());
    }
}

const ml::MultiArray& output(const ml::FeatureMap& outputs, const std::string& name, const std::string& stage) {
    auto it = outputs.find(name);
    // An absent name and an output that is not a multi-array are reported alike as a missing
    // output.
    const ml::MultiArray* array = it == outputs.end() ? nullptr : it->second.multiArrayValue();
    if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return *array;
}

// Runs build and rewraps a Supertonic3Error it throws as invalidTensorShape carrying the target
// shape and value count; other exceptions pass untouched.
template <class Build>
ml::MultiArray buildArray(std::size_t count, const std::vector<std::int64_t>& shape, Build build) {
    try {
        return build();
    } catch (const Supertonic3Error& e) {
        throw Supertonic3Error::invalidTensorShape("tensor", bracketedList(shape),
                                                   "len=" + std::to_string(count) + " (" + e.errorDescription() + ")");
    }
}

ml::MultiArray floats(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return buildArray(values.size(), shape, [&] { return Supertonic3MultiArray::makeFloat32(values, shape); });
}

// Checks the element count first, then returns the array as is when it already has this shape as
// contiguous float32; otherwise its values are copied into a fresh float32 array. Shape {1, 4, 10}
// accepts any 40-element array.
ml::MultiArray reshape(const ml::MultiArray& array, const std::vector<std::int64_t>& shape) {
    std::int64_t product = 1;
    for (auto d : shape) product *= d;
    if (product != static_cast<std::int64_t>(array.count()))
        throw Supertonic3Error::invalidTensorShape("vector_estimator", bracketedList(shape),
                                                   "count=" + std::to_string(array.count()));
    ml::Shape s(shape.begin(), shape.end());
    if (array.shape() == s && array.dataType() == ml::MultiArrayDataType::float32 && array.isContiguous()) return array;
    return Supertonic3MultiArray::makeFloat32(array.toVector<float>(), shape);
}

// Replaces the leading dimension with 1: {3, 50, 256} becomes {1, 50, 256}, and an empty list
// becomes {1}.
std::vector<std::int64_t> withoutFirst(const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> out{1};
    if (!dims.empty()) out.insert(out.end(), dims.begin() + 1, dims.end());
    return out;
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                                               std::shared_ptr<const Supertonic3UnicodeProcessor> processor,
                                               Supertonic3LatentSampler::NormalSource noise)
    : logger_(std::move(logger)), store_(std::move(store)), processor_(std::move(processor)), noise_(std::move(noise)) {}

Supertonic3Audio Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                               const Supertonic3VoiceStyle& style, int totalSteps, float speed) const {
    // encode takes lists; one text and one language go in, and only the first entry of ids and
    // mask is used.
    const auto encoded = processor_->encode({text}, {language});
    if (encoded.ids.empty() || encoded.mask.empty()) throw Supertonic3Error::emptyText();
    const auto& idList = encoded.ids.front();
    std::vector<std::int32_t> ids32;
    ids32.reserve(idList.size());
    for (auto id : idList)
        ids32.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(id, INT32_MIN, INT32_MAX)));
    const std::int64_t T = static_cast<std::int64_t>(ids32.size());
    const std::vector<std::int64_t> idShape{1, T};
    const ml::MultiArray textIds =
        buildArray(ids32.size(), idShape, [&] { return Supertonic3MultiArray::makeInt32(ids32, idShape); });
    const std::vector<float>& maskRow = encoded.mask.front().front();
    const ml::MultiArray textMask = floats(maskRow, {1, 1, static_cast<std::int64_t>(maskRow.size())});
    const ml::MultiArray styleTtl = floats(style.ttlValues, withoutFirst(style.ttlDims));
    const ml::MultiArray styleDp = floats(style.dpValues, withoutFirst(style.dpDims));

    // Duration.
    std::vector<float> durations;
    {
        const auto model = store_->durationPredictor();
        const auto out = supertonic3Predict("duration_predictor", *model,
                                 {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
        durations = output(out, "duration", "duration_predictor").toVector<float>();
        // Durations are divided by speed, so speed 1.25 turns 2.0 into 1.6; the divisor is floored
        // at 0.05 so zero or negative speeds cannot divide by zero or flip signs, and each result
        // is floored at 0.05 too.
        const float divisor = std::max(speed, 0.05f);
        for (float& d : durations) d = std::max(d / divisor, 0.05f);
    }
    // Text embedding.
    ml::MultiArray textEmb;
    {
        const auto model = store_->textEncoder();
        const auto out = supertonic3Predict("text_encoder", *model,
                                 {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
        textEmb = output(out, "text_emb", "text_encoder");
    }
    const Supertonic3Config config = store_->config();
    auto sampled = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                               config.ttl.chunkCompressFactor, config.ttl.latentDim,
                                                               noise_);
    const int C = sampled.dims.channels;
    const int L = sampled.dims.length;
    // The chosen estimator may need a longer latent than was sampled: paddedLength equals L for
    // dynamic models and is the bucket size for bucketed ones.
    const auto choice = store_->vectorEstimator(L);
    const int P = choice.paddedLength;
    std::vector<float> latent = std::move(sampled.noisyLatent);
    std::vector<float> latentMask = std::move(sampled.latentMask);
    if (P > L) {
        // Channel-major copy into a wider grid: with C = 2, L = 3, P = 5, channel 1's values move
        // from indices 3–5 to 5–7, while indices 3–4 and 8–9 stay zero.
        std::vector<float> padded(static_cast<std::size_t>(C) * static_cast<std::size_t>(P), 0.0f);
        for (int c = 0; c < C; ++c)
            std::copy_n(latent.begin() + static_cast<std::ptrdiff_t>(c) * L, L,
                        padded.begin() + static_cast<std::ptrdiff_t>(c) * P);
        latent = std::move(padded);
        latentMask.resize(latentMask.size() + static_cast<std::size_t>(P - L), 0.0f);
    }
    const std::vector<std::int64_t> latentShape{1, C, P};
    ml::MultiArray current = floats(latent, latentShape);
    const ml::MultiArray latentMaskArray = floats(latentMask, {1, 1, P});
    // total_step stays fixed across the loop while current_step counts 0 to totalSteps − 1; with
    // totalSteps at 0 or below the loop is skipped and the raw noise reaches the vocoder.
    const ml::MultiArray totalStep = floats({static_cast<float>(totalSteps)}, {1});
    for (int step = 0; step < totalSteps; ++step) {
        const auto out = supertonic3Predict("vector_estimator", *choice.model,
                                 {{"noisy_latent", current},
                                  {"text_emb", textEmb},
                                  {"style_ttl", styleTtl},
                                  {"latent_mask", latentMaskArray},
                                  {"text_mask", textMask},
                                  {"current_step", floats({static_cast<float>(step)}, {1})},
                                  {"total_step", totalStep}});
        current = reshape(output(out, "denoised_latent", "vector_estimator"), latentShape);
    }
    // Drops the padded tail of each channel, the inverse of the copy above, so the vocoder sees
    // only the L real frames.
    if (P > L) {
        const std::vector<float> values = current.toVector<float>();
        std::vector<float> cut(static_cast<std::size_t>(C) * static_cast<std::size_t>(L));
        for (int c = 0; c < C; ++c)
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(c) * P, L,
                        cut.begin() + static_cast<std::ptrdiff_t>(c) * L);
        current = floats(cut, {1, C, L});
    }
    std::vector<float> wav;
    {
        const auto model = store_->vocoder();
        const auto out = supertonic3Predict("vocoder", *model, {{"latent", current}});
        wav = output(out, "wav", "vocoder").toVector<float>();
    }
    // Only the first duration is used as the utterance length; with durations empty it is 0 and no
    // trim happens.
    const float duration = durations.empty() ? 0.0f : durations.front();
    const auto needed = static_cast<std::int64_t>(duration * static_cast<float>(config.ae.sampleRate));
    // If sampleRate were 24000, a duration of 1.6 s keeps at most 38400 samples; a shorter wave is
    // kept whole.
    const std::int64_t keep = std::min<std::int64_t>(static_cast<std::int64_t>(wav.size()), needed);
    // A needed count below 1 leaves the wave untouched rather than emptying it.
    if (keep >= 1) wav.resize(static_cast<std::size_t>(keep));
    return {std::move(wav), duration};
}

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          ml::ComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    // initialize runs before the manager is returned, so its download or load errors reach the
    // caller here.
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Only synthesizers built by a later initialize() receive the new source; an existing synthesizer
// keeps the one it was built with.
void Supertonic3Manager::setNoiseSource(Supertonic3LatentSampler::NormalSource noise) {
    std::lock_guard lock(mutex_);
    noise_ = std::move(noise);
}

void Supertonic3Manager::initialize() {
    // initializeMutex_ serialises whole initializations, while mutex_ is held only for brief reads
    // and writes, so synthesize is not blocked behind a slow load.
    std::lock_guard initLock(initializeMutex_);
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    const fs::path indexerFile = store->unicodeIndexerURL();
    auto processor = std::make_shared<Supertonic3UnicodeProcessor>();
    try {
        const nlohmann::json j =
            platform::readBoundedJsonFile(indexerFile, filebounds::speechResource, filebounds::speechResourceJson);
        // Anything but an array of integers is rejected, and read and parse problems are reported
        // as unicodeIndexerLoadFailed.
        if (!j.is_array()) throw std::runtime_error("expected an array of integers");
        processor->indexer.reserve(j.size());
        for (const auto& v : j) {
            if (!v.is_number_integer()) throw std::runtime_error("expected an array of integers");
            processor->indexer.push_back(v.get<std::int64_t>());
        }
    } catch (const std::exception& e) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(e.what());
    }
    {
        // Store and synthesizer are published under one lock, so synthesize sees both or neither.
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = std::make_shared<const Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), store,
                                                                      processor, noise_);
    }
    const std::string units(platform::ml::name(computeUnits_));  // "unknown" outside the four
    logger_.info("Supertonic-3 ready (compute units: " + units + ")");
}

Supertonic3Audio Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                                                float silenceDuration) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
        store = store_;
    }
    if (!synthesizer || !store) throw Supertonic3Error::notInitialized();
    const int maxLen = Supertonic3Constants::isCjk(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                             : Supertonic3Constants::maxChunkLengthLatin;
    const auto chunks = Supertonic3TextChunker::chunk(text, maxLen, language);
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    const int sampleRate = store->config().ae.sampleRate;
    // The silence length in samples is used only when it lies between 0 and 1e9; negative, NaN or
    // huge values insert no gap. At 24000 Hz, 0.25 s gives 6000 zeros.
    const double silenceSamples = static_cast<double>(silenceDuration) * sampleRate;
    const std::size_t silence = silenceSamples > 0 && silenceSamples < 1e9 ? static_cast<std::size_t>(silenceSamples) : 0;
    // Chunks are synthesized in order; from the second one on, the silence is appended before its
    // samples, and its duration plus silenceDuration is added.
    Supertonic3Audio result = synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        Supertonic3Audio next = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration += next.duration + silenceDuration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The store is taken out under the lock, but unload runs after the lock is released. A
        // synthesize already past its lock holds its own store pointer, gets notInitialized on its
        // next model fetch, and keeps any model pointer it already took.
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace sonorin
