/*
 * Sends HTTP and HTTPS requests through libcurl and keeps the final answer's body in memory or
 * writes it to a file. execute runs one Hop per URL and follows redirects itself. Each Hop
 * attaches a new curl easy handle to a multi handle borrowed from the SessionCore pool and drives
 * it in a poll loop on the calling thread. curl's header, body and progress callbacks run inside
 * that loop, feed the caller's BodySink and store any exception, which run rethrows after the
 * loop. Downloads go to a hidden temporary file held under flock, which is renamed over the
 * destination only once it is flushed and checked.
 */
#include "Platform/Net/HttpSession.h"

#include "Platform/Core/RegularFile.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>

#include "Platform/Core/NumberFormat.h"
#include "Platform/Text/Abbreviated.h"

namespace platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Errors

HttpError::HttpError(Kind kind, std::string url, const std::string& message)
    : std::runtime_error(message), kind_(kind), url_(std::move(url)) {}

// Returns the name of the enumerator; the last return is reached only for a value outside the
// listed enumerators.
std::string_view toString(HttpError::Kind kind) {
    switch (kind) {
        case HttpError::Kind::timeout: return "timeout";
        case HttpError::Kind::connection: return "connection";
        case HttpError::Kind::cancelled: return "cancelled";
        case HttpError::Kind::tooManyRedirects: return "tooManyRedirects";
        case HttpError::Kind::tooLarge: return "tooLarge";
        case HttpError::Kind::other: return "other";
    }
    return "other";
}

namespace {

// 1 << 20 is 1,048,576 bytes. Bodies of answers that skip the sink, such as error pages of a
// download, are kept up to this size, and the rest is dropped while the transfer goes on.
constexpr std::size_t kMaxUnsavedBody = 1 << 20;  // body kept of answers that do not go to the file
// This is the longest a single curl_multi_poll waits, so the loop checks the stop token and its
// deadlines at least once a second even when nothing wakes it.
constexpr long kPollMilliseconds = 1000;
// releaseMulti keeps at most this many idle multi handles and cleans up any further ones.
constexpr std::size_t kMaxIdleMultiHandles = 8;

const char* const kCancelledMessage = "The request was cancelled.";

// A duration in words: "60 seconds", "1 second", "0.5 seconds".
std::string inSeconds(Duration d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    // A duration of 90 s equals its whole-second cast, so it prints as "90". A duration of 1500 ms
    // does not, so formatNumber gives the fractional form.
    const std::string number = whole == d ? std::to_string(whole.count()) : formatNumber(toSeconds(d));
    return number + (number == "1" ? " second" : " seconds");
}

std::string timedOutMessage(const std::string& url, Duration timeout) {
    return "The request timed out: nothing arrived from " + text::abbreviated(url) + " for " + inSeconds(timeout) + ".";
}

std::string tooSlowMessage(const std::string& url, std::uint64_t minimumBytes, Duration window) {
    return "The transfer from " + text::abbreviated(url) + " was too slow: fewer than " +
           std::to_string(minimumBytes) + " bytes arrived in " + inSeconds(window) + ".";
}

// The static is initialised only once, so curl_global_init runs a single time. A failed result is
// kept, and every later call throws again without a retry.
void initialiseCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw std::runtime_error(std::string("libcurl failed to start: ") + curl_easy_strerror(result));
}

// Maps a curl result to an error kind. Network and TLS failures count as connection.
// CURLE_ABORTED_BY_CALLBACK, which curl returns when onTransferInfo asks it to stop, counts as
// cancelled. Any code not listed is other.
HttpError::Kind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY: return HttpError::Kind::connection;
        case CURLE_ABORTED_BY_CALLBACK: return HttpError::Kind::cancelled;
        case CURLE_TOO_MANY_REDIRECTS: return HttpError::Kind::tooManyRedirects;
        default: return HttpError::Kind::other;
    }
}

// ---------------------------------------------------------------------------------------------
// URLs

struct CurlUrl {
    // The member initialiser runs curl_url before the constructor body checks it, so a failed
    // allocation throws before any object exists to clean up.
    CURLU* handle = curl_url();
    CurlUrl() {
        if (!handle) throw std::bad_alloc();
    }
    ~CurlUrl() { curl_url_cleanup(handle); }
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;

