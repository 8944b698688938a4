/*
 * Runs the SenseVoice recogniser on 16 kHz samples, one call at a time per manager because the
 * whole run holds lock_. transcribe gets feature frames from the shared waveformFeatures helper
 * and caps them at maxFrames. It copies them into a float32 input sized to the next bucket and
 * runs the encoder with the real frame count, language and text-normalisation ids. decode then
 * runs greedy CTC over the valid logit frames, maps the ids to text through the vocabulary and
 * strips tags with removeTags. The file overload only resamples before handing over to the sample
 * overload.
 */
#include "Sonorin/ASR/Additional/SenseVoice.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/ASR/Vocabulary/CtcDecoding.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/ASR/Additional/TextAndArrays.h"
#include "Sonorin/Shared/AudioConverter.h"

namespace sonorin {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

const AppLogger& senseVoiceLogger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

// Fixes the family name, so a missing output is reported as "SenseVoice <model> produced no
// `<name>`".
MultiArray requireSenseVoiceOutput(const platform::ml::FeatureProvider& outputs, const char* name, const char* model) {
    return additional::requireOutput(outputs, name, "SenseVoice", model);
}

// Returns "" when the text is empty or holds only spaces and tabs; otherwise it returns the span
// from the first to the last other character, so "  hi \t" gives "hi".
std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Buckets are scanned in ascending order, so 300 frames give 512 and exactly 128 give 128; above
// 1800 the result is maxFrames, which transcribe never reaches because it caps t first.
int SenseVoiceConfig::pickBucket(std::int64_t frames) {
    for (int bucket : buckets)
        if (bucket >= frames) return bucket;
    return maxFrames;
}

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

SenseVoiceManager SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                          const DownloadUtils::ProgressHandler& progressHandler) {
    const auto folder = SenseVoiceModels::download(precision, false, progressHandler);
    return SenseVoiceManager(SenseVoiceModels::load(folder, precision), SenseVoiceConfig::defaultLanguage,
                             SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    AudioConverter converter;
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    using namespace SenseVoiceConfig;

    const MultiArray features = additional::waveformFeatures(*models_.preprocessor, audio, waveformScale, "SenseVoice");
    // Only the rank and the width of 560 are checked; any frame count in dimension 1 is accepted.
    if (features.rank() < 3 || features.shape()[2] != static_cast<std::size_t>(featureDim))
        throw ASRError::processingFailed("SenseVoice preprocessor features must be [1, frames, 560], got " +
                                         platform::ml::describeShape(features.shape()));

    std::int64_t t = static_cast<std::int64_t>(features.shape()[1]);
    // A longer clip loses its tail: 2000 frames become 1800 and the rest of the audio is not
    // heard.
    if (t > maxFrames) {
        senseVoiceLogger().warning("Audio exceeds max length; truncating " + std::to_string(t) + " \xE2\x86\x92 " +
                         std::to_string(maxFrames) + " frames");
        t = maxFrames;
    }
    // The encoder input is sized to the bucket, not to t; only the first t rows are written here,
    // and speech_lengths tells the encoder how many rows are real.
    const int bucket = pickBucket(t);
    MultiArray speech({1, static_cast<std::size_t>(bucket), static_cast<std::size_t>(featureDim)},
                      MultiArrayDataType::float32);
    const std::size_t values = static_cast<std::size_t>(t) * featureDim;
    float* s = speech.data<float>();
    // Contiguous float32 features are copied in one block; any other type or layout is read
    // element by element and converted to float.
    if (features.dataType() == MultiArrayDataType::float32 && features.isContiguous()) {
        std::copy_n(features.data<float>(), values, s);
    } else {
        for (std::size_t i = 0; i < values; ++i) s[i] = static_cast<float>(features.value(i));
    }
    const MultiArray logits = requireSenseVoiceOutput(
        models_.encoder->prediction(platform::ml::DictionaryFeatureProvider(
            {{"speech", speech},
             {"speech_lengths", additional::int32Scalar(static_cast<std::int32_t>(t))},
             {"language", additional::int32Scalar(language_)},
             {"textnorm", additional::int32Scalar(textNorm_)}})),
        "ctc_logits", "encoder");
    // The encoder's logits hold numQueryTokens frames more than it was given, so 100 feature
    // frames decode 104 logit rows.
    return decode(logits, t + numQueryTokens);
}

std::string SenseVoiceManager::decode(const MultiArray& logits, std::int64_t validFrames) const {
    if (logits.rank() != 3 || logits.shape()[2] == 0)
        throw ASRError::processingFailed("SenseVoice encoder logits must be [1, frames, V], got " +
                                         platform::ml::describeShape(logits.shape()));
    const std::size_t v = logits.shape()[2];
    // A negative validFrames counts as 0, and a count beyond the logits' frame dimension is
    // clamped, so the loop never reads past the array.
    const std::size_t frames = std::min<std::size_t>(logits.shape()[1], static_cast<std::size_t>(std::max<std::int64_t>(validFrames, 0)));
    const bool direct = logits.dataType() == MultiArrayDataType::float32 && logits.isContiguous();
    const float* data = direct ? logits.data<float>() : nullptr;
    std::vector<int> ids;
    int previous = -1;
    for (std::size_t t = 0; t < frames; ++t) {
        float best = -std::numeric_limits<float>::infinity();
        int bestId = 0;
        for (std::size_t j = 0; j < v; ++j) {
            const float score = direct ? data[t * v + j] : static_cast<float>(logits.value({0, t, j}));
            // Strict > keeps the lowest id on ties, and a row that is all -infinity or NaN leaves
            // bestId at 0, the blank.
            if (score > best) {
                best = score;
                bestId = static_cast<int>(j);
            }
        }
        // This is the CTC collapse: a blank is dropped, and a repeated id counts only after a
        // different id. Best ids 0,5,5,0,5,7 give 5,5,7, because the blank between the two runs of
        // 5 resets previous.
        if (bestId != SenseVoiceConfig::blankId && bestId != previous) ids.push_back(bestId);
        previous = bestId;
    }
    return removeTags(decodeCtcTokenIds(ids, models_.vocabulary));
}

std::string SenseVoiceManager::removeTags(const std::string& text) {
    // Compiled once on the first call, and left null if compiling fails; the pattern matches "<|",
    // then any characters other than '|', then "|>".
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(u"<\\|[^|]*\\|>"), 0, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    std::string result;
    // If the pattern is null, or if matching or replacing fails, result stays empty and "" is
    // returned.
    if (pattern) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
        if (U_SUCCESS(status)) {
            const icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(), status);
            if (U_SUCCESS(status)) replaced.toUTF8String(result);
        }
    }
    // Only spaces and tabs are trimmed, so "<|en|> hello " becomes "hello".
    return trimSpacesAndTabs(result);
}

}  // namespace sonorin
