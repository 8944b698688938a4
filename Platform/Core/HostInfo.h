#pragma once
// Facts about the machine and the process, read from /proc and the DMI tables in /sys.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::host {

// The whole text of a file such as /proc/cpuinfo ("" when it cannot be read).
std::string readText(const std::string& path);

// The value of the first "key : value" line of a /proc/cpuinfo text whose key is
// exactly `key` (both trimmed); nullopt when there is none or it is empty.
std::optional<std::string> cpuinfoField(const std::string& cpuinfo, const std::string& key);
// The CPU model named by a /proc/cpuinfo text ("model name", else "Hardware", else
// "Processor"); nullopt when none is there.
std::optional<std::string> cpuModel(const std::string& cpuinfo);
// The byte count of a "Name:   123 kB" line of /proc/self/status or /proc/meminfo.
std::optional<std::uint64_t> kilobyteField(const std::string& text, const std::string& name);

std::optional<std::uint64_t> currentResidentMemoryBytes();  // VmRSS
std::optional<std::uint64_t> peakResidentMemoryBytes();     // VmHWM
std::optional<std::uint64_t> physicalMemoryBytes();         // MemTotal, else sysconf
// /sys/class/dmi/id/product_name, trimmed; nullopt when absent or empty.
std::optional<std::string> dmiProductName();

}  // namespace platform::host
