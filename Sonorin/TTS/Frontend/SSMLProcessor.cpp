#include "Sonorin/TTS/Frontend/SSMLProcessor.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "Sonorin/TTS/Frontend/SayAsInterpreter.h"
#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace {

// The white space of the element expressions: [\t\n\f\r\p{Z}].
bool isPatternSpace(UChar32 c) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The next scalar at byte i (invalid bytes read as U+FFFD, one byte each).
UChar32 scalarAt(std::string_view s, std::size_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, s.size(), c);
    return c < 0 ? 0xFFFD : c;
}

// Case-insensitive match of an ASCII name at byte i; advances i past it. Letters match
// their case folding, so the long s (U+017F) stands for "s".
bool matchName(std::string_view s, std::size_t& i, std::string_view name) {
    std::size_t j = i;
    for (char want : name) {
        if (j >= s.size()) return false;
        const char got = s[j];
        const char lower = (got >= 'A' && got <= 'Z') ? static_cast<char>(got - 'A' + 'a') : got;
        if (lower == want) {
            ++j;
        } else if (want == 's' && s.substr(j, 2) == "\xC5\xBF") {
            j += 2;
        } else {
            return false;
        }
    }
    i = j;
    return true;
}

// The first position at or after i holding byte c (the text's size when none). It keeps
// the last answer: a later query inside the stretch already searched costs nothing, so
// queries that move forward cost time linear in the text in all.
class NextByte {
public:
    NextByte(std::string_view s, char c) : s_(s), c_(c) {}
    std::size_t operator()(std::size_t i) {
        if (i >= s_.size()) return s_.size();
        if (from_ <= i && i <= result_) return result_;
        const void* hit = std::memchr(s_.data() + i, c_, s_.size() - i);
        from_ = i;
        result_ = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : s_.size();
        return result_;
    }

private:
    std::string_view s_;
    char c_;
    std::size_t from_ = std::string_view::npos;
    std::size_t result_ = 0;
};

struct ElementMatch {
    std::size_t begin, end;
    std::string_view attributes, content;
};

// Non-overlapping matches, left to right, of "<name\s+([^>]+)>([^<]*)</name>" (case-
// insensitive). [^>]+ cannot pass a ">" and [^<]* cannot pass a "<", so an opener at p
// matches exactly when the first ">" after the name has a white-space character and at
// least one more character before it, and the first "<" after that ">" starts the closing
// tag. The searches for the next ">", the next opener and the closing "<" each move
// forward only, so all openers together cost time linear in the text.
std::vector<ElementMatch> findElements(std::string_view s, std::string_view name) {
    std::vector<ElementMatch> out;
    const std::size_t n = s.size();
    NextByte nextGt(s, '>');
    NextByte nextOpener(s, '<');
    NextByte nextCloser(s, '<');
    std::size_t p = nextOpener(0);
    while (p < n) {
        std::size_t i = p + 1;
        bool ok = matchName(s, i, name);
        std::size_t gt = n;
        std::size_t attrBegin = 0;
        if (ok) {
            gt = nextGt(i);
            // \s+ greedy, then [^>]+ needs at least one character.
            std::size_t j = i;
            std::size_t lastSpaceStart = n;
            while (j < gt) {
                const std::size_t at = j;
                if (!isPatternSpace(scalarAt(s, j))) {
                    j = at;
                    break;
                }
                lastSpaceStart = at;
            }
            ok = gt < n && j > i;  // one space at least, and a ">"
            if (ok) {
                if (j == gt) {
                    // All white space: the last one goes to the attributes, if two or more.
                    ok = lastSpaceStart > i;
                    attrBegin = lastSpaceStart;
                } else {
                    attrBegin = j;
                }
            }
        }
        if (ok) {
            const std::size_t lt = nextCloser(gt + 1);
            std::size_t k = lt + 1;
            if (lt < n && k < n && s[k] == '/' && (++k, matchName(s, k, name)) && k < n && s[k] == '>') {
                out.push_back({p, k + 1, s.substr(attrBegin, gt - attrBegin), s.substr(gt + 1, lt - gt - 1)});
                p = nextOpener(k + 1);
                continue;
            }
        }
        p = nextOpener(p + 1);
    }
    return out;
}

const icu::RegexPattern* attributePattern(const char* name) {
    const std::string expression = std::string("\\b") + name + "\\s*=\\s*[\"']([^\"']*)[\"']";
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    icu::RegexPattern* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression),
                                                      UREGEX_CASE_INSENSITIVE, parseError, status);
    return U_FAILURE(status) ? nullptr : p;
}

struct AttributePatterns {
    const icu::RegexPattern* ph = attributePattern("ph");
    const icu::RegexPattern* alphabet = attributePattern("alphabet");
    const icu::RegexPattern* alias = attributePattern("alias");
    const icu::RegexPattern* interpretAs = attributePattern("interpret-as");
    const icu::RegexPattern* format = attributePattern("format");
};

const AttributePatterns& patterns() {
    static const AttributePatterns instance;
    return instance;
}

std::optional<std::string> attribute(const icu::RegexPattern* pattern, const icu::UnicodeString& attributes) {
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(attributes, status));
    if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) return std::nullopt;
    std::string value;
    m->group(1, status).toUTF8String(value);
    if (U_FAILURE(status)) return std::nullopt;
    return value;
}