    // Gives nullopt when the part is absent or curl refuses it. Otherwise it copies curl's string
    // and frees curl's allocation.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(handle, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// The scheme, host and port of a URL. execute compares these to decide whether credentials may
// follow a redirect.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
    CurlUrl u;
    if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = u.part(CURLUPART_SCHEME);
    auto host = u.part(CURLUPART_HOST);
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    for (auto& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Origin{*scheme, *host, port.value_or("")};
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
    CurlUrl u;
    if (curl_url_set(u.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.handle, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
    return u.part(CURLUPART_URL);
}

// ---------------------------------------------------------------------------------------------
// Small parsing helpers

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Trailing CR and LF are stripped too, so a raw header line "Name: v\r\n" from curl comes out
    // as "Name: v".
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The whole input must be digits with an optional minus sign. Empty input, trailing characters or
// a value beyond int64 all give nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// "bytes first-last/total" (total may be "*").
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> total;
};

std::optional<ContentRange> parseContentRange(std::string_view v) {
    v = trim(v);
    if (v.substr(0, 6) != "bytes ") return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = parseInt(trim(v.substr(0, dash)));
    auto last = parseInt(trim(v.substr(dash + 1, slash - dash - 1)));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    auto total = trim(v.substr(slash + 1));
    if (total != "*") {
        r.total = parseInt(total);
        if (!r.total) return std::nullopt;
    }
    return r;
}

// This reads errno when it is called, so it has to come straight after the failing system call,
// before anything else can change errno.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Partial writes advance the pointer and loop until every byte is written. An interrupted write is
// retried, and any other error throws with the path.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write the downloaded data", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The receive buffer of a download into a file.
constexpr long kDownloadBufferBytes = 1024L * 1024;

// Writes a download to its file and starts the disk writeback of every full 2 MiB as it
// goes, so the flush before the file is renamed into place finds little left to do.
class WriteBehind {
public:
    // Once at least kStep bytes (2u << 20, which is 2,097,152) are pending, the range just written
    // ends at the current offset. For example, with the offset at 5,000,000 and 2,200,000 pending,
    // the range is bytes 2,800,000 to 5,000,000, and that range is handed to sync_file_range. This
    // only starts writeback and does not wait. Its result is not checked, so a failure here never
    // fails the download.
    void write(int fd, const char* data, std::size_t size, const fs::path& path) {
        writeAll(fd, data, size, path);
        pending_ += size;
        if (pending_ < kStep) return;
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(pending_));
        if (end > start) ::sync_file_range(fd, start, end - start, SYNC_FILE_RANGE_WRITE);
        pending_ = 0;
    }

private:
    static constexpr std::size_t kStep = 2u << 20;
    std::size_t pending_ = 0;
};

// Owns one descriptor, with -1 meaning none. close() ignores errors; syncAndClose reports them.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Flushes to disk and closes, reporting a failure of either.
    void syncAndClose(const fs::path& path) {
        if (::fsync(fd_) != 0) throwErrno("cannot flush the downloaded file", path);
        // The descriptor is cleared before close, so the destructor never closes it a second time
        // even when close fails. After a failed fsync the descriptor is still owned and is closed
        // by the destructor.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throwErrno("cannot close the downloaded file", path);
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Where the body of the final answer goes

class BodySink {
public:
    // base is the position in the file of the first body byte, which is nonzero only for a resumed
    // range. total is the expected final size when known. Hop uses both for progress reports and
    // for the maxBodyBytes limit.
    virtual ~BodySink() = default;
    // Whether the body of a final answer with this status goes to the sink (otherwise
    // only its start is kept in the response).
    virtual bool accepts(int status) const = 0;
    // The head of the answer has arrived; `contentLength` is -1 when unknown.
    virtual void start(int status, const HttpHeaders& headers, std::int64_t contentLength) = 0;
    // This is called only after start and only for a final answer the sink accepts. An exception
    // here becomes the transfer's failure.
    virtual void append(const char* data, std::size_t size) = 0;
    std::int64_t base = 0;
    std::optional<std::int64_t> total;
};

// Accepts every status, so send returns error pages as the body too. start clears the string so
// that it holds only the final answer's body.
class MemorySink final : public BodySink {
public:
    explicit MemorySink(std::string& out) : out_(out) {}
    bool accepts(int) const override { return true; }
    void start(int, const HttpHeaders&, std::int64_t contentLength) override {
        out_.clear();
        if (contentLength >= 0) total = contentLength;
    }
    void append(const char* data, std::size_t size) override { out_.append(data, size); }

private:
    std::string& out_;
};

// A body in a content coding (gzip, ...) holds other bytes than the file: a download asks
// for none and refuses one that comes anyway.
void refuseEncodedBody(const HttpHeaders& headers, const std::string& url) {
    // A missing or empty Content-Encoding passes, and so does "identity" in any case. Any other
    // value refuses the answer before a byte reaches the file.
    const std::string encoding = headers.get("Content-Encoding").value_or("");
    if (!encoding.empty() && !HttpHeaders::sameName(encoding, "identity"))
        throw HttpError(HttpError::Kind::other, url,
                        "The answer from " + text::abbreviated(url) + " came encoded as " + text::abbreviated(encoding, 64) +
                            " (Content-Encoding), not as the file's own bytes.");
}

class FileSink final : public BodySink {
public:
    FileSink(int fd, fs::path path, std::string url) : fd_(fd), path_(std::move(path)), url_(std::move(url)) {}
    // Only bodies of 2xx answers are written to the file. Any other answer's body is kept in the
    // response through unsavedBody.
    bool accepts(int status) const override { return status >= 200 && status <= 299; }
    void start(int, const HttpHeaders& headers, std::int64_t contentLength) override {
        refuseEncodedBody(headers, url_);
        if (contentLength >= 0) total = contentLength;
    }
    void append(const char* data, std::size_t size) override { writeBehind_.write(fd_, data, size, path_); }

private:
    int fd_;
    WriteBehind writeBehind_;
    fs::path path_;
    std::string url_;
};

class ResumeSink final : public BodySink {
public:
    ResumeSink(int fd, fs::path path, std::int64_t offset, std::string url)
        : fd_(fd), path_(std::move(path)), offset_(offset), url_(std::move(url)) {}
    bool accepts(int status) const override { return status >= 200 && status <= 299; }
    void start(int status, const HttpHeaders& headers, std::int64_t contentLength) override {
        // A 206 answer must start exactly at offset_ and, when its total is known, must run to the
        // end. With offset_ 1000, "bytes 1000-4999/5000" sets base 1000 and total 5000, while
        // "bytes 1000-2999/5000" is refused. With total "*", last + 1 is used as the total.
        if (status == 206) {
            auto range = parseContentRange(headers.get("Content-Range").value_or(""));
            if (!range || range->first != offset_)
                throw HttpError(HttpError::Kind::other, url_,
                                "The server answered the range request from another position than byte " +
                                    std::to_string(offset_) + ".");
            if (range->total && range->last + 1 != *range->total)
                throw HttpError(HttpError::Kind::other, url_,
                                "The server answered the range request with a part that ends before the file does.");
            if (::lseek(fd_, offset_, SEEK_SET) < 0) throwErrno("cannot seek in the partial file", path_);
            base = offset_;
            total = range->total ? *range->total : range->last + 1;
        } else {
            // The whole body: what the file held is replaced, not continued.
            if (::ftruncate(fd_, 0) != 0) throwErrno("cannot empty the partial file", path_);
            if (::lseek(fd_, 0, SEEK_SET) < 0) throwErrno("cannot seek in the partial file", path_);
            base = 0;
            if (contentLength >= 0) total = contentLength;
        }
    }
    void append(const char* data, std::size_t size) override { writeBehind_.write(fd_, data, size, path_); }

private:
    int fd_;
    WriteBehind writeBehind_;
    fs::path path_;
    std::int64_t offset_;
    std::string url_;
};

// ---------------------------------------------------------------------------------------------
// What the requests of one session share

struct SessionCore {
    HttpSessionOptions options;
    // clock may point into options.clock, so options has to be declared, and therefore
    // initialised, before clock.
    Clock& clock;
    CURLSH* share = nullptr;
    // One mutex for each kind of curl_lock_data, indexed by its value, so the DNS cache and the
    // TLS sessions are locked independently.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::mutex poolMutex;
    std::vector<CURLM*> idleMultis;  // each keeps its own connections alive for reuse

    explicit SessionCore(HttpSessionOptions o)
        : options(std::move(o)), clock(options.clock ? *options.clock : Clock::system()) {
        initialiseCurlOnce();
        share = curl_share_init();
        if (!share) throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SessionCore::lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SessionCore::unlockShare);
        // curl keeps this pointer for the lock callbacks, so the core must stay at one address;
        // its copy operations are deleted.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~SessionCore() {
        for (CURLM* m : idleMultis) curl_multi_cleanup(m);
        curl_share_cleanup(share);
    }

    // The access kind is ignored: shared and exclusive requests take the same mutex.
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SessionCore*>(self)->shareLocks[static_cast<std::size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* self) {
        static_cast<SessionCore*>(self)->shareLocks[static_cast<std::size_t>(data)].unlock();
    }

    // Hands out the handle released most recently. The pool lock is dropped before
    // curl_multi_init, so creating a new handle does not block other requests.
    CURLM* acquireMulti() {
        {
            std::lock_guard lock(poolMutex);
            if (!idleMultis.empty()) {
                CURLM* m = idleMultis.back();
                idleMultis.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        if (!m) throw std::bad_alloc();
        return m;
    }

    // A handle that is not reusable, or one that would be the ninth idle handle, is cleaned up
    // together with its connections.
    void releaseMulti(CURLM* m, bool reusable) {
        if (reusable) {
            std::lock_guard lock(poolMutex);
            if (idleMultis.size() < kMaxIdleMultiHandles) {
                idleMultis.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }

    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;
};

// ---------------------------------------------------------------------------------------------
// One transfer

// Wakes a transfer's poll from another thread (stop requests, clock timers) for as long
// as the transfer runs.
struct Waker {
    std::mutex mutex;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
    void detach() {
        std::lock_guard lock(mutex);
        multi = nullptr;
    }
};

// If an append fails, the list built so far stays in place and the destructor frees it.
struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

struct CurlEasy {
    CURL* handle = curl_easy_init();
    CurlEasy() {
        if (!handle) throw std::bad_alloc();
    }
    ~CurlEasy() { curl_easy_cleanup(handle); }
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
};

// Header names and values containing CR or LF are refused, since either character would split the
// request into extra lines.
bool holdsLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One request to one URL: no redirect is followed here.
class Hop {
public:
    // follow is set only when finishHead decided to follow a redirect; no body is kept for such an
    // answer.
    struct Result {
        int status = 0;
        HttpHeaders headers;
        std::string url;
        std::optional<std::string> redirectLocation;  // resolved "Location" of a 3xx
        bool follow = false;
        std::string unsavedBody;  // start of a body that did not go to the sink
    };

    Hop(SessionCore& session, const HttpRequest& request, const HttpHeaders& headers, std::string url,
        BodySink& sink, bool decodeContent, const HttpProgressHandler& progress, std::stop_token stop)
        : session_(session),
          request_(request),
          headers_(headers),
          url_(std::move(url)),
          sink_(sink),
          decodeContent_(decodeContent),
          progress_(progress),
          stop_(std::move(stop)) {}

    // A request that is already stopped throws before any curl handle is created. curl keeps
    // pointers to this Hop, to errorBuffer_ and to headerLines, so all of them must outlive the
    // transfer.
    Result run() {
        if (stop_.stop_requested()) throw HttpError(HttpError::Kind::cancelled, url_, kCancelledMessage);
        CurlEasy easy;
        handle_ = easy.handle;
        CurlSlist headerLines;
        configure(easy.handle, headerLines);

        // The multi handle goes back to the pool (with its connections) only after a
        // finished transfer; whatever happens, the easy handle leaves it first.
        struct Attachment {
            SessionCore& session;
            CURLM* multi;
            CURL* easy;
            bool reusable = false;
            // attachment is declared after easy and headerLines, so it is destroyed first, and the
            // easy handle leaves the multi handle while the easy handle still exists. reusable
            // stays false unless run gets as far as setting it.
            ~Attachment() {
                curl_multi_remove_handle(multi, easy);
                session.releaseMulti(multi, reusable);
            }
        } attachment{session_, session_.acquireMulti(), easy.handle};
        // If adding fails, the attachment destructor still runs and frees the multi handle instead
        // of returning it to the pool.
        if (curl_multi_add_handle(attachment.multi, easy.handle) != CURLM_OK) throw std::bad_alloc();

        Outcome outcome = Outcome::running;
        CURLcode code = CURLE_OK;
        {
            // Created per transfer and captured by value in every closure, so a late timer or stop
            // callback only touches this Waker.
            auto waker = std::make_shared<Waker>();
            waker->multi = attachment.multi;
            // Detaches before the multi handle can be reused or freed.
            struct Detach {
                Waker& waker;
                ~Detach() { waker.detach(); }
            } detach{*waker};
            // The callback only interrupts the poll; the loop itself sees the request, and
            // onTransferInfo makes curl abort a transfer that is in progress. If stop is already
            // requested, the callback runs at once.
            std::stop_callback onStop(stop_, [waker] { waker->wake(); });
            Clock& clock = session_.clock;
            // Before the first byte arrives, both the inactivity time-out and the progress window
            // count from here.
            lastActivity_ = windowStart_ = clock.now();
            const Duration timeout = request_.timeout;
            const std::uint64_t minimumBytes = request_.minimumBytesPerTimeout;
            // The timer wakes the poll when the time-out elapses on the session clock, which need
            // not be wall time. cancelTimer below refers to the variable, so it also cancels any
            // timer that replaces this one later.
            TimerHandle timer = clock.schedule(timeout, [waker] { waker->wake(); });
            struct CancelTimer {
                TimerHandle& timer;
                ~CancelTimer() { timer.cancel(); }
            } cancelTimer{timer};

            for (;;) {
                int running = 0;
                // Header, body and progress callbacks run inside this call on this thread. A
                // non-OK code from the multi interface ends the hop as a failure with
                // CURLE_FAILED_INIT.
                CURLMcode mc = curl_multi_perform(attachment.multi, &running);
                if (mc != CURLM_OK) {
                    outcome = Outcome::failed;
                    code = CURLE_FAILED_INIT;
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    // If curl reports no DONE message, the hop fails with CURLE_GOT_NOTHING;
                    // otherwise the result of the last DONE message counts.
                    code = CURLE_GOT_NOTHING;
                    while (CURLMsg* msg = curl_multi_info_read(attachment.multi, &left))
                        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
                    outcome = code == CURLE_OK ? Outcome::done : Outcome::failed;
                    break;
                }
                // This is checked after the completion test, so a transfer that finished during
                // this perform call counts as done even if a stop arrived meanwhile.
                if (stop_.stop_requested()) {
                    outcome = Outcome::cancelled;
                    break;
                }
                const MonotonicTime now = clock.now();
                // The time-out counts from the last header or body byte. With a 30 s time-out and
                // the last byte at t = 100 s, the hop times out once now reaches 130 s.
                if (now - lastActivity_ >= timeout) {
                    outcome = Outcome::timedOut;
                    break;
                }
                if (stretchFellShort(now)) {
                    outcome = Outcome::tooSlow;
                    break;
                }
                // The loop wakes at the earlier of the inactivity deadline and the end of the
                // progress window. For example, with lastActivity 100, windowStart 90 and timeout
                // 30, it wakes at min(130, 120) = 120.
                MonotonicTime deadline = lastActivity_ + timeout;
                if (minimumBytes > 0) deadline = std::min(deadline, windowStart_ + timeout);
                // At most one timer is pending; after it has fired, the next one is set for the
                // nearest deadline.
                if (!timer.isActive()) timer = clock.schedule(deadline - now, [waker] { waker->wake(); });
                // The poll returns on socket activity, on curl_multi_wakeup from the Waker, or
                // after kPollMilliseconds.
                curl_multi_poll(attachment.multi, nullptr, 0, kPollMilliseconds, nullptr);
            }
        }
        // Only a transfer that completed returns its multi handle and connections to the pool.
        // After a failure, cancel or time-out they are discarded.
        attachment.reusable = outcome == Outcome::done;
        // When arrived returned false inside a callback, curl ends the transfer with a write
        // error. This line reports that outcome as too slow instead of a plain failure.
        if (tooSlow_) outcome = Outcome::tooSlow;

        // An exception stored by a callback (a redirect decision, a sink error, a size limit or a
        // progress handler) comes before the outcome, since curl only saw the callback refuse the
        // data.
        if (failure_) std::rethrow_exception(failure_);
        // A curl failure while stop is requested is the abort caused by onTransferInfo, so it is
        // reported as cancelled as well.
        if (cancelledByHandler_ || outcome == Outcome::cancelled ||
            (outcome == Outcome::failed && stop_.stop_requested()))
            throw HttpError(HttpError::Kind::cancelled, url_, kCancelledMessage);
        if (outcome == Outcome::timedOut) throw HttpError(HttpError::Kind::timeout, url_, timedOutMessage(url_, request_.timeout));
        if (outcome == Outcome::tooSlow)
            throw HttpError(HttpError::Kind::timeout, url_,
                            tooSlowMessage(url_, request_.minimumBytesPerTimeout, request_.timeout));
        if (outcome == Outcome::failed) {
            // curl's error buffer usually names the host or certificate problem; the generic text
            // for the code is used only when the buffer is empty.
            std::string message = errorBuffer_[0] ? std::string(errorBuffer_.data()) : curl_easy_strerror(code);
            throw HttpError(kindOf(code), url_, "The transfer from " + text::abbreviated(url_) + " failed: " + message);
        }

        result_.url = url_;
        return std::move(result_);
    }

private:
    enum class Outcome { running, done, failed, cancelled, timedOut, tooSlow };

    // Whether the stretch of the least-progress check is over having brought less than
    // the request asks for; when it brought enough, the next stretch begins. Looked at
    // whenever the loop wakes and as bytes arrive (curl may deliver a trickle of bytes
    // in one long call without the loop waking in between).
    bool stretchFellShort(MonotonicTime now) {
        const std::uint64_t minimum = request_.minimumBytesPerTimeout;
        // With a minimum of 1000 bytes and a 10 s time-out, a window that began at 0 and brought
        // 800 bytes by t = 10 s fell short. If it brought 1200 bytes, a new window starts at 10 s
        // with 0 bytes.
        if (minimum == 0 || now - windowStart_ < request_.timeout) return false;
        if (windowBytes_ < minimum) return true;
        windowStart_ = now;
        windowBytes_ = 0;
        return false;
    }

    // Notes the progress of `bytes` that just arrived; false when the stretch they end
    // fell short (a stretch without any byte is the plain time-out's, which the loop
    // tells).
    bool arrived(std::size_t bytes) {
        const MonotonicTime now = session_.clock.now();
        // The first chunk of a window is never judged, because a window without bytes belongs to
        // the plain time-out. A false result makes the calling callback return 0, and curl then
        // stops the transfer.
        if (windowBytes_ > 0 && stretchFellShort(now)) {
            tooSlow_ = true;
            return false;
        }
        lastActivity_ = now;
        windowBytes_ += bytes;
        return true;
    }

    void configure(CURL* h, CurlSlist& headerLines) {
        errorBuffer_[0] = 0;
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_.data());
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        // Without signals curl can be used from several threads at once, which the session's
        // requests do.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, session_.share);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are left to execute, so that each hop's scheme and origin can be checked and
        // credentials dropped before the next request.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, session_.options.userAgent.c_str());
        // Every method other than head is sent as GET.
        if (request_.method == HttpMethod::head)
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Compressed bodies are accepted (and decoded) only where the body is returned in
        // memory: a HEAD answer's Content-Length must describe the file itself, and a
        // download's bytes and ranges count the file's own bytes.
        if (decodeContent_ && request_.method == HttpMethod::get) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        // A download into a file is read in large blocks: a model file of hundreds of
        // megabytes then costs a few thousand writes and progress reports, not tens of
        // thousands.
        if (!decodeContent_ && request_.method == HttpMethod::get)
            curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);

        // Proxies only where the caller names one: an empty proxy keeps curl from reading
        // http_proxy, https_proxy and ALL_PROXY, an empty list from reading NO_PROXY.
        const HttpProxySettings& proxies = request_.proxy ? *request_.proxy : session_.options.proxy;
        // A URL whose origin cannot be read, or a scheme with no matching setting, gets an empty
        // proxy, which means a direct connection.
        auto origin = originOf(url_);
        const std::optional<std::string>* proxy = nullptr;
        if (origin && origin->scheme == "https") proxy = &proxies.https;
        if (origin && origin->scheme == "http") proxy = &proxies.http;
        proxyUrl_ = (proxy && proxy->has_value()) ? **proxy : std::string();
        curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl_.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        // The proxy's CONNECT answer is kept from the header callback, so header() sees only the
        // server's answers.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        for (const auto& [name, value] : headers_.fields()) {
            // Empty names, names with a colon, and names or values containing a line break are
            // refused before anything is sent.
            if (name.empty() || holdsLineBreak(name) || holdsLineBreak(value) ||
                name.find(':') != std::string::npos)
                throw HttpError(HttpError::Kind::other, url_, "The header field \"" + name + "\" is not valid.");
            // "Name;" sends a field with an empty value ("Name:" would remove it).
            headerLines.append(value.empty() ? name + ";" : name + ": " + value);
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerLines.list);

        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        // Progress reports must be enabled for onTransferInfo to run, and that callback is what
        // lets a stop request abort a transfer in progress.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::onTransferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    }

    // curl passes size times count bytes. Returning fewer than that makes curl fail the transfer,
    // which is how header and body abort it.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        return static_cast<Hop*>(self)->header(std::string_view(data, size * count));
    }
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        return static_cast<Hop*>(self)->body(data, size * count);
    }
    static int onTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Hop*>(self)->stop_.stop_requested() ? 1 : 0;
    }

