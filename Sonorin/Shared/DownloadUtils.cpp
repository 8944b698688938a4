#include "Sonorin/Shared/DownloadUtils.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include "Platform/Core/FileDigest.h"
#include "Platform/Core/RegularFile.h"
#include "Platform/Log/PlainProblems.h"
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Core/Clock.h"
#include "Platform/Net/UrlPath.h"
#include "Platform/Core/Paths.h"
#include "Platform/Text/Abbreviated.h"
#include "Platform/Text/Trimming.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/Internal.h"
#include "Sonorin/Shared/MLModelConfigurationUtils.h"
#include "Sonorin/Shared/ModelRegistry.h"
#include "Sonorin/Shared/StringUtils.h"
#include "Sonorin/Shared/SystemInfo.h"
#include "Sonorin/Shared/TtsCacheDirectory.h"
#include "Platform/Core/NumberFormat.h"

namespace sonorin {

namespace fs = std::filesystem;
using nlohmann::json;
// Paths from the hub go into messages and log lines cut to a readable length.
using platform::text::abbreviated;

// ---- errors

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Kind kind, std::string what)
    : std::runtime_error(std::move(what)), kind_(kind) {}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::rateLimited(int statusCode,
                                                                                             std::string message) {
    HuggingFaceDownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.message_ = std::move(message);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::downloadFailed(
    std::string path, std::string underlying, std::optional<int> httpStatus) {
    HuggingFaceDownloadError e(Kind::downloadFailed, "Failed to download " + abbreviated(path) + ": " + underlying);
    e.path_ = std::move(path);
    e.message_ = std::move(underlying);
    e.httpStatus_ = httpStatus;
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::modelNotFound(std::string path) {
    HuggingFaceDownloadError e(Kind::modelNotFound, "Model file not found: " + abbreviated(path));
    e.path_ = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::htmlErrorResponse(
    std::string path, std::string snippet) {
    HuggingFaceDownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + abbreviated(path) +
                                                            " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.message_ = std::move(snippet);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidResponse() {
    return HuggingFaceDownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::unsafePath(std::string path) {
    HuggingFaceDownloadError e(Kind::unsafePath, "Refusing unsafe path from Hugging Face listing: " + abbreviated(path));
    e.path_ = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::pathTooLong(std::string path) {
    HuggingFaceDownloadError e(Kind::unsafePath, "Refusing a path from Hugging Face listing too long for a file path (" +
                                                     std::to_string(path.size()) + " bytes): " + abbreviated(path));
    e.path_ = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::listingTooLarge(std::string path,
                                                                                                 std::uint64_t limit) {
    HuggingFaceDownloadError e(Kind::listingTooLarge, "Hugging Face listing of " + abbreviated(path) + " is larger than " +
                                                          std::to_string(limit) + " bytes");
    e.path_ = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::repositoryTooLarge(
    std::string repository, std::string reason) {
    HuggingFaceDownloadError e(Kind::listingTooLarge,
                               "Hugging Face repository " + abbreviated(repository) + " is too large to list: " + reason);
    e.path_ = std::move(repository);
    e.message_ = std::move(reason);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::listingHasTooManyEntries(
    std::string path, std::size_t limit) {
    HuggingFaceDownloadError e(Kind::listingTooLarge, "Hugging Face listing of " + abbreviated(path) + " holds more than " +
                                                          std::to_string(limit) + " entries");
    e.path_ = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::corruptFile(std::string path,
                                                                                             std::string reason) {
    HuggingFaceDownloadError e(Kind::corruptFile, "Downloaded file is corrupt: " + abbreviated(path) + ": " + reason);
    e.path_ = std::move(path);
    e.message_ = std::move(reason);
    return e;
}

DownloadUtils::OfflineError::OfflineError(Kind kind, std::string what)
    : std::runtime_error(std::move(what)), kind_(kind) {}

DownloadUtils::OfflineError DownloadUtils::OfflineError::networkDisabled(std::string operation) {
    OfflineError e(Kind::networkDisabled, "Sonorin offline mode: " + operation + " blocked");
    e.operation_ = std::move(operation);
    return e;
}

DownloadUtils::OfflineError DownloadUtils::OfflineError::modelMissing(std::string repo,
                                                                      std::vector<std::string> missing) {
    std::string joined;
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    OfflineError e(Kind::modelMissing, "Sonorin offline mode: required models missing for " + repo + ": " + joined);
    e.repo_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadUtils::ModelFileError::ModelFileError(Kind kind, fs::path path, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind), path_(std::move(path)) {}

// ---- shared state

namespace {

std::atomic<bool>& offlineSwitch() {
    static std::atomic<bool> v{false};
    return v;
}

std::atomic<platform::Clock*>& downloadClockOverride() {
    static std::atomic<platform::Clock*> c{nullptr};
    return c;
}

using HFError = DownloadUtils::HuggingFaceDownloadError;

// How the platform describes an HTTP status used as an error.
std::string httpStatusDescription(int status) {
    return "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(status) + ".)";
}

[[noreturn]] void throwCancelled(const std::string& url) {
    throw platform::HttpError(platform::HttpError::Kind::cancelled, url, "The download was cancelled.");
}

bool existsAt(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// An empty file at `p`, never written through a link standing there nor waiting on what
// else stands there (a FIFO's open would wait for a reader for ever).
void createEmptyFile(const fs::path& p) {
    const int fd = platform::openRegularFileForWriting(p, O_WRONLY | O_TRUNC, 0666);
    if (fd < 0) {
        const int error = errno;
        throw fs::filesystem_error("Cannot create file: " + platform::writeRefusalReason(error), p,
                                   std::error_code(error, std::generic_category()));
    }
    ::close(fd);
}

// Makes `folder` (at or below the cache folder `root`) a real folder, never following a
// link inside the cache out of it; what stood in the way is logged.
void prepareFolder(const fs::path& root, const fs::path& folder) {
    for (const fs::path& replaced : platform::makeFoldersBelow(root, folder))
        DownloadUtils::logger().warning("Removing file blocking directory creation: " + replaced.string());
}

// Whether `path` exists and, with every link resolved, still lies at or below `root`.
bool resolvesInside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return false;
    const fs::path relative = resolved.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

// Before a file is written at `destination`: a link standing there is removed, so that
// the file replaces the link instead of being written where it points.
void dropLinkAt(const fs::path& destination) {
    if (platform::removeSymlinkAt(destination))
        DownloadUtils::logger().warning("Removed a link standing in the model cache: " + destination.string());
}

bool isUtf8(std::string_view s) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Trims Unicode white space and line breaks from both ends of valid UTF-8.
std::string_view trimUnicode(std::string_view s) {
    return platform::text::trimmed(s, [](UChar32 c) { return u_isUWhiteSpace(c); });
}

// Whether `text` holds `lowerNeedle` (ASCII lower case) in any ASCII letter case, without
// a lower-cased copy of a body that may be 64 MiB.
bool containsIgnoringAsciiCase(std::string_view text, std::string_view lowerNeedle) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(std::string_view s, std::string_view p) { return internal::startsWith(s, p); }
bool endsWith(std::string_view s, std::string_view p) { return internal::endsWith(s, p); }

using Entry = DownloadUtils::ListingEntry;

// A listed size as the byte count it adds to the progress totals: a negative size
// counts 0.
long long countedBytes(long long size) { return std::max(0LL, size); }

// a + b without overflow: the hub's sizes are not trusted, and a sum past the largest
// count simply stays there.
long long saturatingAdd(long long a, long long b) {
    long long sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<long long>::max();
    return sum;
}

// A SHA-256 in hex (either case) as lower-case hex; nothing for any other text.
std::optional<std::string> sha256HexOf(std::string text) {
    if (text.size() != 64) return std::nullopt;
    for (auto& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return text;
}

// SHA-256 of a file's bytes in lower-case hex.
std::string sha256OfFile(const fs::path& file) {
    try {
        return platform::sha256OfFile(file);
    } catch (const platform::FileDigestError&) {
        throw fs::filesystem_error("Cannot read the downloaded file", file, std::make_error_code(std::errc::io_error));
    }
}

// A downloaded file must be what its listing entry says: its size where one is listed,
// its SHA-256 where the entry gives one. Anything else is a corrupt download.
platform::HttpSession::DownloadCheck listedFileCheck(const Entry& entry) {
    return [path = entry.path, size = entry.size, digest = entry.sha256](const fs::path& file) {
        if (size >= 0) {
            const auto actual = fs::file_size(file);
            if (actual != static_cast<std::uintmax_t>(size))
                throw HFError::corruptFile(path, "it holds " + std::to_string(actual) + " bytes, the listing gives " +
                                                     std::to_string(size));
        }
        if (digest) {
            const std::string actual = sha256OfFile(file);
            if (actual != *digest)
                throw HFError::corruptFile(path, "its SHA-256 is " + actual + ", the listing gives " + *digest);
        }
    };
}

// Whether `destination` holds the listed file already: a regular file of the listed size
// (of any size where none is listed). Anything else standing there (a copy of another
// size from an earlier, broken download, a FIFO, a folder) is fetched again, and the log
// says why.
bool holdsListedFile(const fs::path& destination, const DownloadUtils::ListingEntry& entry) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(destination, ec);
    if (ec || !fs::exists(status)) return false;
    if (!fs::is_regular_file(status)) {
        DownloadUtils::logger().warning("Fetching " + abbreviated(entry.path) + " again: " + platform::kindOfFile(status.type()) +
                                        " stands at its name");
        return false;
    }
    if (entry.size < 0) return true;
    const auto size = fs::file_size(destination, ec);
    if (!ec && size == static_cast<std::uintmax_t>(entry.size)) return true;
    DownloadUtils::logger().warning("Fetching " + abbreviated(entry.path) +
                                    " again: the copy on disk is not of the listed size");
    return false;
}

// Removes what stands at the name of a file about to be fetched and is no regular file (a
// FIFO, a socket, a folder with everything in it), so that the file can take its place; a
// regular file there is replaced by the download itself. What cannot be removed is
// refused, naming it. The folders above it are real folders of the cache by now
// (prepareFolder), so that nothing outside the cache is removed through a link.
void clearFileName(const fs::path& destination) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(destination, ec);
    if (ec || !fs::exists(status) || fs::is_regular_file(status)) return;
    fs::remove_all(destination, ec);
    if (ec)
        throw fs::filesystem_error("Cannot remove " + platform::kindOfFile(status.type()) + " standing where a model file belongs",
                                   destination, ec);
}

// The hub answer to a listing request, read into memory within kMaxListingBytes.
platform::HttpResponse fetchListing(const std::string& url, const std::string& path, std::stop_token stop) {
    platform::HttpRequest request = DownloadUtils::hubRequest(url);
    request.maxBodyBytes = DownloadUtils::kMaxListingBytes;
    try {
        return DownloadUtils::sharedSession().send(request, stop);
    } catch (const platform::HttpError& e) {
        if (e.kind() == platform::HttpError::Kind::tooLarge)
            throw HFError::listingTooLarge(path, DownloadUtils::kMaxListingBytes);
        throw;
    }
}

// What a walk of a repository's folders does with one item of a listing.
enum class WalkStep { skip, enter, take };

// Walks a repository's folders from `root` (listed by `list`, one listing per folder),
// entering the folders and taking the files `step` says, and returns the files taken in
// the order of a walk that enters each folder where its listing names it (depth first).
// It holds only what it still has to do: for each folder on the way down, the items of
// its listing it kept (the folders to enter and the files to take, their paths packed
// one after another, each without the folder's own path in front), and the files taken
// so far; a listing is let go once its items are sorted. A folder is listed once,
// however often it is named. Past any of `bounds` the walk is refused, naming
// `repository`, before more is asked for.
std::vector<Entry> walkRepository(const std::string& repository, const std::string& root,
                                  const DownloadUtils::WalkBounds& bounds,
                                  const std::function<std::vector<Entry>(const std::string& folder)>& list,
                                  const std::function<WalkStep(const Entry&)>& step) {
    // (A listing holds at most kMaxListingBytes: its offsets fit 32 bits.)
    struct Item {
        std::uint32_t end = 0;     // of its path in Level::paths
        std::uint32_t digest = 0;  // 1 + its index in Level::digests, 0 for none
        long long size = -1;
        bool folder = false;
        bool inFolder = false;  // the path is relative to Level::folder
    };
    struct Level {
        std::string folder;
        std::size_t depth = 0;
        std::string paths;
        std::vector<Item> items;
        std::vector<std::string> digests;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    std::vector<Entry> files;
    std::set<std::string> listed;
    std::size_t listings = 0;
    std::size_t items = 0;
    std::uint64_t pathBytes = 0;
    auto refuse = [&](const std::string& reason) { throw HFError::repositoryTooLarge(repository, reason); };

    auto visit = [&](const std::string& folder, std::size_t depth) {
        if (!listed.insert(folder).second) return;
        if (++listings > bounds.listings) refuse("more than " + std::to_string(bounds.listings) + " folders");
        Level level{folder, depth, {}, {}, {}, 0};
        const std::string prefix = folder.empty() ? std::string() : folder + "/";
        for (Entry& entry : list(folder)) {
            if (++items > bounds.entries) refuse("more than " + std::to_string(bounds.entries) + " entries");
            pathBytes += entry.path.size();
            if (pathBytes > bounds.pathBytes) refuse("more than " + std::to_string(bounds.pathBytes) + " bytes of paths");
            const WalkStep what = step(entry);
            if (what == WalkStep::skip) continue;
            if (what == WalkStep::enter && depth >= bounds.depth)
                refuse("folders nested more than " + std::to_string(bounds.depth) + " levels deep (" +
                       abbreviated(entry.path) + ")");
            Item item;
            item.folder = what == WalkStep::enter;
            item.inFolder = !prefix.empty() && entry.path.size() > prefix.size() && startsWith(entry.path, prefix);
            level.paths.append(entry.path, item.inFolder ? prefix.size() : 0);
            item.end = static_cast<std::uint32_t>(level.paths.size());
            item.size = entry.size;
            if (entry.sha256) {
                level.digests.push_back(std::move(*entry.sha256));
                item.digest = static_cast<std::uint32_t>(level.digests.size());
            }
            level.items.push_back(item);
        }
        level.paths.shrink_to_fit();
        level.items.shrink_to_fit();
        levels.push_back(std::move(level));
    };

    visit(root, 0);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.items.size()) {
            levels.pop_back();
            continue;
        }
        const Item item = level.items[level.next];
        const std::size_t begin = level.next == 0 ? 0 : level.items[level.next - 1].end;
        ++level.next;
        std::string path = item.inFolder ? level.folder + "/" : std::string();
        path.append(level.paths, begin, item.end - begin);
        if (item.folder) {
            visit(path, level.depth + 1);  // `level` may move: it is not used after this
        } else {
            std::optional<std::string> digest;
            if (item.digest) digest = std::move(level.digests[item.digest - 1]);
            files.push_back(Entry{std::move(path), "file", item.size, std::move(digest)});
        }
    }
    return files;
}

// The most bytes a file saved in `folder` may hold: the space free on its volume, never
// more than kMaxFileBytes (also when the volume does not say).
std::uint64_t roomForFileIn(const fs::path& folder) {
    std::error_code ec;
    const fs::space_info space = fs::space(folder, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return DownloadUtils::kMaxFileBytes;
    return std::min<std::uint64_t>(space.available, DownloadUtils::kMaxFileBytes);
}

void requireSafe(const std::string& path) {
    if (!DownloadUtils::isSafeRelativePath(path)) throw HFError::unsafePath(path);
    // A listed path no file system takes (a listing may name one of megabytes) is
    // refused before a path or a message is made of it.
    if (!platform::fitsFilePath(path)) throw HFError::pathTooLong(path);
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s + "]";
}

// A transfer that failed while fetching the hub file `path`: the same error (its kind
// and URL kept, so retries and cancellation read it as before) with a message that
// names the file ahead of the transport's own words.
[[noreturn]] void rethrowNamingFile(const std::exception_ptr& error, const std::string& path) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::HttpError& e) {
        if (e.kind() == platform::HttpError::Kind::cancelled) throw;
        throw platform::HttpError(e.kind(), e.url(), "Failed to download " + abbreviated(path) + ": " + e.what());
    }
}

// The first JSON file of a model set (its vocabulary, configuration, metadata, at any
// depth) that does not parse, e.g. an HTML error page the hub served with status 200
// and that was stored as the file. Empty files are passed over: the hub lists them
// and they are made without a request.
std::optional<fs::path> firstUnparsableJsonFile(const fs::path& repoDir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(repoDir, fs::directory_options::skip_permission_denied, ec);
    std::vector<fs::path> files;
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->path().extension() == ".json" && it->is_regular_file(typeError) && it->file_size(typeError) > 0)
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        // Checked as it is read, nothing of it held (the check keeps a bit for each level
        // of nesting), from a file opened without waiting on what stands at its name.
        std::FILE* stream = nullptr;
        try {
            platform::RegularFile opened = platform::RegularFile::open(file);
            stream = ::fdopen(opened.fd(), "rb");
            if (stream) (void)opened.release();
        } catch (const platform::FileReadError&) {
        }
        if (!stream) return file;
        const bool accepted = json::accept(stream);
        std::fclose(stream);
        if (!accepted) return file;
    }
    return std::nullopt;
}

// Removes what downloads killed midway left in `folder` (see removeStaleDownloadFiles).
void removeStaleDownloads(const fs::path& folder) {
    for (const fs::path& file : platform::removeStaleDownloadFiles(folder))
        DownloadUtils::logger().info("Removed a stale partial download: " + file.string());
}

platform::HttpProgressHandler adaptProgress(const DownloadUtils::ByteProgressHandler& onProgress,
                                            const std::stop_token& stop) {
    return [onProgress, stop](const platform::HttpProgress& p) {
        if (onProgress) onProgress(p.bytesWritten, p.totalExpected.value_or(-1));
        return !stop.stop_requested();
    };
}

}  // namespace

const DownloadUtils::DownloadConfig& DownloadUtils::DownloadConfig::defaults() {
    static const DownloadConfig c{};
    return c;
}

namespace {
std::mutex& configMutex() {
    static std::mutex m;
    return m;
}
std::optional<DownloadUtils::DownloadConfig>& configOverride() {
    static std::optional<DownloadUtils::DownloadConfig> c;
    return c;
}
}  // namespace

DownloadUtils::DownloadConfig DownloadUtils::config() {
    std::lock_guard lock(configMutex());
    return configOverride().value_or(DownloadConfig::defaults());
}

void DownloadUtils::setConfig(std::optional<DownloadConfig> c) {
    std::lock_guard lock(configMutex());
    configOverride() = std::move(c);
}

namespace {

// Reads a listing from the parser's events without building its tree: only the fields an
// entry keeps are held, values nest at most kMaxListingDepth deep and the list holds at
// most kMaxListingEntries items, so the memory follows what the listing really lists.
// The readings are those of a parsed tree: a repeated key counts with its last value, and
// a body that is not JSON fails as such even after its shape has gone wrong.
class ListingReader {
public:
    using Json = nlohmann::json;

    explicit ListingReader(const std::string& path) : path_(path) {}

    bool null() { return scalar(std::nullopt, nullptr); }
    bool boolean(bool) { return scalar(std::nullopt, nullptr); }
    bool number_integer(Json::number_integer_t v) { return scalar(static_cast<long long>(v), nullptr); }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (v > static_cast<Json::number_unsigned_t>(std::numeric_limits<long long>::max()))
            return scalar(std::nullopt, nullptr);
        return scalar(static_cast<long long>(v), nullptr);
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(std::nullopt, nullptr); }
    bool string(Json::string_t& v) { return scalar(std::nullopt, &v); }
    bool binary(Json::binary_t&) { return scalar(std::nullopt, nullptr); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }
    bool key(Json::string_t& k) {
        if (depth_ == 2) field_ = fieldNamed(k);
        else if (depth_ == 3 && inLfs_) lfsField_ = fieldNamed(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        throw JsonDecodingError("The listing of \"" + abbreviated(path_) + "\" is not valid JSON: " + e.what());
    }

    std::vector<DownloadUtils::ListingEntry> read(std::string_view body) {
        if (!Json::sax_parse(body.begin(), body.end(), this)) {
            if (tooDeep_)
                throw JsonDecodingError("The listing of \"" + abbreviated(path_) +
                                        "\" is not valid JSON: its values nest deeper than " +
                                        std::to_string(DownloadUtils::kMaxListingDepth) + " levels");
            throw HFError::listingHasTooManyEntries(path_, DownloadUtils::kMaxListingEntries);
        }
        if (invalid_) throw HFError::invalidResponse();
        return std::move(entries_);
    }

private:
    enum class Field { other, path, type, size, lfs, oid, sha256 };
    static Field fieldNamed(const std::string& k) {
        if (k == "path") return Field::path;
        if (k == "type") return Field::type;
        if (k == "size") return Field::size;
        if (k == "lfs") return Field::lfs;
        if (k == "oid") return Field::oid;
        if (k == "sha256") return Field::sha256;
        return Field::other;
    }

    // What one object of the list has said so far.
    struct EntryFields {
        std::optional<std::string> path;
        std::optional<std::string> type;
        std::optional<long long> size;
        bool hasLfs = false;  // "lfs" is an object
        std::optional<long long> lfsSize;
        std::optional<std::string> oid;     // as a SHA-256, when it is one
        std::optional<std::string> sha256;  // likewise
    };

    // Depth 0 is the top level, 1 the list's items, 2 an entry's fields, 3 its LFS fields.
    bool scalar(std::optional<long long> integer, const std::string* text) {
        if (invalid_) return true;
        if (depth_ == 0) {
            invalid_ = true;  // not a list
        } else if (depth_ == 1) {
            if (!countItem()) return false;
            invalid_ = true;  // an item that is not an object
        } else if (depth_ == 2) {
            switch (field_) {
                case Field::path: entry_.path = text ? std::optional<std::string>(*text) : std::nullopt; break;
                case Field::type: entry_.type = text ? std::optional<std::string>(*text) : std::nullopt; break;
                case Field::size: entry_.size = integer; break;
                case Field::lfs: entry_.hasLfs = false; break;
                default: break;
            }
        } else if (depth_ == 3 && inLfs_) {
            switch (lfsField_) {
                case Field::size: entry_.lfsSize = integer; break;
                case Field::oid: entry_.oid = text ? sha256HexOf(*text) : std::nullopt; break;
                case Field::sha256: entry_.sha256 = text ? sha256HexOf(*text) : std::nullopt; break;
                default: break;
            }
        }
        return true;
    }

    bool open(bool object) {
        if (!invalid_) {
            if (depth_ == 0) {
                invalid_ = object;
            } else if (depth_ == 1) {
                if (!countItem()) return false;
                if (object) entry_ = EntryFields{};
                else invalid_ = true;
            } else if (depth_ == 2) {
                // A container as the value of a field.
                switch (field_) {
                    case Field::path: entry_.path.reset(); break;
                    case Field::type: entry_.type.reset(); break;
                    case Field::size: entry_.size.reset(); break;
                    case Field::lfs:
                        entry_.hasLfs = object;
                        entry_.lfsSize.reset();
                        entry_.oid.reset();
                        entry_.sha256.reset();
                        inLfs_ = object;
                        lfsField_ = Field::other;
                        break;
                    default: break;
                }
            } else if (depth_ == 3 && inLfs_) {
                switch (lfsField_) {
                    case Field::size: entry_.lfsSize.reset(); break;
                    case Field::oid: entry_.oid.reset(); break;
                    case Field::sha256: entry_.sha256.reset(); break;
                    default: break;
                }
            }
        }
        if (++depth_ > DownloadUtils::kMaxListingDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    bool close(bool object) {
        --depth_;
        if (invalid_) return true;
        if (depth_ == 1 && object) {
            if (entry_.path && entry_.type) {
                DownloadUtils::ListingEntry e{std::move(*entry_.path), std::move(*entry_.type), -1, std::nullopt};
                if (entry_.size) e.size = *entry_.size;
                else if (entry_.hasLfs) e.size = entry_.lfsSize.value_or(-1);
                if (entry_.hasLfs) e.sha256 = entry_.oid ? std::move(entry_.oid) : std::move(entry_.sha256);
                entries_.push_back(std::move(e));
            }
        } else if (depth_ == 2 && inLfs_) {
            inLfs_ = false;  // the LFS object ended
        }
        return true;
    }

    // False past the most items a listing may hold.
    bool countItem() { return ++items_ <= DownloadUtils::kMaxListingEntries; }

    const std::string& path_;
    std::vector<DownloadUtils::ListingEntry> entries_;
    EntryFields entry_;
    std::size_t depth_ = 0;
    std::size_t items_ = 0;
    Field field_ = Field::other;
    Field lfsField_ = Field::other;
    bool inLfs_ = false;
    bool invalid_ = false;
    bool tooDeep_ = false;
};

}  // namespace

std::vector<DownloadUtils::ListingEntry> DownloadUtils::parseListing(std::string_view body, const std::string& path) {
    if (body.size() > kMaxListingBytes) throw HFError::listingTooLarge(path, kMaxListingBytes);
    validateJSONResponse(body, path);
    return ListingReader(path).read(body);
}

const AppLogger& DownloadUtils::logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

namespace {

// The clock of the hub sessions' time-outs: whatever DownloadUtils::clock() is at the
// moment (the system clock unless a test put its own in place), so that the requests'
// stall and least-progress limits run on the same clock as the retry waits.
class DownloadClock final : public platform::Clock {
public:
    platform::MonotonicTime now() const override { return DownloadUtils::clock().now(); }
    platform::WallTime wallNow() const override { return DownloadUtils::clock().wallNow(); }
    bool sleepFor(platform::Duration d, std::stop_token stop) override {
        return DownloadUtils::clock().sleepFor(d, std::move(stop));
    }
    bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, platform::Duration timeout,
                 const std::function<bool()>& pred) override {
        return DownloadUtils::clock().waitFor(cv, lock, timeout, pred);
    }
    platform::TimerHandle schedule(platform::Duration delay, std::function<void()> fn) override {
        return DownloadUtils::clock().schedule(delay, std::move(fn));
    }
};

platform::Clock& downloadClock() {
    static DownloadClock* clock = new DownloadClock();
    return *clock;
}

}  // namespace

platform::HttpSessionOptions DownloadUtils::sessionOptions(const std::optional<ProxySettings>& proxies) {
    platform::HttpSessionOptions options;
    options.clock = &downloadClock();
    if (proxies) {
        if (proxies->https)
            options.proxy.https = "http://" + proxies->https->host + ":" + std::to_string(proxies->https->port);
        if (proxies->http)
            options.proxy.http = "http://" + proxies->http->host + ":" + std::to_string(proxies->http->port);
    }
    return options;
}

platform::HttpSession& DownloadUtils::sharedSession() {
    static platform::HttpSession session(sessionOptions(ModelRegistry::configureProxySettings()));
    return session;
}

bool DownloadUtils::enforceOffline() { return offlineSwitch().load(); }
void DownloadUtils::setEnforceOffline(bool on) { offlineSwitch().store(on); }

platform::Clock& DownloadUtils::clock() {
    platform::Clock* c = downloadClockOverride().load();
    return c ? *c : platform::Clock::system();
}
void DownloadUtils::setClock(platform::Clock* c) { downloadClockOverride().store(c); }

std::optional<std::string> DownloadUtils::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

platform::HttpRequest DownloadUtils::hubRequest(const std::string& url) {
    platform::HttpRequest r;
    r.method = platform::HttpMethod::get;
    r.url = url;
    const DownloadConfig c = config();
    r.timeout = platform::fromSeconds(std::min(c.timeout, c.stallTimeout));
    if (auto token = huggingFaceToken()) r.headers.set("Authorization", "Bearer " + *token);
    return r;
}

platform::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url, std::stop_token stop) {
    if (enforceOffline()) throw OfflineError::networkDisabled("fetchWithAuth(" + url + ")");
    platform::HttpRequest request = hubRequest(url);
    request.maxBodyBytes = kMaxListingBytes;
    return sharedSession().send(request, stop);
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                                int maxAttempts, double minBackoff, std::stop_token stop) {
    if (maxAttempts < 1) throw std::invalid_argument("fetchHuggingFaceFile needs at least one attempt");
    if (enforceOffline()) throw OfflineError::networkDisabled("fetchHuggingFaceFile(" + description + ")");
    platform::HttpRequest request = hubRequest(url);
    request.maxBodyBytes = kMaxListingBytes;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        try {
            platform::HttpResponse r = sharedSession().send(request, stop);
            if (r.status == 429 || r.status == 503) throw HFError::rateLimited(r.status, "HTTP " + std::to_string(r.status));
            if (r.isSuccess()) return r.body;
            throw HFError::invalidResponse();
        } catch (...) {
            error = std::current_exception();
        }
        if (attempt >= maxAttempts || stop.stop_requested()) std::rethrow_exception(error);
        const double wait = minBackoff * std::pow(2.0, attempt - 1);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                         " failed: " + describe(error) + ". Retrying in " + platform::format("%.1f", wait) + "s.");
        if (!clock().sleepFor(platform::fromSeconds(wait), stop)) throwCancelled(url);
    }
}

void DownloadUtils::validateJSONResponse(std::string_view body, const std::string& path) {
    if (!isUtf8(body)) return;
    std::string_view trimmed = trimUnicode(body);
    if (startsWith(trimmed, "<") || containsIgnoringAsciiCase(trimmed, "<!doctype html")) {
        std::string snippet;
        std::size_t count = 0;
        for (auto g : StringUtils::graphemeClusters(trimmed)) {
            if (count++ == 100) break;
            snippet += g;
        }
        // A cluster may hold any number of combining marks: the snippet is cut in bytes too.
        throw HFError::htmlErrorResponse(path, abbreviated(snippet, 1024));
    }
}

bool DownloadUtils::isRetryableDownloadError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::HttpError& e) {
        return e.kind() == platform::HttpError::Kind::timeout || e.kind() == platform::HttpError::Kind::connection;
    } catch (const HuggingFaceDownloadError& e) {
        if (e.kind() == HuggingFaceDownloadError::Kind::rateLimited) return true;
        if (e.kind() == HuggingFaceDownloadError::Kind::downloadFailed && e.httpStatus())
            return *e.httpStatus() >= 500 && *e.httpStatus() <= 599;
        return false;
    } catch (...) {
        return false;
    }
}

void DownloadUtils::downloadFileWithRetry(const platform::HttpRequest& request, const std::string& path,
                                          const fs::path& destination, const ByteProgressHandler& onProgress,
                                          int maxAttempts, double minBackoff, std::stop_token stop,
                                          const platform::HttpSession::DownloadCheck& check) {
    platform::HttpProgressHandler progress = adaptProgress(onProgress, stop);
    // The file may take no more than its volume has free, nor more than any file of the
    // hub holds: a larger declared size is refused before anything is asked for.
    const std::uint64_t room = roomForFileIn(destination.parent_path());
    if (request.maxBodyBytes && *request.maxBodyBytes > room) {
        const std::string declared = "The hub declares " + std::to_string(*request.maxBodyBytes) + " bytes for it, ";
        if (*request.maxBodyBytes > kMaxFileBytes)
            throw HFError::downloadFailed(path, declared + "more than any file the hub stores (" +
                                                    std::to_string(kMaxFileBytes) + " bytes).");
        throw HFError::downloadFailed(path, declared + "more than the " + std::to_string(room) +
                                                " bytes free on the volume it is saved to.");
    }
    platform::HttpRequest bounded = request;
    if (!request.maxBodyBytes) {
        // Neither the listing nor the answer bounds the body: it could go on for ever.
        progress = [progress, path](const platform::HttpProgress& p) {
            if (!p.totalExpected)
                throw HFError::downloadFailed(path, "The hub declared no size for the file.");
            return progress(p);
        };
        // An answer that declares more than there is room for fails as its head arrives.
        bounded.maxBodyBytes = room;
    }
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        try {
            platform::HttpResponse r = sharedSession().download(bounded, destination, progress, stop, check);
            if (r.status == 429 || r.status == 503)
                throw HFError::rateLimited(r.status, "Rate limited while downloading " + abbreviated(path));
            if (!r.isSuccess()) throw HFError::downloadFailed(path, httpStatusDescription(r.status), r.status);
            return;
        } catch (...) {
            error = std::current_exception();
        }
        if (attempt < maxAttempts && !stop.stop_requested() && isRetryableDownloadError(error)) {
            const double wait = minBackoff * std::pow(2.0, attempt - 1);
            logger().warning("Download attempt " + std::to_string(attempt) + " for " + abbreviated(path) + " failed: " +
                             describe(error) + ". Retrying in " + platform::format("%.1f", wait) + "s.");
            if (!clock().sleepFor(platform::fromSeconds(wait), stop)) throwCancelled(request.url);
            continue;
        }
        rethrowNamingFile(error, path);
    }
}

