/*
 * Loads the Mandarin pronunciation dictionary from two little-endian binary formats, writes it
 * back in the same formats, and turns a written pinyin syllable into a toneless base and a tone
 * number. A singles record is a four-byte scalar, a count byte and that many readings; a phrases
 * record is a two-byte key length, the key bytes, a count byte and readings; each reading is a
 * length byte and UTF-8 bytes. Parsing walks a Reader whose callers check the remaining length
 * first, and throws LoadError naming the part that ran short or held bad UTF-8. The constructor
 * puts phrase keys into form C, and phrase look-ups normalise the same way.
 */
#include "Sonorin/TTS/Frontend/MandarinPinyin.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace fs = std::filesystem;

namespace {

// Plain letter and tone number 1 to 4; tone 0 marks an entry that carries no tone.
struct ToneMark {
    char plain;
    int tone;
};

// Tone-marked letters (composed form) to plain letter and tone; ü keeps the tone.
const std::unordered_map<std::string, ToneMark>& toneMarks() {
    // Built once on first use. Each row lists the four tone marks in order, so a mark's column
    // gives its tone; missing forms are null and skipped.
    static const std::unordered_map<std::string, ToneMark> table = [] {
        std::unordered_map<std::string, ToneMark> t;
        const struct {
            char plain;
            const char* marks[4];
        } rows[] = {
            {'a', {"\u0101", "\u00E1", "\u01CE", "\u00E0"}}, {'e', {"\u0113", "\u00E9", "\u011B", "\u00E8"}},
            {'i', {"\u012B", "\u00ED", "\u01D0", "\u00EC"}}, {'o', {"\u014D", "\u00F3", "\u01D2", "\u00F2"}},
            {'u', {"\u016B", "\u00FA", "\u01D4", "\u00F9"}}, {'v', {"\u01D6", "\u01D8", "\u01DA", "\u01DC"}},
            {'n', {nullptr, "\u0144", "\u0148", "\u01F9"}},  {'m', {nullptr, "\u1E3F", nullptr, nullptr}},
        };
        for (const auto& row : rows) {
            for (int tone = 0; tone < 4; ++tone) {
                if (row.marks[tone]) t.emplace(row.marks[tone], ToneMark{row.plain, tone + 1});
            }
        }
        // A bare ü maps to v with tone 0, so normalize writes v without touching the tone.
        t.emplace("\u00FC", ToneMark{'v', 0});
        return t;
    }();
    return table;
}

// Little-endian cursor over a byte view. u8, u16, u32 and take do no bounds checks of their own:
// callers check atEnd or remaining first.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::size_t remaining() const { return bytes_.size() - offset_; }
    bool atEnd() const { return offset_ >= bytes_.size(); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[offset_++]); }
    std::uint16_t u16() {
        const std::uint16_t v = static_cast<std::uint16_t>(u8());
        // Low byte first: bytes 0x34 then 0x12 give 0x1234.
        return static_cast<std::uint16_t>(v | (u8() << 8));
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
        return v;
    }
    std::string_view take(std::size_t n) {
        const std::string_view out = bytes_.substr(offset_, n);
        offset_ += n;
        return out;
    }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// n readings, each a length byte and UTF-8 bytes; `part` names the failures.
std::vector<std::string> readReadings(Reader& reader, std::size_t count, const std::string& part) {
    std::vector<std::string> readings;
    readings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Running out before count readings are read throws with part alone; a short payload or
        // bad UTF-8 adds a suffix to part.
        if (reader.atEnd()) throw MandarinPinyinDict::LoadError(part);
        const std::size_t length = reader.u8();
        if (reader.remaining() < length) throw MandarinPinyinDict::LoadError(part + " payload");
        const std::string_view text = reader.take(length);
        if (!ttstext::isValidUtf8(text)) throw MandarinPinyinDict::LoadError(part + " utf8");
        readings.emplace_back(text);
    }
    return readings;
}


}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    // Tone 5 stays unless a tone-marked letter is found; erhua is never set here.
    Syllable out{"", 5, false};
    // Form C turns a vowel plus a combining tone mark into the single composed character the table
    // keys use.
    const std::string composed = ttstext::nfc(pinyin);
    const auto& table = toneMarks();
    for (const std::string_view character : ttstext::characters(composed)) {
        const auto it = table.find(std::string(character));
        if (it == table.end()) {
            out.base.append(character);
            continue;
        }
        out.base.push_back(it->second.plain);
        // When several letters carry marks, the last one's tone wins. Example: "zhōng" gives base
        // zhong, tone 1; "lǘ" gives lv, tone 2.
        if (it->second.tone != 0) out.tone = it->second.tone;
    }
    return out;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
    const std::string composed = ttstext::nfc(pinyin);
    const auto characters = ttstext::characters(composed);
    if (characters.empty()) return std::nullopt;
    const std::string_view last = characters.back();
    // The tone digit must be the last character and a single ASCII byte, which is why cutting one
    // byte leaves the rest.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const int tone = last[0] - '0';
    const std::string_view rest(composed.data(), composed.size() - 1);
    if (rest.empty()) return std::nullopt;
    icu::UnicodeString lower = icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())));
    // Lower-casing with the root locale lets upper-case letters and Ü through: "Nü3" gives base
    // nv, tone 3.
    lower.toLower(icu::Locale::getRoot());
    std::string lowered;
    lower.toUTF8String(lowered);
    std::string base;
    for (const std::string_view character : ttstext::characters(lowered)) {
        if (character == "\u00FC") {
            base.push_back('v');
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            base.push_back(character[0]);
        } else {
            // Any other character, a tone-marked vowel included, rejects the whole syllable.
            return std::nullopt;
        }
    }
    return Syllable{base, tone, false};
}

