#include "Platform/Log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/PrivateFiles.h"
#include "Platform/Core/RegularFile.h"
#include "Platform/Log/PlainProblems.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "notice", "error", "fault"};

// "2026-05-28T10:00:00.123Z": UTC with milliseconds.
std::string formatTime(WallTime t) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];  // room for any int fields, so the compiler sees no truncation
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

bool parseInt(std::string_view s, int& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::optional<WallTime> parseTime(std::string_view s) {
    // Exactly the layout formatTime writes.
    if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != '.' || s[23] != 'Z')
        return std::nullopt;
    int year, month, day, hour, minute, second, millis;
    if (!parseInt(s.substr(0, 4), year) || !parseInt(s.substr(5, 2), month) || !parseInt(s.substr(8, 2), day) ||
        !parseInt(s.substr(11, 2), hour) || !parseInt(s.substr(14, 2), minute) ||
        !parseInt(s.substr(17, 2), second) || !parseInt(s.substr(20, 3), millis))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    auto tp = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
    return time_point_cast<WallTime::duration>(tp);
}

std::string encodeLine(const LogEntry& e) {
    nlohmann::ordered_json j;
    j["time"] = formatTime(e.time);
    j["subsystem"] = e.subsystem;
    j["category"] = e.category;
    j["level"] = std::string(toRaw(e.level));
    j["message"] = e.message;
    if (!e.process.empty()) j["process"] = e.process;
    // Invalid UTF-8 in a message is replaced rather than failing the write.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<LogEntry> decodeLine(std::string_view line) {
    // An entry is one object of a few texts: a line that nests or numbers more (a damaged
    // or foreign file) is not parsed into a tree of its own.
    nlohmann::json j;
    try {
        j = parseBoundedJson(line, {2, 64});
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    auto str = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return nullptr;
        return it->get_ptr<const std::string*>();
    };
    const std::string *time = str("time"), *subsystem = str("subsystem"), *category = str("category"),
                      *level = str("level"), *message = str("message");
    if (!time || !subsystem || !category || !level || !message) return std::nullopt;
    auto t = parseTime(*time);
    auto l = logLevelFromRaw(*level);
    if (!t || !l) return std::nullopt;
    const std::string* process = str("process");
    return LogEntry{*subsystem, *category, *l, *t, *message, process ? *process : std::string()};
}

bool matches(const LogEntry& e, const std::string& subsystem, LogLevel minLevel) {
    return e.subsystem == subsystem && static_cast<int>(e.level) >= static_cast<int>(minLevel);
}

}  // namespace

std::string_view toRaw(LogLevel level) {
    auto i = static_cast<std::size_t>(level);
    return i < kLevelNames.size() ? kLevelNames[i] : kLevelNames[2];
}

std::optional<LogLevel> logLevelFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (kLevelNames[i] == raw) return static_cast<LogLevel>(i);
    return std::nullopt;
}

// MARK: FileLogSink

struct FileLogSink::Impl {
    fs::path folder;
    std::size_t maxBytes;
    std::size_t maxFiles;
    mutable std::mutex mutex;
    int fd = -1;
    std::size_t size = 0;
    bool reportedFailure = false;
    std::string failure;  // why the file could not be written, for the one report of it
    bool tightenedRotated = false;

    ~Impl() { closeFile(); }