    // Header bytes count as activity and toward the progress window, so a server that trickles
    // headers is caught by both checks.
    size_t header(std::string_view line) {
        const size_t consumed = line.size();
        if (!arrived(consumed)) return 0;
        if (headComplete_) return consumed;  // trailers of a chunked body
        if (line.substr(0, 5) == "HTTP/") {
            // A new answer (an interim 1xx answer is followed by the real one).
            fields_.clear();
            result_.status = 0;
            // "HTTP/1.1 200 OK" and "HTTP/2 404" give 200 and 404; a status line without a
            // readable code leaves the status at 0.
            auto space = line.find(' ');
            if (space != std::string_view::npos)
                result_.status = static_cast<int>(parseInt(line.substr(space + 1, 3)).value_or(0));
            return consumed;
        }
        auto content = trim(line);
        if (content.empty()) {
            // Only a blank line after a status of 200 or more ends the head, so the blank line
            // after an interim "100 Continue" is skipped. A failure recorded by finishHead then
            // returns 0 and aborts.
            if (line.find_first_not_of("\r\n") == std::string_view::npos && result_.status >= 200) finishHead();
            return failure_ ? 0 : consumed;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
            // Folded continuation of the previous field.
            fields_.back().second += " " + std::string(content);
            return consumed;
        }
        auto colon = content.find(':');
        // A line without a colon is dropped.
        if (colon == std::string_view::npos) return consumed;
        fields_.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
        return consumed;
    }

