#pragma once
// The hub client: lists a repository revision, brings its files into a local cache
// checked against the hub's commit and entity tags, and verifies the cache when
// working offline.
//
// Layout: {downloadBase}/{type}/{owner}/{name}/{file}, records and partial files in
// {repository}/.cache/huggingface/download. Every operation is synchronous; a caller
// that wants it off its thread runs it elsewhere.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Keelward/Hub/HubErrors.h"
#include "Keelward/Hub/NetworkMonitor.h"
#include "Keelward/Tokenizers/Config/Config.h"
#include "Platform/Core/Clock.h"
#include "Platform/Net/HttpSession.h"

namespace keelward {

enum class RepoType { models, datasets, spaces };
std::string_view toRaw(RepoType type);
std::optional<RepoType> repoTypeFromRaw(std::string_view raw);

struct Repo {
    std::string id;  // owner "/" name
    RepoType type = RepoType::models;
    bool operator==(const Repo&) const = default;
};
// JSON form {"id": id, "type": raw type}. Reading throws nlohmann::json::exception when
// a key is missing or not text, std::invalid_argument for a type that is none of the three.
void to_json(nlohmann::json& json, const Repo& repo);
void from_json(const nlohmann::json& json, Repo& repo);

// The public hub's base address, used when neither an argument nor "HF_ENDPOINT" names one.
inline constexpr std::string_view defaultHubEndpoint = "https://huggingface.co";

// The remote facts of one file, from a HEAD request.
struct FileMetadata {
    std::optional<std::string> commitHash;
    std::optional<std::string> etag;
    std::string location;
    std::optional<std::int64_t> size;
};

// One file of a revision listing: its name and, where the listing gives them, its size
// and SHA-256 (an LFS file's "lfs" object; lower-case hex).
struct ListedFile {
    std::string name;
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    bool operator==(const ListedFile&) const = default;
};

// Longest wait for the next byte of a file's body before the transfer times out and is
// retried (from where it stopped), in seconds; each stretch of it must also bring the
// least progress of platform::HttpRequest (1 KiB), or the transfer is too slow and is
// retried the same way.
inline constexpr double fileStallTimeoutSeconds = 10;
// Retries of a file transfer cut off or stalled.
inline constexpr int fileTransferRetries = 5;

// Most bytes a revision listing may hold.
inline constexpr std::uint64_t maxListingBytes = std::uint64_t{64} << 20;
// Deepest nesting of a revision listing's values (its model card data included; the
// other platform's JSON reader refuses anything past 512 levels as well).
inline constexpr std::size_t maxListingDepth = 512;
// Most files a revision listing may name: no model repository holds anywhere near this many.
inline constexpr std::size_t maxListingFiles = 100'000;
// Largest file the hub stores (its limit is 50 GB a file). A file the hub declares larger,
// or larger than the space free where it is saved, is refused before its transfer starts
// (HubClientError downloadError naming it).
inline constexpr std::uint64_t maxFileBytes = std::uint64_t{50} << 30;

// The files of a revision listing body ({"siblings": [{"rfilename", "size"?, "lfs"?}]}),
// in order. A body larger than maxListingBytes, or naming more than maxListingFiles
// files, is HubClientError downloadError; JSON that does not parse or nests deeper than
// maxListingDepth, lacks "siblings", whose "siblings" is not an array, or an item without
// a string "rfilename" throws the JSON library's error. Sizes and digests of any other
// shape are passed over. Only what the files keep is held in memory, never the parsed tree.
std::vector<ListedFile> parseRevisionListing(std::string_view body);

// A parsed ".metadata" record.
struct LocalDownloadFileMetadata {
    std::string commitHash;
    std::string etag;
    std::string filename;
    double timestamp = 0;  // seconds since 1970
};

// Why a record's text is not a record: `invalid` for a record of the wrong shape (too
// few lines, a timestamp that is no number), false for text that is not UTF-8.
struct MetadataParseError {
    bool invalid = false;
    std::string problem;
};

// The record of the file `filename` in the text of its ".metadata" file: commit, etag
// and download time on the first three lines (any Unicode line break), each trimmed.
// Throws MetadataParseError.
LocalDownloadFileMetadata parseDownloadMetadata(std::string_view text, const std::string& filename);

// Overall progress of a snapshot: one unit per file, each file counting 100 units of
// its own, so that the fraction is the mean of the files' fractions.
class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : totalUnitCount_(totalUnitCount) {}
    std::int64_t totalUnitCount() const { return totalUnitCount_; }
    double fractionCompleted() const;
    // Attaches a child of 100 units; returns its index.
    std::size_t addChild();
    void setChildCompleted(std::size_t child, std::int64_t units);
    std::int64_t childCompleted(std::size_t child) const { return children_.at(child); }
    std::optional<double> throughput;  // bytes per second, when a transfer reported it

private:
    std::int64_t totalUnitCount_;
    std::vector<std::int64_t> children_;
};

using ProgressHandler = std::function<void(const Progress&)>;
using FileProgressHandler = std::function<void(double fraction, std::optional<double> speed)>;

