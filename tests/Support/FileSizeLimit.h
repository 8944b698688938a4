#pragma once
// A disk that takes no more: while a FileSizeLimit lives, the kernel refuses every write
// of this process that would put a byte of a file past `bytes` (the soft RLIMIT_FSIZE,
// with SIGXFSZ ignored). write() then fails (EFBIG) as it fails on a full volume
// (ENOSPC), on every thread and for every file, mounts or privileges aside. Reading, and
// creating empty files, still work.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace testsupport {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes = 0);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    struct sigaction savedAction_{};
};

}  // namespace testsupport
