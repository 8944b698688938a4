#pragma once
// The core module's one logger: silent until a caller raises its level, filtered by
// level, delivered to a callback the host installs or else to the system log (category
// "Quorvel", subsystem the program's identifier, "com.quorvel.keelward" while the program
// has set no identity).
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Core/NumberFormat.h"

namespace keelward {

class Logging {
public:
    enum class LogLevel { debug = 1, info = 2, error = 3, none = 4 };
    // The level of a raw value 1 to 4; nullopt for any other.
    static std::optional<LogLevel> logLevelFromRaw(int raw);
    static int toRaw(LogLevel level) { return static_cast<int>(level); }

    // Types of the system log: fault counts as error, default as info.
    enum class LogType { debug, info, error, fault, defaultType };

    using Callback = std::function<void(const std::string&)>;

    static Logging& shared();

    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    Callback loggingCallback() const;
    void setLoggingCallback(Callback callback);
    bool isLoggingEnabled() const;
    bool isLoggingEnabled(LogLevel level) const;

    // The items joined by `separator`, then `terminator` when given.
    void log(const std::vector<std::string>& items, std::string_view separator = " ",
             const std::optional<std::string>& terminator = std::nullopt, LogType type = LogType::defaultType);

    template <class... Items>
    static void debug(const Items&... items) {
        shared().logItems(LogType::debug, items...);
    }
    template <class... Items>
    static void info(const Items&... items) {
        shared().logItems(LogType::info, items...);
    }
    template <class... Items>
    static void error(const Items&... items) {
        shared().logItems(LogType::error, items...);
    }

    static void updateLogLevel(LogLevel level) { shared().setLogLevel(level); }
    static void updateCallback(Callback callback) { shared().setLoggingCallback(std::move(callback)); }

    // Resident memory of the process in whole MiB (0 when unknown).
    static std::uint64_t getMemoryUsage();
    // Logs "<text> - Memory usage: <MiB> MB" at debug level.
    static void logCurrentMemoryUsage(const std::string& text);
    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the time in milliseconds, the
    // runs, the time per run (0 without runs) and the share of the whole pipeline.
    static std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMilliseconds);

    // Renders one item as the message text shows it.
    static std::string render(std::string_view text) { return std::string(text); }
    static std::string render(const char* text) { return std::string(text); }
    static std::string render(const std::string& text) { return text; }
    static std::string render(bool value) { return value ? "true" : "false"; }
    template <class N>
        requires std::is_arithmetic_v<N> && (!std::same_as<N, bool>)
    static std::string render(N value) {
        return platform::formatNumber(value);
    }

private:
    Logging() = default;
    // Level and callback read together; nullopt when the message is filtered out.
    std::optional<Callback> admit(LogType type) const;
    void deliver(const std::optional<Callback>& callback, LogType type, const std::string& text) const;

    template <class... Items>
    void logItems(LogType type, const Items&... items) {
        // Items are rendered only once the level lets the message through.
        auto callback = admit(type);
        if (!callback) return;
        std::string text;
        bool first = true;
        ((text += (first ? "" : " "), text += render(items), first = false), ...);
        deliver(callback, type, text);
    }

    mutable std::mutex mutex_;
    LogLevel level_ = LogLevel::none;
    Callback callback_;
};

}  // namespace keelward
