/*
 * Lowers this process's soft file-size limit for the object's lifetime. The constructor ignores
 * SIGXFSZ, then lowers RLIMIT_FSIZE, and saves both old settings for the destructor to put back.
 */
#include "tests/Support/FileSizeLimit.h"

#include <stdexcept>

namespace testsupport {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGXFSZ, &ignore, &savedAction_) != 0 || ::getrlimit(RLIMIT_FSIZE, &saved_) != 0)
        throw std::runtime_error("cannot limit the size of files");
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    // On failure the signal action is put back, since no destructor runs after a throwing
    // constructor.
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        ::sigaction(SIGXFSZ, &savedAction_, nullptr);
        throw std::runtime_error("cannot limit the size of files");
    }
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
}

}  // namespace testsupport
