#pragma once
// Drives the preparation of an engine's models for a window that shows it: refuses to
// start without the free space the caller requires, runs the engine's prepare() and
// turns its progress and, where a folder is watched, the growth of that folder into a
// published phase with a fraction, a transfer-speed text and a stall signal. A download
// counts as stalled after 20 s without new bytes in the watched folder (a display state
// only: the preparation goes on).
//
// Everything runs on the main queue; the engine's progress may come from any thread and
// only hops there. Log category "model-download".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Core/Signal.h"
#include "Platform/Core/Task.h"
#include "Voxelle/Core/TranscriptionEngine.h"

namespace voxelle {

class ModelDownloadManager {
public:
    struct Phase {
        enum class Kind { idle, ready, downloading, stalled, insufficientSpace, failed };

        Kind kind = Kind::idle;
        double fraction = 0;             // downloading, stalled
        std::int64_t requiredBytes = 0;  // insufficientSpace: the requirement, not the shortfall
        std::string message;             // failed: the error's description

        static Phase idle() { return {}; }
        static Phase ready() { return {Kind::ready, 0, 0, {}}; }
        static Phase downloading(double f) { return {Kind::downloading, f, 0, {}}; }
        static Phase stalled(double f) { return {Kind::stalled, f, 0, {}}; }
        static Phase insufficientSpace(std::int64_t required) { return {Kind::insufficientSpace, 0, required, {}}; }
        static Phase failed(std::string m) { return {Kind::failed, 0, 0, std::move(m)}; }

        // Same case and equal payload.
        bool operator==(const Phase& o) const;
        // "idle", "downloading(0.5)", "insufficientSpace(3000000000)", "failed(…)", …
        std::string description() const;
    };

    // What the polling of a watched folder remembers between polls.
    struct DownloadStallMonitor {
        std::int64_t lastBytes = 0;
        platform::MonotonicTime lastChange{};
        double bytesPerSecond = 0;
    };

    static constexpr double pollIntervalSeconds = 0.5;
    static constexpr double stallSeconds = 20;

    ModelDownloadManager(platform::Executor& mainQueue, platform::Clock& clock);
    ~ModelDownloadManager();
    ModelDownloadManager(const ModelDownloadManager&) = delete;
    ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

    // Prepares `engine`, never throws; the outcome is the final phase. `availableBytes`
    // none: measured with availableBytes(). `expectedBytes` none: `requiredBytes` stands in.
    platform::Task<void> prepare(std::shared_ptr<TranscriptionEngine> engine, std::int64_t requiredBytes,
                                 std::optional<std::int64_t> availableBytes,
                                 std::optional<std::filesystem::path> watchDirectory,
                                 std::optional<std::int64_t> expectedBytes);

    const Phase& phase() const;
    const std::optional<std::string>& speedDescription() const;
    platform::Signal<Phase>& phaseChanged();
    platform::Signal<std::optional<std::string>>& speedChanged();

    // Free bytes on the volume of the Application Support folder (its nearest existing
    // folder); the largest 64-bit value when it cannot be read.
    static std::int64_t availableBytes();
    // The sizes of every regular file under `folder`, recursively, skipping hidden files
    // and folders (names starting with "."); 0 for a folder that cannot be read.
    static std::int64_t directoryBytes(const std::filesystem::path& folder);
    // A byte count as a file size, in decimal units: "999 bytes", "1 byte", "12 KB",
    // "1.5 MB", "2.35 GB".
    static std::string formatByteCount(std::int64_t bytes);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxelle
