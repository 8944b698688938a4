/*
 * Turns user text into Supertonic-3 model inputs. chunkWith trims the text and splits it into
 * paragraphs, then hands any paragraph too long for the Limits to a Packer. The Packer tries
 * sentences first, then comma pieces, then words, then grapheme cuts. At each level it greedily
 * joins pieces while the limit holds and flushes trimmed chunks into one shared vector. normalize
 * and encode rewrite text into tagged code-point ids padded to textTFixed, with a matching mask.
 * sampleNoisyLatent builds the batch's random starting latent with padding zeroed, and the array
 * builders check that a shape matches its value count before copying.
 */
#include "Sonorin/TTS/Engines/Supertonic3Text.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>

#include "Sonorin/Shared/StringUtils.h"
#include "Sonorin/TTS/Engines/Supertonic3Types.h"

namespace sonorin {

namespace {

namespace ml = platform::ml;

icu::UnicodeString toU(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// These are the code points trim() keeps when asked not to strip newlines: LF, VT, FF, CR, NEL,
// and the line and paragraph separators.
bool isNewline(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Trims Unicode white space from both ends; newlines too unless told otherwise.
icu::UnicodeString trim(const icu::UnicodeString& s, bool newlines = true) {
    auto strip = [&](UChar32 c) { return u_isUWhiteSpace(c) && (newlines || !isNewline(c)); };
    int32_t start = 0, end = s.length();
    while (start < end) {
        const UChar32 c = s.char32At(start);
        if (!strip(c)) break;
        // The loop steps by U16_LENGTH so a surrogate pair is passed over as one code point.
        start += U16_LENGTH(c);
    }
    while (end > start) {
        // Given the low half of a surrogate pair, char32At returns the whole supplementary code
        // point, so U16_LENGTH removes both units.
        const UChar32 c = s.char32At(end - 1);
        if (!strip(c)) break;
        end -= U16_LENGTH(c);
    }
    // When the string is all white space, start meets end and the result is empty.
    return icu::UnicodeString(s, start, end - start);
}


// Offsets are in UTF-16 units of the searched string; group1 is filled only when findAll is asked
// for it.
struct Match {
    int32_t start = 0;
    int32_t end = 0;
    icu::UnicodeString group1;
};

// Every match of `pattern` from left to right; nullopt when the pattern cannot be built.
std::optional<std::vector<Match>> findAll(const char* pattern, const icu::UnicodeString& text, bool withGroup) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, status));
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<icu::RegexMatcher> m(p->matcher(text, status));
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<Match> out;
    while (m->find(status) && U_SUCCESS(status)) {
        Match match;
        match.start = m->start(status);
        match.end = m->end(status);
        if (withGroup) match.group1 = m->group(1, status);
        out.push_back(std::move(match));
    }
    return out;
}

icu::UnicodeString slice(const icu::UnicodeString& s, int32_t from, int32_t to) {
    return icu::UnicodeString(s, from, to - from);
}

// The pattern matches a blank-line run; because \s* also takes newlines, "a\n\n\nb" is one match
// and gives ["a", "b"]. Leading or trailing separators can produce empty or whitespace pieces,
// which callers trim and skip.
std::vector<icu::UnicodeString> splitParagraphs(const icu::UnicodeString& text) {
    auto matches = findAll("\\n\\s*\\n", text, false);
    if (!matches) return {text};
    std::vector<icu::UnicodeString> out;
    int32_t previous = 0;
    for (const Match& m : *matches) {
        out.push_back(slice(text, previous, m.start));
        previous = m.end;
    }
    if (previous < text.length()) out.push_back(slice(text, previous, text.length()));
    // Reached only when the text is empty, which comes back as a single piece.
    if (out.empty()) return {text};
    return out;
}

// Each entry is a suffix that stops a period from ending a sentence in splitSentences; the test is
// a case-sensitive endsWith on the candidate.
constexpr std::array<const char*, 21> kAbbreviations = {"Dr.",  "Mr.",   "Mrs.", "Ms.",  "Prof.", "Sr.",  "Jr.",
                                                        "St.",  "Ave.",  "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                                        "Co.",  "Corp.", "etc.", "vs.",  "i.e.",  "e.g.", "Ph.D."};

// For "Dr. Smith came. He left.", the first match's candidate "Dr." is an abbreviation and is
// skipped, so start stays 0. The next match gives "Dr. Smith came. " with its trailing space, and
// "He left." is added after the loop.
std::vector<icu::UnicodeString> splitSentences(const icu::UnicodeString& text) {
    auto matches = findAll("([.!?])\\s+", text, true);
    // No terminator followed by white space, as in a text ending in "." with nothing after it,
    // leaves the text as one sentence.
    if (!matches || matches->empty()) return {text};
    std::vector<icu::UnicodeString> out;
    int32_t start = 0;
    for (const Match& m : *matches) {
        // The candidate runs from the current start to just before the mark, with spaces trimmed,
        // and then gets the mark back; this way "Dr ." still ends with "Dr.".
        icu::UnicodeString candidate = trim(slice(text, start, m.start), false);
        candidate += m.group1;
        bool abbreviation = false;
        for (const char* a : kAbbreviations)
            if (candidate.endsWith(icu::UnicodeString(a))) {
                abbreviation = true;
                break;
            }
        if (abbreviation) continue;
        out.push_back(slice(text, start, m.end));
        start = m.end;
    }
    if (start < text.length()) out.push_back(slice(text, start, text.length()));
    if (out.empty()) return {text};
    return out;
}

// Every separator unit cuts, and empty pieces are kept, so n separators give n+1 pieces and ""
// gives one empty piece. The loop runs to i == length to emit the last piece.
std::vector<icu::UnicodeString> splitAt(const icu::UnicodeString& text, UChar separator) {
    std::vector<icu::UnicodeString> out;
    int32_t start = 0;
    for (int32_t i = 0; i <= text.length(); ++i)
        if (i == text.length() || text.charAt(i) == separator) {
            out.push_back(slice(text, start, i));
            start = i + 1;
        }
    return out;
}

// Words are the maximal runs of non-white-space; start is -1 while outside a word, so no empty
// word is ever produced.
std::vector<icu::UnicodeString> splitWords(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> out;
    int32_t start = -1;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        const int32_t n = U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) {
            if (start >= 0) out.push_back(slice(text, start, i));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
        i += n;
    }
    if (start >= 0) out.push_back(slice(text, start, text.length()));
    return out;
}

// In chunk(text, maxLen), takesWhole always returns true, so over-long words are kept as single
// chunks instead of being cut.
struct Limits {
    // A chunk within every limit.
    std::function<bool(const icu::UnicodeString&)> fits;
    // A chunk the model can take whole (a word only has to meet this one).
    std::function<bool(const icu::UnicodeString&)> takesWhole;
};

// The Packer holds references to the limits and the output vector, so it must not outlive them;
// chunkWith keeps both alive for the Packer's whole life. The levels go sentences, then comma
// pieces, then words, then hardCut.
class Packer {
public:
    Packer(const Limits& limits, std::vector<std::string>& chunks) : limits_(limits), chunks_(chunks) {}

