#pragma once
// Only the newest instance keeps running: at launch every EARLIER instance of the same
// executable under the same user is asked to quit (SIGTERM), given 2 s in 100 ms polls,
// then killed. Each is held by a pidfd from the moment it is found, so a pid that an
// ended instance leaves behind and another process reuses is never signalled.
//
// Also the launch location rule (no Linux permission depends on where the program
// lives, so nothing is ever relocated) and the relaunch: a detached child that waits for
// a process to end and then runs a program with its arguments, as arguments.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Clock;
}

namespace voxelle {

class SingleInstanceGuard {
public:
    // Who "this instance" is. current() reads the running process.
    struct Self {
        std::filesystem::path executable;  // the resolved /proc/<pid>/exe
        int pid = 0;
        std::uint64_t startTicks = 0;      // /proc/<pid>/stat start time
        uid_t uid = 0;
        std::string version = "?";
        std::string build = "?";

        static Self current();
    };

    // A running process of the same executable and user, and when it started.
    struct Instance {
        int pid = 0;
        std::uint64_t startTicks = 0;
        std::filesystem::path executable;
    };

    struct Outcome {
        std::vector<int> terminated;  // asked to quit, in order
        std::vector<int> killed;      // still running after 2 s, killed
    };

    static constexpr double pollSeconds = 0.1;
    static constexpr double graceSeconds = 2.0;

    // Every other running instance of `self` that started before it (the same start
    // tick: the lower pid is the earlier), in pid order.
    static std::vector<Instance> earlierInstances(const Self& self);
    // Logs the launch line, then terminates the earlier instances as described above,
    // waiting on `clock`. Never throws.
    static Outcome takeOver(const Self& self, platform::Clock& clock);

    // Reads a process's start time from /proc/<pid>/stat; 0 when it cannot be read.
    static std::uint64_t startTicks(int pid);
};

struct AppRelocator {
    // The two accepted install locations of the other platform, tested as plain,
    // case-sensitive prefixes: "/Applications/" and <home> + "/Applications/".
    static bool isInAcceptedLocation(std::string_view path, std::string_view home);
    // No permission on Linux depends on the program's location: always false.
    static bool needsRelocation() { return false; }

    // Starts a detached process that waits until `pid` has ended, then runs `program`
    // with argv[0] `argv0` and `arguments`, each passed as an argument (no shell text
    // is built). Throws platform::ProcessError when the waiter cannot be started.
    static void relaunchAfter(int pid, const std::filesystem::path& program, const std::string& argv0,
                              const std::vector<std::string>& arguments);
    // The same for this process: the same executable, with the arguments it was started
    // with; with `setupStep`, the setup window reopens at that step (the raw value of the
    // step), whatever an earlier relaunch asked. The caller then ends this process.
    static void relaunchSelf(std::optional<int> setupStep = std::nullopt);

    // The program's own option that opens the setup window at a step at launch.
    static constexpr std::string_view setupStepOption = "--setup-step=";
    // `arguments` without any earlier setup-step option, and with `setupStep`'s at the end.
    static std::vector<std::string> withSetupStep(std::vector<std::string> arguments, std::optional<int> setupStep);
    // The step the last setup-step option of the command line names; none without one or
    // for one that is no whole number.
    static std::optional<int> setupStepOf(const std::vector<std::string>& arguments);
};

// Launch location: on Linux the gate returns at once.
struct LaunchLocationGate {
    static void enforce() {}
};

}  // namespace voxelle
