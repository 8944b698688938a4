#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/TestMain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempHome;
using testsupport::writeFile;

// 2026-05-28T20:26:40Z
const WallTime kT0 = WallTime(std::chrono::seconds(1'780'000'000));

LogEntry entry(std::string subsystem, LogLevel level, std::string message, int index = 0) {
    return LogEntry{std::move(subsystem), "Test", level, kT0 + std::chrono::milliseconds(index), std::move(message)};
}

std::vector<std::string> messagesOf(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.message);
    return out;
}

// One line as the sink writes it.
std::string encodedLine(const std::string& message) {
    return R"({"time":"2026-05-28T20:26:40.000Z","subsystem":"com.example.notes","category":"C","level":"notice","message":")" +
           message + "\"}\n";
}

std::vector<std::string> lines(const fs::path& file) {
    std::istringstream in(readFile(file));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(LogLevelTest, RawValuesRoundTripAndUnknownIsRejected) {
    const std::pair<LogLevel, std::string_view> table[] = {{LogLevel::debug, "debug"},
                                                           {LogLevel::info, "info"},
                                                           {LogLevel::notice, "notice"},
                                                           {LogLevel::error, "error"},
                                                           {LogLevel::fault, "fault"}};
    for (auto& [level, raw] : table) {
        EXPECT_EQ(toRaw(level), raw);
        EXPECT_EQ(logLevelFromRaw(raw), level);
    }
    EXPECT_EQ(logLevelFromRaw("Notice"), std::nullopt);
    EXPECT_EQ(logLevelFromRaw("default"), std::nullopt);
}

TEST(MemoryLogSinkTest, ReadsNewestFirstBySubsystemAndMinimumLevel) {
    MemoryLogSink sink;
    sink.write(entry("com.voxelle.mac", LogLevel::notice, "a"));
    sink.write(entry("com.voxelle.mac", LogLevel::info, "b"));
    sink.write(entry("com.tarnwick", LogLevel::fault, "c"));
    sink.write(entry("com.voxelle.mac", LogLevel::fault, "d"));
    sink.write(entry("com.voxelle.mac", LogLevel::error, "e"));
    EXPECT_EQ(messagesOf(sink.read("com.voxelle.mac", LogLevel::notice, 200)),
              (std::vector<std::string>{"e", "d", "a"}));
    EXPECT_EQ(messagesOf(sink.read("com.voxelle.mac", LogLevel::notice, 2)), (std::vector<std::string>{"e", "d"}));
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(FileLogSinkTest, WritesOneJsonLinePerEntryWithMillisecondUtcTime) {
    TempHome home;
    FileLogSink sink(home.path() / "logs");
    LogEntry e{"com.voxelle.mac", "AudioRecorder", LogLevel::error, kT0 + std::chrono::milliseconds(7),
               "tap \"failed\"\nline two"};
    sink.write(e);
    auto written = lines(home.path() / "logs" / "log.jsonl");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0],
              R"({"time":"2026-05-28T20:26:40.007Z","subsystem":"com.voxelle.mac","category":"AudioRecorder",)"
              R"("level":"error","message":"tap \"failed\"\nline two"})");

    // A new sink over the same folder (the next launch) reads it back whole.
    FileLogSink again(home.path() / "logs");
    auto read = again.read("com.voxelle.mac", LogLevel::debug, 10);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].category, "AudioRecorder");
    EXPECT_EQ(read[0].level, LogLevel::error);
    EXPECT_EQ(read[0].time, e.time);
    EXPECT_EQ(read[0].message, e.message);
}

TEST(FileLogSinkTest, InvalidUtf8InAMessageIsReplacedNotFatal) {
    TempHome home;
    FileLogSink sink(home.path() / "logs");
    sink.write(entry("com.voxelle.mac", LogLevel::notice, "bad \xFF byte"));
    auto read = sink.read("com.voxelle.mac", LogLevel::debug, 10);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].message, "bad \xEF\xBF\xBD byte");
}

