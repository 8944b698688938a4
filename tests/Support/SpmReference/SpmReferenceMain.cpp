// Debian's SPM library as a program of its own, the reference the SPM
// tokenizer is checked and timed against. It links nothing of ours: the SPM library
// carries its own copy of the protobuf runtime (3.14) and exports it, and a process that
// also loads the system's libprotobuf-lite (3.21, which the model runtime links) binds
// the SPM library's generated code to the system's runtime, whose version check aborts
// the process before main. Kept in a process of its own, the reference meets only its
// own copy, however the programs that use it are linked.
//
//   spm_reference MODEL ids    each line of the standard input as its token
//                            ids, space-separated, one line per line
//   spm_reference MODEL time   the seconds encoding every line of the
//                            standard input took (the reading excluded)
//
// Exits 1, with a message on the standard error, when the model does not load or the
// arguments are wrong.
#include <sentencepiece_processor.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode != "ids" && mode != "time") {
        std::fprintf(stderr, "usage: spm_reference MODEL ids|time < lines\n");
        return 1;
    }
    sentencepiece::SentencePieceProcessor processor;
    if (const auto status = processor.Load(argv[1]); !status.ok()) {
        std::fprintf(stderr, "spm_reference: %s: %s\n", argv[1], status.ToString().c_str());
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(std::cin, line);) lines.push_back(std::move(line));
    std::vector<int> ids;
    if (mode == "time") {
        const auto start = std::chrono::steady_clock::now();
        std::size_t total = 0;
        for (const auto& line : lines) {
            processor.Encode(line, &ids).IgnoreError();
            total += ids.size();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.9f %zu\n", seconds, total);
        return 0;
    }
    std::string out;
    for (const auto& line : lines) {
        if (const auto status = processor.Encode(line, &ids); !status.ok()) {
            std::fprintf(stderr, "spm_reference: %s\n", status.ToString().c_str());
            return 1;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(ids[i]);
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
