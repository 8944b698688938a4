/*
 * Checks runProcess, listProcesses, findProcesses and sendSignal against real child processes. For
 * runProcess the tests cover arguments passed word for word without a shell, standard output and
 * error captured with the exit status and terminating signal, large standard input that must not
 * deadlock, PATH lookup, and ProcessError messages for programs that cannot start. The Agent
 * helper spawns a renamed copy of cat that blocks reading a pipe the test holds, so lookup and
 * signalling can be checked against a child whose pid is known. Closing that pipe ends the child,
 * and the helper then reaps it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Core/Process.h"
#include "tests/Support/TempHome.h"

// Passed to posix_spawn in Agent so the child inherits this process's environment.
extern char** environ;

using namespace platform;
namespace fs = std::filesystem;

namespace {

TEST(Process, ArgumentsReachTheProgramUntouchedWithoutAShell) {
    testsupport::TempHome home;
    const fs::path marker = home.path() / "x";
    // If any layer handed the arguments to a shell, this command substitution would create the
    // marker file, which the checks below look for.
    const std::string injection = "$(touch " + marker.string() + ")";
    auto r = runProcess("/bin/echo", {"a b", "'c'", "\"d\"", injection, "*", "; rm -rf /"});
    EXPECT_TRUE(r.succeeded());
    // echo joins its arguments with single spaces and adds a newline, so the output matches only
    // if each argument arrived as one unaltered word; "a b", for example, stays one argument that
    // contains a space.
    EXPECT_EQ(r.standardOutput, "a b 'c' \"d\" " + injection + " * ; rm -rf /\n");
    EXPECT_FALSE(fs::exists(marker)) << "an argument was run by a shell";

    // Through sh -c, each argument stays one word.
    auto s = runProcess("/bin/sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "one two", "it's",
                                    injection});
    // The "sh" argument becomes $0, so "$@" starts at "one two"; the brackets show where each word
    // begins and ends.
    EXPECT_EQ(s.standardOutput, "[one two][it's][" + injection + "]");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    struct Case {
        const char* script;
        int exitStatus;
        int signal;
        const char* out;
        const char* err;
    };
    // The third case expects exitStatus 0 together with terminationSignal SIGTERM, so a death by
    // signal is kept apart from the exit status.
    const Case cases[] = {
        {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
        {"printf partial; exit 3", 3, 0, "partial", ""},
        {"echo bye >&2; kill -TERM $$", 0, SIGTERM, "", "bye\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = runProcess("/bin/sh", {"-c", c.script});
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(r.terminationSignal, c.signal);
        EXPECT_EQ(r.standardOutput, c.out);
        EXPECT_EQ(r.standardError, c.err);
        // succeeded() is expected to require both a zero exit status and no terminating signal.
        EXPECT_EQ(r.succeeded(), c.exitStatus == 0 && c.signal == 0);
    }
}

TEST(Process, StandardInputIsDeliveredAndLargeStreamsDoNotDeadlock) {
    std::string big;
    // About 3 MiB, far beyond a pipe's buffer: if the input were written in full before any output
    // was read, cat would block on its stdout while the parent blocked on its stdin.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
    auto r = runProcess("/bin/cat", {}, big);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), big.size());
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing megabytes of text.
    EXPECT_TRUE(r.standardOutput == big);

    // An explicitly empty input gives cat an immediate end of file.
    auto empty = runProcess("/bin/cat", {}, std::string());
    EXPECT_EQ(empty.standardOutput, "");
    // Without input the child reads an empty stream rather than our own.
    auto none = runProcess("/bin/cat", {});
    EXPECT_TRUE(none.succeeded());
    EXPECT_EQ(none.standardOutput, "");
}

TEST(Process, AChildThatIgnoresItsInputDoesNotKillUsWithSigpipe) {
    const std::string big(4 * 1024 * 1024, 'z');
    // The shell exits without reading, so writing 4 MiB to its stdin runs into a pipe with no
    // reader; runProcess must survive the SIGPIPE this raises.
    auto r = runProcess("/bin/sh", {"-c", "exit 0"}, big);
    EXPECT_TRUE(r.succeeded());
    sigset_t pending;
    sigpending(&pending);
    // sigpending lists signals raised while blocked and not yet taken, so a SIGPIPE blocked during
    // the write and never consumed would show up here.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
}

TEST(Process, ProgramsWithoutASlashAreLookedUpInPath) {
    // The name has no slash, so the lookup goes through the PATH of the test process.
    auto r = runProcess("echo", {"found"});
    EXPECT_EQ(r.standardOutput, "found\n");
}

TEST(Process, AMissingProgramIsAnError) {
    struct Case {
        const char* program;
        const char* message;
    };
    // An absolute path and a bare name searched in PATH must both throw ProcessError, with the
    // program as given followed by the system's error text.
    const Case cases[] = {
        {"/nonexistent/voxelle-tool", "Could not start /nonexistent/voxelle-tool: No such file or directory"},
        {"voxelle-no-such-program", "Could not start voxelle-no-such-program: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            runProcess(c.program, {"x"});
            // Reached only if runProcess returned instead of throwing.
            ADD_FAILURE() << c.program << " reported as started";
        } catch (const ProcessError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Process, ListsThisProcessWithItsCommandLine) {
    auto all = listProcesses();
    // listProcesses is expected to return its entries in ascending pid order.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    auto self = std::find_if(all.begin(), all.end(), [](auto& p) { return p.pid == getpid(); });
    ASSERT_NE(self, all.end());
    // The expected name is the filename of /proc/self/exe, the test binary itself.
    const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(self->name, exe);
    ASSERT_FALSE(self->commandLine.empty());
    // The first command-line entry is argv[0], which may be a relative or an absolute path, so
    // only its filename is compared.
    EXPECT_EQ(fs::path(self->commandLine.front()).filename().string(), exe);
}

// A child that blocks reading a pipe we hold open, under a name of our choosing.
struct Agent {
    // 0 means there is no child left to reap; reap sets it back to 0.
    pid_t pid = 0;
    // Write end of the child's stdin pipe, or -1 when there is none.
    int input = -1;

    explicit Agent(const fs::path& program) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of the child except for the dup2 copy on stdin, so the
        // child holds no write end and sees end of file once ours closes.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        // The child's stdout goes to /dev/null, so nothing it writes reaches the test output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        // posix_spawn does not search PATH, so program must be a full path; argv holds only that
        // path, which the lookup test later expects as the whole command line.
        const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The read end now lives only in the child, so the parent closes its copy and keeps the
        // write end.
        close(fds[0]);
        input = fds[1];
        if (rc != 0) throw std::runtime_error("spawn failed");
    }
    // The raw wait status once the child has ended.
    int reap() {
        int status = 0;
        // Retries only when a signal interrupts the wait; any other failure ends the loop with
        // status still 0.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Cleared so the destructor does not wait for the same child a second time.
        pid = 0;
        return status;
    }
    ~Agent() {
        if (input >= 0) close(input);
        if (pid > 0) reap();  // closing its input ends it
    }
};

TEST(Process, FindsAProcessByExecutableNameAndStopsItWithASignal) {
    testsupport::TempHome home;
    // The long name is past the 15 characters the Linux kernel keeps as a process's short name, so
    // the name check below needs more than that truncated field.
    for (const std::string name : {"vxagent", "vx-options-agent-long-name"}) {
        SCOPED_TRACE(name);
        const fs::path program = home.path() / name;
        // A copy of cat under the chosen name, so that name is the executable's own.
        fs::copy_file("/bin/cat", program);
        // Makes the copy executable by its owner.
        fs::permissions(program, fs::perms::owner_all);
        Agent agent(program);

        // A process caught in the middle of its exec shows no command line yet.
        auto found = findProcesses(name);
        // Polls up to 200 times at 10 ms intervals, about 2 s in all, while the single match still
        // has an empty command line.
        for (int i = 0; i < 200 && found.size() == 1 && found[0].commandLine.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = findProcesses(name);
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].pid, agent.pid);
        EXPECT_EQ(found[0].name, name);
        EXPECT_EQ(found[0].commandLine, (std::vector<std::string>{program.string()}));
        // A five-character prefix must not match; matching takes the whole name.
        EXPECT_TRUE(findProcesses(name.substr(0, 5)).empty()) << "a prefix matched";

        EXPECT_TRUE(sendSignal(agent.pid, SIGTERM));
        const int status = agent.reap();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        // Reaping first means no zombie entry is left behind, so the lookup finds nothing.
        EXPECT_TRUE(findProcesses(name).empty());
    }
}

TEST(Process, SignalsToGroupsOrEveryProcessAreRefused) {
    // Signal 0 only checks; kill(0 or -1, 0) would succeed, sendSignal must refuse it.
    EXPECT_FALSE(sendSignal(0, 0));
    EXPECT_FALSE(sendSignal(-1, 0));
    // A negative pid would address a process group, here the test's own.
    EXPECT_FALSE(sendSignal(-getpgrp(), 0));
    // A single positive pid, here the test process itself, is accepted.
    EXPECT_TRUE(sendSignal(getpid(), 0));
}

}  // namespace
