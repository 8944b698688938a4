/*
 * Sends every test's logging to memory and captures what the process writes to a file descriptor.
 * A global environment installs an in-memory sink before any test runs, and freshLog swaps in a
 * new one per test. FdCapture points the descriptor at a temporary file until it is destroyed.
 */
#include "tests/Sonorin/Shared/SharedTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace sonorintest {

namespace {
// Every test of the binary logs into memory, never into the user's state folder.
class MemoryLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { platform::setLogSink(std::make_shared<platform::MemoryLogSink>()); }
};
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MemoryLogEnvironment);
}  // namespace

std::shared_ptr<platform::MemoryLogSink> freshLog() {
    auto sink = std::make_shared<platform::MemoryLogSink>();
    platform::setLogSink(sink);
    return sink;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sonorin-capture-XXXXXX").string();
    int tmp = mkstemp(pattern.data());
    if (tmp < 0) throw std::runtime_error("cannot create a capture file");
    path_ = pattern;
    // Flushes stdio so that text buffered before the swap is not written into the capture.
    std::fflush(nullptr);
    saved_ = dup(fd_);
    // The duplicate kept in saved_ restores the descriptor later. tmp can be closed because fd_
    // now refers to the file.
    dup2(tmp, fd_);
    close(tmp);
}

FdCapture::~FdCapture() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    std::remove(path_.c_str());
}

std::string FdCapture::text() const {
    // Flushes first, so buffered stdio writes reach the file before it is read.
    std::fflush(nullptr);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace sonorintest
