#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace keelward {

// One user-perceived character (grapheme cluster), compared by its exact code units.
class BinaryDistinctCharacter {
public:
  BinaryDistinctCharacter() = default;
  BinaryDistinctCharacter(std::string text) : text_(std::move(text)) {}
  BinaryDistinctCharacter(const char* text) : text_(text) {}
  static BinaryDistinctCharacter fromCodeUnits(const std::vector<uint16_t>& units);

  const std::string& text() const { return text_; }
  std::vector<uint16_t> codeUnits() const;
  // BinaryDistinctCharacter('A', bytes: ["0x41"])
  std::string description() const;

  bool operator==(const BinaryDistinctCharacter&) const = default;

private:
  std::string text_;
};

// Text whose identity is its exact code units: no Unicode equivalence in equality,
// hashing or order. Stored as UTF-8, which has the same equality as UTF-16 code units;
// the order is that of UTF-16 code units (U+1F600 sorts before U+FFFD).
class BinaryDistinctString {
public:
  BinaryDistinctString() = default;
  BinaryDistinctString(std::string text) : text_(std::move(text)) {}
  BinaryDistinctString(std::string_view text) : text_(text) {}
  BinaryDistinctString(const char* text) : text_(text) {}
  explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);
  static BinaryDistinctString fromCodeUnits(const std::vector<uint16_t>& units);

  const std::string& string() const { return text_; }
  const std::string& description() const { return text_; }
  std::vector<uint16_t> codeUnits() const;

  // Positions count grapheme clusters.
  std::size_t count() const;
  std::size_t startIndex() const { return 0; }
  std::size_t endIndex() const { return count(); }
  // Throws std::out_of_range("Index out of bounds") outside 0...count.
  std::size_t index(std::size_t i, std::ptrdiff_t offsetBy) const;
  // Only the upper limit is checked.
  std::optional<std::size_t> index(std::size_t i, std::ptrdiff_t offsetBy, std::size_t limitedBy) const;
  // The characters [from, to); throws std::out_of_range("Index out of bounds").
  BinaryDistinctString slice(std::size_t from, std::size_t to) const;
  BinaryDistinctString slice(std::size_t from) const;

  bool hasPrefix(const BinaryDistinctString& prefix) const;
  bool hasSuffix(const BinaryDistinctString& suffix) const;
  BinaryDistinctString lowercased() const;
  BinaryDistinctString replacingOccurrences(const BinaryDistinctString& of, const BinaryDistinctString& with) const;
  std::vector<BinaryDistinctCharacter> characters() const;

  bool operator==(const BinaryDistinctString& other) const { return text_ == other.text_; }
  std::strong_ordering operator<=>(const BinaryDistinctString& other) const;
  BinaryDistinctString operator+(const BinaryDistinctString& other) const { return text_ + other.text_; }

private:
  std::string text_;
};

// Order of two UTF-8 texts by their UTF-16 code units.
std::strong_ordering compareUtf16(std::string_view a, std::string_view b);

template <class V>
using BinaryDistinctMap = std::unordered_map<BinaryDistinctString, V>;

// Adds every entry of `other`; for a key in both, the value becomes strategy(current, new).
template <class V, class Key, class Strategy>
void merge(BinaryDistinctMap<V>& into, const std::unordered_map<Key, V>& other, Strategy strategy) {
  for (const auto& [key, value] : other) {
    BinaryDistinctString k(key);
    auto it = into.find(k);
    if (it == into.end()) into.emplace(std::move(k), value);
    else it->second = strategy(it->second, value);
  }
}

template <class V, class Key, class Strategy>
BinaryDistinctMap<V> merging(const BinaryDistinctMap<V>& map, const std::unordered_map<Key, V>& other,
                             Strategy strategy) {
  BinaryDistinctMap<V> copy = map;
  merge(copy, other, strategy);
  return copy;
}

} // namespace keelward

template <>
struct std::hash<keelward::BinaryDistinctString> {
  std::size_t operator()(const keelward::BinaryDistinctString& s) const noexcept {
    return std::hash<std::string>{}(s.string());
  }
};

template <>
struct std::hash<keelward::BinaryDistinctCharacter> {
  std::size_t operator()(const keelward::BinaryDistinctCharacter& c) const noexcept {
    return std::hash<std::string>{}(c.text());
  }
};
