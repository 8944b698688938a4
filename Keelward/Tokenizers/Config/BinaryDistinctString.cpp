#include "Keelward/Tokenizers/Config/BinaryDistinctString.h"

#include <cstdio>
#include <stdexcept>

#include "Keelward/Tokenizers/Config/Unicode.h"

namespace keelward {

namespace {

std::vector<uint16_t> unitsOf(const std::string& text) {
  std::u16string u = unicode::toUtf16(text);
  return std::vector<uint16_t>(u.begin(), u.end());
}

std::string textOf(const std::vector<uint16_t>& units) {
  return unicode::fromUtf16(std::u16string(units.begin(), units.end()));
}

// Code points ordered as their UTF-16 forms are: the supplementary planes (surrogates
// D800-DFFF) sort between U+D7FF and U+E000.
uint32_t utf16OrderKey(char32_t c) {
  if (c >= 0xE000 && c <= 0xFFFF) return static_cast<uint32_t>(c) + 0x200000;
  return static_cast<uint32_t>(c);
}

[[noreturn]] void outOfBounds() { throw std::out_of_range("Index out of bounds"); }

} // namespace

BinaryDistinctCharacter BinaryDistinctCharacter::fromCodeUnits(const std::vector<uint16_t>& units) {
  return BinaryDistinctCharacter(textOf(units));
}

std::vector<uint16_t> BinaryDistinctCharacter::codeUnits() const { return unitsOf(text_); }

std::string BinaryDistinctCharacter::description() const {
  std::string out = "BinaryDistinctCharacter('" + text_ + "', bytes: [";
  bool first = true;
  for (uint16_t u : codeUnits()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(u));
    if (!first) out += ", ";
    out += "\"";
    out += buf;
    out += "\"";
    first = false;
  }
  return out + "])";
}

BinaryDistinctString::BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters) {
  for (const auto& c : characters) text_ += c.text();
}

BinaryDistinctString BinaryDistinctString::fromCodeUnits(const std::vector<uint16_t>& units) {
  return BinaryDistinctString(textOf(units));
}

std::vector<uint16_t> BinaryDistinctString::codeUnits() const { return unitsOf(text_); }

std::size_t BinaryDistinctString::count() const { return unicode::graphemeCount(text_); }

std::size_t BinaryDistinctString::index(std::size_t i, std::ptrdiff_t offsetBy) const {
  std::ptrdiff_t r = static_cast<std::ptrdiff_t>(i) + offsetBy;
  if (r < 0 || static_cast<std::size_t>(r) > count()) outOfBounds();
  return static_cast<std::size_t>(r);
}

std::optional<std::size_t> BinaryDistinctString::index(std::size_t i, std::ptrdiff_t offsetBy,
                                                       std::size_t limitedBy) const {
  std::ptrdiff_t r = static_cast<std::ptrdiff_t>(i) + offsetBy;
  if (r > static_cast<std::ptrdiff_t>(limitedBy)) return std::nullopt;
  return static_cast<std::size_t>(r);
}

BinaryDistinctString BinaryDistinctString::slice(std::size_t from, std::size_t to) const {
  auto bounds = unicode::graphemeBoundaries(text_);
  std::size_t n = bounds.size() - 1;
  if (from > to || to > n) outOfBounds();
  return BinaryDistinctString(text_.substr(bounds[from], bounds[to] - bounds[from]));
}

BinaryDistinctString BinaryDistinctString::slice(std::size_t from) const {
  auto bounds = unicode::graphemeBoundaries(text_);
  if (from > bounds.size() - 1) outOfBounds();
  return BinaryDistinctString(text_.substr(bounds[from]));
}

bool BinaryDistinctString::hasPrefix(const BinaryDistinctString& prefix) const {
  return prefix.text_.size() <= text_.size() && text_.compare(0, prefix.text_.size(), prefix.text_) == 0;
}

bool BinaryDistinctString::hasSuffix(const BinaryDistinctString& suffix) const {
  return suffix.text_.size() <= text_.size() &&
         text_.compare(text_.size() - suffix.text_.size(), suffix.text_.size(), suffix.text_) == 0;
}

BinaryDistinctString BinaryDistinctString::lowercased() const { return unicode::lowercased(text_); }

namespace {

// The text cut before every starter (a code point of combining class 0): each piece is a
// starter with the marks that follow it, and normalises on its own.
std::vector<std::string_view> starterRuns(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = unicode::nextCodePoint(text, i);
    if (at > start && unicode::canonicalCombiningClass(c) == 0) {
      runs.push_back(text.substr(start, at - start));
      start = at;
    }
  }
  if (start < text.size()) runs.push_back(text.substr(start));
  return runs;
}

} // namespace

// Canonically equivalent text matches (a precomposed letter matches the letter followed by
// its combining mark), whole starters with their marks at a time; the text between the
// matches is kept as it was.
BinaryDistinctString BinaryDistinctString::replacingOccurrences(const BinaryDistinctString& of,
                                                                const BinaryDistinctString& with) const {
  if (of.text_.empty()) return *this;
  const std::string target = unicode::normalized(of.text_, unicode::NormalForm::nfd);
  if (target.empty()) return *this;
  std::string out;
  if (unicode::isAscii(text_)) {
    // Every ASCII character is a starter of its own and its own decomposition.
    if (!unicode::isAscii(target)) return *this;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t hit = text_.find(target, pos);
      if (hit == std::string::npos) break;
      out.append(text_, pos, hit - pos);
      out += with.text_;
      pos = hit + target.size();
    }
    out.append(text_, pos);
    return BinaryDistinctString(std::move(out));
  }
  const auto runs = starterRuns(text_);
  std::vector<std::string> decomposed;
  decomposed.reserve(runs.size());
  for (auto run : runs) decomposed.push_back(unicode::normalized(run, unicode::NormalForm::nfd));
  std::size_t i = 0;
  while (i < runs.size()) {
    // The runs from i whose decomposition spells the target exactly.
    std::size_t length = 0, j = i;
    bool matched = false;
    while (j < runs.size() && length < target.size()) {
      const std::string& piece = decomposed[j];
      if (piece.size() > target.size() - length || target.compare(length, piece.size(), piece) != 0) break;
      length += piece.size();
      ++j;
      matched = length == target.size();
    }
    if (matched) {
      out += with.text_;
      i = j;
    } else {
      out.append(runs[i]);
      ++i;
    }
  }
  return BinaryDistinctString(std::move(out));
}

std::vector<BinaryDistinctCharacter> BinaryDistinctString::characters() const {
  std::vector<BinaryDistinctCharacter> out;
  for (auto& g : unicode::graphemes(text_)) out.emplace_back(std::move(g));
  return out;
}

std::strong_ordering BinaryDistinctString::operator<=>(const BinaryDistinctString& other) const {
  return compareUtf16(text_, other.text_);
}

std::strong_ordering compareUtf16(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == a.size() || i == b.size()) return a.size() <=> b.size();
  // Back up to the start of the code point in which the texts differ.
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  std::size_t ia = i, ib = i;
  uint32_t ka = utf16OrderKey(unicode::nextCodePoint(a, ia));
  uint32_t kb = utf16OrderKey(unicode::nextCodePoint(b, ib));
  if (ka != kb) return ka <=> kb;
  // Equal code points from different bytes only happen with invalid UTF-8.
  return a.substr(i) <=> b.substr(i);
}

} // namespace keelward
