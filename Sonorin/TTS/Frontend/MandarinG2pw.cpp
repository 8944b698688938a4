/*
 * Loads a BERT vocabulary whose line numbers are token ids, encodes a sentence as one token per
 * character, and runs the g2pW model to choose a polyphone's bopomofo. disambiguate encodes the
 * whole sentence once. For each target it then runs one prediction at that target's token position
 * and picks the best-scoring of the character's catalog candidates.
 */
#include "Sonorin/TTS/Frontend/MandarinG2pw.h"

#include <cstring>
#include <limits>

#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace fs = std::filesystem;
namespace ml = platform::ml;

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'"};
}
MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const fs::path& url) {
    return {Kind::emptyVocab, "BERT vocab at " + url.string() + " is empty"};
}

// Keys are stored in NFC so encode can look characters up in the same form; the special tokens are
// then fetched in the order [CLS], [SEP], [PAD], [UNK].
MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab) {
    for (auto& [token, id] : vocab) vocab_[ttstext::nfc(token)] = id;
    const auto find = [&](const char* token) {
        const auto it = vocab_.find(token);
        if (it == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return it->second;
    };
    clsId_ = find("[CLS]");
    sepId_ = find("[SEP]");
    padId_ = find("[PAD]");
    unkId_ = find("[UNK]");
}

// Splitting on '\n' keeps the text after the last newline as a line, so "[PAD]\n[UNK]\n" gives
// "[PAD]", "[UNK]" and an empty last line.
MandarinBertTokenizer MandarinBertTokenizer::parse(std::string_view text, const fs::path& vocabURL) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    // Splitting always yields a line; kept for a reader that yields none.
    if (lines.empty()) throw LoadError::emptyVocab(vocabURL);
    std::unordered_map<std::string, std::int32_t> vocab;
    // Ids must fit 32 bits: lines past that are not tokens.
    const std::size_t usable = std::min<std::size_t>(lines.size(), std::numeric_limits<std::int32_t>::max());
    for (std::size_t i = 0; i < usable; ++i) {
        std::string_view line = lines[i];
        // Strips the carriage return of CRLF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the empty final line is skipped. Any other line, even an empty one, keeps its index
        // as its id, and a repeated token takes the id of its later line.
        if (line.empty() && i + 1 == lines.size()) continue;
        vocab[std::string(line)] = static_cast<std::int32_t>(i);
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer MandarinBertTokenizer::load(const fs::path& vocabURL) {
    const std::string text = ttstext::readUtf8File(vocabURL);
    return parse(text, vocabURL);
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string_view>& chars,
                                                             std::size_t maxLength) const {
    Encoded out;
    // length is at least 2 to hold [CLS] and [SEP]; characters past length - 2 are dropped and get
    // no token position.
    const std::size_t length = std::max<std::size_t>(maxLength, 2);
    const std::size_t kept = std::min(chars.size(), length - 2);
    out.inputIds.reserve(length);
    out.inputIds.push_back(clsId_);
    // Example with maxLength 6 and 2 characters: inputIds [CLS, a, b, SEP, PAD, PAD],
    // attentionMask [1, 1, 1, 1, 0, 0], tokenPositionForChar [1, 2].
    for (std::size_t k = 0; k < kept; ++k) {
        out.tokenPositionForChar.push_back(out.inputIds.size());
        // An absent character maps to [UNK]; NFC makes it match the NFC keys.
        const auto it = vocab_.find(ttstext::nfc(chars[k]));
        out.inputIds.push_back(it == vocab_.end() ? unkId_ : it->second);
    }
    out.inputIds.push_back(sepId_);
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(length, padId_);
    out.attentionMask.resize(length, 0);
    // Token type ids are all zero: the sentence is a single segment.
    out.tokenTypeIds.assign(length, 0);
    return out;
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, "g2pW model output '" + name + "' is missing"};
}
MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
    return {Kind::shapeMismatch, "g2pW shape mismatch: " + detail};
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<ml::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::size_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

namespace {

// Checks that the shape's element count equals values.size() before copying the raw values into a
// new int32 array; shape [1, 6] needs exactly 6.
ml::MultiArray makeInt32Array(const std::vector<std::int32_t>& values, const ml::Shape& shape) {
    std::size_t product = 1;
    for (const std::size_t d : shape) product *= d;
    if (product != values.size()) {
        std::string written = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) written += (i ? ", " : "") + std::to_string(shape[i]);
        written += "]";
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                                " elements for shape " + written + ", got " +
                                                                std::to_string(values.size()));
    }
    ml::MultiArray array(shape, ml::MultiArrayDataType::int32);
    if (!values.empty()) std::memcpy(array.data<std::int32_t>(), values.data(), values.size() * sizeof(std::int32_t));
    return array;
}

