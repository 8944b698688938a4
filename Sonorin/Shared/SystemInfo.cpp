/*
 * Builds a one-line description of the host from uname, the CPU text in /proc/cpuinfo, the
 * processor counts and the physical memory size. It logs that line at most once per process
 * through the shared SystemInfoReporter. Memory figures come from the host helpers.
 */
#include "Sonorin/Shared/SystemInfo.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/Internal.h"
#include "Platform/Core/HostInfo.h"
#include "Platform/Core/NumberFormat.h"

namespace sonorin {

namespace {
std::string readWhole(const char* path) { return platform::host::readText(path); }
}  // namespace

namespace SystemInfo {

std::optional<std::string> cpuModel(const std::string& cpuinfo) { return platform::host::cpuModel(cpuinfo); }

std::string formatMemory(std::uint64_t bytes) {
    // Below 1024 the exact count is shown, with the singular only for 1.
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Divides by 1024 until the value is under 1024 or the unit reaches PB. Decimals grow with the
    // unit: none for KB, one for MB, two for GB and above.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    std::string s = platform::format("%.*f", decimals, value);
    // Trailing zeros and a bare point are cut. For example, 2097152 bytes is 2.0 MB, printed as
    // "2.0" and shown as "2 MB"; 1572864 bytes gives "1.5 MB".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s + " " + units[unit];
}

std::string summary() {
    struct utsname u {};
    std::string release = "unknown", machine = "unknown";
    // When uname fails, release and machine stay "unknown". An absent memory size prints as "0
    // bytes".
    if (uname(&u) == 0) {
        release = u.release;
        machine = u.machine;
    }
    std::string chip = cpuModel(readWhole("/proc/cpuinfo")).value_or("UnknownChip");
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    const auto mem = platform::host::physicalMemoryBytes();
    return "Linux " + release + ", arch=" + machine + ", chip=" + chip + ", cores=" + std::to_string(online) + "/" +
           std::to_string(configured) + ", mem=" + formatMemory(mem.value_or(0)) + ", rosetta=false";
}

void logOnce(const AppLogger& logger) {
    // The claim is taken before the summary is built, so when callers run concurrently only one of
    // them formats and logs.
    if (!SystemInfoReporter::shared().claimFirstLog()) return;
    logger.info("Host environment: " + summary());
}

std::optional<std::uint64_t> currentResidentMemoryBytes() {
    return platform::host::currentResidentMemoryBytes();
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
    return platform::host::peakResidentMemoryBytes();
}

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

bool SystemInfoReporter::claimFirstLog() {
    std::lock_guard lock(mutex_);
    // Checked and set under the lock, so exactly one caller sees true.
    if (didLog_) return false;
    didLog_ = true;
    return true;
}

}  // namespace sonorin
