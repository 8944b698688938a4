/*
 * Brings a hub repository's files into a local cache folder, each with a small ".metadata" record
 * beside it, and checks them offline. snapshot calls listFiles, which makes a GET request and
 * reads the JSON listing with a streaming reader that keeps only names, sizes and digests. Then,
 * one file after another, it runs a HubFileDownloader. download takes a per-file flock, reads the
 * local record, asks the hub with a HEAD request (getFileMetadata), and then either keeps the copy
 * in place or transfers it through Downloader into an etag-named ".incomplete" file and writes the
 * record. Offline, offlineSnapshot checks the files already present against their records instead.
 * Names and etags from the hub are checked before any path is built from them, and each request
 * uses a shared session unless the client runs on a clock of its own.
 */
#include "Keelward/Hub/HubApi.h"

#include "Platform/Core/FileDigest.h"
#include "Platform/Core/RegularFile.h"
#include "Platform/Log/PlainProblems.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iostream>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "Keelward/Hub/Downloader.h"
#include "Keelward/Hub/FoundationExtensions.h"
#include "Keelward/Tokenizers/Config/ConfigurationFile.h"
#include "Platform/Core/NumberFormat.h"
#include "Platform/Core/Paths.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/UrlPath.h"
#include "Platform/Text/Abbreviated.h"

