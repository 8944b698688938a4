/*
 * Turns the state of the file system, and errno values, into PlainProblem messages for the user.
 * folderProblem walks an absolute, normalised path down from the root, stopping at the first
 * missing part or at anything that is not a folder, then probes the deepest existing folder with
 * faccessat for search and write access. fileProblem checks the file's own type and access, and
 * falls back on folderProblem for its parent when nothing is at the name. errnoProblem maps a
 * fixed set of error codes. roomProblem finds the same conditions by looking, through the file
 * size limit and the statvfs figures of the nearest existing folder.
 */
#include "Platform/Log/PlainProblems.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Below this much free space a disk counts as full: a write of a few pages fails there.
constexpr std::uint64_t kNearlyFull = std::uint64_t{1} << 20;
// A file within this much of the file size limit counts as having reached it.
constexpr std::uint64_t kNearTheLimit = std::uint64_t{1} << 20;

// 0 when the running thread may `mode` at `path` as the system checks it (its effective
// ids and capabilities), the errno otherwise.
int accessError(const fs::path& path, int mode) {
    // AT_EACCESS makes the check use the effective user and group ids rather than the real ones
    // that plain access() uses; errno is read only after a failure.
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return 0;
    return errno;
}

// Only these two codes count as a refusal the user can fix by granting access; EROFS and other
// errors are handled separately or give no verdict.
bool denied(int error) { return error == EACCES || error == EPERM; }

fs::path absoluteOf(const fs::path& path) {
    std::error_code ec;
    // An empty path is taken as the current folder. When fs::absolute fails, the given path comes
    // back unchanged, possibly relative. lexically_normal works on the text only and follows no
    // links: /a/b/../c becomes /a/c.
    fs::path out = fs::absolute(path.empty() ? fs::path(".") : path, ec);
    return ec ? path : out.lexically_normal();
}

// The nearest folder at or above `folder` that exists; empty when none is found.
fs::path nearestExisting(const fs::path& folder) {
    std::error_code ec;
    // Climbs /a/b/c, /a/b, /a, /; an error from is_directory counts as "not a folder" and the
    // climb goes on.
    for (fs::path p = absoluteOf(folder); !p.empty(); p = p.parent_path()) {
        if (fs::is_directory(p, ec)) return p;
        // The parent of the root path is the root itself, so without this check the loop would
        // never end; a relative path ends instead when it becomes empty.
        if (p == p.root_path()) break;
    }
    return {};
}

// Shared by the checks below, so that the same condition reads the same whether it was found by
// looking or from an errno.
PlainProblem readOnlyDisk(const fs::path& folder) {
    return {"the disk that holds " + folder.string() + " is read-only", "mount it for writing"};
}

PlainProblem fullDisk(const fs::path& folder) {
    return {"the disk that holds " + folder.string() + " is full", "free some space on it"};
}

PlainProblem sizeLimit(const fs::path& folder) {
    return {"a file in " + folder.string() + " has reached the file size limit set for this program with ulimit -f",
            "raise or lift that limit"};
}

}  // namespace

std::string kindOfFile(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::character: return "a character device";
        case fs::file_type::block: return "a block device";
        case fs::file_type::symlink: return "a symbolic link";
        case fs::file_type::regular: return "a file";
        // Covers none, not_found, unknown and any implementation-specific type.
        default: return "something other than a regular file";
    }
}

std::optional<PlainProblem> folderProblem(const fs::path& given) {
    const fs::path folder = absoluteOf(given);
    // Down from the root: the first part that is not a folder is in the way; below the
    // first missing part everything is still to be made, in the folder above it.
    fs::path prefix, existing;
    // Iterating a path yields the root and then each name, so prefix grows /, /home, /home/a.
    // fs::status follows links, so a link to a folder counts as a folder.
    for (const fs::path& part : folder) {
        prefix /= part;
        std::error_code ec;
        const fs::file_type type = fs::status(prefix, ec).type();
        // status reports a dangling link as not_found too, so symlink_status tells it apart from a
        // part that is really missing. This test comes before the error test so that a missing
        // part is never read as a failure.
        if (type == fs::file_type::not_found) {
            if (fs::symlink_status(prefix, ec).type() == fs::file_type::symlink)
                return PlainProblem{prefix.string() + " is a symbolic link to nothing where a folder should be",
                                    "remove it, or make it point to a folder"};
            // Every part below this one is missing; existing holds the deepest folder found.
            break;
        }
        // status failed for another reason. When a folder above exists and the failure is a
        // refusal, that folder is blamed; otherwise there is no verdict.
        if (ec || type == fs::file_type::none || type == fs::file_type::unknown) {
            if (!existing.empty() && denied(ec.value()))
                return PlainProblem{"the folder " + existing.string() + " may not be opened",
                                    "give your user access to it"};
            return std::nullopt;
        }
        if (type != fs::file_type::directory)
            return PlainProblem{prefix.string() + " is " + kindOfFile(type) + " where a folder should be",
                                "move or rename it"};
        existing = prefix;
    }
    // No part of the path was found to be a folder, so there is nothing to probe.
    if (existing.empty()) return std::nullopt;
    // With /home/a/notes/x given and only /home/a existing, this adds ", so /home/a/notes/x can't
    // be made".
    const std::string so = existing == folder ? "" : ", so " + folder.string() + " can't be made";
    // Search permission is checked first: without it nothing inside can be opened or made, even in
    // a writable folder.
    if (denied(accessError(existing, X_OK)))
        return PlainProblem{"the folder " + existing.string() + " may not be opened" + so, "give your user access to it"};
    // EROFS means the file system is mounted read-only, which no permission change would fix, so
    // it is tested before a refusal.
    if (const int error = accessError(existing, W_OK); error == EROFS) {
        PlainProblem p = readOnlyDisk(existing);
        p.what += so;
        return p;
    } else if (denied(error)) {
        return PlainProblem{"the folder " + existing.string() + " is read-only" + so, "make it writable for your user"};
    }
    return std::nullopt;
}

