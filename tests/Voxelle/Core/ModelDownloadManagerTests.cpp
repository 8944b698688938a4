/*
 * Tests the model download manager's preparation flow against an engine whose progress and outcome
 * each test drives by hand. The tests run on a manual clock and a test main queue that the fixture
 * drains after each step. A test starts a preparation with a required size, the free space, an
 * optional folder to watch and an optional expected transfer size. It then checks the published
 * phase, the speed text and the lines logged under "model-download". The static helpers for folder
 * size, free space and byte formatting are checked without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Core/Channel.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Voxelle/Core/ModelDownloadManager.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Core/CaptureTestSupport.h"

using namespace voxelle;
using namespace std::chrono_literals;
using Phase = ModelDownloadManager::Phase;
namespace fs = std::filesystem;

namespace {

// An engine whose preparation the test drives: progress values when it likes, then
// success or failure.
class DrivenEngine final : public TranscriptionEngine {
public:
    std::string_view displayName() const override { return "Driven"; }
    // Reports the `ready` flag, which only a successful prepare or a test sets; when it is true
    // the manager never calls prepare, as the first test shows.
    platform::Task<bool> isReady() override { co_return ready; }
    platform::Task<void> prepare(Progress p) override {
        {
            // The callback is stored under the same mutex that report uses, so a report from the
            // test never reads it while a new preparation replaces it.
            std::lock_guard lock(mutex);
            progress = p;
            ++prepares;
        }
        // Suspends until the test calls succeed or fail; a closed channel yields no value, which
        // is treated like a failure so a still pending preparation can end in TearDown.
        auto outcome = co_await outcomes.next();
        if (!outcome || !*outcome) throw TranscriptionError::engineNotReady();
        ready = true;
        p(1.0);
    }
    platform::Task<std::string> transcribe(std::vector<float>) override { co_return std::string(); }
    platform::Task<void> warmUp() override { co_return; }

    // Calls the callback stored by the most recent prepare; in the failure test that callback
    // belongs to a preparation that has already ended.
    void report(double f) {
        std::lock_guard lock(mutex);
        progress(f);
    }
    void succeed() { outcomes.send(true); }
    void fail() { outcomes.send(false); }

    bool ready = false;
    int prepares = 0;
    std::mutex mutex;
    Progress progress;
    platform::Channel<bool> outcomes;
};

class ModelDownloadManagerTest : public ::testing::Test {
protected:
    // Closing the channel wakes any preparation still waiting on an outcome so it throws and
    // finishes; draining runs that ending before the manager it reports to is destroyed.
    void TearDown() override {
        engine->outcomes.close();
        queue.drain();
        manager.reset();
    }

    // Draining right after creating the run lets the preparation go until it waits on the engine,
    // so the start line and first phase can be checked at once; a preparation with no engine work
    // is already done here.
    capturetest::Started<void> start(std::int64_t required, std::optional<std::int64_t> available,
                                     std::optional<fs::path> folder, std::optional<std::int64_t> expected) {
        capturetest::Started<void> run(queue, manager->prepare(engine, required, available, folder, expected));
        queue.drain();
        return run;
    }

    // Timers made due by the clock only run when the queue is drained, so the two steps go
    // together.
    void advance(platform::Duration d) {
        clock.advance(d);
        queue.drain();
    }

    std::vector<std::string> lines() const { return log.messages("model-download"); }

    // Writes a file of `count` 'x' characters into the watched folder, growing the size that a
    // watched preparation polls.
    void addBytes(const std::string& name, std::size_t count) { testsupport::writeFile(folder / name, std::string(count, 'x')); }

    testsupport::TempHome home;
    capturetest::LogCapture log;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    std::shared_ptr<DrivenEngine> engine = std::make_shared<DrivenEngine>();
    std::unique_ptr<ModelDownloadManager> manager = std::make_unique<ModelDownloadManager>(queue, clock);
    fs::path folder = home.path() / "models";
};

}  // namespace

TEST_F(ModelDownloadManagerTest, AReadyEngineIsReadyWithoutASpaceCheckOrAStartLine) {
    engine->ready = true;
    // Only 0 bytes are available, yet the ready engine skips the free-space check and the start
    // line.
    auto run = start(3'000'000'000, 0, std::nullopt, std::nullopt);
    EXPECT_TRUE(run.done());
    EXPECT_EQ(manager->phase(), Phase::ready());
    EXPECT_EQ(lines(), std::vector<std::string>{"model already present \u2014 no download needed"});
    EXPECT_EQ(engine->prepares, 0);
}

TEST_F(ModelDownloadManagerTest, TooLittleSpaceRefusesWithTheRequiredAmount) {
    // One byte short: 2,999,999,999 available against 3,000,000,000 required refuses before
    // prepare and logs a single error line.
    auto run = start(3'000'000'000, 2'999'999'999, std::nullopt, std::nullopt);
    EXPECT_TRUE(run.done());
    EXPECT_EQ(manager->phase(), Phase::insufficientSpace(3'000'000'000));
    EXPECT_EQ(engine->prepares, 0);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    EXPECT_EQ(entries[0].message, "model download refused: needs 3000000000 bytes, 2999999999 available");
}

TEST_F(ModelDownloadManagerTest, ExactlyEnoughSpaceStartsAndEngineProgressOnlyRises) {
    // Available equal to required is enough; with no expected size the start line reports the
    // required 1000 as the transfer, and with no folder it says <no directory>.
    auto run = start(1000, 1000, std::nullopt, std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{"model download starting \u2014 required 1000 bytes, available 1000, "
                                                "expected transfer 1000, watching <no directory>"});
    EXPECT_EQ(manager->phase(), Phase::downloading(0));
    // The phase keeps the highest fraction reported so far: 0.4 then 0.2 leaves 0.4.
    engine->report(0.4);
    engine->report(0.2);  // never goes back
    queue.drain();
    EXPECT_EQ(manager->phase(), Phase::downloading(0.4));
    engine->succeed();
    queue.drain();
    EXPECT_TRUE(run.done());
    EXPECT_EQ(manager->phase(), Phase::ready());
    // Without a watched folder the size on disk reads as 0 bytes and no speed is known.
    EXPECT_EQ(lines().back(), "model download finished \u2014 0 bytes on disk");
    EXPECT_EQ(manager->speedDescription(), std::nullopt);
    advance(60s);  // nothing is polled without a folder
    EXPECT_EQ(manager->phase(), Phase::ready());
}

TEST_F(ModelDownloadManagerTest, AWatchedFolderGivesSpeedEstimateAndAStallAfterTwentySeconds) {
    addBytes("part-1", 100);  // left by an earlier attempt
    std::vector<Phase> phases;
    auto sub = manager->phaseChanged().connect([&](const Phase& p) { phases.push_back(p); });
    // 100 bytes are already on disk out of an expected 1000; the required and available sizes play
    // no part in the fraction.
    auto run = start(3000, 5000, folder, 1000);

    advance(500ms);  // no growth yet: the estimate counts what is there
    // The first poll at 500 ms finds 100 of 1000 bytes, fraction 0.1, and with no growth measured
    // there is no speed.
    EXPECT_EQ(manager->phase(), Phase::downloading(0.1));
    EXPECT_EQ(manager->speedDescription(), std::nullopt);

    addBytes("part-2", 400);
    advance(500ms);  // 400 new bytes in the 1 s since watching began
    EXPECT_EQ(manager->phase(), Phase::downloading(0.5));
    // 500 of 1000 bytes gives 0.5, and 400 bytes gained over the 1 s since watching began gives
    // 400 bytes/s.
    EXPECT_EQ(manager->speedDescription(), "400 bytes/s");

    for (int i = 0; i < 39; ++i) advance(500ms);  // 19.5 s without growth
    advance(400ms);                               // 19.9 s: the poll at 20 s has not come yet
    // Growth was last seen at t = 1 s; 39 polls bring the clock to 20.5 s and 400 ms more to 20.9
    // s, 19.9 s without growth, so nothing changes yet.
    EXPECT_EQ(manager->phase(), Phase::downloading(0.5));
    EXPECT_EQ(manager->speedDescription(), "400 bytes/s");
    advance(100ms);
    // The poll at t = 21 s sees 20 s without growth, keeps the last fraction in a stalled phase
    // and drops the speed.
    EXPECT_EQ(manager->phase(), Phase::stalled(0.5));
    EXPECT_EQ(manager->speedDescription(), std::nullopt);

    engine->report(0.9);  // a stall is kept until the preparation ends
    queue.drain();
    // Once stalled, the phase takes neither the engine's 0.9 nor the new bytes on disk.
    EXPECT_EQ(manager->phase(), Phase::stalled(0.5));
    addBytes("part-3", 100);
    advance(500ms);
    EXPECT_EQ(manager->phase(), Phase::stalled(0.5));

    engine->succeed();
    queue.drain();
    EXPECT_TRUE(run.done());
    EXPECT_EQ(manager->phase(), Phase::ready());
    // Progress lines appear only at 10% and 50%, not at every poll, and the finished line counts
    // 100 + 400 + 100 = 600 bytes.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "model download starting \u2014 required 3000 bytes, available 5000, expected transfer 1000, "
                           "watching " + folder.string(),
                           "model download 10% \u2014 100 bytes on disk, no speed yet",
                           "model download 50% \u2014 500 bytes on disk, 400 bytes/s",
                           "model download stalled at 50% \u2014 500 bytes on disk",
                           "model download finished \u2014 600 bytes on disk",
                       }));
    EXPECT_EQ(clock.pendingTimers(), 0u);  // the polling ended with the preparation
}

TEST_F(ModelDownloadManagerTest, TheFileEstimateAloneNeverPassesNinetyNinePercent) {
    // 5000 bytes against an expected 1000 would be 5.0; the file estimate is capped at 0.99, while
    // the engine's own 1.0 is taken in full.
    addBytes("huge", 5000);
    auto run = start(3000, 5000, folder, 1000);
    advance(500ms);
    EXPECT_EQ(manager->phase(), Phase::downloading(0.99));
    engine->report(1.0);
    queue.drain();
    EXPECT_EQ(manager->phase(), Phase::downloading(1.0));
    engine->succeed();
    queue.drain();
}

TEST_F(ModelDownloadManagerTest, ExpectedBytesOfZeroLeaveTheFractionToTheEngine) {
    addBytes("part", 700);
    // With an expected size of 0 the 700 bytes on disk give no fraction, so only the engine's 0.3
    // moves the phase.
    auto run = start(3000, 5000, folder, 0);
    advance(500ms);
    EXPECT_EQ(manager->phase(), Phase::downloading(0));
    engine->report(0.3);
    queue.drain();
    EXPECT_EQ(manager->phase(), Phase::downloading(0.3));
    engine->succeed();
    queue.drain();
}

TEST_F(ModelDownloadManagerTest, AFailedPreparationIsPublishedWithItsSentence) {
    // No free-space figure is given and the preparation still reaches the engine, so an unknown
    // amount is not refused.
    auto run = start(1000, std::nullopt, folder, std::nullopt);
    engine->fail();
    queue.drain();
    EXPECT_TRUE(run.done());
    EXPECT_FALSE(run.error());  // the manager itself never throws
    EXPECT_EQ(manager->phase(), Phase::failed("The speech model isn't loaded yet."));
    auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, platform::LogLevel::error);
    // The log line holds the error's type name, its code and its sentence, while the phase holds
    // only the sentence.
    EXPECT_EQ(entries.back().message, "model download failed \u2014 voxelle::TranscriptionError 1: The speech model isn't loaded yet.");
    // A late engine value finds the preparation over.
    engine->report(0.5);
    queue.drain();
    EXPECT_EQ(manager->phase(), Phase::failed("The speech model isn't loaded yet."));

    // A new preparation starts again from the beginning.
    auto again = start(1000, 1000, std::nullopt, std::nullopt);
    // A second preparation starts again at fraction 0, and since the engine is still not ready,
    // prepare runs again.
    EXPECT_EQ(manager->phase(), Phase::downloading(0));
    engine->succeed();
    queue.drain();
    EXPECT_EQ(manager->phase(), Phase::ready());
}

TEST(ModelDownloadManagerSizes, DirectoryBytesSkipHiddenItems) {
    testsupport::TempHome home;
    const fs::path root = home.path() / "m";
    testsupport::writeFile(root / "a.bin", std::string(10, 'a'));
    testsupport::writeFile(root / "sub" / "b.bin", std::string(20, 'b'));
    testsupport::writeFile(root / ".hidden", std::string(1000, 'h'));
    testsupport::writeFile(root / ".cache" / "c.bin", std::string(1000, 'c'));
    testsupport::writeFile(root / "sub" / ".d" / "e.bin", std::string(1000, 'e'));
    // Only a.bin and sub/b.bin count, 10 + 20 = 30 bytes; hidden files and everything under hidden
    // directories at any depth are skipped.
    EXPECT_EQ(ModelDownloadManager::directoryBytes(root), 30);
    // A folder that does not exist counts as 0 bytes.
    EXPECT_EQ(ModelDownloadManager::directoryBytes(root / "missing"), 0);
}

TEST(ModelDownloadManagerSizes, AvailableBytesAreMeasuredOrTheLargestValue) {
    testsupport::TempHome home;  // its Application Support folder does not exist yet
    const auto free = ModelDownloadManager::availableBytes();
    // The result is positive whether the free space is measured or the largest value stands in for
    // it.
    EXPECT_GT(free, 0);
}

TEST(ModelDownloadManagerSizes, ByteCountsReadAsFileSizes) {
    // Units step by 1000, 1 byte takes the singular, and 999,999 reads as 1 MB rather than 1000
    // KB; the decimals shown differ by unit, as 12 KB, 1.5 MB and 2.35 GB show.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},       {1, "1 byte"},        {999, "999 bytes"},          {1000, "1 KB"},
        {12'345, "12 KB"},    {999'999, "1 MB"},    {1'500'000, "1.5 MB"},       {800'000'000, "800 MB"},
        {2'345'678'901, "2.35 GB"}, {3'000'000'000, "3 GB"},
    };
    // Streaming the byte count names the failing case.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(ModelDownloadManager::formatByteCount(bytes), text) << bytes;
}
