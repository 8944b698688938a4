#pragma once
// The text side of the live modes: the edit that turns what is already shown or typed
// into a new partial transcript (keeping a frozen prefix where it can be found again),
// the pieces text is typed in, and the two word-window functions of the steady style.
// All pure; counts are in characters (extended grapheme clusters).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Core/DictationTypes.h"

namespace voxelle {

// One character of a text: its bytes and whether it is white space (newlines included).
struct TextCharacter {
    std::string_view bytes;
    bool isWhitespace = false;
};

// The characters of `text`, which must outlive the result.
std::vector<TextCharacter> textCharacters(std::string_view text);

// Two characters are the same when they are canonically equivalent.
bool sameCharacter(std::string_view a, std::string_view b);

struct IncrementalTextEmitter {
    // The edit that turns `oldText` (what is typed or shown) into `newText`, keeping the
    // first `frozenPrefix` characters of `oldText` where it can:
    // - no frozen prefix, or the texts agree on all of it: delete the old tail after the
    //   common prefix and type the new tail;
    // - a new text shorter than the frozen part while disagreeing on it: nothing;
    // - otherwise the frozen words (back to the word start at or before the boundary)
    //   stay, and the new text continues after the place where their tail is found
    //   again in it, first with their trailing white space, then without it; where
    //   neither is found, the plain edit.
    static TextEdit edit(std::string_view oldText, std::string_view newText, std::size_t frozenPrefix);

    // Where in `newText` the end of `frozen` is found again: tails of `frozen` from 24
    // characters (or its length) down to 2, each starting at a word start, are looked
    // for in `newText`; a match counts when its end lies within max(2·length, 8)
    // characters of `expectedEnd`, the nearest (earliest on ties) winning. The position
    // just after the matched tail, or none.
    static std::optional<std::size_t> graftIndex(const std::vector<TextCharacter>& frozen,
                                                 const std::vector<TextCharacter>& newText, std::size_t expectedEnd);
};

// Consecutive pieces of at most `size` characters; the whole text as the only piece
// when it has no more than `size` characters (an empty text gives one empty piece).
std::vector<std::string> chunked(std::string_view text, std::size_t size);

struct SteadyWindow {
    // The first character that is not white space raised to upper case (its full
    // mapping) when it is a lower-case letter; otherwise the text unchanged.
    static std::string lightlyCapitalised(std::string_view text);
    // The character position of the `keepingLastWords`-th word start counted from the
    // end when the text has more word starts than that, else 0; the text's length when
    // `keepingLastWords` is 0 or less.
    static std::size_t freezeBoundary(std::string_view text, int keepingLastWords);
};

}  // namespace voxelle
