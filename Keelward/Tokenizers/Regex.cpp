#include "Keelward/Tokenizers/Regex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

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

} // namespace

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

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
  std::vector<Match> out;
  UErrorCode status = U_ZERO_ERROR;
  Utf8Text input(text);
  std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(status));
  if (U_FAILURE(status)) return out;
  m->reset(input.ut);
  const int32_t groups = m->groupCount();
  // ICU's find() moves one code point on after an empty match and ends at the text's end.
  while (m->find(status) && U_SUCCESS(status)) {
    Match match;
    match.begin = static_cast<std::size_t>(m->start64(status));
    match.end = static_cast<std::size_t>(m->end64(status));
    match.captureBegin = match.begin;
    match.captureEnd = match.end;
    for (int32_t g = groups; g >= 1; --g) {
      int64_t s = m->start64(g, status);
      if (s >= 0) {
        match.captureBegin = static_cast<std::size_t>(s);
        match.captureEnd = static_cast<std::size_t>(m->end64(g, status));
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
  std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(status));
  if (U_FAILURE(status)) return out;
  m->reset(input.ut);
  while (m->find(status) && U_SUCCESS(status))
    out.emplace_back(static_cast<std::size_t>(m->start64(status)), static_cast<std::size_t>(m->end64(status)));
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString repl =
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
  std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString result = m->replaceAll(repl, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

} // namespace keelward
