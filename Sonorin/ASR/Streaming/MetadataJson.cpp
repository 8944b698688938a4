/*
 * Typed reads over parsed metadata: exactInteger accepts only values that convert to int64 without
 * loss, and integerMember and integerListMember apply it to one member or to each array element.
 * readFile and parse bound the size of the text and the depth and values of its JSON.
 */
#include "Sonorin/ASR/Streaming/MetadataJson.h"

#include <cmath>
#include <limits>

#include "Sonorin/Shared/FileBounds.h"

namespace sonorin::metadatajson {

std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Unsigned values above INT64_MAX are refused rather than wrapped.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bounds are -2^63 and 2^63, so 3.0 gives 3, while 3.5, 1e19 and NaN give nullopt.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return exactInteger(*it);
}

std::optional<std::vector<std::int64_t>> integerListMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const auto& element : *it) {
        auto v = exactInteger(element);
        // One bad element rejects the whole list; an empty array gives an empty list.
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

std::string readFile(const std::filesystem::path& url) {
    return platform::readRegularFile(url, filebounds::modelDescription);
}

nlohmann::json parse(const std::string& text) { return platform::parseBoundedJson(text, filebounds::modelDescriptionJson); }

}  // namespace sonorin::metadatajson
