/*
 * Builds post-processors that wrap already tokenized strings with a model's special tokens.
 * PostProcessorFactory::fromConfig picks a class from the "type" string; each postProcess takes
 * the first sequence, an optional second one and whether special tokens are wanted, and returns
 * one flat list of token strings. Required members are checked when the object is built, so a
 * processor that exists already holds its special tokens. A Sequence runs its processors in order
 * and hands the pair to the first only.
 */
#include "Keelward/Tokenizers/PostProcessors.h"

#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

namespace {

using Tokens = std::vector<std::string>;
using Pair = std::optional<Tokens>;

class TemplateProcessing final : public PostProcessor {
public:
  // Both arrays must be present, even for callers that only ever pass single inputs; missing
  // either throws, and both are copied.
  explicit TemplateProcessing(const Config& config) {
    const Config::Array* single = config["single"].array();
    if (!single) throw TokenizerConfigurationError("Missing `single` processor configuration");
    const Config::Array* pair = config["pair"].array();
    if (!pair) throw TokenizerConfigurationError("Missing `pair` processor configuration");
    single_ = *single;
    pair_ = *pair;
  }

  bool isTemplate() const override { return true; }

  // The pair template is used whenever a second sequence is present, even an empty one. Items are
  // read in order: a special token is emitted only when addSpecialTokens is set, Sequence "A"
  // inserts the first tokens, "B" the second, and any other item is ignored; single [CLS, A, SEP]
  // with ["hi"] gives ["[CLS]", "hi", "[SEP]"].
  Tokens postProcess(const Tokens& tokens, const Pair& tokensPair, bool addSpecialTokens) const override {
    const Config::Array& items = tokensPair ? pair_ : single_;
    Tokens out;
    for (const Config& item : items) {
      if (auto special = item["SpecialToken"]["id"].string()) {
        if (addSpecialTokens) out.push_back(*special);
      } else if (auto seq = item["Sequence"]["id"].string(); seq == "A") {
        out.insert(out.end(), tokens.begin(), tokens.end());
      } else if (seq == "B") {
        if (tokensPair) out.insert(out.end(), tokensPair->begin(), tokensPair->end());
      }
    }
    return out;
  }

private:
  Config::Array single_, pair_;
};

class ByteLevelPostProcessor final : public PostProcessor {
public:
  // Returns the first sequence unchanged and ignores the flag; a second sequence is not carried
  // into the result.
  Tokens postProcess(const Tokens& tokens, const Pair&, bool) const override { return tokens; }
};

// token() yields the id and the string; the processors put only the string into their output.
std::pair<uint64_t, std::string> requiredToken(const Config& config, const char* key) {
  auto t = config[key].token();
  if (!t) throw TokenizerConfigurationError(std::string("Missing `") + key + "` processor configuration");
  return *t;
}

class BertProcessing final : public PostProcessor {
public:
  explicit BertProcessing(const Config& config) : sep_(requiredToken(config, "sep")), cls_(requiredToken(config, "cls")) {}

  // Without special tokens the two sequences are just joined. With them the result is cls, A, sep,
  // and then B and another sep only when B is non-empty: A = ["a"], B = ["b"] gives cls a sep b
  // sep.
  Tokens postProcess(const Tokens& tokens, const Pair& tokensPair, bool addSpecialTokens) const override {
    Tokens out;
    if (!addSpecialTokens) {
      out = tokens;
      if (tokensPair) out.insert(out.end(), tokensPair->begin(), tokensPair->end());
      return out;
    }
    out.push_back(cls_.second);
    out.insert(out.end(), tokens.begin(), tokens.end());
    out.push_back(sep_.second);
    if (tokensPair && !tokensPair->empty()) {
      out.insert(out.end(), tokensPair->begin(), tokensPair->end());
      out.push_back(sep_.second);
    }
    return out;
  }

private:
  std::pair<uint64_t, std::string> sep_, cls_;
};

class RobertaProcessing final : public PostProcessor {
public:
  explicit RobertaProcessing(const Config& config)
      : sep_(requiredToken(config, "sep")), cls_(requiredToken(config, "cls")) {
    trimOffset_ = config["trimOffset"].boolean(true);
    addPrefixSpace_ = config["addPrefixSpace"].boolean(true);
  }

