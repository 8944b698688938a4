/*
 * While a capture lives, it swaps a fresh in-memory sink in for the process-wide one and keeps the
 * previous sink to put back on destruction. The readers filter that sink's entries.
 */
#include "tests/Support/LogCapture.h"

namespace testsupport {

// sink_ is declared before previous_, so it is built before exchangeLogSink receives it.
LogCapture::LogCapture()
    : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::exchangeLogSink(sink_)) {}

LogCapture::~LogCapture() { platform::setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::messagesAt(platform::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->entries())
        if (e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::contains(std::string_view fragment) const {
    for (const auto& m : sink_->messages())
        if (m.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace testsupport
