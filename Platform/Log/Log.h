#pragma once
// The system log: entries of subsystem, category, level, time and message, kept as
// JSON lines under the XDG state folder and read back newest first.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"

namespace platform {

// Ordered by severity. `notice` is the default level.
enum class LogLevel { debug, info, notice, error, fault };

std::string_view toRaw(LogLevel level);                 // "debug", "info", "notice", "error", "fault"
std::optional<LogLevel> logLevelFromRaw(std::string_view raw);

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::notice;
    WallTime time;
    std::string message;
    // The run of the program that wrote it (logProcess() of that run); empty when unknown.
    std::string process = {};
};

// This run of the program: the process id and a random part, so that the log of an
// earlier run that had the same process id is not taken for this one's.
const std::string& logProcess();

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
    // Entries of `subsystem` at `minLevel` or above, newest first, at most `limit`.
    virtual std::vector<LogEntry> read(const std::string& subsystem, LogLevel minLevel,
                                       std::size_t limit) const = 0;
    // The same, of the entries written by the run `process` only.
    virtual std::vector<LogEntry> readProcess(const std::string& subsystem, LogLevel minLevel, std::size_t limit,
                                              const std::string& process) const;
};

// JSON lines in `folder`/"log.jsonl", rotated to "log.1.jsonl" … when the file passes
// `maxBytes`, keeping `maxFiles` files in all. The folder is 0700 and the files 0600
// (PrivateFiles.h), existing ones closed to others when the file is first opened. While the folder cannot be written, the
// first failure is said once on stderr (what stands in the way where that is found: "<path>
// is a file where a folder should be", "the folder <path> is read-only", see
// PlainProblems.h) and every error and fault entry goes to stderr
// as one line ("<level> <subsystem> <category>: <message>"), so that what says data is
// being lost is not lost itself; lesser entries are dropped. The next write that
// succeeds ends that state (a later failure is said again).
class FileLogSink final : public LogSink {
public:
    explicit FileLogSink(std::filesystem::path folder, std::size_t maxBytes = 4 * 1024 * 1024,
                         std::size_t maxFiles = 4);
    ~FileLogSink() override;
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> read(const std::string& subsystem, LogLevel minLevel, std::size_t limit) const override;
    std::vector<LogEntry> readProcess(const std::string& subsystem, LogLevel minLevel, std::size_t limit,
                                      const std::string& process) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide sink: a FileLogSink in paths::appStateFolder()/"logs" (the state
// home's folder of the program's identity) created on first use, unless replaced
// (tests install an in-memory sink).
std::shared_ptr<LogSink> logSink();
void setLogSink(std::shared_ptr<LogSink> sink);
// Installs `sink` (nullptr: the default file sink on next use) and returns the sink that
// was installed before, nullptr when none was, so that a caller can put it back.
std::shared_ptr<LogSink> exchangeLogSink(std::shared_ptr<LogSink> sink);

// A named source of entries, e.g. Logger("org.example.editor", "Autosave").
class Logger {
public:
    Logger(std::string subsystem, std::string category);
    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view m) const { log(LogLevel::debug, m); }
    void info(std::string_view m) const { log(LogLevel::info, m); }
    void notice(std::string_view m) const { log(LogLevel::notice, m); }
    void error(std::string_view m) const { log(LogLevel::error, m); }
    void fault(std::string_view m) const { log(LogLevel::fault, m); }
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Marks named intervals of work (an inference, a pipeline stage) so that traces can
// tell them apart and time them. Each begin and end is a debug entry of the
// signposter's logger: "begin <name> #<id>: <message>" and "end <name> #<id>: <ms> ms" (three decimals),
// the id pairing the two when intervals of one name overlap.
class SignpostInterval;

class Signposter {
public:
    // `clock` times the intervals; nullptr is the system clock. It must outlive the
    // intervals begun here.
    explicit Signposter(Logger logger, const Clock* clock = nullptr);
    SignpostInterval beginInterval(std::string_view name, std::string_view message = {}) const;
    const Logger& logger() const { return logger_; }

private:
    friend class SignpostInterval;
    Logger logger_;
    const Clock* clock_;
};

// An open interval; ended by `end()` or, on every other way out of its scope, by its
// destructor. Ending twice ends it once.
class SignpostInterval {
public:
    SignpostInterval(SignpostInterval&& other) noexcept;
    SignpostInterval& operator=(SignpostInterval&&) = delete;
    SignpostInterval(const SignpostInterval&) = delete;
    ~SignpostInterval();
    void end();
    bool isOpen() const { return open_; }
    std::uint64_t id() const { return id_; }

private:
    friend class Signposter;
    SignpostInterval(const Signposter& signposter, std::string name, std::uint64_t id, MonotonicTime began);
    const Signposter* signposter_;
    std::string name_;
    std::uint64_t id_;
    MonotonicTime began_;
    bool open_ = true;
};

}  // namespace platform
