/*
 * Turns the content of an SSML say-as element into English words, choosing one rule per
 * interpret-as kind in interpret. Numbers are spelt out by one shared ICU rule-based spell-out
 * formatter for US English, reached through spell; cardinal and ordinal build on it and fall back
 * to digits when the formatter is unavailable. The date, time, fraction and telephone rules pull
 * numbers out of the content with ICU regular expressions, splitting at ':' or '/', or the ttstext
 * helpers, then join the words with single spaces. A rule that cannot read its input returns the
 * trimmed content unchanged.
 */
#include "Sonorin/TTS/Frontend/SayAsInterpreter.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace {

using ttstext::parseInt;

// Indexed by the number itself, so entry 0 is an unused placeholder and ordinal reads entries 1 to
// 19 directly.
constexpr std::array<const char*, 20> kOrdinalWords = {
    "",        "first",   "second",  "third",     "fourth",     "fifth",     "sixth",
    "seventh", "eighth",  "ninth",   "tenth",     "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
constexpr std::array<const char*, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
// Indexed by month number; dateRule checks for 1 to 12 before reading, so the empty entry 0 is
// never spoken.
constexpr std::array<const char*, 13> kMonths = {"",     "January", "February",  "March",   "April",
                                                 "May",  "June",    "July",      "August",  "September",
                                                 "October", "November", "December"};

// The spell-out formatter; one instance, used under a lock (formatting is not documented
// as thread-safe on one object).
struct SpellOut {
    std::mutex mutex;
    // Null when ICU could not build the formatter; spell then returns empty and every caller falls
    // back to digits or the content.
    std::unique_ptr<icu::RuleBasedNumberFormat> format;
    SpellOut() {
        UErrorCode status = U_ZERO_ERROR;
        // The object is discarded on failure, so a null format is the one sign of an unusable
        // formatter.
        format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) format.reset();
    }
};

// A function-local static, so the formatter is built once on first use, and that construction is
// thread-safe by the language rules.
SpellOut& spellOutFormatter() {
    static SpellOut instance;
    return instance;
}

// Empty when the formatter gives nothing.
std::string spell(std::int64_t n) {
    SpellOut& s = spellOutFormatter();
    if (!s.format) return {};
    icu::UnicodeString out;
    {
        // Only the format call is under the lock; the UTF-8 conversion works on the local result
        // outside it.
        std::lock_guard lock(s.mutex);
        s.format->format(static_cast<int64_t>(n), out);
    }
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// Example: 42 gives the formatter's "forty-two"; with no formatter it gives "42".
std::string cardinal(std::int64_t n) {
    std::string words = spell(n);
    return words.empty() ? std::to_string(n) : words;
}

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Ordinals 1 to 19 come from the table; larger values rewrite the last word of the spelt-out
// cardinal. Example: 21 spells "twenty-one", whose last digit 1 maps "one" to "first", giving
// "twenty-first"; 40 ends in "y", giving "fortieth"; 24 has no entry for 4, so "th" is appended,
// giving "twenty-fourth".
std::string ordinal(std::int64_t n) {
    if (n >= 1 && n <= 19) return kOrdinalWords[static_cast<std::size_t>(n)];
    std::string w = spell(n);
    if (w.empty()) return std::to_string(n) + "th";
    // Normalised to 0..99, so a negative n still picks an ending.
    const std::int64_t lastTwo = ((n % 100) + 100) % 100;
    const std::int64_t last = lastTwo % 10;
    struct Ending {
        const char* from;
        const char* to;
    };
    if (lastTwo >= 11 && lastTwo <= 13) {
        const Ending e = lastTwo == 11 ? Ending{"eleven", "eleventh"}
                         : lastTwo == 12 ? Ending{"twelve", "twelfth"}
                                         : Ending{"thirteen", "thirteenth"};
        // Example: 111 spells "one hundred eleven", which becomes "one hundred eleventh".
        if (endsWith(w, e.from)) return w.substr(0, w.size() - std::string_view(e.from).size()) + e.to;
        return w + "th";
    }
    // Indexed by the last digit. A null entry (4, 6, 7) means the word takes plain "th", as "four"
    // becomes "fourth". Entry 0 turns a final "y" into "ieth" for the tens; other multiples of
    // ten, such as a final "hundred", fall through to "th".
    static constexpr std::array<Ending, 10> kEndings = {{{"y", "ieth"},
                                                         {"one", "first"},
                                                         {"two", "second"},
                                                         {"three", "third"},
                                                         {nullptr, nullptr},
                                                         {"five", "fifth"},
                                                         {nullptr, nullptr},
                                                         {nullptr, nullptr},
                                                         {"eight", "eighth"},
                                                         {"nine", "ninth"}}};
    const Ending& e = kEndings[static_cast<std::size_t>(last)];
    if (e.from && endsWith(w, e.from)) return w.substr(0, w.size() - std::string_view(e.from).size()) + e.to;
    return w + "th";
}

// An empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Empty pieces are dropped, so "10::30" splits into "10" and "30", and an empty text or one made
// only of separators gives no pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t at = text.find(separator, start);
        const std::size_t end = at == std::string_view::npos ? text.size() : at;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return pieces;
}

