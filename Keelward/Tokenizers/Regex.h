#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keelward {

// A compiled ICU regular expression over UTF-8 text; ranges are byte offsets. Immutable
// and shareable between threads (each search makes its own matcher).
class Regex {
public:
  // None when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern);
  // Throws TokenizerConfigurationError("Cannot build regexp from " + pattern).
  static Regex compileOrThrow(std::string_view pattern);

  const std::string& pattern() const { return source_; }

  struct Match {
    std::size_t begin = 0, end = 0;
    // The highest-numbered capture group that took part, or the whole match.
    std::size_t captureBegin = 0, captureEnd = 0;
  };
  // Every match, searching on from the end of the previous one; after an empty match the
  // search steps one character on, and it stops at the end of the text.
  std::vector<Match> matches(std::string_view text) const;
  std::vector<std::pair<std::size_t, std::size_t>> ranges(std::string_view text) const;
  // Every match replaced by the template ("$1" names a capture group).
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  std::string source_;
};

} // namespace keelward
