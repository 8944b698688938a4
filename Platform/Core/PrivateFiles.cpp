#include "Platform/Core/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kOthers = 077;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Closes an open file to everybody but its owner; false with errno set on failure.
bool tightenOpenFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_mode & kOthers) == 0) return true;
    return ::fchmod(fd, st.st_mode & 0700) == 0;
}

bool isRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens, creating it when absent; `exclusive` refuses an existing name.
int openPrivate(const fs::path& file, int flags, bool exclusive) {
    const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(file.c_str(), base | O_CREAT | O_EXCL, kPrivateFile);
        if (fd >= 0) {
            // The umask may have taken more than group and other bits: the owner keeps
            // reading and writing.
            if (::fchmod(fd, kPrivateFile) != 0) {
                const int err = errno;
                ::close(fd);
                ::unlink(file.c_str());
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST || exclusive) return -1;
        // What is there already is opened without waiting on it (a FIFO would block the
        // open until somebody reads it) and kept only when it is a regular file.
        fd = ::open(file.c_str(), base | O_NONBLOCK);
        if (fd >= 0) {
            if (!isRegularFile(fd)) {
                ::close(fd);
                errno = ENXIO;
                return -1;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (!tightenOpenFile(fd)) {
                const int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            return fd;
        }
        // Removed between the two opens: try creating it once more.
        if (errno != ENOENT) return -1;
    }
    return -1;
}

bool isPrivateFolderOfMine(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & kOthers) == 0;
}

}  // namespace

bool makePrivateFolder(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    if (folder.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    fs::path prefix;
    for (const fs::path& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), kPrivateFolder) == 0) {
            if (::chmod(prefix.c_str(), kPrivateFolder) != 0) {
                ec = lastError();
                return false;
            }
            continue;
        }
        if (errno != EEXIST) {
            ec = lastError();
            return false;
        }
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        ec = lastError();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return tightenToOwner(folder, ec);
}

bool tightenToOwner(const fs::path& path, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        ec = lastError();
        return false;
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & kOthers) == 0) return true;
    if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        ec = lastError();
        return false;
    }
    return true;
}

int openPrivateFile(const fs::path& file, int flags) { return openPrivate(file, flags, false); }

int createPrivateFile(const fs::path& file, int flags) { return openPrivate(file, flags, true); }

std::optional<std::string> writePrivateFileAtomically(const fs::path& file, std::string_view bytes) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + file.filename().string().substr(0, 200) + ".tmp-XXXXXX")).string();
    // mkstemp creates the file 0600 with O_EXCL.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return "cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno);
    auto fail = [&](const std::string& what) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(pattern.c_str());
        return std::optional<std::string>(what + ": " + std::strerror(err));
    };
    if (::fchmod(fd, kPrivateFile) != 0) return fail("cannot set the mode of " + pattern);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write " + pattern);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return fail("cannot sync " + pattern);
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail("cannot close " + pattern);
    if (::rename(pattern.c_str(), file.c_str()) != 0) return fail("cannot replace " + file.string());
    if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

namespace {

// The fallback folder of this process; never freed, so that the exit handler can read
// it after other static objects are gone.
std::mutex& runtimeFolderMutex() {
    static std::mutex m;
    return m;
}
std::string& ownRuntimeFolder() {
    static std::string* folder = new std::string();
    return *folder;
}

void removeOwnRuntimeFolder() {
    // Only an empty folder goes: whatever is still in it was not ours to remove.
    if (!ownRuntimeFolder().empty()) ::rmdir(ownRuntimeFolder().c_str());
}

}  // namespace

fs::path privateRuntimeFolder() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v && fs::path(v).is_absolute() &&
                                                        isPrivateFolderOfMine(v))
        return fs::path(v);

    std::lock_guard lock(runtimeFolderMutex());
    const fs::path temporary = paths::temporary();
    std::string& own = ownRuntimeFolder();
    if (!own.empty() && fs::path(own).parent_path() == temporary && isPrivateFolderOfMine(own)) return own;

    std::string pattern = (temporary / (appIdentity().folderName + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("cannot create a private temporary folder", temporary, lastError());
    if (own.empty()) std::atexit(removeOwnRuntimeFolder);
    else ::rmdir(own.c_str());  // an earlier one that is no longer usable, if still empty
    own = pattern;
    return own;
}

}  // namespace platform
