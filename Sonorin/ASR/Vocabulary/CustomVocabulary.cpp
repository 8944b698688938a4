/*
 * Reads custom vocabulary terms from a JSON config or a line-based text file, cleans them, and
 * writes terms and configs back as JSON. JSON files go through readConfig, which streams the text
 * twice through the parser's event interface: TermCounter sizes the terms and their lists, then
 * ConfigReader builds the config and keeps the first decoding error for take to throw.
 * CustomVocabularyContext::load and loadFromSimpleFormat pass each term and alias through
 * sanitizeVocabularyTerm and drop what cleans to nothing. loadWithCtcTokens also loads the CTC
 * models and fills each term's CTC ids from the model's tokenizer.
 */
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"

#include "Sonorin/Shared/FileBounds.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Core/BoundedJson.h"
#include "Platform/Text/Trimming.h"

#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

namespace fs = std::filesystem;
using nlohmann::json;
namespace vt = vocabularytext;

namespace ContextBiasingConstants {
// Both comparisons are strict, so a size equal to a threshold falls into the lower band: above
// extraLargeVocabThreshold the floor is 0.60, above largeVocabThreshold 0.55, otherwise 0.50; cbw
// is 4.5 for every size.
VocabSizeConfig rescorerConfig(int vocabSize) {
    VocabSizeConfig c;
    if (vocabSize > extraLargeVocabThreshold) c.minSimilarity = 0.60f;
    else if (vocabSize > largeVocabThreshold) c.minSimilarity = 0.55f;
    else c.minSimilarity = 0.50f;
    c.cbw = 4.5f;
    return c;
}
}  // namespace ContextBiasingConstants

// textLowercased reads the member this->text, because the parameter of the same name is moved into
// that member.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(vt::lowercased(this->text)) {}

// CTC ids win over plain token ids; nullptr when the term has neither. The pointer points into the
// term, so it is valid only while the term lives unchanged.
const std::vector<int>* CustomVocabularyTerm::chosenTokenIds() const {
    if (ctcTokenIds) return &*ctcTokenIds;
    if (tokenIds) return &*tokenIds;
    return nullptr;
}

namespace {

const AppLogger& customVocabularyLogger() {
    // Built once on first use; C++ makes this local static's initialisation thread-safe.
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

// --- JSON -------------------------------------------------------------------------

[[noreturn]] void decodingFailed(const std::string& what) { throw JsonDecodingError(what); }

// A missing key and a null value both give nullopt; any other non-number fails the decoding.
std::optional<float> optionalFloat(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) decodingFailed(std::string("Expected a number for \"") + key + "\"");
    return it->get<float>();
}

// Only JSON integers inside the int range pass: 3 gives 3, while 3.0 (a float) or 2147483648 fails
// with the key named. decodingFailed never returns, so the end needs no return.
int intValue(const json& v, const char* key) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
    } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
    }
    decodingFailed(std::string("Expected an integer for \"") + key + "\"");
}

// One bad element fails the whole list; the message names the list's key, not the element's
// position.
std::optional<std::vector<int>> optionalInts(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) decodingFailed(std::string("Expected an array for \"") + key + "\"");
    std::vector<int> out;
    for (const json& v : *it) out.push_back(intValue(v, key));
    return out;
}

