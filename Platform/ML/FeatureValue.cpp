/*
 * Implements FeatureValue as one std::variant whose alternative index decides the reported type.
 * Its accessors are lenient: on a mismatch they give 0, "" or null rather than throwing.
 * DictionaryFeatureProvider answers from its map. ArrayBatchProvider refuses null providers when
 * it is built, so that features() can dereference them without checks.
 */
#include "Platform/ML/FeatureValue.h"

#include <stdexcept>

namespace platform::ml {

std::string_view name(FeatureType type) {
    switch (type) {
    case FeatureType::invalid: return "invalid";
    case FeatureType::int64: return "int64";
    case FeatureType::double_: return "double";
    case FeatureType::string: return "string";
    case FeatureType::multiArray: return "multiArray";
    case FeatureType::dictionary: return "dictionary";
    case FeatureType::state: return "state";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "invalid";
}

FeatureValue FeatureValue::fromInt64(std::int64_t v) {
    FeatureValue f;
    f.value_ = v;
    return f;
}

FeatureValue FeatureValue::fromDouble(double v) {
    FeatureValue f;
    f.value_ = v;
    return f;
}

FeatureValue FeatureValue::fromString(std::string v) {
    FeatureValue f;
    f.value_ = std::move(v);
    return f;
}

FeatureValue FeatureValue::fromDictionary(StringDictionary v) {
    FeatureValue f;
    f.value_ = std::move(v);
    return f;
}

FeatureValue FeatureValue::fromDictionary(Int64Dictionary v) {
    FeatureValue f;
    f.value_ = std::move(v);
    return f;
}

FeatureType FeatureValue::type() const {
    // The cases follow the order of value_'s alternatives: 0 monostate, 1 int64, 2 double, 3
    // string, 4 MultiArray, 5 and 6 the two dictionaries. Reordering the variant means changing
    // these cases. No value reports state.
    switch (value_.index()) {
    case 1: return FeatureType::int64;
    case 2: return FeatureType::double_;
    case 3: return FeatureType::string;
    case 4: return FeatureType::multiArray;
    case 5:
    case 6: return FeatureType::dictionary;
    default: return FeatureType::invalid;
    }
}

const MultiArray* FeatureValue::multiArrayValue() const { return std::get_if<MultiArray>(&value_); }

std::int64_t FeatureValue::int64Value() const {
    if (auto i = std::get_if<std::int64_t>(&value_)) return *i;
    if (auto d = std::get_if<double>(&value_)) {
        // Saturating, so that a huge or NaN double cannot make the conversion undefined.
        if (!(*d == *d)) return 0;
        // 9.2233720368547758e18 is 2^63, one past INT64_MAX, so any value at or above it cannot
        // convert. -2^63 is exactly INT64_MIN. In between, the cast truncates toward zero: -2.7
        // gives -2.
        if (*d >= 9.2233720368547758e18) return INT64_MAX;
        if (*d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<std::int64_t>(*d);
    }
    return 0;
}

double FeatureValue::doubleValue() const {
    if (auto d = std::get_if<double>(&value_)) return *d;
    if (auto i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
    return 0;
}

const std::string& FeatureValue::stringValue() const {
    // A function-local static lasts for the whole program, so a reference to it can be returned
    // for values that are not strings.
    static const std::string empty;
    if (auto s = std::get_if<std::string>(&value_)) return *s;
    return empty;
}

const StringDictionary* FeatureValue::stringDictionaryValue() const { return std::get_if<StringDictionary>(&value_); }

const Int64Dictionary* FeatureValue::int64DictionaryValue() const { return std::get_if<Int64Dictionary>(&value_); }

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
    // FeatureMap's std::less<> lets find take the string_view directly, without building a
    // std::string. The value found is returned as a copy.
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

ArrayBatchProvider::ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
    : providers_(std::move(providers)) {
    for (const auto& p : providers_)
        if (!p) throw std::invalid_argument("ArrayBatchProvider: null feature provider");
}

// at() throws std::out_of_range past the end; the constructor has ruled out null entries.
const FeatureProvider& ArrayBatchProvider::features(std::size_t index) const { return *providers_.at(index); }

}  // namespace platform::ml