    void finishHead() {
        headComplete_ = true;
        // The body's progress is measured from here on.
        windowStart_ = session_.clock.now();
        windowBytes_ = 0;
        for (auto& [name, value] : fields_) result_.headers.add(std::move(name), std::move(value));
        fields_.clear();
        const int status = result_.status;
        // A redirect is followed only if its Location resolves, the request allows redirects, and
        // shouldFollowRedirect is unset or returns true. An exception from that handler is stored
        // and aborts the hop.
        if (status >= 300 && status <= 399) {
            if (auto location = result_.headers.get("Location")) {
                result_.redirectLocation = resolveReference(url_, *location);
                if (result_.redirectLocation && request_.followRedirects) {
                    HttpRedirect redirect{status, url_, *location, *result_.redirectLocation};
                    try {
                        result_.follow = !request_.shouldFollowRedirect || request_.shouldFollowRedirect(redirect);
                    } catch (...) {
                        failure_ = std::current_exception();
                        return;
                    }
                }
            }
        }
        // Followed redirects and statuses the sink refuses never start the sink; the body of an
        // unfollowed one goes to unsavedBody.
        if (result_.follow || !sink_.accepts(status)) return;
        try {
            curl_off_t length = -1;
            if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
                length = -1;
            // A HEAD answer has no body, so its Content-Length is not passed on as the body's
            // length.
            if (request_.method == HttpMethod::head) length = -1;
            sink_.start(status, result_.headers, static_cast<std::int64_t>(length));
            sinkStarted_ = true;
            // A declared size over the limit fails before any body byte is read. With maxBodyBytes
            // 1000, a Content-Length of 1500 throws tooLarge. For a resumed range, total is the
            // size of the whole file.
            if (request_.maxBodyBytes && sink_.total && *sink_.total >= 0 &&
                static_cast<std::uint64_t>(*sink_.total) > *request_.maxBodyBytes)
                throw HttpError(HttpError::Kind::tooLarge, url_,
                                "The answer declares " + std::to_string(*sink_.total) + " bytes, more than the " +
                                    std::to_string(*request_.maxBodyBytes) + " expected.");
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    size_t body(const char* data, size_t size) {
        if (!arrived(size)) return 0;
        if (!sinkStarted_) {
            // Once 1,048,000 bytes are kept, a 1000-byte chunk adds only 576 more. The rest is
            // dropped, yet the full size is returned so the transfer continues.
            if (!result_.follow && result_.unsavedBody.size() < kMaxUnsavedBody)
                result_.unsavedBody.append(data, std::min(size, kMaxUnsavedBody - result_.unsavedBody.size()));
            return size;
        }
        // The limit counts the file position as well. Resumed at 1000 with a limit of 5000, after
        // 3500 bytes a 600-byte chunk would reach 5100 and fails as tooLarge.
        if (request_.maxBodyBytes &&
            static_cast<std::uint64_t>(sink_.base + received_) + size > *request_.maxBodyBytes) {
            failure_ = std::make_exception_ptr(
                HttpError(HttpError::Kind::tooLarge, url_,
                          "The answer is longer than the " + std::to_string(*request_.maxBodyBytes) +
                              " bytes expected."));
            return 0;
        }
        try {
            sink_.append(data, size);
        } catch (...) {
            failure_ = std::current_exception();
            return 0;
        }
        received_ += static_cast<std::int64_t>(size);
        if (progress_) {
            bool goOn = false;
            try {
                goOn = progress_(HttpProgress{sink_.base + received_, sink_.total});
            } catch (...) {
                failure_ = std::current_exception();
                return 0;
            }
            // A progress handler that returns false cancels the request; run reports it as
            // cancelled, not as a failure.
            if (!goOn) {
                cancelledByHandler_ = true;
                return 0;
            }
        }
        return size;
    }

    SessionCore& session_;
    const HttpRequest& request_;
    const HttpHeaders& headers_;
    std::string url_;
    BodySink& sink_;
    bool decodeContent_;
    const HttpProgressHandler& progress_;
    std::stop_token stop_;

    // The easy handle of the running transfer, which finishHead queries for the declared content
    // length.
    CURL* handle_ = nullptr;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
    // Fields of the answer now being read, collected until its head ends; a new status line
    // discards them.
    std::vector<HttpHeaders::Field> fields_;
    std::string proxyUrl_;
    MonotonicTime lastActivity_{};
    // The stretch of the least-progress check: when it began and what it brought so far.
    MonotonicTime windowStart_{};
    std::uint64_t windowBytes_ = 0;
    bool tooSlow_ = false;
    Result result_;
    bool headComplete_ = false;
    bool sinkStarted_ = false;
    bool cancelledByHandler_ = false;
    // Body bytes passed to the sink in this hop; adding base gives the position reported as
    // progress.
    std::int64_t received_ = 0;
    std::exception_ptr failure_;
};

// Runs the request, following the redirects it allows.
HttpResponse execute(SessionCore& core, const HttpRequest& request, BodySink& sink, bool decodeContent,
                     const HttpProgressHandler& progress, std::stop_token stop) {
    // The headers are copied so redirects can edit them without touching the caller's request; a
    // rangeFrom replaces any Range header the caller set.
    HttpHeaders headers = request.headers;
    if (request.rangeFrom) headers.set("Range", "bytes=" + std::to_string(*request.rangeFrom) + "-");
    // An unreadable first URL fails here, before any transfer is started.
    const auto firstOrigin = originOf(request.url);
    if (!firstOrigin)
        throw HttpError(HttpError::Kind::other, request.url, "The URL is not valid: " + text::abbreviated(request.url));

    std::string url = request.url;
    int redirects = 0;
    for (;;) {
        // Each URL gets a new Hop and new handles, but the same sink; only the final, unfollowed
        // answer can start it.
        Hop hop(core, request, headers, url, sink, decodeContent, progress, stop);
        Hop::Result result = hop.run();
        if (!result.follow) {
            HttpResponse response;
            response.status = result.status;
            response.headers = std::move(result.headers);
            response.url = std::move(result.url);
            if (response.isRedirect()) response.redirectLocation = std::move(result.redirectLocation);
            // For a status the sink refuses, the kept start of the body becomes the response body;
            // send sets its own body, since MemorySink accepts every status.
            if (!sink.accepts(response.status)) response.body = std::move(result.unsavedBody);
            return response;
        }
        // With maxRedirects 5, the sixth redirect throws; the error names the first URL.
        if (++redirects > request.maxRedirects)
            throw HttpError(HttpError::Kind::tooManyRedirects, request.url,
                            "Too many redirects: more than " + std::to_string(request.maxRedirects) + ".");
        HttpRedirect redirect{result.status, url, result.headers.get("Location").value_or(""), *result.redirectLocation};
        const auto next = originOf(*result.redirectLocation);
        // A redirect to anything other than an http or https address ends the request.
        if (!next || (next->scheme != "http" && next->scheme != "https"))
            throw HttpError(HttpError::Kind::other, url,
                            "The answer from " + text::abbreviated(url) + " redirects to " +
                                text::abbreviated(*result.redirectLocation) + ", which is no http or https address.");
        url = *result.redirectLocation;
        // Credentials stay with the origin they were meant for.
        if (originOf(url) != firstOrigin) {
            // The comparison is with the first origin, not the previous hop's. Since headers is
            // edited in place, fields removed here stay removed even if a later redirect leads
            // back to the first origin.
            headers.remove("Authorization");
            headers.remove("Cookie");
        }
        // The caller may change the headers for the next hop after the credential fields were
        // removed.
        if (request.prepareRedirect) request.prepareRedirect(redirect, headers);
    }
}

}  // namespace

struct HttpSession::Impl {
    SessionCore core;
    explicit Impl(HttpSessionOptions options) : core(std::move(options)) {}
};

HttpSession::HttpSession(HttpSessionOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpSession::~HttpSession() = default;

// A function-local static with default options, created on first use.
HttpSession& HttpSession::shared() {
    static HttpSession session;
    return session;
}

const HttpSessionOptions& HttpSession::options() const { return impl_->core.options; }

HttpResponse HttpSession::send(const HttpRequest& request, std::stop_token stop, const HttpProgressHandler& progress) {
    std::string body;
    MemorySink sink(body);
    HttpResponse response = execute(impl_->core, request, sink, true, progress, std::move(stop));
    // MemorySink accepts every status, so the collected body is always moved into the response.
    if (sink.accepts(response.status)) response.body = std::move(body);
    return response;
}

namespace {

// Removes a file on scope exit unless released.
class RemoveOnExit {
public:
    // Unlinks the path on destruction, ignoring errors, unless release() emptied it first.
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

constexpr char kTemporaryLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTemporaryMarker = ".part-";
constexpr std::size_t kTemporaryRandomLength = 8;

// A new hidden file "." + name + ".part-" + 8 random letters in the destination's
// folder, created with the usual permissions (0666 less the umask) and held under an
// exclusive advisory lock (flock) for as long as its descriptor is open: the lock is
// what tells a live download's file from one left by a process that died, whose locks
// the system released with it.
std::pair<int, fs::path> createTemporaryBeside(const fs::path& destination) {
    // Each thread seeds its own generator once, so concurrent downloads never share generator
    // state.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // Name clashes (EEXIST) and files lost between creation and lock are retried; after the
    // attempt numbered 100, the 101st, creation gives up and throws.
    for (int attempt = 0;; ++attempt) {
        std::string name = "." + destination.filename().string() + std::string(kTemporaryMarker);
        for (std::size_t i = 0; i < kTemporaryRandomLength; ++i)
            name += kTemporaryLetters[random() % (sizeof(kTemporaryLetters) - 1)];
        fs::path path = folder / name;
        // O_EXCL creates a new file and never opens an existing one, so two downloads can never
        // share a temporary file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Between the creation and the lock a cleaner may have found the file unlocked
            // and removed it; then it is made again under another name.
            struct stat info {};
            // The lock waits while a cleaner holds it. A link count of 0 afterwards means the
            // cleaner removed the name, so the descriptor is closed and another name is tried.
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return {fd, path};
            ::close(fd);
            if (attempt >= 100) throwErrno("cannot create a file for the download", path);
            continue;
        }
        if (errno != EEXIST || attempt >= 100) throwErrno("cannot create a file for the download", path);
    }
}

// The name must start with a dot and end in ".part-" followed by 8 lowercase letters or digits.
// The minimum length of 16 leaves at least one character of the original name, so
// ".x.part-abcdefgh" matches.
bool isTemporaryDownloadName(std::string_view name) {
    const std::size_t tail = kTemporaryMarker.size() + kTemporaryRandomLength;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - tail, kTemporaryMarker.size()) != kTemporaryMarker) return false;
    const std::string_view letters(kTemporaryLetters, sizeof(kTemporaryLetters) - 1);
    return name.substr(name.size() - kTemporaryRandomLength).find_first_not_of(letters) == std::string_view::npos;
}

// Removes `path` when it is a download's temporary file that no live download holds.
bool removeIfStale(const fs::path& path) {
    // O_NOFOLLOW refuses symlinks, and O_NONBLOCK keeps a FIFO from blocking the open. An open
    // failure just means nothing is removed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    FileDescriptor file(fd);
    // The lock fails at once if a download holds it. If the lock is taken, the descriptor's
    // destructor releases it when this function returns.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;  // being written
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    // Both stat results must show the same regular file, so a name that was replaced after the
    // open is left alone.
    if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    // Unlinked while the lock is held, so a download that created it and is waiting for
    // the lock sees it gone and starts another file.
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

// Walks the folder and every subfolder, skipping folders it cannot read. Any iteration error ends
// the walk quietly, and the paths removed so far are returned.
std::vector<fs::path> removeStaleDownloadFiles(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isTemporaryDownloadName(path.filename().string())) continue;
        std::error_code typeError;
        // Symlinks and anything other than a regular file are never touched, even when the name
        // matches.
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        if (removeIfStale(path)) removed.push_back(path);
    }
    return removed;
}

