#pragma once
// Other processes: running a program to completion, finding running processes by name
// and signalling them.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A program that could not be started, or a failure of the plumbing around it.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessResult {
    // The exit code when the program exited; 0 when a signal ended it.
    int exitStatus = 0;
    // The signal that ended the program; 0 when it exited.
    int terminationSignal = 0;
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return exitStatus == 0 && terminationSignal == 0; }
};

// Runs `program` with `arguments` and waits for it to end. No shell is involved: each
// argument reaches the program as it stands, spaces, quotes and `$(...)` included.
// A `program` containing a slash is a path; otherwise it is looked up in PATH.
// The child inherits the environment; its standard input is `standardInput` when
// given, else empty (/dev/null); its standard output and error are captured whole.
// Throws ProcessError when the program cannot be started (missing, not executable).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::optional<std::string>& standardInput = std::nullopt);

struct ProcessInfo {
    int pid = 0;
    // The executable's file name (from /proc/<pid>/exe, else the command line's first
    // word, else the kernel's short name).
    std::string name;
    // The arguments the process was started with, argv[0] first; empty for kernel
    // threads and processes that have ended.
    std::vector<std::string> commandLine;
};

// Every process visible in /proc, in ascending pid order.
std::vector<ProcessInfo> listProcesses();
// The processes whose executable is named `name`: the file name of the executable or
// of the command line's first word, or the kernel's short name (which keeps only the
// first 15 bytes, so it is used only for names that fit).
std::vector<ProcessInfo> findProcesses(const std::string& name);

// Sends `signal` to the process `pid`. False when it could not be delivered (no such
// process, not permitted). A pid of 0 or below is refused (false): kill() would read it
// as a process group or as every process.
bool sendSignal(int pid, int signal);

}  // namespace platform
