/*
 * WordPiece tokenization for BERT-family models. tokenizeUncached pads Chinese characters with
 * spaces. BasicTokenizer then cuts the text into words at separators and punctuation, folding
 * accents and lower-casing when asked. WordpieceTokenizer splits each word into the longest pieces
 * found in a CanonicalVocab, which the constructor fills and shares with it; tokenize goes through
 * memo_.
 */
#include "Keelward/Tokenizers/BertTokenizer.h"

#include <unicode/uchar.h>

#include "Keelward/Tokenizers/ByteTables.h"
#include "Keelward/Tokenizers/Config/Unicode.h"
#include "Keelward/Tokenizers/TokenizerError.h"

namespace keelward {

namespace {

std::string canonical(std::string_view s) {
  return unicode::isAscii(s) ? std::string(s) : unicode::normalized(s, unicode::NormalForm::nfc);
}

bool isBertPunctuation(char32_t c) {
  // The ASCII ranges cover every printable character that is not a letter or digit: '!'..'/',
  // ':'..'@', '['..'`' and '{'..'~'.
  return unicode::isPunctuation(c) || (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

// Accents off: canonical decomposition without the nonspacing marks, not recomposed
// (recomposition would rebuild Hangul syllables that the decomposition took apart).
std::string foldDiacritics(std::string_view text) {
  if (unicode::isAscii(text)) return std::string(text);
  std::string nfd = unicode::normalized(text, unicode::NormalForm::nfd);
  std::string out;
  out.reserve(nfd.size());
  for (std::size_t i = 0; i < nfd.size();) {
    std::size_t start = i;
    char32_t c = unicode::nextCodePoint(nfd, i);
    // Example: "é" decomposes to 'e' and U+0301; the mark is dropped, leaving "e".
    if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    out.append(nfd, start, i - start);
  }
  return out;
}

// Pieces equal to these skip lower-casing and punctuation splitting, so "[CLS]" is not cut into
// "[", "cls", "]".
const char* const kNeverSplit[] = {"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};

} // namespace

void CanonicalVocab::insert(std::string_view token, int64_t id) {
  auto [it, inserted] = ids_.try_emplace(canonical(token), Entry{id, std::string(token)});
  if (!inserted) it->second.id = id;
}

std::optional<int64_t> CanonicalVocab::find(std::string_view token) const {
  // ASCII is looked up as is, since canonical would return it unchanged.
  auto it = unicode::isAscii(token) ? ids_.find(token) : ids_.find(canonical(token));
  if (it == ids_.end()) return std::nullopt;
  return it->second.id;
}

std::unordered_map<int64_t, std::string> CanonicalVocab::storedTokensById() const {
  std::unordered_map<int64_t, std::string> tokens;
  tokens.reserve(ids_.size());
  for (const auto& [key, entry] : ids_) tokens.insert_or_assign(entry.id, entry.stored);
  return tokens;
}

std::vector<std::string> BasicTokenizer::tokenize(std::string_view input) const {
  // Accents are folded over the whole text before splitting; lower-casing waits until each piece
  // has been checked against kNeverSplit.
  std::string text = doLowerCase_ ? foldDiacritics(input) : std::string(input);
  // Pieces between separators (space separators and the tab; line breaks are not).
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = unicode::nextCodePoint(text, i);
    if (c == U'\t' || unicode::isSpaceSeparator(c)) {
      pieces.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  // Consecutive separators leave empty pieces, which give no words below. A line break is neither
  // a separator nor punctuation, so it stays inside a word.
  pieces.push_back(text.substr(start));

  std::vector<std::string> out;
  for (auto& piece : pieces) {
    bool never = false;
    for (const char* n : kNeverSplit) never = never || piece == n;
    if (never) {
      out.push_back(piece);
      continue;
    }
    std::string word = doLowerCase_ ? unicode::lowercased(piece) : piece;
    auto bounds = unicode::graphemeBoundaries(word);
    std::string run;
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      std::string_view ch = std::string_view(word).substr(bounds[g], bounds[g + 1] - bounds[g]);
      std::size_t p = 0;
      // Each grapheme cluster is judged by its first code point; punctuation clusters become words
      // of their own: "hello," gives "hello" and ",".
      if (isBertPunctuation(unicode::nextCodePoint(ch, p))) {
        if (!run.empty()) out.push_back(std::move(run));
        run.clear();
        out.emplace_back(ch);
      } else {
        run.append(ch);
      }
    }
    if (!run.empty()) out.push_back(std::move(run));
  }
  return out;
}

std::vector<std::string> WordpieceTokenizer::tokenize(std::string_view word) const {
  auto bounds = unicode::graphemeBoundaries(word);
  const std::size_t n = bounds.size() - 1;
  // Length is counted in grapheme clusters; a longer word is [UNK] whole.
  if (n > maxInputCharsPerWord) return {unkToken};
  std::vector<std::string> out;
  std::size_t start = 0;
  std::string candidate;
  while (start < n) {
    std::size_t end = n;
    bool found = false;
    // Greedy: from start, the longest span in the vocabulary wins, with "##" before any piece not
    // at the word's start; "unaffable" against un, ##aff, ##able gives those three.
    while (end > start) {
      candidate.clear();
      if (start > 0) candidate = "##";
      candidate.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (vocab_->find(candidate)) {
        found = true;
        break;
      }
      --end;
    }
    // If any position has no piece, the whole word becomes [UNK], not just the rest.
    if (!found) return {unkToken};
    out.push_back(candidate);
    start = end;
  }
  return out;
}

BertTokenizer::BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens) {
  const Config::Dictionary* vocab = tokenizerData["model"]["vocab"].dictionary();
  if (!vocab) throw TokenizerError::missingVocab();
  tokenizeChineseChars_ = tokenizerConfig["handleChineseChars"].boolean(true);
  eosToken_ = tokenizerConfig["eosToken"].string();
  bosToken_ = tokenizerConfig["bosToken"].string();
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean(false);
  bool doLowerCase = tokenizerConfig["doLowerCase"].boolean(true);

  vocab_ = std::make_shared<CanonicalVocab>();
  // Order matters: model vocabulary, then tokenizerData's addedTokens entries (those lacking id or
  // content skipped), then addedTokens; a later equivalent token takes the id but the first text
  // is kept.
  for (const auto& [token, id] : *vocab)
    if (auto i = id.integer()) vocab_->insert(token.string(), *i);
  if (const Config::Array* added = tokenizerData["addedTokens"].array())
    for (const Config& entry : *added) {
      auto id = entry["id"].integer();
      auto content = entry["content"].string();
      if (id && content) vocab_->insert(*content, *id);
    }
  for (const auto& [token, id] : addedTokens) vocab_->insert(token, id);

  idsToTokens_ = vocab_->storedTokensById();
  // basic_ and wordpiece_ are optional so they can be made here, after vocab_ is filled, with
  // wordpiece_ sharing it.
  basic_.emplace(doLowerCase);
  wordpiece_.emplace(vocab_);
  if (bosToken_) bosTokenId_ = vocab_->find(*bosToken_);
  if (eosToken_) eosTokenId_ = vocab_->find(*eosToken_);
}

std::vector<std::string> BertTokenizer::tokenize(std::string_view text) const {
  return memo_.get(text, [this](std::string_view word) { return tokenizeUncached(word); });
}

std::vector<std::string> BertTokenizer::tokenizeUncached(std::string_view input) const {
  std::string text;
  // Each cluster starting with a Chinese character is padded with spaces so BasicTokenizer makes
  // it a word of its own; ASCII input has none and is copied.
  if (tokenizeChineseChars_ && !unicode::isAscii(input)) {
    auto bounds = unicode::graphemeBoundaries(input);
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      std::string_view ch = input.substr(bounds[g], bounds[g + 1] - bounds[g]);
      std::size_t p = 0;
      if (unicode::isChineseCharacter(unicode::nextCodePoint(ch, p))) {
        text.push_back(' ');
        text.append(ch);
        text.push_back(' ');
      } else {
        text.append(ch);
      }
    }
  } else {
    text = std::string(input);
  }
  std::vector<std::string> out;
  for (const auto& word : basic_->tokenize(text)) {
    auto pieces = wordpiece_->tokenize(word);
    out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  return out;
}

std::optional<int64_t> BertTokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = vocab_->find(token)) return id;
  // Falls back to the [UNK] id, itself empty when [UNK] is not in the vocabulary.
  return unknownTokenId();
}

std::optional<std::string> BertTokenizer::convertIdToToken(int64_t id) const {
  auto it = idsToTokens_.find(id);
  if (it == idsToTokens_.end()) return std::nullopt;
  return it->second;
}

} // namespace keelward