// Number characters (and, where asked, "-" and ".") of the content, in order.
std::string keep(std::string_view content, bool minus, bool point) {
    std::string out;
    for (std::string_view c : ttstext::characters(content)) {
        // Other characters are dropped, so the kept string can join digits that were apart in the
        // content.
        if (ttstext::isNumberCharacter(c) || (minus && c == "-") || (point && c == ".")) out += c;
    }
    return out;
}

// Each character becomes its own word: "AB1" gives "A B 1".
std::string spelledCharacters(std::string_view content) {
    std::vector<std::string> parts;
    for (std::string_view c : ttstext::characters(content)) parts.emplace_back(c);
    return joined(parts);
}

// Reads the content as one signed number with an optional decimal point. Examples: "12.5" gives
// "twelve point five"; ".5" is read as "0.5"; "-.5" gives "minus zero point five"; "3." is read as
// 3. A second point leaves a non-digit in the fraction, and the content is returned.
std::string cardinalRule(std::string_view content) {
    const std::string kept = keep(content, true, true);
    if (kept.empty()) return std::string(content);
    const std::size_t point = kept.find('.');
    if (point == std::string::npos) {
        const auto n = parseInt(kept);
        // When parseInt gives nothing for the kept characters, the content stands.
        if (!n) return std::string(content);
        const std::string words = spell(*n);
        return words.empty() ? std::string(content) : words;
    }
    // A decimal point: the whole part spelt out, then each fraction digit.
    std::string_view whole = std::string_view(kept).substr(0, point);
    const std::string_view fraction = std::string_view(kept).substr(point + 1);
    if (fraction.empty()) {
        // A point that ends the number is punctuation.
        const auto n = parseInt(whole);
        const std::string words = n ? spell(*n) : std::string();
        return words.empty() ? std::string(content) : words;
    }
    // A missing whole part is read as zero, keeping the sign so that "minus" can be said before
    // "zero".
    if (whole.empty() || whole == "-") whole = whole.empty() ? "0" : "-0";
    const auto n = parseInt(whole);
    if (!n || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::string(content);
    }
    std::string words = spell(*n);
    if (words.empty()) return std::string(content);
    // spell(0) carries no sign, so the minus of "-0" is added here; other negative whole parts are
    // spelt by the formatter with their sign.
    if (whole == "-0") words = "minus " + words;
    words += " point";
    // The check above ensures every byte is an ASCII digit, so d - '0' indexes kDigitWords within
    // range.
    for (char d : fraction) {
        words += ' ';
        words += kDigitWords[static_cast<std::size_t>(d - '0')];
    }
    return words;
}

std::string ordinalRule(std::string_view content) {
    const auto n = parseInt(keep(content, true, false));
    // INT64_MIN is excluded because negating it overflows.
    if (!n || *n == INT64_MIN) return std::string(content);
    if (*n < 0) return "minus " + ordinal(-*n);
    return ordinal(*n);
}

// Only ASCII digits are spoken, each as its own word; letters, signs and other characters are
// dropped. Example: "4-2" gives "four two".
std::string digitsRule(std::string_view content) {
    std::vector<std::string> words;
    for (std::string_view c : ttstext::characters(content)) {
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') words.emplace_back(kDigitWords[static_cast<std::size_t>(c[0] - '0')]);
    }
    return joined(words);
}

