#include "Keelward/Tokenizers/Regex.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// ICU counts its matching steps in units of ten thousand ("time"). A search over a text
// (every find of it together) may take a thousand units (some ten million steps, a
// fraction of a second) plus a thousand steps a byte of the text, so that a pattern whose
// every find backtracks a little cannot make the whole search run for hours; its
// backtracking stack 8 MiB plus 64 bytes a byte of the text (the GPT-2 pattern takes 24
// bytes a character of a run of white space).
constexpr int64_t kSearchUnits = 1000;
constexpr int64_t kSearchStepsPerByte = 1000;
constexpr int64_t kStepsPerUnit = 10000;
constexpr int64_t kStackBytes = int64_t{8} << 20;
constexpr int64_t kStackBytesPerByte = 64;

struct Utf8Text {
  explicit Utf8Text(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  }
  ~Utf8Text() { utext_close(ut); }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  UText* ut = nullptr;
};

// The pattern as a message quotes it: a long one is cut (at a character) after 80 bytes.
std::string quoted(const std::string& pattern) {
  constexpr std::size_t shown = 80;
  if (pattern.size() <= shown) return "“" + pattern + "”";
  std::size_t cut = shown;
  while (cut > 0 && (static_cast<unsigned char>(pattern[cut]) & 0xC0) == 0x80) --cut;
  return "“" + pattern.substr(0, cut) + "…”";
}

std::string origin(const std::string& file) { return file.empty() ? "" : " of “" + file + "”"; }

} // namespace

void PatternBudget::spend(std::string_view pattern) {
  spent_ += pattern.size();
  if (spent_ > maxBytes)
    throw TokenizerConfigurationError("The regular expressions of “" + file_ + "” hold more than the " +
                                      std::to_string(maxBytes) + " bytes that a tokenizer’s expressions may hold.");
}

// One search over one text, with the bounds above: ICU's match callback counts the units
// of its finds and stops the one that passes the search's allowance.
class Regex::Search {
public:
  Search(const Regex& regex, std::size_t textBytes, UErrorCode& status)
      : regex_(regex), textBytes_(textBytes),
        allowance_(kSearchUnits + static_cast<int64_t>(textBytes) * kSearchStepsPerByte / kStepsPerUnit) {
    matcher_.reset(regex.compiled_->pattern->matcher(status));
    if (U_FAILURE(status)) return;
    const int64_t stack = kStackBytes + static_cast<int64_t>(std::min<std::size_t>(textBytes, INT32_MAX)) * kStackBytesPerByte;
    matcher_->setStackLimit(static_cast<int32_t>(std::min<int64_t>(stack, INT32_MAX)), status);
    matcher_->setMatchCallback(&Search::tick, this, status);
  }

  icu::RegexMatcher& matcher() { return *matcher_; }

  // The next match; false at the end of the text. Throws when the find runs past a bound.
  bool find(UErrorCode& status) {
    const bool found = matcher_->find(status);
    if (status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT)
      throw TokenizerConfigurationError("The pattern " + quoted(regex_.source_) + origin(regex_.file_) +
                                        " takes too long to match a text of " + std::to_string(textBytes_) +
                                        " bytes: it backtracks without end.");
    if (status == U_REGEX_STACK_OVERFLOW || status == U_MEMORY_ALLOCATION_ERROR)
      throw TokenizerConfigurationError("The pattern " + quoted(regex_.source_) + origin(regex_.file_) +
                                        " needs more memory than matching a text of " + std::to_string(textBytes_) +
                                        " bytes may take.");
    return found && U_SUCCESS(status);
  }

private:
  static UBool tick(const void* context, int32_t) {
    auto* search = static_cast<Search*>(const_cast<void*>(context));
    return ++search->units_ <= search->allowance_;
  }

  const Regex& regex_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
  std::size_t textBytes_;
  int64_t allowance_;
  int64_t units_ = 0;
};

std::optional<Regex> Regex::compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, 0, parseError, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  Regex r;
  auto c = std::make_shared<Compiled>();
  c->pattern = std::move(compiled);
  r.compiled_ = std::move(c);
  r.source_ = std::string(pattern);
  return r;
}

Regex Regex::compileOrThrow(std::string_view pattern) {
  auto r = compile(pattern);
  if (!r) throw TokenizerConfigurationError("Cannot build regexp from " + std::string(pattern));
  return std::move(*r);
}

Regex Regex::compileFromFile(std::string_view pattern, PatternBudget& budget) {
  budget.spend(pattern);
  Regex r = compileOrThrow(pattern);
  r.file_ = budget.file();
  return r;
}

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
  std::vector<Match> out;
  UErrorCode status = U_ZERO_ERROR;
  Utf8Text input(text);
  Search search(*this, text.size(), status);
  if (U_FAILURE(status)) return out;
  icu::RegexMatcher& m = search.matcher();
  m.reset(input.ut);
  const int32_t groups = m.groupCount();
  // ICU's find() moves one code point on after an empty match and ends at the text's end.
  while (search.find(status)) {
    Match match;
    match.begin = static_cast<std::size_t>(m.start64(status));
    match.end = static_cast<std::size_t>(m.end64(status));
    match.captureBegin = match.begin;
    match.captureEnd = match.end;
    for (int32_t g = groups; g >= 1; --g) {
      int64_t s = m.start64(g, status);
      if (s >= 0) {
        match.captureBegin = static_cast<std::size_t>(s);
        match.captureEnd = static_cast<std::size_t>(m.end64(g, status));
        break;
      }
    }
    out.push_back(match);
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::ranges(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  UErrorCode status = U_ZERO_ERROR;
  Utf8Text input(text);
  Search search(*this, text.size(), status);
  if (U_FAILURE(status)) return out;
  icu::RegexMatcher& m = search.matcher();
  m.reset(input.ut);
  while (search.find(status))
    out.emplace_back(static_cast<std::size_t>(m.start64(status)), static_cast<std::size_t>(m.end64(status)));
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString repl =
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
  Search search(*this, text.size(), status);
  if (U_FAILURE(status)) return std::string(text);
  icu::RegexMatcher& m = search.matcher();
  m.reset(input);
  // ICU's replaceAll, one bounded find at a time.
  icu::UnicodeString result;
  while (search.find(status)) {
    m.appendReplacement(result, repl, status);
    if (U_FAILURE(status)) return std::string(text);
  }
  if (U_FAILURE(status)) return std::string(text);
  m.appendTail(result);
  std::string out;
  result.toUTF8String(out);
  return out;
}

} // namespace keelward
