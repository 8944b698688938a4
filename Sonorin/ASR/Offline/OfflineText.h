#pragma once
// Text helpers of the offline recogniser's token operations.
#include <string>
#include <string_view>

namespace sonorin::offlinetext {

// The word boundary of the recognisers' vocabularies (U+2581).
inline constexpr std::string_view kWordBoundary = "\u2581";

// Every U+2581 replaced by a space.
std::string replaceWordBoundaries(std::string_view piece);
// Trims white space (space separators and tab, not line breaks) at both ends.
std::string trimWhitespace(std::string_view text);
// True when the text holds nothing but white space and line breaks.
bool isBlank(std::string_view text);

}  // namespace sonorin::offlinetext
