/*
 * Reads regular files within a size bound, and opens files for writing while refusing links and
 * anything that is not a regular file. openIfPresent opens read-only without waiting, checks the
 * open descriptor with fstat, switches it back to blocking and records the size. open turns
 * absence into an error, and readAll checks the bytes left against a FileBound before reading and
 * again while reading. Read-side refusals are thrown as FileReadError, whose system code comes
 * from codeOf. openRegularFileForWriting reports through errno instead, and writeRefusalReason
 * turns those errno values into text.
 */
#include "Platform/Core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code systemError(int error) { return std::error_code(error, std::generic_category()); }

// The system's code for a refusal that no call failed with.
std::error_code codeOf(FileReadError::Kind kind, std::error_code code) {
    // A code that was passed in wins. tooLarge refusals pass {} and so get EFBIG, and an
    // unreadable one with no code gets EIO.
    if (code) return code;
    switch (kind) {
        case FileReadError::Kind::missing: return systemError(ENOENT);
        case FileReadError::Kind::notRegular: return systemError(EINVAL);
        case FileReadError::Kind::tooLarge: return systemError(EFBIG);
        case FileReadError::Kind::unreadable: break;
    }
    return systemError(EIO);
}

}  // namespace

// what_ reads "<path>: <reason>". inOpen_ tests whether reason begins with "cannot open", so
// "cannot open it: Permission denied" sets it.
FileReadError::FileReadError(Kind kind, fs::path file, std::string reason, std::error_code code, std::uint64_t size)
    : std::system_error(codeOf(kind, code)),
      kind_(kind),
      file_(std::move(file)),
      reason_(std::move(reason)),
      what_(file_.string() + ": " + reason_),
      size_(size),
      inOpen_(reason_.rfind("cannot open", 0) == 0) {}

// For example, size 5000, maxBytes 4096 and holder "the dictionary" give "it holds 5000 bytes,
// more than the 4096 the dictionary may hold". An empty holder ends the text with "4096 it may
// hold" instead.
std::string tooLargeReason(std::uint64_t size, const FileBound& bound) {
    std::string reason = "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(bound.maxBytes);
    if (bound.holder.empty()) return reason + " it may hold";
    return reason + " " + std::string(bound.holder) + " may hold";
}

RegularFile RegularFile::open(const fs::path& file) {
    RegularFile opened = openIfPresent(file);
    if (!opened.isOpen()) throw FileReadError(FileReadError::Kind::missing, file, "it does not exist", systemError(ENOENT));
    return opened;
}

RegularFile RegularFile::openIfPresent(const fs::path& file) {
    // O_NONBLOCK: opening a FIFO without a writer (or a device that waits for a carrier)
    // returns at once instead of waiting; reads of a regular file never wait anyway.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Absence is not an error here: the caller gets an unopened RegularFile and tests
        // isOpen(), as open() does.
        if (error == ENOENT) return RegularFile();
        // A socket, or a device with nothing behind it.
        if (error == ENXIO) throw FileReadError(FileReadError::Kind::notRegular, file, "it is not a regular file");
        throw FileReadError(FileReadError::Kind::unreadable, file, std::string("cannot open it: ") + std::strerror(error),
                            systemError(error));
    }
    // The descriptor is owned from this point, so each throw below closes it through the
    // destructor.
    RegularFile opened(fd, 0, file);
    struct stat info {};
    // fstat checks the file that was actually opened, not whatever the name points to by now.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        throw FileReadError(FileReadError::Kind::unreadable, file, std::string("cannot read it: ") + std::strerror(error),
                            systemError(error));
    }
    if (S_ISDIR(info.st_mode))
        throw FileReadError(FileReadError::Kind::notRegular, file, "it is a folder", systemError(EISDIR));
    if (!S_ISREG(info.st_mode)) throw FileReadError(FileReadError::Kind::notRegular, file, "it is not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A negative st_size is clamped to 0.
    opened.size_ = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    return opened;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller takes ownership of the descriptor and must close it; the destructor no longer will.
int RegularFile::release() { return std::exchange(fd_, -1); }

// Checks only the size recorded at open and reads nothing.
void RegularFile::requireWithin(const FileBound& bound) const {
    if (size_ > bound.maxBytes)
        throw FileReadError(FileReadError::Kind::tooLarge, path_, tooLargeReason(size_, bound), {}, size_);
}

std::size_t RegularFile::readSome(char* buffer, std::size_t capacity) {
    while (true) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        // 0 means end of file, which ends readAll's loop.
        if (n >= 0) return static_cast<std::size_t>(n);
        const int error = errno;
        if (error == EINTR) continue;
        throw FileReadError(FileReadError::Kind::unreadable, path_, std::string("cannot read it: ") + std::strerror(error),
                            systemError(error));
    }
}

