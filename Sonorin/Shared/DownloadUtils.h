#pragma once
// The toolkit's only contact with the model hub: authorised requests with retries,
// repository downloads into the model cache, and model loading with one
// delete-download-load recovery. Every operation blocks its calling thread.
//
// Hub protocol: listing GET {base}/api/models/{repo}/tree/main[/{folder}] (a JSON list
// of {"path", "type", "size"}, walked depth first); file GET
// {base}/{repo}/resolve/main/{percent-encoded path}; "Authorization: Bearer <token>" when
// a token is set; a request whose answer stalls (no byte for 60 s), or brings less than
// 1 KiB in 60 s (a server dripping it), times out. File
// downloads of downloadRepo make up to 4 attempts, waiting 1 s, 2 s and 4 s on transport
// errors (time-outs included), 429, 503 and other 5xx statuses. A file reaches the cache
// only as a completely received file of the size the listing gives (and, where the
// listing gives its SHA-256, with that digest); a body longer than the declared size is
// cut off and fails. A file larger than the space free on its volume (or than 50 GiB, more
// than the hub stores in one file) is refused before its transfer starts. A listing
// larger than 64 MiB, of more than 100,000 items or nested deeper than 512 levels is
// refused, and so is a walk of a repository's folders past its bounds (WalkBounds): the
// walk holds only the folders it still has to list and the files it took, never the
// listings it came through.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"
#include "Platform/Net/HttpSession.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"

namespace platform {
class Clock;
}

namespace sonorin {

class AppLogger;
struct ProxySettings;

class DownloadUtils {
public:
    DownloadUtils() = delete;

    // Longest wait for the next byte of an answer, in seconds.
    static constexpr double kStallTimeoutSeconds = 60;
    // Most bytes a listing (or any hub answer read into memory) may hold.
    static constexpr std::uint64_t kMaxListingBytes = std::uint64_t{64} << 20;
    // Deepest nesting of a listing's values (an entry's LFS facts sit at level 3; the
    // other platform's JSON reader refuses anything past 512 levels as well).
    static constexpr std::size_t kMaxListingDepth = 512;
    // Most items one listing may hold: the hub lists a folder a page of 1,000 at a time,
    // and no model repository holds anywhere near this many files.
    static constexpr std::size_t kMaxListingEntries = 100'000;
    // Largest file the hub stores (its limit is 50 GB a file); a listing or an answer that
    // declares more is refused before the transfer starts.
    static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{50} << 30;

    // Bounds of one walk of a repository's folders (downloadRepo, downloadSubdirectory),
    // far above what any model repository needs: those hold at most a few thousand files
    // in folders nested fewer than 10 deep. A walk past one of them is refused with
    // listingTooLarge naming the repository (repositoryTooLarge), before more is asked
    // for; what it holds meanwhile stays within a few times what one listing may hold.
    struct WalkBounds {
        // Items of all its listings together, files and folders, taken or not.
        std::size_t entries = 100'000;
        // Folders listed.
        std::size_t listings = 10'000;
        // Levels of folders below the one the walk starts from.
        std::size_t depth = 32;
        // Bytes of the paths of all those items together.
        std::uint64_t pathBytes = kMaxListingBytes;
        bool operator==(const WalkBounds&) const = default;
    };

    struct DownloadConfig {
        // The hub requests' time-out, in seconds.
        double timeout = 1800;
        // Longest wait for the next byte, in seconds. A request's time-out runs from its
        // last progress, so its limit is the smaller of the two; each stretch of that limit
        // must also bring the least progress of platform::HttpRequest (1 KiB).
        double stallTimeout = kStallTimeoutSeconds;
        // Bounds of the walks of a repository's folders.
        WalkBounds walk;
        static const DownloadConfig& defaults();
    };
    // The configuration hub requests are built with (defaults() unless replaced;
    // nullopt restores the defaults).
    static DownloadConfig config();
    static void setConfig(std::optional<DownloadConfig> config);

    // One object of a repository listing with a string "path" and "type": its integer
    // "size" (else the LFS size, else −1) and the SHA-256 its LFS "oid" gives (lower-case
    // hex), when it gives one.
    struct ListingEntry {
        std::string path;
        std::string type;
        long long size = -1;
        std::optional<std::string> sha256;
        bool operator==(const ListingEntry&) const = default;
    };
    // A listing body as the hub sends it: HTML is htmlErrorResponse, a body larger than
    // kMaxListingBytes or a list of more than kMaxListingEntries items listingTooLarge,
    // JSON that does not parse or nests deeper than kMaxListingDepth JsonDecodingError, a
    // top level that is not a list of objects invalidResponse. Objects without a string
    // "path" and "type" are passed over. `path` names the listed folder in errors. Only
    // what the entries keep is held in memory, never the parsed tree.
    static std::vector<ListingEntry> parseListing(std::string_view body, const std::string& path);

