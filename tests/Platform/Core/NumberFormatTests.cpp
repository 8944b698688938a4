/*
 * Pins the text of formatNumber for doubles, floats and integers, and the printf-style output of
 * format. Floating values use the shortest digits that read back to the same value. Inside a
 * magnitude window they print in plain notation, always with a fractional part. Outside it they
 * print in exponent form with at least two exponent digits. format must keep the C decimal point
 * even when LC_NUMERIC uses a comma.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

#include "Platform/Core/NumberFormat.h"

using namespace platform;

namespace {

TEST(NumberFormat, DoublesUseShortestDigitsInPlainNotationWithinTheUsualRange) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {-3.0, "-3.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.5, "1.5"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        // Plain notation for every magnitude from 1e-4 up to 2^54, whatever is shorter.
        {100000.0, "100000.0"},
        {1e6, "1000000.0"},
        {-3e10, "-30000000000.0"},
        {120000000.5, "120000000.5"},
        {1e15, "1000000000000000.0"},
        {18014398509481984.0, "18014398509481984.0"},
        {0.0001, "0.0001"},
        {-0.00012, "-0.00012"},
        {0.001, "0.001"},
        // Exponential notation beyond it.
        {18014398509481988.0, "1.8014398509481988e+16"},
        {1e17, "1e+17"},
        {0.00001, "1e-05"},
        {-1.5e-5, "-1.5e-05"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.text;
}

TEST(NumberFormat, FloatsUseTheShortestDigitsOfTheFloat) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {0.3f, "0.3"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {-2.5f, "-2.5"},
        {100000.0f, "100000.0"},
        {33554432.0f, "33554432.0"},
        {1e8f, "1e+08"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.text;
}

TEST(NumberFormat, IntegersStayAsTheyAre) {
    EXPECT_EQ(formatNumber(42), "42");
    EXPECT_EQ(formatNumber(-7), "-7");
    // The extreme 64-bit values print exactly, digit for digit.
    EXPECT_EQ(formatNumber(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(formatNumber(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // A uint8_t prints as a number, not as a character.
    EXPECT_EQ(formatNumber(std::uint8_t{200}), "200");
}

TEST(NumberFormat, FormatFollowsPrintfAndGrowsForLongTexts) {
    // 0.125 is exactly halfway between 0.12 and 0.13 and prints as "0.12".
    EXPECT_EQ(format("%.2f s", 0.125), "0.12 s");
    EXPECT_EQ(format("%d of %d: %s", 3, 10, "ready"), "3 of 10: ready");
    // %05.1f pads the one-decimal result to width 5 with zeros, and %% gives a literal percent
    // sign.
    EXPECT_EQ(format("%05.1f%%", 7.25), "007.2%");
    EXPECT_EQ(format("%s", ""), "");
    const std::string longText(1000, 'x');
    // The 1002-character result checks that long output is not cut short.
    EXPECT_EQ(format("[%s]", longText.c_str()), "[" + longText + "]");
}

TEST(NumberFormat, FormatKeepsThePointUnderACommaLocale) {
    // A later setlocale call may overwrite the returned string, so its name is copied before
    // switching.
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    const std::string savedName = saved ? saved : "C";
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    bool switched = false;
    for (const char* name : candidates)
        if (std::setlocale(LC_NUMERIC, name)) {
            switched = true;
            break;
        }
    // The test is skipped rather than failed when no locale with a decimal comma can be set.
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
    const std::string text = format("%.1f", 2.5);
    // The locale is restored before the expectation, so it is back whatever the outcome.
    std::setlocale(LC_NUMERIC, savedName.c_str());
    EXPECT_EQ(text, "2.5");
}

}  // namespace
