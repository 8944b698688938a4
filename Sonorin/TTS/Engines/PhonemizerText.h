#pragma once
// Text pieces the English phonemizers share: user-perceived characters, the key a word
// is looked up under in a lexicon, and a lexicon entry's tokens as one text.
#include <string>
#include <string_view>
#include <vector>

namespace sonorin {

// The text's user-perceived characters.
std::vector<std::string> graphemeClusters(std::string_view text);
// The word lower-cased, keeping only letters, decimal digits and apostrophes.
std::string lexiconKey(const std::string& word);
// The tokens one after the other.
std::string joinedTokens(const std::vector<std::string>& tokens);

}  // namespace sonorin
