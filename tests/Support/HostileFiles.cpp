#include "tests/Support/HostileFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Errors are swallowed here: a missing path or an existing parent is normal, and a real failure
// shows up in the call that follows.
void clear(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path.parent_path(), ec);
}

}  // namespace

void makeFifo(const fs::path& path) {
    clear(path);
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
}

void makeSparseFile(const fs::path& path, std::uint64_t bytes) {
    clear(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const int result = ::ftruncate(fd, static_cast<off_t>(bytes));
    // errno is copied before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw std::system_error(error, std::generic_category(), "ftruncate " + path.string());
}

std::vector<HostileFile> hostileStandIns(std::uint64_t sparseBytes) {
    return {
        {"FIFO", [](const fs::path& p) { makeFifo(p); }, "it is not a regular file"},
        {"folder",
         [](const fs::path& p) {
             clear(p);
             fs::create_directories(p);
         },
         "it is a folder"},
        {"link to /dev/zero",
         [](const fs::path& p) {
             clear(p);
             fs::create_symlink("/dev/zero", p);
         },
         "it is not a regular file"},
        {"sparse file of " + std::to_string(sparseBytes) + " bytes",
         [sparseBytes](const fs::path& p) { makeSparseFile(p, sparseBytes); },
         "it holds " + std::to_string(sparseBytes) + " bytes, more than the "},
    };
}

std::string errorOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::string nestedBrackets(std::size_t depth, char bracket) { return std::string(depth, bracket); }

std::string manyItems(std::size_t count, std::string_view item) {
    std::string text;
    // Reserves two brackets plus each item with a comma, one comma more than needed. For count 3
    // of "{}" that is 2 + 3*3 = 11 bytes for the 10-byte "[{},{},{}]".
    text.reserve(2 + count * (item.size() + 1));
    text += '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += item;
    }
    text += ']';
    return text;
}

}  // namespace testsupport
