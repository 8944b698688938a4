/*
 * Parses JSON text without exceptions and reads keyed values strictly, turning every failure into
 * DiarizationDecodingError with a message naming the key. member treats a null value like a
 * missing key, and each typed reader builds on it, rejecting values of another JSON kind.
 */
#include "Sonorin/Diarization/Online/JsonRead.h"

#include <cmath>

namespace sonorin::diarjson {

nlohmann::json parseObject(std::string_view text) {
    // With exceptions turned off, a parse error yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw DiarizationDecodingError("The data isn't valid JSON.");
    if (!j.is_object()) throw DiarizationDecodingError("Expected to decode a keyed container.");
    return j;
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DiarizationDecodingError(std::string("No value associated with key \"") + key + "\".");
    return *it;
}

namespace {
[[noreturn]] void mismatch(const char* key, const char* kind) {
    throw DiarizationDecodingError(std::string("Expected to decode ") + kind + " for key \"" + key + "\".");
}
}  // namespace

double number(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_number()) mismatch(key, "a number");
    return v.get<double>();
}

std::int64_t integer(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Whole-valued floats are accepted, e.g. 3.0 → 3, while 3.5 or 1e19 fail; the bound keeps
        // the cast below 2^63, about 9.22e18.
        if (std::floor(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    mismatch(key, "an integer");
}

std::string string(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_string()) mismatch(key, "a string");
    return v.get<std::string>();
}

bool boolean(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_boolean()) mismatch(key, "a boolean");
    return v.get<bool>();
}

std::vector<double> numbers(const nlohmann::json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_array()) mismatch(key, "an array");
    std::vector<double> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One non-number element fails the whole array.
        if (!e.is_number()) mismatch(key, "an array of numbers");
        out.push_back(e.get<double>());
    }
    return out;
}

}  // namespace sonorin::diarjson