// Contiguous float32 output is copied in one block; any other type or layout is read element by
// element and converted.
std::vector<float> flatten(const ml::MultiArray& array) {
    std::vector<float> out(array.count());
    if (array.dataType() == ml::MultiArrayDataType::float32 && array.isContiguous()) {
        if (!out.empty()) std::memcpy(out.data(), array.data<float>(), out.size() * sizeof(float));
        return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(array.value(i));
    return out;
}

}  // namespace

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded,
                                             std::size_t tokenPosition) const {
    // A batch of one: the three sequence inputs share shape [1, length], and target_position holds
    // the token index, which is the character index plus one because of [CLS].
    const ml::Shape shape{1, encoded.inputIds.size()};
    ml::FeatureMap features{
        {"input_ids", makeInt32Array(encoded.inputIds, shape)},
        {"attention_mask", makeInt32Array(encoded.attentionMask, shape)},
        {"token_type_ids", makeInt32Array(encoded.tokenTypeIds, shape)},
        {"target_position", makeInt32Array({static_cast<std::int32_t>(tokenPosition)}, ml::Shape{1})},
    };
    const auto out = model_->prediction(ml::DictionaryFeatureProvider(std::move(features)));
    const auto logits = out.featureValue("logits");
    // The flattened logits are indexed below by the catalog's candidate label ids.
    if (!logits || !logits->multiArrayValue()) throw InferenceError::missingOutput("logits");
    return flatten(*logits->multiArrayValue());
}

std::map<long long, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string_view>& chars,
                                                                 const std::vector<long long>& targets) const {
    std::map<long long, std::string> chosen;
    if (targets.empty()) return chosen;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    for (const long long p : targets) {
        // Skips negative positions, positions outside chars and characters truncated away by
        // encode.
        if (p < 0 || static_cast<std::size_t>(p) >= chars.size() ||
            static_cast<std::size_t>(p) >= encoded.tokenPositionForChar.size()) {
            continue;
        }
        const auto* candidates = catalog_.candidates(chars[static_cast<std::size_t>(p)]);
        // Characters without catalog candidates are left out of the result without running the
        // model.
        if (!candidates || candidates->empty()) continue;
        const auto scores = runOne(encoded, encoded.tokenPositionForChar[static_cast<std::size_t>(p)]);
        // Starts from the first candidate, so it stays chosen when no candidate indexes into the
        // scores; strict > keeps the earlier of equal scores. Example: candidates {3, 7} with
        // scores 1.2 and 2.5 choose 7.
        int choice = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (const int c : *candidates) {
            if (c >= 0 && static_cast<std::size_t>(c) < scores.size() && scores[static_cast<std::size_t>(c)] > best) {
                best = scores[static_cast<std::size_t>(c)];
                choice = c;
            }
        }
        // A label id the catalog cannot name leaves the position absent.
        if (const auto label = catalog_.bopomofo(choice)) chosen[p] = *label;
    }
    return chosen;
}

}  // namespace sonorin
