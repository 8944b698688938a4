// The hub client against baselines measured in the same run:
// - a snapshot of one 200 MB file over loopback against /usr/bin/curl -o from the same
//   server ("vs_curl": curl's time ÷ the snapshot's; 1.0 means as fast; "vs_curl_synced"
//   against curl whose file is also flushed to disk, as the transfer's is);
// - offline verification of a cached 1 GiB file against /usr/bin/sha256sum
//   ("vs_sha256sum", the same ratio);
// - a snapshot of a cached 1,000-file repository whose records are current against the
//   same 1,000 bare HEAD requests through HttpSession ("times_bare_heads": the
//   snapshot's time ÷ the HEADs' time; lower is better).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/HubApi.h"
#include "Platform/Core/Process.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/HttpSession.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "tests/Support/HttpServer.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBigSize = 200ull * 1000 * 1000;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kManyFiles = 1000;
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kBigRepo = "Quorvel/big";
const std::string kManyRepo = "Quorvel/many";

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Bench {
    testsupport::HttpServer server;
    fs::path folder;

    Bench() {
        folder = fs::temp_directory_path() / ("keelward-hub-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        platform::setLogSink(std::make_shared<platform::MemoryLogSink>());
        using nlohmann::json;
        server.respond("/api/models/" + kBigRepo + "/revision/main",
                       testsupport::ServedResponse::json(json{{"siblings", {{{"rfilename", "weights.bin"}}}}}.dump()));
        testsupport::ServedFile big;
        big.generatedSize = kBigSize;
        big.etag = "big-etag";
        big.headers = {{"X-Repo-Commit", kCommit}};
        server.serveFile("/" + kBigRepo + "/resolve/main/weights.bin", big);

        json siblings = json::array();
        for (int i = 0; i < kManyFiles; ++i) {
            const std::string name = "f" + std::to_string(i) + ".json";
            siblings.push_back({{"rfilename", name}});
            testsupport::ServedFile small;
            small.content = "{}";
            small.etag = "e" + std::to_string(i);
            small.headers = {{"X-Repo-Commit", kCommit}};
            server.serveFile("/" + kManyRepo + "/resolve/main/" + name, small);
        }
        // The listing as the hub labels it, with its charset. The loopback server
        // compresses bodies whose type is exactly "application/json" with Brotli at its
        // slowest setting, some 20 ms of the server's time for this listing, paid in
        // every snapshot and in none of the bare HEADs; no hub answers that slowly.
        auto listing = testsupport::ServedResponse::json(json{{"siblings", siblings}}.dump());
        listing.contentType = "application/json; charset=utf-8";
        server.respond("/api/models/" + kManyRepo + "/revision/main", listing);
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    keelward::HubApi api(bool offline) {
        keelward::HubApi api(folder / "hub", std::string(), server.baseUrl(), false, offline);
        return api;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

double curlSeconds = 0, curlSyncedSeconds = 0, sha256sumSeconds = 0, bareHeadSeconds = 0;

// curl -o; with `synced` its file is also flushed to disk before the clock stops, as the
// transfer does before the file is moved into the cache.
void curlBaseline(benchmark::State& state, bool synced, double& secondsPerRun) {
    Bench& b = bench();
    const fs::path out = b.folder / "curl.bin";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = platform::runProcess("/usr/bin/curl",
                                      {"-s", "-o", out.string(), b.server.url("/" + kBigRepo + "/resolve/main/weights.bin")});
        if (synced) {
            const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("cannot flush curl's file");
            if (fd >= 0) ::close(fd);
        }
        total += seconds(start);
        if (!r.succeeded()) state.SkipWithError("curl failed");
        fs::remove(out);
    }
    secondsPerRun = total / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = kBigSize / 1e6 / secondsPerRun;
}

void BM_CurlBaseline(benchmark::State& state) { curlBaseline(state, false, curlSeconds); }
BENCHMARK(BM_CurlBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
void BM_CurlBaselineSynced(benchmark::State& state) { curlBaseline(state, true, curlSyncedSeconds); }
BENCHMARK(BM_CurlBaselineSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SnapshotOneBigFile(benchmark::State& state) {
    Bench& b = bench();
    auto api = b.api(false);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.folder / "hub/models" / kBigRepo);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        api.snapshot({kBigRepo, keelward::RepoType::models}, "main");
        total += seconds(start);
    }
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = kBigSize / 1e6 / perRun;
    if (curlSeconds > 0) state.counters["vs_curl"] = curlSeconds / perRun;
    if (curlSyncedSeconds > 0) state.counters["vs_curl_synced"] = curlSyncedSeconds / perRun;
}
BENCHMARK(BM_SnapshotOneBigFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A cached 1 GiB file with a record whose etag is its SHA-256.
fs::path cachedGiB() {
    static fs::path file = [] {
        Bench& b = bench();
        const fs::path repo = b.folder / "hub/models/Quorvel/gib";
        const fs::path path = repo / "weights.bin";
        fs::create_directories(repo);
        {
            std::ofstream out(path, std::ios::binary);
            const std::string piece = testsupport::generatedBytes(0, 1 << 20);
            for (std::uint64_t i = 0; i < kGiB / piece.size(); ++i) out.write(piece.data(), piece.size());
        }
        keelward::HubApi::writeDownloadMetadata(kCommit, keelward::HubApi::computeFileHash(path),
                                                repo / ".cache/huggingface/download/weights.bin.metadata");
        return path;
    }();
    return file;
}

void BM_Sha256sumBaseline(benchmark::State& state) {
    const fs::path file = cachedGiB();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = platform::runProcess("/usr/bin/sha256sum", {file.string()});
        total += seconds(start);
        if (!r.succeeded()) state.SkipWithError("sha256sum failed");
    }
    sha256sumSeconds = total / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = kGiB / 1e6 / sha256sumSeconds;
}
BENCHMARK(BM_Sha256sumBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OfflineVerifyGiB(benchmark::State& state) {
    cachedGiB();
    auto api = bench().api(true);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        api.snapshot({"Quorvel/gib", keelward::RepoType::models}, "main");
        total += seconds(start);
    }
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = kGiB / 1e6 / perRun;
    if (sha256sumSeconds > 0) state.counters["vs_sha256sum"] = sha256sumSeconds / perRun;
}
BENCHMARK(BM_OfflineVerifyGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareHeads(benchmark::State& state) {
    Bench& b = bench();
    platform::HttpSession session;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kManyFiles; ++i) {
            platform::HttpRequest request;
            request.method = platform::HttpMethod::head;
            request.url = b.server.url("/" + kManyRepo + "/resolve/main/f" + std::to_string(i) + ".json");
            session.send(request);
        }
        total += seconds(start);
    }
    bareHeadSeconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareHeads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SnapshotCachedThousandFiles(benchmark::State& state) {
    Bench& b = bench();
    auto api = b.api(false);
    const keelward::Repo repo{kManyRepo, keelward::RepoType::models};
    api.snapshot(repo, "main");  // fills the cache and its records
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        api.snapshot(repo, "main");
        total += seconds(start);
    }
    const double perRun = total / static_cast<double>(state.iterations());
    if (bareHeadSeconds > 0) state.counters["times_bare_heads"] = perRun / bareHeadSeconds;
}
BENCHMARK(BM_SnapshotCachedThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