    // The stage a progress report belongs to.
    struct DownloadPhase {
        enum class Kind { listing, downloading, compiling };
        Kind kind = Kind::listing;
        int completedFiles = 0;  // downloading
        int totalFiles = 0;      // downloading
        std::string modelName;   // compiling

        static DownloadPhase listing() { return {}; }
        static DownloadPhase downloading(int completedFiles, int totalFiles) {
            return {Kind::downloading, completedFiles, totalFiles, {}};
        }
        static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
        bool operator==(const DownloadPhase&) const = default;
    };

    struct DownloadProgress {
        double fractionCompleted = 0;
        DownloadPhase phase;
        bool operator==(const DownloadProgress&) const = default;
    };

    // Called on the thread that runs the operation.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    // Bytes written so far and bytes expected in total (−1 when unknown).
    using ByteProgressHandler = std::function<void(std::int64_t written, std::int64_t expected)>;

    // Paths from the hub appear in the messages cut to platform::text::kMessageNameBytes
    // (path() keeps them whole).
    class HuggingFaceDownloadError : public std::runtime_error {
    public:
        enum class Kind {
            rateLimited,
            downloadFailed,
            modelNotFound,
            htmlErrorResponse,
            invalidResponse,
            unsafePath,
            listingTooLarge,
            corruptFile,
        };

        // "Hugging Face rate limit encountered: " + message
        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        // "Failed to download " + path + ": " + underlying
        static HuggingFaceDownloadError downloadFailed(std::string path, std::string underlying,
                                                       std::optional<int> httpStatus = std::nullopt);
        // "Model file not found: " + path
        static HuggingFaceDownloadError modelNotFound(std::string path);
        // "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet
        static HuggingFaceDownloadError htmlErrorResponse(std::string path, std::string snippet);
        // "Received an invalid response from Hugging Face."
        static HuggingFaceDownloadError invalidResponse();
        // "Refusing unsafe path from Hugging Face listing: " + path (an absolute path or
        // one that climbs out of its folder).
        static HuggingFaceDownloadError unsafePath(std::string path);
        // Kind unsafePath: "Refusing a path from Hugging Face listing too long for a file
        // path (" + its length + " bytes): " + path (see platform::fitsFilePath).
        static HuggingFaceDownloadError pathTooLong(std::string path);
        // "Hugging Face listing of " + path + " is larger than " + limit + " bytes"
        static HuggingFaceDownloadError listingTooLarge(std::string path, std::uint64_t limit);
        // Kind listingTooLarge: "Hugging Face repository " + repository + " is too large
        // to list: " + reason (the walk bound it passed); path() is the repository.
        static HuggingFaceDownloadError repositoryTooLarge(std::string repository, std::string reason);
        // Kind listingTooLarge: "Hugging Face listing of " + path + " holds more than " +
        // limit + " entries"
        static HuggingFaceDownloadError listingHasTooManyEntries(std::string path, std::size_t limit);
        // "Downloaded file is corrupt: " + path + ": " + reason (a size or digest other
        // than the listing's).
        static HuggingFaceDownloadError corruptFile(std::string path, std::string reason);

        Kind kind() const { return kind_; }
        int statusCode() const { return statusCode_; }
        const std::string& path() const { return path_; }
        const std::string& message() const { return message_; }
        // The HTTP status behind a downloadFailed, when it was one.
        std::optional<int> httpStatus() const { return httpStatus_; }

    private:
        HuggingFaceDownloadError(Kind kind, std::string what);
        Kind kind_;
        int statusCode_ = 0;
        std::string path_;
        std::string message_;
        std::optional<int> httpStatus_;
    };

    class OfflineError : public std::runtime_error {
    public:
        enum class Kind { networkDisabled, modelMissing };
        // "Sonorin offline mode: " + operation + " blocked"
        static OfflineError networkDisabled(std::string operation);
        // "Sonorin offline mode: required models missing for " + repo + ": " + names joined by ", "
        static OfflineError modelMissing(std::string repo, std::vector<std::string> missing);

        Kind kind() const { return kind_; }
        const std::string& operation() const { return operation_; }
        const std::string& repo() const { return repo_; }
        const std::vector<std::string>& missing() const { return missing_; }

    private:
        OfflineError(Kind kind, std::string what);
        Kind kind_;
        std::string operation_;
        std::string repo_;
        std::vector<std::string> missing_;
    };