    void packSentences(const icu::UnicodeString& text) {
        // Pieces are trimmed in pack and lose their own white space, so sentences are rejoined
        // with one space.
        pack(splitSentences(text), icu::UnicodeString(" "), [this](const icu::UnicodeString& s) { packCommas(s); });
    }

private:
    void packCommas(const icu::UnicodeString& text) {
        // splitAt drops the commas, and the joiner puts ", " back between pieces that share a
        // chunk.
        pack(splitAt(text, u','), icu::UnicodeString(", "), [this](const icu::UnicodeString& s) { packWords(s); });
    }

    void packWords(const icu::UnicodeString& text) {
        icu::UnicodeString current;
        for (const auto& word : splitWords(text)) {
            // The pending chunk is flushed before the cut so the chunk order still follows the
            // text.
            if (!limits_.takesWhole(word)) {
                flush(current);
                hardCut(word);
                continue;
            }
            // A word that takes whole but is longer than maxLen still starts a chunk here; the
            // next join fails, so such a word ends up as a chunk on its own.
            if (current.isEmpty()) {
                current = word;
                continue;
            }
            icu::UnicodeString joined = current;
            joined += u' ';
            joined += word;
            // The joined string is tested instead of summing lengths: the language tags count once
            // per chunk, so length(a + b) is not length(a) + length(b).
            if (limits_.fits(joined)) {
                current = joined;
            } else {
                flush(current);
                current = word;
            }
        }
        flush(current);
    }

