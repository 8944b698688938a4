#pragma once
// Reading files whose content is not ours to trust. A FIFO, a device, a socket or a
// folder standing where a file is read is refused without waiting on it (the open never
// blocks), and a file is read into memory only when its size fits the bound its caller
// gives for what such a file holds; a file that grows while it is read stops at the bound.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Why a file was not read: a file system error whose what() is the file's path, ": " and
// the reason ("it is not a regular file", "it holds 9 bytes, more than the 8 a token may
// hold", ...), and whose code() is the system's (ENOENT, EISDIR, EINVAL for another kind
// of file, EFBIG past the bound, or the failed call's).
class FileReadError : public std::system_error {
public:
    enum class Kind {
        missing,     // nothing at the path (or a dangling link)
        notRegular,  // a folder, a FIFO, a device or a socket
        tooLarge,    // more bytes than the bound
        unreadable,  // open or read failed for another reason (`code` holds it)
    };
    FileReadError(Kind kind, std::filesystem::path file, std::string reason, std::error_code code = {},
                  std::uint64_t size = 0);

    const char* what() const noexcept override { return what_.c_str(); }
    Kind kind() const { return kind_; }
    const std::filesystem::path& file() const { return file_; }
    // The reason alone, a phrase that follows the file's name: "it is a folder".
    const std::string& reason() const { return reason_; }
    // The bytes found (tooLarge): at least that many.
    std::uint64_t size() const { return size_; }
    // Whether the open failed, rather than a read (unreadable).
    bool inOpen() const { return inOpen_; }

private:
    Kind kind_;
    std::filesystem::path file_;
    std::string reason_;
    std::string what_;
    std::uint64_t size_;
    bool inOpen_;
};

// The most a kind of file may hold, with the words that name the kind in a refusal:
// {4096, "a token"} refuses a larger file with "it holds N bytes, more than the 4096 a
// token may hold".
struct FileBound {
    std::uint64_t maxBytes = 0;
    std::string_view holder;
};

// A regular file open for reading (close-on-exec, blocking reads). Move-only.
class RegularFile {
public:
    // Opens without waiting on what is there and refuses anything but a regular file
    // (links are followed: a link to a device is a device). Throws FileReadError.
    static RegularFile open(const std::filesystem::path& file);
    // As open(), except that nothing at the path gives an empty file object (isOpen()
    // false); every other failure throws.
    static RegularFile openIfPresent(const std::filesystem::path& file);

    RegularFile() = default;
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Its size when it was opened.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }
    // Hands the descriptor over to the caller, who closes it.
    int release();

    // The rest of the file (from where it stands); refused (FileReadError tooLarge) before
    // anything is read when that is past the bound, and as soon as the bytes read pass it.
    std::string readAll(const FileBound& bound);
    // Up to `capacity` bytes into `buffer`, retrying interrupted reads; 0 at the end.
    // Throws FileReadError unreadable.
    std::size_t readSome(char* buffer, std::size_t capacity);
    // Throws FileReadError tooLarge when the file's size is past the bound.
    void requireWithin(const FileBound& bound) const;

private:
    RegularFile(int fd, std::uint64_t size, std::filesystem::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
};

// The whole of a regular file within `bound` (RegularFile::open, then readAll).
std::string readRegularFile(const std::filesystem::path& file, const FileBound& bound);

// The reason of a refusal for size: "it holds 9 bytes, more than the 8 a token may hold".
std::string tooLargeReason(std::uint64_t size, const FileBound& bound);

// Opens `file` for writing with `flags` (O_WRONLY or O_RDWR, with O_TRUNC or O_APPEND as
// wanted), creating it with `mode` (less the umask) when nothing is at its name. What is
// there already is opened without waiting on it and kept only when it is a regular file:
// a symbolic link at the name is refused (ELOOP), a folder (EISDIR), a FIFO, a device or
// a socket (ENXIO), and none of them is truncated. Returns the descriptor (close-on-exec,
// blocking writes) or -1 with errno set.
int openRegularFileForWriting(const std::filesystem::path& file, int flags, unsigned mode = 0644);

// What a refusal of openRegularFileForWriting with `error` says after the file's name:
// "it is not a regular file", "it is a folder", "it is a symbolic link", or the system's
// words for another failure.
std::string writeRefusalReason(int error);

}  // namespace platform
