/*
 * Runs the scripted test server on cpp-httplib. Every GET, POST, PUT, DELETE and OPTIONS request
 * goes to Impl::serve, which records it, picks the path's handler or the fallback under the shared
 * mutex, logs the request, then holds the answer at any gate or registers any drip. Impl::write
 * then turns the ServedResponse into either a fixed body or a content provider that streams
 * pieces. stop() opens every registered gate and drip so held threads finish, then ends the accept
 * loop and the kept-alive connections before joining. Gate and Drip each coordinate test and
 * server threads through a mutex and condition variable.
 */
#include "tests/Support/HttpServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Lengths are compared first so std::equal never reads past b; bytes go through unsigned char
// since std::tolower rejects negative values.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only a whole run of decimal digits parses: "", "12x", "-1" and values past 2^64-1 give nullopt,
// which rejects the Range.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Cap on bytes per provider call, so huge generated bodies are built 64 KiB at a time.
constexpr std::size_t kPiece = 64 * 1024;

// Calls `f` with every IPv4 socket of this process whose own address (`peer` false) or
// whose peer's address (`peer` true) has the port `port`.
template <class F>
void forEachSocketOnPort(int port, bool peer, F&& f) {
    std::error_code ec;
    // If /proc cannot be read, ec is set and the loop runs zero times, finding no sockets.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        // Non-sockets, and sockets without a peer when `peer` is true, fail the call and are
        // skipped.
        if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) continue;
        if (address.ss_family != AF_INET) continue;
        // The port is in network byte order; only IPv4 counts, matching a server on 127.0.0.1.
        if (ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) != port) continue;
        f(fd);
    }
}

// Bytes the clients in this process have yet to read from their connections to `port`.
std::size_t unreadFromPort(int port) {
    std::size_t unread = 0;
    forEachSocketOnPort(port, true, [&](int fd) {
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) unread += static_cast<std::size_t>(waiting);
    });
    return unread;
}

// Ends the server side of every connection accepted on `port`. Clients keep idle
// connections open for reuse, and the server would otherwise wait out its keep-alive
// time for each of them when it stops.
void shutDownAcceptedConnections(int port) {
    // Sockets whose own port is `port` are the server's; shutdown without close leaves each
    // descriptor to the library and wakes a thread reading it.
    forEachSocketOnPort(port, false, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}
// Bounds every wait for a gate or drip inside the server, so a test that never opens one stalls a
// connection for a minute, not for ever.
constexpr auto kGateSafetyTimeout = std::chrono::seconds(60);

}  // namespace

// ---------------------------------------------------------------------------------------------

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Notifying after unlocking lets woken waiters take the mutex at once; notify_all is used
    // since several waiters may share one gate.
    cv_.notify_all();
}

bool Gate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool Gate::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate returns at once for a gate already open and absorbs spurious wakeups; a
    // timeout yields false.
    return cv_.wait_for(lock, timeout, [&] { return open_; });
}

void Drip::release(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        released_ += bytes;
    }
    cv_.notify_all();
}

void Drip::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Drip::waitUntilSent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sent_ >= count; });
}

std::size_t Drip::take(std::size_t most, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Wakes once the drip is open or once released bytes exceed those taken; a timeout returns 0,
    // which the piece callback treats as closing.
    if (!cv_.wait_for(lock, timeout, [&] { return open_ || released_ > taken_; })) return 0;
    // Example: released_ 5, taken_ 2, most 65536 gives n = 3; once open, n is always `most`.
    const std::size_t n = open_ ? most : std::min(most, released_ - taken_);
    taken_ += n;
    return n;
}

void Drip::sent(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        sent_ += bytes;
    }
    cv_.notify_all();
}

void Drip::giveBack(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Clamped so taken_ cannot wrap below zero; lowering it lets those bytes pass the
        // released_ > taken_ test for a later take.
        taken_ -= std::min(bytes, taken_);
    }
    cv_.notify_all();
}

// Keeps the top eight bits of the product, which wraps modulo 2^64; offset 0 gives 0.
std::uint8_t generatedByte(std::uint64_t offset) {
    // A multiplicative hash: no short period, so a body shifted by any offset differs.
    return static_cast<std::uint8_t>((offset * 0x9E3779B97F4A7C15ull) >> 56);
}

