/*
 * Reads kernel text files through readRegularFile with a size cap and pulls values out of their
 * "key: value" lines. readText turns any read failure into empty text, which the parsers report as
 * nullopt. An unreadable file therefore yields nullopt, or the sysconf fallback for physical
 * memory, rather than an exception.
 */
#include "Platform/Core/HostInfo.h"

#include "Platform/Core/RegularFile.h"

#include <unistd.h>

#include <sstream>

namespace platform::host {

namespace {
// Strips spaces, tabs and line ends from both sides; a string made only of those gives "".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::string readText(const std::string& path) {
    // The kernel's files say their size is 0 and read as a regular file's; anything else
    // in their place is not waited on.
    try {
        // The cap is 4 << 20, that is 4 MiB. Any FileReadError gives "".
        return readRegularFile(path, {std::uint64_t{4} << 20, "a description of the machine"});
    } catch (const FileReadError&) {
        return {};
    }
}

std::optional<std::string> cpuinfoField(const std::string& cpuinfo, const std::string& key) {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trim(line.substr(0, colon)) != key) continue;
        std::string value = trim(line.substr(colon + 1));
        // An empty value does not end the search: a later line with the same key can still answer.
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> cpuModel(const std::string& cpuinfo) {
    for (const char* key : {"model name", "Hardware", "Processor"})
        if (auto value = cpuinfoField(cpuinfo, key)) return value;
    return std::nullopt;
}

std::optional<std::uint64_t> kilobyteField(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Matches the name followed directly by a colon, so "VmRSS" never matches a longer name
        // that starts with it.
        if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::uint64_t kb = 0;
        // "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616. A first matching line without a number
        // gives nullopt, with no further lines tried.
        if (fields >> kb) return kb * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> currentResidentMemoryBytes() {
    return kilobyteField(readText("/proc/self/status"), "VmRSS");
}

std::optional<std::uint64_t> peakResidentMemoryBytes() { return kilobyteField(readText("/proc/self/status"), "VmHWM"); }

std::optional<std::uint64_t> physicalMemoryBytes() {
    if (auto mem = kilobyteField(readText("/proc/meminfo"), "MemTotal")) return mem;
    // When /proc/meminfo yields no MemTotal, the page count times the page size is used, provided
    // both are positive.
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    return std::nullopt;
}

std::optional<std::string> dmiProductName() {
    std::string name = trim(readText("/sys/class/dmi/id/product_name"));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace platform::host
