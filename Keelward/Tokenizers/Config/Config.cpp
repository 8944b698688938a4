/*
 * Builds and reads Config trees in three ways: from an already parsed JSON tree (fromJson), from a
 * JSON tree under the structured reading with tokens (decode), or straight from the JSON reader's
 * events through ConfigBuilder, which enforces ConfigParseBounds as it goes. Readers such as
 * member, boolean and token each accept several stored kinds, so a caller can ask for a reading
 * without checking the kind first. Equality and hash() are written as a pair: every cross-kind
 * equality that operator== grants is matched by a shared hash class, so mixed values still meet in
 * hashed sets.
 */
#include "Keelward/Tokenizers/Config/Config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Platform/Core/BoundedJson.h"

namespace keelward {

namespace {

// Matches the lowercased text against three spellings per value: "TRUE" and "1" read true, "F"
// reads false, and "yes" or "" gives none.
std::optional<bool> booleanOfText(const std::string& text) {
  std::string lower = unicode::lowercased(text);
  if (lower == "true" || lower == "t" || lower == "1") return true;
  if (lower == "false" || lower == "f" || lower == "0") return false;
  return std::nullopt;
}

// The upper bound is strict because 2^63 is exactly representable as a double but overflows
// int64_t. For example 3.0 becomes integer 3, 2.5 becomes float 2.5, and 1e19 becomes a float.
Config fromNumber(double d) {
  if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return Config(static_cast<int64_t>(d));
  return Config(static_cast<float>(d));
}

} // namespace

Config Config::object(std::initializer_list<std::pair<BinaryDistinctString, Config>> members) {
  Dictionary d;
  for (const auto& [k, v] : members) d.insert_or_assign(k, v);
  return Config(std::move(d));
}

Config Config::array(std::initializer_list<Config> elements) { return Config(Array(elements)); }

// Recurses once per nesting level and applies no bounds; null, binary and discarded values all
// fall to the default case and become null.
Config Config::fromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::object: {
      Dictionary d;
      d.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) d.emplace(BinaryDistinctString(it.key()), fromJson(it.value()));
      return Config(std::move(d));
    }
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(json.size());
      for (const auto& e : json) a.push_back(fromJson(e));
      return Config(std::move(a));
    }
    case nlohmann::json::value_t::string: return Config(json.get_ref<const std::string&>());
    // Booleans are stored as integers, so kind() reports integer; boolean() still reads them,
    // because 1 reads as true.
    case nlohmann::json::value_t::boolean: return Config(static_cast<int64_t>(json.get<bool>() ? 1 : 0));
    case nlohmann::json::value_t::number_integer: return Config(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = json.get<uint64_t>();
      // Values above INT64_MAX keep only float precision; for example 18446744073709551615 becomes
      // about 1.8e19.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Config(static_cast<int64_t>(u));
      return Config(static_cast<float>(u));
    }
    case nlohmann::json::value_t::number_float: return fromNumber(json.get<double>());
    default: return Config();
  }
}

namespace {

// Builds a Config straight from the parser's events, without an intermediate JSON tree;
// the readings are those of fromJson.
class ConfigBuilder {
public:
  using json = nlohmann::json;

  explicit ConfigBuilder(const ConfigParseBounds& bounds) : bounds_(bounds) {}

