/*
 * Finds custom vocabulary terms in audio with a CTC model pipeline. Audio runs through a
 * mel-spectrogram model and then an encoder, whose CTC head becomes per-frame log-probabilities
 * through a temperature-scaled log-softmax and a blank penalty. Audio longer than maxModelSamples_
 * is cut into overlapping chunks, and the overlapping frames are averaged. termLoop then runs the
 * keyword dynamic programming over those frames for each term's token ids and converts detected
 * frames to seconds with the frame duration. The spotting entry points differ only in whether they
 * compute the frames from audio or take them as given, and in what they return alongside the
 * detections.
 */
#include "Sonorin/ASR/Vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Core/NumberFormat.h"
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::Float16;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Subtracted in log space to halve a sum of probabilities.
constexpr float kLn2 = 0.693147180559945309417f;

// A number of a model output as an int, without undefined conversions: NaN gives 0,
// values beyond the range saturate.
int saturatingInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Scores are divided by the temperature, then the maximum is subtracted before exp so the sum
// cannot overflow. Example: row [0, ln 3] at temperature 1 gives [ln 0.25, ln 0.75]. An empty row
// gives an empty result.
std::vector<float> logSoftmax(const std::vector<float>& row, float temperature) {
    if (row.empty()) return {};
    std::vector<float> scores = row;
    if (temperature != 1.0f)
        for (float& s : scores) s = s / temperature;
    float m = scores[0];
    for (float s : scores) m = std::max(m, s);
    float sum = 0;
    for (float s : scores) sum += std::exp(s - m);
    const float l = std::log(sum);
    for (float& s : scores) s = (s - m) - l;
    return scores;
}

// Lowers the blank's log-probability after normalisation, so a positive bias makes blank less
// likely and the row no longer sums to one. A zero bias or an out-of-range blank id leaves the row
// unchanged.
void applyBlankBias(std::vector<float>& row, int blankId, float blankBias) {
    if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size())
        row[static_cast<std::size_t>(blankId)] -= blankBias;
}

// A one-element int32 array, the form in which the models take their length inputs.
MultiArray intScalar(int value) {
    MultiArray a({1}, MultiArrayDataType::int32);
    a.data<std::int32_t>()[0] = value;
    return a;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"), models_(std::move(models)), blankId_(blankId) {}

// --- Log-probabilities ------------------------------------------------------------

LogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const LogProbMatrix& rawLogits, int blankId, float temperature,
                                                 float blankBias) {
    LogProbMatrix out;
    out.reserve(rawLogits.size());
    // Empty rows are kept as empty rows so that row indexes still match frames; the bias is
    // applied only to non-empty rows.
    for (const auto& row : rawLogits) {
        std::vector<float> r = logSoftmax(row, temperature);
        if (!r.empty()) applyBlankBias(r, blankId, blankBias);
        out.push_back(std::move(r));
    }
    return out;
}

// Splits [0, total) into windows of chunk samples whose starts advance by chunk − overlap, with
// the last window cut at total. Example: total 10, chunk 4, overlap 1 gives [0, 4), [3, 7), [6,
// 10). A nonpositive total, chunk or stride gives no ranges.
std::vector<std::pair<int, int>> CtcKeywordSpotter::chunkRanges(int total, int chunk, int overlap) {
    std::vector<std::pair<int, int>> ranges;
    const int stride = chunk - overlap;
    if (total <= 0 || chunk <= 0 || stride <= 0) return ranges;
    int start = 0;
    while (true) {
        // The sum is formed in long long so that start + chunk cannot overflow int.
        const long long end = std::min<long long>(total, static_cast<long long>(start) + chunk);
        ranges.emplace_back(start, static_cast<int>(end));
        if (static_cast<long long>(start) + chunk >= total) break;
        start += stride;
        if (start >= total) break;
    }
    return ranges;
}

