/*
 * Turns the Arabic-digit numbers in a text into Chinese numeral readings by running an ordered
 * list of regular-expression rules, each over the whole output of the one before. apply compiles
 * each rule with ICU and splices the transform of every match into the text. The transforms build
 * readings from three readers: cardinal (place-unit words over four-digit chunks grouped by 万, 亿
 * and 兆), decimal (integer part in words, fraction digit by digit) and digitString (digit by
 * digit). Rule order matters, because the specific patterns turn their digits into hanzi before
 * the generic decimal and integer rules run.
 */
#include "Sonorin/TTS/Frontend/MandarinNumberNormalizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cassert>
#include <functional>
#include <memory>
#include <vector>

#include "Sonorin/TTS/Frontend/TextUnits.h"

namespace sonorin {

namespace {

// Indexed by digit value, so kDigits[7] is the reading of 7; kDigits[0] also serves as the whole
// reading of the value zero.
constexpr std::array<const char*, 10> kDigits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by the position of a four-digit group counting from the lowest, which cardinal keeps
// below four; index 0 adds no unit.
constexpr std::array<const char*, 4> kGroupUnits = {"", "万", "亿", "兆"};

using Groups = std::vector<std::string>;
using Transform = std::function<std::string(const Groups&)>;

// Reads 0 to 9999 with 千, 百, 十 and 零 for an inner gap; zero gives an empty string so cardinal can
// skip empty groups. Only the highest chunk, and only below 100, drops the 一 before 十: 15 reads 十五
// when isHighest but 一十五 otherwise.
std::string fourDigitChunk(int n, bool isHighest) {
    std::string out;
    if (n == 0) return out;
    const int q = n / 1000, h = n / 100 % 10, t = n / 10 % 10, o = n % 10;
    const auto tens = [&] {
        out += kDigits[t];
        out += "十";
        if (o > 0) out += kDigits[o];
    };
    // A zero tens digit between nonzero hundreds and ones needs one 零: 105 reads 一百零五.
    const auto hundreds = [&] {
        out += kDigits[h];
        out += "百";
        if (t > 0) {
            tens();
        } else if (o > 0) {
            out += "零";
            out += kDigits[o];
        }
    };
    // From 1000 up each gap below the thousands gets one 零 and 十 always has its digit: 1005 gives
    // 一千零五, 1010 gives 一千零一十.
    if (n >= 1000) {
        out += kDigits[q];
        out += "千";
        if (h > 0) {
            hundreds();
        } else if (t > 0) {
            out += "零";
            tens();
        } else if (o > 0) {
            out += "零";
            out += kDigits[o];
        }
        return out;
    }
    if (h > 0) {
        hundreds();
    } else if (t > 0) {
        if (!(t == 1 && isHighest)) out += kDigits[t];
        out += "十";
        if (o > 0) out += kDigits[o];
    } else {
        out += kDigits[o];
    }
    return out;
}

// Reads a digit run as a cardinal; when ttstext::parseInt gives no value the digits come back
// unchanged.
std::string intToHanzi(const std::string& s) {
    const auto value = ttstext::parseInt(s);
    return value ? MandarinNumberNormalizer::cardinal(*value) : s;
}

std::string utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// One rule over the text: every non-overlapping match, left to right, replaced by its
// transform; the text between matches is copied.
std::string apply(const char* pattern, const Transform& transform, const std::string& text) {
    // The pattern is compiled on every call; a bad pattern asserts in debug builds and otherwise
    // leaves the text as it was.
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    assert(U_SUCCESS(status) && "MandarinNumberNormalizer: invalid regex");
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(u, status));
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out;
    int32_t previous = 0;
    bool matched = false;
    while (matcher->find(status) && U_SUCCESS(status)) {
        matched = true;
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        Groups groups;
        // Group 0 is the whole match; a group that took no part in the match has a negative start
        // and is passed as an empty string, so transforms can index every group.
        for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
            groups.push_back(matcher->start(g, status) < 0 ? std::string() : utf8(matcher->group(g, status)));
        }
        // Match offsets are UTF-16 units of u, so copying stays in UnicodeString space and is
        // converted to UTF-8 only at the end.
        out.append(u, previous, start - previous);
        out.append(icu::UnicodeString::fromUTF8(transform(groups)));
        previous = end;
    }
    // With no match the input is returned as is, skipping the UTF-16 round trip.
    if (!matched) return text;
    out.append(u, previous, u.length() - previous);
    return utf8(out);
}

// A minus sign that starts a number (not one between two numbers, as in "3-4") reads 负.
std::string signed_(const std::string& whole, const std::function<std::string(const std::string&)>& read) {
    // Example: "-12" reads 负十二; the caller's pattern lets a minus in only when no digit precedes
    // it.
    if (!whole.empty() && whole[0] == '-') return "负" + read(whole.substr(1));
    return read(whole);
}

