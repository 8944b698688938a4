/*
 * Helpers the recognisers share to build one-element and waveform inputs, fetch required array
 * outputs, and clean up decoded text.
 */
#include "Sonorin/ASR/Additional/TextAndArrays.h"

#include <unicode/uchar.h>

#include "Platform/Text/Trimming.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin::additional {

platform::ml::MultiArray int32Scalar(std::int32_t v, bool matrix) {
    platform::ml::MultiArray array(matrix ? platform::ml::Shape{1, 1} : platform::ml::Shape{1},
                                   platform::ml::MultiArrayDataType::int32);
    // The value goes into the first element whether the shape is [1] or [1, 1].
    array.data<std::int32_t>()[0] = v;
    return array;
}

platform::ml::MultiArray requireOutput(const platform::ml::FeatureProvider& outputs, const char* name,
                                       const char* family, const char* model) {
    const auto value = outputs.featureValue(name);
    // A missing name and a value that is not an array raise the same error.
    if (!value || !value->multiArrayValue())
        throw ASRError::processingFailed(std::string(family) + " " + model + " produced no `" + name + "`");
    return *value->multiArrayValue();
}

platform::ml::MultiArray waveformFeatures(const platform::ml::Model& preprocessor, std::span<const float> audio,
                                          float scale, const char* family) {
    platform::ml::MultiArray waveform({1, audio.size()}, platform::ml::MultiArrayDataType::float32);
    float* w = waveform.data<float>();
    // Each sample is multiplied by scale, so with 32768 a sample of 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) w[i] = audio[i] * scale;
    return requireOutput(preprocessor.prediction(platform::ml::DictionaryFeatureProvider({{"waveform", waveform}})),
                         "features", family, "preprocessor");
}

std::string wordBoundariesToSpaces(const std::string& text) {
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // This compares against the three-byte UTF-8 form of the boundary mark. Near the end fewer
        // bytes remain, so the comparison fails and those bytes are copied as they are. Every
        // other byte, including parts of other multi-byte characters, passes through one at a
        // time.
        if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
            spaced += ' ';
            i += 3;
        } else {
            spaced += text[i++];
        }
    }
    return spaced;
}

namespace {
// Tab is listed separately because it is a control character, not a space separator; line breaks
// fall outside both tests and are kept.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
}  // namespace

std::string trimHorizontalSpace(const std::string& text) {
    return std::string(platform::text::trimmed(text, isHorizontalSpace));
}

}  // namespace sonorin::additional