// Element-wise log((p + q) / 2) for log-probabilities p and q, over the length of the shorter row.
std::vector<float> CtcKeywordSpotter::averageInProbabilitySpace(const std::vector<float>& a,
                                                                const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float m = std::max(a[i], b[i]);
        // When both values are −∞ the mean is −∞; returning it directly avoids −∞ minus −∞, which
        // is NaN.
        if (m == -std::numeric_limits<float>::infinity()) {
            out[i] = m;
            continue;
        }
        out[i] = m + std::log(std::exp(a[i] - m) + std::exp(b[i] - m)) - kLn2;
    }
    return out;
}

// Runs one window of at most maxModelSamples_ samples through both models. The input array is
// always maxModelSamples_ long, only the first `valid` samples are written, and `valid` is passed
// as audio_length.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    const std::vector<float>& audioSamples) const {
    const int valid = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(maxModelSamples_),
                                                             audioSamples.size()));
    const std::size_t length = static_cast<std::size_t>(maxModelSamples_);

    // The mel model's declared "audio" input decides the array's shape and element type.
    bool twoDimensions = false;
    MultiArrayDataType type = MultiArrayDataType::float32;
    // A declared two-dimensional shape gets a leading batch of 1, and a declared float16 input is
    // converted from the float samples.
    if (const auto* input = models_.melSpectrogram->description().input("audio");
        input && input->multiArrayConstraint) {
        twoDimensions = input->multiArrayConstraint->shape.size() == 2;
        if (input->multiArrayConstraint->dataType == MultiArrayDataType::float16) type = MultiArrayDataType::float16;
    }
    MultiArray audio(twoDimensions ? platform::ml::Shape{1, length} : platform::ml::Shape{length}, type);
    if (type == MultiArrayDataType::float16) {
        Float16* out = audio.data<Float16>();
        platform::ml::convertFloat32ToFloat16(audioSamples.data(), out, static_cast<std::size_t>(valid));
    } else {
        std::copy_n(audioSamples.begin(), valid, audio.data<float>());
    }
    if (debugMode_)
        logger_.debug("CTC audio input " + platform::ml::describeShape(audio.shape()) + ", valid samples " +
                      platform::formatNumber(valid));

    const auto melOut = models_.melSpectrogram->prediction(
        DictionaryFeatureProvider(FeatureMap{{"audio", audio}, {"audio_length", intScalar(valid)}}),
        platform::ml::PredictionOptions{});
    const auto melValue = melOut.featureValue("melspectrogram_features");
    if (!melValue || !melValue->multiArrayValue())
        throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    const MultiArray mel = *melValue->multiArrayValue();

    // The encoder's length comes from the model's mel_length output when present, otherwise from
    // the mel array's last dimension; a rank-4 mel always uses its third dimension instead.
    std::optional<int> melLength;
    if (auto lengthValue = melOut.featureValue("mel_length"); lengthValue && lengthValue->multiArrayValue() &&
                                                              lengthValue->multiArrayValue()->count() > 0) {
        melLength = saturatingInt(lengthValue->multiArrayValue()->value(std::size_t{0}));
    } else if (!mel.shape().empty()) {
        melLength = saturatingInt(static_cast<double>(mel.shape().back()));
    }
    if (mel.rank() == 4) melLength = saturatingInt(static_cast<double>(mel.shape()[2]));

    std::optional<int> encoderLength = melLength;
    if (!encoderLength && !mel.shape().empty()) encoderLength = saturatingInt(static_cast<double>(mel.shape().back()));
    // A length below 1 throws, including the 0 that a NaN output saturates to.
    if (!encoderLength || *encoderLength < 1)
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    FeatureMap encoderInputs{{"melspectrogram_features", mel}, {"mel_length", intScalar(*encoderLength)}};
    {
        // The encoder also takes a float16 input_1 of shape [1, 1, 1, 1] holding 1.
        MultiArray one({1, 1, 1, 1}, MultiArrayDataType::float16);
        one.data<Float16>()[0] = Float16(1.0f);
        encoderInputs.emplace("input_1", one);
    }
    const auto encoderOut = models_.encoder->prediction(DictionaryFeatureProvider(std::move(encoderInputs)),
                                                        platform::ml::PredictionOptions{});
    std::optional<MultiArray> ctc;
    // The raw head output is preferred, and the other output is used only when it is absent;
    // either one goes through the same log-softmax below.
    if (auto raw = encoderOut.featureValue("ctc_head_raw_output"); raw && raw->multiArrayValue())
        ctc = *raw->multiArrayValue();
    else if (auto soft = encoderOut.featureValue("ctc_head_output"); soft && soft->multiArrayValue())
        ctc = *soft->multiArrayValue();
    if (!ctc)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    // Rows of scores, read as float whatever the element type.
    const platform::ml::Shape& shape = ctc->shape();
    std::size_t frames = 0, classes = 0;
    std::size_t frameStep = 0, classStep = 0;
    const platform::ml::Strides logical = platform::ml::rowMajorStrides(shape);
    // Rank 3 is read as [batch, frames, classes] and rank 4 as [batch, classes, third axis,
    // frames]. The steps are row-major strides of that shape, so only index 0 of every other axis
    // is read.
    if (shape.size() == 3) {
        frames = shape[1], classes = shape[2];
        frameStep = logical[1], classStep = logical[2];
    } else if (shape.size() == 4) {
        classes = shape[1], frames = shape[3];
        classStep = logical[1], frameStep = logical[3];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::ml::describeShape(shape));
    }
    LogProbMatrix logProbs;
    // An output with no frames or no classes gives no rows.
    if (frames >= 1 && classes >= 1) {
        const std::vector<float> values = ctc->toVector<float>();
        logProbs.reserve(frames);
        std::vector<float> row(classes);
        for (std::size_t t = 0; t < frames; ++t) {
            for (std::size_t c = 0; c < classes; ++c) row[c] = values[t * frameStep + c * classStep];
            std::vector<float> normalized = logSoftmax(row, temperature_);
            applyBlankBias(normalized, blankId_, blankBias_);
            logProbs.push_back(std::move(normalized));
        }
    }
    if (debugMode_)
        logger_.debug("CTC output " + platform::ml::describeShape(shape) + ": " + platform::formatNumber(frames) +
                      " frames of " + platform::formatNumber(classes) + " classes");

    // Keep the rows that cover the valid samples (the models always see padding).
    if (!logProbs.empty() && valid < maxModelSamples_) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(logProbs.size());
        const double validFrames = std::ceil(static_cast<double>(valid) / samplesPerFrame);
        const std::size_t keep = std::max<std::size_t>(
            1, std::min<std::size_t>(logProbs.size(), static_cast<std::size_t>(std::max(0.0, validFrames))));
        logProbs.resize(keep);
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(logProbs.size());
    // The duration divides the valid samples by the kept rows and the sample rate; with no rows it
    // is 0, which the chunked path treats as no result.
    result.frameDuration = logProbs.empty() ? 0.0
                                            : (static_cast<double>(valid) / static_cast<double>(logProbs.size())) /
                                                  static_cast<double>(sampleRate_);
    result.logProbs = std::move(logProbs);
    result.audioSamplesUsed = valid;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
    // Sample counts beyond the int range are clamped.
    const int total = static_cast<int>(std::min<std::size_t>(audioSamples.size(),
                                                             static_cast<std::size_t>(std::numeric_limits<int>::max())));
    std::vector<CtcLogProbResult> results;
    for (const auto& [start, end] : chunkRanges(total, maxModelSamples_, chunkOverlapSamples_)) {
        if (debugMode_)
            logger_.debug("CTC chunk [" + platform::formatNumber(start) + ", " + platform::formatNumber(end) + ")");
        const std::vector<float> chunk(audioSamples.begin() + start, audioSamples.begin() + end);
        // Each chunk goes through the single-window path, so a short last chunk is trimmed to its
        // valid frames.
        results.push_back(computeWithStagedModels(chunk));
    }
    CtcLogProbResult joined;
    // If there are no chunks, or the first chunk has no positive frame duration (0 or NaN), the
    // result is empty.
    if (results.empty() || !(results.front().frameDuration > 0)) return joined;
    const double frameDuration = results.front().frameDuration;
    const double overlapSeconds = static_cast<double>(chunkOverlapSamples_) / static_cast<double>(sampleRate_);
    // The overlap in samples becomes a frame count, truncated and capped at the int maximum.
    // Example: 1600 samples at 16 kHz is 0.1 s, which at 0.01 s per frame is 10 frames.
    const double overlapValue = overlapSeconds / frameDuration;
    const std::size_t overlapFrames =
        overlapValue >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                            : static_cast<std::size_t>(overlapValue);
    LogProbMatrix rows;
    bool first = true;
    // The first non-empty chunk is taken whole; chunks with no rows are skipped.
    for (CtcLogProbResult& r : results) {
        if (r.logProbs.empty()) continue;
        if (first) {
            rows = std::move(r.logProbs);
            first = false;
            continue;
        }
        const std::size_t v = r.logProbs.size();
        // The blend is limited to the overlap, the new chunk's rows and the rows joined so far, so
        // a short chunk cannot reach past either side.
        const std::size_t n = std::min({v, rows.size(), overlapFrames});
        // The last n joined rows are averaged in order with the chunk's first n rows: with n = 3,
        // the third-from-last row pairs with row 0 and the last row with row 2. Counting down
        // stops before 0, so n = 0 blends nothing.
        for (std::size_t k = n; k >= 1; --k) {
            std::vector<float>& target = rows[rows.size() - k];
            target = averageInProbabilitySpace(target, r.logProbs[n - k]);
        }
        // The chunk's rows after the overlap are appended.
        for (std::size_t i = n; i < v; ++i) rows.push_back(std::move(r.logProbs[i]));
    }
    joined.totalFrames = static_cast<int>(rows.size());
    joined.logProbs = std::move(rows);
    joined.frameDuration = frameDuration;
    joined.audioSamplesUsed = total;
    return joined;
}

