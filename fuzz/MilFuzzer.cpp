// libFuzzer target: the text of "model.mil". Every input is parsed; a program that parses
// is written back as text, which must read again to the same text, and each of its
// functions is loaded (op checks, constants, plans). It is parsed again within tight
// bounds on what a program may hold, which must refuse it or read the same program. Any
// failure must be a ProgramError: anything else (a crash, a sanitizer report, another
// exception) is a finding.
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/MLProgram/ProgramWriter.h"
#include "Platform/ML/MLProgram/Syntax.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace platform::ml::mlprogram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ProgramText program;
    try {
        program = parseProgram(std::string(text));
    } catch (const ProgramError&) {
        return 0;
    }
    try {
        const std::string once = programText(program);
        if (programText(parseProgram(once)) != once) __builtin_trap();
        SyntaxBounds tight;
        tight.statements = tight.declaredValues = tight.literals = tight.namedArguments = tight.literalElements = 8;
        tight.rank = 2;
        tight.bytes = std::size_t{4} << 10;
        if (programText(parseProgram(std::string(text), tight)) != once) __builtin_trap();
    } catch (const ProgramError&) {
    }
    for (const auto& f : program.functions) {
        try {
            (void)Program::fromSyntax(program, "/nonexistent/fuzz-model", std::string(f.name));
        } catch (const ProgramError&) {
        }
    }
    return 0;
}