    fs::path fileAt(std::size_t index) const {
        return folder / (index == 0 ? std::string("log.jsonl") : "log." + std::to_string(index) + ".jsonl");
    }

    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            size += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool openFile() {
        if (fd >= 0) return true;
        // The log is its user's alone: the folder 0700, the files 0600, and files an
        // earlier version left open to others are closed to them.
        std::error_code ec;
        makePrivateFolder(folder, ec);
        fd = openPrivateFile(fileAt(0), O_WRONLY | O_APPEND);
        if (fd < 0) {
            const int error = errno;
            failure = error == ENXIO    ? "it is not a regular file"
                      : error == EISDIR ? "it is a folder"
                      : error == ELOOP  ? "it is a symbolic link"
                                        : whyNotOpened(error, ec);
            return false;
        }
        if (!tightenedRotated) {
            tightenedRotated = true;
            for (std::size_t i = 1; i < maxFiles; ++i) tightenToOwner(fileAt(i), ec);
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            failure = std::strerror(errno);
            closeFile();
            return false;
        }
        size = static_cast<std::size_t>(st.st_size);
        // A line cut short by a crash must not swallow the next one.
        if (size > 0) {
            char last = '\n';
            int rfd = ::open(fileAt(0).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (rfd >= 0) {
                if (::pread(rfd, &last, 1, static_cast<off_t>(size - 1)) != 1) last = '\n';
                ::close(rfd);
            }
            if (last != '\n' && !writeAll("\n")) {
                failure = std::strerror(errno);
                closeFile();
                return false;
            }
        }
        return true;
    }

    // Why the file could not be opened for writing (`error`), after making its folder
    // failed with `folderError` or not: which folder could not be made and why, a folder
    // or file that may not be written; the system's words otherwise.
    std::string whyNotOpened(int error, const std::error_code& folderError) const {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            if (const auto problem = folderProblem(folder)) return problem->what;
            return "cannot make the folder " + folder.string() + ": " +
                   (folderError ? folderError.message() : std::strerror(error));
        }
        if (error == EACCES || error == EPERM || error == EROFS)
            if (const auto problem = fileProblem(fileAt(0))) return problem->what;
        return std::strerror(error);
    }

    void rotate() {
        closeFile();
        std::error_code ec;
        if (maxFiles <= 1) {
            fs::remove(fileAt(0), ec);
            return;
        }
        fs::remove(fileAt(maxFiles - 1), ec);
        for (std::size_t i = maxFiles - 1; i-- > 0;) {
            if (fs::exists(fileAt(i), ec)) fs::rename(fileAt(i), fileAt(i + 1), ec);
        }
    }

    void write(const LogEntry& entry, const std::string& line) {
        if (!openFile()) return fail(entry);
        if (size > 0 && size + line.size() > maxBytes) {
            rotate();
            if (!openFile()) return fail(entry);
        }
        if (!writeAll(line)) {
            failure = std::strerror(errno);
            return fail(entry);
        }
        reportedFailure = false;
    }

    void fail(const LogEntry& entry) {
        // The log cannot report its own failure through itself; say it once on stderr,
        // and keep the entries that report faults there while the file stays out of reach.
        if (!reportedFailure) {
            reportedFailure = true;
            writeToStderr("log: cannot write to " + fileAt(0).string() + (failure.empty() ? "" : ": " + failure) + "\n");
        }
        if (entry.level >= LogLevel::error)
            writeToStderr(std::string(toRaw(entry.level)) + " " + entry.subsystem + " " + entry.category + ": " +
                          entry.message + "\n");
        closeFile();
    }

    // The newest `limit` entries that `keep` accepts, newest first.
    std::vector<LogEntry> read(std::size_t limit, const std::function<bool(const LogEntry&)>& keep) const {
        std::lock_guard lock(mutex);
        std::vector<LogEntry> out;
        for (std::size_t i = 0; i < maxFiles && out.size() < limit; ++i) {
            const std::string text = newestText(fileAt(i));
            std::vector<std::string_view> lines;
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t end = std::min(text.find('\n', start), text.size());
                lines.push_back(std::string_view(text).substr(start, end - start));
                start = end + 1;
            }
            for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
                auto e = decodeLine(*it);
                if (e && keep(*e)) out.push_back(std::move(*e));
            }
        }
        return out;
    }

    // The text of one log file, or of its newest `maxBytes` when it holds more (rotation
    // keeps ours within that; a line cut at the front is dropped). Anything but a regular
    // file, or one that cannot be read, reads as empty.
    std::string newestText(const fs::path& file) const {
        try {
            RegularFile opened = RegularFile::openIfPresent(file);
            if (!opened.isOpen()) return {};
            const bool cut = opened.size() > maxBytes;
            if (cut && ::lseek(opened.fd(), static_cast<off_t>(opened.size() - maxBytes), SEEK_SET) < 0) return {};
            // One that grows meanwhile is read to the bound.
            std::string text = opened.readAll({maxBytes + (1 << 16), "a log file"});
            if (cut) {
                const std::size_t newline = text.find('\n');
                text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
            }
            return text;
        } catch (const FileReadError&) {
            return {};
        }
    }

    static void writeToStderr(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

FileLogSink::FileLogSink(fs::path folder, std::size_t maxBytes, std::size_t maxFiles)
    : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(folder);
    impl_->maxBytes = std::max<std::size_t>(maxBytes, 1);
    impl_->maxFiles = std::max<std::size_t>(maxFiles, 1);
}

