// Tokenizers loaded from a model repository through the hub client, against a hub scripted
// on the loopback server: which files are fetched, the cache and offline use, and how the
// hub path's failures reach the caller.

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/NetworkMonitor.h"
#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Keelward/Tokenizers/LanguageModelConfiguration.h"
#include "Keelward/Tokenizers/PreTrainedTokenizer.h"
#include "Keelward/Tokenizers/TokenizerError.h"
#include "Keelward/Tokenizers/TokenizerWrapper.h"
#include "Platform/Core/Clock.h"
#include "Platform/Net/HttpSession.h"
#include "tests/Keelward/Tokenizers/SmallTokenizers.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/Sha256.h"
#include "tests/Support/TempHome.h"

namespace keelward {
namespace {

using Ids = std::vector<int64_t>;
using Strings = std::vector<std::string>;

// The commit the scripted hub reports, both as the listing's sha and in each file's X-Repo-Commit
// header.
const std::string kRepoId = "Quorvel/tiny-llama";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Network reports the test gives by hand instead of the machine's own.
struct PathReports {
  // Guards handlers. report copies the handlers under the lock and calls them after releasing it,
  // so a handler can start or cancel a source without locking this non-recursive mutex twice.
  std::mutex mutex;
  std::vector<std::pair<const void*, std::function<void(const platform::NetworkPath&)>>> handlers;
  // A single process-wide instance, created on first use and shared by every ReportedPaths source
  // and every test.
  static PathReports& shared() {
    static PathReports r;
    return r;
  }
  void report(bool satisfied) {
    std::vector<std::function<void(const platform::NetworkPath&)>> copy;
    {
      std::lock_guard lock(mutex);
      for (const auto& h : handlers) copy.push_back(h.second);
    }
    // Every handler gets a path whose first field is the given satisfied flag, with the other two
    // fields false.
    for (const auto& h : copy) h(platform::NetworkPath{satisfied, false, false});
  }
};

// Instead of watching the machine, this path source registers its handler in the shared reports,
// keyed by its own address.
class ReportedPaths final : public PathSource {
public:
  // Deregistering on destruction keeps report from calling the handler of a source that no longer
  // exists.
  ~ReportedPaths() override { cancel(); }
  void start(std::function<void(const platform::NetworkPath&)> handler) override {
    std::lock_guard lock(PathReports::shared().mutex);
    auto& hs = PathReports::shared().handlers;
    // A second start replaces this source's earlier handler rather than adding another.
    std::erase_if(hs, [this](const auto& e) { return e.first == this; });
    hs.emplace_back(this, std::move(handler));
  }
  void cancel() override {
    std::lock_guard lock(PathReports::shared().mutex);
    std::erase_if(PathReports::shared().handlers, [this](const auto& e) { return e.first == this; });
  }
};

using testsupport::sha256Hex;

struct RepoFile {
  std::string name;
  std::string content;
};

// A repository with the whole tokenizer file set (no class name in tokenizer_config.json:
// config.json's model type supplies it) beside files a tokenizer never needs.
const std::vector<RepoFile>& llamaRepository() {
  // Built once as a function-local static. The client must request config.json and
  // chat_template.jinja beside the tokenizer files, and must never request the README, the
  // weights, tokenizer.model or the nested tokenizer.json.
  static const std::vector<RepoFile> files = {
      {"README.md", "# tiny"},
      {"config.json", R"({"model_type": "llama", "vocab_size": 24})"},
      {"model.safetensors", std::string(64, '\x01')},
      {"tokenizer.json", kLlamaData},
      {"tokenizer_config.json", R"({"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>",
                                    "add_bos_token": true, "legacy": true})"},
      {"chat_template.jinja", "{% for m in messages %}{{ m }}{% endfor %}"},
      {"tokenizer.model", "sentencepiece"},
      {"sub/tokenizer.json", "{}"},
  };
  return files;
}

class HubPath : public ::testing::Test {
protected:
  HubPath() {
    // Unsets the hub-related environment variables so that the machine's own token, home, endpoint
    // or monitor setting cannot change what the client does.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "HF_ENDPOINT",
                             "CI_DISABLE_NETWORK_MONITOR", "XDG_DOCUMENTS_DIR"})
      home.setEnv(name, std::nullopt);
    // The factory is process-wide, so it is installed once; each test then starts with the network
    // reported as connected.
    static std::once_flag once;
    std::call_once(once, [] { NetworkMonitor::setPathSourceFactory([] { return std::make_unique<ReportedPaths>(); }); });
    PathReports::shared().report(true);
  }
  // Leaves the network reported as connected for whatever runs next.
  ~HubPath() override { PathReports::shared().report(true); }

  // A client on the scripted hub; `offline` unset leaves the decision to the network monitor.
  HubApiWrapper hub(std::optional<bool> offline = false) {
    // The cache goes under the temporary home, the token is empty and the endpoint is the loopback
    // server; the client reads time from the test's manual clock.
    HubApiWrapper wrapper(home.path() / "hub", std::string(), server.baseUrl());
    wrapper.impl.useOfflineMode = offline;
    wrapper.impl.clock = &clock;
    return wrapper;
  }

  void serve(const std::vector<RepoFile>& files) {
    // The listing names every file and the commit. Each file is served with its SHA-256 as ETag
    // and with the commit header.
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& f : files) siblings.push_back({{"rfilename", f.name}});
    server.respond(listingPath(), testsupport::ServedResponse::json(nlohmann::json{{"siblings", siblings}, {"sha", kCommit}}.dump()));
    for (const auto& f : files) {
      testsupport::ServedFile served;
      served.content = f.content;
      served.etag = sha256Hex(f.content);
      served.headers = {{"X-Repo-Commit", kCommit}};
      server.serveFile(resolvePath(f.name), served);
    }
  }

  static std::string listingPath() { return "/api/models/" + kRepoId + "/revision/main"; }
  static std::string resolvePath(const std::string& name) { return "/" + kRepoId + "/resolve/main/" + name; }
  // Where the client caches this repository under the hub folder.
  std::filesystem::path repoFolder() const { return home.path() / "hub/models" / kRepoId; }

  // "METHOD path" of every request, sorted (the order of the files is the client's affair).
  Strings requestsSorted() const {
    // Sorting makes the comparison independent of the order in which the client issues its
    // requests.
    Strings out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same files as a plain folder, loaded as the folder path does but with the class
  // chosen by name as the repository path does.
  TokenizerWrapper fromFolderCopy(const std::vector<RepoFile>& files) {
    const auto folder = home.path() / "copy";
    for (const auto& f : files) testsupport::writeFile(folder / f.name, f.content);
    // Reads the same files from a local folder with no hub involved, so both paths can be
    // compared.
    return AutoTokenizerWrapper::fromLoaded(LanguageModelConfigurationFromHub(folder));
  }

  testsupport::TempHome home;
  testsupport::HttpServer server;
  platform::ManualClock clock;
};

