#pragma once
// The SHA-256 of a file's bytes, for checking a download against the digest its source
// lists.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

// The file could not be opened, or not read to its end (a digest of part of a file
// would pass for the whole file's); `code` holds the system's reason.
class FileDigestError : public std::system_error {
public:
    enum class Stage { open, read };
    FileDigestError(Stage stage, std::error_code code) : std::system_error(code, stage == Stage::open ? "cannot open" : "cannot read"), stage_(stage) {}
    Stage stage() const { return stage_; }

private:
    Stage stage_;
};

// Lower-case hex.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace platform
