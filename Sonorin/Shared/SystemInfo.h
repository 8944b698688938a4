#pragma once
// Host description for the toolkit log, and the process's memory.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sonorin {

class AppLogger;

namespace SystemInfo {

// One line: "Linux <kernel release>, arch=<machine>, chip=<CPU model>, cores=<online>/<configured>,
// mem=<physical memory>, rosetta=false".
std::string summary();
// The first call in the process logs "Host environment: " + summary() at info level.
void logOnce(const AppLogger& logger);
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// A byte count in memory style: binary units, "512 bytes", "3 KB", "1.5 MB", "15.54 GB".
std::string formatMemory(std::uint64_t bytes);
// The CPU model named by a /proc/cpuinfo text ("model name", else "Hardware", else
// "Processor"); nullopt when none is there.
std::optional<std::string> cpuModel(const std::string& cpuinfo);

}  // namespace SystemInfo

// Remembers whether the host was described already.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    // True for the first call only.
    bool claimFirstLog();

private:
    SystemInfoReporter() = default;
    bool didLog_ = false;
    std::mutex mutex_;
};

}  // namespace sonorin
