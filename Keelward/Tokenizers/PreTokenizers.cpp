/*
 * Splits normalized text into pieces before tokenization. PreTokenizerFactory::fromConfig chooses
 * an implementation from the "type" string, recursing for Sequence with one shared PatternBudget
 * for Split expressions; the fixed expressions of the built-in kinds are compiled once and shared
 * by reference. Each preTokenize returns the pieces of one text, and the vector overload flattens
 * the pieces of several texts in order, which is how a Sequence feeds each stage the whole output
 * of the previous one.
 */
#include "Keelward/Tokenizers/PreTokenizers.h"

#include "Keelward/Tokenizers/ByteTables.h"
#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/Regex.h"
#include "Keelward/Tokenizers/StringSplitting.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

// Alternatives are tried in order: contractions, letters, numbers or other symbols each with one
// optional leading space, white space not followed by non-space, then any white space. "a  b"
// gives "a", " " and " b", leaving a single space to join the next word.
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Pieces of each text are moved into one list in input order; nothing is merged across texts.
std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   PreTokenizerOptions options) const {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto pieces = preTokenize(t, options);
    out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  return out;
}

namespace {

const char* const kBertPattern =
    R"([^\s\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E])";
const char* const kPunctuationPattern =
    R"([^\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+|[\p{P}\u0021-\u002F\u003A-\u0040\u005B-\u0060\u007B-\u007E]+)";

// Patterns are compared by content, not by pointer; a string matching none of the first five falls
// through to the single-digit expression.
const Regex& cached(const char* pattern) {
  // The fixed patterns compile once per process.
  static const Regex byteLevel = Regex::compileOrThrow(kByteLevelPattern);
  static const Regex bert = Regex::compileOrThrow(kBertPattern);
  static const Regex punctuation = Regex::compileOrThrow(kPunctuationPattern);
  static const Regex whitespace = Regex::compileOrThrow(R"(\S+)");
  static const Regex digits = Regex::compileOrThrow(R"([^\d]+|\d+)");
  static const Regex digit = Regex::compileOrThrow(R"([^\d]+|\d)");
  std::string_view p(pattern);
  if (p == kByteLevelPattern) return byteLevel;
  if (p == kBertPattern) return bert;
  if (p == kPunctuationPattern) return punctuation;
  if (p == R"(\S+)") return whitespace;
  if (p == R"([^\d]+|\d+)") return digits;
  return digit;
}

// Empty matches are dropped, and text between matches never appears in the result, so \S+ discards
// all white space.
std::vector<std::string> matchedTexts(std::string_view text, const Regex& re) {
  std::vector<std::string> out;
  for (const auto& [b, e] : re.ranges(text))
    if (e > b) out.emplace_back(text.substr(b, e - b));
  return out;
}

// Bert, Punctuation, Digits and Whitespace: the matched texts, the rest dropped.
class PatternPreTokenizer final : public PreTokenizer {
public:
  explicit PatternPreTokenizer(const Regex& re) : re_(re) {}
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions) const override {
    return matchedTexts(text, re_);
  }

private:
  // The reference points at one of cached's function-local statics, which live until the process
  // ends.
  const Regex& re_;
};

class PreTokenizerSequence final : public PreTokenizer {
public:
  explicit PreTokenizerSequence(std::vector<std::shared_ptr<const PreTokenizer>> s) : stages_(std::move(s)) {}
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override {
    std::vector<std::string> pieces{std::string(text)};
    // Every stage is applied to each current piece and the results are concatenated, so pieces
    // split by one stage never rejoin; the same options go to every piece.
    for (const auto& s : stages_) pieces = s->PreTokenizer::preTokenize(pieces, options);
    return pieces;
  }

private:
  std::vector<std::shared_ptr<const PreTokenizer>> stages_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
public:
  enum class PrependScheme { first, never, always };
  // Absent keys give no prefix and a replacement of " ", strRep defaults to the replacement, and
  // any scheme but "first" or "never", missing included, means always.
  explicit MetaspacePreTokenizer(const Config& config) {
    addPrefixSpace_ = config["addPrefixSpace"].boolean(false);
    replacement_ = config["replacement"].string(" ");
    stringReplacement_ = config["strRep"].string(replacement_);
    auto scheme = config["prependScheme"].string();
    prependScheme_ = scheme == "first" ? PrependScheme::first : scheme == "never" ? PrependScheme::never
                                                                                  : PrependScheme::always;
  }

