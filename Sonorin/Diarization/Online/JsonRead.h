#pragma once
// Strict readers of keyed JSON values: a missing key or a value of another kind throws
// DiarizationDecodingError naming the key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonorin/Diarization/Online/DecodingError.h"

namespace sonorin::diarjson {

nlohmann::json parseObject(std::string_view text);
const nlohmann::json& member(const nlohmann::json& object, const char* key);
double number(const nlohmann::json& object, const char* key);
std::int64_t integer(const nlohmann::json& object, const char* key);
std::string string(const nlohmann::json& object, const char* key);
bool boolean(const nlohmann::json& object, const char* key);
std::vector<double> numbers(const nlohmann::json& object, const char* key);

}  // namespace sonorin::diarjson
