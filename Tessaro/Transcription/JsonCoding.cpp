/*
 * Builds JsonDecodingError messages and the typed readers that pull values out of nlohmann::json,
 * plus floatValue for writing. Each reader checks the JSON kind before converting, so a bad value
 * surfaces as a JsonDecodingError carrying its key rather than a library type error. requireMember
 * and optionalMember also reject a container that is not an object.
 */
#include "Tessaro/Transcription/JsonCoding.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tessaro {

namespace {
// keyNotFound and valueNotFound drop the detail; typeMismatch adds it in parentheses only when it
// is non-empty.
std::string sentence(JsonDecodingError::Kind kind, const std::string& key, const std::string& detail) {
    switch (kind) {
        case JsonDecodingError::Kind::keyNotFound: return "Key not found: " + key;
        case JsonDecodingError::Kind::valueNotFound: return "Value not found: " + key;
        case JsonDecodingError::Kind::typeMismatch:
            return "Type mismatch: " + key + (detail.empty() ? "" : " (" + detail + ")");
        case JsonDecodingError::Kind::dataCorrupted: return "Data corrupted: " + key + ": " + detail;
    }
    // Reached only for a Kind outside the four enumerators; the message is then the bare key.
    return key;
}
}  // namespace

// The base class is built first, so the message is composed from key and detail before they are
// moved into the members.
JsonDecodingError::JsonDecodingError(Kind kind, std::string key, std::string detail)
    : std::runtime_error(sentence(kind, key, detail)), kind_(kind), key_(std::move(key)), detail_(std::move(detail)) {}

namespace json_coding {

// std::to_chars gives the shortest text that reads back as the same float, and strtod widens that
// text, so 0.2f is written as 0.2 instead of the 0.20000000298023224 a direct float-to-double
// conversion gives.
nlohmann::json floatValue(float value) {
    if (!std::isfinite(value)) throw std::invalid_argument("Unable to encode a non-finite number in JSON");
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    *end = 0;
    return std::strtod(buffer, nullptr);
}

const nlohmann::json& requireMember(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an object");
    auto it = object.find(key);
    if (it == object.end()) throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, key);
    // A present null is told apart from an absent key.
    if (it->is_null()) throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, key);
    return *it;
}

const nlohmann::json* optionalMember(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an object");
    auto it = object.find(key);
    // The pointer refers into the object and is valid only while the object lives.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void requireObject(const nlohmann::json& value, const std::string& key) {
    if (!value.is_object()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an object");
}

bool readBool(const nlohmann::json& v, const std::string& key) {
    if (!v.is_boolean()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected a boolean");
    return v.get<bool>();
}

// An integral float is accepted, e.g. 3.0 gives 3 while 3.5 is a mismatch; the 9.2e18 bound keeps
// the cast inside int64.
std::int64_t readInt(const nlohmann::json& v, const std::string& key) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an integer");
}

float readFloat(const nlohmann::json& v, const std::string& key) {
    if (!v.is_number()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected a number");
    // Integers are accepted too; the double is narrowed, e.g. 0.1 becomes 0.1f.
    return static_cast<float>(v.get<double>());
}

double readDouble(const nlohmann::json& v, const std::string& key) {
    if (!v.is_number()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected a number");
    return v.get<double>();
}

std::string readString(const nlohmann::json& v, const std::string& key) {
    if (!v.is_string()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected a string");
    return v.get<std::string>();
}

// An empty array gives an empty list; an element error carries the list's key, and 3000000000 fits
// int64 but not int, so it counts as corrupted data.
std::vector<int> readIntList(const nlohmann::json& v, const std::string& key) {
    if (!v.is_array()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an array");
    std::vector<int> out;
    for (const auto& e : v) {
        auto i = readInt(e, key);
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
            throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, key, "number out of range");
        out.push_back(static_cast<int>(i));
    }
    return out;
}

std::vector<float> readFloatList(const nlohmann::json& v, const std::string& key) {
    if (!v.is_array()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an array");
    std::vector<float> out;
    for (const auto& e : v) out.push_back(readFloat(e, key));
    return out;
}

}  // namespace json_coding
}  // namespace tessaro
