/*
 * Implements both feature providers over a fixed map of values. Each answers names and lookups
 * from its own map; chain takes one feature from an earlier model's output and stores it under a
 * new name for the next model; batchProvider builds one provider for each waveform and mask pair.
 * The providers share no state and hold only the map they were built with.
 */
#include "Sonorin/Shared/FeatureProviders.h"

#include <algorithm>

namespace sonorin {

namespace {
// The names go into a std::set, so they come back sorted and unique whatever order the map keeps.
std::set<std::string> keys(const platform::ml::FeatureMap& m) {
    std::set<std::string> out;
    for (auto& [k, v] : m) out.insert(k);
    return out;
}
std::optional<platform::ml::FeatureValue> lookupFeature(const platform::ml::FeatureMap& m, std::string_view name) {
    auto it = m.find(name);
    // An absent name gives nullopt rather than an error.
    if (it == m.end()) return std::nullopt;
    return it->second;
}
}  // namespace

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return keys(features_); }
std::optional<platform::ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    return lookupFeature(features_, name);
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::FeatureProvider& source,
                                                                      std::string_view outputName,
                                                                      const std::string& to) {
    auto value = source.featureValue(outputName);
    // A source without `outputName` gives no provider, so callers must check before running the
    // next model.
    if (!value) return std::nullopt;
    platform::ml::FeatureMap m;
    m.emplace(to, std::move(*value));
    return ZeroCopyFeatureProvider(std::move(m));
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return keys(features_); }
std::optional<platform::ml::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(std::string_view name) const {
    return lookupFeature(features_, name);
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::ml::FeatureProvider& source, std::string_view outputName, const std::string& to,
    platform::ml::FeatureMap additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    // insert_or_assign lets the chained output win over an extra feature of the same name: with
    // "x" in additionalFeatures and `to` = "x", the result holds the source's value.
    additionalFeatures.insert_or_assign(to, std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<platform::ml::MultiArray>& waveforms, const std::vector<platform::ml::MultiArray>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> out;
    // Items past the shorter list are dropped: 3 waveforms and 2 masks give 2 providers.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i) {
        platform::ml::FeatureMap m;
        m.emplace("waveform", platform::ml::FeatureValue(waveforms[i]));
        m.emplace("mask", platform::ml::FeatureValue(masks[i]));
        out.emplace_back(std::move(m));
    }
    return out;
}

}  // namespace sonorin