    // A word the model cannot take whole, cut between characters into pieces it can.
    void hardCut(const icu::UnicodeString& word) {
        const std::string bytes = toUtf8(word);
        icu::UnicodeString current;
        for (const std::string_view character : StringUtils::graphemeClusters(bytes)) {
            const icu::UnicodeString piece = toU(character);
            icu::UnicodeString next = current;
            next += piece;
            // The non-empty check means a single cluster that breaks the limit on its own is still
            // emitted as its own piece, instead of being dropped or flushed as empty.
            if (!current.isEmpty() && !limits_.takesWhole(next)) {
                flush(current);
                current = piece;
            } else {
                current = next;
            }
        }
        flush(current);
    }

    template <class Overflow>
    void pack(const std::vector<icu::UnicodeString>& pieces, const icu::UnicodeString& joiner, Overflow overflow) {
        icu::UnicodeString current;
        for (const auto& raw : pieces) {
            // Each piece is trimmed, and empty pieces, such as the gap between two adjacent
            // commas, are skipped.
            const icu::UnicodeString piece = trim(raw);
            if (piece.isEmpty()) continue;
            // A piece that cannot fit on its own goes down one level, after the pending chunk is
            // flushed.
            if (!limits_.fits(piece)) {
                flush(current);
                overflow(piece);
                continue;
            }
            if (current.isEmpty()) {
                current = piece;
                continue;
            }
            icu::UnicodeString joined = current;
            joined += joiner;
            joined += piece;
            if (limits_.fits(joined)) {
                current = joined;
            } else {
                flush(current);
                current = piece;
            }
        }
        flush(current);
    }

    // The chunk is trimmed and pushed only when non-empty, and current is always cleared so the
    // caller can keep appending to it.
    void flush(icu::UnicodeString& current) {
        const icu::UnicodeString t = trim(current);
        if (!t.isEmpty()) chunks_.push_back(toUtf8(t));
        current.remove();
    }

    const Limits& limits_;
    std::vector<std::string>& chunks_;
};

// Counting round-trips through UTF-8 because StringUtils works on byte strings.
int graphemes(const icu::UnicodeString& s) {
    int n = 0;
    StringUtils::forEachGraphemeCluster(toUtf8(s), [&n](std::size_t, std::size_t) { ++n; });
    return n;
}

std::vector<std::string> chunkWith(std::string_view text, const Limits& limits) {
    const icu::UnicodeString whole = trim(toU(text));
    std::vector<std::string> chunks;
    if (whole.isEmpty()) return chunks;
    Packer packer(limits, chunks);
    for (const auto& raw : splitParagraphs(whole)) {
        const icu::UnicodeString paragraph = trim(raw);
        if (paragraph.isEmpty()) continue;
        // A paragraph that fits is kept whole, inner newlines included. Paragraphs are never
        // merged with each other, so each non-empty one yields at least one chunk.
        if (!limits.fits(paragraph))
            packer.packSentences(paragraph);
        else
            chunks.push_back(toUtf8(paragraph));
    }
    return chunks;
}

// findAndReplace replaces non-overlapping matches in one pass, which is why the doubled-quote step
// in normalize loops.
void replaceAll(icu::UnicodeString& s, const icu::UnicodeString& from, const icu::UnicodeString& to) {
    s.findAndReplace(from, to);
}

icu::UnicodeString cp(UChar32 c) { return icu::UnicodeString(c); }

// These are the code point ranges normalize deletes, among them the regional indicator letters and
// the miscellaneous symbol and dingbat blocks.
bool isEmoji(UChar32 c) {
    return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1F6FF) || (c >= 0x1F700 && c <= 0x1F7FF) ||
           (c >= 0x1F800 && c <= 0x1F9FF) || (c >= 0x1FA00 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x26FF) ||
           (c >= 0x2700 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF);
}

