/*
 * Computes the text edits for live typing by comparing the old and the new transcript character by
 * character, where a character is a grapheme cluster. Two characters are the same when their bytes
 * match or, for non-ASCII text, when their NFC forms match. edit chooses between a plain edit,
 * which deletes back to the first difference and types the rest, and a graft, which keeps a frozen
 * prefix of words already typed. graftIndex finds where the tail of that frozen prefix appears
 * again in the new text. chunked splits text into pieces of a fixed size, and the steady-window
 * helpers capitalise the first word and find where the last few words start.
 */
#include "Voxelle/Core/LiveTypingText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string nfc(std::string_view s) {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
    // When ICU cannot supply the normaliser, the text is compared without normalisation.
    if (U_FAILURE(ec) || !n) return std::string(s);
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString out = n->normalize(in, ec);
    if (U_FAILURE(ec)) return std::string(s);
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string join(const std::vector<TextCharacter>& chars, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out.append(chars[i].bytes);
    return out;
}

std::size_t commonPrefix(const std::vector<TextCharacter>& a, const std::vector<TextCharacter>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && sameCharacter(a[i].bytes, b[i].bytes)) ++i;
    return i;
}

TextEdit plainEdit(const std::vector<TextCharacter>& o, const std::vector<TextCharacter>& n, std::size_t c) {
    return TextEdit{o.size() - c, join(n, c, n.size())};
}

}  // namespace

std::vector<TextCharacter> textCharacters(std::string_view text) {
    std::vector<TextCharacter> out;
    auto pieces = textunits::characters(text);
    out.reserve(pieces.size());
    for (auto piece : pieces) {
        std::size_t pos = 0;
        const char32_t first = textunits::decodeAt(piece, pos);
        out.push_back(TextCharacter{piece, textunits::isWhitespaceOrNewline(first)});
    }
    return out;
}