// Runs f and returns the E it throws. Any other exception propagates, and if nothing is thrown a
// runtime_error fails the test.
template <class E, class F>
E thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("the expected error was not thrown");
}

TEST_F(HubPath, FetchesOnlyTheFileSetAndBuildsTheTokenizerTheFolderWouldGive) {
  serve(llamaRepository());
  TokenizerWrapper tokenizer = AutoTokenizerWrapper::fromPretrained(kRepoId, hub());

  // One listing, then a HEAD and a GET for each of the set's files the repository has;
  // nothing else of the repository, not even a file of the same name in a subfolder.
  Strings expected{"GET " + listingPath(), "GET " + resolvePath("chat_template.jinja"), "GET " + resolvePath("config.json"),
                     "GET " + resolvePath("tokenizer.json"), "GET " + resolvePath("tokenizer_config.json"),
                     "HEAD " + resolvePath("chat_template.jinja"), "HEAD " + resolvePath("config.json"),
                     "HEAD " + resolvePath("tokenizer.json"), "HEAD " + resolvePath("tokenizer_config.json")};
  // Sorted the same way as requestsSorted so the two lists compare directly.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requestsSorted(), expected);
  EXPECT_TRUE(std::filesystem::exists(repoFolder() / "tokenizer.json"));
  EXPECT_FALSE(std::filesystem::exists(repoFolder() / "model.safetensors"));

  // config.json's model type names the class: the Llama tokenizer, with its template.
  EXPECT_NE(dynamic_cast<const LlamaPreTrainedTokenizer*>(tokenizer.impl.get()), nullptr);
  // Offline is forced, so this reads from the cache filled above. tokenizer_config.json named no
  // class, yet the loaded configuration reports LlamaTokenizer, taken from config.json's model
  // type, and the template from chat_template.jinja.
  LanguageModelConfigurationFromHub loaded(kRepoId, "main", hub(true));
  EXPECT_EQ((*loaded.tokenizerConfig())["tokenizerClass"].string(), "LlamaTokenizer");
  EXPECT_EQ((*loaded.tokenizerConfig())["chatTemplate"].string(), "{% for m in messages %}{{ m }}{% endfor %}");
  EXPECT_EQ(loaded.modelType(), "llama");

  TokenizerWrapper fromFolder = fromFolderCopy(llamaRepository());
  EXPECT_NE(dynamic_cast<const LlamaPreTrainedTokenizer*>(fromFolder.impl.get()), nullptr);
  // The texts include empty text, non-ASCII text and repeated spaces, each encoded with and
  // without the second argument and round-tripped through decode.
  for (const char* text : {"Hello world", "Hello world!", "é", "", " Hello  wor"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokenizer.encode(text), fromFolder.encode(text));
    EXPECT_EQ(tokenizer.encode(text, false), fromFolder.encode(text, false));
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(text), true), fromFolder.decode(fromFolder.encode(text), true));
  }
  // Pins the actual ids, so a change that alters both paths alike is still caught.
  EXPECT_EQ(tokenizer.encode("Hello world"), (Ids{1, 18, 22}));

  // Once cached, the next load asks only whether the files are current.
  server.clearLog();
  AutoTokenizerWrapper::fromPretrained(kRepoId, hub());
  // Five requests in all: the listing again and one HEAD per cached file, with no GET.
  EXPECT_EQ(server.requestCount(listingPath()), 1u);
  for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json", "chat_template.jinja"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(server.requests(resolvePath(name)).size(), 1u);
    EXPECT_EQ(server.requests(resolvePath(name))[0].method, "HEAD");
  }
  EXPECT_EQ(server.requestCount(), 5u);
}

