#pragma once
// What the bounded-download tests of the hub clients share: a body that never ends, a
// hub that drips its answers on the manual clock, a listing of what a download left
// behind on disk, and a file in the cache that cannot be removed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A file that cannot be removed while it lives: its folder made read-only, or, for root
// (whom that does not stop), the file made immutable (where the file system has the flag).
class Unremovable {
public:
    explicit Unremovable(std::filesystem::path file) : file_(std::move(file)) {
        if (::geteuid() != 0) {
            namespace fs = std::filesystem;
            fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            madeReadOnly_ = true;
            error_ = EACCES;
            return;
        }
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            madeImmutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        error_ = EPERM;
    }
    ~Unremovable() {
        if (madeReadOnly_) std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_all);
        if (madeImmutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
    }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;
    bool holds() const { return madeReadOnly_ || madeImmutable_; }
    // The errno a removal meets.
    int error() const { return error_; }

private:
    std::filesystem::path file_;
    bool madeReadOnly_ = false;
    bool madeImmutable_ = false;
    int error_ = 0;
};

}  // namespace testsupport
