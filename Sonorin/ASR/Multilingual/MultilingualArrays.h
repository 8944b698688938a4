#pragma once
// Small pieces the multilingual recogniser's files share (internal): whether a file is
// there, one-element int32 inputs and optional array outputs of a prediction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"

namespace sonorin::multilingual {

inline bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// An int32 array of `shape` whose first element is `v`.
inline platform::ml::MultiArray int32Scalar(std::int64_t v, platform::ml::Shape shape = {1}) {
    platform::ml::MultiArray a(std::move(shape), platform::ml::MultiArrayDataType::int32);
    a.data<std::int32_t>()[0] = static_cast<std::int32_t>(v);
    return a;
}

// The array output `name` of a prediction, if it has one.
inline std::optional<platform::ml::MultiArray> arrayOutput(const platform::ml::DictionaryFeatureProvider& output,
                                                           const char* name) {
    auto value = output.featureValue(name);
    if (value && value->multiArrayValue()) return *value->multiArrayValue();
    return std::nullopt;
}

}  // namespace sonorin::multilingual
