#pragma once
// A real HTTP/1.1 server on 127.0.0.1 (an ephemeral port) inside the test process,
// scripted per path: fixed answers, a sequence of answers for repeated requests,
// handler callbacks, files with Range support, redirects, bodies cut off mid-way,
// answers held back until the test opens a gate, bodies dripped out a few bytes at a
// time as the test releases them, large generated bodies streamed
// without being held in memory. Every request is logged for assertions.
//
// Paths are matched exactly on the request path (the query is not part of it); a path
// with no script answers 404 "Not Found", unless a fallback handler is set. A request
// sent through the server as if it were a proxy (absolute URL as the request target) is
// matched on the path of that URL and logged with `viaProxy`.
//
// Executables that use it link the cpp-httplib library (test_support does so when the
// network tests are configured).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds back the answers that name it until the test opens it (or the server stops).
class Gate {
public:
    void open();
    bool isOpen() const;
    // Blocks until open; false when `timeout` passed first.
    bool wait(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool open_ = false;
};

// Lets a body out a few bytes at a time, as the test releases them: a server that
// drips its answer. Opening it lets the rest go at once (the server's stop does so too).
class Drip {
public:
    // Lets `bytes` more bytes of the body go.
    void release(std::size_t bytes = 1);
    void open();
    // Waits (for real) until `count` bytes in all have been written to a connection, or
    // `timeout` passed (false).
    bool waitUntilSent(std::size_t count, std::chrono::milliseconds timeout) const;

    // The server's side: waits until bytes are released (or `timeout` passed) and takes
    // up to `most` of them (all `most` once open); 0 when none came.
    std::size_t take(std::size_t most, std::chrono::milliseconds timeout);
    // `bytes` taken were written to the connection, or could not be (the client is gone)
    // and go back for the next answer the drip feeds.
    void sent(std::size_t bytes);
    void giveBack(std::size_t bytes);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::size_t released_ = 0;
    std::size_t taken_ = 0;
    std::size_t sent_ = 0;
    bool open_ = false;
};

// Byte `offset` of the deterministic pattern that generated bodies are made of.
std::uint8_t generatedByte(std::uint64_t offset);
// `size` bytes of the pattern starting at `offset`.
std::string generatedBytes(std::uint64_t offset, std::size_t size);

struct RecordedRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string path;    // decoded path, without the query
    std::string target;  // request target as sent (path and query, or the absolute URL through a proxy)
    std::string query;   // raw query without "?", "" when none
    HeaderList headers;  // as received, in name order
    std::string body;
    bool viaProxy = false;

    // First value of a header, looked up without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

// A body produced on the fly: bytes [offset, offset + size) of the generated pattern.
struct GeneratedBody {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct ServedResponse {
    int status = 200;
    // Sent as given, in order. "Content-Length" is set by the server from the body.
    HeaderList headers;
    std::string contentType = "application/octet-stream";
    std::string body;
    // Sent instead of `body` when set (for bodies too large to hold in memory).
    std::optional<GeneratedBody> generated;
    // Declares the whole body's length but sends only this many bytes, then closes the
    // connection: a body cut off mid-way.
    std::optional<std::size_t> cutOffAfter;
    // Real delay in the server thread before answering.
    std::chrono::milliseconds delay{0};
    // Answer only once this gate is open (with `stallAfter`: send that many bytes of the
    // body, then nothing more until the gate opens).
    std::shared_ptr<Gate> gate;
    std::optional<std::size_t> stallAfter;
    // The body goes out as this drip releases it (the head at once).
    std::shared_ptr<Drip> drip;
    // Sent with chunked transfer coding and no "Content-Length": the client cannot know
    // the length before the body ends (an endless one, with a huge generated body).
    bool chunked = false;

    static ServedResponse text(std::string body, int status = 200);
    static ServedResponse json(std::string body, int status = 200);
    static ServedResponse html(std::string body, int status = 200);
    static ServedResponse redirect(std::string location, int status = 302);
    static ServedResponse withStatus(int status);
    // `size` generated bytes starting at pattern offset `offset`.
    static ServedResponse generatedBody(std::uint64_t size, std::uint64_t offset = 0);
    // `body` declared whole but cut off after `after` bytes.
    static ServedResponse cutOff(std::string body, std::size_t after);
    // `body`, answered once `gate` opens.
    static ServedResponse heldBy(std::shared_ptr<Gate> gate, std::string body = "");
    // `size` generated bytes (declared in the head) that go out as `drip` releases them.
    static ServedResponse drippedBy(std::shared_ptr<Drip> drip, std::uint64_t size);
};

// A file served with Range support: "Range: bytes=N-" or "bytes=N-M" gets 206 with
// "Content-Range", a start at or beyond the end gets 416; "Accept-Ranges: bytes" and
// the "ETag" (when set) are sent with every answer.
struct ServedFile {
    std::string content;
    // A generated file of this size instead of `content`.
    std::optional<std::uint64_t> generatedSize;
    std::string etag;  // sent quoted when not empty
    HeaderList headers;
    std::string contentType = "application/octet-stream";
    // Answer every request with 200 and the whole file, as a server without Range
    // support does.
    bool ignoreRange = false;
};

// The answer a ServedFile gives to a request (usable from handlers, e.g. to cut the
// first answer off and serve the rest afterwards).
ServedResponse fileResponse(const ServedFile& file, const RecordedRequest& request);

class HttpServer {
public:
    using Handler = std::function<ServedResponse(const RecordedRequest&)>;

    // Starts listening at once; throws when no port can be bound.
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // baseUrl() + path (path starts with "/").
    std::string url(std::string_view path) const;

    // Scripts (a new script for a path replaces the old one).
    void respond(const std::string& path, ServedResponse response);
    // One answer per request in order; the last answer repeats once they are used up.
    void respondSequence(const std::string& path, std::vector<ServedResponse> responses);
    void handle(const std::string& path, Handler handler);
    void redirect(const std::string& path, const std::string& location, int status = 302);
    void serveFile(const std::string& path, ServedFile file);
    // Answers every path without a script.
    void fallback(Handler handler);

    // The request log, in order of arrival. A request is logged once its script has
    // chosen the answer (before a gate or delay holds that answer back): the script is
    // then done with it.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    std::size_t requestCount() const;
    std::size_t requestCount(std::string_view path) const;
    void clearLog();
    // Waits (for real, from the test thread) until at least `count` requests have
    // arrived in all; false when `timeout` passed first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits (for real) until the clients in this process have read everything the server
    // sent them (a client that has read a dripped byte has seen it arrive); false when
    // `timeout` passed first.
    bool waitUntilClientsHaveRead(std::chrono::milliseconds timeout) const;

    // Opens every gate and drip, stops listening and joins the server threads (also done by
    // the destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
