#pragma once
// The SHA-256 of a file's bytes, for checking a download against the digest its source
// lists.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

// The file could not be opened, or not read to its end (a digest of part of a file
// would pass for the whole file's); `code` holds the system's reason. Something other than
// a regular file in the file's place (a FIFO, a folder, a device) is refused unread, at the
// read stage, with `detail` naming the file and saying what is there.
class FileDigestError : public std::system_error {
public:
    enum class Stage { open, read };
    FileDigestError(Stage stage, std::error_code code, std::string detail = {})
        : std::system_error(code, stage == Stage::open ? "cannot open" : "cannot read"), stage_(stage), detail_(std::move(detail)) {}
    Stage stage() const { return stage_; }
    const std::string& detail() const { return detail_; }

private:
    Stage stage_;
    std::string detail_;
};

// Lower-case hex.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace platform
