/*
 * Implements the text and host helpers. Trimming works on grapheme clusters through ICU and
 * compares them after NFD normalization. lastNaturalBoundary builds on the whitespace trimmer and
 * a caller's token encoder to cut text at its latest sentence or clause mark. Host facts come from
 * /proc and sysconf. /proc/cpuinfo is read once, and the six CPU and model values are computed on
 * first use and kept for the life of the process.
 */
#include "Keelward/Hub/FoundationExtensions.h"

#include <fnmatch.h>
#include <unistd.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "Platform/Core/HostInfo.h"
#include "Platform/Core/Paths.h"
#include "Platform/Text/Trimming.h"

namespace keelward {

float rounded(float value, int places) {
    const float p = std::pow(10.0f, static_cast<float>(places));
    // With places 2, 3.14159 × 100 = 314.159 rounds to 314, then 3.14. Negative places round to
    // tens, hundreds and so on.
    return std::round(value * p) / p;
}

namespace {

// Byte offset where the last grapheme cluster of `text` starts.
std::size_t lastGraphemeStart(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // If the iterator cannot be made, the last byte is taken as the start of the last cluster.
    if (U_FAILURE(status)) return text.size() - 1;
    it->setText(u);
    // preceding(length) gives the UTF-16 index where the last cluster starts. Converting the
    // prefix back to UTF-8 turns that into a byte offset, so "e" plus a combining accent counts as
    // one cluster.
    const int32_t start = it->preceding(u.length());
    std::string prefix;
    u.tempSubString(0, start).toUTF8String(prefix);
    return prefix.size();
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return a == b;
    const icu::UnicodeString na = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString nb = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
    // NFD makes a precomposed "é" equal to "e" followed by U+0301; when ICU fails, plain byte
    // equality is used.
    return U_SUCCESS(status) ? na == nb : a == b;
}

}  // namespace

std::string trimmingFromEnd(const std::string& text, const std::string& character, int upto) {
    std::string out = text;
    // Removes at most upto trailing clusters and stops at the first one that differs: "Hi!!!" with
    // "!" and upto 2 gives "Hi!". An upto of 0 or less returns the text unchanged.
    for (int i = 0; i < upto && !out.empty(); ++i) {
        const std::size_t start = lastGraphemeStart(out);
        if (!canonicallyEqual(out.substr(start), character)) break;
        out.erase(start);
    }
    return out;
}

std::string trimmingWhitespaceAndNewlines(const std::string& text) {
    // u_isUWhiteSpace tests the Unicode White_Space property, so newlines and no-break spaces
    // count as whitespace.
    return std::string(platform::text::trimmed(text, [](UChar32 c) { return u_isUWhiteSpace(c); }));
}

std::optional<std::string> lastNaturalBoundary(const std::string& text, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode) {
    // Sentence ends are tried before clause marks; within a set, the mark that occurs latest in
    // the text wins.
    const std::vector<std::vector<std::string>> sets = {{".", "!", "?", "\n"}, {",", ";", ":", "-", "\u2013"}};
    auto longEnough = [&](const std::string& candidate) {
        return static_cast<int>(encode(candidate).size()) >= minTokenCount;
    };
    for (const auto& set : sets) {
        if (text.empty()) break;
        std::size_t best = std::string::npos;
        std::size_t bestLength = 0;
        for (const auto& mark : set) {
            const std::size_t at = text.rfind(mark);
            if (at != std::string::npos && (best == std::string::npos || at > best)) {
                best = at;
                bestLength = mark.size();
            }
        }
        if (best == std::string::npos) continue;
        // The candidate keeps the mark itself. For "Yes. No, maybe" the first set gives "Yes."; if
        // that encodes to fewer than minTokenCount tokens, the second set gives "Yes. No,".
        const std::string candidate = trimmingWhitespaceAndNewlines(text.substr(0, best + bestLength));
        if (longEnough(candidate)) return candidate;
    }
    // As a last resort, everything before the final space, without the space.
    if (const std::size_t space = text.rfind(' '); space != std::string::npos) {
        const std::string candidate = trimmingWhitespaceAndNewlines(text.substr(0, space));
        if (longEnough(candidate)) return candidate;
    }
    // nullopt when no mark or space yields a long enough prefix, which includes empty text.
    return std::nullopt;
}

std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (fnmatch(glob.c_str(), name.c_str(), 0) == 0) out.push_back(name);
    return out;
}