// A text whose last code point is in this set gets no added period from normalize; the set
// includes CJK full stops and closing brackets and quotes.
bool isClosingPunctuation(UChar32 c) {
    switch (c) {
    case '.': case '!': case '?': case ';': case ':': case ',': case '\'': case '"':
    case 0x201C: case 0x201D: case 0x2018: case 0x2019: case ')': case ']': case '}':
    case 0x2026: case 0x3002: case 0x300D: case 0x300F: case 0x3011: case 0x3009: case 0x300B:
    case 0x203A: case 0x00BB:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Counts grapheme clusters, so "e" followed by a combining acute counts as 1.
int Supertonic3TextChunker::characterCount(std::string_view text) { return graphemes(toU(text)); }

// "Hi" in "en" becomes "<en>Hi.</en>", which is 4 + 3 + 5 = 12 scalars. encode skips scalars that
// have no id, so the number of ids it places can be lower but never higher.
int Supertonic3TextChunker::encodedLength(std::string_view text, std::string_view language) {
    return toU(Supertonic3UnicodeProcessor::preprocess(text, language)).countChar32();
}

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int maxLen) {
    Limits limits;
    limits.fits = [maxLen](const icu::UnicodeString& s) { return graphemes(s) <= maxLen; };
    // With no encoding check, no word is ever sent to hardCut.
    limits.takesWhole = [](const icu::UnicodeString&) { return true; };
    return chunkWith(text, limits);
}

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int maxLen, std::string_view language) {
    Limits limits;
    const std::string lang(language);
    limits.takesWhole = [lang](const icu::UnicodeString& s) {
        return encodedLength(toUtf8(s), lang) <= Supertonic3Constants::textTFixed;
    };
    // fits applies both limits; it holds its own copy of takesWhole, so it does not depend on
    // limits.takesWhole after this point.
    limits.fits = [maxLen, takesWhole = limits.takesWhole](const icu::UnicodeString& s) {
        return graphemes(s) <= maxLen && takesWhole(s);
    };
    return chunkWith(text, limits);
}

