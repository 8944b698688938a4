#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Keelward/Tokenizers/Config/BinaryDistinctString.h"

namespace keelward {

// What one parse of a configuration file may make, so that no file makes a tree of
// gigabytes (a few bytes of "{}," each become a value of their own).
struct ConfigParseBounds {
  // Values nest at most this deep: reading, comparing and releasing them recurse.
  std::size_t maxDepth = 512;
  // Values of every kind: about twice those of the largest real tokenizer file (some two
  // million in 33 MB).
  std::size_t maxValues = std::size_t{1} << 22;
  // Items of one array or members of one object: about twice the longest list of merges.
  std::size_t maxItems = std::size_t{1} << 20;
};

// The JSON configuration value of tokenizer files: a tree of dictionaries, arrays,
// strings, numbers, Booleans, token pairs and null. Copies are cheap: containers are
// shared and never changed after construction.
class Config {
public:
  enum class Kind { string, integer, boolean, floating, dictionary, array, token, null };
  using Dictionary = std::unordered_map<BinaryDistinctString, Config>;
  using Array = std::vector<Config>;
  struct Token {
    uint64_t id = 0;
    BinaryDistinctString text;
  };

  Config() = default; // null
  Config(std::nullptr_t) {}
  Config(BinaryDistinctString s) : value_(std::move(s)) {}
  Config(std::string s) : value_(BinaryDistinctString(std::move(s))) {}
  Config(const char* s) : value_(BinaryDistinctString(s)) {}
  Config(int64_t i) : value_(i) {}
  Config(int i) : value_(static_cast<int64_t>(i)) {}
  Config(bool b) : value_(b) {}
  Config(float f) : value_(f) {}
  Config(double d) : value_(static_cast<float>(d)) {}
  Config(Dictionary d) : value_(std::make_shared<const Dictionary>(std::move(d))) {}
  Config(Array a) : value_(std::make_shared<const Array>(std::move(a))) {}
  Config(Token t) : value_(std::move(t)) {}
  // A key-value literal; a repeated key keeps the later pair.
  static Config object(std::initializer_list<std::pair<BinaryDistinctString, Config>> members);
  static Config array(std::initializer_list<Config> elements);

  // The parsed JSON tree: true and false become integers 1 and 0, whole numbers that fit
  // 64 bits integers (1.0 too), other numbers 32-bit floats.
  static Config fromJson(const nlohmann::json& json);
  // Parses JSON bytes (any top-level value); throws the JSON reader's error. A U+FEFF that
  // opens a string value is kept. What is parsed is bounded: past a bound the parse stops
  // with platform::JsonBoundsError (one of the JSON reader's errors) saying which.
  static Config parse(std::string_view bytes, const ConfigParseBounds& bounds = {});
  // Structured decoding: a two-element array [unsigned, string] becomes a token.
  static Config decode(const nlohmann::json& json);
  // Structured encoding: a token as [id, text].
  nlohmann::json encode() const;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // Member lookup: the exact name, then its snake_case form; null when missing or when
  // this value is not a dictionary.
  Config operator[](const BinaryDistinctString& name) const;
  // As operator[], except that a receiver that is not a dictionary gives none.
  std::optional<Config> member(const BinaryDistinctString& name) const;

  std::optional<std::string> string() const;
  const BinaryDistinctString* binaryString() const;
  std::optional<int64_t> integer() const;
  std::optional<float> floating() const;
  std::optional<bool> boolean() const;
  const Array* array() const;           // null when not an array
  const Dictionary* dictionary() const; // null when not a dictionary
  std::optional<std::pair<uint64_t, std::string>> token() const;
  std::optional<std::vector<std::string>> get() const;

  // Typed reads with a default.
  std::string string(std::string fallback) const { return string().value_or(std::move(fallback)); }
  bool boolean(bool fallback) const { return boolean().value_or(fallback); }
  int64_t integer(int64_t fallback) const { return integer().value_or(fallback); }

  // A copy of this dictionary (an empty one when this is not a dictionary) with the
  // member set or replaced.
  Config with(const BinaryDistinctString& key, Config value) const;
  Config without(const BinaryDistinctString& key) const;

  std::string description() const;

  // Equality across cases: integer against floating and Boolean, string against Boolean.
  bool operator==(const Config& other) const;
  // Equal values hash alike, across cases too: an integer, a Boolean, a string with a
  // Boolean reading and a whole floating value hash as their Boolean reading (1 and 1.0
  // as true, every other whole number as false), so they land together in hashed sets.
  std::size_t hash() const;

private:
  std::variant<BinaryDistinctString, int64_t, bool, float, std::shared_ptr<const Dictionary>,
               std::shared_ptr<const Array>, Token, std::monostate>
      value_{std::monostate{}};
};

// The snake_case form of a camelCase name: tokenizerClass -> tokenizer_class, URLPath -> urlpath.
std::string uncamelCase(std::string_view name);

// Shortest text that reads back as the same float; a whole number keeps ".0".
std::string describeFloat(float value);

} // namespace keelward

template <>
struct std::hash<keelward::Config> {
  std::size_t operator()(const keelward::Config& config) const noexcept { return config.hash(); }
};
