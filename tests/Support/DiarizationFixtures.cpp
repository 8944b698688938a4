/*
 * Builds synthetic four-speaker conversations of sine tones and substitute diarization models that
 * detect those tones. Audio rendered from a script goes through frameToneAmplitudes, which runs
 * toneAmplitudes over 589 frames per 160000-sample window, and powersetScores turns those
 * amplitudes into one-hot segmentation classes. The embedding substitutes weight per-frame tone
 * energies into unit vectors whose first four values name the tones. The Sortformer and LS-EEND
 * substitutes read log-mel band levels instead, and they carry state between calls in the tensors
 * the caller feeds back.
 */
#include "tests/Support/DiarizationFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace testsupport {

namespace ml = platform::ml;

const std::vector<double>& toneFrequencies() {
    // A function-local static, built once on first use; a ScriptTurn's speaker indexes it, and
    // renderConversation's at() throws std::out_of_range for a speaker outside 0…3.
    static const std::vector<double> f{350.0, 800.0, 1500.0, 2700.0};
    return f;
}

const std::vector<ScriptTurn>& standardConversation() {
    // Turns overlap where one starts before the previous one ends: speaker 0 runs 0.5–6.0 s and
    // speaker 1 starts at 5.0 s, so both tones sound from 5 to 6 s.
    static const std::vector<ScriptTurn> turns{
        {0, 0.5, 6.0},   {1, 5.0, 12.0},  {0, 13.0, 19.0}, {2, 19.5, 27.0}, {1, 26.0, 33.0},
        {2, 34.0, 41.0}, {3, 42.0, 50.0}, {1, 51.0, 57.0}, {3, 57.5, 66.0}, {2, 66.5, 72.0},
        {3, 72.5, 80.0}, {0, 80.5, 88.0}, {2, 87.0, 93.0}, {0, 94.0, 99.0},
    };
    return turns;
}

// The last turn ends at 99 s, so the rendered audio closes with one second of silence.
double standardConversationSeconds() { return 100.0; }

std::vector<float> renderConversation(const std::vector<ScriptTurn>& turns, double seconds, double sampleRate,
                                      double amplitude) {
    // Sample count rounded to the nearest integer: 100 s at 16000 Hz gives 1,600,000 samples, and
    // edge is 160 samples (10 ms).
    const auto n = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    std::vector<float> out(n, 0.0f);
    const double edge = 0.01 * sampleRate;
    // Turns are summed with +=, so overlapping speakers mix; the end is clipped to n, and a turn
    // starting past n gives a > b, so its loop does not run.
    for (const auto& t : turns) {
        const double f = toneFrequencies().at(static_cast<std::size_t>(t.speaker));
        auto a = static_cast<std::size_t>(std::llround(t.start * sampleRate));
        auto b = std::min(n, static_cast<std::size_t>(std::llround(t.end * sampleRate)));
        for (std::size_t i = a; i < b; ++i) {
            double g = 1.0;
            double fromStart = static_cast<double>(i - a), toEnd = static_cast<double>(b - i);
            // Raised-cosine fade: gain 0 at the turn's first sample, 0.5 at 80 of 160 samples, 1
            // from sample 160 on; the end fade uses b - i, so the last sample still has gain above
            // zero.
            if (fromStart < edge) g = 0.5 - 0.5 * std::cos(M_PI * fromStart / edge);
            if (toEnd < edge) g = std::min(g, 0.5 - 0.5 * std::cos(M_PI * toEnd / edge));
            // The phase comes from the absolute sample index, so every turn of one speaker
            // continues the same sine rather than restarting at zero.
            out[i] += static_cast<float>(amplitude * g * std::sin(2 * M_PI * f * static_cast<double>(i) / sampleRate));
        }
    }
    return out;
}