TEST_F(HubPath, OfflineWorksFromTheCacheAndContactsNothing) {
  // Nothing cached yet: the hub client's own errors arrive unchanged.
  struct Row {
    std::optional<bool> offline;  // unset: decided by the network monitor
    bool makeEmptyFolder;
    const char* message;
  };
  // Offline forced, offline decided by a monitor that reports no connection, and offline with an
  // empty cache folder present.
  for (const Row& row : {Row{true, false, "Repository not available locally"},
                         Row{std::nullopt, false, "Repository not available locally"},
                         Row{true, true, "No files available locally for this repository"}}) {
    SCOPED_TRACE(row.message);
    if (row.makeEmptyFolder) std::filesystem::create_directories(repoFolder());
    // Rows with offline forced report a connection, so the forced flag alone decides; the unset
    // row reports none, so the monitor decides.
    PathReports::shared().report(row.offline.has_value());
    auto e = thrown<EnvironmentError>([&] { AutoTokenizerWrapper::fromPretrained(kRepoId, hub(row.offline)); });
    EXPECT_EQ(e.kind(), EnvironmentError::Kind::offlineModeError);
    EXPECT_EQ(e.message(), row.message);
    // Removed so the next row starts with nothing cached.
    std::filesystem::remove_all(repoFolder());
  }
  // No offline decision may reach the hub.
  EXPECT_EQ(server.requestCount(), 0u);

  // Fetched once online, then used with the connection reported lost, and with offline forced.
  PathReports::shared().report(true);
  serve(llamaRepository());
  const Ids online = AutoTokenizerWrapper::fromPretrained(kRepoId, hub()).encode("Hello world");
  server.clearLog();
  // With the connection reported lost, a client with offline unset must use the cache. With the
  // connection back, forcing offline must do the same.
  PathReports::shared().report(false);
  EXPECT_EQ(AutoTokenizerWrapper::fromPretrained(kRepoId, hub(std::nullopt)).encode("Hello world"), online);
  PathReports::shared().report(true);
  EXPECT_EQ(AutoTokenizerWrapper::fromPretrained(kRepoId, hub(true)).encode("Hello world"), online);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HubPath, TransferFailuresBecomeNetworkErrorsCarryingThePlatformError) {
  struct Row {
    const char* name;
    std::function<void(testsupport::HttpServer&)> script;  // breaks tokenizer.json's transfer
    platform::HttpError::Kind carried;
  };
  const std::vector<Row> rows = {
      {"the metadata request redirects to itself without end",
       [](testsupport::HttpServer& server) { server.redirect(resolvePath("tokenizer.json"), resolvePath("tokenizer.json")); },
       platform::HttpError::Kind::tooManyRedirects},
      {"every transfer of the body is cut off",
       [](testsupport::HttpServer& server) {
         // HEAD answers normally, but every GET sends only the first 10 bytes before cutting off,
         // so the failure comes from the body transfer.
         testsupport::ServedFile served{kLlamaData, std::nullopt, sha256Hex(kLlamaData), {{"X-Repo-Commit", kCommit}}};
         server.handle(resolvePath("tokenizer.json"), [served](const testsupport::RecordedRequest& r) {
           if (r.method == "HEAD") return testsupport::fileResponse(served, r);
           return testsupport::ServedResponse::cutOff(served.content, 10);
         });
       },
       platform::HttpError::Kind::connection},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty cache so that tokenizer.json has to be fetched.
    std::filesystem::remove_all(home.path() / "hub");
    serve(llamaRepository());
    row.script(server);
    LanguageModelConfigurationFromHub loaded(kRepoId, "main", hub());
    // Each way of reading the configuration, and the full tokenizer load, must surface the same
    // wrapped error.
    for (const std::function<void()>& read : std::vector<std::function<void()>>{
             [&] { loaded.configurations(); }, [&] { loaded.tokenizerConfig(); }, [&] { loaded.modelType(); },
             [&] { AutoTokenizerWrapper::fromPretrained(kRepoId, hub()); }}) {
      auto e = thrown<HubClientError>(read);
      EXPECT_EQ(e.kind(), HubClientError::Kind::networkError) << e.what();
      ASSERT_TRUE(e.cause());
      try {
        // The platform's HttpError travels as the cause, and the wrapper's message is its text
        // after the Network error prefix.
        std::rethrow_exception(e.cause());
      } catch (const platform::HttpError& carried) {
        EXPECT_EQ(carried.kind(), row.carried);
        EXPECT_EQ(std::string(e.what()), std::string("Network error: ") + carried.what());
      } catch (...) {
        ADD_FAILURE() << "the carried error is not the platform's";
      }
    }
  }
}

