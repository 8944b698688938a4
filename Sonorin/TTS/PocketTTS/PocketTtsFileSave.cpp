// Saves of this library's files (synthesised audio, cloned voices): a locked temporary
// beside the target, renamed over it, and the clean-up of what killed saves left.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "Sonorin/TTS/PocketTTS/PocketTtsInternal.h"

namespace sonorin::pockettts {

namespace fs = std::filesystem;

namespace {

// A save writes "." + name + ".saving-" + 8 letters or digits beside its target, holding
// an exclusive advisory lock (flock) on it until it is renamed or removed: the lock tells
// a save in progress (in any process) from the file of a save whose process was killed,
// which the system released with it.
constexpr std::string_view kSaveMarker = ".saving-";
constexpr std::size_t kSaveRandomLength = 8;
constexpr char kSaveLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

bool isSaveTemporaryName(std::string_view name) {
    const std::size_t tail = kSaveMarker.size() + kSaveRandomLength;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - tail, kSaveMarker.size()) != kSaveMarker) return false;
    const std::string_view letters(kSaveLetters, sizeof(kSaveLetters) - 1);
    return name.substr(name.size() - kSaveRandomLength).find_first_not_of(letters) == std::string_view::npos;
}

// Removes from `folder` (not the folders below it) the temporary files of saves that
// were killed midway: named as a save names them, regular files (a link is never
// followed) that no save holds locked. Returns how many went.
int removeStaleSaves(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isSaveTemporaryName(path.filename().string())) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {}, named {};
        const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                           ::lstat(path.c_str(), &named) == 0 && S_ISREG(held.st_mode) &&
                           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        // Unlinked under the lock: a save that made it and waits for the lock sees it gone.
        if (stale && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

// A new locked temporary file beside `target`; throws filesystem_error.
std::pair<int, fs::path> createSaveTemporary(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
        std::string name = "." + target.filename().string() + std::string(kSaveMarker);
        for (std::size_t i = 0; i < kSaveRandomLength; ++i)
            name += kSaveLetters[random() % (sizeof(kSaveLetters) - 1)];
        fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat info {};
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return {fd, path};
            ::close(fd);  // removed by a cleaner before it was locked: another name
        } else if (errno != EEXIST) {
            throw fs::filesystem_error("Cannot write file", path, std::error_code(errno, std::generic_category()));
        }
        if (attempt >= 100)
            throw fs::filesystem_error("Cannot write file", path, std::make_error_code(std::errc::file_exists));
    }
}

}  // namespace

int saveReplacing(const fs::path& file, std::string_view bytes) {
    const int stale = removeStaleSaves(file.has_parent_path() ? file.parent_path() : fs::path("."));
    // (Named members rather than a structured binding: the lambda below captures them.)
    const auto save = createSaveTemporary(file);
    const int fd = save.first;
    const fs::path& temporary = save.second;
    auto fail = [&](const char* what, const fs::path& path, std::error_code ec) {
        ::unlink(temporary.c_str());  // still under the lock
        ::close(fd);
        throw fs::filesystem_error(what, path, ec);
    };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Cannot write file", temporary, std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        fail("Cannot replace file", file, std::error_code(errno, std::generic_category()));
    ::close(fd);
    return stale;
}

}  // namespace sonorin::pockettts
