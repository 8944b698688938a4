/*
 * Implements the download states, the errors and the resumable transfer. download stops any
 * earlier transfer, subscribes a stream and starts transfer on a jthread. transfer measures the
 * partial file, loops over HTTP attempts that append to it, checks the encoding and size, runs
 * verify, then moves the file into place, broadcasting each step through broadcaster_. cancel and
 * the destructor both go through stopTransfer, which requests a stop and joins, so transfers never
 * overlap or outlive the object. A stopped transfer broadcasts nothing itself; cancel adds the
 * failed state after the join.
 */
#include "Keelward/Hub/Downloader.h"

#include <algorithm>
#include <system_error>

#include "Platform/Text/Abbreviated.h"

namespace keelward {

namespace fs = std::filesystem;

DownloadState DownloadState::downloading(double progress, std::optional<double> speed) {
    DownloadState s;
    s.kind = Kind::downloading;
    s.progress = progress;
    s.speed = speed;
    return s;
}
DownloadState DownloadState::completed(fs::path url) {
    DownloadState s;
    s.kind = Kind::completed;
    s.url = std::move(url);
    return s;
}
DownloadState DownloadState::failed(std::exception_ptr error) {
    DownloadState s;
    s.kind = Kind::failed;
    s.error = std::move(error);
    return s;
}

namespace {
const char* describe(DownloadError::Kind kind) {
    switch (kind) {
        case DownloadError::Kind::invalidDownloadLocation: return "Downloader.DownloadError.invalidDownloadLocation";
        case DownloadError::Kind::unexpectedError: return "Downloader.DownloadError.unexpectedError";
        case DownloadError::Kind::tempFileNotFound: return "Downloader.DownloadError.tempFileNotFound";
    }
    // Reached only for a value outside the three cases; the message then begins with ": " when
    // there is a detail.
    return "";
}
}  // namespace

// With detail "x", what() is the case name, then ": x"; with no detail it is just the case name,
// and detail_ stays empty.
DownloadError::DownloadError(Kind kind, std::string detail)
    : std::runtime_error(detail.empty() ? std::string(describe(kind)) : describe(kind) + (": " + detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

std::exception_ptr cancelledRequestError(const std::string& url) {
    return std::make_exception_ptr(platform::HttpError(platform::HttpError::Kind::cancelled, url, "cancelled"));
}

void moveDownloadedFile(const fs::path& from, const fs::path& to) {
    // symlink_status also finds a dangling link, which exists() on the link's target would miss;
    // whatever is there is removed before the rename.
    if (fs::exists(fs::symlink_status(to))) fs::remove(to);
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    // fs::rename throws std::filesystem::filesystem_error when it cannot move, for example across
    // file systems; transfer turns that into a failed state.
    fs::rename(from, to);
}

// A chunk size of zero or less becomes defaultChunkSize (10 MiB), and a null clock becomes the
// system clock. Until the first broadcast a subscriber gets a notStarted state. After that it gets
// whatever was broadcast last, including a previous download's final state.
Downloader::Downloader(fs::path destination, fs::path incompleteDestination, bool inBackground, std::int64_t chunkSize,
                       platform::Clock* clock)
    : destination_(std::move(destination)),
      incompleteDestination_(std::move(incompleteDestination)),
      inBackground_(inBackground),
      chunkSize_(chunkSize > 0 ? chunkSize : defaultChunkSize),
      clock_(clock ? clock : &platform::Clock::system()),
      broadcaster_([] { return std::optional<DownloadState>(DownloadState{}); }) {}

// Stops and joins the transfer, so its thread never touches a destroyed downloader.
Downloader::~Downloader() { stopTransfer(); }

std::int64_t Downloader::incompleteFileSize(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // file_size reports through ec for a missing file, so a first download starts at 0 instead of
    // throwing.
    return ec ? 0 : static_cast<std::int64_t>(size);
}

void Downloader::stopTransfer() {
    std::jthread previous;
    {
        std::lock_guard lock(mutex_);
        // The thread is taken out under the lock and joined outside it, so download or cancel on
        // another thread do not wait on mutex_ for the whole join.
        previous = std::move(thread_);
    }
    if (previous.joinable()) {
        previous.request_stop();
        previous.join();
    }
}

Broadcaster<DownloadState>::Stream Downloader::download(const std::string& url, const std::optional<std::string>& token,
                                                        const std::optional<platform::HttpHeaders>& headers,
                                                        std::optional<std::int64_t> expectedSize,
                                                        double timeoutSeconds, int numRetries) {
    // The earlier transfer must have stopped writing before the partial file is measured.
    stopTransfer();
    platform::HttpHeaders fields = headers.value_or(platform::HttpHeaders{});
    if (token) fields.set("Authorization", "Bearer " + *token);
    // Subscribing before the thread starts means the stream cannot miss the first downloading
    // state.
    auto stream = broadcaster_.subscribe();
    std::lock_guard lock(mutex_);
    // url and the headers are captured by value because the thread runs after this call returns.
    // this stays valid because the destructor joins first.
    thread_ = std::jthread([this, url, fields, expectedSize, timeoutSeconds, numRetries](std::stop_token stop) {
        transfer(stop, url, fields, expectedSize, timeoutSeconds, numRetries);
    });
    return stream;
}

void Downloader::cancel() {
    stopTransfer();
    // Broadcast after the join, so it is the last state subscribers receive.
    broadcaster_.broadcast(DownloadState::failed(cancelledRequestError(destination_.string())));
}

void Downloader::transfer(std::stop_token stop, std::string url, platform::HttpHeaders headers,
                          std::optional<std::int64_t> expectedSize, double timeoutSeconds, int numRetries) {
    try {
        std::int64_t resumeSize = incompleteFileSize(incompleteDestination_);
        // A partial file longer than the whole file cannot be continued: start over.
        if (expectedSize && resumeSize > *expectedSize) {
            // Example: 300 bytes expected and a 400-byte partial file. The file is truncated and
            // the transfer begins again at byte 0.
            fs::resize_file(incompleteDestination_, 0);
            resumeSize = 0;
        }
        // An expected size of 0 is treated as unknown for the starting fraction, which avoids
        // dividing by zero. 150 of 300 bytes starts at 0.5.
        const bool knownSize = expectedSize && *expectedSize >= 1;
        broadcaster_.broadcast(DownloadState::downloading(
            resumeSize > 0 && knownSize ? static_cast<double>(resumeSize) / static_cast<double>(*expectedSize) : 0.0));
        // Every byte is already there: nothing to ask for.
        if (!(expectedSize && resumeSize > 0 && resumeSize == *expectedSize)) {
            // Network failures still allowed before the error is thrown.
            int retries = numRetries;
            platform::HttpResponse response;
            // chunkMark is the last chunk boundary reached; reportSize and reportTime are the
            // bytes and time of the last report. Starting them at resumeSize makes the first speed
            // cover only new bytes.
            std::int64_t chunkMark = resumeSize;
            std::int64_t reportSize = resumeSize;
            platform::MonotonicTime reportTime = clock_->now();
            while (true) {
                platform::HttpSessionOptions options;
                options.clock = clock_;
                platform::HttpSession session(options);  // a fresh session for every attempt
                platform::HttpRequest request;
                request.url = url;
                request.headers = headers;
                request.timeout = platform::fromSeconds(timeoutSeconds);
                // The body may not grow past the expected size; a larger one arrives as the
                // tooLarge error handled below.
                if (expectedSize) request.maxBodyBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *expectedSize));
                auto progress = [&](const platform::HttpProgress& p) {
                    // Returns false once a stop is requested and true otherwise.
                    if (stop.stop_requested()) return false;
                    // A server that ignored the range starts the file over.
                    if (p.bytesWritten < chunkMark) chunkMark = reportSize = 0;
                    bool chunkDone = false;
                    // Several boundaries can pass in one callback: with 10 MiB chunks, a jump from
                    // 0 to 25 MiB moves chunkMark to 20 MiB and reports once.
                    while (p.bytesWritten - chunkMark >= chunkSize_) {
                        chunkMark += chunkSize_;
                        chunkDone = true;
                    }
                    if (!chunkDone) return true;
                    // Each finished chunk restores five retries, whatever numRetries was.
                    retries = 5;
                    if (expectedSize) {
                        const auto now = clock_->now();
                        const double seconds = platform::toSeconds(now - reportTime);
                        std::optional<double> speed;
                        // Bytes per second since the last report, for example 10 MiB over 2 s
                        // gives 5 MiB/s; there is no speed when no time passed on the clock.
                        if (seconds > 0) speed = static_cast<double>(chunkMark - reportSize) / seconds;
                        const double fraction =
                            *expectedSize == 0 ? 0.0 : static_cast<double>(chunkMark) / static_cast<double>(*expectedSize);
                        broadcaster_.broadcast(DownloadState::downloading(fraction, speed));
                        reportTime = now;
                        reportSize = chunkMark;
                    }
                    return true;
                };
                try {
                    response = session.resumeDownload(request, incompleteDestination_, progress, stop);
                } catch (const platform::HttpError& e) {
                    // A cancelled request or a requested stop ends the transfer quietly, with no
                    // state.
                    if (e.kind() == platform::HttpError::Kind::cancelled || stop.stop_requested()) return;
                    if (e.kind() == platform::HttpError::Kind::tooLarge) {
                        // Nothing of a body that is not the declared file is kept to resume.
                        std::error_code ignored;
                        fs::remove(incompleteDestination_, ignored);
                        throw;
                    }
                    const bool network = e.kind() == platform::HttpError::Kind::connection ||
                                         e.kind() == platform::HttpError::Kind::timeout;
                    // Only connection and time-out errors are retried, after a one-second wait on
                    // clock_. A stop during the wait ends the transfer without a state.
                    if (network && retries > 0) {
                        if (!clock_->sleepFor(std::chrono::seconds(1), stop)) return;
                        --retries;
                        continue;
                    }
                    throw;
                }
                // A status that isSuccess rejects fails at once, without a retry, and the partial
                // file is kept.
                if (!response.isSuccess())
                    throw DownloadError(DownloadError::Kind::unexpectedError,
                                        "HTTP status " + std::to_string(response.status) + " for " +
                                            platform::text::abbreviated(url));
                break;
            }
            // The last attempt may have ended because of the stop; returning here keeps a cut body
            // from being sized or moved.
            if (stop.stop_requested()) return;
            // An encoded body (gzip, ...) holds other bytes than the file: nothing of it is
            // kept to resume from.
            const std::string encoding = response.headers.get("Content-Encoding").value_or("");
            if (!encoding.empty() && !platform::HttpHeaders::sameName(encoding, "identity")) {
                std::error_code ignored;
                fs::remove(incompleteDestination_, ignored);
                throw DownloadError(DownloadError::Kind::unexpectedError,
                                    platform::text::abbreviated(url) + " came encoded as " +
                                        platform::text::abbreviated(encoding, 64) +
                                        " (Content-Encoding), not as the file's own bytes");
            }
            const std::int64_t finalSize = incompleteFileSize(incompleteDestination_);
            // A size mismatch fails the download but keeps the partial file, so the next download
            // resumes from it.
            if (expectedSize && *expectedSize != finalSize)
                throw DownloadError(DownloadError::Kind::unexpectedError,
                                    platform::text::abbreviated(url) + " ended with " + std::to_string(finalSize) +
                                        " bytes of the " + std::to_string(*expectedSize) + " expected");
        }
        // verify is read on the transfer thread, so it must not change while a download runs.
        if (verify) {
            try {
                verify(incompleteDestination_);
            } catch (...) {
                std::error_code ignored;
                fs::remove(incompleteDestination_, ignored);
                throw;
            }
        }
        // The file is moved before completed is broadcast, so subscribers find it at destination_.
        moveDownloadedFile(incompleteDestination_, destination_);
        broadcaster_.broadcast(DownloadState::completed(destination_));
    } catch (...) {
        // Failures after a stop request are dropped, leaving cancel to supply the final state.
        if (!stop.stop_requested()) broadcaster_.broadcast(DownloadState::failed(std::current_exception()));
    }
}

}  // namespace keelward
