/*
 * Turns Mandarin pinyin syllables into the symbol strings used by the Mandarin front end, and
 * reads user lexicons that override pronunciations. MandarinBopomofoMap::encode splits a syllable
 * into an initial and a final, respells it through the static tables and appends the tone digit.
 * MandarinCustomLexicon parses word-and-token lines and checks each token against those tables. It
 * stores entries under NFC keys and answers longest-prefix matches over a character sequence.
 * MandarinErhua folds an "er" syllable into the syllable before it. Every malformed lexicon throws
 * KokoroAneError::inputProcessingFailed.
 */
#include "Sonorin/TTS/Frontend/MandarinBopomofo.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

// Every initial in encode's kOrder is a key here, so encode's at() lookup cannot throw for a
// matched initial.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
    static const std::unordered_map<std::string, std::string> map = {
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"},  {"f", "ㄈ"},  {"d", "ㄉ"},  {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"},  {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return map;
}

// The keys are final spellings after encode's respelling, such as "ii" and "iii" for the sibilant
// vowels and "v" for ü. Each value is the symbol emitted for that final, and
// allowedBopomofoCharSet also admits it.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
    static const std::unordered_map<std::string, std::string> map = {
        {"a", "ㄚ"},    {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
        {"ao", "ㄠ"},   {"ou", "ㄡ"},   {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
        {"er", "ㄦ"},   {"i", "ㄧ"},    {"u", "ㄨ"},    {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
        {"ve", "月"},   {"ia", "压"},   {"ian", "言"},  {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
        {"ing", "应"},  {"iong", "用"}, {"iou", "又"},  {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
        {"uan", "万"},  {"uang", "王"}, {"uei", "为"},  {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
        {"van", "元"},  {"vn", "云"},
    };
    return map;
}

// Lists the punctuation, including the plain space, that an '@' lexicon token may contain besides
// map symbols and tone digits.
const std::unordered_set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::unordered_set<std::string> set = {";", ":", ",", ".", "!", "?", "/", "\u2014",
                                                        "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

// Respells whole syllables written with y or w as their underlying finals; for example, "yue"
// becomes "ve" and "wei" becomes "uei". Any other input, including near matches such as "yuer", is
// returned unchanged.
std::string MandarinBopomofoMap::normalizePinyinForLookup(const std::string& s) {
    static const std::unordered_map<std::string, std::string> table = {
        {"yi", "i"},     {"ya", "ia"},    {"ye", "ie"},   {"yao", "iao"},   {"you", "iou"},  {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},     {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"},  {"wei", "uei"}, {"wan", "uan"},   {"wen", "uen"},  {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},    {"yue", "ve"},  {"yuan", "van"},  {"yun", "vn"},
    };
    const auto it = table.find(s);
    return it == table.end() ? s : it->second;
}

// Only a bare "i" final changes: after z, c or s it becomes "ii", and after zh, ch, sh or r it
// becomes "iii". For example, "si" becomes s + "ii", while "li" keeps "i".
void MandarinBopomofoMap::sibilantIFix(std::string_view initial, std::string& final_) {
    if (final_ != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") {
        final_ = "ii";
    } else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
        final_ = "iii";
    }
}

// Returns none for an empty base or for a final that finalMap lacks. A tone from 1 to 5 appends
// that digit, and any other tone appends nothing.
std::optional<std::string> MandarinBopomofoMap::encode(std::string_view base, int tone, bool erhua) {
    if (base.empty()) return std::nullopt;
    const std::string s = normalizePinyinForLookup(std::string(base));
    // The two-letter initials come first so that "zhi" matches zh rather than z. With z first, the
    // final would be "hi", which has no entry.
    static constexpr std::string_view kOrder[] = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                  "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    std::string_view initial;
    for (const std::string_view candidate : kOrder) {
        if (s.compare(0, candidate.size(), candidate) == 0) {
            initial = candidate;
            break;
        }
    }
    // When no initial matches, the whole normalized syllable is the final; for example, "yi"
    // becomes "i" and then the symbol for final i.
    std::string final_ = s.substr(initial.size());
    sibilantIFix(initial, final_);
    // After j, q or x, a written u stands for ü, so only the first letter changes: "ju" gives "v",
    // "juan" gives "van" and "jue" gives "ve".
    if ((initial == "j" || initial == "q" || initial == "x") && !final_.empty() && final_[0] == 'u') final_[0] = 'v';
    std::string out;
    if (!initial.empty()) {
        // The contracted spellings are expanded only after an initial: "gui" gives "uei", "lun"
        // gives "uen" and "liu" gives "iou".
        if (final_ == "ui") final_ = "uei";
        else if (final_ == "un") final_ = "uen";
        else if (final_ == "iu") final_ = "iou";
        out += initialMap().at(std::string(initial));
    }
    if (!final_.empty()) {
        const auto it = finalMap().find(final_);
        if (it == finalMap().end()) return std::nullopt;
        out += it->second;
    }
    // The er symbol goes after the final and before the tone digit; for example, "hua" with tone 1
    // and erhua gives the symbols for h, ua and er, then '1'.
    if (erhua) out += finalMap().at("er");
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {

// Holds each single character of every initial and final symbol, the five tone digits and the
// allowed punctuation. The set is built once, on first use.
const std::unordered_set<std::string>& allowedBopomofoCharSet() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        const auto addAll = [&](const std::string& text) {
            for (const std::string_view c : ttstext::characters(text)) s.emplace(c);
        };
        for (const auto& [k, v] : MandarinBopomofoMap::initialMap()) addAll(v);
        for (const auto& [k, v] : MandarinBopomofoMap::finalMap()) addAll(v);
        addAll("12345");
        for (const auto& p : MandarinBopomofoMap::allowedPunctuation()) s.insert(p);
        return s;
    }();
    return set;
}

// Adds a prefix so that every lexicon error names its source.
[[noreturn]] void fail(const std::string& text) { throw KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + text); }

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Fields of a line at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        const std::size_t at = i;
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
        const bool space = isWhiteSpace(ttstext::firstScalar(line.substr(at, i - at)));
        if (space && start != std::string_view::npos) {
            out.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // When no white space follows the last field, it runs to the end of the line; for example, "你好
    // ni3  hao3" gives three fields.
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

int characterCount(const std::string& word) { return static_cast<int>(ttstext::characters(word).size()); }

}  // namespace

// Keys are stored in NFC form. maxKeyCharCount_ keeps the length of the longest key in characters,
// so longestMatch never tries a longer prefix. If two words share one NFC form, the entry that
// remains depends on the map's iteration order.
MandarinCustomLexicon::MandarinCustomLexicon(std::unordered_map<std::string, std::vector<Token>> entries) {
    for (auto& [word, tokens] : entries) {
        const std::string key = ttstext::nfc(word);
        maxKeyCharCount_ = std::max(maxKeyCharCount_, characterCount(key));
        entries_[key] = std::move(tokens);
    }
}

// A token starting with '@' is taken literally after the '@' and may use only
// allowedBopomofoCharSet characters. Any other token must be digit-form pinyin that encode accepts
// without erhua. The first bad word or token throws, so no partial lexicon is ever returned.
MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(
    const std::unordered_map<std::string, std::vector<std::string>>& entries) {
    std::unordered_map<std::string, std::vector<Token>> parsed;
    for (const auto& [word, texts] : entries) {
        if (word.empty()) fail("empty word");
        if (texts.empty()) fail("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        for (const std::string& t : texts) {
            if (t.empty()) fail("'" + word + "' has an empty token");
            if (t[0] == '@') {
                const std::string r = t.substr(1);
                if (r.empty()) fail("'" + word + "' has a bare '@' token");
                for (const std::string_view c : ttstext::characters(r)) {
                    if (!allowedBopomofoCharSet().count(std::string(c))) {
                        fail("'" + word + "' bopomofo token contains char '" + std::string(c) +
                             "' that is not in the v1.1-zh vocab");
                    }
                }
                tokens.emplace_back(r);
                continue;
            }
            const auto syllable = MandarinPinyinNormalizer::parseDigitForm(t);
            if (!syllable) fail("'" + word + "' has invalid pinyin token '" + t + "' (expected base+tone-digit, e.g. 'zi4')");
            if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
                fail("'" + word + "' token '" + t + "' parsed but MandarinBopomofoMap can't encode it");
            }
            tokens.emplace_back(*syllable);
        }
        parsed.emplace(word, std::move(tokens));
    }
    return MandarinCustomLexicon(std::move(parsed));
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon instance;
    return instance;
}

// Builds prefixes from start, each one character longer than the last, up to the longest key, and
// looks them up longest first after NFC normalization. For example, with chars [A, B, C], start 0
// and a longest key of 2, it looks up "AB" and then "A". The returned pointer points into this
// lexicon's entries.
std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string_view>& chars,
                                                                                std::size_t start) const {
    if (entries_.empty() || start >= chars.size()) return std::nullopt;
    const std::size_t longest = std::min(chars.size() - start, static_cast<std::size_t>(maxKeyCharCount_));
    std::vector<std::string> prefixes(longest + 1);
    for (std::size_t length = 1; length <= longest; ++length) {
        prefixes[length] = prefixes[length - 1] + std::string(chars[start + length - 1]);
    }
    for (std::size_t length = longest; length >= 1; --length) {
        const auto it = entries_.find(ttstext::nfc(prefixes[length]));
        if (it != entries_.end()) return Match{length, &it->second};
    }
    return std::nullopt;
}

// Entries from other replace this lexicon's entries that have the same key. Both sides are already
// in NFC, so rebuilding keeps the same keys.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    auto entries = entries_;
    for (const auto& [word, tokens] : other.entries_) entries[word] = tokens;
    return MandarinCustomLexicon(std::move(entries));
}

// Splits the text on '\n' and numbers every line, including skipped ones, so that error line
// numbers match the file. Because the loop runs while begin <= size, a final line with no newline
// is still read.
MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::unordered_map<std::string, std::vector<std::string>> entries;
    std::size_t begin = 0;
    int number = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = ttstext::trimBlanks(text.substr(begin, end - begin));
        begin = end + 1;
        ++number;
        // Lines that are blank or start with '#' after trimming are ignored. Every other line
        // needs a word and at least one token.
        if (line.empty() || line.front() == '#') continue;
        const auto parts = fields(line);
        // A line of a carriage return alone is the blank line of a CR LF file.
        if (parts.empty()) continue;
        if (parts.size() < 2) {
            fail("line " + std::to_string(number) + " has no tokens: '" + std::string(line) + "'");
        }
        const std::string word(parts[0]);
        // Duplicates are compared as written, before NFC normalization, so two spellings of one
        // NFC word pass this check.
        if (entries.count(word)) fail("duplicate word '" + word + "' on line " + std::to_string(number));
        entries[word] = std::vector<std::string>(parts.begin() + 1, parts.end());
    }
    return fromTokenTexts(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& path) {
    const std::string bytes = ttstext::readFile(path);
    // Text that is not valid UTF-8 is rejected before parsing, and the error names the path.
    if (!ttstext::isValidUtf8(bytes)) fail("file is not valid UTF-8 at " + path.string());
    return parse(bytes);
}

// Scans pairs from the end backwards. An "er" that follows a syllable other than "er" sets that
// syllable's erhua flag and is removed, and its tone is lost. For example, [ni, er, hao, er]
// becomes [ni+erhua, hao+erhua]. [hua, er, er] becomes [hua+erhua, er], because the last "er"
// follows another "er".
void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& s) {
    if (s.size() < 2) return;
    // `later` is the index of the later syllable of the pair under examination.
    std::size_t later = s.size() - 1;
    while (later >= 1) {
        auto& earlier = s[later - 1];
        if (s[later].base == "er" && !earlier.base.empty() && earlier.base != "er") {
            earlier.erhua = true;
            s.erase(s.begin() + static_cast<std::ptrdiff_t>(later));
            // Continue with the pair that ends just before the merged syllable.
            if (later < 2) break;
            // The merged syllable is never "er", so the pair that ends at it cannot merge and is
            // skipped.
            later -= 2;
        } else {
            --later;
        }
    }
}

}  // namespace sonorin