FileLogSink::~FileLogSink() = default;

void FileLogSink::write(const LogEntry& entry) {
    std::string line = encodeLine(entry);
    std::lock_guard lock(impl_->mutex);
    impl_->write(entry, line);
}

std::vector<LogEntry> FileLogSink::read(const std::string& subsystem, LogLevel minLevel, std::size_t limit) const {
    return impl_->read(limit, [&](const LogEntry& e) { return matches(e, subsystem, minLevel); });
}

std::vector<LogEntry> FileLogSink::readProcess(const std::string& subsystem, LogLevel minLevel, std::size_t limit,
                                               const std::string& process) const {
    return impl_->read(limit,
                       [&](const LogEntry& e) { return e.process == process && matches(e, subsystem, minLevel); });
}

std::vector<LogEntry> LogSink::readProcess(const std::string& subsystem, LogLevel minLevel, std::size_t limit,
                                           const std::string& process) const {
    std::vector<LogEntry> out;
    for (auto& e : read(subsystem, minLevel, std::numeric_limits<std::size_t>::max())) {
        if (out.size() >= limit) break;
        if (e.process == process) out.push_back(std::move(e));
    }
    return out;
}

const std::string& logProcess() {
    static const std::string id = [] {
        std::random_device random;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%ld-%08x%08x", static_cast<long>(::getpid()), random(), random());
        return std::string(buffer);
    }();
    return id;
}

// MARK: Process-wide sink

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> sink;
    return sink;
}
}  // namespace

std::shared_ptr<LogSink> logSink() {
    std::lock_guard lock(sinkMutex());
    auto& sink = sinkSlot();
    if (!sink) sink = std::make_shared<FileLogSink>(paths::appStateFolder() / "logs");
    return sink;
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    sinkSlot() = std::move(sink);
}

std::shared_ptr<LogSink> exchangeLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    return std::exchange(sinkSlot(), std::move(sink));
}

// MARK: Logger

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    LogEntry entry{subsystem_, category_, level, Clock::system().wallNow(), std::string(message), logProcess()};
    if (auto sink = logSink()) sink->write(entry);
}

Signposter::Signposter(Logger logger, const Clock* clock) : logger_(std::move(logger)), clock_(clock) {}

SignpostInterval Signposter::beginInterval(std::string_view name, std::string_view message) const {
    static std::atomic<std::uint64_t> nextId{1};
    const std::uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);
    std::string line = "begin " + std::string(name) + " #" + std::to_string(id);
    if (!message.empty()) line += ": " + std::string(message);
    logger_.debug(line);
    const Clock& clock = clock_ ? *clock_ : Clock::system();
    return SignpostInterval(*this, std::string(name), id, clock.now());
}

SignpostInterval::SignpostInterval(const Signposter& signposter, std::string name, std::uint64_t id,
                                   MonotonicTime began)
    : signposter_(&signposter), name_(std::move(name)), id_(id), began_(began) {}

SignpostInterval::SignpostInterval(SignpostInterval&& other) noexcept
    : signposter_(other.signposter_),
      name_(std::move(other.name_)),
      id_(other.id_),
      began_(other.began_),
      open_(std::exchange(other.open_, false)) {}

SignpostInterval::~SignpostInterval() {
    try {
        end();
    } catch (...) {
    }
}

void SignpostInterval::end() {
    if (!open_) return;
    open_ = false;
    const Clock& clock = signposter_->clock_ ? *signposter_->clock_ : Clock::system();
    const double ms = std::chrono::duration<double, std::milli>(clock.now() - began_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", ms);
    signposter_->logger_.debug("end " + name_ + " #" + std::to_string(id_) + ": " + elapsed + " ms");
}

}  // namespace platform