  // Every space becomes stringReplacement_. The prefix is added only when addPrefixSpace is set,
  // the text does not already start with replacement_, and the scheme allows it ("first" only for
  // the first section): with strRep "_", "a b" becomes "_a_b" before splitting.
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const override {
    std::string normalized = replacingAll(text, " ", stringReplacement_);
    std::string prefix;
    if (addPrefixSpace_ && normalized.compare(0, replacement_.size(), replacement_) != 0) {
      if (prependScheme_ == PrependScheme::always || (prependScheme_ == PrependScheme::first && options.firstSection))
        prefix = stringReplacement_;
    }
    std::string full = prefix + normalized;
    // The replacement is searched as the literal text it is, so that a replacement made
    // of expression metacharacters still splits where it stands.
    return splitAt(full, plainRanges(full, replacement_), SplitDelimiterBehavior::mergedWithNext);
  }

private:
  bool addPrefixSpace_ = false;
  std::string replacement_, stringReplacement_;
  PrependScheme prependScheme_ = PrependScheme::always;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
  explicit ByteLevelPreTokenizer(const Config& config) {
    addPrefixSpace_ = config["addPrefixSpace"].boolean(false);
    trimOffsets_ = config["trimOffsets"].boolean(true);
    useRegex_ = config["useRegex"].boolean(true);
  }

  // Without the expression the whole text is one piece. The prefix space goes onto every piece not
  // starting with a space, not just the first, before each piece is byte-encoded.
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions) const override {
    std::vector<std::string> pieces;
    if (useRegex_) pieces = matchedTexts(text, cached(kByteLevelPattern));
    else pieces.emplace_back(text);
    for (auto& p : pieces) {
      if (addPrefixSpace_ && (p.empty() || p[0] != ' ')) p.insert(p.begin(), ' ');
      p = byteEncode(p);
    }
    return pieces;
  }

private:
  bool addPrefixSpace_ = false, trimOffsets_ = true, useRegex_ = true;
};

class SplitPreTokenizer final : public PreTokenizer {
public:
  // A "String" pattern takes precedence over "Regex"; with neither, hasPattern_ stays false and
  // the text passes through as one piece. A regular expression is counted into the file's budget.
  SplitPreTokenizer(const Config& config, PatternBudget& patterns) {
    invert_ = config["invert"].boolean(false);
    Config pattern = config["pattern"];
    if (auto s = pattern["String"].string()) {
      plain_ = *s;
      hasPattern_ = true;
    } else if (auto r = pattern["Regex"].string()) {
      regex_ = Regex::compileFromFile(*r, patterns);
      hasPattern_ = true;
    }
  }

  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions) const override {
    if (!hasPattern_) return {std::string(text)};
    if (regex_) return splitAt(text, regex_->ranges(text), true);
    // For a literal pattern, invert_ flips the last argument of splitAt.
    return splitAt(text, plainRanges(text, plain_), !invert_);
  }

private:
  bool invert_ = false, hasPattern_ = false;
  std::optional<Regex> regex_;
  std::string plain_;
};

} // namespace

// A top-level call makes its own budget, which nested Sequence entries share; entries without a
// type are skipped.
std::shared_ptr<const PreTokenizer> PreTokenizerFactory::fromConfig(const Config& config, PatternBudget* patterns) {
  auto type = config["type"].string();
  if (!type) return nullptr;
  PatternBudget own;
  if (!patterns) patterns = &own;
  const std::string& t = *type;
  if (t == "Sequence") {
    const Config::Array* list = config["pretokenizers"].array();
    if (!list) throw TokenizerConfigurationError("No pretokenizers in Sequence");
    std::vector<std::shared_ptr<const PreTokenizer>> stages;
    for (const Config& c : *list)
      if (auto p = fromConfig(c, patterns)) stages.push_back(std::move(p));
    return std::make_shared<PreTokenizerSequence>(std::move(stages));
  }
  if (t == "ByteLevel") return std::make_shared<ByteLevelPreTokenizer>(config);
  if (t == "Punctuation") return std::make_shared<PatternPreTokenizer>(cached(kPunctuationPattern));
  // "individualDigits" chooses one piece per digit instead of one per run of digits; everything
  // else becomes pieces of non-digits.
  if (t == "Digits")
    return std::make_shared<PatternPreTokenizer>(
        cached(config["individualDigits"].boolean(false) ? R"([^\d]+|\d)" : R"([^\d]+|\d+)"));
  if (t == "Split") return std::make_shared<SplitPreTokenizer>(config, *patterns);
  // Both names keep runs of non-space characters and drop the white space between them.
  if (t == "Whitespace" || t == "WhitespaceSplit") return std::make_shared<PatternPreTokenizer>(cached(R"(\S+)"));
  if (t == "Metaspace") return std::make_shared<MetaspacePreTokenizer>(config);
  if (t == "BertPreTokenizer") return std::make_shared<PatternPreTokenizer>(cached(kBertPattern));
  throw TokenizerConfigurationError("Unsupported PreTokenizer type: " + t);
}

} // namespace keelward
