#pragma once
// The toolkit's logger: one value per component, named by its category. Every line
// goes to the system log under the subsystem; warnings, errors and faults are also
// echoed at once to standard error as
//   [HH:mm:ss.SSS] [WARN|ERROR|FAULT] [Sonorin.<category>] <message>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Clock;
}

namespace sonorin {

class AppLogger {
public:
    enum class Level { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // Uses the default subsystem as it reads at this moment.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }
    void log(Level level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Process-wide, initially "com.tarnwick". Set it before creating components.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    // The clock whose wall time stamps the standard-error lines (the system clock unless
    // replaced; nullptr restores it).
    static void setClock(platform::Clock* clock);

    // The standard-error line without its line feed, e.g.
    // "[14:03:07.512] [ERROR] [Sonorin.ASR] Model load failed".
    static std::string consoleLine(Level level, std::string_view category, std::string_view message);

private:
    std::string subsystem_;
    std::string category_;
};

int toRaw(AppLogger::Level level);
std::optional<AppLogger::Level> appLoggerLevelFromRaw(int raw);
// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
std::string_view levelTag(AppLogger::Level level);

// Writes the same line as the standard-error echo, one caller at a time.
class LogConsole {
public:
    LogConsole() = default;
    void write(AppLogger::Level level, std::string_view category, std::string_view message);
};

}  // namespace sonorin