TEST(FileLogSinkTest, RotationBoundsTheSizeAndKeepsTheNewestEntries) {
    TempHome home;
    const fs::path folder = home.path() / "logs";
    const std::size_t maxBytes = 400, maxFiles = 3;
    FileLogSink sink(folder, maxBytes, maxFiles);
    for (int i = 0; i < 100; ++i) sink.write(entry("com.voxelle.mac", LogLevel::notice, "m" + std::to_string(i), i));

    std::set<std::string> names;
    for (auto& f : fs::directory_iterator(folder)) {
        names.insert(f.path().filename().string());
        EXPECT_LE(fs::file_size(f.path()), maxBytes) << f.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{"log.jsonl", "log.1.jsonl", "log.2.jsonl"}));

    // Newest first, without gaps, across the three files; the oldest were dropped.
    auto read = messagesOf(sink.read("com.voxelle.mac", LogLevel::debug, 1000));
    ASSERT_GT(read.size(), 6u);
    ASSERT_LT(read.size(), 100u);
    for (std::size_t k = 0; k < read.size(); ++k) EXPECT_EQ(read[k], "m" + std::to_string(99 - k));
}

// The log tells what the user did: under the usual umask its folders are 0700 and its
// files 0600, and files an earlier version left open to others are closed to them.
TEST(FileLogSinkTest, TheLogIsTheOwnersAlone) {
    TempHome home;
    const mode_t savedMask = ::umask(022);
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const fs::path app = home.stateHome() / "app";
    {
        FileLogSink sink(app / "logs", 400, 3);
        for (int i = 0; i < 20; ++i) sink.write(entry("com.voxelle.mac", LogLevel::notice, "m" + std::to_string(i), i));
    }
    EXPECT_EQ(modeOf(app), 0700u);
    EXPECT_EQ(modeOf(app / "logs"), 0700u);
    for (const char* name : {"log.jsonl", "log.1.jsonl", "log.2.jsonl"}) EXPECT_EQ(modeOf(app / "logs" / name), 0600u) << name;

    for (const char* name : {"log.jsonl", "log.1.jsonl", "log.2.jsonl"}) ::chmod((app / "logs" / name).c_str(), 0644);
    ::chmod((app / "logs").c_str(), 0755);
    {
        FileLogSink sink(app / "logs", 4000, 3);
        sink.write(entry("com.voxelle.mac", LogLevel::notice, "again"));
    }
    EXPECT_EQ(modeOf(app / "logs"), 0700u);
    for (const char* name : {"log.jsonl", "log.1.jsonl", "log.2.jsonl"}) EXPECT_EQ(modeOf(app / "logs" / name), 0600u) << name;
    ::umask(savedMask);
}

TEST(FileLogSinkTest, ReadFiltersBySubsystemAndLevelAcrossRotatedFilesWithLimit) {
    TempHome home;
    FileLogSink sink(home.path() / "logs", 300, 4);
    const LogLevel levels[] = {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error, LogLevel::fault};
    for (int i = 0; i < 20; ++i) {
        sink.write(entry(i % 4 == 3 ? "com.tarnwick" : "com.voxelle.mac", levels[i % 5], "m" + std::to_string(i), i));
    }
    ASSERT_TRUE(fs::exists(home.path() / "logs" / "log.2.jsonl"));
    // Kept: notice, error, fault of com.voxelle.mac (i % 5 >= 2 and i % 4 != 3).
    std::vector<std::string> expected;
    for (int i = 19; i >= 0; --i)
        if (i % 5 >= 2 && i % 4 != 3) expected.push_back("m" + std::to_string(i));
    auto all = messagesOf(sink.read("com.voxelle.mac", LogLevel::notice, 200));
    // Rotation may have dropped the oldest; what is left is the newest part of `expected`.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<long>(all.size())));
    EXPECT_EQ(messagesOf(sink.read("com.voxelle.mac", LogLevel::notice, 3)),
              std::vector<std::string>(expected.begin(), expected.begin() + 3));
    for (auto& e : sink.read("com.voxelle.mac", LogLevel::error, 200)) EXPECT_GE(e.level, LogLevel::error);
    EXPECT_TRUE(sink.read("com.other", LogLevel::debug, 200).empty());
}

TEST(FileLogSinkTest, MalformedLinesAreSkippedOnRead) {
    TempHome home;
    const fs::path folder = home.path() / "logs";
    auto good = [](const std::string& time, const std::string& level, const std::string& message) {
        return R"({"time":")" + time + R"(","subsystem":"com.voxelle.mac","category":"C","level":")" + level +
               R"(","message":")" + message + "\"}\n";
    };
    writeFile(folder / "log.1.jsonl", good("2026-05-28T20:26:40.000Z", "notice", "older") + "garbage\n");
    writeFile(folder / "log.jsonl",
              good("2026-05-28T20:26:41.000Z", "notice", "one") + "\n" + "{\"time\":\"2026\n" +
                  good("2026-05-28T20:26:42.000Z", "loud", "bad level") +
                  good("28/05/2026 20:26", "notice", "bad time") +
                  R"({"time":"2026-05-28T20:26:43.000Z","subsystem":"com.voxelle.mac","level":"notice","message":"no category"})" +
                  "\n[1,2]\n" + good("2026-05-28T20:26:44.000Z", "fault", "two"));
    FileLogSink sink(folder);
    EXPECT_EQ(messagesOf(sink.read("com.voxelle.mac", LogLevel::debug, 100)),
              (std::vector<std::string>{"two", "one", "older"}));
}

// A line that nests or numbers far more than an entry (a damaged or foreign file) is
// skipped without being parsed into a tree of its own: a megabyte of "[" once cost some
// hundred times its bytes.
TEST(FileLogSinkTest, LinesThatNestOrNumberFarMoreThanAnEntryAreSkippedWithoutTheirTree) {
    TempHome home;
    const fs::path folder = home.path() / "logs";
    const std::string entry =
        R"({"time":"2026-05-28T20:26:41.000Z","subsystem":"com.voxelle.mac","category":"C","level":"notice","message":"kept"})";
    const std::string text = testsupport::nestedBrackets(1 << 20) + "\n" + testsupport::manyItems(1 << 18, "0") + "\n" + entry + "\n";
    writeFile(folder / "log.jsonl", text);
    FileLogSink sink(folder);
    testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
    EXPECT_EQ(messagesOf(sink.read("com.voxelle.mac", LogLevel::debug, 100)), std::vector<std::string>{"kept"});
    EXPECT_LT(watch.peakGrowth(), 2 * text.size() + (std::size_t{1} << 20));
}

TEST(FileLogSinkTest, ALineCutShortByACrashDoesNotSwallowTheNextEntry) {
    TempHome home;
    const fs::path folder = home.path() / "logs";
    writeFile(folder / "log.jsonl", R"({"time":"2026-05-28T20:26:40.000Z","subsystem":"com.voxe)");
    FileLogSink sink(folder);
    sink.write(entry("com.voxelle.mac", LogLevel::notice, "after crash"));
    EXPECT_EQ(messagesOf(sink.read("com.voxelle.mac", LogLevel::debug, 10)),
              (std::vector<std::string>{"after crash"}));
}

