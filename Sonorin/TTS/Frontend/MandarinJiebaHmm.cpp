/*
 * Loads the Jieba segmenter's hidden Markov model from three little-endian float32 tables, writes
 * them back in the same layout, and segments text by Viterbi decoding over the states B, M, E and
 * S. Emission rows are keyed by a character's NFC form through keyOf, both when loading and when
 * looking up. MandarinJiebaHmm copies the rows of single unified ideographs into a table keyed by
 * scalar. segment uses that table when the whole text is unified ideographs, skipping
 * normalisation.
 */
#include "Sonorin/TTS/Frontend/MandarinJiebaHmm.h"

#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace fs = std::filesystem;

std::optional<JiebaHmmState> jiebahmmstate::fromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(raw);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(const std::string& name) {
    return {Kind::truncated, "Jieba HMM table " + name + " is truncated"};
}
MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(const std::string& name,
                                                                               std::size_t expected, std::size_t actual) {
    return {Kind::wrongSize, "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                                 std::to_string(expected)};
}

namespace {

// An emission record: a u32 scalar followed by four f32 values, one per state.
constexpr std::size_t kRecord = 20;

// Little-endian: the bytes 01 00 00 00 read as 1.
std::uint32_t readU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
// Reinterprets the bits as a float, then widens to double.
double readF32(const char* p) { return static_cast<double>(std::bit_cast<float>(readU32(p))); }
void writeU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Narrows to float first, so a value written back keeps only float precision.
void writeF32(std::string& out, double v) { writeU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(v))); }

// U8_APPEND_UNSAFE does not validate its scalar; the loader rejects surrogates and values above
// U+10FFFF before calling it.
std::string utf8Of(char32_t c) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
    return std::string(bytes, static_cast<std::size_t>(length));
}

std::string hexUpper(std::uint32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return out;
}

// The character as an emission key: unchanged when normalisation cannot touch it.
std::string keyOf(std::string_view character) {
    const char32_t c = ttstext::firstScalar(character);
    UErrorCode status = U_ZERO_ERROR;
    static const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // The shortcut applies only when the view holds exactly one scalar (its length equals that
    // scalar's re-encoding) and NFC leaves the scalar unchanged. A base letter with a combining
    // mark, or a failed ICU lookup, takes the full NFC path.
    if (nfc && character.size() == utf8Of(c).size() && nfc->isInert(static_cast<UChar32>(c))) {
        return std::string(character);
    }
    return ttstext::nfc(character);
}


}  // namespace

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start_, std::array<Row, 4> trans_,
                                               std::unordered_map<std::string, Row> emit_)
    : start(start_), trans(trans_) {
    emit.reserve(emit_.size());
    // Keys are normalised so lookups through keyOf find them; keys with the same NFC form collapse
    // into one.
    for (auto& [key, row] : emit_) emit[ttstext::nfc(key)] = row;
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // Exactly four floats of start values and sixteen of transitions, stored row by row, so
    // trans[from][to] sits at byte 16 * from + 4 * to.
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, startData.size());
    for (std::size_t i = 0; i < 4; ++i) start[i] = readF32(startData.data() + 4 * i);
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, transData.size());
    for (std::size_t from = 0; from < 4; ++from) {
        for (std::size_t to = 0; to < 4; ++to) trans[from][to] = readF32(transData.data() + 16 * from + 4 * to);
    }
    if (emitData.size() % kRecord != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit.reserve(emitData.size() / kRecord);
    for (std::size_t offset = 0; offset < emitData.size(); offset += kRecord) {
        const char* p = emitData.data() + offset;
        const std::uint32_t scalar = readU32(p);
        // Rejects values that are not Unicode scalars, so utf8Of only encodes valid ones; a
        // repeated scalar keeps its later record.
        if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hexUpper(scalar));
        }
        emit[keyOf(utf8Of(scalar))] = Row{readF32(p + 4), readF32(p + 8), readF32(p + 12), readF32(p + 16)};
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const fs::path& directory) {
    const std::string start = ttstext::readFile(directory / "jieba_hmm_start.bin");
    const std::string trans = ttstext::readFile(directory / "jieba_hmm_trans.bin");
    const std::string emit = ttstext::readFile(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (const double v : start) writeF32(out.start, v);
    for (const Row& row : trans) {
        for (const double v : row) writeF32(out.trans, v);
    }
    std::vector<std::pair<std::uint32_t, const Row*>> records;
    records.reserve(emit.size());
    // Each record stores only its key's first scalar, and sorting by it makes the output
    // independent of the hash map's order.
    for (const auto& [key, row] : emit) records.emplace_back(static_cast<std::uint32_t>(ttstext::firstScalar(key)), &row);
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.emit.reserve(records.size() * kRecord);
    for (const auto& [scalar, row] : records) {
        writeU32(out.emit, scalar);
        for (const double v : *row) writeF32(out.emit, v);
    }
    return out;
}

const MandarinJiebaHmmTables::Row& MandarinJiebaHmmTables::emission(std::string_view character) const {
    // Characters absent from the table get unknownCharLogProb for all four states.
    static const Row unknown{unknownCharLogProb, unknownCharLogProb, unknownCharLogProb, unknownCharLogProb};
    const auto it = emit.find(keyOf(character));
    return it == emit.end() ? unknown : it->second;
}

namespace {

// Unified ideographs: each is a character of its own (no combining or joining property)
// and unchanged by normalisation.
bool isUnifiedIdeograph(char32_t c) {
    // These ranges leave out the F900–FAFF block and U+3007, which looksLikeHanzi accepts, so
    // those characters take the general path in segment.
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x3134F);
}

// The text's characters when every scalar is a unified ideograph; empty otherwise.
std::vector<std::string_view> ideographs(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(text.size() / 3);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Unified ideographs are three or four bytes in UTF-8, so any shorter lead byte ends the
        // fast path; isValidUtf8 then checks the whole character.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 0;
        if (length == 0 || i + length > text.size()) return {};
        const std::string_view character = text.substr(i, length);
        if (!isUnifiedIdeograph(ttstext::firstScalar(character)) || !ttstext::isValidUtf8(character)) return {};
        out.push_back(character);
        i += length;
    }
    return out;
}

}  // namespace