// Four-digit years are said in pairs, other values as cardinals. Examples: 1999 gives "nineteen
// ninety-nine", 1905 "nineteen oh five", 1900 "nineteen hundred", 2000 "two thousand", 2005 "two
// thousand five", 2010 "twenty ten".
std::string year(std::int64_t y) {
    if (y < 1000 || y > 9999) return cardinal(y);
    if (y == 2000) return "two thousand";
    const std::int64_t low = y % 100;
    if (low == 0) return cardinal(y / 100) + " hundred";
    if (y >= 2001 && y <= 2009) return "two thousand " + cardinal(low);
    if (low >= 10) return cardinal(y / 100) + " " + cardinal(low);
    return cardinal(y / 100) + " oh " + cardinal(low);
}

// All matches of an ICU expression over the content; group 1 (or the match) of each.
std::vector<std::string> matches(const icu::RegexPattern* pattern, std::string_view content, int group, bool first) {
    std::vector<std::string> out;
    // A pattern that failed to compile is null, and then no matches are found.
    if (!pattern) return out;
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(content.data(), static_cast<int32_t>(content.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    if (U_FAILURE(status)) return out;
    // Stops at the end of the input or on any ICU error; with first set, after the first match.
    while (m->find(status) && U_SUCCESS(status)) {
        std::string s;
        m->group(group, status).toUTF8String(s);
        out.push_back(std::move(s));
        if (first) break;
    }
    return out;
}

// The returned pattern is kept in the function-local statics below for the life of the process;
// null when the expression fails to compile.
const icu::RegexPattern* compiled(const char* expression) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    icu::RegexPattern* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression), 0, parseError, status);
    return U_FAILURE(status) ? nullptr : p;
}

const icu::RegexPattern* digitPattern() {
    static const icu::RegexPattern* p = compiled("\\d+");
    return p;
}
const icu::RegexPattern* minutePattern() {
    // Group 1 is the number before an apostrophe, the minute mark in "3'15\"".
    static const icu::RegexPattern* p = compiled("(\\d+)'");
    return p;
}
const icu::RegexPattern* secondPattern() {
    static const icu::RegexPattern* p = compiled("(\\d+)\\\"");
    return p;
}

// Every run of digits becomes one component, in order; the format's letters then read the
// components by position, m as a month name, d as an ordinal and y as a year. Example:
// "12/25/2023" with no format gives "December twenty-fifth" followed by 2023 said in pairs. Extra
// components are ignored; fewer components than letters, or a month outside 1 to 12, returns the
// content.
std::string dateRule(std::string_view content, const std::optional<std::string>& format) {
    std::vector<std::int64_t> c;
    for (const auto& run : matches(digitPattern(), content, 0, false)) {
        if (const auto n = parseInt(run)) c.push_back(*n);
    }
    if (c.empty()) return std::string(content);
    std::string f = format ? ttstext::asciiLower(*format) : "mdy";
    static const char* const kFormats[] = {"mdy", "dmy", "ymd", "md", "dm", "y", "m", "d"};
    // An unrecognised format falls back to month-day-year instead of failing.
    if (std::find(std::begin(kFormats), std::end(kFormats), f) == std::end(kFormats)) f = "mdy";
    auto month = [&](std::int64_t m) -> std::optional<std::string> {
        if (m < 1 || m > 12) return std::nullopt;
        return std::string(kMonths[static_cast<std::size_t>(m)]);
    };
    std::vector<std::string> words;
    bool ok = c.size() >= f.size();
    for (std::size_t i = 0; ok && i < f.size(); ++i) {
        switch (f[i]) {
            case 'm':
                if (const auto name = month(c[i])) {
                    words.push_back(*name);
                } else {
                    ok = false;
                }
                break;
            case 'd': words.push_back(ordinal(c[i])); break;
            // Only 'y' reaches here, since f is one of the listed formats.
            default: words.push_back(year(c[i])); break;
        }
    }
    if (!ok || words.empty()) return std::string(content);
    return joined(words);
}