  // Every handler returns true so that the reader keeps going; errors leave only by throwing.
  bool null() { return scalar(Config()); }
  bool boolean(bool v) { return scalar(Config(static_cast<int64_t>(v ? 1 : 0))); }
  bool number_integer(json::number_integer_t v) { return scalar(Config(static_cast<int64_t>(v))); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v <= static_cast<uint64_t>(INT64_MAX)) return scalar(Config(static_cast<int64_t>(v)));
    return scalar(Config(static_cast<float>(v)));
  }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(fromNumber(v)); }
  bool string(json::string_t& v) { return scalar(Config(std::move(v))); }
  bool binary(json::binary_t&) { return scalar(Config()); }
  // enter() checks the depth and counts the container against its parent before its own frame is
  // pushed.
  bool start_object(std::size_t) {
    enter();
    stack_.emplace_back();
    stack_.back().isObject = true;
    return true;
  }
  // The name waits in the top frame until put() receives the member's value.
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Empty containers share one value: "{}," is three bytes, a container of its own
    // some eighty.
    static const Config empty{Config::Dictionary()};
    // A non-empty object's dictionary moves into a new Config, which then goes to the enclosing
    // frame or becomes the result.
    return put(f.dictionary.empty() ? empty : Config(std::move(f.dictionary)));
  }
  bool start_array(std::size_t) {
    enter();
    stack_.emplace_back();
    return true;
  }
  bool end_array() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    static const Config empty{Config::Array()};
    return put(f.array.empty() ? empty : Config(std::move(f.array)));
  }
  // Rethrows a parse_error as it is and wraps any other reader exception as parse_error 101 at the
  // same position, so parse() always ends by throwing rather than returning a partial result.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&e)) throw *p;
    throw nlohmann::json::parse_error::create(101, position, e.what(), nullptr);
  }

  // Moves the result out, so it holds the value only for the first call.
  Config result() { return std::move(result_); }

private:
  void enter() {
    // stack_.size() counts the containers still open. With maxDepth 512, the outermost container
    // opens at size 0, and a container opened while 512 are open throws.
    if (stack_.size() >= bounds_.maxDepth)
      throw platform::JsonBoundsError("JSON values nest deeper than " + std::to_string(bounds_.maxDepth) + " levels");
    count();
  }
  // Every value counts once (a container when it opens), and once among its container's items.
  void count() {
    // values_ counts every value in the text; items counts only the innermost open container's
    // entries, and a nested container counts as one of them.
    if (++values_ > bounds_.maxValues)
      throw platform::JsonBoundsError("JSON text holds more than " + std::to_string(bounds_.maxValues) + " values");
    if (!stack_.empty() && ++stack_.back().items > bounds_.maxItems)
      throw platform::JsonBoundsError("a JSON array or object holds more than " + std::to_string(bounds_.maxItems) +
                                      " items");
  }

  // One frame for each open container; isObject selects which of dictionary and array collects
  // entries, and items feeds the maxItems check.
  struct Frame {
    bool isObject = false;
    Config::Dictionary dictionary;
    Config::Array array;
    std::string key;
    std::size_t items = 0;
  };

  // A container's value was counted when it opened; a scalar's is counted here.
  bool scalar(Config value) {
    count();
    return put(std::move(value));
  }

  bool put(Config value) {
    // With no open container, the value is the whole document.
    if (stack_.empty()) {
      result_ = std::move(value);
    } else if (stack_.back().isObject) {
      // insert_or_assign means a repeated key in one object keeps the later value.
      stack_.back().dictionary.insert_or_assign(BinaryDistinctString(std::move(stack_.back().key)), std::move(value));
    } else {
      stack_.back().array.push_back(std::move(value));
    }
    return true;
  }

  ConfigParseBounds bounds_;
  std::vector<Frame> stack_;
  Config result_;
  std::size_t values_ = 0;
};

} // namespace

// The builder is passed by pointer, and its parse_error handler throws, so every failure leaves
// through an exception.
Config Config::parse(std::string_view bytes, const ConfigParseBounds& bounds) {
  ConfigBuilder builder(bounds);
  nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
  return builder.result();
}