std::string Supertonic3UnicodeProcessor::normalize(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString s = toU(text);
    // If the NFKD instance or the normalising call fails, the text goes on undecomposed.
    if (U_SUCCESS(status) && nfkd) {
        icu::UnicodeString d = nfkd->normalize(s, status);
        if (U_SUCCESS(status)) s = d;
    }
    // Emoji and pictographs.
    icu::UnicodeString kept;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (!isEmoji(c)) kept.append(c);
        i += U16_LENGTH(c);
    }
    s = kept;
    // Dashes become "-" and curly quotes become straight ones; underscore, square brackets, pipe,
    // slash, hash and the two arrows become spaces.
    static const std::array<std::pair<UChar32, const char*>, 17> symbols = {{
        {0x2013, "-"}, {0x2011, "-"}, {0x2014, "-"}, {0x5F, " "}, {0x201C, "\""}, {0x201D, "\""},
        {0x2018, "'"}, {0x2019, "'"}, {0xB4, "'"}, {0x60, "'"}, {0x5B, " "}, {0x5D, " "},
        {0x7C, " "}, {0x2F, " "}, {0x23, " "}, {0x2192, " "}, {0x2190, " "},
    }};
    for (const auto& [from, to] : symbols) replaceAll(s, cp(from), icu::UnicodeString(to));
    for (UChar32 c : {0x2665, 0x2606, 0x2661, 0xA9, 0x5C}) replaceAll(s, cp(c), icu::UnicodeString());
    replaceAll(s, icu::UnicodeString("@"), icu::UnicodeString(" at "));
    replaceAll(s, icu::UnicodeString("e.g.,"), icu::UnicodeString("for example, "));
    replaceAll(s, icu::UnicodeString("i.e.,"), icu::UnicodeString("that is, "));
    // Each of these removes one space before a mark. Extra spaces are collapsed only later by the
    // \s+ step.
    for (const char* p : {" ,", " .", " !", " ?", " ;", " :", " '"})
        replaceAll(s, icu::UnicodeString(p), icu::UnicodeString(p + 1));
    for (const char* d : {"\"\"", "''", "``"}) {
        const icu::UnicodeString doubled(d), single(d + 1);
        while (s.indexOf(doubled) >= 0) replaceAll(s, doubled, single);
    }
    {
        UErrorCode rs = U_ZERO_ERROR;
        // All white space runs, newlines included, become one space, so the normalised text is a
        // single line.
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString("\\s+"), 0, rs));
        if (U_SUCCESS(rs)) {
            std::unique_ptr<icu::RegexMatcher> m(p->matcher(s, rs));
            if (U_SUCCESS(rs)) {
                icu::UnicodeString r = m->replaceAll(icu::UnicodeString(" "), rs);
                if (U_SUCCESS(rs)) s = r;
            }
        }
    }
    s = trim(s);
    // For example, "Hello" becomes "Hello." while "Why?" is unchanged. An empty result stays
    // empty, and encode reports that as emptyText.
    if (!s.isEmpty() && !isClosingPunctuation(s.char32At(s.length() - 1))) s += u'.';
    return toUtf8(s);
}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    const std::string l(lang);
    // This is the same wrapping encode builds, so encodedLength measures the same scalars that
    // encode walks.
    return "<" + l + ">" + normalize(text) + "</" + l + ">";
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                         const std::vector<std::string>& languages) const {
    Encoded out;
    // Texts and languages are paired up to the shorter list, and entries beyond it are ignored.
    const std::size_t n = std::min(texts.size(), languages.size());
    std::vector<int> lengths;
    for (std::size_t i = 0; i < n; ++i) {
        if (!Supertonic3Constants::isAvailable(languages[i]))
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        const std::string normalized = normalize(texts[i]);
        if (normalized.empty()) throw Supertonic3Error::emptyText();
        const icu::UnicodeString wrapped = toU("<" + languages[i] + ">" + normalized + "</" + languages[i] + ">");
        // Ids are zero-padded to textTFixed, and the loop stops once that many are placed, so
        // longer input is truncated.
        std::vector<std::int64_t> ids(Supertonic3Constants::textTFixed, 0);
        int placed = 0;
        for (int32_t j = 0; j < wrapped.length() && placed < Supertonic3Constants::textTFixed;) {
            const UChar32 c = wrapped.char32At(j);
            j += U16_LENGTH(c);
            const auto index = static_cast<std::size_t>(c);
            // The scalar value is the table index; an unmapped scalar is skipped without taking a
            // slot.
            if (index >= indexer.size() || indexer[index] < 0) continue;
            ids[static_cast<std::size_t>(placed++)] = indexer[index];
        }
        out.ids.push_back(std::move(ids));
        // placed is the count of real ids, and the mask turns that count into ones.
        lengths.push_back(placed);
    }
    out.mask = mask(lengths, Supertonic3Constants::textTFixed);
    return out;
}

// Each text gets a 1 × maxLen row with ones for its first min(length, maxLen) entries, giving the
// shape [n][1][maxLen]; a negative maxLen gives empty rows.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int>& lengths,
                                                                               int maxLen) {
    std::vector<std::vector<std::vector<float>>> out;
    for (int length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(std::max(maxLen, 0)), 0.0f);
        for (int j = 0; j < std::min(length, maxLen); ++j) row[static_cast<std::size_t>(j)] = 1.0f;
        out.push_back({std::move(row)});
    }
    return out;
}

float Supertonic3LatentSampler::defaultNormal() {
    // Each thread seeds its generator once from random_device. uniform keeps the top 24 bits of a
    // 32-bit draw, scaled into [0, 1).
    thread_local std::mt19937 generator{std::random_device{}()};
    auto uniform = [] { return static_cast<float>(generator() >> 8) * (1.0f / 16777216.0f); };
    float u1 = uniform();
    const float u2 = uniform();
    // The clamp keeps log away from 0 and caps the magnitude at sqrt(-2 ln 0.0001) ≈ 4.29.
    if (u1 <= 0.0001f) u1 = 0.0001f;
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.283185f * u2);
}

// The output is flat and row-major, bsz × maxLen, with ones up to each length.
std::vector<float> Supertonic3LatentSampler::mask(const std::vector<int>& lengths, int maxLen) {
    const std::size_t width = static_cast<std::size_t>(std::max(maxLen, 0));
    std::vector<float> out(lengths.size() * width, 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i)
        for (int j = 0; j < std::min(lengths[i], maxLen); ++j) out[i * width + static_cast<std::size_t>(j)] = 1.0f;
    return out;
}

