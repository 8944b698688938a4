#pragma once
// HTTP client over libcurl: GET and HEAD requests whose body is returned in memory,
// downloads streamed into a file, and downloads that resume a partial file.
//
// HTTP statuses are results, never errors: a 404 or a 503 comes back as an
// HttpResponse. Only a failure of the transfer itself (no connection, time-out,
// cancellation, a body cut off, too many redirects) throws HttpError. File errors of
// the downloads throw std::filesystem::filesystem_error.
//
// Proxies are used only where the session options or the request name one; the proxy
// environment variables (http_proxy, https_proxy, ALL_PROXY, NO_PROXY) are never read
// here. TLS peers are always verified.
//
// One session serves any number of threads at once; each request runs on the thread
// that calls it and blocks it until the answer is complete.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Clock.h"

namespace platform {

enum class HttpMethod { get, head };

// "GET" or "HEAD".
constexpr std::string_view toRaw(HttpMethod method) { return method == HttpMethod::head ? "HEAD" : "GET"; }
// The method for a raw name (exact, upper case); nullopt for any other text.
constexpr std::optional<HttpMethod> httpMethodFromRaw(std::string_view raw) {
    if (raw == "GET") return HttpMethod::get;
    if (raw == "HEAD") return HttpMethod::head;
    return std::nullopt;
}

// Header fields in the order they were added. Names are compared without regard to
// ASCII letter case; a name may occur several times (Set-Cookie, Link, ...).
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    // Appends a field, keeping earlier fields of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of that name by one field (added at the end).
    void set(std::string name, std::string value);
    // Removes every field of that name.
    void remove(std::string_view name);

    // Value of the first field of that name.
    std::optional<std::string> get(std::string_view name) const;
    // Values of every field of that name, in order.
    std::vector<std::string> getAll(std::string_view name) const;
    bool contains(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }

    // ASCII case-insensitive comparison of two header names.
    static bool sameName(std::string_view a, std::string_view b);

private:
    std::vector<Field> fields_;
};

// Proxies per target scheme, each a proxy URL such as "http://proxy.example:8080"
// (scheme http, host and port). A scheme without an entry goes direct.
struct HttpProxySettings {
    std::optional<std::string> http;   // for http:// targets
    std::optional<std::string> https;  // for https:// targets (tunnelled with CONNECT)
};

// A redirect the client meets: the 3xx status, the URL that answered it, the
// "Location" value as sent and that value resolved against the answering URL.
struct HttpRedirect {
    int status = 0;
    std::string fromUrl;
    std::string location;
    std::string url;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    // Absolute http:// or https:// URL.
    std::string url;
    // Sent as given. "Authorization" and "Cookie" are dropped when a redirect leaves
    // the first URL's scheme, host and port.
    HttpHeaders headers;
    // Longest time without progress (connection set up, header or body bytes received)
    // before the request fails with HttpError::Kind::timeout. Measured on the session's
    // clock.
    Duration timeout = std::chrono::seconds(60);
    // Least progress over a stretch of `timeout`: a transfer that receives fewer bytes
    // (of the head and the body) than this in such a stretch fails with
    // HttpError::Kind::timeout too, so that a server dripping a byte now and then cannot
    // hold a request for ever. The stretches follow one another from the start of the
    // request, and start again when the answer's head is complete (the wait for a slow
    // server's first answer is the plain time-out's affair). 0 turns the check off.
    std::uint64_t minimumBytesPerTimeout = 1024;
    // When true, 3xx answers with a "Location" are followed (the method stays GET or
    // HEAD) up to `maxRedirects` times; one more fails with tooManyRedirects, and one to
    // an address that is not http or https (file:, ftp:) fails with other. When false, the
    // 3xx answer is returned with HttpResponse::redirectLocation set.
    bool followRedirects = true;
    int maxRedirects = 20;
    // Asked before each redirect is followed; returning false stops there and
    // returns that 3xx answer as the response. Unset: every redirect is followed.
    std::function<bool(const HttpRedirect&)> shouldFollowRedirect;
    // Called for each redirect that is followed, with the header fields the next request
    // will carry (after credentials were dropped for another origin), to change them.
    std::function<void(const HttpRedirect&, HttpHeaders&)> prepareRedirect;
    // Adds "Range: bytes=<rangeFrom>-". The resuming download sets it itself.
    std::optional<std::uint64_t> rangeFrom;
    // Replaces the session's proxies for this request.
    std::optional<HttpProxySettings> proxy;
    // Most bytes the body of the final answer may hold (for a resumed download counted
    // from the start of the whole file). An answer that declares more fails as soon as
    // its head arrives, one that sends more fails before the first byte past the limit
    // is kept; either throws HttpError::Kind::tooLarge. Unset: no limit beyond the
    // answer's own Content-Length.
    std::optional<std::uint64_t> maxBodyBytes;
};

