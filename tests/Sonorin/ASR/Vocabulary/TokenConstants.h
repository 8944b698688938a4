// Values the vocabulary tests share.
#pragma once

#include <limits>
#include <string>

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
const std::string kB = "\xE2\x96\x81";  // ▁, the word-start mark of the token pieces

}  // namespace
