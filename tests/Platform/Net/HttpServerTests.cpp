// The loopback server that the network tests of every subsystem script: its answers
// must be exactly what the scripts say, or those tests prove nothing.
#include "tests/Support/HttpServer.h"

#include <gtest/gtest.h>

#include <future>

#include "Platform/Net/HttpSession.h"

namespace {

using platform::HttpMethod;
using platform::HttpRequest;
using platform::HttpResponse;
using testsupport::RecordedRequest;
using testsupport::ServedFile;
using testsupport::ServedResponse;

// Pairs a scripted loopback server with a real HttpSession. fetch asks for identity encoding so
// the body arrives as served, and adds a Range header only when one is given.
class HttpServerTest : public ::testing::Test {
protected:
    HttpResponse fetch(const std::string& path, std::optional<std::string> range = std::nullopt,
                       HttpMethod method = HttpMethod::get) {
        HttpRequest request;
        request.method = method;
        request.url = server.url(path);
        request.headers.add("Accept-Encoding", "identity");
        if (range) request.headers.add("Range", *range);
        return session.send(request);
    }

    testsupport::HttpServer server;
    platform::HttpSession session;
};

TEST_F(HttpServerTest, ASequenceAnswersInOrderAndThenRepeatsItsLastAnswer) {
    // Three scripted answers meet four requests, so the fourth repeats the last answer, 200.
    server.respondSequence("/file", {ServedResponse::text("busy", 503), ServedResponse::text("slow down", 429),
                                     ServedResponse::text("ok")});
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(fetch("/file").status);
    EXPECT_EQ(statuses, (std::vector<int>{503, 429, 200, 200}));
    // requestCount counts every request on the path, repeats included.
    EXPECT_EQ(server.requestCount("/file"), 4u);
}

TEST_F(HttpServerTest, UnscriptedPathsAnswer404UnlessAFallbackIsSet) {
    HttpResponse missing = fetch("/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not Found");

    // The fallback receives the recorded request. Its path excludes the query string.
    server.fallback([](const RecordedRequest& r) { return ServedResponse::text("fallback for " + r.path); });
    EXPECT_EQ(fetch("/api/models/a/b/tree/main?recursive=1").body, "fallback for /api/models/a/b/tree/main");
    // The query is logged separately from the path.
    EXPECT_EQ(server.requests().back().query, "recursive=1");
}

TEST_F(HttpServerTest, FilesAnswerRangesLikeAHub) {
    ServedFile file;
    file.content = "abcdefghij";
    file.etag = "e1";
    server.serveFile("/f", file);

    struct Case {
        std::optional<std::string> range;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    const Case cases[] = {
        {std::nullopt, 200, "abcdefghij", std::nullopt},
        {"bytes=2-4", 206, "cde", "bytes 2-4/10"},
        {"bytes=8-", 206, "ij", "bytes 8-9/10"},
        {"bytes=5-100", 206, "fghij", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=0-", 206, "abcdefghij", "bytes 0-9/10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.value_or("no range"));
        HttpResponse r = fetch("/f", c.range);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange);
        // The file's ETag is sent in quotes, on every answer, ranged or not.
        EXPECT_EQ(r.headers.get("ETag"), "\"e1\"");
        EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
    }

    // A HEAD reports the full length in Content-Length but carries no body.
    HttpResponse head = fetch("/f", std::nullopt, HttpMethod::head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Content-Length"), "10");
    EXPECT_EQ(head.body, "");
}

TEST_F(HttpServerTest, FixedAnswersAreNotCutToARequestedRange) {
    // A fixed answer from respond ignores Range and comes back whole with 200.
    server.respond("/plain", ServedResponse::text("0123456789"));
    HttpResponse r = fetch("/plain", "bytes=4-");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
}

TEST_F(HttpServerTest, GeneratedBodiesFollowThePatternFromTheirOffset) {
    // generatedBody takes the size first and the offset second, while generatedBytes takes the
    // offset first.
    server.respond("/gen", ServedResponse::generatedBody(100'000, 12'345));
    HttpResponse r = fetch("/gen");
    EXPECT_EQ(r.body, testsupport::generatedBytes(12'345, 100'000));
    // The pattern depends on its starting offset, so a body served from the wrong offset cannot
    // match.
    EXPECT_NE(testsupport::generatedBytes(0, 64), testsupport::generatedBytes(1, 64));
}

TEST_F(HttpServerTest, LogsRequestsUntilCleared) {
    server.respond("/a", ServedResponse::text("a"));
    fetch("/a");
    fetch("/a", std::nullopt, HttpMethod::head);
    // Waits until both requests are logged, since a request appears in the log only after its
    // script has returned.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(5)));
    auto log = server.requests("/a");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[1].method, "HEAD");
    EXPECT_EQ(log[0].target, "/a");
    // Header lookup in the recorded request ignores case.
    EXPECT_EQ(log[0].header("accept-encoding"), "identity");
    server.clearLog();
    EXPECT_EQ(server.requestCount(), 0u);
}

// A test that has seen a request arrive may end and drop what its script reads (a
// cancelled client does not wait for the server): the log shows a request only once its
// script has returned, while an answer held by a gate is already logged.
TEST_F(HttpServerTest, ARequestIsLoggedOnceItsScriptHasAnswered) {
    // entered shows the script has started, release lets it return, and held keeps its answer from
    // being sent.
    auto entered = std::make_shared<testsupport::Gate>();
    auto release = std::make_shared<testsupport::Gate>();
    auto held = std::make_shared<testsupport::Gate>();
    server.handle("/slow-script", [entered, release, held](const RecordedRequest&) {
        entered->open();
        release->wait(std::chrono::seconds(10));
        return ServedResponse::heldBy(held, "done");
    });
    auto pending = std::async(std::launch::async, [&] { return fetch("/slow-script"); });
    // No early return: the gates must open for the pending request to end.
    EXPECT_TRUE(entered->wait(std::chrono::seconds(10)));
    // The script is running but has not returned, so the request is not logged yet.
    EXPECT_EQ(server.requestCount(), 0u);
    release->open();
    // Once the script returns, the request is logged even though its answer is still held.
    EXPECT_TRUE(server.waitForRequests(1));
    // The client is still waiting because the held gate is shut.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held->open();
    EXPECT_EQ(pending.get().body, "done");
}

}  // namespace
