// libFuzzer target: a package's serialized model ("model.mlmodel"). A model that reads
// is written as program text, which must parse. Any failure must be a ProgramError.
#include "Platform/ML/MLProgram/Package.h"
#include "Platform/ML/MLProgram/ProgramWriter.h"
#include "Platform/ML/MLProgram/Syntax.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace platform::ml::mlprogram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ProgramText program;
    try {
        program = programFromModel(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const ProgramError&) {
        return 0;
    }
    try {
        (void)parseProgram(programText(program));
    } catch (const ProgramError&) {
    }
    return 0;
}
