/*
 * Tests HttpSession against the scripted loopback server. The cases cover plain sends and
 * statuses, redirects and the headers they keep or drop, time-outs, cancellation through stop
 * tokens and progress callbacks, downloads through a hidden part file renamed into place, resumed
 * downloads with Range, proxies and use from many threads. Each HttpSessionTest builds a temporary
 * home, a server, a manual clock and a session bound to that clock through HttpSessionOptions, so
 * time-outs move only when a test advances the clock. Failures are checked by HttpError kind and,
 * where it matters, by exact message and URL. File tests also check that the download folder keeps
 * nothing left over.
 */
#include "Platform/Net/HttpSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Core/Clock.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using platform::HttpError;
using platform::HttpHeaders;
using platform::HttpMethod;
using platform::HttpProgress;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpSession;
using platform::HttpSessionOptions;
using testsupport::RecordedRequest;
using testsupport::ServedFile;
using testsupport::ServedResponse;
using ::testing::ElementsAre;

// Upper bound for waits that normally end quickly, so a slow machine does not fail them. The
// time-outs under test run on the manual clock instead.
constexpr auto kGenerous = std::chrono::seconds(20);

// Names of everything in a folder, so that leftovers of a download show up.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs f and returns the kind of the HttpError it throws. When nothing is thrown it records a
// failure and returns Kind::other so the caller still has a value to compare. Other exception
// types pass through.
HttpError::Kind kindOfFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError was thrown";
    return HttpError::Kind::other;
}

HttpSessionOptions optionsWithClock(platform::Clock* clock) {
    HttpSessionOptions options;
    options.clock = clock;
    return options;
}

// A served file whose content is the generated pattern of the given size rather than literal text.
ServedFile generatedFile(std::uint64_t size, std::string etag) {
    ServedFile file;
    file.generatedSize = size;
    file.etag = std::move(etag);
    return file;
}

class HttpSessionTest : public ::testing::Test {
protected:
    // A request with only its URL set, leaving the method at its default GET.
    HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = server.url(path);
        return r;
    }

    testsupport::TempHome home;
    testsupport::HttpServer server;
    platform::ManualClock clock;
    // Declared after clock so the pointer it holds is valid when it is built. Members are
    // destroyed in reverse order, so the session goes before the clock.
    HttpSession session{optionsWithClock(&clock)};
    fs::path folder = home.downloads();
};

// ---------------------------------------------------------------------------------------------
// Headers