// Returns all zeros for empty input; non-finite samples count as zero.
std::vector<double> toneAmplitudes(std::span<const float> x, double sampleRate, const std::vector<double>& freqs) {
    std::vector<double> out(freqs.size(), 0.0);
    if (x.empty()) return out;
    const std::size_t n = x.size();
    double wsum = 0;
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Symmetric Hann window whose endpoints are zero; a single sample gets weight 1 so that
        // wsum is never zero.
        w[i] = n > 1 ? 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)) : 1.0;
        wsum += w[i];
    }
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        const double step = 2 * M_PI * freqs[k] / sampleRate;
        // Rotating phasor by recurrence: one complex multiply per sample.
        double c = 1, s = 0, cs = std::cos(step), sn = std::sin(step), re = 0, im = 0;
        // c and s hold cos and sin of step·i; re and im accumulate the windowed sample times
        // e^(−i·step·i), one DFT bin at exactly freqs[k] and not at the nearest FFT bin.
        for (std::size_t i = 0; i < n; ++i) {
            double v = std::isfinite(x[i]) ? x[i] * w[i] : 0.0;
            re += v * c;
            im -= v * s;
            double c2 = c * cs - s * sn;
            s = s * cs + c * sn;
            c = c2;
        }
        // The windowed correlation of a sine of amplitude A with its own frequency comes to about
        // A·wsum/2, so scaling by 2/wsum reads back A: a full frame of the default 0.3 tone gives
        // about 0.3.
        out[k] = 2.0 * std::sqrt(re * re + im * im) / wsum;
    }
    return out;
}

namespace {
// The last frame starts at 588 × 270 = 158760 and ends at 159751, so every frame lies inside a
// 160000-sample window.
constexpr std::size_t segFrames = 589;
constexpr std::size_t frameHop = 270;
constexpr std::size_t frameLength = 991;
// A frame counts a tone as present above this amplitude; a tone rendered at the default 0.3 that
// fills the frame reads near 0.3.
constexpr double activeAmplitude = 0.1;

// Every substitute reads its inputs through this float32 conversion before indexing them with
// data<float>().
ml::MultiArray denseCopy(const ml::MultiArray& a) { return a.convertedTo(ml::MultiArrayDataType::float32); }
}  // namespace

std::vector<std::vector<double>> frameToneAmplitudes(const float* audio, std::size_t count) {
    std::vector<std::vector<double>> out(segFrames);
    for (std::size_t f = 0; f < segFrames; ++f) {
        std::size_t a = f * frameHop;
        // A frame starting at or past count gets length zero and thus all-zero amplitudes; min(a,
        // count) keeps the pointer from moving past the end of the audio.
        std::size_t len = a < count ? std::min(frameLength, count - a) : 0;
        // The sample rate is fixed at 16 kHz for these substitutes.
        out[f] = toneAmplitudes(std::span<const float>(audio + std::min(a, count), len), 16000.0, toneFrequencies());
    }
    return out;
}

std::vector<float> powersetScores(const std::vector<std::vector<double>>& amps) {
    // Local speakers: tones present in the window, by first active frame.
    std::vector<int> order;
    // Tones are ranked by the first frame where they exceed activeAmplitude; within one frame the
    // lower tone index comes first. Example: tone 2 starts before tone 0, so order is [2, 0].
    for (const auto& frame : amps)
        for (std::size_t k = 0; k < frame.size(); ++k)
            if (frame[k] > activeAmplitude && std::find(order.begin(), order.end(), int(k)) == order.end())
                order.push_back(int(k));
    // Tones beyond the first three to arrive are ignored in every frame.
    if (order.size() > 3) order.resize(3);
    // Seven classes per frame, laid out row-major: frame f's scores sit at f·7 through f·7 + 6.
    std::vector<float> o(amps.size() * 7, 0.0f);
    for (std::size_t f = 0; f < amps.size(); ++f) {
        std::vector<int> locals;
        for (std::size_t l = 0; l < order.size(); ++l)
            if (amps[f][static_cast<std::size_t>(order[l])] > activeAmplitude) locals.push_back(int(l));
        int cls = 0;
        // Class 0 is silence and 1–3 a single local speaker. Pairs map {0,1} to 4, {0,2} to 5 and
        // {1,2} to 6. locals ascends, so three active speakers give class 4. With order [2, 0], a
        // frame holding both tones has locals [0, 1] and class 4.
        if (locals.size() == 1) cls = 1 + locals[0];
        else if (locals.size() >= 2) {
            int a = locals[0], b = locals[1];
            cls = (a == 0 && b == 1) ? 4 : (a == 0 && b == 2) ? 5 : 6;
        }
        o[f * 7 + static_cast<std::size_t>(cls)] = 1.0f;
    }
    return o;
}