HttpResponse HttpSession::download(const HttpRequest& request, const fs::path& destination,
                                   const HttpProgressHandler& progress, std::stop_token stop,
                                   const DownloadCheck& check) {
    // The temporary file sits in the destination's folder, so the final rename stays on one file
    // system.
    auto [fd, temporary] = createTemporaryBeside(destination);
    FileDescriptor file(fd);
    // Declared after the descriptor, so that a failed download's file is removed while
    // its lock is still held.
    RemoveOnExit cleanup(temporary);

    FileSink sink(fd, temporary, request.url);
    // decodeContent is false: the file receives the server's own bytes, and an encoded answer is
    // refused by FileSink.
    HttpResponse response = execute(impl_->core, request, sink, false, progress, std::move(stop));
    // On an unsuccessful status, the temporary file is unlinked by cleanup and the response is
    // returned, with the start of its body, without an exception.
    if (!response.isSuccess()) return response;
    // A second descriptor of the same open file keeps the lock until the file has its
    // final name, so that no cleaner takes it for a dead download's file meanwhile.
    FileDescriptor lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (lock.get() < 0) throwErrno("cannot keep the downloaded file locked", temporary);
    // The data is flushed before the check and the rename, so the destination never names a file
    // whose contents are still only in memory.
    file.syncAndClose(temporary);
    // The check sees the complete file under its temporary name. If the check throws, cleanup
    // removes the file and the destination is left as it was.
    if (check) check(temporary);
    std::error_code ec;
    // rename replaces any file already at the destination in one step.
    fs::rename(temporary, destination, ec);
    if (ec) throw fs::filesystem_error("cannot move the downloaded file into place", temporary, destination, ec);
    // The name is kept; the lock is released when the duplicated descriptor closes on return.
    cleanup.release();
    return response;
}

