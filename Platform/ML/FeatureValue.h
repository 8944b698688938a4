#pragma once
// Named model inputs and outputs: feature values, providers of them, and batches.
#include "Platform/ML/MultiArray.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ml {

// Kinds of feature, with the platform's raw values.
enum class FeatureType {
    invalid,
    int64,
    double_,
    string,
    multiArray,
    dictionary,
    state,
};

constexpr std::int64_t toRaw(FeatureType type) {
    switch (type) {
    case FeatureType::invalid: return 0;
    case FeatureType::int64: return 1;
    case FeatureType::double_: return 2;
    case FeatureType::string: return 3;
    case FeatureType::multiArray: return 5;
    case FeatureType::dictionary: return 6;
    case FeatureType::state: return 8;
    }
    return 0;
}

// An unknown raw value reads as `invalid`.
constexpr FeatureType featureTypeFromRaw(std::int64_t raw) {
    switch (raw) {
    case 1: return FeatureType::int64;
    case 2: return FeatureType::double_;
    case 3: return FeatureType::string;
    case 5: return FeatureType::multiArray;
    case 6: return FeatureType::dictionary;
    case 8: return FeatureType::state;
    default: return FeatureType::invalid;
    }
}

// "invalid", "int64", "double", "string", "multiArray", "dictionary", "state".
std::string_view name(FeatureType type);

using StringDictionary = std::map<std::string, double>;
using Int64Dictionary = std::map<std::int64_t, double>;

// One value of a feature. A multi-array value holds the array handle itself, so passing
// one model's output to the next model copies no elements.
class FeatureValue {
public:
    // An invalid (empty) value.
    FeatureValue() = default;
    FeatureValue(MultiArray array) : value_(std::move(array)) {}  // implicit: arrays are the usual feature

    static FeatureValue fromInt64(std::int64_t v);
    static FeatureValue fromDouble(double v);
    static FeatureValue fromString(std::string v);
    static FeatureValue fromDictionary(StringDictionary v);
    static FeatureValue fromDictionary(Int64Dictionary v);

    FeatureType type() const;
    bool isUndefined() const { return type() == FeatureType::invalid; }

    // The array, or null when the value is not a multi-array.
    const MultiArray* multiArrayValue() const;
    // The number for int64 and double values (converted between the two), else 0.
    std::int64_t int64Value() const;
    double doubleValue() const;
    // The text of a string value, else "".
    const std::string& stringValue() const;
    // The dictionary of that key type, or null.
    const StringDictionary* stringDictionaryValue() const;
    const Int64Dictionary* int64DictionaryValue() const;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, MultiArray, StringDictionary, Int64Dictionary>
        value_;
};

using FeatureMap = std::map<std::string, FeatureValue, std::less<>>;

// Named features, read by name. Implementations hold their values; reading does not
// change them, so a provider may be read from several threads at once.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // None when the provider has no feature of that name.
    virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;
};

// A provider over a fixed map of names to values.
class DictionaryFeatureProvider final : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(FeatureMap features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(std::string_view name) const override;

    const FeatureMap& features() const { return features_; }

private:
    FeatureMap features_;
};

// An ordered list of providers, one per prediction of a batch.
class BatchProvider {
public:
    virtual ~BatchProvider() = default;
    virtual std::size_t count() const = 0;
    virtual const FeatureProvider& features(std::size_t index) const = 0;
};

class ArrayBatchProvider final : public BatchProvider {
public:
    ArrayBatchProvider() = default;
    explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers);

    std::size_t count() const override { return providers_.size(); }
    // Throws std::out_of_range past the end.
    const FeatureProvider& features(std::size_t index) const override;
    const std::vector<std::shared_ptr<const FeatureProvider>>& providers() const { return providers_; }

private:
    std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace platform::ml
