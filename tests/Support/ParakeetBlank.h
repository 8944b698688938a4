// The blank token of the default recogniser's vocabulary, as the substitute models use it.
#pragma once

namespace {

constexpr int B = 8192;

}  // namespace
