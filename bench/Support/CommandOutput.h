#pragma once
// What the benchmarks need of other programs: the output of a shell command, for the
// baselines measured by scripts and tools in the same run.
#include <cstdio>
#include <string>

namespace benchsupport {

// The standard output of `command` run by the shell; empty when it cannot start.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace benchsupport