MandarinPinyinDict::LoadError::LoadError(std::string part)
    : std::runtime_error("Mandarin G2P dict " + part + " is truncated"), part_(std::move(part)) {}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) : singles_(std::move(singles)) {
    phrases_.reserve(phrases.size());
    for (auto& [word, readings] : phrases) {
        const std::string key = ttstext::nfc(word);
        // maxPhraseCharCount_ tracks the longest form-C key in characters and stays 1 for an empty
        // map; if two keys share a form-C spelling, only one of their reading lists remains.
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, static_cast<int>(ttstext::characters(key).size()));
        phrases_[key] = std::move(readings);
    }
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
    Singles singles;
    Reader reader(bytes);
    while (!reader.atEnd()) {
        // A record needs at least the four scalar bytes and the count byte; a later record for the
        // same scalar replaces the earlier one.
        if (reader.remaining() < 5) throw LoadError("singles");
        const std::uint32_t scalar = reader.u32();
        const std::size_t count = reader.u8();
        singles[scalar] = readReadings(reader, count, "singles pinyin");
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
    Phrases phrases;
    Reader reader(bytes);
    while (!reader.atEnd()) {
        // Three bytes is the two-byte key length plus the count byte; the payload check then makes
        // sure the key and its count byte are both present.
        if (reader.remaining() < 3) throw LoadError("phrases");
        const std::size_t keyLength = reader.u16();
        if (reader.remaining() < keyLength + 1) throw LoadError("phrases payload");
        const std::string_view key = reader.take(keyLength);
        if (!ttstext::isValidUtf8(key)) throw LoadError("phrases utf8");
        const std::size_t count = reader.u8();
        // Keys are stored as read; the constructor normalises them.
        phrases[std::string(key)] = readReadings(reader, count, "phrases pinyin");
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const fs::path& singlesURL, const fs::path& phrasesURL) {
    // The singles file is read and parsed before the phrases file is read, so a bad singles file
    // throws before the second file is opened.
    Singles singles = parseSingles(ttstext::readFile(singlesURL));
    Phrases phrases = parsePhrases(ttstext::readFile(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

namespace {

void writeReadings(std::string& out, const std::vector<std::string>& readings) {
    // Count and each length are cut to 255 to fit their single bytes.
    const std::size_t count = std::min<std::size_t>(readings.size(), 255);
    out.push_back(static_cast<char>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = std::min<std::size_t>(readings[i].size(), 255);
        out.push_back(static_cast<char>(length));
        out.append(readings[i], 0, length);
    }
}

}  // namespace

MandarinPinyinDict::Encoded MandarinPinyinDict::encoded() const {
    Encoded out;
    std::vector<std::uint32_t> scalars;
    for (const auto& [scalar, readings] : singles_) scalars.push_back(scalar);
    // Sorting makes the output independent of the hash map's iteration order.
    std::sort(scalars.begin(), scalars.end());
    for (const std::uint32_t scalar : scalars) {
        // The scalar goes out low byte first, matching Reader::u32.
        for (int i = 0; i < 4; ++i) out.singles.push_back(static_cast<char>((scalar >> (8 * i)) & 0xFF));
        writeReadings(out.singles, singles_.at(scalar));
    }
    std::vector<std::string> words;
    for (const auto& [word, readings] : phrases_) words.push_back(word);
    // Words sort by their bytes, which for UTF-8 is scalar order.
    std::sort(words.begin(), words.end());
    for (const std::string& word : words) {
        const std::size_t length = std::min<std::size_t>(word.size(), 65535);
        // Two-byte little-endian length, matching Reader::u16 in parsePhrases.
        out.phrases.push_back(static_cast<char>(length & 0xFF));
        out.phrases.push_back(static_cast<char>(length >> 8));
        out.phrases.append(word, 0, length);
        writeReadings(out.phrases, phrases_.at(word));
    }
    return out;
}

const std::vector<std::string>* MandarinPinyinDict::phrase(std::string_view word) const {
    // The word is put into form C to match the normalised keys; null when absent.
    const auto it = phrases_.find(ttstext::nfc(word));
    return it == phrases_.end() ? nullptr : &it->second;
}

const std::vector<std::string>* MandarinPinyinDict::single(std::string_view character) const {
    // Only the first scalar counts, so extra scalars in the character are ignored; null when
    // absent.
    const auto it = singles_.find(static_cast<std::uint32_t>(ttstext::firstScalar(character)));
    return it == singles_.end() ? nullptr : &it->second;
}

}  // namespace sonorin