std::string generatedBytes(std::uint64_t offset, std::size_t size) {
    std::string s(size, '\0');
    // Each byte depends only on its absolute offset, so a range or streamed piece generated alone
    // matches the whole body.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(generatedByte(offset + i));
    return s;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameNameIgnoringCase(n, name)) return v;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

namespace {
ServedResponse served(int status, const char* contentType, std::string body) {
    ServedResponse r;
    r.status = status;
    r.contentType = contentType;
    r.body = std::move(body);
    return r;
}
}  // namespace

ServedResponse ServedResponse::text(std::string body, int status) {
    return served(status, "text/plain; charset=utf-8", std::move(body));
}

ServedResponse ServedResponse::json(std::string body, int status) {
    return served(status, "application/json", std::move(body));
}

ServedResponse ServedResponse::html(std::string body, int status) {
    return served(status, "text/html; charset=utf-8", std::move(body));
}

ServedResponse ServedResponse::redirect(std::string location, int status) {
    ServedResponse r = served(status, "text/plain; charset=utf-8", "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

ServedResponse ServedResponse::withStatus(int status) {
    ServedResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    return r;
}

ServedResponse ServedResponse::generatedBody(std::uint64_t size, std::uint64_t offset) {
    ServedResponse r;
    r.generated = GeneratedBody{offset, size};
    return r;
}

ServedResponse ServedResponse::cutOff(std::string body, std::size_t after) {
    ServedResponse r;
    r.body = std::move(body);
    r.cutOffAfter = after;
    return r;
}

ServedResponse ServedResponse::heldBy(std::shared_ptr<Gate> gate, std::string body) {
    ServedResponse r;
    r.body = std::move(body);
    r.gate = std::move(gate);
    return r;
}

ServedResponse ServedResponse::drippedBy(std::shared_ptr<Drip> drip, std::uint64_t size) {
    ServedResponse r = generatedBody(size);
    r.drip = std::move(drip);
    return r;
}

ServedResponse fileResponse(const ServedFile& file, const RecordedRequest& request) {
    const std::uint64_t total = file.generatedSize ? *file.generatedSize : file.content.size();
    ServedResponse r;
    r.contentType = file.contentType;
    if (!file.ignoreRange) r.headers.emplace_back("Accept-Ranges", "bytes");
    if (!file.etag.empty()) r.headers.emplace_back("ETag", "\"" + file.etag + "\"");
    for (const auto& h : file.headers) r.headers.push_back(h);

    auto slice = [&](std::uint64_t from, std::uint64_t size) {
        if (file.generatedSize)
            r.generated = GeneratedBody{from, size};
        else
            r.body = file.content.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(size));
    };

    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;
    if (auto value = request.header("Range"); value && !file.ignoreRange) {
        std::string_view v = *value;
        auto dash = v.find('-');
        // Only one range, N- or N-M, is honoured. The suffix form bytes=-N fails because the empty
        // first number does not parse, and a comma means several ranges. Any malformed value, or
        // one ending before it starts, sends the whole file with 200.
        if (v.substr(0, 6) == "bytes=" && dash != std::string_view::npos && v.find(',') == std::string_view::npos) {
            auto first = parseNumber(v.substr(6, dash - 6));
            auto lastText = v.substr(dash + 1);
            auto last = parseNumber(lastText);
            if (first && (lastText.empty() || (last && *last >= *first))) range.emplace(*first, last);
        }
    }
    if (!range) {
        slice(0, total);
        return r;
    }
    auto [first, last] = *range;
    // A start at or past the end, which includes every start on an empty file, gets 416 with an
    // empty body.
    if (first >= total) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        return r;
    }
    // total is at least 1 here since first < total. Total 100 with bytes=90-200 gives 206,
    // Content-Range bytes 90-99/100 and 10 bytes.
    const std::uint64_t end = std::min<std::uint64_t>(last.value_or(total - 1), total - 1);
    r.status = 206;
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + std::to_string(total));
    slice(first, end - first + 1);
    return r;
}

// ---------------------------------------------------------------------------------------------

