#pragma once
// Captures what the code under test logs: while a LogCapture lives, the process-wide log
// sink is an in-memory sink that the test reads; the sink installed before comes back
// when it goes. Captures nest (the inner one sees only what is logged during its life).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::shared_ptr<platform::MemoryLogSink>& sink() const { return sink_; }
    // Every entry so far, oldest first.
    std::vector<platform::LogEntry> entries() const { return sink_->entries(); }
    // Messages, oldest first, of every entry or of one category.
    std::vector<std::string> messages(const std::string& category = {}) const { return sink_->messages(category); }
    // Messages of the entries at exactly `level`, oldest first.
    std::vector<std::string> messagesAt(platform::LogLevel level) const;
    // True when some message contains `fragment`.
    bool contains(std::string_view fragment) const;
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::LogSink> previous_;
};

}  // namespace testsupport