TEST_F(HubPath, OtherFailuresPassUnchanged) {
  auto withTokenizerJson = [](std::string content) {
    std::vector<RepoFile> files = {{"config.json", R"({"model_type": "llama"})"}, {"tokenizer.json", std::move(content)}};
    return files;
  };
  struct Row {
    const char* name;
    std::vector<RepoFile> files;
    std::optional<int> listingStatus;  // answers the listing with this status instead
    HubClientError::Kind kind;
    std::string message;
  };
  // A missing required file, a tokenizer.json that is valid JSON but not an object, and a 401 on
  // the listing. Each keeps the hub client's own kind and message.
  const std::vector<Row> rows = {
      {"no tokenizer.json", {{"config.json", "{}"}, {"tokenizer_config.json", "{}"}}, std::nullopt,
       HubClientError::Kind::configurationMissing, "Required configuration file missing: tokenizer.json"},
      {"tokenizer.json not an object", withTokenizerJson("[1]"), std::nullopt, HubClientError::Kind::parse,
       "Failed to parse server response."},
      {"listing unauthorized", {}, 401, HubClientError::Kind::authorizationRequired,
       "Authentication required. Please provide a valid Hugging Face token."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home.path() / "hub");
    serve(row.files);
    // Replaces the listing just served, so the files are never reached.
    if (row.listingStatus) server.respond(listingPath(), testsupport::ServedResponse::withStatus(*row.listingStatus));
    auto e = thrown<HubClientError>([&] { AutoTokenizerWrapper::fromPretrained(kRepoId, hub()); });
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(std::string(e.what()), row.message);
    // None of these is a transfer failure, so none carries a platform cause.
    EXPECT_FALSE(e.cause());
  }

  // A missing repository: whatever the hub client says, never a transfer failure.
  std::filesystem::remove_all(home.path() / "hub");
  // The listing now answers 404 on an empty cache.
  server.respond(listingPath(), testsupport::ServedResponse::withStatus(404));
  auto e = thrown<HubClientError>([&] { AutoTokenizerWrapper::fromPretrained(kRepoId, hub()); });
  EXPECT_NE(e.kind(), HubClientError::Kind::networkError) << e.what();

  // tokenizer.json alone: the data is there but no configuration.
  std::filesystem::remove_all(home.path() / "hub");
  // tokenizer.json alone is fetched, and the error comes from the tokenizer layer rather than the
  // hub client.
  serve({{"tokenizer.json", kByteLevelData}});
  auto missing = thrown<TokenizerError>([&] { AutoTokenizerWrapper::fromPretrained(kRepoId, hub()); });
  EXPECT_EQ(missing.kind(), TokenizerError::Kind::missingConfig);
}