std::optional<std::vector<std::string>> optionalStrings(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) decodingFailed(std::string("Expected an array for \"") + key + "\"");
    std::vector<std::string> out;
    for (const json& v : *it) {
        if (!v.is_string()) decodingFailed(std::string("Expected strings in \"") + key + "\"");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Fields are read in the order text, weight, aliases, tokenIds, ctcTokenIds, so the first error
// follows that order; ConfigReader::finishTerm reports in the same order. Unknown keys are
// ignored.
CustomVocabularyTerm termFromJson(const json& j) {
    if (!j.is_object()) decodingFailed("Expected an object for a vocabulary term");
    auto text = j.find("text");
    if (text == j.end() || !text->is_string()) decodingFailed("Missing or invalid \"text\" in a vocabulary term");
    std::optional<float> weight = optionalFloat(j, "weight");
    std::optional<std::vector<std::string>> aliases = optionalStrings(j, "aliases");
    std::optional<std::vector<int>> tokenIds = optionalInts(j, "tokenIds");
    std::optional<std::vector<int>> ctcTokenIds = optionalInts(j, "ctcTokenIds");
    return CustomVocabularyTerm(text->get<std::string>(), weight, std::move(aliases), std::move(tokenIds), std::move(ctcTokenIds));
}

// A vocabulary file is read without a tree of its values (a tree takes some hundred bytes
// for each value, many times the text): the text is read twice as the parser meets its
// values, first to count the terms that room is made for, then into the terms. Decoding
// errors wait for the end of the text, so that a repeated key keeps its last value (as a
// parsed tree would) and the error reported is the one a decoder of the tree meets first:
// the root, "alpha", "terms" and its terms in order, then the other thresholds.

// A number or a value of another kind, as the parser hands it over.
struct Scalar {
    // Only the member matching kind is meaningful. text points at the parser's own string, which
    // lives only for the callback; readers may move from it.
    enum class Kind { null, boolean, signedInteger, unsignedInteger, floating, string } kind = Kind::null;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    double floatingValue = 0;
    std::string* text = nullptr;

    bool isNumber() const { return kind == Kind::signedInteger || kind == Kind::unsignedInteger || kind == Kind::floating; }
    // Callers check isNumber first; for any other kind this returns floatingValue, which stays 0.
    float asFloat() const {
        if (kind == Kind::signedInteger) return static_cast<float>(signedValue);
        if (kind == Kind::unsignedInteger) return static_cast<float>(unsignedValue);
        return static_cast<float>(floatingValue);
    }
    // Floats never convert, not even 2.0; integers outside the int range give nullopt.
    std::optional<int> asInt() const {
        if (kind == Kind::unsignedInteger && unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return static_cast<int>(unsignedValue);
        if (kind == Kind::signedInteger && signedValue >= std::numeric_limits<int>::min() &&
            signedValue <= std::numeric_limits<int>::max())
            return static_cast<int>(signedValue);
        return std::nullopt;
    }
};

// Hands every value of a text to `reader` as a scalar, or as a container opening and
// closing (the library's event interface on one side, the reader's three calls on the
// other).
template <class Reader>
class ScalarEvents {
public:
    explicit ScalarEvents(Reader& reader) : reader_(reader) {}
    // Every callback returns true, so the parser never stops early; the readers collect errors
    // instead and report them at the end.
    bool null() { return put({}); }
    bool boolean(bool) { return put({Scalar::Kind::boolean}); }
    bool number_integer(json::number_integer_t v) { return put({Scalar::Kind::signedInteger, v}); }
    // The braces follow the member order kind, signedValue, unsignedValue, floatingValue, text,
    // hence the zero placeholders.
    bool number_unsigned(json::number_unsigned_t v) { return put({Scalar::Kind::unsignedInteger, 0, v}); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put({Scalar::Kind::floating, 0, 0, v}); }
    bool string(json::string_t& v) { return put({Scalar::Kind::string, 0, 0, 0, &v}); }
    // Binary values are passed on as a boolean-kind scalar, that is, as neither number nor string.
    bool binary(json::binary_t&) { return put({Scalar::Kind::boolean}); }
    bool start_object(std::size_t) { return reader_.open(true), true; }
    bool start_array(std::size_t) { return reader_.open(false), true; }
    bool key(json::string_t& k) { return reader_.key(k), true; }
    bool end_object() { return reader_.close(), true; }
    bool end_array() { return reader_.close(), true; }

private:
    bool put(const Scalar& value) { return reader_.scalar(value), true; }
    Reader& reader_;
};

// The room a term's lists take: the elements of its "aliases", "tokenIds" and
// "ctcTokenIds" (of the last of each, as with any repeated key).
struct ListRoom {
    std::uint32_t aliases = 0, tokenIds = 0, ctcTokenIds = 0;
};

// The rooms of the elements of a terms array that have lists, by element.
using ListRooms = std::vector<std::pair<std::size_t, ListRoom>>;

// The first reading: which of the root's "terms" counts (the last, as with any repeated
// key), how many of its elements may be terms (objects whose "text" is a string), and the
// room each element's lists take.
class TermCounter {
public:
    // depth_ counts the containers open before this event: 1 means a root member, 2 an element of
    // terms, 3 a member of an element, 4 an item of a list. A scalar "terms" still restarts the
    // count, since a later key replaces an earlier one.
    void scalar(const Scalar& value) {
        if (depth_ == 1 && atTerms_) restart();
        if (depth_ == 2 && inTerms_) ++elements_;
        // A scalar under a list key sets that list's room back to 0, as a later repeated key
        // replaces an earlier list.
        if (depth_ == 3 && inElement_) {
            if (atText_ && value.kind == Scalar::Kind::string) textual_ = true;
            if (list_) *list_ = 0;
        }
        // Each scalar item of a list takes one place.
        if (depth_ == 4 && counting_) ++*list_;
    }
    void open(bool object) {
        if (depth_ == 0) rootIsObject_ = object;
        // Any container under "terms" restarts the count, but only an array sets inTerms_, so an
        // object "terms" counts nothing.
        if (depth_ == 1 && atTerms_) {
            restart();
            inTerms_ = !object;
        }
        // Every element counts, scalar or container, so element indices match ConfigReader's
        // element_; only objects are read as possible terms.
        if (depth_ == 2 && inTerms_) {
            ++elements_;
            inElement_ = object;
            textual_ = false;
        }
        // A list key followed by a container resets its room; only an array counts items.
        if (depth_ == 3 && inElement_ && list_) {
            *list_ = 0;
            counting_ = !object;
        }
        // A nested container inside a list takes one place, like a scalar item.
        if (depth_ == 4 && counting_) ++*list_;
        ++depth_;
    }
    void key(const std::string& k) {
        if (depth_ == 1) atTerms_ = rootIsObject_ && k == "terms";
        if (depth_ == 3 && inElement_) {
            atText_ = k == "text";
            list_ = nullptr;
            // list_ is cleared on each member key and set only for the three list keys, so it
            // always points into the current element's room; rooms_ grows only here, before list_
            // is set again.
            if (k == "aliases" || k == "tokenIds" || k == "ctcTokenIds") {
                // The element's room, made when it first names a list.
                if (rooms_.empty() || rooms_.back().first != elements_ - 1) rooms_.emplace_back(elements_ - 1, ListRoom{});
                ListRoom& room = rooms_.back().second;
                list_ = k == "aliases" ? &room.aliases : k == "tokenIds" ? &room.tokenIds : &room.ctcTokenIds;
            }
        }
    }
    // After the decrement, depth_ is the level where the closed container was opened: 3 ends a
    // list, 2 ends an element, 1 ends terms.
    void close() {
        --depth_;
        if (depth_ == 3) counting_ = false;
        if (depth_ == 2 && inElement_) {
            // An element counts as a candidate once any of its "text" values was a string; the
            // count is used only to reserve room.
            if (textual_) ++candidates_;
            inElement_ = false;
            list_ = nullptr;
        }
        if (depth_ == 1) inTerms_ = false;
    }

    // The index of the "terms" kept among the root's, the room its terms take, and that of
    // the lists of its elements.
    std::size_t keptTerms() const { return termsSeen_ == 0 ? 0 : termsSeen_ - 1; }
    std::size_t candidates() const { return candidates_; }
    // Moves the rooms out; call it once, after the first pass.
    ListRooms takeRooms() { return std::move(rooms_); }

private:
    // Another "terms" of the root: what was counted of the one before does not count.
    void restart() {
        ++termsSeen_;
        candidates_ = 0;
        elements_ = 0;
        rooms_.clear();
    }

    std::size_t depth_ = 0;
    bool rootIsObject_ = false;
    bool atTerms_ = false;
    bool inTerms_ = false;
    bool inElement_ = false;
    bool atText_ = false;
    bool textual_ = false;
    bool counting_ = false;
    std::uint32_t* list_ = nullptr;
    std::size_t termsSeen_ = 0;
    std::size_t candidates_ = 0;
    std::size_t elements_ = 0;
    ListRooms rooms_;
};

// The second reading: the config itself.
class ConfigReader {
public:
    ConfigReader(std::size_t keptTerms, std::size_t room, ListRooms rooms)
        : keptTerms_(keptTerms), termsRoom_(room), rooms_(std::move(rooms)) {}

    // Each open container pushes a frame and each close pops one, so frames_.back() says where a
    // value sits. An empty stack here means the root itself is a scalar.
    void scalar(const Scalar& value) {
        if (frames_.empty()) {
            rootWrong_ = true;
            return;
        }
        switch (frames_.back()) {
        case Frame::root: rootMember(&value, false); break;
        case Frame::terms:
            // A scalar element of terms still takes an index, as in TermCounter, and is a wrong
            // term.
            ++element_;
            wrongTerm();
            break;
        case Frame::term: termMember(&value, false); break;
        case Frame::aliases: alias(&value); break;
        case Frame::ids: id(&value); break;
        case Frame::skip: break;
        }
    }
    void open(bool object) {
        if (frames_.empty()) {
            // An array root is wrong; its contents are read over with skip frames.
            if (!object) rootWrong_ = true;
            frames_.push_back(object ? Frame::root : Frame::skip);
            return;
        }
        switch (frames_.back()) {
        case Frame::root: rootMember(nullptr, object); break;
        case Frame::terms:
            if (object) {
                term_ = TermFields();
                while (nextRoom_ < rooms_.size() && rooms_[nextRoom_].first < element_) ++nextRoom_;
                room_ = nextRoom_ < rooms_.size() && rooms_[nextRoom_].first == element_ ? rooms_[nextRoom_].second : ListRoom{};
                ++element_;
                frames_.push_back(Frame::term);
            } else {
                ++element_;
                wrongTerm();
                frames_.push_back(Frame::skip);
            }
            break;
        case Frame::term: termMember(nullptr, object); break;
        case Frame::aliases:
            // A container inside a list is a wrong item, and its contents are read over.
            alias(nullptr);
            frames_.push_back(Frame::skip);
            break;
        case Frame::ids:
            id(nullptr);
            frames_.push_back(Frame::skip);
            break;
        case Frame::skip: frames_.push_back(Frame::skip); break;
        }
    }
    // The parser's key string is moved from, which the event interface allows.
    void key(std::string& k) { key_ = std::move(k); }
    void close() {
        const Frame closed = frames_.back();
        frames_.pop_back();
        if (closed == Frame::term) finishTerm();
    }

    // The config, or the first decoding error.
    CustomVocabularyConfig take() {
        // Checks follow the order of a tree decoder: root, alpha, presence of terms, the first
        // term error, then the other thresholds.
        if (rootWrong_) decodingFailed("Expected an object at the root of a vocabulary file");
        alpha_.check();
        if (!termsArray_) decodingFailed("Missing or invalid \"terms\" in a vocabulary file");
        if (!termError_.empty()) decodingFailed(termError_);
        minCtcScore_.check();
        minSimilarity_.check();
        minCombinedConfidence_.check();
        minTermLength_.check();
        CustomVocabularyConfig c;
        c.alpha = alpha_.value;
        c.terms = std::move(terms_);
        c.minCtcScore = minCtcScore_.value;
        c.minSimilarity = minSimilarity_.value;
        c.minCombinedConfidence = minCombinedConfidence_.value;
        c.minTermLength = minTermLength_.value;
        return c;
    }

private:
    enum class Frame : std::uint8_t { root, terms, term, aliases, ids, skip };

    // A field read as a value, as absent, or as wrong (with what the decoding says then).
    template <class T>
    struct Field {
        // An empty error with no value means absent or null. set replaces both, so a repeated key
        // keeps only its last value.
        std::optional<T> value;
        std::string error;
        void set(std::optional<T> v, std::string e = {}) {
            value = std::move(v);
            error = std::move(e);
        }
        void check() const {
            if (!error.empty()) decodingFailed(error);
        }
    };

    struct TermFields {
        std::optional<std::string> text;  // none when missing or not text
        Field<float> weight;
        Field<std::vector<std::string>> aliases;
        Field<std::vector<int>> tokenIds;
        Field<std::vector<int>> ctcTokenIds;
    };

    static std::string quoted(const char* what, const std::string& key) { return std::string(what) + " \"" + key + "\""; }

    void number(Field<float>& field, const Scalar* value) {
        // Containers arrive with a null pointer and fall into the error branch.
        if (value && value->kind == Scalar::Kind::null) field.set(std::nullopt);
        else if (value && value->isNumber()) field.set(value->asFloat());
        else field.set(std::nullopt, quoted("Expected a number for", key_));
    }

    // A member of the root: a threshold, the terms, or something read over.
    void rootMember(const Scalar* value, bool object) {
        const bool container = !value;
        if (key_ == "alpha") number(alpha_, value);
        else if (key_ == "minCtcScore") number(minCtcScore_, value);
        else if (key_ == "minSimilarity") number(minSimilarity_, value);
        else if (key_ == "minCombinedConfidence") number(minCombinedConfidence_, value);
        else if (key_ == "minTermLength") {
            if (value && value->kind == Scalar::Kind::null) minTermLength_.set(std::nullopt);
            else if (const auto n = value ? value->asInt() : std::nullopt) minTermLength_.set(*n);
            else minTermLength_.set(std::nullopt, quoted("Expected an integer for", key_));
        } else if (key_ == "terms") {
            // Only the "terms" whose index matches the counter's kept one is read, but termsArray_
            // follows every "terms" key. Example: {"terms":[...],"terms":5} keeps index 1; the
            // array at index 0 is read over and the scalar makes termsArray_ false, so take
            // reports invalid terms.
            const bool kept = termsSeen_++ == keptTerms_;
            termsArray_ = container && !object;
            if (termsArray_ && kept) {
                terms_.clear();
                terms_.reserve(termsRoom_);
                termError_.clear();
                frames_.push_back(Frame::terms);
                return;
            }
        }
        if (container) frames_.push_back(Frame::skip);
    }

    // The first wrong term wins; terms_ is emptied because the decoding fails anyway.
    void wrongTerm() {
        if (!termError_.empty()) return;
        termError_ = "Expected an object for a vocabulary term";
        terms_ = {};
    }

    // A member of a term.
    void termMember(const Scalar* value, bool object) {
        const bool container = !value;
        const bool isNull = value && value->kind == Scalar::Kind::null;
        if (key_ == "text") {
            // Reset first, so a later non-string "text" undoes an earlier string.
            term_.text.reset();
            if (value && value->kind == Scalar::Kind::string) term_.text = std::move(*value->text);
        } else if (key_ == "weight") {
            number(term_.weight, value);
        } else if (key_ == "aliases" || key_ == "tokenIds" || key_ == "ctcTokenIds") {
            const bool aliases = key_ == "aliases";
            if (isNull) {
                aliases ? term_.aliases.set(std::nullopt) : ids().set(std::nullopt);
            } else if (container && !object) {
                if (aliases) {
                    term_.aliases.set(std::vector<std::string>{});
                    // room_ holds the item count from the first pass, so the list is allocated
                    // once.
                    term_.aliases.value->reserve(room_.aliases);
                } else {
                    ids().set(std::vector<int>{});
                    ids().value->reserve(key_ == "tokenIds" ? room_.tokenIds : room_.ctcTokenIds);
                }
                // listKey_ keeps the list's name because keys of objects nested in the list
                // overwrite key_. list_ is used by id for the same reason, and points into term_
                // until the next term opens.
                list_ = aliases ? nullptr : &ids();
                listKey_ = key_;
                frames_.push_back(aliases ? Frame::aliases : Frame::ids);
                return;
            } else {
                // A scalar or object where a list belongs is an error for that list.
                const std::string error = quoted("Expected an array for", key_);
                if (aliases) term_.aliases.set(std::nullopt, error);
                else ids().set(std::nullopt, error);
            }
        }
        if (container) frames_.push_back(Frame::skip);
    }

    // Valid only while key_ still names the list key.
    Field<std::vector<int>>& ids() { return key_ == "tokenIds" ? term_.tokenIds : term_.ctcTokenIds; }

    void alias(const Scalar* value) {
        Field<std::vector<std::string>>& field = term_.aliases;
        // After an item's error, later items are ignored and the list stays absent.
        if (!field.error.empty()) return;
        if (value && value->kind == Scalar::Kind::string) {
            field.value->push_back(std::move(*value->text));
            return;
        }
        field.set(std::nullopt, quoted("Expected strings in", listKey_));
    }

    void id(const Scalar* value) {
        Field<std::vector<int>>& field = *list_;
        if (!field.error.empty()) return;
        if (const auto n = value ? value->asInt() : std::nullopt) {
            field.value->push_back(*n);
            return;
        }
        field.set(std::nullopt, quoted("Expected an integer for", listKey_));
    }

    // The error checks follow termFromJson's field order, so both decoders report the same first
    // error.
    void finishTerm() {
        if (!termError_.empty()) return;  // the decoding fails there: nothing more is kept
        std::string error;
        if (!term_.text) error = "Missing or invalid \"text\" in a vocabulary term";
        else if (!term_.weight.error.empty()) error = term_.weight.error;
        else if (!term_.aliases.error.empty()) error = term_.aliases.error;
        else if (!term_.tokenIds.error.empty()) error = term_.tokenIds.error;
        else if (!term_.ctcTokenIds.error.empty()) error = term_.ctcTokenIds.error;
        if (!error.empty()) {
            termError_ = std::move(error);
            terms_ = {};
            return;
        }
        // Moves out of term_, which the next opening object replaces.
        terms_.emplace_back(std::move(*term_.text), term_.weight.value, std::move(term_.aliases.value),
                            std::move(term_.tokenIds.value), std::move(term_.ctcTokenIds.value));
    }

    const std::size_t keptTerms_;
    const std::size_t termsRoom_;
    const ListRooms rooms_;
    std::size_t nextRoom_ = 0;
    std::size_t element_ = 0;  // of the kept terms
    ListRoom room_;            // of the term being read
    std::vector<Frame> frames_;
    std::string key_;
    bool rootWrong_ = false;
    Field<float> alpha_, minCtcScore_, minSimilarity_, minCombinedConfidence_;
    Field<int> minTermLength_;
    std::size_t termsSeen_ = 0;
    bool termsArray_ = false;
    std::vector<CustomVocabularyTerm> terms_;
    std::string termError_;
    TermFields term_;
    Field<std::vector<int>>* list_ = nullptr;
    std::string listKey_;
};

// The config of a vocabulary file's text; bounds errors name `file` when one is given.
CustomVocabularyConfig readConfig(std::string_view text, const fs::path& file) {
    // The first pass runs to its end before the reader is built, since its counts set the reader's
    // reservations.
    TermCounter counter;
    ScalarEvents counting(counter);
    platform::readBoundedJsonEvents(text, filebounds::customVocabularyJson, counting, file);
    ConfigReader reader(counter.keptTerms(), counter.candidates(), counter.takeRooms());
    ScalarEvents reading(reader);
    platform::readBoundedJsonEvents(text, filebounds::customVocabularyJson, reading, file);
    return reader.take();
}

// Absent optional fields are left out, not written as null; json(...).dump() takes care of quoting
// and escaping.
std::string termJsonText(const CustomVocabularyTerm& term) {
    std::string out = "{\"text\":" + json(term.text).dump();
    if (term.weight) out += ",\"weight\":" + json(*term.weight).dump();
    if (term.aliases) out += ",\"aliases\":" + json(*term.aliases).dump();
    if (term.tokenIds) out += ",\"tokenIds\":" + json(*term.tokenIds).dump();
    if (term.ctcTokenIds) out += ",\"ctcTokenIds\":" + json(*term.ctcTokenIds).dump();
    return out + "}";
}

// --- Files ------------------------------------------------------------------------

std::string readFile(const fs::path& file) { return platform::readRegularFile(file, filebounds::customVocabulary); }

bool isLineBreak(char32_t c) {
    // 0x0A to 0x0D covers LF, VT, FF and CR.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Calls `each(c)` for the code points of a UTF-8 text (invalid bytes read as U+FFFD).
template <class Each>
void forEachCodePoint(std::string_view text, Each&& each) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past the sequence and gives a negative c for an ill-formed one.
        U8_NEXT(s, i, length, c);
        each(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
}

char32_t firstCodePoint(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Calls `each(line)` for the lines of a UTF-8 text, split at LF, VT, FF, CR, CR LF,
// U+0085, U+2028 and U+2029 and trimmed of white space and line breaks at both ends;
// empty ones are dropped. The lines are views into the text.
template <class Each>
void forEachLine(std::string_view text, Each&& each) {
    // Trimming happens before the empty check, so a line of only whitespace is dropped.
    const auto emit = [&](std::string_view line) {
        line = platform::text::trimmed(line, [](UChar32 c) { return vt::isWhitespace(static_cast<char32_t>(c)); });
        if (!line.empty()) each(line);
    };
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::size_t start = 0;
    for (int32_t i = 0; i < length;) {
        const auto at = static_cast<std::size_t>(i);
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Invalid bytes never break a line. CR LF gives an empty line between the two breaks,
        // which emit drops: "a\r\nb" yields "a" and "b".
        if (c >= 0 && isLineBreak(static_cast<char32_t>(c))) {
            emit(text.substr(start, at - start));
            start = static_cast<std::size_t>(i);
        }
    }
    // The text after the last break is a line too.
    emit(text.substr(start));
}

std::string_view trimmedBlanks(std::string_view text) {
    return platform::text::trimmed(text, [](UChar32 c) { return vt::isBlank(static_cast<char32_t>(c)); });
}

// A line of a text vocabulary, trimmed and not empty: calls `term(text)` with the text
// before its first colon (or the whole line), trimmed of blanks, and `alias(text)` for
// each piece between commas after the colon, trimmed of blanks and not empty. A comment
// line calls neither.
template <class Term, class Alias>
void readTextLine(std::string_view line, Term&& term, Alias&& alias) {
    // forEachLine never passes an empty line, so front() is safe.
    if (line.front() == '#') return;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        term(line);
        return;
    }
    // The term part may trim to nothing (": x" calls term with an empty view); callers drop it
    // after cleaning.
    term(trimmedBlanks(line.substr(0, colon)));
    const std::string_view rest = line.substr(colon + 1);
    std::size_t start = 0;
    // Example: "Kubernetes: k8s, ,kube" gives the aliases "k8s" and "kube"; the blank piece trims
    // to nothing and is dropped.
    while (start <= rest.size()) {
        const std::size_t comma = rest.find(',', start);
        const std::size_t stop = comma == std::string_view::npos ? rest.size() : comma;
        if (stop > start) {
            const std::string_view piece = trimmedBlanks(rest.substr(start, stop - start));
            if (!piece.empty()) alias(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// "Term '" + the term + what follows, made in one piece (a term may be long).
std::string termMessage(std::string_view term, std::string_view after) {
    std::string message;
    // 6 is the length of "Term '".
    message.reserve(6 + term.size() + after.size());
    return message.append("Term '").append(term).append(after);
}

// The aliases that stay something once cleaned; none when nothing stays.
std::optional<std::vector<std::string>> sanitizedAliases(std::vector<std::string> aliases) {
    // Kept aliases are packed to the front in place; their warnings are dropped.
    std::size_t kept = 0;
    for (std::string& alias : aliases) {
        auto [clean, warnings] = customvocabulary::sanitizeVocabularyTerm(alias);
        if (!clean.empty()) aliases[kept++] = std::move(clean);
    }
    if (kept == 0) return std::nullopt;
    aliases.resize(kept);
    return aliases;
}

}  // namespace

std::string toJson(const CustomVocabularyTerm& term) { return termJsonText(term); }

std::string toJson(const CustomVocabularyConfig& config) {
    std::string out = "{";
    bool first = true;
    // The lambda writes the comma before every key but the first, so skipping an absent optional
    // leaves no stray comma.
    auto key = [&](const char* name) {
        if (!first) out += ",";
        first = false;
        out += "\"" + std::string(name) + "\":";
    };
    if (config.alpha) key("alpha"), out += json(*config.alpha).dump();
    // terms is always written, even as an empty array.
    key("terms");
    out += "[";
    for (std::size_t i = 0; i < config.terms.size(); ++i) {
        if (i) out += ",";
        out += termJsonText(config.terms[i]);
    }
    out += "]";
    if (config.minCtcScore) key("minCtcScore"), out += json(*config.minCtcScore).dump();
    if (config.minSimilarity) key("minSimilarity"), out += json(*config.minSimilarity).dump();
    if (config.minCombinedConfidence) key("minCombinedConfidence"), out += json(*config.minCombinedConfidence).dump();
    if (config.minTermLength) key("minTermLength"), out += json(*config.minTermLength).dump();
    return out + "}";
}

// Unlike readConfig, this builds a full tree with no bounds; parse errors come from
// nlohmann::json.
CustomVocabularyTerm customVocabularyTermFromJson(std::string_view text) { return termFromJson(json::parse(text)); }

// An empty path, so bounds errors name no file.
CustomVocabularyConfig customVocabularyConfigFromJson(std::string_view text) { return readConfig(text, {}); }

namespace customvocabulary {

// A first pass only looks for control or format characters; the text is rebuilt only when one is
// found. Example: "New\nYork" has LF, which is a control character, so it becomes "NewYork".
std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view term) {
    // Worked out as the text is walked, so that a long term costs a copy or two of itself.
    std::vector<std::string> warnings;
    bool hasControl = false;
    forEachCodePoint(term, [&](char32_t c) {
        const auto type = u_charType(static_cast<UChar32>(c));
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) hasControl = true;
    });
    std::string result;
    if (hasControl) {
        warnings.emplace_back("contains control characters");
        result.reserve(term.size());
        StringUtils::forEachGraphemeCluster(term, [&](std::size_t begin, std::size_t end) {
            const std::string_view character = term.substr(begin, end - begin);
            const char32_t first = firstCodePoint(character);
            // A cluster is removed when its first code point is a line break or whitespace other
            // than U+0020; other clusters are kept whole.
            const bool remove = first != U' ' && (isLineBreak(first) || vt::isWhitespace(first));
            if (!remove) result += character;
        });
    } else {
        result = term;
    }
    if (vt::foldingChanges(result)) warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    bool digit = false, unusual = false;
    // Warnings are added in a fixed order: control characters, diacritics, numbers, unusual
    // characters.
    forEachCodePoint(result, [&](char32_t c) {
        if (vt::isDecimalDigit(c)) digit = true;
        // Letters, marks, tab, hyphen, apostrophe and space separators are allowed; anything else
        // makes the term unusual.
        const bool allowed = vt::isLetterOrMark(c) || c == U'\t' || c == U'-' || c == U'\'' ||
                             u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
        if (!allowed) unusual = true;
    });
    if (digit) warnings.emplace_back("contains numbers");
    if (unusual) warnings.emplace_back("contains unusual characters");
    return {std::move(result), std::move(warnings)};
}

}  // namespace customvocabulary

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    CustomVocabularyConfig config;
    {
        // The block ends the file text's life before the terms are cleaned.
        const std::string text = readFile(file);
        config = readConfig(text, file);
    }
    // The terms are cleaned where they stand; those that clean to nothing are dropped.
    CustomVocabularyContext context;
    context.terms = std::move(config.terms);
    std::size_t kept = 0;
    // kept never passes the loop index, so writing context.terms[kept] never overwrites a term not
    // yet read. Aliases are cleaned without logging.
    for (CustomVocabularyTerm& term : context.terms) {
        auto [clean, warnings] = customvocabulary::sanitizeVocabularyTerm(term.text);
        if (!warnings.empty()) customVocabularyLogger().warning(termMessage(term.text, "': " + vt::join(warnings, ", ")));
        if (clean.empty()) {
            customVocabularyLogger().warning(termMessage(term.text, "' is empty after sanitization, skipping"));
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        if (term.aliases) aliases = sanitizedAliases(std::move(*term.aliases));
        // Rebuilding the term recomputes textLowercased from the cleaned text.
        context.terms[kept++] = CustomVocabularyTerm(std::move(clean), term.weight, std::move(aliases), std::move(term.tokenIds),
                                                     std::move(term.ctcTokenIds));
    }
    context.terms.erase(context.terms.begin() + static_cast<std::ptrdiff_t>(kept), context.terms.end());
    // Only thresholds present in the file replace the context's own values.
    if (config.alpha) context.alpha = *config.alpha;
    if (config.minCtcScore) context.minCtcScore = *config.minCtcScore;
    if (config.minSimilarity) context.minSimilarity = *config.minSimilarity;
    if (config.minCombinedConfidence) context.minCombinedConfidence = *config.minCombinedConfidence;
    if (config.minTermLength) context.minTermLength = *config.minTermLength;
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    const std::string text = readFile(file);
    if (!vt::isValidUtf8(text))
        throw std::invalid_argument("The vocabulary file is not UTF-8 text: " + file.string());
    // The terms and aliases are counted first: a file of more than any vocabulary holds is
    // refused before any of them is kept, and the terms are kept in room made once.
    std::size_t terms = 0, entries = 0;
    // A term line counts one term and one entry, each alias one more entry; comment lines count
    // nothing. Example: "a: b, c" gives 1 term and 3 entries. The limit is checked on raw counts,
    // before cleaning drops anything.
    forEachLine(text, [&](std::string_view line) {
        readTextLine(line, [&](std::string_view) { ++terms, ++entries; }, [&](std::string_view) { ++entries; });
    });
    if (entries > filebounds::customVocabularyEntries)
        throw std::invalid_argument("The vocabulary file holds more than " + std::to_string(filebounds::customVocabularyEntries) +
                                    " terms and aliases: " + file.string());
    CustomVocabularyContext context;
    context.terms.reserve(terms);
    std::string_view rawTerm;
    std::vector<std::string> aliases;
    forEachLine(text, [&](std::string_view line) {
        bool isTerm = false;
        // aliases is reused across lines and cleared for each one; rawTerm is a view into text,
        // which outlives the loop.
        aliases.clear();
        readTextLine(
            line,
            [&](std::string_view t) {
                rawTerm = t;
                isTerm = true;
            },
            [&](std::string_view alias) { aliases.emplace_back(alias); });
        if (!isTerm) return;
        auto [clean, warnings] = customvocabulary::sanitizeVocabularyTerm(rawTerm);
        if (clean.empty()) return;
        // Every term from this format gets weight 10 and no token ids; sanitizedAliases gives no
        // list when no alias cleans to something.
        context.terms.emplace_back(std::move(clean), 10.0f, sanitizedAliases(std::move(aliases)));
    });
    return context;
}

CustomVocabularyContext::WithModels CustomVocabularyContext::loadWithCtcTokens(const fs::path& path,
                                                                               CtcModelVariant ctcVariant) {
    // The models are fetched and loaded before the vocabulary file is read, and the tokenizer
    // comes from the same folder.
    const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    const CustomVocabularyContext read = loadFromSimpleFormat(path);
    const CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    CustomVocabularyContext vocab;
    for (const CustomVocabularyTerm& term : read.terms) {
        // Terms are encoded with the word-boundary mark in front; a term whose encoding is empty
        // is skipped, and aliases are copied unchanged.
        std::vector<int> ids = tokenizer.encode(term.text);
        if (ids.empty()) continue;
        vocab.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    return {std::move(vocab), std::move(models)};
}

}  // namespace sonorin
