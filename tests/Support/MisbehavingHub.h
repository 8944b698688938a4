#pragma once
// What the bounded-download tests of the hub clients share: a body that never ends, a
// hub that drips its answers on the manual clock, and a listing of what a download left
// behind on disk.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Core/Clock.h"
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

// A hub that sends one byte every `interval` of the manual clock: releases a byte of
// `drip`, waits until `server` has written it to a connection and the client has read
// it, then advances `clock` by `interval`, until `done()` holds or `limit` has passed on
// the clock. Then the drip opens, so that a transfer still running ends. Returns the
// clock's time that passed.
inline platform::Duration dripUntil(const HttpServer& server, Drip& drip, platform::ManualClock& clock,
                                    platform::Duration interval, platform::Duration limit,
                                    const std::function<bool()>& done) {
    const platform::MonotonicTime start = clock.now();
    for (std::size_t sent = 1; !done() && clock.now() - start < limit; ++sent) {
        drip.release();
        while (!drip.waitUntilSent(sent, std::chrono::milliseconds(20)) && !done()) {
        }
        while (!server.waitUntilClientsHaveRead(std::chrono::milliseconds(20)) && !done()) {
        }
        if (done()) break;
        clock.advance(interval);
    }
    drip.open();
    return clock.now() - start;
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
