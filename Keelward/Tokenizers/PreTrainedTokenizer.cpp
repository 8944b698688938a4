/*
 * Builds a complete tokenizer from a configuration and its data, then runs text through it in both
 * directions. The constructor gathers the data's added tokens into an id map, a special-token map,
 * a set shared with the decoder and a longest-first matcher, then builds the pre-tokenizer,
 * normalizer, post-processor, decoder and model. Tokenizing splits the text at added tokens and
 * keeps each registered added token whole; every other section is normalized, pre-tokenized and
 * tokenized by the model. Encoding then post-processes the tokens and maps them to ids, and
 * decoding maps ids back, runs the decoder and cleans up spaces. The Llama variant rewrites the
 * data before the base constructor reads it.
 */
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"

#include <algorithm>
#include <numeric>

#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/StringSplitting.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerModel.h"

namespace keelward {

namespace {

// The metaspace character: it is the Metaspace replacement, and the non-legacy Llama tokenize puts
// it in front of the text.
const char* const kMetaspace = "\xE2\x96\x81"; // U+2581

// Non-legacy data loses its normalizer and gets a Metaspace pre-tokenizer that prepends only to
// the first section. In both modes, a template built from the bos/eos settings replaces the
// post-processor unless the data's post-processor already is a template.
Config rewrittenLlamaData(const Config& tokenizerConfig, const Config& tokenizerData, bool legacy) {
  // Data that is not a dictionary is treated as an empty one, so the rewrite still adds its
  // stages.
  Config data = tokenizerData.dictionary() ? tokenizerData : Config(Config::Dictionary{});
  if (!legacy) {
    data = data.without("normalizer");
    data = data.with("pre_tokenizer", Config::object({{"type", Config("Metaspace")},
                                                      {"replacement", Config(kMetaspace)},
                                                      {"add_prefix_space", Config(true)},
                                                      {"prepend_scheme", Config("first")}}));
  }
  if (auto processor = maybeUpdatePostProcessor(tokenizerConfig, data["postProcessor"]))
    data = data.with("post_processor", *processor);
  return data;
}

} // namespace

PreTrainedTokenizer::PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict)
    : tokenizerConfig_(tokenizerConfig) {
  AddedTokens added;
  std::vector<AddedTokenMatcher::Alternative> alternatives;
  std::vector<std::size_t> lengths;
  if (const Config::Array* list = tokenizerData["addedTokens"].array()) {
    added.reserve(list->size());
    alternatives.reserve(list->size());
    lengths.reserve(list->size());
    for (const Config& entry : *list) {
      // An entry that is not a dictionary, or has no string content, is skipped entirely and
      // splits nothing.
      if (!entry.dictionary()) continue;
      auto content = entry["content"].string();
      if (!content) continue;
      // An entry with an integer id is an added token (a later one of the same content
      // replaces the id); one without still splits the text.
      if (auto id = entry["id"].integer()) {
        added.insert_or_assign(*content, *id);
        if (entry["special"].boolean(false)) specialTokens_.insert_or_assign(*content, *id);
      }
      // The length is taken before the content is moved into the alternative.
      lengths.push_back(unicode::graphemeCount(*content));
      alternatives.push_back({std::move(*content), entry["lstrip"].boolean(false), entry["rstrip"].boolean(false)});
    }
  }
  // Without any alternative there is nothing to split at: the whole text is one section.
  if (!alternatives.empty()) {
    // Longest first (in characters as a person sees them); equal lengths keep the file's order.
    std::vector<uint32_t> order(alternatives.size());
    std::iota(order.begin(), order.end(), 0u);
    // Stable sort, so ties keep file order. Example: "<s>" (3), "<|end|>" (7), "ab" (2) gives the
    // order 1, 0, 2, so "<|end|>" is tried first.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return lengths[a] > lengths[b]; });
    std::vector<AddedTokenMatcher::Alternative> ordered;
    ordered.reserve(alternatives.size());
    for (uint32_t i : order) ordered.push_back(std::move(alternatives[i]));
    // Releases the moved-from originals.
    std::vector<AddedTokenMatcher::Alternative>().swap(alternatives);
    addedTokenMatcher_ = AddedTokenMatcher(ordered);
  }
  {
    // Only entries with an id are in this set. Content-only entries still split the text, but
    // their sections go through the normal stages.
    auto addedTokens = std::make_shared<std::unordered_set<std::string>>();
    addedTokens->reserve(added.size());
    for (const auto& [content, id] : added) addedTokens->insert(content);
    addedTokens_ = std::move(addedTokens);
  }

  // The stages' regular expressions all come from one file, whose budget they share.
  PatternBudget patterns(kTokenizerDataFile);
  // The pre-tokenizer, normalizer and decoder share one budget; the post-processor's configuration
  // is not counted against it.
  preTokenizer_ = PreTokenizerFactory::fromConfig(tokenizerData["preTokenizer"], &patterns);
  normalizer_ = NormalizerFactory::fromConfig(tokenizerData["normalizer"], &patterns);
  postProcessor_ = PostProcessorFactory::fromConfig(tokenizerData["postProcessor"]);
  decoder_ = DecoderFactory::fromConfig(tokenizerData["decoder"], addedTokens_, &patterns);
  // Missing or non-boolean means cleanup stays on.
  cleanUpTokenizationSpaces_ = tokenizerConfig["cleanUpTokenizationSpaces"].boolean(true);
  // The model is built last and receives the id map of the added tokens.
  model_ = TokenizerModel::from(tokenizerConfig, tokenizerData, added, strict);
}

std::vector<std::string> PreTrainedTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
  // With no pre-tokenizer, the whole text is one piece.
  if (!preTokenizer_) return {std::string(text)};
  return preTokenizer_->preTokenize(text, options);
}

std::string PreTrainedTokenizer::normalize(std::string_view text) const {
  return normalizer_ ? normalizer_->normalize(text) : std::string(text);
}

std::vector<std::string> PreTrainedTokenizer::postProcess(const std::vector<std::string>& tokens,
                                                          bool addSpecialTokens) const {
  // Only a single sequence is processed; the second sequence is always absent.
  return postProcessor_ ? postProcessor_->postProcess(tokens, std::nullopt, addSpecialTokens) : tokens;
}

std::vector<std::string> PreTrainedTokenizer::decodeTokens(const std::vector<std::string>& tokens) const {
  return decoder_ ? decoder_->decode(tokens) : tokens;
}

std::string PreTrainedTokenizer::cleanUp(std::string_view text) const {
  std::string s(text);
  if (!cleanUpTokenizationSpaces_) return s;
  static const std::pair<const char*, const char*> rules[] = {
      {" .", "."},     {" ?", "?"},     {" !", "!"},     {" ,", ","},       {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"},   {" 's", "'s"},   {" 've", "'ve"},   {" 're", "'re"},
  };
  // The rules run in order, each over the whole string. For example, "it 's ." becomes "it 's."
  // after the first rule and "it's." after " 's".
  for (const auto& [of, with] : rules) s = replacingAll(s, of, with);
  return s;
}

std::vector<std::string> PreTrainedTokenizer::fuseUnknown(std::vector<std::string> tokens) const {
  // When fusing is on, a run of consecutive unknown tokens keeps only its first: [a, ?, ?, b]
  // becomes [a, ?, b]. With no unknown id, tokens that have no id compare equal to the empty id
  // and are fused too.
  if (!model_->fuseUnknownTokens()) return tokens;
  std::vector<std::string> out;
  out.reserve(tokens.size());
  const auto unknownId = model_->unknownTokenId();
  bool previousUnknown = false;
  for (auto& t : tokens) {
    bool unknown = model_->convertTokenToId(t) == unknownId;
    if (!(unknown && previousUnknown)) out.push_back(std::move(t));
    previousUnknown = unknown;
  }
  return out;
}

std::vector<std::string> PreTrainedTokenizer::splitAtAddedTokens(std::string_view text) const {
  if (addedTokenMatcher_.empty()) return {std::string(text)};
  return addedTokenMatcher_.split(text);
}

// The firstSection flag is true only for the section at index 0. Unknown tokens are fused per
// section, so runs are never merged across an added token.
std::vector<std::string> PreTrainedTokenizer::tokenizeBase(std::string_view text) const {
  std::vector<std::string> sections = splitAtAddedTokens(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::string& section = sections[i];
    std::vector<std::string> tokens;
    if (addedTokens_->count(section)) {
      tokens.push_back(section);
    } else {
      for (const auto& piece : preTokenize(normalize(section), PreTokenizerOptions{i == 0})) {
        auto t = model_->tokenize(piece);
        tokens.insert(tokens.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
      }
    }
    tokens = fuseUnknown(std::move(tokens));
    out.insert(out.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
  }
  return out;
}

std::vector<std::string> PreTrainedTokenizer::tokenize(std::string_view text) const { return tokenizeBase(text); }

std::vector<int64_t> PreTrainedTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  std::vector<std::string> tokens = tokenize(text);
  // This is the same post-processing as postProcess, with no second sequence.
  if (postProcessor_) tokens = postProcessor_->postProcess(tokens, std::nullopt, addSpecialTokens);
  std::vector<int64_t> ids;
  ids.reserve(tokens.size());
  // A token without an id (no vocabulary entry and no unknown id) is left out.
  for (const auto& t : tokens)
    if (auto id = model_->convertTokenToId(t)) ids.push_back(*id);
  return ids;
}

// Special ids are skipped only on request. An id with no token is dropped silently. Decoded pieces
// are concatenated before cleanup.
std::string PreTrainedTokenizer::decode(const std::vector<int64_t>& ids, bool skipSpecialTokens) const {
  std::unordered_set<int64_t> skipped;
  if (skipSpecialTokens)
    for (const auto& [token, id] : specialTokens_) skipped.insert(id);
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (int64_t id : ids) {
    if (skipped.count(id)) continue;
    if (auto t = model_->convertIdToToken(id)) tokens.push_back(std::move(*t));
  }
  std::string joined;
  for (const auto& piece : decodeTokens(tokens)) joined += piece;
  return cleanUp(joined);
}

std::optional<Config> maybeUpdatePostProcessor(const Config& tokenizerConfig, const Config& processorConfig) {
  auto existing = PostProcessorFactory::fromConfig(processorConfig);
  // A template already present is kept as it is. Otherwise each add flag requires its token, or
  // the call throws.
  if (existing && existing->isTemplate()) return std::nullopt;
  bool addBos = tokenizerConfig["addBosToken"].boolean(false);
  auto bos = addedTokenAsString(tokenizerConfig["bosToken"]);
  if (addBos && !bos) throw TokenizerError::mismatchedConfig("add_bos_token is True but bos_token is nil");
  bool addEos = tokenizerConfig["addEosToken"].boolean(false);
  auto eos = addedTokenAsString(tokenizerConfig["eosToken"]);
  if (addEos && !eos) throw TokenizerError::mismatchedConfig("add_eos_token is True but eos_token is nil");

  auto special = [](const std::string& id, int typeId) {
    return Config::object({{"SpecialToken", Config::object({{"id", Config(id)}, {"type_id", Config(typeId)}})}});
  };
  auto sequence = [](const char* id, int typeId) {
    return Config::object({{"Sequence", Config::object({{"id", Config(id)}, {"type_id", Config(typeId)}})}});
  };
  Config::Array single;
  if (addBos) single.push_back(special(*bos, 0));
  single.push_back(sequence("A", 0));
  if (addEos) single.push_back(special(*eos, 0));
  // The pair template repeats the single template, then adds the second sequence with type id 1.
  // With both flags set, the pair is [bos, A, eos, bos, B, eos].
  Config::Array pair = single;
  if (addBos) pair.push_back(special(*bos, 1));
  pair.push_back(sequence("B", 1));
  if (addEos) pair.push_back(special(*eos, 1));
  return Config::object({{"type", Config("TemplateProcessing")}, {"single", Config(single)}, {"pair", Config(pair)}});
}

// "legacy" defaults to true. It is read twice: once for the rewrite, and once to store.
LlamaPreTrainedTokenizer::LlamaPreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict)
    : PreTrainedTokenizer(tokenizerConfig,
                          rewrittenLlamaData(tokenizerConfig, tokenizerData, tokenizerConfig["legacy"].boolean(true)),
                          strict),
      isLegacy_(tokenizerConfig["legacy"].boolean(true)) {}

std::vector<std::string> LlamaPreTrainedTokenizer::tokenize(std::string_view text) const {
  // Legacy mode and empty text take the base path unchanged.
  if (isLegacy_ || text.empty()) return tokenizeBase(text);
  // Metaspaces already in the text become spaces, and exactly one metaspace is put in front.
  std::string prefixed = kMetaspace + replacingAll(text, kMetaspace, " ");
  auto tokens = tokenizeBase(prefixed);
  // If the prefix came out as a lone metaspace token just before a special token, it is dropped,
  // so "<s>hi" starts with "<s>".
  if (tokens.size() >= 2 && tokens[0] == kMetaspace && specialTokens().count(tokens[1])) tokens.erase(tokens.begin());
  return tokens;
}

namespace PreTrainedTokenizerClasses {

// Only "LlamaTokenizer" has a class of its own; make builds the plain tokenizer for every other
// name.
bool isRegistered(std::string_view className) { return className == "LlamaTokenizer"; }

std::unique_ptr<PreTrainedTokenizer> make(std::string_view className, const Config& tokenizerConfig,
                                          const Config& tokenizerData, bool strict) {
  if (className == "LlamaTokenizer")
    return std::make_unique<LlamaPreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
  return std::make_unique<PreTrainedTokenizer>(tokenizerConfig, tokenizerData, strict);
}

} // namespace PreTrainedTokenizerClasses

} // namespace keelward
