// Construction, token lookup, requests, redirects and the status table.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/HubApi.h"
#include "Platform/Core/Paths.h"
#include "tests/Keelward/Hub/HubFixture.h"

namespace keelwardtest {
namespace {

using keelward::HubApi;
using keelward::HubClientError;
using testsupport::ServedResponse;
using testsupport::writeFile;

// All state comes from HubTest: the fake home with its setEnv, the local test server and the
// helpers such as makeApi.
class SettingsTest : public HubTest {};

// The cases expect this order of sources: HF_TOKEN, HUGGING_FACE_HUB_TOKEN, the file named by
// HF_TOKEN_PATH, the token file under HF_HOME, the cache folder's token file, and the dot folder's
// token file. An empty value at any step falls through to the next step instead of ending the
// search.
TEST_F(SettingsTest, TokenSourcesInOrderSkippingEmptyOnes) {
    struct Case {
        const char* name;
        // A nullopt member means that source is absent, while an empty string means the source is
        // present but empty.
        std::optional<std::string> hfToken, hubToken, tokenPathFile, hfHomeFile, cacheFile, dotFile;
        std::optional<std::string> expected;
    };
    // "tok \r\n" becomes "tok ", so one trailing CRLF is dropped but the space before it stays.
    // "\n" alone trims to empty and is skipped, so the cache file's "e" wins.
    const std::vector<Case> cases = {
        {"HF_TOKEN wins", "a", "b", "c", "d", "e", "f", "a"},
        {"empty HF_TOKEN skipped", "", "b", "c", std::nullopt, std::nullopt, std::nullopt, "b"},
        {"token path file", std::nullopt, std::nullopt, "c", "d", "e", "f", "c"},
        {"empty token file skipped", std::nullopt, "", "", "d", "e", "f", "d"},
        {"cache file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "e", "f", "e"},
        {"dot folder file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "f", "f"},
        {"file loses its final line break", std::nullopt, std::nullopt, "tok \r\n", std::nullopt, std::nullopt,
         std::nullopt, "tok "},
        {"a line break alone is empty", std::nullopt, std::nullopt, "\n", std::nullopt, "e", std::nullopt, "e"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Every case first removes all three token folders and resets the path variables, so no file
    // or variable from the previous case can win this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home.path() / "tokens");
        std::filesystem::remove_all(home.path() / ".cache/huggingface");
        std::filesystem::remove_all(home.path() / ".huggingface");
        home.setEnv("HF_TOKEN", c.hfToken);
        home.setEnv("HUGGING_FACE_HUB_TOKEN", c.hubToken);
        home.setEnv("HF_TOKEN_PATH", std::nullopt);
        home.setEnv("HF_HOME", std::nullopt);
        if (c.tokenPathFile) {
            writeFile(home.path() / "tokens/file", *c.tokenPathFile);
            // The path begins with a tilde, so the lookup must expand it against the fake home to
            // find the file.
            home.setEnv("HF_TOKEN_PATH", "~/tokens/file");
        }
        if (c.hfHomeFile) {
            writeFile(home.path() / "tokens/hfhome/token", *c.hfHomeFile);
            home.setEnv("HF_HOME", (home.path() / "tokens/hfhome").string());
        }
        if (c.cacheFile) writeFile(home.path() / ".cache/huggingface/token", *c.cacheFile);
        if (c.dotFile) writeFile(home.path() / ".huggingface/token", *c.dotFile);
        // The static lookup and a HubApi built without a token argument must agree on every case.
        EXPECT_EQ(HubApi::hfTokenFromEnv(), c.expected);
        EXPECT_EQ(HubApi(home.path()).hfToken, c.expected);
    }
}

TEST_F(SettingsTest, DefaultsAndArguments) {
    home.setEnv("HF_TOKEN", "env-token");
    const HubApi defaults;
    // Together the two checks require platform::paths::documents() to resolve inside the fixture's
    // home rather than the real one.
    EXPECT_EQ(defaults.downloadBase, platform::paths::documents() / "huggingface");
    EXPECT_EQ(defaults.downloadBase, home.path() / "Documents/huggingface");
    EXPECT_EQ(defaults.endpoint, "https://huggingface.co");
    EXPECT_EQ(defaults.hfToken, "env-token");
    // An unset mode means no mode is forced; the snapshot tests below show the shared network
    // state deciding instead.
    EXPECT_FALSE(defaults.useOfflineMode.has_value());

    home.setEnv("HF_ENDPOINT", "http://mirror.example");
    EXPECT_EQ(HubApi().endpoint, "http://mirror.example");
    // An explicit endpoint argument takes precedence over HF_ENDPOINT.
    EXPECT_EQ(HubApi(std::nullopt, std::nullopt, "http://given.example").endpoint, "http://given.example");
    // An empty token given by the caller is kept, not replaced by the environment's.
    EXPECT_EQ(HubApi(std::nullopt, std::string()).hfToken, std::string());

    // localRepoLocation only computes base / raw type name / repo id. The check that "/x" does not
    // exist shows that nothing is created on disk.
    const keelward::HubApiWrapper wrapper(std::filesystem::path("/x"));
    EXPECT_EQ(wrapper.localRepoLocation(repo()), std::filesystem::path("/x/models/Quorvel/tessaro-coreml"));
    EXPECT_FALSE(std::filesystem::exists("/x"));
    EXPECT_EQ(wrapper.localRepoLocation({"a/b", keelward::RepoType::datasets}), std::filesystem::path("/x/datasets/a/b"));
    EXPECT_FALSE(wrapper.impl.useOfflineMode.has_value());
}

// Only the exact value "1" prints a line, and which line depends on whether a token was found.
// "true" and an unset variable both print nothing.
TEST_F(SettingsTest, StatusLineOnlyWhenTheMonitorIsDisabledByOne) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> token;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1", "t", "✅ got token\n"},
        {"1", std::nullopt, "🔴 NO TOKEN **\n"},
        {"true", "t", ""},
        {std::nullopt, "t", ""},
    };
    for (const auto& c : cases) {
        home.setEnv("CI_DISABLE_NETWORK_MONITOR", c.variable);
        home.setEnv("HF_TOKEN", c.token);
        // gtest's internal capture collects whatever the constructor writes to stdout, so an empty
        // expectation also proves silence.
        testing::internal::CaptureStdout();
        HubApi api(home.path());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

class RequestTest : public HubTest {};

// Three requests are made in order: GET and HEAD with a token containing a space, then a GET from
// a client whose token is empty.
TEST_F(RequestTest, HeadersOfGetAndHead) {
    server.respond("/a.json", ServedResponse::text("body"));
    auto api = makeApi(false, std::string("tok en"));
    EXPECT_EQ(api.httpGet(server.url("/a.json")).body, "body");
    api.httpHead(server.url("/a.json"));
    auto empty = makeApi(false, std::string());
    empty.httpGet(server.url("/a.json"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    // The token is sent verbatim after "Bearer ", inner space included.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok en");
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok en");
    EXPECT_EQ(requests[1].header("Accept-Encoding"), "identity");
    // An empty token leads to no Authorization header at all, not an empty one.
    EXPECT_FALSE(requests[2].hasHeader("Authorization"));
}

// A CR or LF in the token would split the header line. The client must refuse before connecting,
// as the zero request count shows, and report authorizationRequired.
TEST_F(RequestTest, TokenWithALineBreakIsNeverSent) {
    server.respond("/a.json", ServedResponse::text("body"));
    for (const std::string token : {"abc\r\nX-Injected: 1", "abc\n", "a\rb"}) {
        auto api = makeApi(false, token);
        auto e = expectThrow<HubClientError>([&] { api.httpGet(server.url("/a.json")); });
        EXPECT_EQ(e.kind(), HubClientError::Kind::authorizationRequired);
        EXPECT_THROW(api.httpHead(server.url("/a.json")), HubClientError);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// The table pins the status handling. GET succeeds on 200 and 204 but fails on 302 and 304, while
// HEAD accepts 3xx because getFileMetadata handles redirects itself. 401 and 403 share the
// authentication message, and 404 names only the file's last path component.
TEST_F(RequestTest, StatusTable) {
    struct Case {
        int status;
        std::optional<std::string> getError;   // nullopt: success
        std::optional<std::string> headError;  // nullopt: success
    };
    const std::vector<Case> cases = {
        {200, std::nullopt, std::nullopt},
        {204, std::nullopt, std::nullopt},
        {302, "HTTP error with status code: 302", std::nullopt},
        {304, "HTTP error with status code: 304", std::nullopt},
        {401, "Authentication required. Please provide a valid Hugging Face token.",
         "Authentication required. Please provide a valid Hugging Face token."},
        {403, "Authentication required. Please provide a valid Hugging Face token.",
         "Authentication required. Please provide a valid Hugging Face token."},
        {404, "File not found: tokenizer.json", "File not found: tokenizer.json"},
        {429, "HTTP error with status code: 429", "HTTP error with status code: 429"},
        {500, "HTTP error with status code: 500", "HTTP error with status code: 500"},
    };
    auto api = makeApi();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.respond("/o/r/resolve/main/tokenizer.json", ServedResponse::withStatus(c.status));
        const std::string url = server.url("/o/r/resolve/main/tokenizer.json");
        // Each status is tried with GET and then with HEAD against the same URL.
        for (const bool head : {false, true}) {
            const auto& expected = head ? c.headError : c.getError;
            try {
                if (head)
                    EXPECT_EQ(api.httpHead(url).status, c.status);
                else
                    api.httpGet(url);
                // Reaching this point with an expected message means the call succeeded where the
                // table expects a failure.
                EXPECT_FALSE(expected) << "no error for " << (head ? "HEAD" : "GET");
            } catch (const HubClientError& e) {
                // ASSERT stops the test at an unexpected error and prints its message.
                ASSERT_TRUE(expected) << e.what();
                EXPECT_EQ(e.what(), *expected);
            }
        }
    }
}

// A loopback port bound but never listening: every connection to it is refused, and no
// other program (a test server of a parallel run) can take it meanwhile, as it could
// take the port of a stopped server.
class RefusingPort {
public:
    // The address is zero-initialised, so binding to loopback with port 0 lets the kernel pick a
    // free port, and getsockname reads that port back. Without listen(), connections to the port
    // are refused.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A failure of socket, bind or getsockname throws with errno. fd_ is tested first, so bind
        // never sees a negative descriptor.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot bind a loopback port");
        port_ = ntohs(address.sin_port);
    }
    // The port stays reserved until the object is destroyed, which covers the whole test body.
    ~RefusingPort() { ::close(fd_); }
    // Copying is deleted because two copies would close the same descriptor twice.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_;
    int port_ = 0;
};

// GET wraps the refused connection into a downloadError whose message starts with "Download
// failed: ". HEAD lets the platform's HttpError of kind connection through unwrapped.
TEST_F(RequestTest, ClosedPortFailsGetAsDownloadErrorAndHeadAsTheTransferError) {
    auto api = makeApi();
    RefusingPort closed;
    const std::string url = closed.url("/a.json");
    auto e = expectThrow<HubClientError>([&] { api.httpGet(url); });
    EXPECT_EQ(e.kind(), HubClientError::Kind::downloadError);
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Download failed: ", 0), 0u) << e.what();
    auto h = expectThrow<platform::HttpError>([&] { api.httpHead(url); });
    EXPECT_EQ(h.kind(), platform::HttpError::Kind::connection);
}

// A relative 307 Location is followed with HEAD, keeping Authorization and Accept-Encoding. An
// absolute 302 pointing to another server is not followed; its target is reported as the location
// instead.
TEST_F(RequestTest, HeadFollowsOnlyRelativeRedirectsKeepingMethodAndHeaders) {
    testsupport::HttpServer other;
    other.respond("/elsewhere", ServedResponse::text("x"));
    server.redirect("/relative", "/o/other/resolve/main/a.json", 307);
    server.respond("/o/other/resolve/main/a.json",
                   answer(200, {{"X-Repo-Commit", kCommit}}, "abc"));
    server.redirect("/cross", other.url("/elsewhere"), 302);
    auto api = makeApi(false, std::string("t"));

    const auto followed = api.getFileMetadata(server.url("/relative"));
    EXPECT_EQ(followed.commitHash, kCommit);
    EXPECT_EQ(followed.location, server.url("/o/other/resolve/main/a.json"));
    const auto target = server.requests("/o/other/resolve/main/a.json");
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].method, "HEAD");
    EXPECT_EQ(target[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(target[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(target[0].header("Location"), server.url("/o/other/resolve/main/a.json"));
    // The first request carries no Location header, while the followed one is expected to carry
    // its own absolute URL.
    EXPECT_EQ(server.requests("/relative")[0].header("Location"), std::nullopt);

    const auto notFollowed = api.getFileMetadata(server.url("/cross"));
    EXPECT_EQ(notFollowed.location, other.url("/elsewhere"));
    // The other server is never contacted.
    EXPECT_EQ(other.requestCount(), 0u);
}

// X-Linked-Etag is preferred over ETag, and a weak "W/" prefix is dropped. Quotes come off both
// ends, twice when doubled, but never from the middle. X-Linked-Size accepts a leading plus, while
// trailing junk, an empty value or overflow beyond 64 bits leaves the size empty.
TEST_F(RequestTest, FileMetadataFromHeaders) {
    struct Case {
        const char* name;
        testsupport::HeaderList headers;
        std::optional<std::string> etag;
        std::optional<std::int64_t> size;
    };
    const std::vector<Case> cases = {
        {"linked etag first", {{"X-Linked-Etag", "\"linked\""}, {"ETag", "\"plain\""}, {"X-Linked-Size", "12"}},
         "linked", 12},
        {"weak tag", {{"ETag", "W/\"abc\""}, {"X-Linked-Size", "+7"}}, "abc", 7},
        {"two pairs of quotes", {{"ETag", "\"\"abc\"\""}, {"X-Linked-Size", "12x"}}, "abc", std::nullopt},
        {"inner quotes stay", {{"ETag", "\"a\"b\""}, {"X-Linked-Size", ""}}, "a\"b", std::nullopt},
        {"size past 64 bits", {{"ETag", "e"}, {"X-Linked-Size", "99999999999999999999"}}, "e", std::nullopt},
    };
    auto api = makeApi();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond("/f", answer(200, c.headers));
        const auto m = api.getFileMetadata(server.url("/f"));
        EXPECT_EQ(m.etag, c.etag);
        EXPECT_EQ(m.size, c.size);
        // No case sends X-Repo-Commit, so commitHash must stay empty.
        EXPECT_FALSE(m.commitHash.has_value());
    }
}

// Without globs, names keep the listing order. Globs act as a union without duplicates: "*.json"
// and "config.json" both match config.json, yet it appears once. "*" crosses slashes and matches a
// leading dot. Each of the four calls makes its own listing request.
TEST_F(RequestTest, ListingAndGlobs) {
    serveRepository({{"config.json", "{}"}, {"v1/a/deep.bin", "x"}, {"v1/b.bin", "y"}, {".gitattributes", "z"}});
    auto api = makeApi();
    EXPECT_EQ(api.getFilenames(repo(), "main"),
              (std::vector<std::string>{"config.json", "v1/a/deep.bin", "v1/b.bin", ".gitattributes"}));
    auto both = api.getFilenames(repo(), "main", {"*.json", "config.json"});
    EXPECT_EQ(both, std::vector<std::string>{"config.json"});
    auto variant = api.getFilenames(repo(), "main", {"*v1/*"});
    // The order of glob results is not pinned here, so they are sorted before comparing.
    std::sort(variant.begin(), variant.end());
    EXPECT_EQ(variant, (std::vector<std::string>{"v1/a/deep.bin", "v1/b.bin"}));
    EXPECT_EQ(api.getFilenames(repo(), "main", {"*attributes"}), std::vector<std::string>{".gitattributes"});
    EXPECT_EQ(server.requests(listingPath()).size(), 4u);

    server.respond(listingPath("refs/pr/1"), ServedResponse::json(R"({"siblings": []})"));
    EXPECT_TRUE(api.getFilenames(repo(), "refs/pr/1").empty());
    // The revision is percent-encoded as one path segment, so "refs/pr/1" becomes "refs%2Fpr%2F1".
    EXPECT_EQ(server.requests().back().target, "/api/models/" + kRepoId + "/revision/refs%2Fpr%2F1");

    server.respond(listingPath(), ServedResponse::json(R"({"files": []})"));
    // A body without "siblings" and an HTML page surface as the JSON library's own exceptions, not
    // as HubClientError.
    EXPECT_THROW(api.getFilenames(repo(), "main"), nlohmann::json::exception);
    server.respond(listingPath(), ServedResponse::html("<html><body>Sign in</body></html>"));
    EXPECT_THROW(api.getFilenames(repo(), "main"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace keelwardtest