namespace keelward {

namespace fs = std::filesystem;

// ---- names -------------------------------------------------------------------------

std::string_view toRaw(RepoType type) {
    switch (type) {
        case RepoType::models: return "models";
        case RepoType::datasets: return "datasets";
        case RepoType::spaces: return "spaces";
    }
    // Reached only for a value outside the three enumerators, for example one cast from an
    // integer; it is treated as a model repository.
    return "models";
}

// The inverse of toRaw for exactly these three lower-case spellings; "Models" or "model" give
// nullopt.
std::optional<RepoType> repoTypeFromRaw(std::string_view raw) {
    if (raw == "models") return RepoType::models;
    if (raw == "datasets") return RepoType::datasets;
    if (raw == "spaces") return RepoType::spaces;
    return std::nullopt;
}

// ---- progress ----------------------------------------------------------------------

double Progress::fractionCompleted() const {
    // Each child holds its file's percent (0 to 100), so dividing by 100 gives a fraction. The sum
    // is divided by the file count: of four files, one at 100 and one at 50 give (1 + 0.5) / 4 =
    // 0.375. Without a total the result is 0 rather than a division by zero.
    if (totalUnitCount_ <= 0) return 0;
    double sum = 0;
    for (std::int64_t units : children_) sum += static_cast<double>(units) / 100.0;
    return sum / static_cast<double>(totalUnitCount_);
}

// Children are indexed by position; the returned index is what setChildCompleted takes, and its
// at() throws std::out_of_range for an index never handed out.
std::size_t Progress::addChild() {
    children_.push_back(0);
    return children_.size() - 1;
}

void Progress::setChildCompleted(std::size_t child, std::int64_t units) { children_.at(child) = units; }

namespace {

// Made on first use; initialising a function-local static is thread-safe in C++11 and later.
const platform::Logger& hubLogger() {
    static const platform::Logger logger("", "");
    return logger;
}

// An unset variable gives nullopt, while one set to the empty string gives "", which callers check
// for separately.
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Only a leading "~" is replaced by the home folder, with the rest appended as written; a "~"
// elsewhere stays.
fs::path expandTilde(const std::string& path) {
    if (!path.empty() && path.front() == '~') return fs::path(platform::paths::home().string() + path.substr(1));
    return fs::path(path);
}

// A token is one line of some tens of characters.
constexpr platform::FileBound kTokenBound{8192, "a token"};

// The whole file as text with its trailing CR and LF removed; nothing when missing or
// unreadable. What is no regular file, or larger than any token, is not read (and said).
std::optional<std::string> readTokenFile(const fs::path& path) {
    std::string token;
    try {
        platform::RegularFile file = platform::RegularFile::openIfPresent(path);
        if (!file.isOpen()) return std::nullopt;
        token = file.readAll(kTokenBound);
    } catch (const platform::FileReadError& e) {
        hubLogger().error(std::string("Token file not read: ") + e.what());
        return std::nullopt;
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
}

// Exactly `length` characters of lower-case hex; upper-case A-F fails here, so digestOf lowers a
// digest before calling this.
bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool regexMatches(const std::string& pattern, const std::string& text) {
    // The two patterns every client uses are checked without a regular expression: the
    // per-file decision runs them for every file of every snapshot.
    if (pattern == "^[0-9a-f]{40}$") return isLowerHex(text, 40);
    if (pattern == "^[0-9a-f]{64}$") return isLowerHex(text, 64);
    // Any other pattern is compiled by ICU on every call. A pattern that does not compile, or a
    // failing match, counts as no match rather than throwing.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    if (U_FAILURE(status) || !compiled) return false;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    // find, not matches: an unanchored pattern may match anywhere in the text.
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

std::string lastPathComponent(const std::string& url) {
    std::string path = url;
    if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only http and https endpoints pass. Trailing slashes are removed so that appending "/api/..." or
// "/<id>/resolve/..." never makes a double slash.
std::string endpointBase(const std::string& endpoint) {
    if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
        throw HubClientError(HubClientError::Kind::downloadError, "Invalid hub endpoint: " + endpoint);
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// A token that holds a line break would split the request's header: it is never sent.
void addAuthorization(platform::HttpHeaders& headers, const std::optional<std::string>& token) {
    // No token, or an empty one, leaves the request without authorization.
    if (!token || token->empty()) return;
    if (token->find_first_of("\r\n") != std::string::npos)
        throw HubClientError(HubClientError::Kind::authorizationRequired);
    headers.set("Authorization", "Bearer " + *token);
}

// A HEAD request lets 3xx through because httpHead returns an unfollowed redirect for
// getFileMetadata to read its Location. For a GET, a 3xx still left is an error. 401 and 403 both
// become authorizationRequired.
void mapStatus(int status, const std::string& url, bool head) {
    if (status >= 200 && status <= 299) return;
    if (head && status >= 300 && status <= 399) return;
    if (status == 401 || status == 403) throw HubClientError(HubClientError::Kind::authorizationRequired);
    if (status == 404) throw HubClientError(HubClientError::Kind::fileNotFound, lastPathComponent(url));
    throw HubClientError(HubClientError::Kind::httpStatusCode, platform::formatNumber(status));
}

bool isRelativeLocation(const std::string& location) {
    if (location.rfind("//", 0) == 0) return false;
    const auto colon = location.find(':');
    const auto slash = location.find('/');
    return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

// Made once with new and never deleted, so it stays usable however late a request runs; only HEAD
// requests go through it.
platform::HttpSession& redirectSession() {
    static platform::HttpSession* session = new platform::HttpSession();
    return *session;
}

// The session a request of the client goes through: `shared` on the system clock; on
// another clock (a test's) a session of its own, made in `own`, so that its time-outs
// run on that clock.
platform::HttpSession& sessionOn(platform::Clock* clock, platform::HttpSession& shared,
                                 std::optional<platform::HttpSession>& own) {
    // A null clock counts as the system clock. A session made for another clock lives in the
    // caller's `own`, so the returned reference is valid only while that optional is.
    if (!clock || clock == &platform::Clock::system()) return shared;
    platform::HttpSessionOptions options;
    options.clock = clock;
    return own.emplace(options);
}

// Only an optional sign followed by decimal digits passes, so "12 ", "0x10" and "" give nullopt
// rather than a partial number. strtoll then refuses values beyond 64 bits through ERANGE. "-5" is
// accepted as -5.
std::optional<std::int64_t> parseSize(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const char* p = text->c_str();
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return std::nullopt;
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Splits at every newline character: LF, VT, FF, CR, NEL, LS, PS each count once.
// Nothing when the text is not UTF-8.
std::optional<std::vector<std::string>> splitLines(const std::string& text) {
    // Starts with one empty part, so "" gives [""] and "a\n" gives ["a", ""]; CR LF counts as two
    // breaks and leaves an empty part between them.
    std::vector<std::string> parts(1);
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT sets c negative for an ill-formed sequence, and then the whole text counts as
        // unreadable.
        if (c < 0) return std::nullopt;
        // 0x0A to 0x0D are LF, VT, FF and CR; 0x85 is NEL; 0x2028 and 0x2029 are the line and
        // paragraph separators.
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
            parts.emplace_back();
        } else {
            parts.back().append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return parts;
}

std::string trimmed(const std::string& text) { return trimmingWhitespaceAndNewlines(text); }

using platform::text::abbreviated;

// Called for every listed name in snapshot and again at the start of download, before any path is
// formed from the name.
void requirePlainName(const std::string& name) {
    if (!platform::isPlainRelativePath(name))
        throw EnvironmentError(EnvironmentError::Kind::invalidMetadataError,
                               "Refusing unsafe file name from the hub: " + abbreviated(name));
    // A name no file system takes (a listing may name a file of megabytes) is refused
    // before anything is made of it.
    if (!platform::fitsFilePath(name))
        throw EnvironmentError(EnvironmentError::Kind::invalidMetadataError,
                               "Refusing a file name from the hub too long for a file path (" +
                                   std::to_string(name.size()) + " bytes): " + abbreviated(name));
}

// Stricter than for a name: the etag becomes part of a single file name (the partial download's),
// so it may hold no "/" at all.
void requirePlainEtag(const std::string& etag) {
    if (etag.find('/') != std::string::npos || !platform::isPlainRelativePath(etag) ||
        !platform::fitsFilePath(etag))
        throw EnvironmentError(EnvironmentError::Kind::invalidMetadataError,
                               "Refusing unsafe etag from the hub: " + abbreviated(etag));
}

// Whether `location` names a scheme of its own other than http or https ("file:",
// "ftp:"); a relative or scheme-relative location names none.
bool namesOtherScheme(const std::string& location) {
    // A scheme must start with a letter and hold only letters, digits, "+", "-" and ".". "1:x" and
    // "a b:c" name none, while "C:\x" names the scheme "c". The comparison ignores case, so
    // "HTTPS:" is not another scheme.
    const auto colon = location.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(location.front())))
        return false;
    std::string scheme = location.substr(0, colon);
    for (char& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme != "http" && scheme != "https";
}

// What keeps the hub's answer about `name` from describing the file: the facts it
// lacks, and a redirect to what is not an http or https address.
std::string missingFacts(const std::string& name, const std::string& url, const FileMetadata& remote) {
    // With only the etag missing, the text reads "name: the hub's answer for url gives no etag
    // (X-Linked-Etag or ETag)". With every fact present, only a location problem is named.
    std::vector<std::string> missing;
    if (!remote.commitHash) missing.push_back("commit (X-Repo-Commit)");
    if (!remote.etag) missing.push_back("etag (X-Linked-Etag or ETag)");
    if (!remote.size) missing.push_back("size (X-Linked-Size or Content-Length)");
    std::string text = abbreviated(name) + ": the hub's answer for " + abbreviated(url);
    if (!missing.empty()) {
        text += " gives no ";
        // Joins the missing facts as "a", "a and b" or "a, b and c".
        for (std::size_t i = 0; i < missing.size(); ++i)
            text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    if (remote.location.empty()) {
        text += missing.empty() ? " names no location" : ", nor a location";
    } else if (namesOtherScheme(remote.location)) {
        text += std::string(missing.empty() ? "" : ", and it") + " redirects to " + abbreviated(remote.location) +
                ", which is no http or https address";
    }
    return text;
}

// A ".metadata" record is three short lines.
constexpr platform::FileBound kRecordBound{std::uint64_t{1} << 16, "a download record"};

// cancelledRequestError gives an exception_ptr; rethrowing it raises that error in the caller, so
// this function never returns.
[[noreturn]] void throwCancelled(const std::string& url) { std::rethrow_exception(cancelledRequestError(url)); }

}  // namespace

// ---- construction ------------------------------------------------------------------

std::optional<std::string> HubApi::hfTokenFromEnv() {
    // The first source that gives a non-empty token wins. The order is HF_TOKEN,
    // HUGGING_FACE_HUB_TOKEN, the file named by HF_TOKEN_PATH, HF_HOME/token, then the two token
    // files under the home folder. An empty value or file falls through to the next source.
    auto present = [](const std::optional<std::string>& t) { return t && !t->empty(); };
    if (auto t = environment("HF_TOKEN"); present(t)) return t;
    if (auto t = environment("HUGGING_FACE_HUB_TOKEN"); present(t)) return t;
    if (auto path = environment("HF_TOKEN_PATH"); path && !path->empty())
        if (auto t = readTokenFile(expandTilde(*path)); present(t)) return t;
    if (auto folder = environment("HF_HOME"); folder && !folder->empty())
        if (auto t = readTokenFile(expandTilde(*folder) / "token"); present(t)) return t;
    const fs::path home = platform::paths::home();
    if (auto t = readTokenFile(home / ".cache" / "huggingface" / "token"); present(t)) return t;
    if (auto t = readTokenFile(home / ".huggingface" / "token"); present(t)) return t;
    return std::nullopt;
}

HubApi::HubApi(std::optional<fs::path> downloadBase_, std::optional<std::string> hfToken_,
               std::optional<std::string> endpoint_, bool useBackgroundSession_, std::optional<bool> useOfflineMode_)
    : networkMonitor(std::make_shared<NetworkMonitor>()) {
    // A token given as an argument, even an empty one, takes precedence; only an absent one is
    // looked up.
    hfToken = hfToken_ ? hfToken_ : hfTokenFromEnv();
    // Prints only whether a token was found, never the token, and only when
    // CI_DISABLE_NETWORK_MONITOR is exactly "1".
    if (environment("CI_DISABLE_NETWORK_MONITOR") == std::optional<std::string>("1")) {
        std::cout << (hfToken ? "✅ got token" : "🔴 NO TOKEN **") << std::endl;
    }
    downloadBase = downloadBase_ ? *downloadBase_ : platform::paths::documents() / "huggingface";
    // The endpoint comes from the argument, then HF_ENDPOINT, then the default. It is not checked
    // here; endpointBase refuses it when a URL is built.
    if (endpoint_) {
        endpoint = *endpoint_;
    } else if (auto fromEnv = environment("HF_ENDPOINT")) {
        endpoint = *fromEnv;
    } else {
        endpoint = std::string(defaultHubEndpoint);
    }
    useBackgroundSession = useBackgroundSession_;
    useOfflineMode = useOfflineMode_;
    // When no offline mode is given, snapshot reads the state of this shared monitor.
    NetworkMonitor::shared().startMonitoring();
}

// downloadBase/<models|datasets|spaces>/<id>; an id holding a "/" makes two folder levels.
fs::path HubApi::localRepoLocation(const Repo& repo) const { return downloadBase / toRaw(repo.type) / repo.id; }

// ---- requests ----------------------------------------------------------------------

HubApi::GetResult HubApi::httpGet(const std::string& url) const {
    // maxBodyBytes bounds the body the session accepts. A failure other than a HubClientError
    // becomes a downloadError carrying the library's message. A status outside 2xx becomes an
    // error in mapStatus.
    platform::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    request.maxBodyBytes = maxListingBytes;
    addAuthorization(request.headers, hfToken);
    platform::HttpResponse response;
    std::optional<platform::HttpSession> own;
    try {
        response = sessionOn(clock, platform::HttpSession::shared(), own).send(request);
    } catch (const HubClientError&) {
        throw;
    } catch (const std::exception& e) {
        throw HubClientError(HubClientError::Kind::downloadError, e.what());
    }
    mapStatus(response.status, url, false);
    // The body is moved out first, and the response is kept beside it, so callers see status and
    // headers without a second copy of the body.
    std::string body = std::move(response.body);
    return {std::move(body), std::move(response)};
}

platform::HttpResponse HubApi::httpHead(const std::string& url) const {
    platform::HttpRequest request;
    request.method = platform::HttpMethod::head;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    addAuthorization(request.headers, hfToken);
    // Asks for an uncompressed answer, so Content-Length, where it is read as the size, counts the
    // file's own bytes.
    request.headers.set("Accept-Encoding", "identity");
    // Only a redirect that names no host is followed (with the same method and headers);
    // any other comes back as the answer, for the caller to read its "Location".
    request.followRedirects = true;
    request.shouldFollowRedirect = [](const platform::HttpRedirect& r) { return isRelativeLocation(r.location); };
    // The followed request names where it was sent in its own "Location" field.
    request.prepareRedirect = [](const platform::HttpRedirect& r, platform::HttpHeaders& headers) {
        headers.set("Location", r.url);
    };
    std::optional<platform::HttpSession> own;
    // HEAD requests go through the redirect session, or one bound to the client's clock. Transport
    // errors are not wrapped here as they are in httpGet.
    platform::HttpResponse response = sessionOn(clock, redirectSession(), own).send(request);
    mapStatus(response.status, url, true);
    return response;
}

// ---- records -----------------------------------------------------------------------

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag, const fs::path& metadataPath) {
    // Three lines: the commit, the etag, and seconds since the epoch as a decimal number;
    // parseDownloadMetadata reads them back in that order.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string text = commitHash + "\n" + etag + "\n" + platform::formatNumber(now) + "\n";
    auto fail = [&](const std::string& reason) {
        throw EnvironmentError(EnvironmentError::Kind::fileWriteError,
                               "Failed to write metadata to " + metadataPath.string() + ": " + reason);
    };
    std::error_code ec;
    // A folder that already exists is no error.
    fs::create_directories(metadataPath.parent_path(), ec);
    if (ec) fail(ec.message());
    // A name of this write alone (other threads and processes may write the same record at
    // once), created afresh and never through a link.
    thread_local std::mt19937_64 random{std::random_device{}()};
    fs::path temporary;
    int fd = -1;
    // O_EXCL makes a name already taken fail with EEXIST, and a new random suffix is then tried.
    // Any other error, or a collision on the 101st try, fails the write.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = metadataPath.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) fail(std::strerror(errno));
    }
    {
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            // A write interrupted before it wrote anything is repeated. A zero-byte write counts
            // as failure, so the loop cannot spin.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                fs::remove(temporary, ec);
                fail("The file could not be written.");
            }
            written += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) {
            fs::remove(temporary, ec);
            fail("The file could not be written.");
        }
    }
    // The whole record is written under another name and renamed over the final one, so a reader
    // sees either the old record or the new one in full, never a partly written file.
    fs::rename(temporary, metadataPath, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fail(ec.message());
    }
}

// Lines come from splitLines and are trimmed; lines past the third are ignored. The timestamp must
// be a whole strtod number: "12.5" passes, while "12.5x" and an empty line are refused. The flag
// tells readable-but-wrong text (true) from text that is not UTF-8 (false).
LocalDownloadFileMetadata parseDownloadMetadata(std::string_view bytes, const std::string& filename) {
    const std::string text(bytes);
    const auto parts = splitLines(text);
    if (!parts) throw MetadataParseError{false, "The file couldn’t be opened because it isn’t in the correct format."};
    if (parts->size() < 3) throw MetadataParseError{true, "Metadata file is missing required fields"};
    const std::string time = trimmed((*parts)[2]);
    char* end = nullptr;
    const double seconds = time.empty() ? 0 : std::strtod(time.c_str(), &end);
    if (time.empty() || end != time.c_str() + time.size()) throw MetadataParseError{true, "Invalid timestamp format"};
    return LocalDownloadFileMetadata{trimmed((*parts)[0]), trimmed((*parts)[1]), filename, seconds};
}

// Gives the record, or nullopt when nothing stands at the path. A record that cannot be read or
// parsed is logged, deleted and reported as nullopt, so the caller treats the file as having no
// record. Only a failure to delete it throws.
std::optional<LocalDownloadFileMetadata> HubApi::readDownloadMetadata(const fs::path& metadataPath) {
    std::error_code ec;
    // A snapshot reads one record per file: a regular file is read with one open, one
    // fstat and a read or two. Anything else in its place (a folder, a FIFO, a link to
    // nothing) is not read, nor a file larger than any record.
    std::optional<std::string> text;
    std::string problem = "The file couldn’t be read.";
    try {
        platform::RegularFile file = platform::RegularFile::openIfPresent(metadataPath);
        // When nothing opened, symlink_status looks at the name itself: a link to nothing does
        // exist, so it goes on to be reported and removed rather than taken as absent.
        if (file.isOpen()) text = file.readAll(kRecordBound);
        else if (!fs::exists(fs::symlink_status(metadataPath, ec))) return std::nullopt;
    } catch (const platform::FileReadError& e) {
        // Only these two kinds give a specific reason; any other read error keeps the generic
        // text.
        if (e.kind() == platform::FileReadError::Kind::notRegular || e.kind() == platform::FileReadError::Kind::tooLarge)
            problem = "The file couldn’t be read: " + e.reason() + ".";
    }
    bool invalid = false;
    std::optional<LocalDownloadFileMetadata> record;
    {
        if (text) {
            std::string name = metadataPath.filename().string();
            // Every ".metadata" in the name is cut, so "model.bin.metadata" gives "model.bin".
            for (std::size_t at; (at = name.find(".metadata")) != std::string::npos;) name.erase(at, 9);
            try {
                record = parseDownloadMetadata(*text, name);
            } catch (const MetadataParseError& e) {
                invalid = e.invalid;
                problem = e.problem;
            }
        }
    }
    if (record) return record;
    const std::string description = invalid ? "Invalid metadata: " + problem : problem;
    hubLogger().error(platform::format(invalid ? "Invalid metadata file %s: %s. Removing it from disk and continuing."
                                               : "Error reading metadata file %s: %s. Removing it from disk and continuing.",
                                       abbreviated(metadataPath.string()).c_str(), description.c_str()));
    fs::remove(metadataPath, ec);
    if (ec)
        throw EnvironmentError(EnvironmentError::Kind::invalidMetadataError,
                               "Could not remove corrupted metadata file: " + ec.message());
    return std::nullopt;
}

// A failure to open means the file is gone and is reported as fileNotFound with its name. A later
// failure becomes a fileSystemError with the digest's detail or, without one, its error code's
// message.
std::string HubApi::computeFileHash(const fs::path& file) {
    try {
        return platform::sha256OfFile(file);
    } catch (const platform::FileDigestError& e) {
        if (e.stage() == platform::FileDigestError::Stage::open)
            throw HubClientError(HubClientError::Kind::fileNotFound, file.filename().string());
        throw HubClientError(HubClientError::Kind::fileSystemError, e.detail().empty() ? e.code().message() : e.detail());
    }
}

// ---- per file ----------------------------------------------------------------------

std::optional<std::string> HubApi::normalizeEtag(std::optional<std::string> etag) {
    // Drops a weak "W/" prefix and all quotes at either end: W/"abc" gives abc. A text of only
    // quotes gives "", not nullopt.
    if (!etag) return std::nullopt;
    std::string text = std::move(*etag);
    if (text.rfind("W/", 0) == 0) text.erase(0, 2);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

// Only a 302 supplies its Location. Any other answer gives the final URL after followed redirects,
// or else the request URL. The X-Linked headers are read first, and ETag or Content-Length only
// when they are absent.
FileMetadata HubApi::getFileMetadata(const std::string& url) const {
    const platform::HttpResponse response = httpHead(url);
    FileMetadata metadata;
    std::optional<std::string> location =
        response.status == 302 ? response.headers.get("Location")
                               : (response.url.empty() ? std::nullopt : std::optional<std::string>(response.url));
    metadata.location = location.value_or(url);
    metadata.commitHash = response.headers.get("X-Repo-Commit");
    auto etag = response.headers.get("X-Linked-Etag");
    if (!etag) etag = response.headers.get("Etag");
    metadata.etag = normalizeEtag(etag);
    auto size = response.headers.get("X-Linked-Size");
    if (!size) size = response.headers.get("Content-Length");
    metadata.size = parseSize(size);
    return metadata;
}

std::string HubApi::HubFileDownloader::source() const {
    // Models take no prefix before the id; an endpoint with trailing slashes is trimmed, and one
    // that is not http or https throws, through endpointBase.
    std::string url = endpointBase(endpoint.value_or(std::string(defaultHubEndpoint)));
    if (repo.type == RepoType::datasets) url += "/datasets";
    if (repo.type == RepoType::spaces) url += "/spaces";
    url += "/" + platform::percentEncodePath(repo.id) + "/resolve/" + platform::percentEncodePathSegment(revision) + "/" +
           platform::percentEncodePath(relativeFilename);
    return url;
}

fs::path HubApi::HubFileDownloader::destination() const { return repoDestination / relativeFilename; }
fs::path HubApi::HubFileDownloader::metadataPath() const {
    // Records and partial files mirror the file's relative path in the metadata folder, so
    // "sub/a.bin" has "sub/a.bin.metadata" there.
    return repoMetadataDestination / (relativeFilename + ".metadata");
}
fs::path HubApi::HubFileDownloader::partialPath(const std::string& etag) const {
    // The etag in the name ties a partial file to one version: when the hub's etag changes, a
    // partial of an older version is not continued into the new one.
    return repoMetadataDestination / (relativeFilename + "." + etag + ".incomplete");
}

void HubApi::HubFileDownloader::prepareCacheDestination(const fs::path& path) {
    // The partial is opened and closed at once only to make and check it; no truncation flag is
    // passed, so bytes from an earlier run stay.
    fs::create_directories(path.parent_path());
    platform::removeSymlinkAt(path);
    // A partial download of an earlier run is continued; whatever else stands at its name
    // (a FIFO would hold the open for ever) is refused, naming it.
    const int fd = platform::openRegularFileForWriting(path, O_WRONLY);
    if (fd < 0) {
        const int error = errno;
        // ENXIO, EISDIR and ELOOP mean that something other than a regular file stands at the
        // path. They become a fileSystemError with a reason, and any other error a
        // filesystem_error.
        if (error == ENXIO || error == EISDIR || error == ELOOP)
            throw HubClientError(HubClientError::Kind::fileSystemError,
                                 abbreviated(path.string()) + ": " + platform::writeRefusalReason(error));
        throw fs::filesystem_error("cannot create file", path, std::error_code(error, std::generic_category()));
    }
    ::close(fd);
}

namespace {

// An exclusive advisory lock (flock) on a lock file, held while the object lives. Every
// thread and process that brings the same file into the cache takes it first, so that
// one transfers and the others find the file in place.
class FileLock {
public:
    // Trying with LOCK_NB and sleeping 20 ms between tries, rather than a blocking flock, lets the
    // wait notice the stop token and end with a cancellation error.
    FileLock(const fs::path& path, const std::stop_token& stop, const std::string& url) {
        // A link at the lock's name is removed first, so the lock is taken on a file in the cache,
        // not on where the link points.
        platform::removeSymlinkAt(path);
        fd_ = platform::openRegularFileForWriting(path, O_RDWR);
        if (fd_ < 0)
            throw HubClientError(HubClientError::Kind::fileSystemError,
                                 "Cannot open the lock file " + abbreviated(path.string()) + ": " + platform::writeRefusalReason(errno));
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            // A signal interrupted the try; it is repeated at once.
            if (error == EINTR) continue;
            if (error != EWOULDBLOCK) {
                ::close(fd_);
                throw HubClientError(HubClientError::Kind::fileSystemError,
                                     "Cannot lock " + abbreviated(path.string()) + ": " + std::strerror(error));
            }
            if (stop.stop_requested()) {
                ::close(fd_);
                throwCancelled(url);
            }
            // Another download of the file is under way; it ends in seconds or minutes.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Closing the descriptor releases the flock, so the lock also ends when download throws.
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Makes `folder` a real folder without following a link inside the cache `root` out of
// it (a folder outside `root` is simply created).
void makeCacheFolder(const fs::path& root, const fs::path& folder) {
    // lexically_relative gives "" for paths with different roots and a leading ".." for a folder
    // outside `root`. With root "/c", folder "/c/m/x" gives "m/x" and takes the guarded walk,
    // while "/d/x" gives "../d/x" and plain create_directories.
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        fs::create_directories(folder);
        return;
    }
    // makeFoldersBelow returns each path it had to replace, and each one is logged.
    for (const fs::path& replaced : platform::makeFoldersBelow(root, folder))
        hubLogger().error("Replaced " + abbreviated(replaced.string()) +
                          ", which stood where a folder of the cache must be");
}

// A file of `size` bytes, continued in `partial`, must fit in what its volume has free
// (the bytes already there count) and may not be larger than any file the hub stores;
// otherwise it is refused, naming it, before anything is asked for.
void requireRoomFor(const std::string& name, std::int64_t size, const fs::path& partial) {
    const std::string declared = abbreviated(name) + ": The hub declares " + std::to_string(size) + " bytes for it, ";
    // A size of 0 or less skips both checks.
    if (size > 0 && static_cast<std::uint64_t>(size) > maxFileBytes)
        throw HubClientError(HubClientError::Kind::downloadError,
                             declared + "more than any file the hub stores (" + std::to_string(maxFileBytes) + " bytes).");
    std::error_code ec;
    const fs::space_info space = fs::space(partial.parent_path(), ec);
    // std::filesystem::space sets every field to all ones when it fails. In that case, or on an
    // error, the free space is unknown and only the upper bound applies.
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return;
    const auto present = fs::file_size(partial, ec);
    const std::uint64_t have = ec ? 0 : present;
    // Only the bytes still missing must fit: a 10 GB file with 4 GB already in the partial needs 6
    // GB free.
    if (size > 0 && static_cast<std::uint64_t>(size) > have &&
        static_cast<std::uint64_t>(size) - have > space.available)
        throw HubClientError(HubClientError::Kind::downloadError,
                             declared + "more than the " + std::to_string(space.available) +
                                 " bytes free on the volume it is saved to.");
}

// Whether `target` is a copy of the file at all: a regular file, of `size` bytes where the
// listing or the hub gives one. A FIFO or a folder at the file's name (no reader takes
// either), or a copy cut short, is no copy: it is transferred again.
bool holdsCopy(const fs::path& target, std::optional<std::int64_t> size) {
    // symlink_status does not follow a link, so a link at the file's name never counts as a copy.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) return false;
    if (!size) return true;
    const auto actual = fs::file_size(target, ec);
    return !ec && actual == static_cast<std::uintmax_t>(*size);
}

// Removes what stands at the file's name and is no regular file (a FIFO, a socket, a
// folder with everything in it), so that the transferred file can take its place (a
// regular file there is replaced by the move). What cannot be removed is refused, naming
// it. The folders above it are real folders of the cache (makeCacheFolder).
void clearFileName(const fs::path& target) {
    // A missing name, a regular file and a name that cannot be examined are all left alone.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status) || fs::is_regular_file(status)) return;
    hubLogger().error(abbreviated(target.string()) + ": " + platform::kindOfFile(status.type()) +
                      " stood where the file belongs; it is removed and the file fetched again");
    fs::remove_all(target, ec);
    if (ec)
        throw HubClientError(HubClientError::Kind::fileSystemError,
                             "Cannot remove " + platform::kindOfFile(status.type()) + " standing where a file belongs (" +
                                 abbreviated(target.string()) + "): " + ec.message());
}

}  // namespace

fs::path HubApi::HubFileDownloader::download(const FileProgressHandler& progress, std::stop_token stop) const {
    // The name is checked before any path is built from it.
    requirePlainName(relativeFilename);
    const fs::path target = destination();
    // The cache is the hub's download folder when the repository lies in it.
    const fs::path root = [&] {
        const fs::path relative = repoDestination.lexically_normal().lexically_relative(hub->downloadBase.lexically_normal());
        return relative.empty() || *relative.begin() == ".." ? repoDestination : hub->downloadBase;
    }();
    // Both folders are made before the lock, because the lock file lives in the metadata folder.
    makeCacheFolder(root, target.parent_path());
    makeCacheFolder(root, metadataPath().parent_path());
    // A link where the file belongs is not the file: it is replaced, never written through.
    platform::removeSymlinkAt(target);
    // From here to the return, one thread or process at a time works on this file; another waits
    // here and then usually finds the copy and its record in place.
    const FileLock lock(repoMetadataDestination / (relativeFilename + ".lock"), stop, source());
    // Read under the lock, so a record that another download has just written is seen; a corrupt
    // one is removed and counts as none.
    const auto local = readDownloadMetadata(metadataPath());
    // The hub is asked every time, even when a copy is present, because its commit decides whether
    // that copy is current.
    const FileMetadata remote = hub->getFileMetadata(source());
    const std::string localCommit = local ? local->commitHash : "";
    const std::string remoteCommit = remote.commitHash.value_or("");
    // The size the copy must have: the listing's, else the hub's.
    const std::optional<std::int64_t> size = listedSize ? listedSize : remote.size;
    // The fast path: the hub's commit matches commitHashPattern, the copy has the expected size,
    // and the record names the same commit. Nothing is rewritten then.
    if (regexMatches(hub->commitHashPattern, remoteCommit) && holdsCopy(target, size) && local &&
        localCommit == remoteCommit)
        return target;
    // Past the fast path every fact is needed: a copy that is not current is checked against the
    // etag or fetched from the location with a known size.
    if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty() ||
        namesOtherScheme(remote.location))
        throw EnvironmentError(EnvironmentError::Kind::invalidMetadataError,
                               "File metadata must have been retrieved from server: " +
                                   missingFacts(relativeFilename, source(), remote));
    const std::string& etag = *remote.etag;
    // A copy of the right size from an older commit is kept when its record has the same etag, or
    // when the etag is a SHA-256 that the file hashes to. The record is then rewritten with the
    // new commit, so the fast path applies next time.
    if (holdsCopy(target, size)) {
        if (local && local->etag == etag) {
            writeDownloadMetadata(remoteCommit, etag, metadataPath());
            return target;
        }
        if (regexMatches(hub->sha256Pattern, etag) && computeFileHash(target) == etag) {
            writeDownloadMetadata(remoteCommit, etag, metadataPath());
            return target;
        }
    }
    // Checked only now, because the etag becomes part of the partial file's name below.
    requirePlainEtag(etag);
    // The listing and the hub's answer must agree on what the file is.
    if (listedSize && *listedSize != *remote.size)
        throw EnvironmentError(EnvironmentError::Kind::fileIntegrityError,
                               "Size mismatch for " + abbreviated(relativeFilename) + ": listed " +
                                   std::to_string(*listedSize) + " bytes, the hub declares " +
                                   std::to_string(*remote.size));
    // The digest to verify is the listing's SHA-256, or the etag when it is one; when both exist
    // they must agree before anything is fetched.
    std::optional<std::string> digest = listedSha256;
    if (regexMatches(hub->sha256Pattern, etag)) {
        if (digest && *digest != etag)
            throw EnvironmentError(EnvironmentError::Kind::fileIntegrityError,
                                   "Hash mismatch for " + abbreviated(relativeFilename) + ": listed " + *digest +
                                       ", the hub declares " + etag);
        digest = etag;
    }
    // Done after every check, so a refused download leaves whatever stood at the name in place.
    clearFileName(target);
    const fs::path partial = partialPath(etag);
    // Room is checked before the partial is prepared, counting the bytes an earlier run left in
    // it.
    requireRoomFor(relativeFilename, *remote.size, partial);
    prepareCacheDestination(partial);
    // verify is set only when a digest is known; it hashes the given file and throws
    // fileIntegrityError on a mismatch.
    Downloader downloader(target, partial, backgroundSession, Downloader::defaultChunkSize, hub->clock);
    if (digest) {
        downloader.verify = [digest = *digest, name = abbreviated(relativeFilename)](const fs::path& file) {
            if (computeFileHash(file) != digest)
                throw EnvironmentError(EnvironmentError::Kind::fileIntegrityError, "Hash mismatch for " + name);
        };
    }
    const std::string url = source();
    {
        // remote.size is passed as the expected length; the stall time-out and the retry count
        // come from this downloader's fields.
        auto states = downloader.download(url, hfToken, std::nullopt, remote.size, fileStallTimeoutSeconds,
                                          fileTransferRetries);
        // Registered after the transfer starts, so a stop request from then on cancels the
        // Downloader. An empty state received afterwards is turned into a cancellation error.
        std::stop_callback onCancel(stop, [&downloader] { downloader.cancel(); });
        while (true) {
            auto state = states->receive();
            if (!state) throwCancelled(url);
            if (state->kind == DownloadState::Kind::notStarted) continue;
            if (state->kind == DownloadState::Kind::downloading) {
                if (progress) progress(state->progress, state->speed);
                continue;
            }
            // The Downloader's own error is rethrown. Only an HTTP body that is too large is
            // reworded to name the file; any other error passes on unchanged.
            if (state->kind == DownloadState::Kind::failed) {
                try {
                    std::rethrow_exception(state->error);
                } catch (const platform::HttpError& e) {
                    if (e.kind() != platform::HttpError::Kind::tooLarge) throw;
                    throw HubClientError(HubClientError::Kind::downloadError,
                                         abbreviated(relativeFilename) + ": " + e.what());
                }
            }
            break;  // completed
        }
    }
    // The record is written only after the transfer completed, so an interrupted download leaves
    // no new record and is checked again next time.
    writeDownloadMetadata(remoteCommit, etag, metadataPath());
    return target;
}

// ---- listing and snapshot ----------------------------------------------------------

std::vector<std::string> matchingGlob(const std::vector<std::string>& names, const std::string& glob) {
    // With no flags "*" crosses "/", so "*.json" also selects "sub/x.json".
    return matching(names, glob);
}

namespace {

// Reads a revision listing from the parser's events without building its tree: only the
// fields a ListedFile keeps are held, values nest at most maxListingDepth deep and
// "siblings" holds at most maxListingFiles items. The readings are those of the parsed
// tree, each failure the JSON library's own error (a body that is not JSON fails as such
// before a shape that went wrong earlier): a repeated key counts with its last value.
class RevisionListingReader {
public:
    using Json = nlohmann::json;
    using Kind = Json::value_t;

    // The nlohmann SAX callbacks: each returns true to go on, or false to stop the parse, and
    // sax_parse then returns false.
    bool null() { return scalar(Kind::null, std::nullopt, nullptr); }
    bool boolean(bool) { return scalar(Kind::boolean, std::nullopt, nullptr); }
    bool number_integer(Json::number_integer_t v) { return scalar(Kind::number_integer, std::int64_t{v}, nullptr); }
    bool number_unsigned(Json::number_unsigned_t v) {
        // An unsigned value beyond int64 keeps its kind but no integer, so a size given that way
        // reads as absent.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return scalar(Kind::number_unsigned, std::nullopt, nullptr);
        return scalar(Kind::number_unsigned, static_cast<std::int64_t>(v), nullptr);
    }
    bool number_float(Json::number_float_t, const Json::string_t&) {
        return scalar(Kind::number_float, std::nullopt, nullptr);
    }
    bool string(Json::string_t& v) { return scalar(Kind::string, std::nullopt, &v); }
    bool binary(Json::binary_t&) { return scalar(Kind::binary, std::nullopt, nullptr); }
    bool start_object(std::size_t) { return open(Kind::object); }
    bool start_array(std::size_t) { return open(Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // A key only sets which field the next value belongs to, and only at the three depths being
    // read: top-level members, an item's fields, and its lfs fields.
    bool key(Json::string_t& k) {
        if (depth_ == 1) {
            field_ = k == "siblings" ? Field::siblings : Field::other;
        } else if (inSibling_ && depth_ == 3) {
            field_ = k == "rfilename" ? Field::rfilename
                     : k == "size"    ? Field::size
                     : k == "lfs"     ? Field::lfs
                                      : Field::other;
        } else if (inLfs_ && depth_ == 4) {
            lfsField_ = k == "size" ? Field::size : k == "sha256" ? Field::sha256 : k == "oid" ? Field::oid : Field::other;
        }
        return true;
    }
    // A syntax error is rethrown as the library's parse_error, so a body that is not JSON fails as
    // it would under Json::parse. Any other library exception becomes a parse_error with id 101.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (const auto* error = dynamic_cast<const Json::parse_error*>(&e)) throw *error;
        throw Json::parse_error::create(101, 0, e.what(), nullptr);
    }

    std::vector<ListedFile> read(std::string_view body) {
        // A false return comes only from a callback stopping the parse (syntax errors throw in
        // parse_error): either nesting too deep, or too many items.
        if (!Json::sax_parse(body.begin(), body.end(), this)) {
            // The position is the byte where nesting passes the limit, found by scanning the body
            // again.
            if (tooDeep_)
                throw Json::parse_error::create(
                    101, positionOfLevel(body, maxListingDepth + 1),
                    "JSON values nest deeper than " + std::to_string(maxListingDepth) + " levels", nullptr);
            throw HubClientError(HubClientError::Kind::downloadError,
                                 "The listing holds more than " + std::to_string(maxListingFiles) + " files.");
        }
        // The errors the parsed tree's readings give, in their order; problem() says each
        // in words.
        if (top_ != Kind::object) {
            // Each shape check sets problem_ and then does, on a value of that kind, the lookup a
            // tree reading would do. Each such call throws the library's type_error or
            // out_of_range, so control never passes one that fires.
            problem_ = "its top level is " + kindName(top_) + ", not an object";
            (void)Json(top_).at("siblings");
        }
        if (!siblings_) {
            problem_ = "it has no \"siblings\"";
            (void)Json::object().at("siblings");
        }
        // siblings_ is set here, since the check above threw when it was not.
        if (*siblings_ != Kind::array) {
            problem_ = "its \"siblings\" is " + kindName(*siblings_) + ", not an array";
            (void)Json(*siblings_).get<std::vector<Json>>();
        }
        // A bad item is either not an object, or an object whose rfilename is missing or not text;
        // the checks run in that order.
        if (firstBad_) {
            const std::string item = "item " + std::to_string(firstBadIndex_) + " of its \"siblings\"";
            if (firstBad_->sibling != Kind::object) {
                problem_ = item + " is " + kindName(firstBad_->sibling) + ", not an object";
                (void)Json(firstBad_->sibling).at("rfilename");
            }
            if (!firstBad_->name) {
                problem_ = item + " has no \"rfilename\"";
                (void)Json::object().at("rfilename");
            }
            problem_ = "the \"rfilename\" of " + item + " is " + kindName(*firstBad_->name) + ", not text";
            (void)Json(*firstBad_->name).get<std::string>();
        }
        return std::move(files_);
    }

    // What is wrong with the shape of a listing that read() refused as JSON of another
    // shape, in words ("its top level is an array, not an object"); empty for a body that
    // is not JSON or nests too deep.
    const std::string& problem() const { return problem_; }

private:
    enum class Field { other, siblings, rfilename, size, lfs, sha256, oid };

    // What one item of "siblings" has said so far.
    struct SiblingFields {
        Kind sibling = Kind::object;
        std::optional<Kind> name;  // the kind of "rfilename"'s value, when there is one
        std::string rfilename;
        std::optional<std::int64_t> size;
        bool hasLfs = false;
        std::optional<std::int64_t> lfsSize;
        std::optional<std::string> sha256;
        std::optional<std::string> oid;
    };

    // The 1-based byte at which the `level`-th nested array or object opens, in a body
    // whose bytes up to there are JSON (the parser has read them).
    static std::size_t positionOfLevel(std::string_view body, std::size_t level) {
        // Brackets are counted only outside strings, and escaped characters are skipped, so the
        // "[" in "a[b" is not counted. For "[[[1]]]" and level 3 this returns 3.
        std::size_t depth = 0;
        bool inString = false;
        bool escaped = false;
        for (std::size_t i = 0; i < body.size(); ++i) {
            const char c = body[i];
            if (inString) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                if (++depth == level) return i + 1;
            } else if (c == ']' || c == '}') {
                --depth;
            }
        }
        // Reached only when fewer levels open than asked for.
        return body.size();
    }

    // Depth 0 is the top level, 1 its members, 2 the items of "siblings", 3 an item's
    // fields, 4 its LFS fields.
    bool scalar(Kind kind, std::optional<std::int64_t> integer, const std::string* text) {
        // A scalar at depth 0 is a whole body such as "5" or "null"; top_ records it for read() to
        // report.
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1) {
            // A scalar "siblings" value, such as "siblings": null, is recorded and clears the
            // items of any earlier siblings array.
            if (field_ == Field::siblings) startSiblings(kind);
        } else if (inSiblings_ && depth_ == 2) {
            // A scalar item counts toward the limit and, being no object, becomes the first bad
            // item unless one was noted before.
            if (!countItem()) return false;
            noteItem(itemOfKind(kind));
        } else if (inSibling_ && depth_ == 3) {
            switch (field_) {
                case Field::rfilename:
                    item_.name = kind;
                    // The text is kept only for a string; another kind is recorded so the item is
                    // refused when it ends.
                    if (text) item_.rfilename = *text;
                    break;
                // `integer` is empty for a float, text or an unsigned value beyond int64, so such
                // a size becomes nullopt.
                case Field::size: item_.size = integer; break;
                // A scalar lfs value means there is no LFS information.
                case Field::lfs: item_.hasLfs = false; break;
                default: break;
            }
        } else if (inLfs_ && depth_ == 4) {
            switch (lfsField_) {
                case Field::size: item_.lfsSize = integer; break;
                // A value that is not 64 hex characters becomes nullopt rather than being kept.
                case Field::sha256: item_.sha256 = text ? digestOf(*text) : std::nullopt; break;
                case Field::oid: item_.oid = text ? digestOf(*text) : std::nullopt; break;
                default: break;
            }
        }
        return true;
    }

    bool open(Kind kind) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1) {
            if (field_ == Field::siblings) startSiblings(kind);
        } else if (inSiblings_ && depth_ == 2) {
            if (!countItem()) return false;
            // An object item starts a fresh SiblingFields that key and scalar fill in and close
            // hands to noteItem. Any other container item is noted at once as bad.
            if (kind == Kind::object) {
                item_ = SiblingFields{};
                inSibling_ = true;
            } else {
                noteItem(itemOfKind(kind));
            }
        } else if (inSibling_ && depth_ == 3) {
            switch (field_) {
                case Field::rfilename: item_.name = kind; break;
                // A container where a number belongs clears any size that a repeated key set
                // earlier, so the last value wins.
                case Field::size: item_.size.reset(); break;
                case Field::lfs:
                    // Only an object lfs is read into; an array there sets hasLfs false and its
                    // contents are ignored.
                    item_.hasLfs = kind == Kind::object;
                    item_.lfsSize.reset();
                    item_.sha256.reset();
                    item_.oid.reset();
                    inLfs_ = item_.hasLfs;
                    lfsField_ = Field::other;
                    break;
                default: break;
            }
        } else if (inLfs_ && depth_ == 4) {
            switch (lfsField_) {
                case Field::size: item_.lfsSize.reset(); break;
                case Field::sha256: item_.sha256.reset(); break;
                case Field::oid: item_.oid.reset(); break;
                default: break;
            }
        }
        // depth_ counts open containers, so with maxListingDepth N the (N+1)-th nested container
        // stops the parse.
        if (++depth_ > maxListingDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 1 && inSiblings_) {
            inSiblings_ = false;
        } else if (depth_ == 2 && inSibling_) {
            // Leaving depth 2 ends an item. It is noted only now, once all its keys, repeated ones
            // included, have been read.
            inSibling_ = false;
            noteItem(std::move(item_));
        } else if (depth_ == 3 && inLfs_) {
            inLfs_ = false;
        }
        return true;
    }

    static std::string kindName(Kind kind) {
        switch (kind) {
            case Kind::object: return "an object";
            case Kind::array: return "an array";
            case Kind::string: return "text";
            case Kind::boolean: return "true or false";
            case Kind::number_integer:
            case Kind::number_unsigned:
            case Kind::number_float: return "a number";
            case Kind::null: return "null";
            case Kind::binary: return "binary data";
            // Kind::discarded, which top_ holds before any value has been seen.
            default: return "nothing";
        }
    }

    // A value for "siblings": a later one replaces an earlier one, as in the tree.
    void startSiblings(Kind kind) {
        // A repeated "siblings" key starts over, dropping the files and any bad item of the
        // earlier value, as a tree keeps only the last value.
        siblings_ = kind;
        files_.clear();
        firstBad_.reset();
        noted_ = 0;
        items_ = 0;
        inSiblings_ = kind == Kind::array;
    }

    // Every item counts, objects or not; the first item past maxListingFiles stops the parse.
    bool countItem() { return ++items_ <= maxListingFiles; }

    // An item that is not an object.
    static SiblingFields itemOfKind(Kind kind) {
        SiblingFields item;
        item.sibling = kind;
        return item;
    }

    void noteItem(SiblingFields item) {
        if (firstBad_) return;  // reading stops at the first item that cannot be read
        ++noted_;
        // An absent rfilename (nullopt) is not equal to Kind::string, so it also makes the item
        // bad.
        if (item.sibling != Kind::object || item.name != Kind::string) {
            // The good files read before are dropped, since read() will throw and never return
            // them.
            files_.clear();
            firstBad_ = std::move(item);
            firstBadIndex_ = noted_;
            return;
        }
        // The item's own size wins and the LFS size is used only when it gives none; the LFS
        // sha256 is preferred over oid.
        ListedFile file{std::move(item.rfilename), item.size, std::nullopt};
        if (item.hasLfs) {
            if (!file.size) file.size = item.lfsSize;
            file.sha256 = item.sha256 ? std::move(item.sha256) : std::move(item.oid);
        }
        files_.push_back(std::move(file));
    }

    // A SHA-256 in hex of either case, as lower-case hex.
    static std::optional<std::string> digestOf(std::string text) {
        for (auto& c : text)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        // Upper-case hex has already been lowered, so "ABC..." and "abc..." give the same digest.
        if (!isLowerHex(text, 64)) return std::nullopt;
        return text;
    }

    std::vector<ListedFile> files_;
    SiblingFields item_;
    std::optional<SiblingFields> firstBad_;
    std::size_t noted_ = 0;          // items of "siblings" noted so far
    std::size_t firstBadIndex_ = 0;  // 1-based
    std::string problem_;
    // Stays discarded until the first value is seen.
    Kind top_ = Kind::discarded;
    std::optional<Kind> siblings_;
    // Number of containers currently open.
    std::size_t depth_ = 0;
    // Items counted in the current siblings array, bad ones included.
    std::size_t items_ = 0;
    Field field_ = Field::other;
    Field lfsField_ = Field::other;
    bool inSiblings_ = false;
    bool inSibling_ = false;
    bool inLfs_ = false;
    bool tooDeep_ = false;
};

}  // namespace

namespace {

// A revision listing of JSON that is not one: the JSON library's error of the same id,
// whose message names the listing and says what is wrong with it.
class RevisionListingError : public nlohmann::json::exception {
public:
    // Keeps the id of the library error it replaces, so a caller catching
    // nlohmann::json::exception can still tell parse, type and out-of-range errors apart by id.
    RevisionListingError(int id, const std::string& message) : exception(id, message.c_str()) {}
};

std::vector<ListedFile> readRevisionListing(std::string_view body, RevisionListingReader& reader) {
    // Checked before parsing, so an oversized body is refused without being read.
    if (body.size() > maxListingBytes)
        throw HubClientError(HubClientError::Kind::downloadError,
                             "The listing is larger than " + std::to_string(maxListingBytes) + " bytes.");
    return reader.read(body);
}

}  // namespace

std::vector<ListedFile> parseRevisionListing(std::string_view body) {
    // A fresh reader for each body, since the reader keeps state across one read.
    RevisionListingReader reader;
    return readRevisionListing(body, reader);
}

std::vector<ListedFile> HubApi::listFiles(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& globs) const {
    // <endpoint>/api/<type>/<id>/revision/<revision>.
    const std::string url = endpointBase(endpoint) + "/api/" + std::string(toRaw(repo.type)) + "/" +
                            platform::percentEncodePath(repo.id) + "/revision/" +
                            platform::percentEncodePathSegment(revision);
    const GetResult result = httpGet(url);
    std::vector<ListedFile> files;
    RevisionListingReader reader;
    try {
        files = readRevisionListing(result.body, reader);
    } catch (const nlohmann::json::exception& e) {
        // An empty problem means the body was not JSON or nested too deep; that error passes on as
        // the library raised it.
        if (reader.problem().empty()) throw;
        throw RevisionListingError(e.id, "The hub's file listing " + abbreviated(url) + " is not a listing of files: " +
                                             reader.problem() + ".");
    }
    // Without globs every listed file is returned in listing order.
    if (globs.empty()) return files;
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.name);
    // A name matched by several globs is kept once. Erasing it from the set while copying also
    // keeps a name repeated in the listing only once, in its first position.
    std::set<std::string> selected;
    for (const auto& glob : globs)
        for (auto& name : matchingGlob(names, glob)) selected.insert(std::move(name));
    std::vector<ListedFile> out;
    for (auto& file : files)
        if (selected.erase(file.name)) out.push_back(std::move(file));
    return out;
}

