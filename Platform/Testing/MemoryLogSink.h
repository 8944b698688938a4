#pragma once
// A log sink that keeps its entries in memory, to be read back by tests.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Log/Log.h"

namespace platform {

class MemoryLogSink final : public LogSink {
public:
    MemoryLogSink();
    ~MemoryLogSink() override;
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> read(const std::string& subsystem, LogLevel minLevel, std::size_t limit) const override;
    // Every entry, oldest first.
    std::vector<LogEntry> entries() const;
    // Messages of every entry, oldest first (optionally of one category).
    std::vector<std::string> messages(const std::string& category = {}) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