TEST_F(HubPath, ClassNamedInTheRepositoryDecidesTheTokenizer) {
  struct Row {
    const char* tokenizerConfig;
    const char* modelConfig;  // nullptr: no config.json
    bool llama;
  };
  // A class name that is not a text gives way to the one made from the model type.
  for (const Row& row : {Row{R"({"tokenizer_class": "LlamaTokenizerFast"})", nullptr, true},
                         Row{R"({"tokenizer_class": "WhisperTokenizer"})", R"({"model_type": "llama"})", false},
                         Row{R"({"tokenizer_class": 7})", R"({"model_type": "llama"})", true},
                         Row{R"({"tokenizer_class": 7})", R"({"model_type": "whisper"})", false}}) {
    SCOPED_TRACE(row.tokenizerConfig);
    std::filesystem::remove_all(home.path() / "hub");
    std::vector<RepoFile> files = {{"tokenizer.json", kLlamaData}, {"tokenizer_config.json", row.tokenizerConfig}};
    if (row.modelConfig) files.push_back({"config.json", row.modelConfig});
    serve(files);
    TokenizerWrapper t = AutoTokenizerWrapper::fromPretrained(kRepoId, hub());
    EXPECT_EQ(dynamic_cast<const LlamaPreTrainedTokenizer*>(t.impl.get()) != nullptr, row.llama);
    // Whatever the class, the result is a PreTrainedTokenizer.
    EXPECT_NE(dynamic_cast<const PreTrainedTokenizer*>(t.impl.get()), nullptr);
  }
}

} // namespace
} // namespace keelward
