/*
 * Builds text normalizers from tokenizer configuration objects. NormalizerFactory::fromConfig
 * reads the "type" string and returns a shared, immutable Normalizer, recursing for Sequence so
 * that every nested Regex is charged to one PatternBudget. Each normalizer maps a UTF-8 string to
 * a new string through the unicode helpers, and a sequence feeds each stage's output into the
 * next. StringReplacePattern holds a literal or a compiled expression with its replacement and
 * serves the Replace normalizer. Unknown types throw TokenizerConfigurationError, while a
 * configuration without a type yields null, which a Sequence skips.
 */
#include "Keelward/Tokenizers/Normalizers.h"

#include <vector>

#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/StringSplitting.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

namespace {

using unicode::NormalForm;

class NormalizerSequence final : public Normalizer {
public:
  explicit NormalizerSequence(std::vector<std::shared_ptr<const Normalizer>> n) : normalizers_(std::move(n)) {}
  std::string normalize(std::string_view text) const override {
    std::string s(text);
    // Stages run in configuration order, each on the previous stage's output; with no stages the
    // text comes back unchanged.
    for (const auto& n : normalizers_) s = n->normalize(s);
    return s;
  }

private:
  std::vector<std::shared_ptr<const Normalizer>> normalizers_;
};

class PrependNormalizer final : public Normalizer {
public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}
  std::string normalize(std::string_view text) const override { return prepend_ + std::string(text); }

private:
  std::string prepend_;
};

class ReplaceNormalizer final : public Normalizer {
public:
  explicit ReplaceNormalizer(std::optional<StringReplacePattern> p) : pattern_(std::move(p)) {}
  std::string normalize(std::string_view text) const override {
    // When the configuration gave no usable pattern, the text passes through unchanged rather than
    // failing.
    return pattern_ ? pattern_->apply(text) : std::string(text);
  }

private:
  std::optional<StringReplacePattern> pattern_;
};

class LowercaseNormalizer final : public Normalizer {
public:
  std::string normalize(std::string_view text) const override { return unicode::lowercased(text); }
};

class FormNormalizer final : public Normalizer {
public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  std::string normalize(std::string_view text) const override { return unicode::normalized(text, form_); }

private:
  NormalForm form_;
};

class BertNormalizer final : public Normalizer {
public:
  // Every flag defaults to true except stripAccents, which follows lowercase: {"lowercase": false}
  // with no "stripAccents" leaves accents in place too.
  explicit BertNormalizer(const Config& config) {
    cleanText_ = config["cleanText"].boolean(true);
    chineseChars_ = config["handleChineseChars"].boolean(true);
    lowercase_ = config["lowercase"].boolean(true);
    stripAccents_ = config["stripAccents"].boolean(lowercase_);
  }

  // The steps always run in this fixed order, whatever order the configuration lists its keys in.
  std::string normalize(std::string_view input) const override {
    std::string text(input);
    if (cleanText_) text = cleanText(text);
    if (chineseChars_) text = spaceChineseCharacters(text);
    if (stripAccents_) text = stripAccents(text);
    if (lowercase_) text = unicode::lowercased(text);
    return text;
  }

  // Works per grapheme cluster and judges each cluster by its first code point only: tab, newline
  // or carriage return turns the whole cluster into one space; NUL, U+FFFD or an other-category
  // code point drops the cluster with any marks it carries; everything else is copied as is.
  static std::string cleanText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto bounds = unicode::graphemeBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      std::string_view g = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
      std::size_t p = 0;
      char32_t c = unicode::nextCodePoint(g, p);
      if (c == 0x09 || c == 0x0A || c == 0x0D) out.push_back(' ');
      else if (c == 0 || c == 0xFFFD || unicode::isOtherCategory(c)) continue;
      else out.append(g);
    }
    return out;
  }

  // Each cluster whose first code point is a Chinese character gets a space on each side, so two
  // adjacent ones end up two spaces apart: "中文" becomes " 中  文 ".
  static std::string spaceChineseCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto bounds = unicode::graphemeBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      std::string_view g = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
      std::size_t p = 0;
      if (unicode::isChineseCharacter(unicode::nextCodePoint(g, p))) {
        out.push_back(' ');
        out.append(g);
        out.push_back(' ');
      } else {
        out.append(g);
      }
    }
    return out;
  }

  // Decomposes to NFD, then drops every code point in U+0300..U+036F: "é" becomes "e" plus U+0301,
  // then "e". The result stays in NFD, not recomposed.
  static std::string stripAccents(std::string_view text) {
    std::string nfd = unicode::normalized(text, NormalForm::nfd);
    std::string out;
    out.reserve(nfd.size());
    for (std::size_t i = 0; i < nfd.size();) {
      std::size_t start = i;
      char32_t c = unicode::nextCodePoint(nfd, i);
      if (c >= 0x300 && c <= 0x36F) continue;
      out.append(nfd, start, i - start);
    }
    return out;
  }

private:
  bool cleanText_ = true, chineseChars_ = true, stripAccents_ = true, lowercase_ = true;
};

