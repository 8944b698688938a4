#pragma once
// Fetches one remote file into a partial file next to its final place, resuming after
// the bytes already there, retrying cut and stalled transfers, and moving the finished
// file into place. The body is never written past the expected size: a longer one,
// or a finished file that `verify` refuses, fails the download and removes the partial
// file. States are broadcast to every subscriber of the stream `download` returns.
//
// The transfer runs on a thread of its own. A second `download` cancels and joins the
// first transfer before it looks at the partial file.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Keelward/Hub/Broadcaster.h"
#include "Platform/Core/Clock.h"
#include "Platform/Net/HttpSession.h"

namespace keelward {

struct DownloadState {
    enum class Kind { notStarted, downloading, completed, failed };
    Kind kind = Kind::notStarted;
    double progress = 0;               // downloading
    std::optional<double> speed;       // downloading, bytes per second
    std::filesystem::path url;         // completed
    std::exception_ptr error;          // failed

    static DownloadState downloading(double progress, std::optional<double> speed = std::nullopt);
    static DownloadState completed(std::filesystem::path url);
    static DownloadState failed(std::exception_ptr error);
};

// what(): "Downloader.DownloadError." + the case's name, then ": " and what went wrong
// with which file when there is a detail ("Downloader.DownloadError.unexpectedError:
// https://hub/o/r/resolve/main/w.bin ended with 150 bytes of the 300 expected").
class DownloadError : public std::runtime_error {
public:
    enum class Kind { invalidDownloadLocation, unexpectedError, tempFileNotFound };
    explicit DownloadError(Kind kind, std::string detail = {});
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

class Downloader {
public:
    static constexpr std::int64_t defaultChunkSize = 10 * 1024 * 1024;

    // `clock` (nullptr: the system clock) times the waits before retries and the
    // requests' idle time-outs; it must outlive the downloader. There is no background
    // transfer service on Linux: `inBackground` is kept and changes nothing.
    Downloader(std::filesystem::path destination, std::filesystem::path incompleteDestination,
               bool inBackground = false, std::int64_t chunkSize = defaultChunkSize, platform::Clock* clock = nullptr);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Starts (or restarts) the transfer and returns a subscription to its states:
    // downloading(initial progress), one downloading(progress, speed) per chunk written
    // when the size is known, then completed(destination) or failed(error).
    Broadcaster<DownloadState>::Stream download(const std::string& url, const std::optional<std::string>& token,
                                                const std::optional<platform::HttpHeaders>& headers,
                                                std::optional<std::int64_t> expectedSize, double timeoutSeconds,
                                                int numRetries);
    // Stops the transfer (joining it) and broadcasts failed(cancelled request).
    void cancel();

    // Called on the transfer's thread with the complete partial file before it is moved
    // into place; an exception it throws fails the download. Set it before `download`.
    std::function<void(const std::filesystem::path& file)> verify;

    // Size of the file at `path`, 0 when missing or unreadable.
    static std::int64_t incompleteFileSize(const std::filesystem::path& path);

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& incompleteDestination() const { return incompleteDestination_; }
    bool inBackground() const { return inBackground_; }
    std::int64_t chunkSize() const { return chunkSize_; }

private:
    void transfer(std::stop_token stop, std::string url, platform::HttpHeaders headers,
                  std::optional<std::int64_t> expectedSize, double timeoutSeconds, int numRetries);
    void stopTransfer();

    std::filesystem::path destination_;
    std::filesystem::path incompleteDestination_;
    bool inBackground_;
    std::int64_t chunkSize_;
    platform::Clock* clock_;
    Broadcaster<DownloadState> broadcaster_;
    std::mutex mutex_;
    std::jthread thread_;
};

// Replaces what is at `to` (creating its folder) by the file at `from`.
void moveDownloadedFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The error of a cancelled request: platform::HttpError of kind cancelled.
std::exception_ptr cancelledRequestError(const std::string& url);

}  // namespace keelward