HttpResponse HttpSession::resumeDownload(const HttpRequest& request, const fs::path& partialFile,
                                         const HttpProgressHandler& progress, std::stop_token stop) {
    // What stands at the partial's name is continued only when it is a regular file, and
    // is not waited on (a FIFO's open would wait for a reader for ever).
    int fd = openRegularFileForWriting(partialFile, O_WRONLY);
    if (fd < 0) {
        const int error = errno;
        // These three errors get a reason text from writeRefusalReason; any other error is
        // reported through errno alone.
        if (error == ENXIO || error == EISDIR || error == ELOOP)
            throw fs::filesystem_error("cannot open the partial file: " + writeRefusalReason(error), partialFile,
                                       std::error_code(error, std::generic_category()));
        throwErrno("cannot open the partial file", partialFile);
    }
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwErrno("cannot read the size of the partial file", partialFile);
    // The range starts at the file's current size. An empty file sends no Range at all, and a 200
    // answer then simply fills it.
    const std::int64_t offset = static_cast<std::int64_t>(info.st_size);

    HttpRequest ranged = request;
    // Any Range header or rangeFrom from the caller is dropped, so the range always matches the
    // file's real size.
    ranged.headers.remove("Range");
    ranged.rangeFrom.reset();
    if (offset > 0) ranged.rangeFrom = static_cast<std::uint64_t>(offset);
    // The partial file is written in place, with no temporary file or rename.
    ResumeSink sink(fd, partialFile, offset, request.url);
    HttpResponse response = execute(impl_->core, ranged, sink, false, progress, std::move(stop));
    // Only a successful transfer is flushed; otherwise the destructor closes the file and whatever
    // was written stays for a later resume.
    if (response.isSuccess()) file.syncAndClose(partialFile);
    return response;
}

}  // namespace platform