std::string RegularFile::readAll(const FileBound& bound) {
    // What is left from where the file stands (all of it unless the caller moved on).
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    // A failed lseek (-1) or position 0 counts the whole size. For example, size 1000 at position
    // 300 leaves 700, and a position past the end leaves 0 through min.
    const std::uint64_t left = position > 0 ? size_ - std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(position)) : size_;
    if (left > bound.maxBytes)
        throw FileReadError(FileReadError::Kind::tooLarge, path_, tooLargeReason(left, bound), {}, left);
    std::string text;
    try {
        text.reserve(static_cast<std::size_t>(left));
        char buffer[65536];
        while (const std::size_t n = readSome(buffer, sizeof buffer)) {
            text.append(buffer, n);
            // One that grows while it is read stops at the bound too.
            if (text.size() > bound.maxBytes)
                throw FileReadError(FileReadError::Kind::tooLarge, path_, tooLargeReason(text.size(), bound), {}, text.size());
        }
    } catch (const std::bad_alloc&) {
        // A reservation or append that cannot be allocated is reported as tooLarge, not as a
        // bad_alloc.
        throw FileReadError(FileReadError::Kind::tooLarge, path_,
                            "there is not enough memory to read its " + std::to_string(left) + " bytes", {}, left);
    }
    return text;
}

std::string readRegularFile(const fs::path& file, const FileBound& bound) {
    // open throws for a missing file, so this returns the whole content or throws.
    return RegularFile::open(file).readAll(bound);
}

// Returns a descriptor or -1 with errno set. mode applies only when the file is created, and the
// umask still applies to it.
int openRegularFileForWriting(const fs::path& file, int flags, unsigned mode) {
    // O_TRUNC is removed from base so that an existing file is cut only after it has proved to be
    // a regular file.
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NOFOLLOW together with O_EXCL makes a symbolic link at the name, even a dangling one,
        // fail with EEXIST and fall through to the checks below.
        int fd = ::open(file.c_str(), base | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EEXIST) return fd;
        // Something is there: what is no regular file is refused before it is opened, and
        // the open does not wait (a FIFO's would, until somebody reads it) should it have
        // changed in between.
        struct stat named {};
        if (::lstat(file.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            // A symbolic link gives ELOOP, a folder EISDIR, and anything else ENXIO. If lstat
            // fails, for example because the name was just removed, the open below decides.
            errno = S_ISLNK(named.st_mode) ? ELOOP : S_ISDIR(named.st_mode) ? EISDIR : ENXIO;
            return -1;
        }
        fd = ::open(file.c_str(), base | O_NONBLOCK);
        if (fd < 0) {
            // A second ENOENT ends the two attempts, and the function returns -1 with errno still
            // ENOENT.
            if (errno == ENOENT) continue;  // removed between the two opens: created afresh
            return -1;
        }
        // The name can change between lstat and open, so the opened descriptor is checked again.
        struct stat opened {};
        int error = 0;
        if (::fstat(fd, &opened) != 0) error = errno;
        else if (!S_ISREG(opened.st_mode)) error = S_ISDIR(opened.st_mode) ? EISDIR : ENXIO;
        else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
        else if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) error = errno;
        if (error == 0) return fd;
        ::close(fd);
        errno = error;
        return -1;
    }
    return -1;
}

// Turns the errno values set by openRegularFileForWriting into reasons; any other code falls back
// to strerror's text.
std::string writeRefusalReason(int error) {
    switch (error) {
        case ENXIO: return "it is not a regular file";
        case EISDIR: return "it is a folder";
        case ELOOP: return "it is a symbolic link";
        default: return std::strerror(error);
    }
}

}  // namespace platform
