/*
 * Implements the decoders a tokenizer configuration can name, and the factory that builds them
 * from its "type" member. Each decoder maps a list of token strings to a list of text pieces. A
 * Sequence feeds each stage the previous stage's output, so the order of stages matters. The
 * byte-level, byte-fallback and fuse stages merge runs of tokens into one piece, while the others
 * work token by token and keep the count.
 */
#include "Keelward/Tokenizers/Decoders.h"

#include "Keelward/Tokenizers/ByteTables.h"
#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/Normalizers.h"
#include "Keelward/Tokenizers/Regex.h"
#include "Keelward/Tokenizers/StringSplitting.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

namespace {

using Tokens = std::vector<std::string>;

class DecoderSequence final : public Decoder {
public:
  explicit DecoderSequence(std::vector<std::shared_ptr<const Decoder>> d) : decoders_(std::move(d)) {}
  Tokens decode(const Tokens& tokens) const override {
    Tokens current = tokens;
    // An empty list of stages returns the tokens unchanged.
    for (const auto& d : decoders_) current = d->decode(current);
    return current;
  }

private:
  std::vector<std::shared_ptr<const Decoder>> decoders_;
};

class WordPieceDecoder final : public Decoder {
public:
  explicit WordPieceDecoder(const Config& config)
      : re_(Regex::compileOrThrow(R"(\s(\.|\?|\!|\,|'\s|n't|'m|'s|'ve|'re))")) {
    auto prefix = config["prefix"].string();
    if (!prefix) throw TokenizerConfigurationError("Missing `prefix` configuration for WordPieceDecoder.");
    prefix_ = *prefix;
    cleanup_ = config["cleanup"].boolean(false);
  }

  Tokens decode(const Tokens& tokens) const override {
    Tokens out;
    out.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string t = tokens[i];
      // The first token is kept as it is. Each later token loses the prefix if it begins with it
      // and otherwise gains a leading space. With prefix "##", ["un", "##able", "."] becomes "un",
      // "able", " .", and cleanup then turns " ." into ".".
      if (i > 0) {
        if (t.compare(0, prefix_.size(), prefix_) == 0) t.erase(0, prefix_.size());
        else t.insert(t.begin(), ' ');
      }
      out.push_back(cleanup_ ? clean(t) : t);
    }
    return out;
  }

private:
  std::string clean(const std::string& s) const { return replacingAll(re_.replaceAll(s, "$1"), " do not", " don't"); }

  Regex re_;
  std::string prefix_;
  bool cleanup_ = false;
};

std::string bytesToText(const std::string& joined) {
  std::string bytes;
  bytes.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    std::size_t start = i;
    // Each code point of the joined tokens maps back to one byte through the byte table.
    int b = byteOfCodePoint(unicode::nextCodePoint(joined, i));
    // A character outside the byte table (only foreign tokens carry one) stays as it is.
    if (b < 0) bytes.append(joined, start, i - start);
    else bytes.push_back(static_cast<char>(b));
  }
  // The rebuilt bytes may hold a split or invalid sequence, so they are repaired to UTF-8 with
  // U+FFFD.
  return unicode::repairUtf8(bytes);
}

class ByteLevelDecoder final : public Decoder {
public:
  explicit ByteLevelDecoder(std::shared_ptr<const std::unordered_set<std::string>> addedTokens)
      : addedTokens_(std::move(addedTokens)) {}
  Tokens decode(const Tokens& tokens) const override {
    Tokens out;
    std::string pending;
    bool hasPending = false;
    for (const auto& t : tokens) {
      // Added tokens pass through untouched and end the current run. The other tokens are joined
      // first, so a character whose bytes span several tokens decodes whole.
      if (addedTokens_ && addedTokens_->count(t)) {
        if (hasPending) out.push_back(bytesToText(pending));
        pending.clear();
        hasPending = false;
        out.push_back(t);
      } else {
        pending += t;
        // Kept apart from pending so that a run of empty tokens still yields one empty piece.
        hasPending = true;
      }
    }
    if (hasPending) out.push_back(bytesToText(pending));
    return out;
  }

private:
  std::shared_ptr<const std::unordered_set<std::string>> addedTokens_;
};