  // Trimming applies with or without special tokens. Unlike Bert, two separators stand between the
  // sequences: cls A sep sep B sep.
  Tokens postProcess(const Tokens& tokens, const Pair& tokensPair, bool addSpecialTokens) const override {
    Tokens first = trimmed(tokens);
    std::optional<Tokens> second;
    if (tokensPair) second = trimmed(*tokensPair);
    Tokens out;
    if (!addSpecialTokens) {
      out = first;
      if (second) out.insert(out.end(), second->begin(), second->end());
      return out;
    }
    out.push_back(cls_.second);
    out.insert(out.end(), first.begin(), first.end());
    out.push_back(sep_.second);
    if (second && !second->empty()) {
      out.push_back(sep_.second);
      out.insert(out.end(), second->begin(), second->end());
      out.push_back(sep_.second);
    }
    return out;
  }

private:
  Tokens trimmed(const Tokens& tokens) const {
    if (!trimOffset_) return tokens;
    Tokens out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back(trim(t));
    return out;
  }

  // Strips leading and trailing code points; with addPrefixSpace any white space counts, otherwise
  // only space separators and tab.
  std::string trim(const std::string& token) const {
    // Code points with their byte offsets.
    std::vector<std::pair<std::size_t, char32_t>> cps;
    for (std::size_t i = 0; i < token.size();) {
      std::size_t s = i;
      cps.emplace_back(s, unicode::nextCodePoint(token, i));
    }
    auto strip = [&](char32_t c) {
      return addPrefixSpace_ ? unicode::isWhiteSpace(c) : (unicode::isSpaceSeparator(c) || c == U'\t');
    };
    std::size_t lead = 0;
    while (lead < cps.size() && strip(cps[lead].second)) ++lead;
    std::size_t trail = 0;
    while (trail < cps.size() - lead && strip(cps[cps.size() - 1 - trail].second)) ++trail;
    std::size_t from = lead, to = cps.size() - trail; // code point indexes kept
    // One stripped character is put back on each side: "  ab " has lead 2 and trail 1, so from = 1
    // and to = 5, giving " ab ".
    if (addPrefixSpace_) {
      // Keep one white-space character on each side.
      if (lead > 0) from = lead - 1;
      if (trail > 0) to = cps.size() - trail + 1;
      // All white space: lead equals the count and trail stays 0, so only the first character
      // survives; an empty token stays empty.
      if (lead == cps.size()) {
        // All white space: keep a single character.
        from = 0;
        to = cps.empty() ? 0 : 1;
      }
    }
    // An index at or past the end maps to the token length, so to == cps.size() reaches the end of
    // the last code point.
    std::size_t b = from < cps.size() ? cps[from].first : token.size();
    std::size_t e = to < cps.size() ? cps[to].first : token.size();
    return e > b ? token.substr(b, e - b) : std::string();
  }

  std::pair<uint64_t, std::string> sep_, cls_;
  bool trimOffset_ = true, addPrefixSpace_ = true;
};

class SequenceProcessing final : public PostProcessor {
public:
  explicit SequenceProcessing(std::vector<std::shared_ptr<const PostProcessor>> p) : processors_(std::move(p)) {}
  // Only the first processor sees the pair; later ones get the merged list as a single sequence,
  // so a later template uses its single form. An empty list returns the first sequence alone.
  Tokens postProcess(const Tokens& tokens, const Pair& tokensPair, bool addSpecialTokens) const override {
    if (processors_.empty()) return tokens;
    Tokens current = processors_.front()->postProcess(tokens, tokensPair, addSpecialTokens);
    for (std::size_t i = 1; i < processors_.size(); ++i)
      current = processors_[i]->postProcess(current, std::nullopt, addSpecialTokens);
    return current;
  }

private:
  std::vector<std::shared_ptr<const PostProcessor>> processors_;
};

} // namespace

std::shared_ptr<const PostProcessor> PostProcessorFactory::fromConfig(const Config& config) {
  auto type = config["type"].string();
  if (!type) return nullptr;
  const std::string& t = *type;
  if (t == "TemplateProcessing") return std::make_shared<TemplateProcessing>(config);
  if (t == "ByteLevel") return std::make_shared<ByteLevelPostProcessor>();
  if (t == "RobertaProcessing") return std::make_shared<RobertaProcessing>(config);
  if (t == "BertProcessing") return std::make_shared<BertProcessing>(config);
  if (t == "Sequence") {
    const Config::Array* list = config["processors"].array();
    if (!list) throw TokenizerConfigurationError("Missing `processors` configuration");
    std::vector<std::shared_ptr<const PostProcessor>> stages;
    // Entries that are not objects, and objects without a type, are skipped instead of failing the
    // whole sequence.
    for (const Config& c : *list) {
      if (!c.dictionary()) continue;
      if (auto p = fromConfig(c)) stages.push_back(std::move(p));
    }
    return std::make_shared<SequenceProcessing>(std::move(stages));
  }
  throw TokenizerConfigurationError("Unsupported PostProcessor type: " + t);
}

} // namespace keelward