class HubApi {
public:
    // Construction, in order: the monitor of its own; the token (the argument, even an
    // empty one, else the lookup below); with "CI_DISABLE_NETWORK_MONITOR" = "1" one
    // status line on stdout; the download base (else documents()/"huggingface"); the
    // endpoint (else "HF_ENDPOINT", else the public hub); the flags; and a restart of
    // the shared monitor.
    explicit HubApi(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                    std::optional<std::string> hfToken = std::nullopt,
                    std::optional<std::string> endpoint = std::nullopt, bool useBackgroundSession = false,
                    std::optional<bool> useOfflineMode = std::nullopt);

    std::filesystem::path downloadBase;
    std::optional<std::string> hfToken;
    std::string endpoint;
    bool useBackgroundSession = false;
    std::optional<bool> useOfflineMode;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::string sha256Pattern = "^[0-9a-f]{64}$";
    std::string commitHashPattern = "^[0-9a-f]{40}$";
    // Times the transfers' retry waits and the time-outs of every request, listings and
    // HEAD requests included (the system clock unless a test sets its own; it must
    // outlive the client's operations).
    platform::Clock* clock = &platform::Clock::system();

    // The first present, non-empty of: "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", the file
    // named by "HF_TOKEN_PATH", "token" in "HF_HOME", ~/.cache/huggingface/token,
    // ~/.huggingface/token. A file's trailing CR and LF are dropped.
    static std::optional<std::string> hfTokenFromEnv();

    // {downloadBase}/{type}/{owner}/{name}; touches nothing.
    std::filesystem::path localRepoLocation(const Repo& repo) const;

    // Requests. GET answers its body; HEAD follows only redirects to the same host.
    struct GetResult {
        std::string body;
        platform::HttpResponse response;
    };
    GetResult httpGet(const std::string& url) const;
    platform::HttpResponse httpHead(const std::string& url) const;

    // Records.
    static void writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                      const std::filesystem::path& metadataPath);
    static std::optional<LocalDownloadFileMetadata> readDownloadMetadata(const std::filesystem::path& metadataPath);
    // SHA-256 of the file in lower-case hex.
    static std::string computeFileHash(const std::filesystem::path& file);

    FileMetadata getFileMetadata(const std::string& url) const;
    static std::optional<std::string> normalizeEtag(std::optional<std::string> etag);

    // File names of a revision, all of them without globs, else those matching any glob
    // (each once).
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& globs = {}) const;
    // The same selection with what the listing tells of each file.
    std::vector<ListedFile> listFiles(const Repo& repo, const std::string& revision,
                                      const std::vector<std::string>& globs = {}) const;
    // Brings the matching files into the cache and returns the repository folder.
    // Offline (useOfflineMode, else the shared monitor) it verifies the cache instead.
    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs = {}, const ProgressHandler& progress = {},
                                   std::stop_token stop = {}) const;

    // A JSON configuration file of a snapshot.
    static Config configuration(const std::filesystem::path& fileUrl);

    // One file of a snapshot.
    struct HubFileDownloader {
        const HubApi* hub = nullptr;
        Repo repo;
        std::string revision;
        std::filesystem::path repoDestination;
        std::filesystem::path repoMetadataDestination;
        std::string relativeFilename;
        std::optional<std::string> hfToken;
        std::optional<std::string> endpoint;
        bool backgroundSession = false;
        // What the listing declared, checked against the hub's answer and the file.
        std::optional<std::int64_t> listedSize;
        std::optional<std::string> listedSha256;

        // {endpoint}/[datasets/|spaces/]{owner}/{name}/resolve/{revision}/{file}
        std::string source() const;
        std::filesystem::path destination() const;
        std::filesystem::path metadataPath() const;
        std::filesystem::path partialPath(const std::string& etag) const;
        static void prepareCacheDestination(const std::filesystem::path& path);
        std::filesystem::path download(const FileProgressHandler& progress = {}, std::stop_token stop = {}) const;
    };

private:
    std::filesystem::path offlineSnapshot(const std::filesystem::path& repoFolder,
                                          const std::filesystem::path& metadataFolder) const;
};

// The facade the rest of the system uses; the offline mode is always decided by the
// shared network monitor.
class HubApiWrapper {
public:
    HubApiWrapper(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                  std::optional<std::string> hfToken = std::nullopt, std::optional<std::string> endpoint = std::nullopt,
                  bool useBackgroundSession = false);
    static HubApiWrapper& shared();

    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs = {}, const ProgressHandler& progress = {},
                                   std::stop_token stop = {}) const {
        return impl.snapshot(repo, revision, globs, progress, stop);
    }
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& globs = {}) const {
        return impl.getFilenames(repo, revision, globs);
    }
    std::filesystem::path localRepoLocation(const Repo& repo) const { return impl.localRepoLocation(repo); }

    HubApi impl;
};

// Regular files below `folder`, hidden entries (and everything below them) skipped.
std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

// Names matching a shell pattern by fnmatch with no flags ("*" crosses "/").
std::vector<std::string> matchingGlob(const std::vector<std::string>& names, const std::string& glob);

}  // namespace keelward

// Repositories hash alike when their ids and types are equal.
template <>
struct std::hash<keelward::Repo> {
    std::size_t operator()(const keelward::Repo& repo) const noexcept;
};
