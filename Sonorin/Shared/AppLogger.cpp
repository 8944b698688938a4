/*
 * Routes each message to the system log under the logger's subsystem and category, and echoes
 * warnings, errors and faults to standard error as a timestamped console line. A process-wide
 * default subsystem sits behind a mutex and is read once per logger at construction. A clock
 * override is an atomic pointer read each time a console line is stamped. LogConsole writes the
 * same line under a lock of its own.
 */
#include "Sonorin/Shared/AppLogger.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "Platform/Core/Clock.h"
#include "Platform/Log/Log.h"

namespace sonorin {

namespace {

std::mutex& subsystemMutex() {
    // Function-local statics are created on first use, so the default exists even for loggers
    // built during static initialisation elsewhere.
    static std::mutex m;
    return m;
}

std::string& subsystemStorage() {
    static std::string s = "com.tarnwick";
    return s;
}

std::atomic<platform::Clock*>& loggerClockOverride() {
    // The logger never deletes the clock stored here; whoever sets it must keep it alive until it
    // is replaced or reset to nullptr.
    static std::atomic<platform::Clock*> c{nullptr};
    return c;
}

platform::Clock& currentClock() {
    platform::Clock* c = loggerClockOverride().load();
    return c ? *c : platform::Clock::system();
}

platform::LogLevel unifiedLevel(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return platform::LogLevel::debug;
        case AppLogger::Level::info: return platform::LogLevel::info;
        case AppLogger::Level::notice: return platform::LogLevel::notice;
        // The system log gets no separate warning level, so warnings are filed as errors; the
        // console tag still reads WARN.
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return platform::LogLevel::error;
        case AppLogger::Level::fault: return platform::LogLevel::fault;
    }
    return platform::LogLevel::notice;
}

bool echoed(AppLogger::Level level) {
    return level == AppLogger::Level::warning || level == AppLogger::Level::error || level == AppLogger::Level::fault;
}

std::string formatTime(platform::WallTime t) {
    using namespace std::chrono;
    auto sinceEpoch = t.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    // duration_cast truncates toward zero, so times before the epoch give negative millis: −1.250
    // s yields −1 s and −250 ms, corrected to −2 s plus 750 ms.
    if (millis < 0) {
        millis += 1000;
        secs -= seconds(1);
    }
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // Hours, minutes and seconds are shown in the local time zone.
    localtime_r(&tt, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return buf;
}

// One write of the whole line to standard error; on failure a note goes to standard
// output and the caller carries on.
void writeToStandardError(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    // A short write advances the pointer and sends the rest; an interrupted write is retried.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string note = std::string("Failed to write to stderr: ") + std::strerror(errno) + "\n";
            std::fwrite(note.data(), 1, note.size(), stdout);
            std::fflush(stdout);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    platform::Logger(subsystem_, category_).log(unifiedLevel(level), message);
    // The system-log entry is made first; only warning and above are echoed.
    if (echoed(level)) writeToStandardError(consoleLine(level, category_, message) + "\n");
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex());
    return subsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemStorage() = std::move(subsystem);
}

void AppLogger::setClock(platform::Clock* clock) { loggerClockOverride().store(clock); }

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message) {
    std::string line = "[";
    line += formatTime(currentClock().wallNow());
    line += "] [";
    line += levelTag(level);
    line += "] [Sonorin.";
    line += category;
    line += "] ";
    line += message;
    return line;
}

int toRaw(AppLogger::Level level) { return static_cast<int>(level); }

std::optional<AppLogger::Level> appLoggerLevelFromRaw(int raw) {
    // Raw 0 to 5 map to debug through fault in declaration order, e.g. 3 is warning; 6 or −1 give
    // nullopt.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<AppLogger::Level>(raw);
}

std::string_view levelTag(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return "DEBUG";
        case AppLogger::Level::info: return "INFO";
        case AppLogger::Level::notice: return "NOTICE";
        case AppLogger::Level::warning: return "WARN";
        case AppLogger::Level::error: return "ERROR";
        case AppLogger::Level::fault: return "FAULT";
    }
    return "INFO";
}

void LogConsole::write(AppLogger::Level level, std::string_view category, std::string_view message) {
    // One static mutex shared by every LogConsole instance, so lines from different consoles never
    // interleave.
    static std::mutex serial;
    std::lock_guard lock(serial);
    writeToStandardError(AppLogger::consoleLine(level, category, message) + "\n");
}

}  // namespace sonorin
