/*
 * Runs the process-wide logger, whose level and callback sit behind one mutex. Each message is
 * first admitted by reading both together, then joined into text and handed to the installed
 * callback or, without one, to the system log. A log type maps to a level for filtering (fault to
 * error, default to info) and separately to a system log level for delivery.
 */
#include "Keelward/Hub/Logging.h"

#include "Platform/Core/AppIdentity.h"

#include "Platform/Core/HostInfo.h"
#include "Platform/Log/Log.h"

namespace keelward {

namespace {

Logging::LogLevel levelOf(Logging::LogType type) {
    switch (type) {
        case Logging::LogType::debug: return Logging::LogLevel::debug;
        case Logging::LogType::error:
        case Logging::LogType::fault: return Logging::LogLevel::error;
        default: return Logging::LogLevel::info;
    }
}

platform::LogLevel systemLevel(Logging::LogType type) {
    switch (type) {
        case Logging::LogType::debug: return platform::LogLevel::debug;
        case Logging::LogType::info: return platform::LogLevel::info;
        case Logging::LogType::error: return platform::LogLevel::error;
        case Logging::LogType::fault: return platform::LogLevel::fault;
        case Logging::LogType::defaultType: return platform::LogLevel::notice;
    }
    return platform::LogLevel::notice;
}

// Entries carry the running program's identity, so that they sit with the program's own
// entries (and reach its problem reports); a process that has set none logs under the
// module's own name.
platform::Logger systemLogger() {
    std::string identifier = platform::appIdentity().identifier;
    if (identifier == platform::AppIdentity::placeholder().identifier) identifier = "com.quorvel.keelward";
    return platform::Logger(std::move(identifier), "Quorvel");
}

}  // namespace

std::optional<Logging::LogLevel> Logging::logLevelFromRaw(int raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<LogLevel>(raw);
}

Logging& Logging::shared() {
    // Allocated once and never deleted, so the logger is never destroyed and stays usable from
    // other objects' destructors at exit.
    static Logging* logging = new Logging();
    return *logging;
}

Logging::LogLevel Logging::logLevel() const {
    std::lock_guard lock(mutex_);
    return level_;
}
void Logging::setLogLevel(LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}
Logging::Callback Logging::loggingCallback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}
void Logging::setLoggingCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}
bool Logging::isLoggingEnabled() const { return logLevel() != LogLevel::none; }
bool Logging::isLoggingEnabled(LogLevel level) const {
    const LogLevel configured = logLevel();
    // A message passes when its level's raw value is at least the configured one: configured info
    // (2) rejects debug (1) and admits error (3), and none (4) rejects everything.
    return configured != LogLevel::none && toRaw(level) >= toRaw(configured);
}

std::optional<Logging::Callback> Logging::admit(LogType type) const {
    LogLevel level;
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        level = level_;
        callback = callback_;
    }
    if (level == LogLevel::none || toRaw(levelOf(type)) < toRaw(level)) return std::nullopt;
    return callback;
}

void Logging::deliver(const std::optional<Callback>& callback, LogType type, const std::string& text) const {
    // The optional holds an empty function when no callback was installed, and that case falls
    // through to the system log.
    if (callback && *callback) {
        (*callback)(text);
        return;
    }
    systemLogger().log(systemLevel(type), text);
}

void Logging::log(const std::vector<std::string>& items, std::string_view separator,
                  const std::optional<std::string>& terminator, LogType type) {
    auto callback = admit(type);
    if (!callback) return;
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += separator;
        text += items[i];
    }
    if (terminator) text += *terminator;
    deliver(callback, type, text);
}

std::uint64_t Logging::getMemoryUsage() {
    // Bytes are divided down to whole MiB, so 157286400 bytes report 150 and anything under 1 MiB
    // reports 0.
    return platform::host::currentResidentMemoryBytes().value_or(0) / (1024 * 1024);
}

void Logging::logCurrentMemoryUsage(const std::string& text) {
    debug(text + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

std::string Logging::formatTimeWithPercentage(double seconds, double runs, double fullPipelineMilliseconds) {
    const double t = seconds * 1000;
    // For 0.5 s, 10 runs and a 1000 ms pipeline this gives 500.00 ms, 50.00 ms per run and 50.00%.
    return platform::format("%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", t, runs, runs > 0 ? t / runs : 0.0,
                            t / fullPipelineMilliseconds * 100);
}

}  // namespace keelward
