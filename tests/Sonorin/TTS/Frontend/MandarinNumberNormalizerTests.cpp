// Numbers of Chinese text written as Chinese numerals, rule by rule.
#include <gtest/gtest.h>

#include "Sonorin/TTS/Frontend/MandarinNumberNormalizer.h"

using namespace sonorin;

TEST(MandarinNumberNormalizer, Rules) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Dates in the three written forms all come out as 年月日, with 号 read as 日. Times read 点, 分 and
    // 秒. A currency symbol becomes a unit after the number. Trailing zero decimals vanish, so 3.0
    // gives 三. Leading zeros drop (007 gives 七). Seventeen digits are read one by one, while
    // twenty-one are left untouched.
    const Row rows[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年", "二零二四年"},
        {"1998年12月", "一九九八年十二月"},
        {"10:05", "十点五分"},
        {"12:30:45", "十二点三十分四十五秒"},
        {"¥100", "一百元"},
        {"￥100", "一百元"},
        {"$3.50", "三点五美元"},
        {"€20", "二十欧元"},
        {"£5", "五英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.14", "三点一四"},
        {"3.05", "三点零五"},
        {"3.0", "三"},
        {"3.00", "三"},
        {"0.5", "零点五"},
        {"10", "十"},
        {"15", "十五"},
        {"20", "二十"},
        {"110", "一百一十"},
        {"105", "一百零五"},
        {"1010", "一千零一十"},
        {"10001", "一万零一"},
        {"100010", "十万零一十"},
        {"100000000", "一亿"},
        {"1000000000000", "一兆"},
        {"007", "七"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"123456789012345678901", "123456789012345678901"},
        {"没有数字", "没有数字"},
        // A minus that starts a number reads 负; one between two numbers stays.
        {"-5", "负五"},
        {"气温-3.5度", "气温负三点五度"},
        {"3-4", "三-四"},
        // Full-width digits match \d but are not parsed as integers.
        {"\uFF11\uFF12", "\uFF11\uFF12"},
    };
    for (const Row& row : rows) EXPECT_EQ(MandarinNumberNormalizer::normalize(row.in), row.out) << row.in;
}

TEST(MandarinNumberNormalizer, Readers) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-5), "负五");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(0), "零");
    // INT64_MIN comes out as 负 followed by single digits, not as a place-value reading like -5.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(INT64_MIN), "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("12.5"), "一二点五");
    // digitString reads '-' as 负 and '.' as 点. It drops letters but reads the Arabic-Indic digit
    // U+0663 as 三.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("3-4"), "三负四");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("a1b\u0663"), "一三");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
    // An integer part of twenty digits is still read digit by digit before 点.
    EXPECT_EQ(MandarinNumberNormalizer::decimal("99999999999999999999.25"), "九九九九九九九九九九九九九九九九九九九九点二五");
}

TEST(MandarinNumberNormalizer, HostileInputs) {
    std::string thirty(30, '9');
    const std::string text = "共" + thirty + "个，" + thirty + "." + thirty + "%和" + thirty + "/" + thirty;
    const std::string out = MandarinNumberNormalizer::normalize(text);
    EXPECT_NE(out.find("百分之"), std::string::npos);
    // 25:61 is still read as a time even though neither part is in clock range.
    EXPECT_EQ(MandarinNumberNormalizer::normalize("25:61"), "二十五点六十一分");
    // NUL stays; an invalid byte becomes U+FFFD.
    EXPECT_EQ(MandarinNumberNormalizer::normalize(std::string("a\0b\xFF" "1", 5)), std::string("a\0b\uFFFD一", 9));
}