struct Rule {
    const char* pattern;
    Transform transform;
};

// Each rule sees digits only where earlier rules left them, so full dates precede year-month and
// year-only, the slash date precedes fractions, seconds precede minutes, currencies and percent
// precede plain decimals, and decimals precede integers. Years read digit by digit (2024年 gives
// 二零二四年), months, days and clock fields as cardinals; 3/4 gives 四分之三 and 12.5% gives 百分之十二点五.
std::vector<Rule> pipeline() {
    using N = MandarinNumberNormalizer;
    const auto D = [](const std::string& s) { return N::digitString(s); };
    const auto F = [](const std::string& s) { return N::decimal(s); };
    return {
        {"(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]",
         [=](const Groups& g) { return D(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; }},
        {"(\\d{4})年(\\d{1,2})月", [=](const Groups& g) { return D(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
        {"(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b",
         [=](const Groups& g) { return D(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; }},
        {"(\\d{4})年", [=](const Groups& g) { return D(g[1]) + "年"; }},
        {"(\\d{1,2}):(\\d{2}):(\\d{2})",
         [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; }},
        {"(\\d{1,2}):(\\d{2})", [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
        {"[¥￥](\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return F(g[1]) + "元"; }},
        {"\\$(\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return F(g[1]) + "美元"; }},
        {"€(\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return F(g[1]) + "欧元"; }},
        {"£(\\d+(?:\\.\\d+)?)", [=](const Groups& g) { return F(g[1]) + "英镑"; }},
        {"(\\d+(?:\\.\\d+)?)%", [=](const Groups& g) { return "百分之" + F(g[1]); }},
        {"(\\d+)/(\\d+)", [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
        {"(?:(?<!\\d)-)?\\d+\\.\\d+", [=](const Groups& g) { return signed_(g[0], F); }},
        {"(?:(?<!\\d)-)?\\d+", [](const Groups& g) { return signed_(g[0], intToHanzi); }},
    };
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::string out(text);
    // The rule list is rebuilt on each call and every rule recompiles its pattern.
    for (const Rule& rule : pipeline()) out = apply(rule.pattern, rule.transform, out);
    return out;
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t n) {
    // Zero is read only here, as a whole value; inside larger values empty groups are skipped
    // instead.
    if (n == 0) return kDigits[0];
    if (n < 0) {
        // The smallest value has no negation; it is far past the grouped range anyway.
        if (n == INT64_MIN) return "负" + digitString("9223372036854775808");
        return "负" + cardinal(-n);
    }
    std::vector<int> groups;
    // Groups of four digits, lowest first: 100000005 gives [5, 0, 1].
    for (std::int64_t rest = n; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
    // Five or more groups means 10^16 or more, past 兆, so the value is read digit by digit
    // instead.
    if (groups.size() >= 5) return digitString(std::to_string(n));
    std::string out;
    bool written = false;
    for (std::size_t g = groups.size(); g-- > 0;) {
        if (groups[g] == 0) continue;
        // A nonzero group below 1000 after a higher one needs a 零, which also stands for any
        // skipped zero groups between: [5, 0, 1] reads 一亿零五.
        if (written && groups[g] < 1000) out += "零";
        out += fourDigitChunk(groups[g], !written);
        out += kGroupUnits[g];
        written = true;
    }
    return out;
}

// With no point, or with a fraction that is empty or all zeros, only the integer part is read; an
// integer part parseInt cannot take is read digit by digit.
std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string integer(text.substr(0, point));
    const auto value = ttstext::parseInt(integer);
    const std::string integerReading = value ? cardinal(*value) : digitString(integer);
    if (point == std::string_view::npos) return integerReading;
    // Trailing zeros are trimmed down to one character: "3.50" reads 三点五 and "3.00" reads 三.
    std::string fraction(text.substr(point + 1));
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty() || fraction == "0") return integerReading;
    return integerReading + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string out;
    for (const std::string_view character : ttstext::characters(text)) {
        const UChar32 c = static_cast<UChar32>(ttstext::firstScalar(character));
        const double value = u_getNumericValue(c);
        // Any character whose Unicode numeric value is a whole number from 0 to 9 counts as a
        // digit, not only ASCII ones; characters with other values or none are dropped.
        if (value != U_NO_NUMERIC_VALUE && value >= 0 && value <= 9 && value == static_cast<int>(value)) {
            out += kDigits[static_cast<std::size_t>(value)];
        } else if (character == "-") {
            out += "负";
        } else if (character == ".") {
            out += "点";
        }
    }
    return out;
}

}  // namespace sonorin