// ---- repository download

void DownloadUtils::downloadRepo(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                                 const NameSet& additionalModelNames, const ProgressHandler& progressHandler,
                                 std::stop_token stop) {
    const std::string folder(folderName(repo));
    if (enforceOffline()) throw OfflineError::networkDisabled("downloadRepo(" + folder + ")");
    logger().info("Downloading " + folder + " from HuggingFace...");
    const fs::path repoDir = to / folder;
    prepareFolder(to, repoDir);
    removeStaleDownloads(repoDir);

    NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::string remote(remotePath(repo));
    const std::optional<std::string> sub =
        subPath(repo) ? std::optional<std::string>(std::string(*subPath(repo))) : std::nullopt;
    std::vector<std::string> prefixes;
    for (auto& name : required) prefixes.push_back((sub ? *sub + "/" : std::string()) + name + "/");

    auto report = [&](double fraction, DownloadPhase phase) {
        if (progressHandler) progressHandler(DownloadProgress{fraction, std::move(phase)});
    };
    report(0, DownloadPhase::listing());

    auto anyPrefix = [&](const std::function<bool(const std::string&)>& test) {
        return std::any_of(prefixes.begin(), prefixes.end(), test);
    };
    auto listDirectory = [&](const std::string& path) {
        const std::string url = ModelRegistry::apiModels(remote, path.empty() ? "tree/main" : "tree/main/" + path);
        platform::HttpResponse r = fetchListing(url, path, stop);
        if (r.status == 429 || r.status == 503) throw HFError::rateLimited(r.status, "Rate limited while listing files");
        return parseListing(r.body, path);
    };
    auto step = [&](const Entry& listed) {
        const std::string& p = listed.path;
        requireSafe(p);
        if (listed.type == "directory") {
            bool qualifies;
            if (sub) {
                qualifies = p == *sub || startsWith(p, *sub + "/") ||
                            anyPrefix([&](const std::string& x) { return startsWith(p, x); }) ||
                            anyPrefix([&](const std::string& x) { return startsWith(x, p + "/"); });
            } else {
                qualifies = prefixes.empty() ||
                            anyPrefix([&](const std::string& x) { return startsWith(p, x) || startsWith(x, p + "/"); });
            }
            return qualifies ? WalkStep::enter : WalkStep::skip;
        }
        if (listed.type == "file") {
            bool qualifies;
            if (sub) {
                const bool inside = startsWith(p, *sub + "/");
                if (endsWith(p, ".json") || endsWith(p, ".model")) {
                    qualifies = inside;
                } else {
                    qualifies = inside && (anyPrefix([&](const std::string& x) { return startsWith(p, x); }) ||
                                           prefixes.empty() || endsWith(p, ".bin"));
                }
            } else {
                qualifies = prefixes.empty() || anyPrefix([&](const std::string& x) { return startsWith(p, x); }) ||
                            endsWith(p, ".json") || endsWith(p, ".txt");
            }
            return qualifies ? WalkStep::take : WalkStep::skip;
        }
        return WalkStep::skip;
    };
    std::vector<Entry> entries =
        walkRepository(remote, sub ? *sub : std::string(), config().walk, listDirectory, step);

    if (sub) {
        std::set<std::string> present;
        for (auto& e : entries) present.insert(lastComponent(e.path));
        std::set<std::string> missing;
        for (auto& name : required) {
            if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
            if (!present.count(lastComponent(name))) missing.insert(name);
        }
        if (!missing.empty()) {
            const std::string url = ModelRegistry::apiModels(remote, "tree/main");
            platform::HttpResponse r = fetchListing(url, "", stop);
            if (r.status == 429 || r.status == 503)
                throw HFError::rateLimited(r.status, "Rate limited while listing root files");
            for (auto& listed : parseListing(r.body, "")) {
                if (listed.type != "file") continue;
                requireSafe(listed.path);
                if (missing.count(lastComponent(listed.path))) entries.push_back(std::move(listed));
            }
        }
    }

    const int n = static_cast<int>(entries.size());
    logger().info("Found " + std::to_string(n) + " files to download");
    long long totalBytes = 0;
    for (auto& e : entries) totalBytes = saturatingAdd(totalBytes, countedBytes(e.size));
    long long completedBytes = 0;

    for (int i = 0; i < n; ++i) {
        const Entry& entry = entries[static_cast<std::size_t>(i)];
        std::string relative = entry.path;
        if (sub && startsWith(relative, *sub + "/")) relative = relative.substr(sub->size() + 1);
        const fs::path destination = repoDir / relative;
        dropLinkAt(destination);
        if (holdsListedFile(destination, entry)) {
            completedBytes = saturatingAdd(completedBytes, countedBytes(entry.size));
            continue;
        }
        prepareFolder(to, destination.parent_path());
        clearFileName(destination);
        if (entry.size == 0) {
            createEmptyFile(destination);
            continue;
        }
        const std::string url = ModelRegistry::resolveModel(remote, percentEncodePath(entry.path));
        platform::HttpRequest request = hubRequest(url);
        if (entry.size > 0) request.maxBodyBytes = static_cast<std::uint64_t>(entry.size);
        ByteProgressHandler onBytes;
        if (progressHandler) {
            onBytes = [&, i](std::int64_t written, std::int64_t) {
                if (totalBytes < 1) return;
                const double fraction = std::min(0.5, (static_cast<double>(completedBytes) + static_cast<double>(written)) *
                                                          0.5 / static_cast<double>(totalBytes));
                progressHandler(DownloadProgress{fraction, DownloadPhase::downloading(i, n)});
            };
        }
        downloadFileWithRetry(request, entry.path, destination, onBytes, 4, 1.0, stop, listedFileCheck(entry));
        completedBytes = saturatingAdd(completedBytes, countedBytes(entry.size));
        if ((i + 1) % 10 == 0 || i + 1 == n)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        if (progressHandler) {
            const double fraction = totalBytes < 1 ? (i + 1) * 0.5 / n
                                                   : static_cast<double>(completedBytes) * 0.5 / static_cast<double>(totalBytes);
            progressHandler(DownloadProgress{fraction, DownloadPhase::downloading(i + 1, n)});
        }
    }

    for (auto& name : required)
        if (!existsAt(repoDir / name)) throw HFError::modelNotFound(name);
    logger().info("Downloaded all required models for " + folder);
}