std::vector<std::string> HubApi::getFilenames(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs) const {
    std::vector<std::string> names;
    for (auto& file : listFiles(repo, revision, globs)) names.push_back(std::move(file.name));
    return names;
}

fs::path HubApi::snapshot(const Repo& repo, const std::string& revision, const std::vector<std::string>& globs,
                          const ProgressHandler& handler, std::stop_token stop) const {
    // Files land in the repository folder and their records under .cache/huggingface/download
    // inside it; getFileUrls skips dot folders, so records never count as files.
    const fs::path repoFolder = localRepoLocation(repo);
    const fs::path metadataFolder = repoFolder / ".cache" / "huggingface" / "download";
    // An explicit offline setting wins over the network monitor's view.
    const bool offline = useOfflineMode ? *useOfflineMode : NetworkMonitor::shared().state()->shouldUseOfflineMode();
    if (offline) return offlineSnapshot(repoFolder, metadataFolder);

    const std::vector<ListedFile> files = listFiles(repo, revision, globs);
    // Every name is checked before any download, so one bad name refuses the whole snapshot with
    // nothing fetched.
    for (const auto& file : files) requirePlainName(file.name);
    Progress progress(static_cast<std::int64_t>(files.size()));
    // An empty selection reports once and returns the folder untouched.
    if (files.empty()) {
        if (handler) handler(progress);
        return repoFolder;
    }
    for (const auto& listed : files) {
        const std::size_t child = progress.addChild();
        HubFileDownloader file{this,     repo,    revision, repoFolder,           metadataFolder,
                               listed.name, hfToken, endpoint, useBackgroundSession, listed.size,
                               listed.sha256};
        file.download(
            [&](double fraction, std::optional<double> speed) {
                // The fraction (0 to 1) is stored as a truncated percent: 0.996 gives 99 until the
                // file ends and is set to 100 below.
                progress.setChildCompleted(child, static_cast<std::int64_t>(fraction * 100));
                if (speed) progress.throughput = speed;
                if (handler) handler(progress);
            },
            stop);
        // Stopped between files: the caller asked for the whole snapshot and must not
        // take the folder for complete.
        if (stop.stop_requested()) throwCancelled(repoFolder.string());
        progress.setChildCompleted(child, 100);
    }
    if (handler) handler(progress);
    return repoFolder;
}