// Takes the first number before an apostrophe as minutes and the first before a double quote as
// seconds. Example: "3'15\"" gives "three minutes fifteen seconds"; "1'" gives "one minute". A
// zero or missing part is left out; with neither, the content is returned.
std::string durationRule(std::string_view content) {
    auto number = [&](const icu::RegexPattern* pattern) -> std::int64_t {
        const auto found = matches(pattern, content, 1, true);
        if (found.empty()) return 0;
        return parseInt(found[0]).value_or(0);
    };
    const std::int64_t minutes = number(minutePattern());
    const std::int64_t seconds = number(secondPattern());
    std::vector<std::string> words;
    if (minutes >= 1) words.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) words.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
    if (words.empty()) return std::string(content);
    return joined(words);
}

// Hours and minutes are the first two pieces around ':' that parse as integers; pieces that do not
// are skipped and later ones, such as seconds, are ignored. Examples: "10:00" gives "ten o'clock",
// "10:05" "ten oh five", "10:30" "ten thirty".
std::string clockRule(std::string_view content) {
    std::vector<std::int64_t> parts;
    for (std::string_view piece : split(content, ':')) {
        if (const auto n = parseInt(ttstext::trimBlanks(piece))) parts.push_back(*n);
    }
    if (parts.size() < 2) return std::string(content);
    const std::int64_t h = parts[0];
    const std::int64_t m = parts[1];
    if (m == 0) return cardinal(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinal(h) + " oh " + cardinal(m);
    return cardinal(h) + " " + cardinal(m);
}

// Reads "n/d" with exactly one slash and a positive denominator. Halves and quarters have their
// own words; other denominators use the ordinal, plural when the numerator is not 1: "1/2" gives
// "one half", "3/4" "three quarters", "2/3" "two thirds", "1/3" "one third", "5/1" "five over
// one".
std::optional<std::string> simpleFraction(std::string_view text) {
    const auto pieces = split(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto n = parseInt(ttstext::trimBlanks(pieces[0]));
    const auto d = parseInt(ttstext::trimBlanks(pieces[1]));
    if (!n || !d || *d < 1) return std::nullopt;
    if (*d == 1) return cardinal(*n) + " over one";
    if (*d == 2 || *d == 4) {
        const char* unit = *d == 2 ? "half" : "quarter";
        if (*n == 1) return std::string("one ") + unit;
        return cardinal(*n) + " " + (*d == 2 ? "halves" : "quarters");
    }
    return cardinal(*n) + " " + ordinal(*d) + (*n == 1 ? "" : "s");
}

// A '+' counts as a space, so "1+1/2" and "1 1/2" both give "one and one half". Content that is
// not a whole number followed by a fraction is tried as a bare fraction, then returned as is.
std::string fractionRule(std::string_view content) {
    std::string spaced(content);
    for (char& ch : spaced) {
        if (ch == '+') ch = ' ';
    }
    const auto pieces = split(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInt(pieces[0]);
        const auto fraction = simpleFraction(pieces[1]);
        if (whole && fraction) return cardinal(*whole) + " and " + *fraction;
    }
    if (const auto fraction = simpleFraction(content)) return *fraction;
    return std::string(content);
}

}  // namespace

std::string SayAsInterpreter::interpret(std::string_view rawContent, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    // Both kind and content are trimmed, and every recognised rule receives the trimmed content.
    const std::string kind = ttstext::asciiLower(ttstext::trimBlanks(interpretAs));
    const std::string_view content = ttstext::trimBlanks(rawContent);
    if (kind == "characters" || kind == "spell-out") return spelledCharacters(content);
    if (kind == "cardinal" || kind == "number") return cardinalRule(content);
    if (kind == "ordinal") return ordinalRule(content);
    if (kind == "digits") return digitsRule(content);
    if (kind == "date") return dateRule(content, format);
    if (kind == "time") {
        // Content with a minute or second mark is read as a duration even if it also contains ':'.
        if (content.find('\'') != std::string_view::npos || content.find('"') != std::string_view::npos) {
            return durationRule(content);
        }
        if (content.find(':') != std::string_view::npos) return clockRule(content);
        return std::string(content);
    }
    // Only number characters are kept, with no sign or point, then read digit by digit.
    if (kind == "telephone") return digitsRule(keep(content, false, false));
    if (kind == "fraction") return fractionRule(content);
    // Only an unrecognised kind returns the content untrimmed.
    return std::string(rawContent);
}

}  // namespace sonorin