std::string resolveAbsolutePath(const std::string& path) {
    std::string expanded = path;
    // A leading "~" is replaced by the home folder, so "~/models" becomes the home path followed
    // by "/models".
    if (!expanded.empty() && expanded.front() == '~') expanded = platform::paths::home().string() + expanded.substr(1);
    if (!expanded.empty() && expanded.front() == '/') return expanded;
    std::error_code ec;
    // Relative paths are joined to the current folder. If that folder cannot be read, current_path
    // returns an empty path through ec and the result stays relative.
    return (std::filesystem::current_path(ec) / expanded).string();
}

namespace ProcessInfo {

std::string stringFromSysctl(const std::string& name) {
    std::string path = "/proc/sys/" + name;
    // "kernel.hostname" becomes /proc/sys/kernel/hostname; only dots after the prefix are turned
    // into slashes.
    for (std::size_t i = std::string("/proc/sys/").size(); i < path.size(); ++i)
        if (path[i] == '.') path[i] = '/';
    // An empty name, or one containing "..", reads nothing and gives an empty string.
    if (name.empty() || name.find("..") != std::string::npos) return {};
    std::string value = platform::host::readText(path);
    // The value is cut at the first NUL or newline, which drops the trailing newline of /proc
    // files.
    if (const auto end = value.find_first_of(std::string("\0\n", 2)); end != std::string::npos) value.erase(end);
    return value;
}

namespace {
const std::string& cpuinfo() {
    // Read once; a function-local static is initialised only once, even under concurrent first
    // calls.
    static const std::string text = platform::host::readText("/proc/cpuinfo");
    return text;
}
std::string physicalCores() {
    std::istringstream in(cpuinfo());
    std::string line, physical;
    std::set<std::pair<std::string, std::string>> cores;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmingWhitespaceAndNewlines(line.substr(0, colon));
        const std::string value = trimmingWhitespaceAndNewlines(line.substr(colon + 1));
        if (key == "physical id") physical = value;
        // Each core id pairs with the latest physical id above it. Two sockets of four cores with
        // ids 0 to 3 give eight distinct pairs.
        if (key == "core id") cores.emplace(physical, value);
    }
    if (!cores.empty()) return std::to_string(cores.size());
    // Without core id lines, the online processor count stands in.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? std::to_string(online) : "";
}
}  // namespace

const std::string& processor() {
    static const std::string value = platform::host::cpuModel(cpuinfo()).value_or("");
    return value;
}
const std::string& cores() {
    static const std::string value = physicalCores();
    return value;
}
const std::string& threads() {
    // Unlike activeProcessorCount, this is fixed at the first call.
    static const std::string value = [] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? std::to_string(online) : std::string();
    }();
    return value;
}
const std::string& vendor() {
    // x86 lists vendor_id and ARM lists CPU implementer. Both are looked up, and the first one
    // found wins.
    static const std::string value = platform::host::cpuinfoField(cpuinfo(), "vendor_id")
                                         .value_or(platform::host::cpuinfoField(cpuinfo(), "CPU implementer").value_or(""));
    return value;
}
const std::string& family() {
    // The same fallback applies: cpu family, then CPU architecture, else an empty string.
    static const std::string value = platform::host::cpuinfoField(cpuinfo(), "cpu family")
                                         .value_or(platform::host::cpuinfoField(cpuinfo(), "CPU architecture").value_or(""));
    return value;
}
const std::string& hwModel() {
    // Empty when no DMI product name is available.
    static const std::string value = platform::host::dmiProductName().value_or("");
    return value;
}

}  // namespace ProcessInfo

}  // namespace keelward