// Empty audio gives an empty result, and audio that fits one window skips chunking.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(const std::vector<float>& audioSamples) const {
    if (audioSamples.empty()) return {};
    if (audioSamples.size() <= static_cast<std::size_t>(maxModelSamples_)) return computeWithStagedModels(audioSamples);
    return computeLogProbsChunked(audioSamples);
}

// --- Spotting ---------------------------------------------------------------------

void CtcKeywordSpotter::termLoop(const LogProbMatrix& logProbs, double frameDuration, int totalFrames,
                                 const CustomVocabularyContext& vocabulary, std::optional<float> minScore,
                                 std::vector<KeywordDetection>& out) const {
    // The terms that are searched, with their thresholds.
    struct Search {
        const CustomVocabularyTerm* term;
        const std::vector<int>* ids;
        float threshold;
    };
    // All terms are filtered and given their thresholds before any search runs.
    std::vector<Search> searches;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        const std::size_t length = vocabularytext::characterCount(term.text);
        // Length is counted in characters, not bytes; terms shorter than minTermLength are
        // skipped.
        if (static_cast<long long>(length) < vocabulary.minTermLength) {
            if (debugMode_)
                logger_.debug("  Skipping '" + term.text + "': too short (" + platform::formatNumber(length) + " < " +
                              platform::formatNumber(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const std::vector<int>* ids = term.chosenTokenIds();
        // Terms with no chosen token ids are skipped without a log line.
        if (!ids || ids->empty()) continue;
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        // Without minScore the default threshold is used as it stands. With minScore, each token
        // beyond the baseline count lowers the threshold by the per-token relaxation, so a term 3
        // tokens over the baseline gets minScore − 3 × that relaxation.
        if (minScore) {
            const int extra = std::max(0, static_cast<int>(ids->size()) -
                                              ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        searches.push_back({&term, ids, threshold});
    }
    // Detections are appended term by term. Within a term they come in start order, with
    // overlapping or touching spans merged, because the search is asked to merge.
    for (const Search& search : searches) {
        for (const CtcDPAlgorithm::Detection& d :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *search.ids, search.threshold, true, blankId_)) {
            KeywordDetection detection;
            detection.term = *search.term;
            detection.score = d.score;
            detection.totalFrames = totalFrames;
            detection.startFrame = d.startFrame;
            detection.endFrame = d.endFrame;
            // Times are frame indexes multiplied by the frame duration; the end time uses the end
            // frame exactly as the search gives it.
            detection.startTime = frameDuration * d.startFrame;
            detection.endTime = frameDuration * d.endFrame;
            out.push_back(std::move(detection));
        }
    }
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    SpotKeywordsResult result;
    // Empty audio, or audio that yields no frames, returns a result with no detections, no rows
    // and a default duration and frame count.
    if (audioSamples.empty()) return result;
    CtcLogProbResult computed = computeLogProbs(audioSamples);
    if (computed.logProbs.empty()) return result;
    termLoop(computed.logProbs, computed.frameDuration, computed.totalFrames, customVocabulary, minScore,
             result.detections);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;
    result.logProbs = std::move(computed.logProbs);
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    SpotKeywordsResult result;
    if (logProbs.empty()) return result;
    const int T = static_cast<int>(logProbs.size());
    termLoop(logProbs, frameDuration, T, customVocabulary, minScore, result.detections);
    // The caller's rows are copied into the result.
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = T;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::findDetections(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    if (logProbs.empty()) return detections;
    termLoop(logProbs, frameDuration, static_cast<int>(logProbs.size()), customVocabulary, minScore, detections);
    return detections;
}

// Scores the whole keyword inside frames [searchStartFrame, searchEndFrame), clamped to the
// available frames, at its best end row.
CtcKeywordSpotter::ConstrainedScore CtcKeywordSpotter::ctcWordSpotConstrained(const LogProbMatrix& logProbs,
                                                                              const std::vector<int>& keywordTokens,
                                                                              int searchStartFrame,
                                                                              int searchEndFrame) const {
    const int T = static_cast<int>(logProbs.size());
    const int start = std::max(searchStartFrame, 0);
    const int end = std::min(searchEndFrame, T);
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    // An empty keyword, an empty window, or a window with fewer frames than tokens (wildcards
    // counted) gives −∞ at the window start.
    if (keywordTokens.empty() || end <= start) return {kNegInf, start, start};
    const int K = static_cast<int>(keywordTokens.size());
    const int frames = end - start;
    if (frames < K) return {kNegInf, start, start};
    const CtcDPAlgorithm::WholeKeyword column = CtcDPAlgorithm::wholeKeyword(
        logProbs, static_cast<std::size_t>(start), static_cast<std::size_t>(end), keywordTokens, blankId_);
    std::size_t bestRow = 0;
    float best = -std::numeric_limits<float>::max();
    // Rows before K cannot hold the whole keyword. The earliest row with the highest score wins,
    // because only a strictly greater value replaces it, and since best starts at −F, rows marked
    // unreachable never win.
    for (std::size_t r = static_cast<std::size_t>(K); r <= static_cast<std::size_t>(frames); ++r) {
        if (column.dp[r] > best) {
            best = column.dp[r];
            bestRow = r;
        }
    }
    const int count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    // The score is divided by the non-wildcard token count, or left raw for an all-wildcard
    // keyword. The search gives frames relative to the window, so the window start is added back.
    const float score = count >= 1 ? best / static_cast<float>(count) : best;
    return {score, start + column.backtrack[bestRow], start + column.lastMatch[bestRow]};
}

}  // namespace sonorin
