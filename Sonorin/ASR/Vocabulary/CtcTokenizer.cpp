/*
 * Loads a byte-pair-encoding tokenizer from a model's tokenizer.json and turns text into token ids
 * for the CTC model. BpeTokenizer::load reads the file under a size bound and hands its text to
 * parse. parse fills the vocabulary, the ordered merge list with its rank index, and the added
 * tokens. encode normalises the text, splits it into grapheme clusters and keeps applying the
 * lowest-ranked merge. CtcTokenizer wraps a shared, read-only BpeTokenizer, turns load failures
 * into its own Error, and encodes with or without the leading word-boundary mark.
 */
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Core/Paths.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/FileBounds.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using vocabularytext::kWordBoundary;

// Puts a NUL byte between the two sides so that different splits of the same letters give
// different keys: ("ab","c") gives "ab\0c" and ("a","bc") gives "a\0bc".
std::string mergeKey(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key += left;
    key += '\0';
    key += right;
    return key;
}

// Gives an int only for a JSON integer that fits one; floats, strings and integers outside the int
// range give nullopt. Unsigned values are checked only against the upper bound, since they cannot
// be negative.
std::optional<int> smallInteger(const json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
    }
    return std::nullopt;
}

}  // namespace

// --- Errors -----------------------------------------------------------------------

BpeTokenizer::Error::Error(Kind kind, std::string what, std::string detail)
    : std::runtime_error(std::move(what)), kind_(kind), detail_(std::move(detail)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& file) {
    return Error(Kind::fileNotFound, "tokenizer.json not found at " + file.string(), file.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string message) {
    return Error(Kind::invalidJSON, "Invalid JSON: " + message, message);
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) {
    return Error(Kind::missingField, "Missing required field: " + field, field);
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    return Error(Kind::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.",
                 type);
}

CtcTokenizer::Error::Error(Kind kind, std::string what, std::string detail)
    : std::runtime_error(std::move(what)), kind_(kind), detail_(std::move(detail)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
    return Error(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string(), folder.string());
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, const fs::path& folder) {
    return Error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string(), name);
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::string description) {
    return Error(Kind::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + description, description);
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found", {});
}

// --- BPE --------------------------------------------------------------------------

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code ec;
    // The check takes an error_code, so a path that cannot be examined reads as absent and gives
    // fileNotFound instead of a filesystem exception.
    if (!fs::exists(file, ec)) throw Error::fileNotFound(file);
    const std::string text = platform::readRegularFile(file, filebounds::tokenizer);
    try {
        return parse(text);
    } catch (const platform::JsonBoundsError& e) {
        throw platform::JsonBoundsError(file.string() + ": " + e.what());
    }
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::parse(std::string_view text) {
    // A root that is not an object, or a model type other than exactly "BPE", is refused before
    // any tokenizer is built.
    const json root = platform::parseBoundedJson(text, filebounds::tokenizerJson);
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    // Built with new because the default constructor is private, which make_shared could not
    // reach.
    std::shared_ptr<BpeTokenizer> t(new BpeTokenizer());
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    // Every vocab id must be an int-sized integer; one bad id fails the whole load as
    // missingField("model.vocab").
    for (const auto& [piece, id] : vocab->items()) {
        const auto value = smallInteger(id);
        if (!value) throw Error::missingField("model.vocab");
        t->vocab_[piece] = *value;
    }

    auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
    // All merge entries are checked to be strings before any of them is read.
    for (const json& entry : *merges)
        if (!entry.is_string()) throw Error::missingField("model.merges");
    for (const json& entry : *merges) {
        std::string_view s = entry.get_ref<const std::string&>();
        // Leading spaces are skipped and the entry is split at the first space after them; an
        // entry with no space or an empty side is dropped and takes no rank. Example: "  a b"
        // gives "a" and "b"; "a  b" gives "a" and " b".
        const std::size_t lead = s.find_first_not_of(' ');
        if (lead == std::string_view::npos) continue;
        s.remove_prefix(lead);
        const std::size_t space = s.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view left = s.substr(0, space), right = s.substr(space + 1);
        if (left.empty() || right.empty()) continue;
        // The rank is the position among kept merges; try_emplace keeps the first rank of a
        // repeated pair, so the earlier merge wins in encode.
        const int rank = static_cast<int>(t->merges_.size());
        t->merges_.emplace_back(std::string(left), std::string(right));
        t->mergeRanks_.try_emplace(mergeKey(left, right), rank);
    }

    auto added = root.find("added_tokens");
    // added_tokens is optional: if it is missing, not an array, or holds any non-object entry,
    // none of it is used. In a list of objects, an entry without a string content or an int-sized
    // id is skipped alone.
    if (added != root.end() && added->is_array()) {
        bool allObjects = true;
        for (const json& entry : *added) allObjects = allObjects && entry.is_object();
        if (allObjects) {
            for (const json& entry : *added) {
                auto content = entry.find("content");
                auto id = entry.find("id");
                if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
                const auto value = smallInteger(*id);
                if (!value) continue;
                t->addedTokens_[content->get<std::string>()] = *value;
            }
        }
    }
    return t;
}