void DownloadUtils::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                         const ProgressHandler& progressHandler,
                                         const std::function<bool(const std::string&)>& shouldSkip,
                                         std::stop_token stop) {
    const std::string folder(folderName(repo));
    if (enforceOffline()) throw OfflineError::networkDisabled("downloadSubdirectory(" + folder + "/" + subdirectory + ")");
    auto report = [&](double fraction, DownloadPhase phase) {
        if (progressHandler) progressHandler(DownloadProgress{fraction, std::move(phase)});
    };
    report(0, DownloadPhase::listing());
    const std::string remote(remotePath(repo));
    if (!isSafeRelativePath(subdirectory)) throw HFError::unsafePath(subdirectory);
    // Only a folder that really lies inside `to` is cleaned: a link there may lead out.
    if (resolvesInside(to, to / subdirectory)) removeStaleDownloads(to / subdirectory);

    auto listFiles = [&](const std::string& path) {
        const std::string url = ModelRegistry::apiModels(remote, "tree/main/" + path);
        // As fetchWithAuth: the offline switch is looked at again before each listing.
        if (enforceOffline()) throw OfflineError::networkDisabled("fetchWithAuth(" + url + ")");
        platform::HttpResponse r = fetchListing(url, path, stop);
        if (r.status == 429 || r.status == 503)
            throw HFError::rateLimited(r.status, "Rate limited while listing files in " + abbreviated(path));
        return parseListing(r.body, path);
    };
    auto step = [&](const Entry& listed) {
        if (shouldSkip && shouldSkip(listed.path)) return WalkStep::skip;
        requireSafe(listed.path);
        if (listed.type == "directory") return WalkStep::enter;
        if (listed.type == "file") return WalkStep::take;
        return WalkStep::skip;
    };
    std::vector<Entry> entries = walkRepository(remote, subdirectory, config().walk, listFiles, step);

    const int n = static_cast<int>(entries.size());
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    report(n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n));

    for (int i = 0; i < n; ++i) {
        const Entry& entry = entries[static_cast<std::size_t>(i)];
        const fs::path destination = to / entry.path;
        dropLinkAt(destination);
        if (!holdsListedFile(destination, entry)) {
            prepareFolder(to, destination.parent_path());
            clearFileName(destination);
            if (entry.size == 0) {
                createEmptyFile(destination);
            } else {
                const std::string url = ModelRegistry::resolveModel(remote, percentEncodePath(entry.path));
                platform::HttpRequest request = hubRequest(url);
                if (entry.size > 0) request.maxBodyBytes = static_cast<std::uint64_t>(entry.size);
                // One attempt: no retry, no byte progress.
                downloadFileWithRetry(request, entry.path, destination, {}, 1, 0, stop, listedFileCheck(entry));
            }
            report(static_cast<double>(i + 1) / n, DownloadPhase::downloading(i + 1, n));
            if ((i + 1) % 5 == 0 || i + 1 == n)
                logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + subdirectory +
                              " files");
        } else {
            report(static_cast<double>(i + 1) / n, DownloadPhase::downloading(i + 1, n));
        }
    }
    logger().info("Downloaded " + subdirectory + " from " + folder);
}