// Unlike fromJson, booleans stay bool and every float goes through the double constructor to a
// float; no bounds are applied.
Config Config::decode(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null: return Config();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      if (json.is_number_unsigned() && json.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return Config(json.get<double>());
      return Config(json.get<int64_t>());
    case nlohmann::json::value_t::number_float: return Config(json.get<double>());
    case nlohmann::json::value_t::boolean: return Config(json.get<bool>());
    case nlohmann::json::value_t::string: return Config(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      // The JSON reader stores non-negative integers as unsigned, so [5, "a"] becomes Token{5,
      // "a"}, while [-1, "a"] stays an array.
      if (json.size() == 2 && json[0].is_number_unsigned() && json[1].is_string())
        return Config(Token{json[0].get<uint64_t>(), BinaryDistinctString(json[1].get<std::string>())});
      Array a;
      for (const auto& e : json) a.push_back(decode(e));
      return Config(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Dictionary d;
      for (auto it = json.begin(); it != json.end(); ++it) d.emplace(BinaryDistinctString(it.key()), decode(it.value()));
      return Config(std::move(d));
    }
    default: return Config();
  }
}

// Produces the inverse of decode: a token becomes [id, text], which decode reads back as a token,
// and a floating value becomes a JSON number.
nlohmann::json Config::encode() const {
  switch (kind()) {
    case Kind::string: return std::get<BinaryDistinctString>(value_).string();
    case Kind::integer: return std::get<int64_t>(value_);
    case Kind::boolean: return std::get<bool>(value_);
    case Kind::floating: return std::get<float>(value_);
    case Kind::dictionary: {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : *std::get<std::shared_ptr<const Dictionary>>(value_)) j[k.string()] = v.encode();
      return j;
    }
    case Kind::array: {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& e : *std::get<std::shared_ptr<const Array>>(value_)) j.push_back(e.encode());
      return j;
    }
    case Kind::token: {
      const auto& t = std::get<Token>(value_);
      return nlohmann::json::array({t.id, t.text.string()});
    }
    case Kind::null: break;
  }
  return nullptr;
}

Config Config::operator[](const BinaryDistinctString& name) const {
  auto m = member(name);
  return m ? *m : Config();
}

// Returns none only when the receiver is not a dictionary; a missing member gives a null Config.
std::optional<Config> Config::member(const BinaryDistinctString& name) const {
  const Dictionary* d = dictionary();
  if (!d) return std::nullopt;
  if (auto it = d->find(name); it != d->end()) return it->second;
  // A name of ASCII without capitals is its own snake_case form: nothing more to look for.
  const std::string& text = name.string();
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z'); }))
    return Config();
  // The fallback name comes from uncamelCase, so "tokenizerClass" also finds "tokenizer_class".
  if (auto it = d->find(BinaryDistinctString(uncamelCase(text))); it != d->end()) return it->second;
  return Config();
}

std::optional<std::string> Config::string() const {
  if (auto* s = std::get_if<BinaryDistinctString>(&value_)) return s->string();
  return std::nullopt;
}

const BinaryDistinctString* Config::binaryString() const { return std::get_if<BinaryDistinctString>(&value_); }

std::optional<int64_t> Config::integer() const {
  if (auto* i = std::get_if<int64_t>(&value_)) return *i;
  return std::nullopt;
}

std::optional<float> Config::floating() const {
  if (auto* f = std::get_if<float>(&value_)) return *f;
  // Integers convert too, rounding past 2^24: 16777217 reads as 16777216.
  if (auto* i = std::get_if<int64_t>(&value_)) return static_cast<float>(*i);
  return std::nullopt;
}

std::optional<bool> Config::boolean() const {
  switch (kind()) {
    case Kind::string: return booleanOfText(std::get<BinaryDistinctString>(value_).string());
    // Only 1 reads true; 0, 2 and -1 all read false.
    case Kind::integer: return std::get<int64_t>(value_) == 1;
    case Kind::boolean: return std::get<bool>(value_);
    default: return std::nullopt;
  }
}

const Config::Array* Config::array() const {
  if (auto* a = std::get_if<std::shared_ptr<const Array>>(&value_)) return a->get();
  return nullptr;
}

const Config::Dictionary* Config::dictionary() const {
  if (auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&value_)) return d->get();
  return nullptr;
}

