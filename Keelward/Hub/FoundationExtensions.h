#pragma once
// General helpers the core module offers to its own code, the recogniser and the
// tokenizers: rounding, trimming, glob filtering, batching, de-duplication, paths and
// host facts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace keelward {

// value × 10^places rounded half away from zero, ÷ 10^places, all in float.
float rounded(float value, int places);

// Removes the last character (a grapheme cluster, compared by canonical equivalence)
// while it equals `character`, at most `upto` times.
std::string trimmingFromEnd(const std::string& text, const std::string& character, int upto);

// White space and newlines (the Unicode White_Space property) removed from both ends.
std::string trimmingWhitespaceAndNewlines(const std::string& text);

// The longest prefix ending at the last sentence end (". ! ? LF"), else at the last
// clause break (", ; : - –"), else before the last space, that encodes to at least
// `minTokenCount` ids; trimmed. nullopt when none is long enough.
std::optional<std::string> lastNaturalBoundary(const std::string& text, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode);

// Names matching the pattern by fnmatch with no flags ("*" crosses "/").
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

// Consecutive batches of `size` (at least 1), the last one shorter.
template <class T>
std::vector<std::vector<T>> batched(const std::vector<T>& items, std::size_t size) {
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < items.size(); i += size)
        out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
    return out;
}

// First occurrences in order.
template <class T>
std::vector<T> orderedSet(const std::vector<T>& items) {
    std::unordered_set<T> seen;
    std::vector<T> out;
    for (const auto& item : items)
        if (seen.insert(item).second) out.push_back(item);
    return out;
}

// "~" expanded; a relative path put under the current working folder.
std::string resolveAbsolutePath(const std::string& path);

namespace ProcessInfo {
// The kernel value of a dotted name ("kernel.ostype" reads /proc/sys/kernel/ostype) up to
// its first zero byte or line end; "" when there is none.
std::string stringFromSysctl(const std::string& name);
// Read once per process. On Linux from /proc/cpuinfo, sysconf and the DMI tables: the
// CPU model, physical cores, online processors, vendor, family and the machine's
// product name. A fact the machine does not give is "".
const std::string& processor();
const std::string& cores();
const std::string& threads();
const std::string& vendor();
const std::string& family();
const std::string& hwModel();
}  // namespace ProcessInfo

}  // namespace keelward
