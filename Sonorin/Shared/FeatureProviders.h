#pragma once
// Feature providers over a fixed map of ready values, so that one model's output array
// becomes the next model's input without copying.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureValue.h"

namespace sonorin {

class ZeroCopyFeatureProvider : public platform::ml::FeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(platform::ml::FeatureMap features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    const platform::ml::FeatureMap& features() const { return features_; }

    // A provider holding `source`'s feature `outputName` under the name `to`; none
    // when the source lacks it.
    static std::optional<ZeroCopyFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                        std::string_view outputName, const std::string& to);

private:
    platform::ml::FeatureMap features_;
};

class ZeroCopyDiarizerFeatureProvider : public platform::ml::FeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(platform::ml::FeatureMap features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    const platform::ml::FeatureMap& features() const { return features_; }

    // `additionalFeatures` with `source`'s feature `outputName` stored under `to`
    // (replacing an equal name); none when the source lacks it.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                                std::string_view outputName, const std::string& to,
                                                                platform::ml::FeatureMap additionalFeatures);
    // One provider per (waveform, mask) pair, up to the shorter list, holding "waveform"
    // and "mask".
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
        const std::vector<platform::ml::MultiArray>& waveforms, const std::vector<platform::ml::MultiArray>& masks);

private:
    platform::ml::FeatureMap features_;
};

}  // namespace sonorin