MandarinJiebaHmm::MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {
    for (const auto& [key, row] : tables_.emit) {
        const char32_t c = ttstext::firstScalar(key);
        // Only keys that are one unified ideograph are copied; normalisation leaves such
        // characters unchanged, so the scalar key agrees with what keyOf would produce.
        if (isUnifiedIdeograph(c) && ttstext::characters(key).size() == 1 && key.size() <= 4) ideographRows_[c] = row;
    }
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    std::vector<std::string_view> chars = ideographs(text);
    const bool fast = !chars.empty();
    if (!fast) chars = ttstext::characters(text);
    static const MandarinJiebaHmmTables::Row unknown{MandarinJiebaHmmTables::unknownCharLogProb,
                                                    MandarinJiebaHmmTables::unknownCharLogProb,
                                                    MandarinJiebaHmmTables::unknownCharLogProb,
                                                    MandarinJiebaHmmTables::unknownCharLogProb};
    // Both paths return the same row for a unified ideograph, since ideographRows_ copies it from
    // emit.
    const auto emission = [&](std::string_view c) -> const MandarinJiebaHmmTables::Row& {
        if (!fast) return tables_.emission(c);
        const auto it = ideographRows_.find(ttstext::firstScalar(c));
        return it == ideographRows_.end() ? unknown : it->second;
    };
    const std::size_t n = chars.size();
    // Texts of zero or one character need no decoding; a single character is its own word.
    if (n == 0) return {};
    if (n == 1) return {std::string(chars[0])};
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    constexpr int B = 0, M = 1, E = 2, S = 3;
    // Allowed previous states, in the order that decides ties.
    static constexpr int kPrevious[4][2] = {{E, S}, {M, B}, {B, M}, {S, E}};
    std::vector<std::array<double, 4>> v(n);
    std::vector<std::array<std::uint8_t, 4>> back(n);
    const auto& e0 = emission(chars[0]);
    // A sentence starts only in B or S; M and E start at minus infinity.
    v[0] = {tables_.start[B] + e0[B], kNegInf, kNegInf, tables_.start[S] + e0[S]};
    back[0] = {0, 1, 2, 3};
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(chars[t]);
        for (int s = 0; s < 4; ++s) {
            int best = kPrevious[s][0];
            double bestScore = kNegInf;
            for (const int p : kPrevious[s]) {
                // Strict > is what lets the first listed previous state win a tie. If every score
                // is minus infinity, best stays that first state.
                const double score = e[s] + (v[t - 1][p] + tables_.trans[p][s]);
                if (score > bestScore) {
                    bestScore = score;
                    best = p;
                }
            }
            v[t][s] = bestScore;
            back[t][s] = static_cast<std::uint8_t>(best);
        }
    }
    std::vector<std::uint8_t> states(n);
    // The last character must end a word, as E or S; a tie picks E.
    states[n - 1] = v[n - 1][S] > v[n - 1][E] ? S : E;
    for (std::size_t t = n - 1; t >= 1; --t) states[t - 1] = back[t][states[t]];
    std::vector<std::string> words;
    std::size_t wordStart = 0;
    // Example: states B E S B M E over six characters give the words 0–1, 2 and 3–5; the final E
    // or S closes the last word, so every character is covered.
    for (std::size_t k = 0; k < n; ++k) {
        // The allowed transitions put a single right after a word's end, so the word
        // closed here starts at the single itself.
        if (states[k] == E || states[k] == S) {
            const char* a = chars[wordStart].data();
            const char* b = chars[k].data() + chars[k].size();
            words.emplace_back(a, static_cast<std::size_t>(b - a));
            wordStart = k + 1;
        }
    }
    return words;
}

}  // namespace sonorin
