#pragma once
// What the bounded-download tests of the hub clients share: a body that never ends and
// a listing of what a download left behind on disk.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/Support/HttpServer.h"

namespace testsupport {

inline constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

// A body that never ends: a terabyte, declared in its head or sent chunked without a
// length.
inline ServedResponse endlessBody(bool chunked) {
    ServedResponse r = ServedResponse::generatedBody(kEndless);
    r.chunked = chunked;
    return r;
}

// Every entry below a folder (hidden ones and links included), relative to it, sorted.
inline std::vector<std::string> entriesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(std::filesystem::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport
