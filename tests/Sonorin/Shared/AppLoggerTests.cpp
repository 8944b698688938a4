/*
 * Pins AppLogger output to a manual clock read in UTC and checks what it produces. The tests cover
 * console line layout, which levels are echoed to stderr, how levels map onto the system log, when
 * the subsystem is read, the fallback when stderr can't be written, and conversion of raw level
 * values. The fixture installs the clock before each test and restores global logger state
 * afterwards.
 */
#include "Sonorin/Shared/AppLogger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

#include "Platform/Core/Clock.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"
#include "tests/Support/TempHome.h"

namespace {

using sonorin::AppLogger;

// 2026-03-01 14:03:07.512 UTC on a manual clock, read in UTC.
class AppLoggerTest : public ::testing::Test {
protected:
    // TZ is set before tzset so that time-of-day formatting reads UTC; the clock is installed
    // process-wide.
    void SetUp() override {
        home.setEnv("TZ", "UTC");
        tzset();
        AppLogger::setClock(&clock);
    }
    // Undoes the global clock and the default subsystem so that changes such as
    // setDefaultSubsystem don't leak into later tests.
    void TearDown() override {
        AppLogger::setClock(nullptr);
        AppLogger::setDefaultSubsystem("com.tarnwick");
    }
    testsupport::TempHome home;
    platform::ManualClock clock{platform::WallTime(std::chrono::milliseconds(1772373787512LL))};
};

TEST_F(AppLoggerTest, ConsoleLineLayout) {
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::error, "ASR", "Model load failed"),
              "[14:03:07.512] [ERROR] [Sonorin.ASR] Model load failed");
    // 14:03:07.512 plus 19:02:00 is 09:05:07.512 the next day, and minus 4.508 s gives
    // 09:05:03.004. Only the time of day is shown.
    clock.advance(std::chrono::hours(19) + std::chrono::minutes(2) - std::chrono::milliseconds(4508));
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::fault, "VadManager", "x"),
              "[09:05:03.004] [FAULT] [Sonorin.VadManager] x");
    // The warning tag is WARN, and an empty message still leaves the space after the bracket.
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::warning, "C", ""), "[09:05:03.004] [WARN] [Sonorin.C] ");
}

TEST_F(AppLoggerTest, WarningsErrorsAndFaultsAreEchoedToStandardError) {
    auto log = sonorintest::freshLog();
    AppLogger logger("DownloadUtils");
    std::string echoed;
    {
        // Captures stderr only inside this block, so only the three echoed lines are collected.
        sonorintest::FdCapture err(STDERR_FILENO);
        logger.debug("d");
        logger.info("i");
        logger.notice("n");
        logger.warning("w");
        logger.error("e");
        logger.fault("f");
        echoed = err.text();
    }
    EXPECT_EQ(echoed,
              "[14:03:07.512] [WARN] [Sonorin.DownloadUtils] w\n"
              "[14:03:07.512] [ERROR] [Sonorin.DownloadUtils] e\n"
              "[14:03:07.512] [FAULT] [Sonorin.DownloadUtils] f\n");

    // Everything reaches the system log, warnings as errors.
    const auto entries = log->entries();
    // All six calls reach the system log, with warning logged at error level.
    ASSERT_EQ(entries.size(), 6u);
    const platform::LogLevel expected[] = {platform::LogLevel::debug, platform::LogLevel::info,
                                           platform::LogLevel::notice, platform::LogLevel::error,
                                           platform::LogLevel::error, platform::LogLevel::fault};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(entries[i].level, expected[i]) << i;
        EXPECT_EQ(entries[i].subsystem, "com.tarnwick");
        EXPECT_EQ(entries[i].category, "DownloadUtils");
    }
}

TEST_F(AppLoggerTest, SubsystemIsReadWhenTheLoggerIsBuilt) {
    // The default subsystem is copied at construction: "before" keeps the old one, "after" takes
    // the new one, and an explicit subsystem overrides it.
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("com.example.app");
    AppLogger after("B");
    AppLogger tts("com.sonorin.tts", "G2PModel");
    EXPECT_EQ(before.subsystem(), "com.tarnwick");
    EXPECT_EQ(after.subsystem(), "com.example.app");
    EXPECT_EQ(tts.subsystem(), "com.sonorin.tts");
    EXPECT_EQ(tts.category(), "G2PModel");
}

TEST_F(AppLoggerTest, AFailingStandardErrorIsReportedOnStandardOutput) {
    AppLogger logger("X");
    std::string out;
    {
        sonorintest::FdCapture stdoutCapture(STDOUT_FILENO);
        // stderr is closed so the echo fails, then restored with dup2; the failure notice goes to
        // stdout instead.
        const int saved = dup(STDERR_FILENO);
        close(STDERR_FILENO);
        logger.error("lost");
        dup2(saved, STDERR_FILENO);
        close(saved);
        out = stdoutCapture.text();
    }
    // rfind at position 0 equal to 0 checks that the output starts with the prefix.
    EXPECT_EQ(out.rfind("Failed to write to stderr: ", 0), 0u) << out;
}

TEST(AppLoggerLevelTest, RawValues) {
    // Raw values run up to fault at 5, so 6 and −1 map to nullopt.
    EXPECT_EQ(sonorin::toRaw(AppLogger::Level::warning), 3);
    EXPECT_EQ(sonorin::appLoggerLevelFromRaw(5), AppLogger::Level::fault);
    EXPECT_EQ(sonorin::appLoggerLevelFromRaw(6), std::nullopt);
    EXPECT_EQ(sonorin::appLoggerLevelFromRaw(-1), std::nullopt);
    EXPECT_EQ(sonorin::levelTag(AppLogger::Level::notice), "NOTICE");
}

}  // namespace
