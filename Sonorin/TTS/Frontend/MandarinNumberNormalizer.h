#pragma once
// Arabic-digit numbers of a Chinese text written as Chinese numerals: dates, clock times,
// amounts in four currencies, percentages, fractions, decimals and integers, by fourteen
// ordered regular-expression rules.
#include <cstdint>
#include <string>
#include <string_view>

namespace sonorin {

struct MandarinNumberNormalizer {
    MandarinNumberNormalizer() = delete;

    // Every rule in order, each over the previous rule's output. Never fails.
    static std::string normalize(std::string_view text);
    // A value in words with place units ("一百零五"); 负 before a negative value.
    static std::string cardinal(std::int64_t n);
    // A non-negative decimal's text: integer part in words, fraction digit by digit.
    static std::string decimal(std::string_view text);
    // Digit by digit; "-" reads 负, "." reads 点, anything else is dropped.
    static std::string digitString(std::string_view text);
};

}  // namespace sonorin