class PrecompiledNormalizer final : public Normalizer {
public:
  // A first pass over code points deletes the listed control characters, turns each listed line or
  // space-like character into one ASCII space, and copies the rest, noting whether U+FF5E occurs;
  // the mapped text is then NFKC-normalized.
  std::string normalize(std::string_view text) const override {
    std::string mapped;
    mapped.reserve(text.size());
    bool hasTilde = false;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t start = i;
      char32_t c = unicode::nextCodePoint(text, i);
      if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F)
        continue;
      if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
          c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
        mapped.push_back(' ');
        continue;
      }
      if (c == 0xFF5E) hasTilde = true;
      mapped.append(text.substr(start, i - start));
    }
    if (!hasTilde) return unicode::normalized(mapped, NormalForm::nfkc);
    // U+FF5E stays as it is (NFKC would make it "~"): every piece between tildes is
    // normalized on its own and every tilde is kept in place.
    static const std::string tilde = "\xEF\xBD\x9E";
    std::string out;
    std::size_t start = 0;
    for (;;) {
      std::size_t hit = mapped.find(tilde, start);
      // With no further tilde the piece runs to the end of the text; otherwise it stops just
      // before the tilde, so "a~b" gives the pieces "a" and "b".
      std::string_view piece = std::string_view(mapped).substr(start, hit == std::string::npos ? std::string::npos : hit - start);
      out += unicode::normalized(piece, NormalForm::nfkc);
      if (hit == std::string::npos) break;
      out += tilde;
      start = hit + tilde.size();
    }
    return out;
  }
};

class StripNormalizer final : public Normalizer {
public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string_view text) const override {
    std::size_t b = 0, e = text.size();
    if (left_) {
      std::size_t i = 0;
      // The loop stops at the first code point that is not white space and rewinds i to its start,
      // so b is that character's byte offset, or the text length when it is all white space.
      while (i < text.size()) {
        std::size_t start = i;
        if (!unicode::isWhiteSpace(unicode::nextCodePoint(text, i))) {
          i = start;
          break;
        }
      }
      b = i;
    }
    if (right_) {
      // Walk forward, remembering where the trailing run of white space begins.
      std::size_t i = b, runStart = text.size();
      bool inRun = false;
      while (i < text.size()) {
        std::size_t start = i;
        bool ws = unicode::isWhiteSpace(unicode::nextCodePoint(text, i));
        if (ws && !inRun) {
          runStart = start;
          inRun = true;
        } else if (!ws) {
          inRun = false;
        }
      }
      e = inRun ? runStart : text.size();
    }
    if (e < b) e = b;
    return std::string(text.substr(b, e - b));
  }

private:
  bool left_, right_;
};

} // namespace

// Needs a string "content"; a "String" pattern is checked before "Regex", and with neither the
// result is none. A regular expression is compiled against the caller's budget, or a local one
// when none is given.
std::optional<StringReplacePattern> StringReplacePattern::from(const Config& config, PatternBudget* patterns) {
  auto content = config["content"].string();
  if (!content) return std::nullopt;
  Config pattern = config["pattern"];
  StringReplacePattern p;
  p.replacement_ = *content;
  if (auto s = pattern["String"].string()) {
    p.pattern_ = *s;
    return p;
  }
  if (auto r = pattern["Regex"].string()) {
    p.pattern_ = *r;
    PatternBudget own;
    p.regex_ = Regex::compileFromFile(*r, patterns ? *patterns : own);
    return p;
  }
  return std::nullopt;
}

std::string StringReplacePattern::apply(std::string_view text) const {
  // A regular expression replaces every match using the replacement as a template; a literal has
  // every occurrence replaced by replacingAll.
  if (regex_) return regex_->replaceAll(text, replacement_);
  return replacingAll(text, pattern_, replacement_);
}

// The local budget lives only for this call; passing the same pointer into the recursion makes a
// whole Sequence tree share one budget. Nested entries without a type return null and are skipped,
// so a Sequence can hold fewer stages than it lists.
std::shared_ptr<const Normalizer> NormalizerFactory::fromConfig(const Config& config, PatternBudget* patterns) {
  auto type = config["type"].string();
  if (!type) return nullptr;
  PatternBudget own;
  if (!patterns) patterns = &own;
  const std::string& t = *type;
  if (t == "Sequence") {
    const Config::Array* list = config["normalizers"].array();
    if (!list) throw TokenizerConfigurationError("No normalizers in Sequence");
    std::vector<std::shared_ptr<const Normalizer>> stages;
    for (const Config& c : *list)
      if (auto n = fromConfig(c, patterns)) stages.push_back(std::move(n));
    return std::make_shared<NormalizerSequence>(std::move(stages));
  }
  // Without a string "prepend" the prefix is empty and the text is unchanged.
  if (t == "Prepend") return std::make_shared<PrependNormalizer>(config["prepend"].string(""));
  if (t == "Replace") return std::make_shared<ReplaceNormalizer>(StringReplacePattern::from(config, patterns));
  if (t == "Lowercase") return std::make_shared<LowercaseNormalizer>();
  if (t == "NFD") return std::make_shared<FormNormalizer>(NormalForm::nfd);
  if (t == "NFC") return std::make_shared<FormNormalizer>(NormalForm::nfc);
  if (t == "NFKD") return std::make_shared<FormNormalizer>(NormalForm::nfkd);
  if (t == "NFKC" || t == "StripAccents") return std::make_shared<FormNormalizer>(NormalForm::nfkc);
  // Both names build the same normalizer from the whole object.
  if (t == "Bert" || t == "BertNormalizer") return std::make_shared<BertNormalizer>(config);
  if (t == "Precompiled") return std::make_shared<PrecompiledNormalizer>();
  if (t == "Strip")
    return std::make_shared<StripNormalizer>(config["stripLeft"].boolean(true), config["stripRight"].boolean(true));
  throw TokenizerConfigurationError("Unsupported Normalizer type: " + t);
}

} // namespace keelward
