// A 200 MB model file downloaded from a loopback hub through DownloadUtils, against
// /usr/bin/curl -o fetching the same address from the same server in the same run.
// "MB_per_s" is throughput; "vs_curl" the hub download's throughput divided by curl's
// (reported once curl has been measured); "vs_curl_synced" the same against curl whose
// file is also flushed to disk, as every file the hub download moves into the cache is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "Platform/Core/Process.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/ModelRegistry.h"
#include "tests/Support/HttpServer.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kSize = 200ull * 1000 * 1000;
const std::string kRemote = "Tarnwick/diar-streaming-sortformer-coreml";

struct Hub {
    testsupport::HttpServer server;
    fs::path folder;

    Hub() {
        folder = fs::temp_directory_path() / ("sonorin-hub-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        using nlohmann::json;
        server.respond("/api/models/" + kRemote + "/tree/main",
                       testsupport::ServedResponse::json(
                           json::array({{{"type", "directory"}, {"path", "Big.mlmodelc"}}}).dump()));
        server.respond("/api/models/" + kRemote + "/tree/main/Big.mlmodelc",
                       testsupport::ServedResponse::json(
                           json::array({{{"type", "file"}, {"path", "Big.mlmodelc/weights.bin"}, {"size", kSize}}})
                               .dump()));
        testsupport::ServedResponse big;
        big.generated = testsupport::GeneratedBody{0, kSize};
        server.respond("/" + kRemote + "/resolve/main/Big.mlmodelc/weights.bin", big);
        sonorin::ModelRegistry::setBaseURL(server.baseUrl());
        // The toolkit's log lines stay in memory, out of the user's state folder.
        platform::setLogSink(std::make_shared<platform::MemoryLogSink>());
    }
    ~Hub() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::string fileUrl() const { return server.url("/" + kRemote + "/resolve/main/Big.mlmodelc/weights.bin"); }
};

Hub& hub() {
    static Hub h;
    return h;
}

double curlSecondsPerDownload = 0;
double curlSyncedSecondsPerDownload = 0;

// curl -o; with `synced`, the file is also flushed to disk before the clock stops, as
// the hub download does before it renames a file into the cache.
void curlBaseline(benchmark::State& state, bool synced, double& secondsPerDownload) {
    Hub& h = hub();
    const fs::path out = h.folder / "curl.bin";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = platform::runProcess("/usr/bin/curl", {"-s", "-o", out.string(), h.fileUrl()});
        if (synced) {
            const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("cannot flush curl's file");
            if (fd >= 0) ::close(fd);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.succeeded()) state.SkipWithError("curl failed");
        fs::remove(out);
    }
    secondsPerDownload = total / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_CurlBaseline(benchmark::State& state) { curlBaseline(state, false, curlSecondsPerDownload); }
BENCHMARK(BM_CurlBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlBaselineSynced(benchmark::State& state) { curlBaseline(state, true, curlSyncedSecondsPerDownload); }
BENCHMARK(BM_CurlBaselineSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_HubDownloadRepo(benchmark::State& state) {
    Hub& h = hub();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sonorin::DownloadUtils::clearModelCache(sonorin::Repo::sortformer, h.folder);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        sonorin::DownloadUtils::downloadRepo(sonorin::Repo::sortformer, h.folder, std::string("Big.mlmodelc"), {},
                                             [](const sonorin::DownloadUtils::DownloadProgress&) {});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double seconds = total / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(kSize) / 1e6 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    if (curlSecondsPerDownload > 0) state.counters["vs_curl"] = curlSecondsPerDownload / seconds;
    if (curlSyncedSecondsPerDownload > 0) state.counters["vs_curl_synced"] = curlSyncedSecondsPerDownload / seconds;
}
BENCHMARK(BM_HubDownloadRepo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
