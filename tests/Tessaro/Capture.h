/*
 * Swaps the shared logger's level and callback for the lifetime of one object, so every message
 * the logger passes lands in a mutex-guarded list; the destructor puts the earlier callback back
 * first and then the earlier level. Queries copy the list under the lock and search the copy, so
 * they can run while other threads still log.
 */
#pragma once
// The recogniser's logger captured for one test: every message at `level` and above
// goes to a list; the level and callback before come back afterwards.
#include <mutex>
#include <string>
#include <vector>

#include "Keelward/Hub/Logging.h"

namespace tessarotest {

class CapturedLog {
public:
    explicit CapturedLog(keelward::Logging::LogLevel level = keelward::Logging::LogLevel::debug)
        : previousLevel_(keelward::Logging::shared().logLevel()),
          previousCallback_(keelward::Logging::shared().loggingCallback()) {
        keelward::Logging::updateLogLevel(level);
        // The callback captures this, so it is valid only while this object lives; the destructor
        // replaces it before the members go away.
        keelward::Logging::updateCallback([this](const std::string& m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(m);
        });
    }
    ~CapturedLog() {
        keelward::Logging::updateCallback(previousCallback_);
        keelward::Logging::updateLogLevel(previousLevel_);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool contains(const std::string& fragment) const {
        for (const auto& m : messages())
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
    // Counts messages that hold the fragment at least once, not occurrences: a message with the
    // fragment twice adds one.
    std::size_t count(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& m : messages())
            if (m.find(fragment) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    keelward::Logging::LogLevel previousLevel_;
    keelward::Logging::Callback previousCallback_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace tessarotest
