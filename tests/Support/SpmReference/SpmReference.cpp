/*
 * Runs the spm_reference program as a child process and parses what it prints. referenceOutput
 * writes the lines to its standard input, one per line, and turns a failed run into
 * std::runtime_error carrying the signal or exit status and the program's standard error.
 * spmReferenceIds splits the "ids" output into one list per line and checks the count.
 * spmReferenceSeconds reads the leading number of the "time" output.
 */
#include "tests/Support/SpmReference/SpmReference.h"

#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Platform/Core/Process.h"

namespace testsupport {

namespace {

// The reference program's standard output for `lines` in `mode`.
std::string referenceOutput(const std::filesystem::path& model, const std::vector<std::string>& lines, const char* mode) {
    std::string input;
    for (const auto& line : lines) {
        // A break inside a line would become two lines of output and shift every later list of
        // ids, so such a line is refused before the program runs.
        if (line.find('\n') != std::string::npos) throw std::invalid_argument("a reference line holds a line break");
        input += line;
        input += '\n';
    }
    const platform::ProcessResult result = platform::runProcess(VX_SPM_REFERENCE, {model.string(), mode}, input);
    if (!result.succeeded()) {
        const std::string how = result.terminationSignal ? std::string("ended by signal ") + ::strsignal(result.terminationSignal)
                                                         : "exited with status " + std::to_string(result.exitStatus);
        throw std::runtime_error("spm_reference " + how + ": " + result.standardError);
    }
    return result.standardOutput;
}

}  // namespace

std::vector<std::vector<int>> spmReferenceIds(const std::filesystem::path& model, const std::vector<std::string>& lines) {
    std::istringstream out(referenceOutput(model, lines, "ids"));
    std::vector<std::vector<int>> ids;
    for (std::string line; std::getline(out, line);) {
        std::istringstream fields(line);
        // The list is added before its fields are read, so an output line that is empty still
        // counts as an empty list and keeps its place.
        ids.emplace_back();
        for (int id; fields >> id;) ids.back().push_back(id);
    }
    // Fewer lines of output than lines given (a program that stopped early) or more lines are
    // reported here rather than handed back misaligned.
    if (ids.size() != lines.size())
        throw std::runtime_error("spm_reference gave " + std::to_string(ids.size()) + " lines of ids for " +
                                 std::to_string(lines.size()));
    return ids;
}

double spmReferenceSeconds(const std::filesystem::path& model, const std::vector<std::string>& lines) {
    std::istringstream out(referenceOutput(model, lines, "time"));
    double seconds = -1;
    // The time mode prints "seconds total"; only the seconds are read, and a missing or negative
    // value throws.
    if (!(out >> seconds) || seconds < 0) throw std::runtime_error("spm_reference gave no time");
    return seconds;
}

}  // namespace testsupport