std::optional<PlainProblem> fileProblem(const fs::path& file) {
    std::error_code ec;
    const fs::file_type type = fs::status(file, ec).type();
    // none is what status gives on an error; both cases hand the question to the folder that
    // should hold the file.
    if (type == fs::file_type::not_found || type == fs::file_type::none) return folderProblem(file.parent_path());
    // status follows links, so a link to a regular file passes this test.
    if (type != fs::file_type::regular)
        return PlainProblem{file.string() + " is " + kindOfFile(type) + ", not a regular file", "move or remove it"};
    if (denied(accessError(file, R_OK)))
        return PlainProblem{"the file " + file.string() + " may not be read", "make it readable and writable for your user"};
    // The disk message names a folder, so the file's absolute parent is passed.
    if (const int error = accessError(file, W_OK); error == EROFS)
        return readOnlyDisk(absoluteOf(file).parent_path());
    else if (denied(error))
        return PlainProblem{"the file " + file.string() + " is read-only", "make it writable for your user"};
    return std::nullopt;
}

std::optional<PlainProblem> errnoProblem(int error, const fs::path& given) {
    // Made absolute so that the messages show the full path.
    const fs::path folder = absoluteOf(given);
    switch (error) {
        case ENOSPC: return fullDisk(folder);
        case EDQUOT:
            return PlainProblem{"your disk quota for " + folder.string() + " is used up",
                                "free some space, or ask for a larger quota"};
        case EFBIG: return sizeLimit(folder);
        case EROFS: return readOnlyDisk(folder);
        case EIO:
            return PlainProblem{"the disk that holds " + folder.string() + " reported an error",
                                "check that it is connected and working"};
        case ENOMEM: return PlainProblem{"the computer ran out of memory", "quit some programs"};
        case EMFILE:
        // EMFILE is the per-process limit and ENFILE the system-wide one; both read the same.
        case ENFILE: return PlainProblem{"too many files are open", "quit some programs"};
        default: return std::nullopt;
    }
}

std::optional<PlainProblem> roomProblem(const fs::path& given, const std::vector<fs::path>& files) {
    const fs::path folder = absoluteOf(given);
    rlimit limit{};
    // RLIMIT_FSIZE's soft limit is checked only when getrlimit succeeds and a limit is set.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        for (const auto& file : files) {
            std::error_code ec;
            // A missing or non-regular file, or a size that cannot be read, counts as 0 bytes.
            // Such a file is within reach only when the limit itself is under 1 MiB.
            const std::uintmax_t size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
            // With a 10 MiB limit, a 9.5 MiB file gives 10.5 MiB, over the limit, so the size
            // limit is reported.
            if (static_cast<std::uint64_t>(ec ? 0 : size) + kNearTheLimit > static_cast<std::uint64_t>(limit.rlim_cur))
                return sizeLimit(folder);
        }
    }
    // statvfs needs a path that exists, so the nearest existing folder at or above is measured
    // instead.
    const fs::path existing = nearestExisting(folder);
    struct statvfs disk {};
    if (existing.empty() || ::statvfs(existing.c_str(), &disk) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize: 200 blocks of
    // 4096 bytes is 819200, under 1 MiB, so the disk counts as full.
    if (static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < kNearlyFull) return fullDisk(folder);
    // A total of zero means the file system gives no count of files, so only a nonzero total with
    // none available counts.
    if (disk.f_files > 0 && disk.f_favail == 0)
        return PlainProblem{"the disk that holds " + folder.string() + " has no room for more files",
                            "remove some files from it"};
    return std::nullopt;
}

}  // namespace platform
