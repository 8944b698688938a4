/*
 * Reads the catalogue of polyphonic characters, lines that each pair one character with one
 * bopomofo reading, numbers every distinct reading as a label, and applies Mandarin tone sandhi to
 * syllable sequences. Labels are ranked by the byte order of their form-C text, and each character
 * keeps its distinct label indices in file order, so a label number maps back to bopomofo and to a
 * tone-digit form. Sandhi comes in two variants: one over the bare sequence, and one that also
 * takes word ranges and part-of-speech tags to exempt some cases and to keep third-tone runs
 * inside words.
 */
#include "Sonorin/TTS/Frontend/MandarinPolyphone.h"

#include <algorithm>
#include <set>

#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace {
using Syllable = MandarinPinyinNormalizer::Syllable;
}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(const std::string& message)
    : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + message) {}

// Lines split at either CR or LF, so a CRLF pair leaves an empty line that is skipped; the loop
// runs once past the last break so a final unterminated line is read, and an empty text gives an
// empty catalogue.
MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::string> chars;
    std::unordered_map<std::string, std::vector<std::string>> labelTexts;
    // UTF-8 byte order is the order of scalar values.
    std::set<std::string> labelSet;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = ttstext::trimBlanks(text.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // The first tab or space ends the character column; the rest, trimmed, is the reading.
        const std::size_t sep = line.find_first_of("\t ");
        if (sep == std::string_view::npos) {
            throw LoadError("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        }
        const std::string first(line.substr(0, sep));
        const std::string_view second = ttstext::trimBlanks(line.substr(sep + 1));
        const std::string character = ttstext::nfc(first);
        // Column 1 must be exactly one character after form C.
        if (ttstext::characters(character).size() != 1) {
            throw LoadError("expected single hanzi in column 1, got '" + first + "'");
        }
        if (second.empty()) throw LoadError("empty bopomofo for '" + first + "'");
        const std::string label = ttstext::nfc(second);
        // chars keeps first-appearance order; every line appends its label, duplicates included.
        if (!labelTexts.count(character)) chars.push_back(character);
        labelSet.insert(label);
        labelTexts[character].push_back(label);
    }
    std::unordered_map<std::string, int> labelIndex;
    // labelSet iterates in byte order, so label numbers are ranks: labels "b" and "a" get 1 and 0.
    for (const std::string& label : labelSet) {
        labelIndex.emplace(label, static_cast<int>(labels_.size()));
        labels_.push_back(label);
    }
    for (const std::string& character : chars) {
        std::vector<int> indices;
        for (const std::string& label : labelTexts[character]) {
            const int index = labelIndex.at(label);
            // A reading listed twice for one character keeps only its first position.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
        candidatesByChar_.emplace(character, std::move(indices));
        // charIndex_ numbers characters in the order they first appeared in the file.
        charIndex_.emplace(character, static_cast<int>(charIndex_.size()));
    }
    chars_ = std::move(chars);
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    const std::string text = ttstext::readUtf8File(fileURL);
    return MandarinPolyphoneCatalog(text);
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    // The input is normalised like the keys; null for a character not in the catalogue.
    const auto it = candidatesByChar_.find(ttstext::nfc(character));
    return it == candidatesByChar_.end() ? nullptr : &it->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(long long label) const {
    // Any label outside 0 to count minus 1, negative ones included, gives none.
    if (label < 0 || label >= static_cast<long long>(labels_.size())) return std::nullopt;
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(long long label) const {
    const auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return std::string(label);
    const auto characters = ttstext::characters(label);
    const std::string_view last = characters.back();
    const struct {
        std::string_view mark;
        char digit;
    } marks[] = {{"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    // The tone is read from the last character: the four listed marks map to 2, 3, 4 and 5 and are
    // replaced by the digit; with no mark the reading is tone 1 and gets "1". An empty label stays
    // empty.
    for (const auto& m : marks) {
        if (last == m.mark) return std::string(label.substr(0, label.size() - last.size())) + m.digit;
    }
    return std::string(label) + "1";
}

namespace {

// Within [begin, end) every maximal run of tone-3 syllables turns all but its last into tone 2: 3
// 3 3 becomes 2 2 3, and a lone 3 stays.
void thirdToneRuns(std::vector<Syllable>& s, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
        if (s[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < end && s[j].tone == 3) ++j;
        for (std::size_t k = i; k + 1 < j; ++k) s[k].tone = 2;
        i = j;
    }
}

// Tone for a first-tone yi given the next syllable's tone: 4 before tones 1 to 3, 2 before tone 4,
// unchanged before neutral or any other value.
int yiTone(int next, int current) {
    if (next >= 1 && next <= 3) return 4;
    if (next == 4) return 2;
    return current;
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& s) {
    if (s.size() < 2) return;
    // At step i only prev is written, so each rule sees the next syllable's tone before any change
    // to it; bu turns to 2 only when it and the next are both tone 4.
    for (std::size_t i = 1; i < s.size(); ++i) {
        Syllable& prev = s[i - 1];
        if (prev.base == "bu" && prev.tone == 4 && s[i].tone == 4) {
            prev.tone = 2;
        } else if (prev.base == "yi" && prev.tone == 1) {
            prev.tone = yiTone(s[i].tone, prev.tone);
        }
    }
    // Third-tone runs are handled after bu and yi, so a yi already moved to 4 or 2 does not join a
    // run.
    thirdToneRuns(s, 0, s.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& s, const std::vector<std::pair<std::size_t, std::size_t>>& words,
                                  const std::vector<std::string>& tags) {
    // Mismatched word and tag counts, or fewer than two syllables, leave the sequence untouched.
    if (s.size() < 2 || words.size() != tags.size()) return;
    const std::size_t n = s.size();
    // Ranges are clamped into the sequence, so a bad range cannot reach outside it.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Over 5 syllables, (3, 9) becomes (3, 5) and (4, 2) becomes the empty (4, 4).
    for (const auto& [a, b] : words) {
        const std::size_t lo = std::min(a, n);
        ranges.emplace_back(lo, std::max(lo, std::min(b, n)));
    }
    // Syllable-to-word map: -1 where no range covers a syllable, and where ranges overlap the
    // later word wins.
    std::vector<long> wordOf(n, -1);
    for (std::size_t w = 0; w < ranges.size(); ++w) {
        for (std::size_t k = ranges[w].first; k < ranges[w].second; ++k) wordOf[k] = static_cast<long>(w);
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
        if (s[j].base == "bu" && s[j].tone == 4 && s[j + 1].tone == 4) {
            // A bu between two syllables with the same base, as in an A-bu-A question, keeps tone
            // 4.
            const bool question = j > 0 && s[j - 1].base == s[j + 1].base;
            if (!question) s[j].tone = 2;
        } else if (s[j].base == "yi" && s[j].tone == 1) {
            const long w = wordOf[j];
            // A yi that is a one-syllable word tagged "m" keeps tone 1.
            const bool numeral = w >= 0 && ranges[static_cast<std::size_t>(w)].second -
                                                   ranges[static_cast<std::size_t>(w)].first == 1 &&
                                 tags[static_cast<std::size_t>(w)] == "m";
            if (!numeral) s[j].tone = yiTone(s[j + 1].tone, s[j].tone);
        }
    }
    // Third-tone runs are resolved inside each word first, so here they never cross a word
    // boundary.
    for (const auto& [a, b] : ranges) thirdToneRuns(s, a, b);
    // Then at each boundary between neighbouring non-empty words, a tone 3 ending the first before
    // a tone 3 starting the second becomes 2: tones [3 3][3] go to [2 3][3] and then [2 2][3].
    for (std::size_t w = 0; w + 1 < ranges.size(); ++w) {
        const auto& first = ranges[w];
        const auto& second = ranges[w + 1];
        if (first.first == first.second || second.first == second.second) continue;
        if (s[first.second - 1].tone == 3 && s[second.first].tone == 3) s[first.second - 1].tone = 2;
    }
}

}  // namespace sonorin