bool sameCharacter(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII strings cannot become equal under NFC, so the normaliser is skipped for
    // them.
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

TextEdit IncrementalTextEmitter::edit(std::string_view oldText, std::string_view newText, std::size_t frozenPrefix) {
    const auto o = textCharacters(oldText);
    const auto n = textCharacters(newText);
    const std::size_t m = o.size(), k = n.size();
    const std::size_t c = commonPrefix(o, n);
    // A frozen prefix of zero means no freezing; a frozen count longer than the old text is capped
    // at its length.
    const std::size_t F = frozenPrefix > 0 ? std::min(m, frozenPrefix) : 0;

    // Both the common prefix and the new text end before the frozen part does: the edit is empty,
    // so frozen text is neither deleted nor extended.
    if (c < F && k < F) return TextEdit{};
    // The first difference lies at or after the frozen part. Example: old "hello wor", new "hello
    // world", F 3 gives c 9; the edit deletes nothing and types "ld".
    if (c >= F) return plainEdit(o, n, c);

    // Snap the frozen boundary back to a word start.
    std::size_t j = 0;
    // Searches back from F for the last whitespace inside the frozen part; j is the index just
    // after it, and stays 0 when the frozen part has no whitespace.
    for (std::size_t pos = F; pos >= 1; --pos) {
        if (o[pos - 1].isWhitespace) {
            j = pos;
            break;
        }
    }
    // A word start already inside the common prefix needs no graft. Example: old "the cat sat",
    // new "the cot", F 6 gives c 5 and j 4; the plain edit deletes "at sat" and types "ot".
    if (j <= c) return plainEdit(o, n, c);

    // f steps back over the whitespace before j, so the second try matches the frozen words
    // without their trailing space.
    std::size_t f = j;
    while (f > 0 && o[f - 1].isWhitespace) --f;

    const std::vector<TextCharacter> frozenWithSpace(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(j));
    // Example: old "the cat sat", new "a cat sat on", F 9 gives c 0 and j 8. The tail "cat " ends
    // at 6 in the new text, so the edit deletes "sat" and types "sat on", leaving "the cat sat
    // on".
    if (auto i = graftIndex(frozenWithSpace, n, j)) return TextEdit{m - j, join(n, *i, k)};
    if (f > 0) {
        const std::vector<TextCharacter> frozenWords(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(f));
        // Second try, used when the frozen words with their trailing space are not found.
        if (auto i = graftIndex(frozenWords, n, f)) return TextEdit{m - f, join(n, *i, k)};
    }
    // No graft within reach: fall back to a plain edit, even though it deletes frozen text.
    return plainEdit(o, n, c);
}

std::optional<std::size_t> IncrementalTextEmitter::graftIndex(const std::vector<TextCharacter>& frozen,
                                                              const std::vector<TextCharacter>& newText,
                                                              std::size_t expectedEnd) {
    const std::size_t L = frozen.size(), k = newText.size();
    // Fewer than two frozen characters leave no tail to match.
    if (L < 2) return std::nullopt;
    // Tails are tried from the longest (at most 24 characters) down to 2. The first length that
    // has an acceptable match wins, so a longer shared tail beats a closer short one.
    for (std::size_t len = std::min<std::size_t>(L, 24); len >= 2; --len) {
        const std::size_t start = L - len;
        if (start > 0 && !frozen[start - 1].isWhitespace) continue;  // tails start at word starts
        if (k < len) continue;
        // The tail may end this far from expectedEnd in the new text: twice its length, but at
        // least 8. A 3-character tail may end up to 8 characters away.
        const std::size_t limit = std::max<std::size_t>(2 * len, 8);
        std::optional<std::size_t> best;
        std::size_t bestDistance = 0;
        for (std::size_t q = 0; q + len <= k; ++q) {
            bool match = true;
            for (std::size_t t = 0; t < len && match; ++t)
                match = sameCharacter(newText[q + t].bytes, frozen[start + t].bytes);
            if (!match) continue;
            const std::size_t end = q + len;
            const std::size_t distance = end > expectedEnd ? end - expectedEnd : expectedEnd - end;
            if (distance > limit) continue;
            // Strictly less keeps the earliest of several equally close matches.
            if (!best || distance < bestDistance) {
                // The index just past the match, where typing of the new text resumes.
                best = end;
                bestDistance = distance;
            }
        }
        if (best) return best;
    }
    return std::nullopt;
}

std::vector<std::string> chunked(std::string_view text, std::size_t size) {
    auto chars = textunits::characters(text);
    // Text that fits in one piece, or a size of zero, comes back whole as a single piece; empty
    // text gives one empty piece.
    if (size >= chars.size() || size == 0) return {std::string(text)};
    std::vector<std::string> pieces;
    // Example: 45 characters with size 20 give pieces of 20, 20 and 5 characters; no piece splits
    // a grapheme cluster.
    for (std::size_t i = 0; i < chars.size(); i += size) {
        std::string piece;
        for (std::size_t j = i; j < std::min(chars.size(), i + size); ++j) piece.append(chars[j]);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::string SteadyWindow::lightlyCapitalised(std::string_view text) {
    auto chars = textCharacters(text);
    std::size_t offset = 0;
    for (const auto& ch : chars) {
        // Leading whitespace is skipped, and its bytes are counted so the first character of the
        // first word can be replaced where it stands.
        if (ch.isWhitespace) {
            offset += ch.bytes.size();
            continue;
        }
        bool lower;
        std::size_t pos = 0;
        const char32_t first = textunits::decodeAt(ch.bytes, pos);
        // A single code point is tested with the Unicode Lowercase property. A cluster of several
        // code points counts as lowercase when lowercasing leaves it unchanged and uppercasing
        // changes it.
        if (pos == ch.bytes.size())
            lower = u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_LOWERCASE);
        else
            lower = textunits::lowercased(ch.bytes) == ch.bytes && textunits::uppercased(ch.bytes) != ch.bytes;
        // Only the first non-whitespace character is examined; when it is not lowercase the text
        // comes back unchanged, as with "Hello" or "1 apple".
        if (!lower) return std::string(text);
        std::string out(text.substr(0, offset));
        // Uppercasing may change the byte length, so the result is rebuilt around the character
        // rather than written over it.
        out += textunits::uppercased(ch.bytes);
        out.append(text.substr(offset + ch.bytes.size()));
        return out;
    }
    return std::string(text);
}

std::size_t SteadyWindow::freezeBoundary(std::string_view text, int keepingLastWords) {
    auto chars = textCharacters(text);
    // Keeping zero or fewer words freezes everything: the boundary is the whole character count.
    if (keepingLastWords <= 0) return chars.size();
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (!chars[i].isWhitespace && (i == 0 || chars[i - 1].isWhitespace)) starts.push_back(i);
    const auto n = static_cast<std::size_t>(keepingLastWords);
    // Example: "one two three" keeping 2 gives word starts 0, 4 and 8 and the boundary 4, so "one
    // " is frozen. With no more words than are kept, nothing is frozen.
    if (starts.size() > n) return starts[starts.size() - n];
    return 0;
}

}  // namespace voxelle