// A stored Token converts directly; otherwise a two-element array is read in the order [text, id],
// for example ["<s>", 0] gives (0, "<s>").
std::optional<std::pair<uint64_t, std::string>> Config::token() const {
  if (auto* t = std::get_if<Token>(&value_)) return std::make_pair(t->id, t->text.string());
  const Array* a = array();
  if (!a || a->size() != 2) return std::nullopt;
  auto text = (*a)[0].string();
  auto id = (*a)[1].integer();
  // A negative id names no token.
  if (!text || !id || *id < 0) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(*id), *text);
}

std::optional<std::vector<std::string>> Config::get() const {
  const Array* a = array();
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  // Elements that are not strings are skipped: ["a", 1, "b"] gives {"a", "b"}.
  for (const auto& e : *a)
    if (auto s = e.string()) out.push_back(*s);
  return out;
}

// Copies the whole dictionary on each call; this value is left as it was, since its containers are
// shared and const.
Config Config::with(const BinaryDistinctString& key, Config value) const {
  Dictionary d = dictionary() ? *dictionary() : Dictionary{};
  d.insert_or_assign(key, std::move(value));
  return Config(std::move(d));
}

// A key that is absent leaves the copy unchanged; a receiver that is not a dictionary gives an
// empty dictionary.
Config Config::without(const BinaryDistinctString& key) const {
  Dictionary d = dictionary() ? *dictionary() : Dictionary{};
  d.erase(key);
  return Config(std::move(d));
}

std::string describeFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same value: 3.0f
  // gives "3", which becomes "3.0" below, while 1e20f keeps its exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string Config::description() const {
  switch (kind()) {
    case Kind::string: return "\"" + std::get<BinaryDistinctString>(value_).string() + "\"";
    case Kind::integer: return std::to_string(std::get<int64_t>(value_));
    case Kind::boolean: return std::get<bool>(value_) ? "true" : "false";
    case Kind::floating: return describeFloat(std::get<float>(value_));
    case Kind::dictionary: {
      const Dictionary& d = *dictionary();
      if (d.empty()) return "{[:]}";
      std::string out = "{[";
      bool first = true;
      // Members appear in the hash table's iteration order.
      for (const auto& [k, v] : d) {
        if (!first) out += ", ";
        out += k.string() + ": " + v.description();
        first = false;
      }
      return out + "]}";
    }
    case Kind::array: {
      std::string out = "[[";
      bool first = true;
      for (const auto& e : *array()) {
        if (!first) out += ", ";
        out += e.description();
        first = false;
      }
      return out + "]]";
    }
    case Kind::token: {
      const auto& t = std::get<Token>(value_);
      return "(" + std::to_string(t.id) + ", " + t.text.string() + ")";
    }
    case Kind::null: break;
  }
  return "null";
}

namespace {

// Mixes value into seed, and the shifts of seed make the result depend on the order of calls.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Tags of the hash classes; Booleans stand for every scalar that can equal one.
enum class HashTag : std::size_t { boolean = 1, string, floating, dictionary, array, token, null };

std::size_t tagged(HashTag tag, std::size_t value) { return mix(static_cast<std::size_t>(tag), value); }

} // namespace

