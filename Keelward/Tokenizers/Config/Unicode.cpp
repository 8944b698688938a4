/*
 * Wraps ICU for the tokenizers' UTF-8 text handling: grapheme segmentation, lower-casing,
 * normalization, code-point decoding and encoding, UTF-16 conversion, character properties and
 * regex escaping. Most text operations first take an ASCII-only shortcut and call ICU only when a
 * byte is 0x80 or above. Decoding goes through nextCodePoint or the same U8_NEXT macro, so an
 * ill-formed sequence becomes U+FFFD throughout. Segmentation shares one break iterator per
 * thread, which graphemeBoundaries points at the caller's text only for the length of the call.
 */
#include "Keelward/Tokenizers/Config/Unicode.h"

#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace keelward::unicode {

namespace {

// One grapheme iterator per thread: break iterators are not safe to share while in use.
icu::BreakIterator& characterIterator() {
  // Created on the first call in each thread and then reused. If creation throws, the next call in
  // that thread tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
    return it;
  }();
  return *iterator;
}

} // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> bounds;
  // There is at most one boundary per byte plus the end, so this reservation covers every path.
  bounds.reserve(text.size() + 1);
  // Empty text has the single boundary 0, so graphemes yields nothing and graphemeCount returns 0.
  if (text.empty()) {
    bounds.push_back(0);
    return bounds;
  }
  if (isAscii(text)) {
    // Only CR LF joins two ASCII characters into one cluster.
    bounds.push_back(0);
    // For "a\r\nb" this pushes 0, 1 and 3, skips 2 (between CR and LF), then ends with 4. That
    // gives the clusters "a", "\r\n" and "b".
    for (std::size_t i = 1; i < text.size(); ++i)
      if (!(text[i - 1] == '\r' && text[i] == '\n')) bounds.push_back(i);
    bounds.push_back(text.size());
    return bounds;
  }
  {
    // When no code point takes part in any cluster rule (all of break class Other), every
    // code point is a cluster of its own; only other text needs the break iterator.
    bounds.push_back(0);
    bool allOther = true;
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = nextCodePoint(text, i);
      if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER) {
        allOther = false;
        break;
      }
      // nextCodePoint has already moved i past the code point, so this is the boundary after it.
      // The last one pushed equals the text size.
      bounds.push_back(i);
    }
    if (allOther) return bounds;
    bounds.clear();
  }
  UErrorCode status = U_ZERO_ERROR;
  // A null first argument makes ICU allocate the UText, which utext_close releases below. It reads
  // the caller's bytes in place.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU cannot open text");
  icu::BreakIterator& it = characterIterator();
  it.setText(ut, status);
  // first() gives 0, and the last boundary before DONE is the text's end, matching the shortcuts'
  // convention.
  for (int32_t p = it.first(); p != icu::BreakIterator::DONE; p = it.next())
    bounds.push_back(static_cast<std::size_t>(p));
  // Leave no dangling pointer to the caller's text inside the thread's iterator.
  icu::UnicodeString empty;
  it.setText(empty);
  utext_close(ut);
  return bounds;
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  auto b = graphemeBoundaries(text);
  for (std::size_t i = 0; i + 1 < b.size(); ++i) out.emplace_back(text.substr(b[i], b[i + 1] - b[i]));
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  return graphemeBoundaries(text).size() - 1;
}

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU lower-cases UTF-16, so the text makes a round trip through UnicodeString. Full
  // lower-casing may change the byte length.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalized(std::string_view text, NormalForm form) {
  if (isAscii(text)) return std::string(text); // every form leaves ASCII as it is
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || !n) throw std::runtime_error("ICU normalizer unavailable");
  // The normalizer is given well-formed UTF-8 with each invalid subpart as U+FFFD, which matches
  // decoding elsewhere.
  std::string valid = repairUtf8(text);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  // With options 0 and no Edits, the result is written straight into out through the byte sink.
  n->normalizeUTF8(0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return out;
}

char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  // U8_NEXT gives a negative value for an ill-formed sequence after moving pos past it, so a
  // caller's loop always moves forward.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(nextCodePoint(text, i));
  return out;
}

// Encodes by ranges without checking the value. For example, U+00E9 becomes 0xC3 (0xC0 | 0x3) and
// then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), pos, static_cast<int32_t>(bytes.size()), c);
    i = static_cast<std::size_t>(pos);
    // The three bytes are U+FFFD in UTF-8. A valid sequence is copied byte for byte from start to
    // the new offset.
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = nextCodePoint(text, i);
    // Above the BMP this writes a surrogate pair. U+1F600 gives 0xF600 after subtracting 0x10000,
    // so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate followed by a low one is combined and the low unit is skipped. For example,
    // 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD; // an unpaired surrogate has no UTF-8 form
    }
    appendUtf8(out, c);
  }
  return out;
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

int canonicalCombiningClass(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)); }

bool isUpperOrTitle(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_UPPERCASE_LETTER || t == U_TITLECASE_LETTER;
}

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool isSpaceSeparator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isOtherCategory(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
         t == U_UNASSIGNED;
}

std::string escapeRegex(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Every printable ASCII character other than a letter or digit gets a backslash, so "a.b"
    // becomes "a\.b". Spaces, controls and the bytes of multi-byte characters are copied
    // unchanged.
    if (c < 0x80 && !alnum && c > 0x20 && c != 0x7F) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

} // namespace keelward::unicode
