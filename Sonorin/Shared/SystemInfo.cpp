#include "Sonorin/Shared/SystemInfo.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/Internal.h"
#include "Platform/Core/NumberFormat.h"

namespace sonorin {

namespace {

std::string readWhole(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The kB value of a "Name:   123 kB" line of /proc/self/status or /proc/meminfo.
std::optional<std::uint64_t> kilobyteField(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::uint64_t kb = 0;
        if (fields >> kb) return kb * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

namespace SystemInfo {

std::optional<std::string> cpuModel(const std::string& cpuinfo) {
    for (const char* key : {"model name", "Hardware", "Processor"}) {
        std::istringstream in(cpuinfo);
        std::string line;
        while (std::getline(in, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            if (trim(line.substr(0, colon)) != key) continue;
            std::string value = trim(line.substr(colon + 1));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::string formatMemory(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    std::string s = platform::format("%.*f", decimals, value);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s + " " + units[unit];
}

std::string summary() {
    struct utsname u {};
    std::string release = "unknown", machine = "unknown";
    if (uname(&u) == 0) {
        release = u.release;
        machine = u.machine;
    }
    std::string chip = cpuModel(readWhole("/proc/cpuinfo")).value_or("UnknownChip");
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    auto mem = kilobyteField(readWhole("/proc/meminfo"), "MemTotal");
    if (!mem) {
        long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && pageSize > 0) mem = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    return "Linux " + release + ", arch=" + machine + ", chip=" + chip + ", cores=" + std::to_string(online) + "/" +
           std::to_string(configured) + ", mem=" + formatMemory(mem.value_or(0)) + ", rosetta=false";
}

void logOnce(const AppLogger& logger) {
    if (!SystemInfoReporter::shared().claimFirstLog()) return;
    logger.info("Host environment: " + summary());
}

std::optional<std::uint64_t> currentResidentMemoryBytes() {
    return kilobyteField(readWhole("/proc/self/status"), "VmRSS");
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
    return kilobyteField(readWhole("/proc/self/status"), "VmHWM");
}

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

bool SystemInfoReporter::claimFirstLog() {
    std::lock_guard lock(mutex_);
    if (didLog_) return false;
    didLog_ = true;
    return true;
}

}  // namespace sonorin