// ---- model loading

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      platform::ml::ComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const ProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    const fs::path repoDir = directory / std::string(folderName(repo));
    // A folder that only the first attempt made (a first download that failed) is no
    // corrupted cache: it is removed without being called one.
    const bool hadCache = existsAt(repoDir);
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
    } catch (...) {
        const std::string description = describe(std::current_exception());
        if (enforceOffline()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        // A cancelled load is not a damaged cache: keep what is on disk.
        if (stop.stop_requested()) throw;
        logger().warning("First load failed: " + description);
    }
    logger().info("Deleting cache and re-downloading\u2026");
    if (existsAt(repoDir)) {
        std::error_code ec;
        fs::remove_all(repoDir, ec);
        if (ec) {
            logger().warning("Failed to delete cache: " + ec.message());
            logger().info("Will attempt to overwrite during re-download");
        } else if (hadCache) {
            logger().info("Successfully deleted corrupted cache at " + repoDir.string());
        }
    }
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                          const fs::path& directory,
                                                          platform::ml::ComputeUnits computeUnits,
                                                          const std::optional<std::string>& variant,
                                                          const ProgressHandler& progressHandler,
                                                          std::stop_token stop) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const std::string folder(folderName(repo));
    const fs::path repoDir = directory / folder;
    auto report = [&](double fraction, DownloadPhase phase) {
        if (progressHandler) progressHandler(DownloadProgress{fraction, std::move(phase)});
    };

    const NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    NameSet extra;
    for (auto& name : modelNames)
        if (!required.count(name)) extra.insert(name);
    NameSet needed = required;
    needed.insert(extra.begin(), extra.end());

    std::vector<std::string> missing;
    for (auto& name : needed)
        if (!existsAt(repoDir / name)) missing.push_back(name);

    if (missing.empty()) {
        logger().info("Found " + folder + " locally, no download needed");
        report(0.5, DownloadPhase::downloading(0, 0));
    } else if (enforceOffline()) {
        std::sort(missing.begin(), missing.end());
        logger().error("Offline mode: required models missing at " + repoDir.string() + ": " + quotedList(missing));
        throw OfflineError::modelMissing(folder, missing);
    } else {
        logger().info("Models not found in cache at " + repoDir.string());
        downloadRepo(repo, directory, variant, extra, progressHandler, stop);
    }

    // A JSON file of the set that does not parse makes the whole set corrupt, so that
    // loadModels fetches it again. Offline nothing could replace it: the file's own
    // reader reports it then.
    if (!enforceOffline()) {
        if (auto damaged = firstUnparsableJsonFile(repoDir)) {
            const std::string relative = fs::relative(*damaged, repoDir).string();
            logger().error("Corrupt JSON file in " + folder + ": " + relative);
            throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, *damaged,
                                 "Model file is not valid JSON: " + relative);
        }
    }

    const platform::ml::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    LoadedModels models;
    const std::size_t n = modelNames.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.stop_requested()) throwCancelled(repoDir.string());
        const std::string& name = modelNames[i];
        const fs::path modelPath = repoDir / name;
        std::error_code ec;
        const fs::file_status status = fs::status(modelPath, ec);
        if (!fs::exists(status))
            throw ModelFileError(ModelFileError::Kind::fileNoSuchFile, modelPath, "Model file not found: " + name);
        if (!fs::is_directory(status))
            throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, modelPath,
                                 "Model path is not a directory: " + name);
        if (!existsAt(modelPath / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, modelPath / "coremldata.bin",
                                 "Missing coremldata.bin in model: " + name);
        }
        report(0.5 + static_cast<double>(i) * 0.5 / static_cast<double>(n), DownloadPhase::compiling(name));
        const auto start = clock().now();
        models[name] = platform::ml::Model::load(modelPath, configuration);
        const double ms = platform::toSeconds(clock().now() - start) * 1000.0;
        logger().info("Compiled model " + name + " in " + platform::format("%.2f", ms) + " ms :: " + SystemInfo::summary());
    }
    report(1.0, DownloadPhase::compiling(""));
    return models;
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(directory / std::string(folderName(repo)), ec);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ec;
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ec);
    fs::remove_all(TtsCacheDirectory::root(), ec);
    logger().info("All model caches cleared");
}

// ---- paths

void DownloadUtils::createDirectoryRobustly(const fs::path& path) {
    const fs::path target = fs::absolute(path);
    fs::path current = "/";
    bool first = true;
    for (const auto& component : target) {
        if (first) {
            first = false;
            if (component == "/") continue;
        }
        if (component.empty()) continue;
        current /= component;
        std::error_code ec;
        const fs::file_status status = fs::status(current, ec);
        if (!fs::exists(status)) {
            fs::create_directories(target);
            return;
        }
        if (fs::is_directory(status)) continue;
        logger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

std::string DownloadUtils::percentEncodePath(std::string_view path) { return platform::percentEncodePath(path); }

bool DownloadUtils::isSafeRelativePath(std::string_view path) { return platform::isSafeRelativePath(path); }

}  // namespace sonorin