// Scores a single window; the frames read as many samples as the input holds, and those past its
// count read as silence.
ml::SubstituteModel diarSegmentationSubstitute() {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("audio", {1, 1, 160000})};
    m.description.outputs = {ml::multiArrayFeature("segments", {1, static_cast<std::int64_t>(segFrames), 7})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        auto v = in.featureValue("audio");
        ml::MultiArray audio = denseCopy(*v->multiArrayValue());
        const std::vector<float> scores = powersetScores(frameToneAmplitudes(audio.data<float>(), audio.count()));
        ml::MultiArray out({1, segFrames, 7}, ml::MultiArrayDataType::float32);
        std::copy(scores.begin(), scores.end(), out.data<float>());
        return ml::FeatureMap{{"segments", ml::FeatureValue(out)}};
    };
    return m;
}

// Reads only mask row 0 and the first 160000 waveform values, so rows 1 and 2 of the output stay
// zero.
ml::SubstituteModel diarEmbeddingSubstitute() {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("waveform", {3, 160000}),
                            ml::multiArrayFeature("mask", {3, static_cast<std::int64_t>(segFrames)})};
    m.description.outputs = {ml::multiArrayFeature("embedding", {3, 256})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray wave = denseCopy(*in.featureValue("waveform")->multiArrayValue());
        ml::MultiArray mask = denseCopy(*in.featureValue("mask")->multiArrayValue());
        const float* w = wave.data<float>();
        const float* mk = mask.data<float>();
        std::vector<double> energy(toneFrequencies().size(), 0.0);
        const std::size_t frames = mask.shape()[1];
        for (std::size_t f = 0; f < frames; ++f) {
            // Frames with a mask weight of zero or below add nothing; the others add weight ×
            // amplitude² for each tone.
            if (mk[f] <= 0) continue;
            std::size_t a = f * frameHop;
            if (a >= 160000) break;
            std::size_t len = std::min(frameLength, 160000 - a);
            auto amps = toneAmplitudes(std::span<const float>(w + a, len), 16000.0, toneFrequencies());
            for (std::size_t k = 0; k < amps.size(); ++k) energy[k] += mk[f] * amps[k] * amps[k];
        }
        // Scaling to unit length makes two windows of the same single speaker give the same vector
        // whatever their length; all-silent input leaves the embedding zero.
        double norm = 0;
        for (double e : energy) norm += e * e;
        norm = std::sqrt(norm);
        ml::MultiArray out({3, 256}, ml::MultiArrayDataType::float32);
        float* o = out.data<float>();
        std::fill(o, o + 3 * 256, 0.0f);
        if (norm > 0)
            for (std::size_t k = 0; k < energy.size(); ++k) o[k] = static_cast<float>(energy[k] / norm);
        return ml::FeatureMap{{"embedding", ml::FeatureValue(out)}};
    };
    return m;
}

namespace {
// Pairs a default shape with a size range per dimension, letting the batch dimension of the
// offline substitutes vary from 1 to 32.
ml::MultiArrayConstraint rangedConstraint(std::vector<std::int64_t> shape,
                                          std::vector<ml::MultiArrayConstraint::SizeRange> ranges) {
    ml::MultiArrayConstraint c;
    c.shape = std::move(shape);
    c.sizeRanges = std::move(ranges);
    return c;
}
}  // namespace

