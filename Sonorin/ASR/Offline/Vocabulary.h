#pragma once
// Token id -> token piece text of a transducer model set. Pieces mark the start of a
// word with U+2581 (lower one eighth block).
#include <string>
#include <unordered_map>

namespace sonorin {

using Vocabulary = std::unordered_map<int, std::string>;

}  // namespace sonorin