struct HttpResponse {
    int status = 0;
    // Header fields of the final answer (earlier redirect answers are not kept).
    HttpHeaders headers;
    // send(): the whole body. The downloads: empty after a 2xx (the body is in the
    // file); for another status the start of that answer's body (at most 1 MiB).
    std::string body;
    // URL of the final answer, after the redirects that were followed.
    std::string url;
    // For a 3xx answer that was returned rather than followed: its "Location"
    // resolved against `url`.
    std::optional<std::string> redirectLocation;

    bool isSuccess() const { return status >= 200 && status <= 299; }
    bool isRedirect() const { return status >= 300 && status <= 399; }
};

// Failure of a transfer. what() names the URL and says what went wrong: "The transfer
// from <URL> failed: " and curl's description of the failure, or a sentence of the
// session's own: "The request timed out: nothing arrived from <URL> for 60 seconds.",
// "The transfer from <URL> was too slow: fewer than 1024 bytes arrived in 60 seconds.",
// "The answer from <URL> redirects to <location>, which is no http or https address.",
// "The request was cancelled.".
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        timeout,           // no progress within the request's timeout, or too little (minimumBytesPerTimeout)
        connection,        // host not found, connection refused, reset or lost, TLS handshake, body cut off
        cancelled,         // the stop token or the progress handler stopped the request
        tooManyRedirects,  // more redirects than the request allows
        tooLarge,          // a body longer than the request's maxBodyBytes
        other,             // bad URL, certificate not trusted, protocol errors, ...
    };

    HttpError(Kind kind, std::string url, const std::string& message);

    Kind kind() const { return kind_; }
    // The URL the failing transfer was for.
    const std::string& url() const { return url_; }

private:
    Kind kind_;
    std::string url_;
};

// "timeout", "connection", "cancelled", "tooManyRedirects", "tooLarge", "other" (for logs
// and tests).
std::string_view toString(HttpError::Kind kind);

// Bytes of the body written so far and the total expected when known. For a resumed
// download both count from the start of the whole file (the partial bytes included).
struct HttpProgress {
    std::int64_t bytesWritten = 0;
    std::optional<std::int64_t> totalExpected;
};
// Called on the requesting thread as body bytes arrive; returning false cancels the
// request (HttpError::Kind::cancelled).
using HttpProgressHandler = std::function<bool(const HttpProgress&)>;

// "<display name>/<version> (Linux; libcurl)" of the program's identity.
inline std::string defaultUserAgent() {
    const AppIdentity identity = appIdentity();
    return identity.displayName + "/" + identity.version + " (Linux; libcurl)";
}

struct HttpSessionOptions {
    std::string userAgent = defaultUserAgent();
    // Proxies for every request that names none of its own. None by default.
    HttpProxySettings proxy;
    // Clock for the requests' idle time-outs; nullptr means Clock::system(). It must
    // outlive the session.
    Clock* clock = nullptr;
};

class HttpSession {
public:
    explicit HttpSession(HttpSessionOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // A process-wide session with default options, created on first use.
    static HttpSession& shared();

    const HttpSessionOptions& options() const;

    // Runs the request and returns the answer with its whole body in memory.
    HttpResponse send(const HttpRequest& request, std::stop_token stop = {},
                      const HttpProgressHandler& progress = {});

    // Streams the body into a fresh temporary file in the destination's folder (the
    // hidden "." + name + ".part-" + 8 letters or digits, under an exclusive flock while
    // it is written) and, once a 2xx body has arrived complete, renames it to
    // `destination` (replacing a file there). With any other status, a transfer error, a
    // cancellation or a file error the temporary file is removed and the destination is
    // left as it was; only a process that dies midway leaves it behind (see
    // removeStaleDownloadFiles). The destination's folder must exist. A 2xx body in a
    // content coding (gzip, ...; none is asked for) is not the file and fails with other.
    // `check`, when set, is called with the complete temporary file (flushed, still
    // locked) before it is renamed; an exception it throws ends the download as a
    // failure, with the temporary file removed and the destination untouched.
    using DownloadCheck = std::function<void(const std::filesystem::path& temporaryFile)>;
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& destination,
                          const HttpProgressHandler& progress = {}, std::stop_token stop = {},
                          const DownloadCheck& check = {});

    // Continues `partialFile` (created when missing): with N bytes already in it the
    // request carries "Range: bytes=N-"; a 206 answer starting at N is appended, a 200
    // answer (the server ignored the range) replaces the content. The file is left in
    // place; after a 2xx return it holds the complete body, and the caller moves it.
    // With another status (416 included) the file is not changed. A transfer error or
    // cancellation keeps every byte written, so that the next call resumes after them.
    // A 206 whose Content-Range does not start at N fails with HttpError::Kind::other
    // and leaves the file as it was.
    HttpResponse resumeDownload(const HttpRequest& request, const std::filesystem::path& partialFile,
                                const HttpProgressHandler& progress = {}, std::stop_token stop = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Removes, in `folder` and the folders below it, the temporary files of downloads whose
// process died before finishing them: those named as download() names them that no
// download holds locked (a download in progress, in this process or another, keeps
// its file). Returns the files removed; a missing folder and unreadable entries are
// passed over.
std::vector<std::filesystem::path> removeStaleDownloadFiles(const std::filesystem::path& folder);

}  // namespace platform
