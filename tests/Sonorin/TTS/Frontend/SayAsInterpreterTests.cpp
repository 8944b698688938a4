// Say-as rules: one table of content, interpret-as value, format and spoken form.
#include "Sonorin/TTS/Frontend/SayAsInterpreter.h"

using sonorin::SayAsInterpreter;

// Each row gives content, interpret-as, format and expected output. interpret-as is matched
// ignoring case and surrounding whitespace, and "number" acts as "cardinal". An unhandled kind
// such as currency returns the content unchanged, spaces included. characters drops whitespace and
// separates the rest with single spaces, keeping a combining mark with its base. spell-out keeps
// the space as an item of its own, hence three spaces.
TEST(SayAsInterpreter, Rules) {
    struct Case {
        const char* content;
        const char* interpretAs;
        std::optional<std::string> format;
        const char* expected;
    };
    // The absent format, shared by every row without a format attribute.
    const std::optional<std::string> none;
    // cardinal reads grouping commas and a minus sign, reads decimals digit by digit and drops a
    // trailing point. It leaves fullwidth digits, ranges, fractions and 25-digit strings as given.
    // Eighteen nines are spelled out, but 9223372036854775807 comes back as grouped digits. digits
    // and telephone keep only ASCII digits, so they may return an empty string. date defaults to
    // month-day-year and falls back to it for an unknown format. It leaves month 13 unchanged,
    // uses the last three ASCII numbers when there are more, and reads years as "two thousand
    // five", "twenty ten" or "nineteen oh five".
    const Case cases[] = {
        // Dispatch.
        {"42", "CARDINAL", none, "forty-two"},
        {"42", "  number\t", none, "forty-two"},
        {" $5 ", "currency", none, " $5 "},
        // characters
        {" Hi! ", "characters", none, "H i !"},
        {"a b", "spell-out", none, "a   b"},
        {"e\u0301x", "characters", none, "e\u0301 x"},
        // cardinal
        {"1,234", "cardinal", none, "one thousand two hundred thirty-four"},
        {"-12", "cardinal", none, "minus twelve"},
        {"105", "cardinal", none, "one hundred five"},
        {"0", "cardinal", none, "zero"},
        {"12-34", "cardinal", none, "12-34"},
        {"3\u00bd", "cardinal", none, "3\u00bd"},
        {"abc", "cardinal", none, "abc"},
        {"12.5", "cardinal", none, "twelve point five"},
        {"-0.25", "cardinal", none, "minus zero point two five"},
        {"7.", "cardinal", none, "seven"},
        {"1.2.3", "cardinal", none, "1.2.3"},
        {"1234567890123456789012345", "cardinal", none, "1234567890123456789012345"},
        {"\uff11\uff12", "cardinal", none, "\uff11\uff12"},
        {"999999999999999999", "cardinal", none,
         "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred ninety-nine billion "
         "nine hundred ninety-nine million nine hundred ninety-nine thousand nine hundred ninety-nine"},
        // Past the formatter's words it writes digits.
        {"9223372036854775807", "cardinal", none, "9,223,372,036,854,775,807"},
        // ordinal
        {"1st", "ordinal", none, "first"},
        {"22nd", "ordinal", none, "twenty-second"},
        {"100", "ordinal", none, "one hundredth"},
        {"112", "ordinal", none, "one hundred twelfth"},
        {"111", "ordinal", none, "one hundred eleventh"},
        {"113", "ordinal", none, "one hundred thirteenth"},
        {"0", "ordinal", none, "zeroth"},
        {"20", "ordinal", none, "twentieth"},
        {"43", "ordinal", none, "forty-third"},
        {"57", "ordinal", none, "fifty-seventh"},
        {"65", "ordinal", none, "sixty-fifth"},
        {"88", "ordinal", none, "eighty-eighth"},
        {"99", "ordinal", none, "ninety-ninth"},
        {"-3", "ordinal", none, "minus third"},
        {"x", "ordinal", none, "x"},
        // digits and telephone
        {"2024", "digits", none, "two zero two four"},
        {"A1", "digits", none, "one"},
        {"abc", "digits", none, ""},
        {"\uff15", "digits", none, ""},
        {"+1 (555) 010-9999", "telephone", none, "one five five five zero one zero nine nine nine nine"},
        // date and year
        {"01/15/2024", "date", none, "January fifteenth twenty twenty-four"},
        {"2024-01-15", "date", std::string("YMD"), "twenty twenty-four January fifteenth"},
        {"15.01.2024", "date", std::string("dmy"), "fifteenth January twenty twenty-four"},
        {"13/01/2024", "date", none, "13/01/2024"},
        {"2024", "date", none, "2024"},
        {"2024", "date", std::string("y"), "twenty twenty-four"},
        {"3", "date", std::string("m"), "March"},
        {"3", "date", std::string("d"), "third"},
        {"12/25", "date", std::string("md"), "December twenty-fifth"},
        {"25/12", "date", std::string("dm"), "twenty-fifth December"},
        {"01/15/2024", "date", std::string("weird"), "January fifteenth twenty twenty-four"},
        {"1/1/2000", "date", none, "January first two thousand"},
        {"1/1/2005", "date", none, "January first two thousand five"},
        {"1/1/2010", "date", none, "January first twenty ten"},
        {"1/1/1900", "date", none, "January first nineteen hundred"},
        {"1/1/1905", "date", none, "January first nineteen oh five"},
        {"1/1/1984", "date", none, "January first nineteen eighty-four"},
        {"1/1/999", "date", none, "January first nine hundred ninety-nine"},
        {"1/1/10000", "date", none, "January first ten thousand"},
        {"no digits", "date", none, "no digits"},
        {"99999999999999999999999/1/2/2024", "date", none, "January second twenty twenty-four"},
        {"\uff11/15/2024", "date", none, "\uff11/15/2024"},
        {"\uff11/1/15/2024", "date", none, "January fifteenth twenty twenty-four"},
        // time
        {"3:00", "time", none, "three o'clock"},
        {"3:05", "time", none, "three oh five"},
        {"3:45", "time", none, "three forty-five"},
        {"12:00:30", "time", none, "twelve o'clock"},
        {"25:61", "time", none, "twenty-five sixty-one"},
        {"3:45 pm", "time", none, "3:45 pm"},
        {"5'30\"", "time", none, "five minutes thirty seconds"},
        {"1'", "time", none, "one minute"},
        {"1\"", "time", none, "one second"},
        {"0'0\"", "time", none, "0'0\""},
        {"noon", "time", none, "noon"},
        // fraction
        {"1/2", "fraction", none, "one half"},
        {"3/4", "fraction", none, "three quarters"},
        {"1/4", "fraction", none, "one quarter"},
        {"3/2", "fraction", none, "three halves"},
        {"2/3", "fraction", none, "two thirds"},
        {"1/3", "fraction", none, "one third"},
        {"5/8", "fraction", none, "five eighths"},
        {"3/100", "fraction", none, "three one hundredths"},
        {"1 1/2", "fraction", none, "one and one half"},
        {"1+1/2", "fraction", none, "one and one half"},
        {"5/0", "fraction", none, "5/0"},
        {"1/0", "fraction", none, "1/0"},
        {"1/1", "fraction", none, "one over one"},
        {"1/2/3", "fraction", none, "1/2/3"},
    };
    // time ignores seconds and does not range-check hours or minutes, and leaves input with am/pm
    // unchanged. It reads ' and " as minutes and seconds unless both are zero. fraction names
    // halves, quarters and ordinal denominators, and makes them plural when the numerator is not
    // 1. It joins a whole part with "and" after a space or a plus sign. Zero denominators and
    // three-part input are left unchanged, and a denominator of 1 is read as "over".
    for (const Case& c : cases) {
        // The trace names the kind and content of any failing row.
        SCOPED_TRACE(testing::Message() << c.interpretAs << " " << c.content);
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected);
    }
}