    // A model folder that is missing or unusable ("Model file not found: ",
    // "Model path is not a directory: ", "Missing coremldata.bin in model: "), or a JSON
    // file of the set that does not parse ("Model file is not valid JSON: " + its path
    // inside the repository folder).
    class ModelFileError : public std::runtime_error {
    public:
        enum class Kind { fileNoSuchFile, fileReadCorruptFile };
        ModelFileError(Kind kind, std::filesystem::path path, std::string description);
        Kind kind() const { return kind_; }
        const std::filesystem::path& path() const { return path_; }

    private:
        Kind kind_;
        std::filesystem::path path_;
    };

    using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::Model>>;

    // Category "DownloadUtils".
    static const AppLogger& logger();
    // The session of every hub request, with the proxies of the environment at its
    // creation; created on first use. Its time-outs run on clock().
    static platform::HttpSession& sharedSession();
    // Session options carrying `proxies` and clock() (what sharedSession is built with).
    static platform::HttpSessionOptions sessionOptions(const std::optional<ProxySettings>& proxies);

    // The offline switch: when on, no entry point touches the network.
    static bool enforceOffline();
    static void setEnforceOffline(bool on);

    // The clock of the retry waits and of the hub requests' stall and least-progress
    // limits (the system clock unless replaced; nullptr restores it).
    static platform::Clock& clock();
    static void setClock(platform::Clock* clock);

    // The first of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN" set.
    static std::optional<std::string> huggingFaceToken();
    // GET with the timeout and, when a token is set, the bearer header.
    static platform::HttpRequest hubRequest(const std::string& url);

    // One authorised GET; no status check, no retry.
    static platform::HttpResponse fetchWithAuth(const std::string& url, std::stop_token stop = {});
    // A small hub file into memory, retrying every error (maxAttempts ≥ 1).
    static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                            int maxAttempts, double minBackoff, std::stop_token stop = {});

    // Throws htmlErrorResponse when the body looks like an HTML page.
    static void validateJSONResponse(std::string_view body, const std::string& path);
    static bool isRetryableDownloadError(const std::exception_ptr& error);
    // Downloads `request` to `destination` with up to maxAttempts attempts and waits
    // of minBackoff × 2^(attempt − 1) seconds; nothing is written at the destination
    // unless a complete 2xx body arrived. A transfer error that ends the attempts is
    // thrown as the platform::HttpError it was (same kind and URL) with the message
    // "Failed to download " + path + ": " + the transport's message; a cancellation
    // keeps its own message. The request's maxBodyBytes bounds the body; without it, a
    // body whose answer declares no length either is refused. A maxBodyBytes above
    // kMaxFileBytes or the space free on the destination's volume is refused
    // (downloadFailed naming the file) before any request; without one, an answer that
    // declares more than that fails as its head arrives. `check` sees each complete file
    // before it is moved into place (see HttpSession::download).
    static void downloadFileWithRetry(const platform::HttpRequest& request, const std::string& path,
                                      const std::filesystem::path& destination, const ByteProgressHandler& onProgress,
                                      int maxAttempts, double minBackoff, std::stop_token stop = {},
                                      const platform::HttpSession::DownloadCheck& check = {});

    // Lists the repository (or its sub-folder) and downloads into `to`/folderName every
    // needed file that is not there yet; progress runs from 0 to 0.5. Temporary files
    // that killed downloads left in that folder are removed first (each logged).
    static void downloadRepo(Repo repo, const std::filesystem::path& to,
                             const std::optional<std::string>& variant = std::nullopt,
                             const NameSet& additionalModelNames = {}, const ProgressHandler& progressHandler = {},
                             std::stop_token stop = {});
    // Mirrors the hub folder `subdirectory` of the repository under `to` (full hub paths),
    // after removing what killed downloads left in `to`/`subdirectory`.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     const ProgressHandler& progressHandler = {},
                                     const std::function<bool(const std::string&)>& shouldSkip = {},
                                     std::stop_token stop = {});

    // Makes sure the repository's files are present and loads each named model; when
    // that fails, deletes the repository folder, downloads and loads once more. Online,
    // a set whose folder holds a non-empty ".json" file (at any depth) that does not
    // parse counts as corrupt and fails its attempt before any model is loaded.
    static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // One attempt, without recovery.
    static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                       const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                                       const std::optional<std::string>& variant = std::nullopt,
                                       const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Removes directory/folderName; errors are ignored.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
    // Removes the whole model cache and the legacy "~/.cache/sonorin" folder.
    static void clearAllModelCaches();

    // Creates the folder, replacing files that stand where a folder must be.
    static void createDirectoryRobustly(const std::filesystem::path& path);
    // A hub path percent-encoded for a URL path.
    static std::string percentEncodePath(std::string_view path);
    // False for an empty or absolute hub path or one with a ".." component.
    static bool isSafeRelativePath(std::string_view path);
};

}  // namespace sonorin