class ReplaceDecoder final : public Decoder {
public:
  explicit ReplaceDecoder(std::optional<StringReplacePattern> p) : pattern_(std::move(p)) {}
  Tokens decode(const Tokens& tokens) const override {
    // With no pattern in the configuration, this stage changes nothing.
    if (!pattern_) return tokens;
    Tokens out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back(pattern_->apply(t));
    return out;
  }

private:
  std::optional<StringReplacePattern> pattern_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class ByteFallbackDecoder final : public Decoder {
public:
  Tokens decode(const Tokens& tokens) const override {
    Tokens out;
    std::string pending;
    for (const auto& t : tokens) {
      // Only exact six-character tokens of the form <0xHH>, in either case of hex, are bytes.
      // Anything else, such as <0x4>, is an ordinary token.
      if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hexDigit(t[3]) >= 0 && hexDigit(t[4]) >= 0) {
        pending.push_back(static_cast<char>(hexDigit(t[3]) * 16 + hexDigit(t[4])));
        continue;
      }
      // A run of bytes becomes one piece. <0xE2>, <0x82>, <0xAC> give the three bytes of U+20AC,
      // while an incomplete run such as <0xE2> alone gives U+FFFD.
      if (!pending.empty()) {
        out.push_back(unicode::repairUtf8(pending));
        pending.clear();
      }
      out.push_back(t);
    }
    if (!pending.empty()) out.push_back(unicode::repairUtf8(pending));
    return out;
  }
};

class FuseDecoder final : public Decoder {
public:
  Tokens decode(const Tokens& tokens) const override {
    std::string joined;
    for (const auto& t : tokens) joined += t;
    // Always returns one piece, which is empty when there are no tokens.
    return {joined};
  }
};

class StripDecoder final : public Decoder {
public:
  explicit StripDecoder(const Config& config) {
    auto content = config["content"].string();
    if (!content) throw TokenizerConfigurationError("Incorrect StripDecoder configuration: can't parse `content`.");
    auto start = config["start"].integer();
    if (!start) throw TokenizerConfigurationError("Incorrect StripDecoder configuration: can't parse `start`.");
    auto stop = config["stop"].integer();
    if (!stop) throw TokenizerConfigurationError("Incorrect StripDecoder configuration: can't parse `stop`.");
    start_ = *start;
    stop_ = *stop;
  }

  Tokens decode(const Tokens& tokens) const override {
    Tokens out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) {
      std::size_t b = 0, e = t.size();
      // Only ASCII spaces are removed: at most start_ from the front and at most stop_ from the
      // back. With start 1 and stop 0, "  ab " becomes " ab ", and zero or negative counts remove
      // nothing.
      for (int64_t n = 0; n < start_ && b < e && t[b] == ' '; ++n) ++b;
      for (int64_t n = 0; n < stop_ && e > b && t[e - 1] == ' '; ++n) --e;
      out.push_back(t.substr(b, e - b));
    }
    return out;
  }

private:
  int64_t start_ = 0, stop_ = 0;
};

class MetaspaceDecoder final : public Decoder {
public:
  explicit MetaspaceDecoder(const Config& config) {
    addPrefixSpace_ = config["addPrefixSpace"].boolean(false);
    replacement_ = config["replacement"].string("_");
  }
  Tokens decode(const Tokens& tokens) const override {
    Tokens out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back(replacingAll(t, replacement_, " "));
    // Only one leading space of the first piece is dropped, and only when the prefix-space option
    // is on.
    if (addPrefixSpace_ && !out.empty() && !out[0].empty() && out[0][0] == ' ') out[0].erase(0, 1);
    return out;
  }

private:
  bool addPrefixSpace_ = false;
  std::string replacement_;
};

} // namespace

std::shared_ptr<const Decoder> DecoderFactory::fromConfig(const Config& config,
                                                          std::shared_ptr<const std::unordered_set<std::string>> addedTokens,
                                                          PatternBudget* patterns) {
  auto type = config["type"].string();
  // No string type gives no decoder, which also drops such entries from a Sequence.
  if (!type) return nullptr;
  PatternBudget own;
  // Without a caller's budget, every pattern of this configuration, nested sequences included,
  // counts into one local budget.
  if (!patterns) patterns = &own;
  const std::string& t = *type;
  if (t == "Sequence") {
    const Config::Array* list = config["decoders"].array();
    if (!list) throw TokenizerConfigurationError("No decoders in Sequence");
    std::vector<std::shared_ptr<const Decoder>> stages;
    for (const Config& c : *list)
      if (auto d = fromConfig(c, nullptr, patterns)) stages.push_back(std::move(d));
    return std::make_shared<DecoderSequence>(std::move(stages));
  }
  if (t == "WordPiece") return std::make_shared<WordPieceDecoder>(config);
  if (t == "ByteLevel") return std::make_shared<ByteLevelDecoder>(std::move(addedTokens));
  if (t == "Replace") return std::make_shared<ReplaceDecoder>(StringReplacePattern::from(config, patterns));
  if (t == "ByteFallback") return std::make_shared<ByteFallbackDecoder>();
  if (t == "Fuse") return std::make_shared<FuseDecoder>();
  if (t == "Strip") return std::make_shared<StripDecoder>(config);
  if (t == "Metaspace") return std::make_shared<MetaspaceDecoder>(config);
  throw TokenizerConfigurationError("Unsupported Decoder type: " + t);
}

} // namespace keelward
