#pragma once
// Helpers of the toolkit foundation's tests: a fresh in-memory log per test, and a
// capture of what the process writes to a file descriptor (standard error or output).
#include <memory>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"

namespace sonorintest {

// Installs a new in-memory log sink as the process's sink and returns it.
std::shared_ptr<platform::MemoryLogSink> freshLog();

// Redirects a file descriptor into a temporary file while it lives.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    // Everything written so far.
    std::string text() const;

private:
    int fd_;
    int saved_;
    std::string path_;
};

}  // namespace sonorintest