struct HttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = -1;
    // Set when listen_after_bind returns, even on failure, so the constructor's wait for a running
    // server ends.
    std::atomic<bool> finished{false};

    // Guards routes, fallback, log, gates, drips and stopping, which request threads and the test
    // share.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::string, Handler, std::less<>> routes;
    Handler fallback;
    std::vector<RecordedRequest> log;
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<Drip>> drips;
    // Once set, later gated answers skip their wait and later drips open at once, since stop() has
    // already copied the lists.
    bool stopping = false;

    void serve(const httplib::Request& req, httplib::Response& res);
    static void write(const ServedResponse& r, httplib::Response& res);
};

void HttpServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    // The library would cut every body to a requested range by itself; ranges are
    // answered only where a script asks for it (fileResponse).
    const_cast<httplib::Request&>(req).ranges.clear();

    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    recorded.path = req.path;
    recorded.body = req.body;
    if (auto q = req.target.find('?'); q != std::string::npos) recorded.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
        // Bookkeeping fields the library adds to every request.
        if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" || name == "REMOTE_PORT") continue;
        recorded.headers.emplace_back(name, value);
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (req.target.rfind(scheme, 0) == 0) {
            recorded.viaProxy = true;
            auto slash = req.target.find('/', scheme.size());
            std::string rest = slash == std::string::npos ? "/" : req.target.substr(slash);
            recorded.path = rest.substr(0, rest.find('?'));
        }
    }

    // Copied under the lock and called outside it, so a slow handler blocks neither other requests
    // nor a test changing scripts.
    Handler handler;
    {
        std::lock_guard lock(mutex);
        if (auto it = routes.find(recorded.path); it != routes.end())
            handler = it->second;
        else
            handler = fallback;
    }

    ServedResponse response;
    if (!handler) {
        response = ServedResponse::text("Not Found", 404);
    } else {
        try {
            response = handler(recorded);
        } catch (const std::exception& e) {
            response = ServedResponse::text(std::string("handler failed: ") + e.what(), 500);
        }
    }
    // The request enters the log only once its handler has returned: a test that has seen
    // it arrive may let go of what the handler uses (a cancelled client does not wait for
    // the server, and a late handler would otherwise read the test's finished locals).
    {
        std::lock_guard lock(mutex);
        log.push_back(std::move(recorded));
    }
    arrived.notify_all();

    if (response.gate) {
        bool wait = true;
        {
            std::lock_guard lock(mutex);
            // Testing stopping and registering under the lock that stop() takes to set it means
            // each gate is either opened by stop() or never waited on.
            if (stopping)
                wait = false;
            else
                gates.push_back(response.gate);
        }
        // With stallAfter the provider waits instead, after the first bytes. The wait's result is
        // ignored, so a timeout sends the answer anyway.
        if (wait && !response.stallAfter) response.gate->wait(kGateSafetyTimeout);
    }
    if (response.drip) {
        bool stopped = false;
        {
            std::lock_guard lock(mutex);
            stopped = stopping;
            if (!stopped) drips.push_back(response.drip);
        }
        if (stopped) response.drip->open();
    }
    if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
    write(response, res);
}

