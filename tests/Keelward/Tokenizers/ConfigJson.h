// A configuration read from JSON text, for tables of small configurations.
#pragma once

#include <string>

#include "Keelward/Tokenizers/Config/Config.h"

namespace keelward {
namespace {

inline Config J(const std::string& json) { return Config::parse(json); }

}  // namespace
}  // namespace keelward