// Returns -1 when the adjacent pair never merges.
int BpeTokenizer::rankOf(const std::string& left, const std::string& right) const {
    auto it = mergeRanks_.find(mergeKey(left, right));
    return it == mergeRanks_.end() ? -1 : it->second;
}

// Lookup order: added tokens, then vocab, then "<unk>" in those same two maps, and id 0 when
// neither holds "<unk>".
int BpeTokenizer::symbolId(const std::string& symbol) const {
    if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    if (auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    // Only ASCII space bytes become the boundary mark; other whitespace stays. With the mark
    // prepended, "New York" becomes "▁new▁york".
    const std::string normalized = vocabularytext::nfkc(vocabularytext::lowercased(text));
    std::string marked;
    if (prependWordBoundary) marked += kWordBoundary;
    for (char c : normalized) {
        if (c == ' ') marked += kWordBoundary;
        else marked += c;
    }
    std::vector<std::string> symbols;
    // Grapheme clusters, not bytes, are the starting symbols, so a letter with a combining mark
    // starts as one symbol.
    for (std::string_view cluster : StringUtils::graphemeClusters(marked)) symbols.emplace_back(cluster);

    // Each pass finds the lowest-ranked neighbouring pair, then merges every occurrence of that
    // pair; the loop ends when no pair has a rank or one symbol is left. Example with merges
    // [("a","b"), ("ab","c")]: a b c becomes ab c, then abc.
    while (symbols.size() >= 2) {
        int best = -1;
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const int rank = rankOf(symbols[i], symbols[i + 1]);
            if (rank >= 0 && (best < 0 || rank < best)) {
                best = rank;
                bestAt = i;
            }
        }
        if (best < 0) break;
        // Copied rather than referenced, because the rebuild below moves strings out of symbols
        // while it still compares against the pair.
        const std::string left = symbols[bestAt], right = symbols[bestAt + 1];
        std::vector<std::string> next;
        next.reserve(symbols.size());
        // Merging runs left to right without overlap: with the pair ("a","a"), "a a a" becomes "aa
        // a".
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(symbols[i] + symbols[i + 1]);
                i += 2;
            } else {
                next.push_back(std::move(symbols[i]));
                i += 1;
            }
        }
        symbols = std::move(next);
    }
    std::vector<int> ids;
    ids.reserve(symbols.size());
    // Every final symbol yields one id, so an unknown symbol still holds its place as <unk> or 0.
    for (const std::string& s : symbols) ids.push_back(symbolId(s));
    return ids;
}

// --- CTC --------------------------------------------------------------------------

fs::path CtcTokenizer::getCtcModelDirectory() {
    const fs::path support = platform::paths::applicationSupport();
    // Only the presence of the application support path is checked; the folder returned comes from
    // the default models directory of the CTC repo.
    if (support.empty()) throw Error::applicationSupportNotFound();
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
}

CtcTokenizer CtcTokenizer::load() { return load(getCtcModelDirectory()); }

CtcTokenizer CtcTokenizer::load(const fs::path& folder) {
    std::error_code ec;
    // Checked before the try so that a missing file reaches the caller as tokenizerNotFound; every
    // error from BpeTokenizer::load, including its own fileNotFound and bounds or JSON errors, is
    // wrapped as initializationFailed.
    if (!fs::exists(folder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(folder);
    try {
        return CtcTokenizer(BpeTokenizer::load(folder));
    } catch (const std::exception& e) {
        throw Error::initializationFailed(e.what());
    }
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    // The two id sequences are compared whole, so the result holds one or two entries and never
    // the same sequence twice.
    std::vector<std::vector<int>> out{encode(text)};
    std::vector<int> plain = encodeWithoutBoundary(text);
    if (plain != out.front()) out.push_back(std::move(plain));
    return out;
}

}  // namespace sonorin