TEST(HttpHeadersTest, LooksUpNamesWithoutRegardToCaseAndKeepsEveryValue) {
    // "Link" and "link" are stored as two values of one name.
    HttpHeaders h{{"ETag", "\"a\""}, {"Link", "<1>"}, {"link", "<2>"}};
    EXPECT_EQ(h.get("etag"), "\"a\"");
    EXPECT_EQ(h.get("ETAG"), "\"a\"");
    EXPECT_THAT(h.getAll("LINK"), ElementsAre("<1>", "<2>"));
    EXPECT_FALSE(h.get("Location").has_value());

    // set replaces every value under the name, whatever its case.
    h.set("LINK", "<3>");
    EXPECT_THAT(h.getAll("Link"), ElementsAre("<3>"));
    h.remove("etag");
    EXPECT_FALSE(h.contains("ETag"));
    // Removing etag leaves only the single Link set above.
    EXPECT_EQ(h.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Requests and answers

TEST_F(HttpSessionTest, GetCarriesHeadersBothWays) {
    ServedResponse answer = ServedResponse::json(R"({"ok":true})");
    // Two Link headers check that repeated response headers keep every value in order.
    answer.headers = {{"X-Repo-Commit", "0123abc"}, {"Link", "<a>"}, {"Link", "<b>"}};
    server.respond("/api/file", answer);

    HttpRequest request = get("/api/file?x=1");
    request.headers.add("Authorization", "Bearer hf_secret");

    HttpResponse response = session.send(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // response.url is the URL that finally answered, here the one requested.
    EXPECT_EQ(response.url, server.url("/api/file?x=1"));
    EXPECT_EQ(response.headers.get("x-repo-commit"), "0123abc");
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    EXPECT_THAT(response.headers.getAll("link"), ElementsAre("<a>", "<b>"));

    auto seen = server.requests("/api/file");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer hf_secret");
    EXPECT_EQ(seen[0].header("User-Agent"), "Testbed/0.1 (Linux; libcurl)");  // the test identity's
}

TEST_F(HttpSessionTest, HeadReturnsTheHeadWithoutABody) {
    ServedResponse answer = ServedResponse::text("twelve bytes");
    answer.headers = {{"X-Linked-Etag", "\"abc\""}};
    server.respond("/model.bin", answer);

    HttpRequest request = get("/model.bin");
    request.method = HttpMethod::head;
    HttpResponse response = session.send(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    // A HEAD still reports the length of the body a GET would carry: "twelve bytes" is 12 bytes.
    EXPECT_EQ(response.headers.get("Content-Length"), "12");
    EXPECT_EQ(response.headers.get("X-Linked-Etag"), "\"abc\"");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST_F(HttpSessionTest, StatusesAreReturnedNotThrown) {
    struct Case {
        int status;
        std::string body;
    };
    // Error statuses come back as ordinary responses with their bodies. Only transport problems
    // throw.
    for (const Case& c : {Case{404, "Entry not found"}, Case{429, "slow down"}, Case{500, "boom"},
                          Case{503, "<!DOCTYPE html><p>busy</p>"}}) {
        server.respond("/s", ServedResponse::text(c.body, c.status));
        HttpResponse response = session.send(get("/s"));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_FALSE(response.isSuccess());
    }
}

TEST_F(HttpSessionTest, LargeBodiesArriveWhole) {
    // 3,000,000 bytes starting at pattern offset 7, compared byte for byte.
    server.respond("/big", ServedResponse::generatedBody(3'000'000, 7));
    HttpResponse response = session.send(get("/big"));
    ASSERT_EQ(response.body.size(), 3'000'000u);
    EXPECT_EQ(response.body, testsupport::generatedBytes(7, 3'000'000));
}

TEST_F(HttpSessionTest, ABodyCutOffIsAConnectionError) {
    // The server sends 40,000 of the 100,000 bytes and closes, which counts as a connection
    // failure, not a short body.
    server.respond("/cut", ServedResponse::cutOff(std::string(100'000, 'x'), 40'000));
    EXPECT_EQ(kindOfFailure([&] { session.send(get("/cut")); }), HttpError::Kind::connection);
}

TEST_F(HttpSessionTest, ARefusedConnectionIsAConnectionError) {
    std::string deadUrl;
    {
        // The server is destroyed at the end of this block, so its address no longer accepts
        // connections.
        testsupport::HttpServer gone;
        deadUrl = gone.url("/x");
    }
    HttpRequest request;
    request.url = deadUrl;
    EXPECT_EQ(kindOfFailure([&] { session.send(request); }), HttpError::Kind::connection);
}

TEST_F(HttpSessionTest, RejectsBadUrlsAndHeaderFieldsWithLineBreaks) {
    HttpRequest noUrl;
    noUrl.url = "not a url";
    EXPECT_EQ(kindOfFailure([&] { session.send(noUrl); }), HttpError::Kind::other);

    HttpRequest otherScheme;
    otherScheme.url = "file:///etc/passwd";
    EXPECT_EQ(kindOfFailure([&] { session.send(otherScheme); }), HttpError::Kind::other);

    HttpRequest injected = get("/x");
    // A header value holding CR LF is refused before any connection opens, as the zero request
    // count shows.
    injected.headers.add("X-Token", "a\r\nX-Injected: yes");
    EXPECT_EQ(kindOfFailure([&] { session.send(injected); }), HttpError::Kind::other);
    EXPECT_EQ(server.requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST_F(HttpSessionTest, FollowsRedirectsKeepingTheHeadersOnTheSameOrigin) {
    // A relative 302, then an absolute 307 on the same origin, then the answer.
    server.redirect("/resolve/main/a.json", "/cdn/a.json", 302);
    server.redirect("/cdn/a.json", server.url("/final/a.json"), 307);
    server.respond("/final/a.json", ServedResponse::json("{}"));

    HttpRequest request = get("/resolve/main/a.json");
    request.headers.add("Authorization", "Bearer t");
    HttpResponse response = session.send(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{}");
    EXPECT_EQ(response.url, server.url("/final/a.json"));
    EXPECT_FALSE(response.redirectLocation.has_value());
    auto log = server.requests();
    // One logged request per hop.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].path, "/final/a.json");
    // Authorization survives redirects that stay on the same origin.
    EXPECT_EQ(log[2].header("Authorization"), "Bearer t");
}

TEST_F(HttpSessionTest, HeadStaysHeadAcrossRedirects) {
    server.redirect("/a", "/b", 303);
    server.respond("/b", ServedResponse::text("body"));
    HttpRequest request = get("/a");
    request.method = HttpMethod::head;
    // Even after the 303 the second request goes out as HEAD.
    EXPECT_EQ(session.send(request).status, 200);
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].method, "HEAD");
}

TEST_F(HttpSessionTest, ReportsRedirectsWhenNotFollowing) {
    server.redirect("/resolve/main/model.bin", "/other/model.bin?sig=1", 302);
    HttpRequest request = get("/resolve/main/model.bin");
    // With following off, the 3xx itself is the answer.
    request.followRedirects = false;

    HttpResponse response = session.send(request);

    EXPECT_EQ(response.status, 302);
    EXPECT_TRUE(response.isRedirect());
    EXPECT_EQ(response.headers.get("Location"), "/other/model.bin?sig=1");
    // Location keeps the raw relative value, while redirectLocation is resolved against the
    // request URL.
    EXPECT_EQ(response.redirectLocation, server.url("/other/model.bin?sig=1"));
    EXPECT_EQ(response.url, server.url("/resolve/main/model.bin"));
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpSessionTest, TheRedirectFilterDecidesPerRedirect) {
    testsupport::HttpServer cdn;
    cdn.respond("/blob", ServedResponse::text("from the cdn"));
    server.redirect("/relative", "/same-host", 307);
    server.respond("/same-host", ServedResponse::text("same host"));
    server.redirect("/absolute", cdn.url("/blob"), 302);

    std::vector<platform::HttpRedirect> asked;
    auto onlyRelative = [&](const platform::HttpRedirect& r) {
        asked.push_back(r);
        // Follows only locations without a scheme, that is, relative ones.
        return r.location.find("://") == std::string::npos;
    };

    HttpRequest relative = get("/relative");
    relative.shouldFollowRedirect = onlyRelative;
    EXPECT_EQ(session.send(relative).body, "same host");

    HttpRequest absolute = get("/absolute");
    absolute.shouldFollowRedirect = onlyRelative;
    HttpResponse refused = session.send(absolute);
    // A refused redirect is returned as the 302 answer, and the other server is never contacted.
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.redirectLocation, cdn.url("/blob"));
    EXPECT_EQ(cdn.requestCount(), 0u);

    // The filter is asked once per redirect: once for /relative and once for /absolute.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].status, 307);
    EXPECT_EQ(asked[0].fromUrl, server.url("/relative"));
    EXPECT_EQ(asked[0].location, "/same-host");
    // An HttpRedirect carries the status, the URL redirected from, the raw Location and the
    // resolved target.
    EXPECT_EQ(asked[0].url, server.url("/same-host"));
}

TEST_F(HttpSessionTest, APreparedRedirectCarriesTheChangedHeaders) {
    server.redirect("/first", "/second?x=1", 307);
    server.redirect("/second", "/third", 302);
    server.respond("/third", ServedResponse::text("end"));

    HttpRequest request = get("/first");
    request.headers.add("X-Kept", "yes");
    std::vector<std::string> prepared;
    // Called before each hop with that hop's headers. What it sets goes out on the next request
    // only.
    request.prepareRedirect = [&](const platform::HttpRedirect& r, platform::HttpHeaders& headers) {
        prepared.push_back(r.fromUrl + " -> " + r.url);
        headers.set("X-Hop", r.url);
    };
    EXPECT_EQ(session.send(request).body, "end");

    EXPECT_EQ(prepared, (std::vector<std::string>{server.url("/first") + " -> " + server.url("/second?x=1"),
                                                  server.url("/second?x=1") + " -> " + server.url("/third")}));
    // The first request never had X-Hop. Each later one carries the URL it was sent to, and
    // headers set by the caller stay.
    EXPECT_EQ(server.requests("/first")[0].header("X-Hop"), std::nullopt);
    EXPECT_EQ(server.requests("/second")[0].header("X-Hop"), server.url("/second?x=1"));
    EXPECT_EQ(server.requests("/third")[0].header("X-Hop"), server.url("/third"));
    EXPECT_EQ(server.requests("/third")[0].header("X-Kept"), "yes");
}

// cdn is a second server, so the redirect leaves the origin.
TEST_F(HttpSessionTest, CredentialsAreNotCarriedToAnotherOrigin) {
    testsupport::HttpServer cdn;
    cdn.respond("/blob", ServedResponse::text("blob"));
    server.redirect("/resolve/main/blob", cdn.url("/blob"));

    HttpRequest request = get("/resolve/main/blob");
    request.headers.add("Authorization", "Bearer hf_secret");
    request.headers.add("X-Kept", "1");
    EXPECT_EQ(session.send(request).body, "blob");

    auto seen = cdn.requests("/blob");
    ASSERT_EQ(seen.size(), 1u);
    // Authorization is dropped on the other origin while other headers are kept.
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));
    EXPECT_EQ(seen[0].header("X-Kept"), "1");
}

TEST_F(HttpSessionTest, RedirectsLeadOnlyToHttpAndHttps) {
    // A redirect to a file: URL fails with Kind::other instead of being followed.
    server.redirect("/sneaky", "file:///etc/passwd");
    EXPECT_EQ(kindOfFailure([&] { session.send(get("/sneaky")); }), HttpError::Kind::other);
}

// A failed transfer names its URL and says what went wrong, and a download keeps nothing
// of an answer that is not the file.
TEST_F(HttpSessionTest, AFailureNamesTheUrlAndSaysWhatWentWrong) {
    // An answer labelled as gzip-encoded, which a download must not store as the file.
    ServedResponse encoded = ServedResponse::text("\x1f\x8b\x08zipped");
    encoded.headers = {{"Content-Encoding", "gzip"}};
    const struct {
        const char* name;
        ServedResponse answer;
        bool download;
        HttpError::Kind kind;
        std::string message;  // for the URL asked for
    } cases[] = {
        {"a redirect to a local file", ServedResponse::redirect("file:///etc/passwd"), false, HttpError::Kind::other,
         "The answer from {url} redirects to file:///etc/passwd, which is no http or https address."},
        {"a redirect to another scheme, into a file", ServedResponse::redirect("ftp://127.0.0.1/x", 307), true,
         HttpError::Kind::other, "The answer from {url} redirects to ftp://127.0.0.1/x, which is no http or https address."},
        {"a body cut off", ServedResponse::cutOff("0123456789", 4), false, HttpError::Kind::connection,
         "The transfer from {url} failed: transfer closed with 6 bytes remaining to read"},
        {"an encoded body into a file", encoded, true, HttpError::Kind::other,
         "The answer from {url} came encoded as gzip (Content-Encoding), not as the file's own bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond("/f", c.answer);
        const std::string url = server.url("/f");
        std::string message = c.message;
        // 5 is the length of "{url}", which is replaced by the URL actually requested.
        message.replace(message.find("{url}"), 5, url);
        try {
            if (c.download) {
                session.download(get("/f"), folder / "f.bin");
            } else {
                session.send(get("/f"));
            }
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()), message);
            EXPECT_EQ(e.url(), url);
        }
        if (c.download) {
            // Failed downloads leave the folder empty, part file included.
            EXPECT_THAT(folderEntries(folder), ElementsAre());
        }
    }
}

TEST_F(HttpSessionTest, TooManyRedirectsFail) {
    // The path redirects to itself. With maxRedirects 3 the session makes the first request plus 3
    // follows, 4 in all, then fails.
    server.redirect("/loop", "/loop");
    HttpRequest request = get("/loop");
    request.maxRedirects = 3;
    EXPECT_EQ(kindOfFailure([&] { session.send(request); }), HttpError::Kind::tooManyRedirects);
    EXPECT_EQ(server.requestCount(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Time-outs and cancellation

TEST_F(HttpSessionTest, TimesOutOnTheSessionClockWhenNothingArrives) {
    auto gate = std::make_shared<testsupport::Gate>();
    // The server holds its answer until the gate opens.
    server.respond("/slow", ServedResponse::heldBy(gate, "late"));
    HttpRequest request = get("/slow");
    request.timeout = std::chrono::seconds(30);

    auto pending = std::async(std::launch::async, [&] { return session.send(request); });
    // The request must reach the server before the clock moves, so the time-out's timer is already
    // running.
    ASSERT_TRUE(server.waitForRequests(1, kGenerous));
    // 29 s stays under the 30-second time-out, so the request is still pending.
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // 29 + 2 = 31 s passes the time-out.
    clock.advance(std::chrono::seconds(2));

    ASSERT_EQ(pending.wait_for(kGenerous), std::future_status::ready);
    try {
        pending.get();
        ADD_FAILURE() << "no time-out";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
        EXPECT_EQ(std::string(e.what()),
                  "The request timed out: nothing arrived from " + server.url("/slow") + " for 30 seconds.");
        EXPECT_EQ(e.url(), server.url("/slow"));
    }
    // Opening the gate lets the server's held answer finish so the server can shut down.
    gate->open();
}

TEST_F(HttpSessionTest, AnAnswerWithinTheTimeoutSucceedsAndLeavesNoTimer) {
    auto gate = std::make_shared<testsupport::Gate>();
    server.respond("/slow", ServedResponse::heldBy(gate, "in time"));
    HttpRequest request = get("/slow");
    request.timeout = std::chrono::seconds(30);

    auto pending = std::async(std::launch::async, [&] { return session.send(request); });
    ASSERT_TRUE(server.waitForRequests(1, kGenerous));
    clock.advance(std::chrono::seconds(29));
    gate->open();

    ASSERT_EQ(pending.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(pending.get().body, "in time");
    // After an answer in time the session leaves no timer behind on the clock.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(HttpSessionSystemClockTest, TimesOutOnTheSystemClock) {
    testsupport::HttpServer server;
    auto gate = std::make_shared<testsupport::Gate>();
    server.respond("/never", ServedResponse::heldBy(gate));
    HttpSession session;
    HttpRequest request;
    request.url = server.url("/never");
    // Without a clock in the options the session uses the real one, so 200 ms of actual silence
    // times out.
    request.timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(kindOfFailure([&] { session.send(request); }), HttpError::Kind::timeout);
    gate->open();
}

TEST_F(HttpSessionTest, AStopRequestCancelsAWaitingRequest) {
    auto gate = std::make_shared<testsupport::Gate>();
    server.respond("/held", ServedResponse::heldBy(gate, "x"));
    std::stop_source stop;

    auto pending = std::async(std::launch::async, [&] { return session.send(get("/held"), stop.get_token()); });
    ASSERT_TRUE(server.waitForRequests(1, kGenerous));
    // Stopping after the request reached the server gives Kind::cancelled.
    stop.request_stop();

    ASSERT_EQ(pending.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(kindOfFailure([&] { pending.get(); }), HttpError::Kind::cancelled);
    gate->open();
}

TEST_F(HttpSessionTest, AStopRequestedBeforehandSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(kindOfFailure([&] { session.send(get("/x"), stop.get_token()); }), HttpError::Kind::cancelled);
    // A stop requested before sending leaves the server with no request at all.
    EXPECT_EQ(server.requestCount(), 0u);
}

// A server that drips its answer never lets the idle time-out pass, yet a stretch of the
// time-out that brings less than the least progress ends the transfer, into memory or
// into a file. A slow line that keeps to the least progress gets its answer whole, and a
// request that turns the check off waits as long as bytes keep coming.
TEST_F(HttpSessionTest, AnAnswerDrippedSlowerThanTheLeastProgressFailsAfterOneStretch) {
    // The limit is checked per 60-second time-out. A byte every 20 s is 3 bytes per stretch, under
    // 1024, so it fails. 600 bytes per step is 1800 per stretch and ends after 5 steps. A limit of
    // 0 turns the check off.
    const struct {
        const char* name;
        bool toFile;
        std::uint64_t minimumBytes;
        std::size_t bytesPerStep;
        bool succeeds;
    } cases[] = {
        {"a byte every 20 s into memory", false, 1024, 1, false},
        {"a byte every 20 s into a file", true, 1024, 1, false},
        {"600 bytes every 20 s", false, 1024, 600, true},
        {"a byte every 20 s without the check", true, 0, 1, true},
    };
    constexpr std::uint64_t kSize = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto drip = std::make_shared<testsupport::Drip>();
        server.respond("/drip", ServedResponse::drippedBy(drip, kSize));
        HttpRequest request = get("/drip");
        request.minimumBytesPerTimeout = c.minimumBytes;
        // The default time-out is 60 s, which the expected failure message relies on.
        EXPECT_EQ(request.timeout, std::chrono::seconds(60));
        std::atomic<std::int64_t> received{0};
        // Records the clock time when the transfer threw, to place the failure in time.
        std::atomic<platform::MonotonicTime> failedAt{};
        const platform::MonotonicTime start = clock.now();
        auto pending = std::async(std::launch::async, [&] {
            auto progress = [&](const HttpProgress& p) {
                received = p.bytesWritten;
                return true;
            };
            try {
                return c.toFile ? session.download(request, folder / "drip.bin", progress)
                                : session.send(request, {}, progress);
            } catch (...) {
                failedAt = clock.now();
                throw;
            }
        });
        // Non-blocking check of whether the transfer has ended.
        auto finished = [&] { return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
        // Each step waits until the client holds what was released before the clock moves.
        std::int64_t released = 0;
        // At most 15 steps, 300 s on the manual clock. The unchecked single-byte case runs out of
        // steps, and the later open sends the rest.
        for (int step = 0; !finished() && step < 15; ++step) {
            released += static_cast<std::int64_t>(c.bytesPerStep);
            drip->release(c.bytesPerStep);
            // Waits until the client reports every released byte (capped at kSize) or ends.
            // Otherwise the clock could move while bytes are in transit and bytes would be counted
            // in the wrong stretch.
            while (received < std::min<std::int64_t>(released, kSize) &&
                   pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            }
            // Each step is 20 s, so three steps make one 60-second stretch.
            if (!finished()) clock.advance(std::chrono::seconds(20));
        }
        // Releases all remaining bytes so any transfer still running can end.
        drip->open();
        ASSERT_EQ(pending.wait_for(kGenerous), std::future_status::ready);
        if (c.succeeds) {
            const HttpResponse response = pending.get();
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(c.toFile ? testsupport::readFile(folder / "drip.bin") : response.body,
                      testsupport::generatedBytes(0, kSize));
            continue;
        }
        try {
            pending.get();
            ADD_FAILURE() << "the dripped answer arrived";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
            EXPECT_EQ(std::string(e.what()), "The transfer from " + server.url("/drip") +
                                                 " was too slow: fewer than 1024 bytes arrived in 60 seconds.");
        }
        // The stretch that began with the answer's head is the one that ends it (the
        // client may be a step behind the clock when it looks).
        EXPECT_GE(failedAt.load() - start, std::chrono::seconds(60));
        // The failure lands at the first stretch's end, at most one 20 s step late.
        EXPECT_LE(failedAt.load() - start, std::chrono::seconds(80));
        // The failed download's part file is gone.
        EXPECT_THAT(folderEntries(folder), ElementsAre());
    }
}

// ---------------------------------------------------------------------------------------------
// Downloads

TEST_F(HttpSessionTest, DownloadRenamesTheCompleteBodyIntoPlace) {
    const std::uint64_t size = 2'500'000;
    server.respond("/model.bin", ServedResponse::generatedBody(size));
    const fs::path destination = folder / "model.bin";
    // An earlier copy sits at the destination before the download.
    testsupport::writeFile(destination, "stale copy");

    // While the body arrives it goes into a hidden file beside the destination, which
    // keeps its old content until the complete body is renamed over it.
    std::vector<HttpProgress> reports;
    std::vector<std::string> entriesWhileArriving;
    std::string destinationWhileArriving;
    HttpResponse response = session.download(get("/model.bin"), destination, [&](const HttpProgress& p) {
        // Takes a snapshot on the first progress report, while the body is still arriving.
        if (reports.empty()) {
            entriesWhileArriving = folderEntries(folder);
            destinationWhileArriving = testsupport::readFile(destination);
        }
        reports.push_back(p);
        return true;
    });

    ASSERT_EQ(entriesWhileArriving.size(), 2u);
    // The part file is hidden with a leading dot, which also sorts it before "model.bin".
    EXPECT_TRUE(entriesWhileArriving[0].starts_with(".model.bin.part-")) << entriesWhileArriving[0];
    EXPECT_EQ(entriesWhileArriving[1], "model.bin");
    EXPECT_EQ(destinationWhileArriving, "stale copy");
    EXPECT_EQ(response.status, 200);
    // A download leaves the response body empty because the bytes went to the file.
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(testsupport::readFile(destination), testsupport::generatedBytes(0, size));
    EXPECT_THAT(folderEntries(folder), ElementsAre("model.bin"));
    ASSERT_FALSE(reports.empty());
    // Reports are strictly increasing.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].bytesWritten, reports[i - 1].bytesWritten);
    EXPECT_EQ(reports.back().bytesWritten, static_cast<std::int64_t>(size));
    // totalExpected is the answer's full length, and the last report reaches it.
    EXPECT_EQ(reports.back().totalExpected, static_cast<std::int64_t>(size));
}

// Every file below a folder, relative to it, sorted.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> names;
    // Regular files only, so directories such as weights do not appear.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(HttpSessionTest, AFileLeftByADownloadKilledMidFileIsStaleOnceItsProcessIsGone) {
    server.respond("/big", ServedResponse::generatedBody(8'000'000));
    auto gate = std::make_shared<testsupport::Gate>();
    server.respond("/held", ServedResponse::heldBy(gate, "live body"));
    const fs::path model = folder / "Model.mlmodelc";
    fs::create_directories(model / "weights");
    testsupport::writeFile(model / "coremldata.bin", "kept");
    testsupport::writeFile(model / "weights" / ".notes.part-x", "not a download's name");

    // Another process downloads the weights and is killed once bytes are on disk.
    int ready[2];
    // The child writes one byte to this pipe once its download has bytes on disk.
    ASSERT_EQ(::pipe(ready), 0);
    const std::string url = server.url("/big");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        platform::ManualClock childClock;
        // The child runs its own session on its own clock.
        HttpSession own(optionsWithClock(&childClock));
        HttpRequest request;
        request.url = url;
        try {
            // On the first progress report the child signals and pauses for good, so it is killed
            // in the middle of the file.
            own.download(request, model / "weights" / "weight.bin", [&](const HttpProgress&) {
                const char byte = 1;
                if (::write(ready[1], &byte, 1) == 1)
                    for (;;) ::pause();
                // Reached only if the pipe write fails, which cancels the download.
                return false;
            });
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // While the child is alive its part file is not stale, so nothing is removed.
    EXPECT_TRUE(platform::removeStaleDownloadFiles(model).empty()) << "its process is still writing it";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms the child died by the signal and did not exit on its own.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto left = filesBelow(model);
    // The files are coremldata.bin, weights/.notes.part-x and the killed download's part file,
    // which sorts last because ".w" follows ".n".
    ASSERT_EQ(left.size(), 3u);
    const fs::path leftover = model / left[2];
    EXPECT_TRUE(left[2].starts_with("weights/.weight.bin.part-")) << left[2];
    EXPECT_GT(fs::file_size(leftover), 0u);

    // A download of this process is still waiting for its answer; its file stays.
    std::future<HttpResponse> live =
        std::async(std::launch::async, [&] { return session.download(get("/held"), model / "metadata.json"); });
    // Two requests: the child's /big and this process's /held.
    ASSERT_TRUE(server.waitForRequests(2, kGenerous));
    // The fourth file is the part file of the live download.
    ASSERT_EQ(filesBelow(model).size(), 4u);

    // Only the dead process's part file is removed, and its path is returned.
    EXPECT_THAT(platform::removeStaleDownloadFiles(model), ElementsAre(leftover));
    gate->open();
    EXPECT_EQ(live.get().status, 200);
    EXPECT_EQ(testsupport::readFile(model / "metadata.json"), "live body");
    EXPECT_THAT(filesBelow(model),
                ElementsAre("coremldata.bin", "metadata.json", "weights/.notes.part-x"));
    // A folder that does not exist gives an empty result instead of an error.
    EXPECT_TRUE(platform::removeStaleDownloadFiles(folder / "missing").empty());
}

TEST_F(HttpSessionTest, DownloadFollowsRedirectsAndKeepsOnlyTheFinalBody) {
    ServedResponse redirect = ServedResponse::redirect("/blob/a.bin");
    // The redirect carries a body of its own, which must not end up in the file.
    redirect.body = "redirect page";
    server.respond("/resolve/main/a.bin", redirect);
    server.respond("/blob/a.bin", ServedResponse::text("the file"));
    const fs::path destination = folder / "a.bin";
    EXPECT_EQ(session.download(get("/resolve/main/a.bin"), destination).status, 200);
    EXPECT_EQ(testsupport::readFile(destination), "the file");
}

TEST_F(HttpSessionTest, FailedDownloadsLeaveNothingBehind) {
    // The server sends 50,000 of 200,000 bytes and closes.
    server.respond("/cut", ServedResponse::cutOff(std::string(200'000, 'x'), 50'000));
    server.respond("/missing", ServedResponse::text("Entry not found", 404));
    server.respond("/big", ServedResponse::generatedBody(4'000'000));
    const fs::path destination = folder / "model.bin";

    EXPECT_EQ(kindOfFailure([&] { session.download(get("/cut"), destination); }), HttpError::Kind::connection);
    EXPECT_TRUE(folderEntries(folder).empty());

    // A 404 download is not thrown. Its body comes back in the response and no file is written.
    HttpResponse missing = session.download(get("/missing"), destination);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Entry not found");
    EXPECT_TRUE(folderEntries(folder).empty());

    int calls = 0;
    EXPECT_EQ(kindOfFailure([&] {
                  // The callback returns false on its third call, which cancels the download.
                  session.download(get("/big"), destination, [&](const HttpProgress&) { return ++calls < 3; });
              }),
              HttpError::Kind::cancelled);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(folderEntries(folder).empty());

    std::stop_source stop;
    EXPECT_EQ(kindOfFailure([&] {
                  session.download(
                      get("/big"), destination,
                      [&](const HttpProgress&) {
                          // The stop is requested from inside the progress callback, mid-transfer.
                          stop.request_stop();
                          return true;
                      },
                      stop.get_token());
              }),
              HttpError::Kind::cancelled);
    EXPECT_TRUE(folderEntries(folder).empty());
}

// A body longer than the request allows stops the transfer, whether the answer says so
// in its head or only its bytes show it (an endless chunked body), and the download's
// file does not hold a byte past the limit.
TEST_F(HttpSessionTest, ABodyPastItsLimitIsTooLargeAndNothingStays) {
    // 2^40 bytes, so the body never ends within the test.
    constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;
    ServedResponse declared = ServedResponse::generatedBody(kEndless);
    ServedResponse chunked = ServedResponse::generatedBody(kEndless);
    // A chunked answer has no Content-Length, so only the bytes show it is past the limit.
    chunked.chunked = true;
    server.respond("/declared", declared);
    server.respond("/chunked", chunked);
    server.respond("/exact", ServedResponse::generatedBody(100'000));
    const fs::path destination = folder / "model.bin";
    for (const char* path : {"/declared", "/chunked"}) {
        SCOPED_TRACE(path);
        HttpRequest request = get(path);
        request.maxBodyBytes = 100'000;
        std::int64_t mostWritten = 0;
        auto progress = [&](const HttpProgress& p) {
            mostWritten = std::max(mostWritten, p.bytesWritten);
            return true;
        };
        EXPECT_EQ(kindOfFailure([&] { session.send(request); }), HttpError::Kind::tooLarge);
        EXPECT_EQ(kindOfFailure([&] { session.download(request, destination, progress); }),
                  HttpError::Kind::tooLarge);
        EXPECT_TRUE(folderEntries(folder).empty());
        const fs::path partial = folder / "model.bin.incomplete";
        // A resumed download keeps its partial file after the failure, but not beyond the
        // 100,000-byte limit.
        EXPECT_EQ(kindOfFailure([&] { session.resumeDownload(request, partial, progress); }),
                  HttpError::Kind::tooLarge);
        EXPECT_LE(fs::file_size(partial), 100'000u);
        EXPECT_LE(mostWritten, 100'000);
        fs::remove(partial);
    }
    // A body of exactly the limit is allowed.
    HttpRequest exact = get("/exact");
    exact.maxBodyBytes = 100'000;
    EXPECT_EQ(session.send(exact).body.size(), 100'000u);
    EXPECT_EQ(session.download(exact, destination).status, 200);
    EXPECT_EQ(fs::file_size(destination), 100'000u);
}

// A check of the complete file that throws keeps it from its destination.
TEST_F(HttpSessionTest, ADownloadCheckThatThrowsLeavesTheDestinationAlone) {
    server.respond("/a", ServedResponse::text("new bytes"));
    const fs::path destination = folder / "a.bin";
    testsupport::writeFile(destination, "old bytes");
    std::string checked;
    // The fifth argument checks the complete temporary file. Its exception propagates, the
    // temporary file goes and the destination keeps its old bytes.
    EXPECT_THROW(session.download(get("/a"), destination, {}, {},
                                  [&](const fs::path& file) {
                                      checked = testsupport::readFile(file);
                                      throw std::runtime_error("corrupt");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(checked, "new bytes");
    EXPECT_THAT(folderEntries(folder), ElementsAre("a.bin"));
    EXPECT_EQ(testsupport::readFile(destination), "old bytes");
}

TEST_F(HttpSessionTest, AFailedDownloadKeepsTheEarlierFile) {
    // Only 10 bytes arrive before the connection closes.
    server.respond("/cut", ServedResponse::cutOff(std::string(200'000, 'x'), 10));
    const fs::path destination = folder / "model.bin";
    testsupport::writeFile(destination, "good old copy");
    EXPECT_THROW(session.download(get("/cut"), destination), HttpError);
    EXPECT_EQ(testsupport::readFile(destination), "good old copy");
    EXPECT_THAT(folderEntries(folder), ElementsAre("model.bin"));
}

TEST_F(HttpSessionTest, DownloadIntoAMissingFolderIsAFileError) {
    server.respond("/a", ServedResponse::text("a"));
    // A destination folder that does not exist fails with a filesystem error before any request is
    // sent.
    EXPECT_THROW(session.download(get("/a"), folder / "no" / "such" / "a"), fs::filesystem_error);
    EXPECT_EQ(server.requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Resumed downloads

class ResumeTest : public HttpSessionTest {
protected:
    static constexpr std::uint64_t kSize = 1'000'000;
    // A 1,000,000-byte generated file with ETag "abc".
    ServedFile file = generatedFile(kSize, "abc");
    fs::path partial = folder / "model.bin.abc.incomplete";
};

TEST_F(ResumeTest, ContinuesAfterTheBytesAlreadyThere) {
    server.serveFile("/model.bin", file);
    // The first 300,000 bytes are already in the partial file.
    testsupport::writeFile(partial, testsupport::generatedBytes(0, 300'000));

    std::vector<HttpProgress> reports;
    HttpResponse response = session.resumeDownload(get("/model.bin"), partial, [&](const HttpProgress& p) {
        reports.push_back(p);
        return true;
    });

    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(testsupport::readFile(partial), testsupport::generatedBytes(0, kSize));
    auto seen = server.requests("/model.bin");
    ASSERT_EQ(seen.size(), 1u);
    // The Range starts at the partial file's size.
    EXPECT_EQ(seen[0].header("Range"), "bytes=300000-");
    ASSERT_FALSE(reports.empty());
    // Progress counts the bytes already present, so even the first report is above 300,000.
    EXPECT_GT(reports.front().bytesWritten, 300'000);
    EXPECT_EQ(reports.back().bytesWritten, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(reports.back().totalExpected, static_cast<std::int64_t>(kSize));
}

TEST_F(ResumeTest, StartsFromTheBeginningWithoutAPartialFile) {
    server.serveFile("/model.bin", file);
    EXPECT_EQ(session.resumeDownload(get("/model.bin"), partial).status, 200);
    EXPECT_EQ(testsupport::readFile(partial), testsupport::generatedBytes(0, kSize));
    // Without a partial file no Range is sent and the full answer is 200.
    EXPECT_FALSE(server.requests()[0].hasHeader("Range"));
}

TEST_F(ResumeTest, AServerIgnoringTheRangeReplacesThePartialContent) {
    // The server answers 200 with the whole body, so the partial content is replaced rather than
    // appended to. The file size of exactly kSize shows this.
    file.ignoreRange = true;
    server.serveFile("/model.bin", file);
    testsupport::writeFile(partial, testsupport::generatedBytes(0, 300'000));

    EXPECT_EQ(session.resumeDownload(get("/model.bin"), partial).status, 200);
    EXPECT_EQ(fs::file_size(partial), kSize);
    EXPECT_EQ(testsupport::readFile(partial), testsupport::generatedBytes(0, kSize));
}

TEST_F(ResumeTest, ABodyCutOffKeepsItsBytesForTheNextAttempt) {
    int calls = 0;
    server.handle("/model.bin", [&](const RecordedRequest& r) {
        ServedResponse answer = testsupport::fileResponse(file, r);
        // Only the first answer is cut, after 400,000 bytes.
        if (calls++ == 0) answer.cutOffAfter = 400'000;
        return answer;
    });

    EXPECT_EQ(kindOfFailure([&] { session.resumeDownload(get("/model.bin"), partial); }),
              HttpError::Kind::connection);
    // A cut-off resume keeps what arrived for the next attempt.
    EXPECT_EQ(testsupport::readFile(partial), testsupport::generatedBytes(0, 400'000));

    EXPECT_EQ(session.resumeDownload(get("/model.bin"), partial).status, 206);
    EXPECT_EQ(testsupport::readFile(partial), testsupport::generatedBytes(0, kSize));
    // The second attempt asks from where the first one stopped.
    EXPECT_EQ(server.requests()[1].header("Range"), "bytes=400000-");
}

TEST_F(ResumeTest, UnsatisfiableAndWrongRangesLeaveTheFileAlone) {
    const std::string already = testsupport::generatedBytes(0, 1000);
    testsupport::writeFile(partial, already);

    // The served file is 5 bytes long while the partial file already has 1000, so the range cannot
    // be satisfied and 416 comes back with the file untouched.
    ServedFile shortFile;
    shortFile.content = "short";
    server.serveFile("/model.bin", shortFile);
    HttpResponse unsatisfiable = session.resumeDownload(get("/model.bin"), partial);
    EXPECT_EQ(unsatisfiable.status, 416);
    EXPECT_EQ(testsupport::readFile(partial), already);

    ServedResponse fromTheStart = ServedResponse::text("0123456789", 206);
    // A 206 whose range starts at 0 instead of 1000 is refused as Kind::other, and the partial
    // file is kept.
    fromTheStart.headers = {{"Content-Range", "bytes 0-9/10"}};
    server.respond("/model.bin", fromTheStart);
    EXPECT_EQ(kindOfFailure([&] { session.resumeDownload(get("/model.bin"), partial); }), HttpError::Kind::other);
    EXPECT_EQ(testsupport::readFile(partial), already);
}

// ---------------------------------------------------------------------------------------------
// Proxies

TEST_F(HttpSessionTest, ProxyEnvironmentVariablesAreIgnored) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        home.setEnv(name, "http://127.0.0.1:9");
    home.setEnv("no_proxy", std::nullopt);
    home.setEnv("NO_PROXY", std::nullopt);
    server.respond("/direct", ServedResponse::text("direct"));

    HttpSession fresh;
    HttpRequest request = get("/direct");
    EXPECT_EQ(fresh.send(request).body, "direct");
    ASSERT_EQ(server.requestCount(), 1u);
    // The request reached the server directly.
    EXPECT_FALSE(server.requests()[0].viaProxy);
}

TEST_F(HttpSessionTest, AGivenProxyCarriesTheRequests) {
    server.respond("/via", ServedResponse::text("proxied"));
    HttpSessionOptions options;
    // The server itself acts as the proxy.
    options.proxy.http = server.baseUrl();
    HttpSession proxied(options);

    HttpRequest request;
    // The host is one only the proxy answers for, so the request can succeed only through it.
    request.url = "http://hub.voxelle.invalid/via";
    EXPECT_EQ(proxied.send(request).body, "proxied");

    auto seen = server.requests("/via");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].viaProxy);
    // A proxied request carries the full URL as its target.
    EXPECT_EQ(seen[0].target, "http://hub.voxelle.invalid/via");

    // A request's own settings replace the session's: here, no proxy at all.
    HttpRequest direct = get("/via");
    // Empty proxy settings on the request override the session's proxy.
    direct.proxy = platform::HttpProxySettings{};
    EXPECT_EQ(proxied.send(direct).body, "proxied");
    EXPECT_FALSE(server.requests("/via").back().viaProxy);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(HttpSessionTest, ServesConcurrentRequestsFromSeveralThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 15;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            std::string name = "/t" + std::to_string(t) + "/" + std::to_string(i);
            // Each body is its path plus i * 1000 dots, so every answer differs in content and
            // size.
            server.respond(name, ServedResponse::text(name + std::string(static_cast<std::size_t>(i) * 1000, '.')));
        }

    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.push_back(std::async(std::launch::async, [&, t] {
            int good = 0;
            for (int i = 0; i < kPerThread; ++i) {
                std::string name = "/t" + std::to_string(t) + "/" + std::to_string(i);
                // Every third request is a download into its own file. The others are sends, all
                // sharing one session.
                if (i % 3 == 0) {
                    fs::path destination = folder / ("f" + std::to_string(t) + "_" + std::to_string(i));
                    session.download(get(name), destination);
                    if (testsupport::readFile(destination) == name + std::string(static_cast<std::size_t>(i) * 1000, '.'))
                        ++good;
                } else if (session.send(get(name)).body == name + std::string(static_cast<std::size_t>(i) * 1000, '.')) {
                    ++good;
                }
            }
            return good;
        }));
    for (auto& w : workers) EXPECT_EQ(w.get(), kPerThread);
    // 8 * 15 = 120 requests, none lost or repeated.
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