fs::path HubApi::offlineSnapshot(const fs::path& repoFolder, const fs::path& metadataFolder) const {
    std::error_code ec;
    // Offline, every file already in the folder needs a readable record. A file whose etag is a
    // SHA-256 is also hashed, so the whole repository may be read.
    if (!fs::exists(repoFolder, ec))
        throw EnvironmentError(EnvironmentError::Kind::offlineModeError, "Repository not available locally");
    const auto files = getFileUrls(repoFolder);
    if (files.empty())
        throw EnvironmentError(EnvironmentError::Kind::offlineModeError, "No files available locally for this repository");
    for (const auto& file : files) {
        const fs::path relative = file.lexically_relative(repoFolder);
        // The same record path that download uses: the file's path relative to the repository plus
        // ".metadata", under the metadata folder.
        const auto record = readDownloadMetadata(metadataFolder / (relative.string() + ".metadata"));
        // readDownloadMetadata has already removed a corrupt record, so this error repeats until
        // the file is fetched again online.
        if (!record)
            throw EnvironmentError(EnvironmentError::Kind::offlineModeError,
                                   "Metadata not available for " + file.filename().string());
        if (regexMatches(sha256Pattern, record->etag) && computeFileHash(file) != record->etag)
            throw EnvironmentError(EnvironmentError::Kind::fileIntegrityError,
                                   "Hash mismatch for " + file.filename().string());
    }
    return repoFolder;
}

Config HubApi::configuration(const fs::path& fileUrl) { return keelward::configuration(fileUrl); }

// A folder that cannot be opened gives an empty list, which offlineSnapshot reports as no files;
// an error while walking throws.
std::vector<fs::path> getFileUrls(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot walk folder", folder, ec);
        const std::string name = it->path().filename().string();
        // Names starting with "." are skipped and dot folders are not entered, which keeps .cache
        // and its records out of the list.
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so a link to a regular file is listed.
        if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
}

// ---- facade ------------------------------------------------------------------------

HubApiWrapper::HubApiWrapper(std::optional<fs::path> downloadBase, std::optional<std::string> hfToken,
                             std::optional<std::string> endpoint, bool useBackgroundSession)
    : impl(std::move(downloadBase), std::move(hfToken), std::move(endpoint), useBackgroundSession, std::nullopt) {}

// Made on first use with the no-argument constructor and never deleted.
HubApiWrapper& HubApiWrapper::shared() {
    static HubApiWrapper* wrapper = new HubApiWrapper();
    return *wrapper;
}

}  // namespace keelward
