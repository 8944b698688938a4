#pragma once
// Strict reading of the recogniser's JSON forms: a missing required member, a null one
// and a value of the wrong kind are told apart, as the stored forms require.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro {

class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    // what(): "Key not found: <key>", "Value not found: <key>",
    // "Type mismatch: <key>" (+ " (<detail>)" when there is one), "Data corrupted: <key>: <detail>".
    JsonDecodingError(Kind kind, std::string key, std::string detail = {});
    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string key_;
    std::string detail_;
};

namespace json_coding {

// A 32-bit float as the JSON number of its shortest decimal text.
nlohmann::json floatValue(float value);

const nlohmann::json& requireMember(const nlohmann::json& object, const std::string& key);
// Missing or null: none.
const nlohmann::json* optionalMember(const nlohmann::json& object, const std::string& key);
void requireObject(const nlohmann::json& value, const std::string& key);

bool readBool(const nlohmann::json& value, const std::string& key);
std::int64_t readInt(const nlohmann::json& value, const std::string& key);
float readFloat(const nlohmann::json& value, const std::string& key);
double readDouble(const nlohmann::json& value, const std::string& key);
std::string readString(const nlohmann::json& value, const std::string& key);
std::vector<int> readIntList(const nlohmann::json& value, const std::string& key);
std::vector<float> readFloatList(const nlohmann::json& value, const std::string& key);

}  // namespace json_coding
}  // namespace tessaro
