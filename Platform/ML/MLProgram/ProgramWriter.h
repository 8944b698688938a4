#pragma once
// Writes a program as "model.mil" text that the parser reads back to the same program:
// every type spelled as a tensor (scalars as rank 0), floats in hexadecimal (exact),
// op arguments, attributes and nested blocks as the grammar has them. Lists of scalars
// are written as values; values of tuple and dict types in attributes, which no op
// reads, are left out.
#include "Platform/ML/MLProgram/Syntax.h"

#include <string>

namespace platform::ml::mlprogram {

// Throws ProgramError(invalidProgram) for a name the text cannot spell.
std::string programText(const ProgramText& program);

}  // namespace platform::ml::mlprogram