TEST(FileLogSinkTest, ConcurrentWritersNeverInterleaveLines) {
    TempHome home;
    FileLogSink sink(home.path() / "logs", 1 << 20, 2);
    const int threads = 4, perThread = 200;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    sink.write(entry("com.voxelle.mac", LogLevel::notice, std::to_string(t) + ":" + std::to_string(i)));
            });
    }
    auto read = sink.read("com.voxelle.mac", LogLevel::debug, 10'000);
    EXPECT_EQ(read.size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_EQ(lines(home.path() / "logs" / "log.jsonl").size(), static_cast<std::size_t>(threads * perThread));
}

// Sends what the process writes to stderr into a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Puts stderr back and returns what was written meanwhile.
    std::string finish() {
        restore();
        return readFile(file_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// While the log folder cannot be written, the failure is said once and the error and
// fault entries (those that say data is being lost) still reach stderr; lesser ones are
// dropped. Once the folder can be written again, entries go to the file.
TEST(FileLogSinkTest, ErrorsAndFaultsGoToStderrWhileTheFolderCannotBeWritten) {
    TempHome home;
    const fs::path folder = home.path() / "logs";
    writeFile(folder, "a file where the log folder belongs");
    FileLogSink sink(folder);
    StderrCapture capture(home.path() / "stderr.txt");
    sink.write(entry("com.example.notes", LogLevel::notice, "opened"));
    sink.write(LogEntry{"com.example.notes", "Autosave", LogLevel::error, kT0, "draft not saved: disk full"});
    sink.write(entry("com.example.notes", LogLevel::debug, "details"));
    sink.write(LogEntry{"com.example.notes", "Store", LogLevel::fault, kT0, "store lost"});
    EXPECT_EQ(capture.finish(), "log: cannot write to " + (folder / "log.jsonl").string() + ": " + folder.string() +
                                    " is a file where a folder should be\n" +
                                    "error com.example.notes Autosave: draft not saved: disk full\n"
                                    "fault com.example.notes Store: store lost\n");

    fs::remove(folder);
    sink.write(entry("com.example.notes", LogLevel::notice, "back"));
    EXPECT_EQ(messagesOf(sink.read("com.example.notes", LogLevel::debug, 10)), (std::vector<std::string>{"back"}));
}

// A log folder that cannot be made, or written, is said as what is in the way: which
// path, and why.
TEST(FileLogSinkTest, WhyTheLogFolderCannotBeHadIsSaidInPlainWords) {
    TempHome home;
    const fs::path readOnly = home.path() / "read-only";
    struct Case {
        const char* name;
        fs::path folder;
        std::function<void()> spoil;
        std::string reason;
        // Run without the power to override file modes (as root would).
        bool modesBind = false;
    };
    const Case cases[] = {
        {"a file in its place", home.path() / "logs", [&] { writeFile(home.path() / "logs", "a file"); },
         (home.path() / "logs").string() + " is a file where a folder should be"},
        {"a file in place of a folder above it", home.path() / "state" / "voxelle" / "logs",
         [&] { writeFile(home.path() / "state", "a file"); },
         (home.path() / "state").string() + " is a file where a folder should be"},
        {"a FIFO in its place", home.path() / "logs", [&] { testsupport::makeFifo(home.path() / "logs"); },
         (home.path() / "logs").string() + " is a FIFO where a folder should be"},
        {"to be made in a folder that may not be written", readOnly / "logs",
         [&] {
             fs::create_directories(readOnly);
             fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "the folder " + readOnly.string() + " is read-only, so " + (readOnly / "logs").string() + " can't be made",
         true},
        {"a folder that may not be written", readOnly,
         [&] {
             fs::create_directories(readOnly);
             fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "the folder " + readOnly.string() + " is read-only", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* part : {"logs", "state", "read-only"}) {
            if (fs::is_directory(home.path() / part)) fs::permissions(home.path() / part, fs::perms::owner_all);
            fs::remove_all(home.path() / part);
        }
        c.spoil();
        FileLogSink sink(c.folder);
        StderrCapture capture(home.path() / "stderr.txt");
        {
            std::optional<testsupport::WithoutPermissionOverride> noOverride;
            if (c.modesBind) noOverride.emplace();
            sink.write(LogEntry{"com.example.notes", "Store", LogLevel::fault, kT0, "store lost"});
        }
        EXPECT_EQ(capture.finish(), "log: cannot write to " + (c.folder / "log.jsonl").string() + ": " + c.reason +
                                        "\nfault com.example.notes Store: store lost\n");
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

// Whatever stands in the log's place, writing and reading return at once (a FIFO there
// once kept the program from starting): what is no regular file is said once on stderr
// and left alone, and a giant is read from its newest part only.
TEST(FileLogSinkTest, AnythingButARegularFileInTheLogsPlaceIsLeftAloneWithoutWaiting) {
    TempHome home;
    const fs::path folder = home.path() / "logs";
    const std::size_t maxBytes = 1 << 16;
    for (const auto& standIn : testsupport::hostileStandIns()) {
        SCOPED_TRACE(standIn.name);
        fs::remove_all(folder);
        writeFile(folder / "log.2.jsonl", encodedLine("older"));
        standIn.place(folder / "log.jsonl");
        standIn.place(folder / "log.1.jsonl");
        FileLogSink sink(folder, maxBytes, 3);
        StderrCapture capture(home.path() / "stderr.txt");
        testsupport::AllocationWatch watch;
        sink.write(LogEntry{"com.example.notes", "Store", LogLevel::error, kT0, "store lost"});
        const auto read = messagesOf(sink.read("com.example.notes", LogLevel::debug, 10));
        EXPECT_LT(watch.largest(), 4 * maxBytes);
        if (standIn.name.rfind("sparse", 0) == 0) {
            // The sparse giant is a regular file: rotated away (the oldest file with it) and
            // read from its end.
            EXPECT_EQ(capture.finish(), "");
            EXPECT_EQ(read, (std::vector<std::string>{"store lost"}));
        } else {
            // A link is refused as such: the log never writes through one.
            const std::string reason = standIn.name == "link to /dev/zero" ? "it is a symbolic link" : standIn.reason;
            EXPECT_EQ(capture.finish(), "log: cannot write to " + (folder / "log.jsonl").string() + ": " + reason +
                                            "\nerror com.example.notes Store: store lost\n");
            EXPECT_EQ(read, (std::vector<std::string>{"older"}));
        }
    }
}

TEST(LoggerTest, WritesThroughTheInstalledSink) {
    auto sink = std::make_shared<MemoryLogSink>();
    setLogSink(sink);
    Logger logger("com.voxelle.mac", "TranscriptHistory");
    logger.error("failed to save");
    logger.debug("details");
    auto entries = sink->entries();
    setLogSink(nullptr);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.voxelle.mac");
    EXPECT_EQ(entries[0].category, "TranscriptHistory");
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[0].message, "failed to save");
    EXPECT_EQ(entries[1].level, LogLevel::debug);
}

TEST(LoggerTest, TheDefaultSinkIsAFileUnderTheStateFolder) {
    TempHome home;
    setLogSink(nullptr);
    Logger("com.voxelle.mac", "launch").notice("started");
    auto read = logSink()->read("com.voxelle.mac", LogLevel::notice, 10);
    setLogSink(nullptr);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].message, "started");
    EXPECT_EQ(lines(home.stateHome() / testsupport::testIdentity().folderName / "logs" / "log.jsonl").size(), 1u);
}


// The test helper captures what is logged while it lives and puts the earlier sink back,
// also when captures nest.
TEST(LogCaptureTest, CapturesWhileItLivesAndRestoresTheEarlierSink) {
    auto outer = std::make_shared<MemoryLogSink>();
    setLogSink(outer);
    Logger logger("com.voxelle.mac", "Transcription");
    {
        testsupport::LogCapture capture;
        logger.notice("first");
        {
            testsupport::LogCapture inner;
            logger.error("inner only");
            EXPECT_EQ(inner.messages(), (std::vector<std::string>{"inner only"}));
            EXPECT_EQ(inner.messagesAt(LogLevel::error), (std::vector<std::string>{"inner only"}));
        }
        logger.fault("second");
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(capture.messages("Transcription").size(), 2u);
        EXPECT_TRUE(capture.messages("Other").empty());
        EXPECT_EQ(capture.messagesAt(LogLevel::fault), (std::vector<std::string>{"second"}));
        EXPECT_TRUE(capture.contains("seco"));
        EXPECT_FALSE(capture.contains("inner"));
    }
    logger.info("after");
    EXPECT_EQ(logSink(), outer);
    EXPECT_EQ(messagesOf(outer->entries()), (std::vector<std::string>{"after"}));
    EXPECT_EQ(exchangeLogSink(nullptr), outer);
}

// Intervals pair their begin and end by id, time themselves on the given clock and end
// exactly once, also when they leave their scope by an exception or are moved.
TEST(SignposterTest, IntervalsAreTimedPairedAndEndedOnceOnEveryWayOut) {
    testsupport::LogCapture capture;
    ManualClock clock;
    const Signposter signposter(Logger("com.voxelle.mac", "Transcription"), &clock);

    SignpostInterval outer = signposter.beginInterval("transcribe", "cold");
    clock.advance(std::chrono::microseconds(12'600));
    try {
        SignpostInterval inner = signposter.beginInterval("transcribe", "warm");
        clock.advance(std::chrono::milliseconds(1));
        throw std::runtime_error("inference failed");
    } catch (const std::runtime_error&) {
    }
    SignpostInterval moved = std::move(outer);
    EXPECT_FALSE(outer.isOpen());
    moved.end();
    moved.end();
    EXPECT_FALSE(moved.isOpen());

    const std::string a = std::to_string(moved.id());
    const std::string b = std::to_string(moved.id() + 1);
    EXPECT_EQ(capture.messagesAt(LogLevel::debug),
              (std::vector<std::string>{"begin transcribe #" + a + ": cold", "begin transcribe #" + b + ": warm",
                                        "end transcribe #" + b + ": 1.000 ms", "end transcribe #" + a + ": 13.600 ms"}));
}

}  // namespace
}  // namespace platform