void HttpServer::Impl::write(const ServedResponse& r, httplib::Response& res) {
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);

    const std::uint64_t total = r.generated ? r.generated->size : r.body.size();
    if (!r.generated && !r.cutOffAfter && !r.chunked && !r.stallAfter && !r.drip) {
        res.set_content(r.body, r.contentType);
    } else if (total == 0 && !r.cutOffAfter && !r.chunked) {
        res.set_content("", r.contentType);
    } else {
        // Bytes actually sent: a body of 100 with cutOffAfter 40 sends 40 while declaring 100.
        const std::uint64_t limit = r.cutOffAfter ? std::min<std::uint64_t>(*r.cutOffAfter, total) : total;
        // The provider can run after r is gone, so the body is copied into shared storage the
        // lambdas capture.
        auto body = std::make_shared<std::string>(r.generated ? std::string() : r.body);
        auto generated = r.generated;
        auto gate = r.gate;
        auto drip = r.drip;
        const std::optional<std::uint64_t> stallAfter = r.stallAfter;
        const bool cut = r.cutOffAfter.has_value();
        // Sends the piece at `offset`; false once the connection is to be closed.
        auto piece = [body, generated, limit, gate, drip, stallAfter](std::size_t offset, std::size_t length,
                                                                       httplib::DataSink& sink) {
            if (offset >= limit) return false;
            std::uint64_t end = limit;
            // A piece never crosses the stall point: with stallAfter 10 the first call sends bytes
            // 0 to 9, and the call at offset 10 waits.
            if (stallAfter && offset < *stallAfter) end = std::min<std::uint64_t>(end, *stallAfter);
            if (stallAfter && offset >= *stallAfter && gate) gate->wait(kGateSafetyTimeout);
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({length, kPiece, end - offset}));
            // A drip may shrink n to what it released; 0 means it timed out, and the connection
            // closes.
            if (drip && (n = drip->take(n, kGateSafetyTimeout)) == 0) return false;
            bool written = false;
            if (generated) {
                std::string bytes = generatedBytes(generated->offset + offset, n);
                written = sink.write(bytes.data(), bytes.size());
            } else {
                written = sink.write(body->data() + offset, n);
            }
            // Bytes that failed to reach the client go back, so the drip counts only what clients
            // received.
            if (drip && written) drip->sent(n);
            if (drip && !written) drip->giveBack(n);
            return written;
        };
        if (r.chunked) {
            res.set_chunked_content_provider(
                r.contentType, [piece, limit, cut](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= limit) {
                        if (cut) return false;  // closed before the last chunk
                        sink.done();
                        return true;
                    }
                    return piece(offset, kPiece, sink);
                });
        } else {
            // Past the limit the provider gives up, and the library closes the connection
            // with the body short of its declared length.
            res.set_content_provider(static_cast<std::size_t>(total), r.contentType, piece);
        }
    }
    // An empty contentType removes the Content-Type header that the calls above set.
    if (r.contentType.empty()) res.headers.erase("Content-Type");
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    // 32 workers, so many answers held at gates or drips at once do not starve other requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_keep_alive_timeout(1);
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    // The raw Impl pointer outlives the server thread because the destructor's stop() joins that
    // thread before impl_ is destroyed.
    auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Delete(".*", serve);
    server.Options(".*", serve);
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("the test HTTP server cannot bind a port on 127.0.0.1");
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->server.listen_after_bind();
        impl->finished = true;
    });
    // stop() only reaches a server that has entered its accept loop.
    while (!impl_->server.is_running() && !impl_->finished) std::this_thread::yield();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    // A second call, as from the destructor after stop(), finds the thread joined and returns.
    if (!impl_->thread.joinable()) return;
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<Drip>> drips;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        gates = impl_->gates;
        drips = impl_->drips;
    }
    // Opened before the server stops, so request threads blocked at them can finish their answers.
    for (auto& g : gates) g->open();
    for (auto& d : drips) d->open();
    impl_->server.stop();
    shutDownAcceptedConnections(impl_->port);
    impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpServer::url(std::string_view path) const { return baseUrl() + std::string(path); }

void HttpServer::respond(const std::string& path, ServedResponse response) {
    handle(path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void HttpServer::respondSequence(const std::string& path, std::vector<ServedResponse> responses) {
    if (responses.empty()) throw std::invalid_argument("respondSequence needs at least one response");
    // Shared by every copy of the handler, and atomic because requests run on several threads.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    handle(path, [responses = std::move(responses), next](const RecordedRequest&) {
        std::size_t i = next->fetch_add(1);
        // Example: three responses give requests 0, 1 and 2 one each; request 3 and later get the
        // last.
        return responses[std::min(i, responses.size() - 1)];
    });
}

void HttpServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

void HttpServer::redirect(const std::string& path, const std::string& location, int status) {
    respond(path, ServedResponse::redirect(location, status));
}

void HttpServer::serveFile(const std::string& path, ServedFile file) {
    handle(path, [file = std::move(file)](const RecordedRequest& request) { return fileResponse(file, request); });
}

void HttpServer::fallback(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> HttpServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t HttpServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

// Counts by copying the matching requests.
std::size_t HttpServer::requestCount(std::string_view path) const { return requests(path).size(); }

void HttpServer::clearLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

bool HttpServer::waitUntilClientsHaveRead(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls with yield, not sleep, so it returns as soon as every client socket to the port is
    // drained.
    while (unreadFromPort(impl_->port) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

bool HttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // serve notifies after each logged request; after clearLog, counts start again from zero.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace testsupport
