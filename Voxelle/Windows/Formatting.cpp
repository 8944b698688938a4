/*
 * Wraps ICU formatters for the pages. Each call resolves the locale name, with empty meaning ICU's
 * default locale, builds a fresh formatter and returns UTF-8. When ICU reports a failure, the date
 * and relative-time functions return an empty string, while groupedInteger falls back to plain
 * digits. localDayOfYear uses the C library's local time, not ICU.
 */
#include "Voxelle/Windows/Formatting.h"

#include <time.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>

#include <cmath>
#include <memory>

namespace voxelle::formatting {

namespace {

icu::Locale localeFor(const std::string& name) {
    return name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string relativeTime(platform::WallTime then, platform::WallTime now, RelativePresentation presentation,
                         const std::string& locale) {
    // Negative for the past, so a `then` 90 s before `now` gives -90.
    const double seconds = std::chrono::duration<double>(then - now).count();
    const double magnitude = std::fabs(seconds);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Checked from the largest unit down, with months counted as 30 days and years as 365. The
    // first unit no longer than the magnitude wins.
    static constexpr Unit units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double amount = std::trunc(seconds);
    for (const auto& u : units) {
        if (magnitude >= u.seconds) {
            unit = u.unit;
            // For -90 s the minute (60) is the first fit, giving trunc(-1.5) = -1, which reads as
            // 1 minute ago. For -45 s the second unit stays, with an amount of -45.
            amount = std::trunc(seconds / u.seconds);
            break;
        }
    }
    // trunc(-0.4) yields -0.0, which compares equal to 0; assigning the literal replaces it with
    // positive zero.
    if (amount == 0) amount = 0;  // no "-0"
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(localeFor(locale), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    if (presentation == RelativePresentation::named)
        formatter.format(amount, unit, out, status);
    else
        formatter.formatNumeric(amount, unit, out, status);
    return U_FAILURE(status) ? std::string() : utf8(out);
}

std::string groupedInteger(std::int64_t value, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted = icu::number::NumberFormatter::withLocale(localeFor(locale)).formatInt(value, status);
    if (U_FAILURE(status)) return std::to_string(value);
    return utf8(formatted.toString(status));
}

std::string dayMonthTime(platform::WallTime time, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc = localeFor(locale);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(loc, status));
    if (U_FAILURE(status)) return {};
    // The skeleton asks for day, abbreviated month, the locale's preferred hour cycle (j) and
    // minutes. The generator picks the locale's order and separators.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("dMMMjmm"), status);
    icu::SimpleDateFormat format(pattern, loc, status);
    if (U_FAILURE(status)) return {};
    // ICU dates are milliseconds since the Unix epoch as a double, so any sub-millisecond part is
    // dropped.
    const double millis =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
    icu::UnicodeString out;
    format.format(millis, out);
    return utf8(out);
}

int localDayOfYear(platform::WallTime time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // If the conversion fails, the first day of the year is reported.
    if (!localtime_r(&t, &tm)) return 1;
    return tm.tm_yday + 1;
}

}  // namespace voxelle::formatting
