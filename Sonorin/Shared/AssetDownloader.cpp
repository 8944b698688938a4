#include "Sonorin/Shared/AssetDownloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <system_error>

#include "Platform/Core/Paths.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin::AssetDownloader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

// "." + the destination's name + ".tmp-" + digits: the writer's temporary file.
bool isTemporaryName(std::string_view name) {
    const auto marker = name.rfind(kTemporaryMarker);
    if (name.size() < 2 || name.front() != '.' || marker == std::string_view::npos || marker < 2) return false;
    const std::string_view digits = name.substr(marker + kTemporaryMarker.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// A new temporary file beside `destination`, created afresh (never through a link) and
// held under an exclusive advisory lock (flock) while it is written: the lock tells a
// live writer's file from one a killed process left, whose locks went with it.
std::pair<int, fs::path> createTemporaryBeside(const fs::path& destination) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        const fs::path path = destination.parent_path() /
                              ("." + destination.filename().string() + std::string(kTemporaryMarker) + std::to_string(rng()));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // A cleaner may have found it unlocked between the creation and the lock and
            // removed it; then another name is tried.
            struct stat info {};
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return {fd, path};
            ::close(fd);
        } else if (errno != EEXIST || attempt >= 100) {
            throw fs::filesystem_error("Cannot create a file for the asset", path,
                                       std::error_code(errno, std::generic_category()));
        }
        if (attempt >= 100)
            throw fs::filesystem_error("Cannot create a file for the asset", path,
                                       std::make_error_code(std::errc::file_exists));
    }
}

// Removes `path`, a writer's temporary file, unless a live writer holds it.
bool removeIfAbandoned(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeOnExit{fd};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    return ::unlink(path.c_str()) == 0;
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw fs::filesystem_error("Cannot write asset", path,
                                       std::error_code(n < 0 ? errno : EIO, std::generic_category()));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::vector<fs::path> removeAbandonedTemporaryFiles(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isTemporaryName(it->path().filename().string())) continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        if (removeIfAbandoned(it->path())) removed.push_back(it->path());
    }
    return removed;
}

void removeAbandonedTemporaryFiles(const fs::path& folder, const AppLogger& logger) {
    for (const fs::path& file : removeAbandonedTemporaryFiles(folder))
        logger.info("Removed what an interrupted download left: " + file.string());
}

namespace {
// Most bytes of an asset read into memory: a hub that sends more is refused
// (platform::HttpError tooLarge) instead of filling memory.
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{256} << 20;

std::string unexpectedResponse(const std::string& description, int statusCode) {
    std::string s = "Unexpected response (status ";
    s += std::to_string(statusCode);
    s += ") while downloading ";
    s += description;
    return s;
}
}  // namespace

Error::Error(std::string description, int statusCode)
    : std::runtime_error(unexpectedResponse(description, statusCode)),
      description_(std::move(description)),
      statusCode_(statusCode) {}

Error Error::invalidResponse(std::string description, int statusCode) { return Error(std::move(description), statusCode); }

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    removeAbandonedTemporaryFiles(destination.parent_path());
    const auto [fd, temporary] = createTemporaryBeside(destination);
    // Whatever fails (the write, the flush, the rename, memory), the temporary file goes;
    // it is removed while still locked, so that no cleaner takes it meanwhile.
    struct Cleanup {
        int fd;
        fs::path path;
        bool keep = false;
        ~Cleanup() {
            if (!keep) ::unlink(path.c_str());
            ::close(fd);
        }
    } cleanup{fd, temporary};
    writeAll(fd, bytes, temporary);
    if (::fsync(fd) != 0)
        throw fs::filesystem_error("Cannot write asset", temporary, std::error_code(errno, std::generic_category()));
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec) throw fs::filesystem_error("Cannot move asset into place", temporary, destination, ec);
    cleanup.keep = true;
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec))) fs::remove(destination);
    fs::rename(temporaryFile, destination, ec);
    if (ec == std::errc::cross_device_link) {
        // Another file system: copy, then remove the temporary file.
        fs::copy_file(temporaryFile, destination);
        fs::remove(temporaryFile);
    } else if (ec) {
        throw fs::filesystem_error("Cannot move asset into place", temporaryFile, destination, ec);
    }
}

fs::path ensure(const Descriptor& d, platform::HttpSession& session, const AppLogger& logger) {
    std::error_code ec;
    if (d.skipIfExists && fs::exists(d.destinationURL, ec)) return d.destinationURL;
    if (d.destinationURL.has_parent_path()) fs::create_directories(d.destinationURL.parent_path());
    removeAbandonedTemporaryFiles(d.destinationURL.parent_path(), logger);
    logger.info("Downloading " + d.description + "\u2026");
    platform::HttpRequest request;
    request.url = d.remoteURL;
    if (d.transferMode.kind == TransferMode::Kind::data) {
        request.maxBodyBytes = kMaxDataBytes;
        platform::HttpResponse r = session.send(request);
        if (!r.isSuccess()) throw Error::invalidResponse(d.description, r.status);
        // A descriptor without an operation of its own stores the asset the default way,
        // rather than reporting an asset cached that was never written.
        const DataWriter& write = d.transferMode.writer ? d.transferMode.writer : DataWriter(defaultDataWriter);
        write(r.body, d.destinationURL);
    } else {
        const fs::path temporary = platform::paths::temporary() / ("sonorin-asset-" + std::to_string(std::random_device{}()));
        platform::HttpResponse r = session.download(request, temporary);
        if (!r.isSuccess()) throw Error::invalidResponse(d.description, r.status);
        try {
            if (d.transferMode.mover)
                d.transferMode.mover(temporary, d.destinationURL);
            else
                defaultFileMover(temporary, d.destinationURL);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
    logger.info("Cached " + d.description + " at " + d.destinationURL.string());
    return d.destinationURL;
}

std::string fetchData(const std::string& url, const std::string& description, platform::HttpSession& session,
                      const AppLogger& logger) {
    logger.debug("Fetching " + description + " from " + url);
    platform::HttpRequest request;
    request.url = url;
    request.maxBodyBytes = kMaxDataBytes;
    platform::HttpResponse r = session.send(request);
    if (!r.isSuccess()) throw Error::invalidResponse(description, r.status);
    return r.body;
}

}  // namespace sonorin::AssetDownloader