// Each batch row is a contiguous 160000-sample window at offset b × 160000 and gets its own local
// speaker order, since powersetScores is run per window.
ml::SubstituteModel offlineSegmentationSubstitute(const std::string& output) {
    ml::SubstituteModel m;
    auto audio = ml::multiArrayFeature("audio", {1, 1, 160000});
    audio.multiArrayConstraint = rangedConstraint({1, 1, 160000}, {{1, 32}, {1, 1}, {160000, 160000}});
    m.description.inputs = {audio};
    m.description.outputs = {ml::multiArrayFeature(output, {-1, static_cast<std::int64_t>(segFrames), 7})};
    m.predict = [output](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray audio = denseCopy(*in.featureValue("audio")->multiArrayValue());
        const std::size_t batch = audio.shape()[0];
        ml::MultiArray out({batch, segFrames, 7}, ml::MultiArrayDataType::float32);
        for (std::size_t b = 0; b < batch; ++b) {
            const auto scores = powersetScores(frameToneAmplitudes(audio.data<float>() + b * 160000, 160000));
            std::copy(scores.begin(), scores.end(), out.data<float>() + b * segFrames * 7);
        }
        return ml::FeatureMap{{output, ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel offlineFbankSubstitute() {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("audio", {1, 1, 160000})};
    // 589 here equals segFrames, and the four columns are the four tones of toneFrequencies.
    m.description.outputs = {ml::multiArrayFeature("fbank_features", {1, 589, 4})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray audio = denseCopy(*in.featureValue("audio")->multiArrayValue());
        const auto amps = frameToneAmplitudes(audio.data<float>(), audio.count());
        ml::MultiArray out({1, segFrames, 4}, ml::MultiArrayDataType::float32);
        float* o = out.data<float>();
        for (std::size_t f = 0; f < segFrames; ++f)
            for (std::size_t k = 0; k < 4; ++k) o[f * 4 + k] = static_cast<float>(amps[f][k]);
        return ml::FeatureMap{{"fbank_features", ml::FeatureValue(out)}};
    };
    return m;
}

ml::SubstituteModel offlineEmbeddingSubstitute() {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("fbank_features", {1, 589, 4}),
                            ml::multiArrayFeature("weights", {1, 589})};
    m.description.outputs = {ml::multiArrayFeature("embedding", {1, 256})};
    m.predict = [](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray features = denseCopy(*in.featureValue("fbank_features")->multiArrayValue());
        ml::MultiArray weights = denseCopy(*in.featureValue("weights")->multiArrayValue());
        const float* a = features.data<float>();
        const float* w = weights.data<float>();
        double energy[4] = {};
        for (std::size_t f = 0; f < segFrames; ++f)
            for (std::size_t k = 0; k < 4; ++k) energy[k] += w[f] * a[f * 4 + k] * a[f * 4 + k];
        double norm = 0;
        for (double e : energy) norm += e * e;
        norm = std::sqrt(norm);
        ml::MultiArray out({1, 256}, ml::MultiArrayDataType::float32);
        // Storage is zeroed first, so indices 4…255 are always zero and silence yields an all-zero
        // embedding.
        out.zeroStorage();
        if (norm > 0)
            for (std::size_t k = 0; k < 4; ++k) out.data<float>()[k] = static_cast<float>(energy[k] / norm);
        return ml::FeatureMap{{"embedding", ml::FeatureValue(out)}};
    };
    return m;
}

// rho row r is scale times the first 128 values of embedding r; with the embedding substitutes
// only four are nonzero, so (0.6, 0.8, 0, …) becomes (6, 8, 0, …) at the default scale of 10.
ml::SubstituteModel offlinePldaSubstitute(float scale) {
    ml::SubstituteModel m;
    auto input = ml::multiArrayFeature("embeddings", {1, 256});
    input.multiArrayConstraint = rangedConstraint({1, 256}, {{1, 32}, {256, 256}});
    m.description.inputs = {input};
    m.description.outputs = {ml::multiArrayFeature("rho", {-1, 128})};
    m.predict = [scale](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        ml::MultiArray e = denseCopy(*in.featureValue("embeddings")->multiArrayValue());
        const std::size_t n = e.shape()[0];
        ml::MultiArray out({n, 128}, ml::MultiArrayDataType::float32);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t k = 0; k < 128; ++k) out.data<float>()[r * 128 + k] = scale * e.data<float>()[r * 256 + k];
        return ml::FeatureMap{{"rho", ml::FeatureValue(out)}};
    };
    return m;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters, six bits at a time from the top:
    // "Man" gives "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and "==", two leftover bytes give three and "=": "M"
    // gives "TQ==".
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string pldaParametersJson(const std::vector<float>& psi) {
    std::string bytes;
    // Writes each float's bit pattern low byte first, so the bytes are little-endian on any host;
    // n floats give 4n bytes.
    for (float v : psi) {
        std::uint32_t raw;
        std::memcpy(&raw, &v, 4);
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>((raw >> (8 * b)) & 0xFF);
    }
    return "{\"tensors\": {\"psi\": {\"dtype\": \"float32\", \"data_base64\": \"" + base64(bytes) + "\"}}}";
}

}  // namespace testsupport

namespace testsupport {

// Inputs are a chunk of log-mel frames plus the speaker cache and FIFO, each with a length in its
// first value. The output predictions list C cache frames, then F FIFO frames, then the chunk's
// model frames. Each cache and FIFO frame's probabilities are read back from the first four values
// of its embedding.
ml::SubstituteModel sortformerSubstitute(std::vector<ToneBand> bands, SortformerSubstituteOptions o) {
    ml::SubstituteModel m;
    m.description.inputs = {ml::multiArrayFeature("chunk", {1, o.chunkMelFrames, 128}),
                            ml::multiArrayFeature("chunk_lengths", {1}, ml::MultiArrayDataType::int32),
                            ml::multiArrayFeature("spkcache", {1, o.spkcacheLen, 512}),
                            ml::multiArrayFeature("spkcache_lengths", {1}, ml::MultiArrayDataType::int32),
                            ml::multiArrayFeature("fifo", {1, o.fifoLen, 512}),
                            ml::multiArrayFeature("fifo_lengths", {1}, ml::MultiArrayDataType::int32)};
    const std::string suffix = o.outNames ? "_out" : "";
    const auto embType = o.halfEmbeddings ? ml::MultiArrayDataType::float16 : ml::MultiArrayDataType::float32;
    m.description.outputs = {ml::multiArrayFeature("speaker_preds" + suffix, {1, -1, 4}),
                             ml::multiArrayFeature("chunk_pre_encoder_embs" + suffix, {1, -1, 512}, embType),
                             ml::multiArrayFeature("chunk_pre_encoder_lengths" + suffix, {1}, ml::MultiArrayDataType::int32)};
    m.predict = [bands, o, suffix, embType](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        auto arr = [&](const char* name) { return in.featureValue(name)->multiArrayValue()->convertedTo(ml::MultiArrayDataType::float32); };
        auto len = [&](const char* name) { return static_cast<std::int64_t>(in.featureValue(name)->multiArrayValue()->value(0)); };
        const std::int64_t chunkLen = len("chunk_lengths"), C = len("spkcache_lengths"), F = len("fifo_lengths");
        ml::MultiArray chunk = arr("chunk"), cache = arr("spkcache"), fifo = arr("fifo");
        // One model frame per 8 mel frames, rounded up: a chunk length of 112 gives 14, and 100
        // gives 13, the last group averaging just 4 frames.
        const std::int64_t G = (chunkLen + 7) / 8;
        std::vector<float> preds;
        auto fromEmb = [&](const ml::MultiArray& a, std::int64_t frames) {
            for (std::int64_t t = 0; t < frames; ++t)
                for (std::size_t s = 0; s < 4; ++s) preds.push_back(static_cast<float>(a.value({0, static_cast<std::size_t>(t), s})));
        };
        fromEmb(cache, C);
        fromEmb(fifo, F);
        std::vector<float> chunkProbs;
        for (std::int64_t g = 0; g < G; ++g) {
            for (std::size_t s = 0; s < 4; ++s) {
                float p = 0;
                // Slots without a ToneBand stay at probability 0.
                if (s < bands.size()) {
                    double sum = 0;
                    int count = 0;
                    for (std::int64_t k = g * 8; k < std::min(chunkLen, g * 8 + 8); ++k, ++count)
                        sum += chunk.value({0, static_cast<std::size_t>(k), bands[s].band});
                    double level = count ? sum / count : -100;
                    // Logistic of slope 2 around the threshold: a level equal to the threshold
                    // gives 0.5, one unit above it about 0.88.
                    p = static_cast<float>(1.0 / (1.0 + std::exp(-2.0 * (level - bands[s].threshold))));
                }
                chunkProbs.push_back(p);
            }
        }
        preds.insert(preds.end(), chunkProbs.begin(), chunkProbs.end());
        const std::size_t total = preds.size() / 4;
        ml::MultiArray predArray = o.paddedPredictions
                                       ? ml::MultiArray({1, total, 4}, ml::MultiArrayDataType::float32, {total * 16, 16, 1})
                                       : ml::MultiArray({1, total, 4}, ml::MultiArrayDataType::float32);
        predArray.fill(-7.0);  // padding shows up if anyone reads it as dense
        // Values are written by flat element index across the total × 4 predictions, in the order
        // cache, FIFO, chunk.
        for (std::size_t i = 0; i < total * 4; ++i) predArray.setValue(i, preds[i]);
        // Each chunk frame's embedding carries its four probabilities in values 0…3 and zeros
        // after them. A caller that moves these frames into the cache or FIFO gets the same
        // probabilities back from fromEmb on the next call.
        ml::MultiArray embs({1, static_cast<std::size_t>(G), 512}, embType);
        embs.fill(0);
        for (std::int64_t g = 0; g < G; ++g)
            for (std::size_t s = 0; s < 4; ++s)
                embs.setValue({0, static_cast<std::size_t>(g), s}, chunkProbs[static_cast<std::size_t>(g) * 4 + s]);
        ml::MultiArray lengths({1}, ml::MultiArrayDataType::int32);
        lengths.setValue(0, static_cast<double>(G));
        return ml::FeatureMap{{"speaker_preds" + suffix, ml::FeatureValue(predArray)},
                              {"chunk_pre_encoder_embs" + suffix, ml::FeatureValue(embs)},
                              {"chunk_pre_encoder_lengths" + suffix, ml::FeatureValue(lengths)}};
    };
    return m;
}

}  // namespace testsupport

namespace testsupport {

// Both spellings carry the same values, and those values match the constants lseendSubstitute
// uses.
std::string lseendSubstituteConfigJson(bool snake) {
    if (snake)
        return R"({"chunk_size":5,"frame_duration_seconds":0.1,"max_speakers":4,"sample_rate":8000,"max_nspks":4,)"
               R"("hop_length":80,"win_length":200,"n_mels":23,"context_size":9,"subsampling":10,"conv_delay":2,)"
               R"("n_units":8,"n_heads":2,"enc_n_layers":1,"dec_n_layers":1,"conv_kernel_size":3})";
    return R"({"chunkSize":5,"frameDurationSeconds":0.1,"maxSpeakers":4,"sampleRate":8000,"maxNspks":4,)"
           R"("hopLength":80,"winLength":200,"nMels":23,"contextSize":9,"subsampling":10,"convDelay":2,)"
           R"("nUnits":8,"nHeads":2,"encNLayers":1,"decNLayers":1,"convKernelSize":3})";
}

ml::SubstituteModel lseendSubstitute(std::vector<std::size_t> bands, std::string configJson) {
    // melFrames = (5 − 1) × 10 + 2 × 9 + 1 = 59: nine context frames, then output frame j averages
    // rows 9 + 10j through 18 + 10j, ending at row 58.
    constexpr std::int64_t chunk = 5, sub = 10, ctx = 9, melFrames = (chunk - 1) * sub + 2 * ctx + 1, nMels = 23,
                           delay = 2, speakers = 4, units = 8;
    ml::SubstituteModel m;
    // The configuration travels in the model's metadata under "config" and is not read by predict.
    m.description.metadata.creatorDefined["config"] = configJson;
    m.description.inputs = {ml::multiArrayFeature("features", {1, melFrames, nMels}),
                            ml::multiArrayFeature("enc_kv", {1, 1, 2, 4, 4}),
                            ml::multiArrayFeature("enc_scale", {1, 1}),
                            ml::multiArrayFeature("enc_conv_cache", {1, 1, 3, units}),
                            ml::multiArrayFeature("cnn_window", {1, units, 2 * delay}),
                            ml::multiArrayFeature("dec_kv", {1, 4, 2, 4, 4}),
                            ml::multiArrayFeature("dec_scale", {1, 1}),
                            ml::multiArrayFeature("valid_mask", {chunk})};
    m.description.outputs = {ml::multiArrayFeature("probs", {1, chunk, speakers}),
                             ml::multiArrayFeature("enc_kv_new", {1, 1, 2, 4, 4}),
                             ml::multiArrayFeature("enc_scale_new", {1, 1}),
                             ml::multiArrayFeature("enc_conv_cache_new", {1, 1, 3, units}),
                             ml::multiArrayFeature("cnn_window_new", {1, units, 2 * delay}),
                             ml::multiArrayFeature("dec_kv_new", {1, 4, 2, 4, 4}),
                             ml::multiArrayFeature("dec_scale_new", {1, 1})};
    m.predict = [bands](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        auto get = [&](const char* name) { return in.featureValue(name)->multiArrayValue()->clone(); };
        ml::MultiArray features = get("features");
        ml::MultiArray window = get("cnn_window");
        // The front end subtracts a running mean; the substitute follows that mean in
        // "enc_conv_cache" (23 band means, then the frame count), starting from the
        // level of silence, to read each band's own level back.
        ml::MultiArray cache = get("enc_conv_cache");
        constexpr double silence = -10.0;
        // enc_conv_cache [1, 1, 3, 8] holds 24 values: band means at flat indices 0…22 and the
        // count of frames seen at 23. A count of zero starts every mean at the silence level.
        std::int64_t seen = static_cast<std::int64_t>(cache.value(23));
        std::vector<double> mean(nMels);
        for (std::int64_t b = 0; b < nMels; ++b) mean[static_cast<std::size_t>(b)] = seen == 0 ? silence : cache.value(static_cast<std::size_t>(b));
        std::vector<std::vector<double>> level(static_cast<std::size_t>(melFrames), std::vector<double>(nMels, silence));
        // Context rows 0…8 keep the silence level and are never read; only the 50 new rows update
        // the mean.
        for (std::int64_t i = ctx; i < melFrames; ++i) {
            const std::int64_t t = seen + (i - ctx) + 1;  // the front end's count for this frame
            for (std::int64_t b = 0; b < nMels; ++b) {
                double v = features.value({0, static_cast<std::size_t>(i), static_cast<std::size_t>(b)});
                double& mb = mean[static_cast<std::size_t>(b)];
                // mb += v/(t−1) and then level = v + mb undo a front end that subtracts the mean
                // including the current frame. With silence as the start, levels −10 then −4
                // arrive as v = 0 then 3. The mean goes −10 → −7, and the level comes back as −4.
                // At t = 1 the frame carries no level, so the mean keeps its start.
                if (t >= 2) mb += v / static_cast<double>(t - 1);
                level[static_cast<std::size_t>(i)][static_cast<std::size_t>(b)] = v + mb;
            }
        }
        ml::MultiArray newCache = cache.clone();
        for (std::int64_t b = 0; b < nMels; ++b) newCache.setValue(static_cast<std::size_t>(b), mean[static_cast<std::size_t>(b)]);
        // The frame count advances by melFrames − ctx = 50 per step.
        newCache.setValue(23, static_cast<double>(seen + (melFrames - ctx)));
        std::vector<float> p(static_cast<std::size_t>(chunk * speakers), 0.0f);
        for (std::int64_t j = 0; j < chunk; ++j)
            for (std::size_t s = 0; s < speakers && s < bands.size(); ++s) {
                double sum = 0;
                for (std::int64_t k = ctx + j * sub; k < ctx + j * sub + sub; ++k) sum += level[static_cast<std::size_t>(k)][bands[s]];
                double x = sum / sub;
                // Logistic centred at level −5: −5 gives 0.5, while silence at −10 gives about
                // 0.00005.
                p[static_cast<std::size_t>(j * speakers) + s] = static_cast<float>(1.0 / (1.0 + std::exp(-2.0 * (x + 5.0))));
            }
        ml::MultiArray probs({1, chunk, speakers}, ml::MultiArrayDataType::float32);
        ml::MultiArray newWindow = window.clone();
        for (std::int64_t j = 0; j < chunk; ++j)
            for (std::size_t s = 0; s < speakers; ++s) {
                // Output frame j takes the probabilities of frame j − 2 of this step. Frames 0 and
                // 1 come from the carried window, and the first step emits the window's initial
                // values there.
                float v = j < delay ? static_cast<float>(window.value({0, s, static_cast<std::size_t>(j)}))
                                    : p[static_cast<std::size_t>((j - delay) * speakers) + s];
                probs.setValue({0, static_cast<std::size_t>(j), s}, v);
            }
        // The last two frames of this step, frames 3 and 4, are carried in slots 0 and 1 of the
        // window's last dimension, with the speaker along its second; only four of its eight rows
        // are used.
        for (std::int64_t d = 0; d < delay; ++d)
            for (std::size_t s = 0; s < speakers; ++s)
                newWindow.setValue({0, s, static_cast<std::size_t>(d)},
                                   p[static_cast<std::size_t>((chunk - delay + d) * speakers) + s]);
        ml::FeatureMap out{{"probs", ml::FeatureValue(probs)},
                           {"cnn_window_new", ml::FeatureValue(newWindow)},
                           {"enc_conv_cache_new", ml::FeatureValue(newCache)}};
        for (const char* name : {"enc_kv", "enc_scale", "dec_kv", "dec_scale"}) {
            ml::MultiArray next = get(name);
            // Every value of these four state tensors rises by one per call, so after k steps fed
            // back through the "_new" outputs they read their start plus k.
            for (std::size_t i = 0; i < next.count(); ++i) next.setValue(i, next.value(i) + 1.0);
            out.emplace(std::string(name) + "_new", ml::FeatureValue(next));
        }
        return out;
    };
    return m;
}

}  // namespace testsupport
