#pragma once
// What can stand where a reader expects a file of its own: a FIFO (a read of it would
// wait for a writer for ever), a folder, a link to /dev/zero (endless), a sparse giant
// (gigabytes that take no disk), and texts whose parse costs far more than their bytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct HostileFile {
    std::string name;                                         // "FIFO", "folder", ...
    std::function<void(const std::filesystem::path&)> place;  // puts it at the path, replacing what is there
    // What a reader says of it after the file's path: "it is a folder"; for the sparse
    // giant, the start of its refusal ("it holds 8589934592 bytes, more than the ").
    std::string reason;
};

// A FIFO, a folder, a symbolic link to /dev/zero and a sparse file of `sparseBytes`
// (ftruncate: it takes no disk, and a reader that does not look at its size first reads
// gigabytes of zeros).
std::vector<HostileFile> hostileStandIns(std::uint64_t sparseBytes = std::uint64_t{8} << 30);

void makeFifo(const std::filesystem::path& path);
void makeSparseFile(const std::filesystem::path& path, std::uint64_t bytes);

// What `read` threw (its what()), or "no error".
std::string errorOf(const std::function<void()>& read);

// `depth` opening brackets and nothing else.
std::string nestedBrackets(std::size_t depth, char bracket = '[');
// A JSON array of `count` copies of `item`: "[{},{},{}]".
std::string manyItems(std::size_t count, std::string_view item = "{}");

}  // namespace testsupport
