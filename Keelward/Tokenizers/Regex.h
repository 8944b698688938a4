#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keelward {

// The file that a tokenizer's stages (and so their patterns) are read from.
inline constexpr const char* kTokenizerDataFile = "tokenizer.json";

// What the regular expressions read from one tokenizer file may hold together. ICU's
// compilation has no limit of its own and some patterns cost it about a millisecond a byte
// (sets under case folding), so bounding the bytes compiled from one file bounds the time
// its load takes (to some 4 s at worst); real tokenizers hold a few hundred bytes of
// patterns.
class PatternBudget {
public:
  static constexpr std::size_t maxBytes = 4096;
  explicit PatternBudget(std::string file = kTokenizerDataFile) : file_(std::move(file)) {}
  const std::string& file() const { return file_; }
  // Counts the pattern in; throws TokenizerConfigurationError naming the file when the file's
  // patterns together hold more than maxBytes.
  void spend(std::string_view pattern);

private:
  std::string file_;
  std::size_t spent_ = 0;
};

// A compiled ICU regular expression over UTF-8 text; ranges are byte offsets. Immutable
// and shareable between threads (each search makes its own matcher).
//
// Every search is bounded, so that no pattern can hang or exhaust the process: each find
// may take some ten million steps of ICU's engine plus 16 a byte of the text (the patterns
// of real tokenizers take a few steps a byte; one that backtracks without end runs into the
// bound at once), and its backtracking may hold 8 MiB plus 64 bytes a byte of the text. A
// search past either throws TokenizerConfigurationError saying so, naming the file the
// pattern came from.
class Regex {
public:
  // The toolkit's own patterns. None when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern);
  // Throws TokenizerConfigurationError("Cannot build regexp from " + pattern).
  static Regex compileOrThrow(std::string_view pattern);
  // A pattern read from a tokenizer file: counted into the file's budget first (which
  // throws past its bound), then compiled as compileOrThrow does.
  static Regex compileFromFile(std::string_view pattern, PatternBudget& budget);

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
  // Every match replaced by the template ("$1" names a capture group); a template that
  // names no group of the pattern leaves the text as it is.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

private:
  struct Compiled;
  class Search;
  std::shared_ptr<const Compiled> compiled_;
  std::string source_;
  std::string file_; // empty for the toolkit's own patterns
};

} // namespace keelward