std::size_t Config::hash() const {
  switch (kind()) {
    case Kind::null: return tagged(HashTag::null, 0);
    case Kind::boolean:
    // boolean() always has a reading for these two kinds, so the dereference is sound; 5, 0 and
    // false all land in the false class.
    case Kind::integer: return tagged(HashTag::boolean, *boolean() ? 1 : 0);
    case Kind::string: {
      if (auto reading = boolean()) return tagged(HashTag::boolean, *reading ? 1 : 0);
      return tagged(HashTag::string, std::hash<BinaryDistinctString>{}(std::get<BinaryDistinctString>(value_)));
    }
    case Kind::floating: {
      // A whole value equals the integers that convert to it: 1.0 only 1, every other
      // whole value integers other than 1.
      const float f = std::get<float>(value_);
      // 2.0f hashes like integer 2 and 1.0f like 1, matching the integer-to-float comparison in
      // operator==; 1.5f uses the float's own hash.
      if (std::isfinite(f) && std::trunc(f) == f) return tagged(HashTag::boolean, f == 1.0f ? 1 : 0);
      return tagged(HashTag::floating, std::hash<float>{}(f));
    }
    case Kind::dictionary: {
      // Independent of the members' order.
      std::size_t sum = 0;
      // Summing makes the result independent of the hash table's iteration order.
      for (const auto& [key, value] : *dictionary()) sum += mix(std::hash<BinaryDistinctString>{}(key), value.hash());
      return tagged(HashTag::dictionary, sum);
    }
    case Kind::array: {
      // Starting from the size separates arrays of different lengths before any element is mixed
      // in.
      std::size_t seed = array()->size();
      for (const auto& element : *array()) seed = mix(seed, element.hash());
      return tagged(HashTag::array, seed);
    }
    case Kind::token: {
      const auto& t = std::get<Token>(value_);
      return tagged(HashTag::token, mix(std::hash<uint64_t>{}(t.id), std::hash<BinaryDistinctString>{}(t.text)));
    }
  }
  return 0;
}

// Integer and float compare after converting the integer to float, so 16777217 equals 16777216.0f.
// A string equals a Boolean through booleanOfText, so "T" equals true.
bool Config::operator==(const Config& other) const {
  const Kind a = kind(), b = other.kind();
  switch (a) {
    case Kind::null: return b == Kind::null;
    case Kind::string:
      if (b == Kind::string) return *binaryString() == *other.binaryString();
      if (b == Kind::boolean) {
        auto r = boolean();
        return r && *r == std::get<bool>(other.value_);
      }
      return false;
    case Kind::integer: {
      int64_t i = std::get<int64_t>(value_);
      if (b == Kind::integer) return i == std::get<int64_t>(other.value_);
      if (b == Kind::floating) return static_cast<float>(i) == std::get<float>(other.value_);
      if (b == Kind::boolean) return (i == 1) == std::get<bool>(other.value_);
      return false;
    }
    case Kind::floating: {
      float f = std::get<float>(value_);
      if (b == Kind::floating) return f == std::get<float>(other.value_);
      if (b == Kind::integer) return static_cast<float>(std::get<int64_t>(other.value_)) == f;
      return false;
    }
    case Kind::boolean: {
      // Any kind whose boolean() reading is empty, such as a float or a dictionary, is unequal to
      // a Boolean.
      auto r = other.boolean();
      return r && *r == std::get<bool>(value_);
    }
    case Kind::dictionary: {
      if (b != Kind::dictionary) return false;
      const Dictionary &x = *dictionary(), &y = *other.dictionary();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        // Members are matched by lookup, so two dictionaries built in different orders are equal.
        auto it = y.find(k);
        if (it == y.end() || !(v == it->second)) return false;
      }
      return true;
    }
    case Kind::array: {
      if (b != Kind::array) return false;
      const Array &x = *array(), &y = *other.array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case Kind::token: {
      if (b != Kind::token) return false;
      const auto &x = std::get<Token>(value_), &y = std::get<Token>(other.value_);
      return x.id == y.id && x.text == y.text;
    }
  }
  return false;
}

// Puts an underscore only where a capital follows a non-capital, so runs of capitals join.
// "tokenizerClass" gives "tokenizer_class", and a leading capital gives no underscore: "Name"
// gives "name".
std::string uncamelCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  bool previousNotUpper = false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    char32_t c = unicode::nextCodePoint(name, i);
    if (unicode::isUpperOrTitle(c)) {
      if (previousNotUpper) out.push_back('_');
      std::string one;
      // The capital is encoded on its own so that the string-based lowercasing applies to just
      // this code point.
      unicode::appendUtf8(one, c);
      out += unicode::lowercased(one);
      previousNotUpper = false;
    } else {
      out.append(name.substr(start, i - start));
      previousNotUpper = true;
    }
  }
  return out;
}

} // namespace keelward