icu::UnicodeString utf16(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string valid(std::string_view s) {
    std::string out;
    utf16(s).toUTF8String(out);
    return out;
}

std::vector<std::string> phonemeTokens(std::string_view ph) {
    const std::string_view trimmed = ttstext::trimBlanks(ph);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        const std::size_t at = trimmed.find(' ', start);
        const std::size_t end = at == std::string_view::npos ? trimmed.size() : at;
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return tokens;
}

std::vector<std::string> scalars(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        scalarAt(s, i);
        out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

bool inWord(std::string_view character) {
    return ttstext::isLetterCharacter(character) || ttstext::isNumberCharacter(character) ||
           ssml::isPhoneticApostrophe(character) || ssml::isEmoji(character);
}

}  // namespace

bool ssml::isPhoneticApostrophe(std::string_view c) {
    return c == "'" || c == "\u02BC" || c == "\u201B" || c == "\u2035" || c == "\u2032";
}

bool ssml::isEmoji(std::string_view character) {
    std::size_t i = 0;
    while (i < character.size()) {
        const UChar32 c = scalarAt(character, i);
        if (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
    }
    return false;
}

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view s) {
    const AttributePatterns& p = patterns();
    // Each search gives its elements in text order; merging them keeps it linear.
    std::vector<SSMLParsedTag> phonemes, subs, sayAs;
    for (const auto& m : findElements(s, "phoneme")) {
        const icu::UnicodeString attributes = utf16(m.attributes);
        auto ph = attribute(p.ph, attributes);
        if (!ph) continue;
        SSMLParsedTag::Phoneme tag{attribute(p.alphabet, attributes).value_or("ipa"), std::move(*ph), valid(m.content)};
        phonemes.push_back({std::move(tag), m.begin, m.end});
    }
    for (const auto& m : findElements(s, "sub")) {
        auto alias = attribute(p.alias, utf16(m.attributes));
        if (!alias) continue;
        subs.push_back({SSMLParsedTag::Sub{std::move(*alias), valid(m.content)}, m.begin, m.end});
    }
    for (const auto& m : findElements(s, "say-as")) {
        const icu::UnicodeString attributes = utf16(m.attributes);
        auto interpretAs = attribute(p.interpretAs, attributes);
        if (!interpretAs) continue;
        sayAs.push_back(
            {SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(p.format, attributes), valid(m.content)}, m.begin,
             m.end});
    }
    const auto earlier = [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.begin < b.begin; };
    std::vector<SSMLParsedTag> two, tags;
    two.reserve(phonemes.size() + subs.size());
    std::merge(std::make_move_iterator(phonemes.begin()), std::make_move_iterator(phonemes.end()),
               std::make_move_iterator(subs.begin()), std::make_move_iterator(subs.end()), std::back_inserter(two), earlier);
    tags.reserve(two.size() + sayAs.size());
    std::merge(std::make_move_iterator(two.begin()), std::make_move_iterator(two.end()),
               std::make_move_iterator(sayAs.begin()), std::make_move_iterator(sayAs.end()), std::back_inserter(tags), earlier);
    // Last first, so that replacing them in this order leaves earlier offsets valid.
    std::reverse(tags.begin(), tags.end());
    return tags;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);

    // Elements never overlap, so replacing them front to back gives the same text as
    // replacing them back to front; it also tells where each content lands.
    std::string out;
    out.reserve(text.size());
    struct Pending {
        std::size_t at;  // byte offset of the content in the result
        TtsPhoneticOverride value;
    };
    std::vector<Pending> pending;
    std::size_t cursor = 0;
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        if (it->begin < cursor) continue;  // cannot happen; kept for safety
        out.append(text.substr(cursor, it->begin - cursor));
        cursor = it->end;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&it->type)) {
            out += sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&it->type)) {
            out += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(it->type);
            TtsPhoneticOverride o;
            o.tokens = phonemeTokens(phoneme.ph);
            o.scalarTokens = scalars(phoneme.ph);
            o.raw = phoneme.ph;
            o.word = std::string(ttstext::trimBlanks(phoneme.content));
            pending.push_back({out.size(), std::move(o)});
            out += phoneme.content;
        }
    }
    out.append(text.substr(cursor));

    // Word counts before each content, in one pass over the result's characters (read
    // one at a time: a large text is not first turned into a list of them).
    if (!pending.empty()) {
        std::size_t next = 0;
        long count = 0;
        bool word = false;
        const std::string_view whole(out);
        ttstext::forEachCharacter(whole, [&](std::size_t begin, std::size_t end) {
            // Contents starting before this character's end: at its start, or cutting it.
            while (next < pending.size() && pending[next].at < end) {
                long here = count;
                // A character cut by the position counts by its part before it.
                if (begin < pending[next].at && !inWord(whole.substr(begin, pending[next].at - begin)) && word) ++here;
                pending[next++].value.wordIndex = here;
            }
            if (inWord(whole.substr(begin, end - begin))) {
                word = true;
            } else if (word) {
                ++count;
                word = false;
            }
        });
        for (; next < pending.size(); ++next) pending[next].value.wordIndex = count;
    }
    // By word index; equal indices keep the order of making: the later element first.
    // Indices rarely fall along the text; when they do not, each run of equal ones is
    // simply reversed.
    const bool rising = std::is_sorted(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return a.value.wordIndex < b.value.wordIndex;
    });
    std::vector<TtsPhoneticOverride> overrides;
    overrides.reserve(pending.size());
    if (rising) {
        for (std::size_t i = 0; i < pending.size();) {
            std::size_t j = i;
            while (j < pending.size() && pending[j].value.wordIndex == pending[i].value.wordIndex) ++j;
            for (std::size_t k = j; k-- > i;) overrides.push_back(std::move(pending[k].value));
            i = j;
        }
    } else {
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) overrides.push_back(std::move(it->value));
        std::stable_sort(overrides.begin(), overrides.end(),
                         [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    }
    return {std::move(out), std::move(overrides)};
}

}  // namespace sonorin