Supertonic3LatentSampler::Result Supertonic3LatentSampler::sampleNoisyLatent(const std::vector<float>& durations,
                                                                             int sampleRate, int baseChunkSize,
                                                                             int chunkCompress, int latentDim,
                                                                             const NormalSource& rng) {
    auto draw = [&rng] { return rng ? rng() : defaultNormal(); };
    Result r;
    const int bsz = static_cast<int>(durations.size());
    // Durations are in seconds and are truncated to whole samples.
    auto samplesOf = [&](float d) { return static_cast<std::int64_t>(d * static_cast<float>(sampleRate)); };
    std::int64_t longest = 0;
    // With no durations, bsz and length are 0, and both the latent and the mask come back empty.
    if (!durations.empty()) longest = samplesOf(*std::max_element(durations.begin(), durations.end()));
    const std::int64_t frame = static_cast<std::int64_t>(baseChunkSize) * chunkCompress;
    // Frames round up. For example, with sampleRate 100, baseChunkSize 4 and chunkCompress 2, a
    // frame is 8 samples, and 0.5 s gives 50 samples and ceil(50 / 8) = 7 frames.
    auto framesOf = [&](std::int64_t samples) -> int {
        if (samples <= 0 || frame <= 0) return 0;
        return static_cast<int>((samples + frame - 1) / frame);
    };
    const int length = framesOf(longest);
    const int channels = latentDim * chunkCompress;
    r.dims = {bsz, channels, length};
    const std::size_t perItem = static_cast<std::size_t>(std::max(channels, 0)) * static_cast<std::size_t>(length);
    r.noisyLatent.resize(static_cast<std::size_t>(bsz) * perItem);
    // Noise is drawn for every element before padding is zeroed, so the number of draws taken from
    // a fixed test source depends only on the dims.
    for (float& v : r.noisyLatent) v = draw();
    std::vector<int> lengths;
    for (int i = 0; i < bsz; ++i) {
        const int own = framesOf(samplesOf(durations[static_cast<std::size_t>(i)]));
        lengths.push_back(own);
        // The layout is [bsz][channels][length]. Frames from an item's own length up to the
        // batch's longest are set to zero.
        float* item = r.noisyLatent.data() + static_cast<std::size_t>(i) * perItem;
        for (int c = 0; c < channels; ++c)
            for (int t = std::max(own, 0); t < length; ++t)
                item[static_cast<std::size_t>(c) * static_cast<std::size_t>(length) + static_cast<std::size_t>(t)] =
                    0.0f;
    }
    r.latentMask = mask(lengths, length);
    return r;
}

namespace {

// A separate negative flag is needed because two negative dimensions would multiply to a positive
// count. An empty shape has count 1, so a scalar needs exactly one value and is stored with shape
// [1].
template <class T>
ml::MultiArray makeSupertonic3Array(const std::vector<T>& values, const std::vector<std::int64_t>& shape, const char* stage,
                         ml::MultiArrayDataType type) {
    std::int64_t count = 1;
    bool negative = false;
    for (auto d : shape) {
        if (d < 0) negative = true;
        count *= d;
    }
    if (negative || count != static_cast<std::int64_t>(values.size()))
        throw Supertonic3Error::invalidTensorShape(stage,
                                                   std::to_string(count) + " (shape " + bracketedList(shape) + ")",
                                                   std::to_string(values.size()));
    ml::Shape s;
    for (auto d : shape) s.push_back(static_cast<std::size_t>(d));
    if (s.empty()) s.push_back(1);  // a scalar is held as one element
    ml::MultiArray array(s, type);
    array.assign(std::span<const T>(values.data(), values.size()));
    return array;
}

}  // namespace

ml::MultiArray Supertonic3MultiArray::makeFloat32(const std::vector<float>& values,
                                                  const std::vector<std::int64_t>& shape) {
    return makeSupertonic3Array(values, shape, "makeFloat32", ml::MultiArrayDataType::float32);
}

ml::MultiArray Supertonic3MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                                const std::vector<std::int64_t>& shape) {
    return makeSupertonic3Array(values, shape, "makeInt32", ml::MultiArrayDataType::int32);
}

std::vector<float> Supertonic3MultiArray::extractFloats(const ml::MultiArray& array) {
    return array.toVector<float>();
}

}  // namespace sonorin
