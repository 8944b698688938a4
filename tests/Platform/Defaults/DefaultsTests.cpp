/*
 * Tests for the settings store. MemoryDefaults checks how each stored type reads back through
 * every typed reader and when the changed signal fires. FileDefaults checks the JSON file behind
 * it, in a temporary home with a memory log sink, so each test can assert on the file, its folder
 * listing and the exact log entries. The file tests cover a disk that refuses writes and a file
 * that is damaged, too large, too deep, unreadable, linked or shared by other instances and
 * processes. Throughout, changes that cannot be saved stay in memory and are written by the next
 * save that succeeds, and damaged files are moved aside as numbered .corrupt copies instead of
 * being overwritten.
 */
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/TestMain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempHome;
using testsupport::writeFile;

using StringList = std::vector<std::string>;
using IntList = std::vector<std::int64_t>;

// What every reader returns for one stored value.
struct Conversion {
    // Label passed to SCOPED_TRACE so that a failing row names itself.
    const char* name;
    // The value written with set; the fields after it are what each scalar reader must return for
    // it.
    DefaultsValue stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    // std::nullopt where string() gives nothing, which the table expects for data and for both
    // list types.
    std::optional<std::string> asString;
};

// Each row stores one value under the same key and then reads it through every reader, so every
// row overwrites the previous one and the readers must reflect only the newest stored type.
TEST(DefaultsTest, EveryStoredTypeReadsAsEveryType) {
    // Worked rows: doubles truncate toward zero (2.9 gives 2, -2.9 gives -2), 1e300 clamps to the
    // largest int64, and text reads its leading number ("  42abc" gives 42, "-12.5s" gives -12 and
    // -12.5). As a bool, text is true here only for "YES", "True" and "1"; "3.7" is false although
    // its number is not zero.
    const Conversion table[] = {
        {"true", true, true, 1, 1.0, "1"},
        {"false", false, false, 0, 0.0, "0"},
        {"zero", std::int64_t{0}, false, 0, 0.0, "0"},
        {"int", std::int64_t{42}, true, 42, 42.0, "42"},
        {"negative int", std::int64_t{-7}, true, -7, -7.0, "-7"},
        {"double", 2.9, true, 2, 2.9, "2.9"},
        {"negative double", -2.9, true, -2, -2.9, "-2.9"},
        {"double zero", 0.0, false, 0, 0.0, "0"},
        {"huge double", 1e300, true, std::numeric_limits<std::int64_t>::max(), 1e300, "1e+300"},
        {"YES", std::string("YES"), true, 0, 0.0, "YES"},
        {"True", std::string("True"), true, 0, 0.0, "True"},
        {"one", std::string("1"), true, 1, 1.0, "1"},
        {"no", std::string("no"), false, 0, 0.0, "no"},
        {"leading number", std::string("  42abc"), false, 42, 42.0, "  42abc"},
        {"decimal text", std::string("3.7"), false, 3, 3.7, "3.7"},
        {"negative text", std::string("-12.5s"), false, -12, -12.5, "-12.5s"},
        {"word", std::string("abc"), false, 0, 0.0, "abc"},
        {"empty text", std::string(""), false, 0, 0.0, ""},
        {"data", Bytes{1, 2, 3}, false, 0, 0.0, std::nullopt},
        {"string list", StringList{"1", "yes"}, false, 0, 0.0, std::nullopt},
        {"integer list", IntList{5, 6}, false, 0, 0.0, std::nullopt},
    };
    // An in-memory store, so no file or log is involved in the conversion checks.
    MemoryDefaults d;
    for (auto& c : table) {
        SCOPED_TRACE(c.name);
        d.set("k", c.stored);
        EXPECT_EQ(d.boolValue("k"), c.asBool);
        EXPECT_EQ(d.integer("k"), c.asInteger);
        EXPECT_DOUBLE_EQ(d.doubleValue("k"), c.asDouble);
        EXPECT_EQ(d.string("k"), c.asString);
        // Data and lists are read only from their own type.
        EXPECT_EQ(d.data("k").has_value(), std::holds_alternative<Bytes>(c.stored));
        EXPECT_EQ(d.stringList("k").has_value(), std::holds_alternative<StringList>(c.stored));
        EXPECT_EQ(d.integerList("k").has_value(), std::holds_alternative<IntList>(c.stored));
        EXPECT_EQ(d.object("k"), c.stored);
    }
    // The last row left an integer list under "k", so data still finds nothing there.
    EXPECT_EQ(d.data("k"), std::nullopt);
    // The typed setters replace the value with data, then with each list type, and each is read
    // back through its own reader.
    d.setData("k", {9});
    EXPECT_EQ(d.data("k"), (Bytes{9}));
    d.setStringList("k", {"a"});
    EXPECT_EQ(d.stringList("k"), (StringList{"a"}));
    d.setIntegerList("k", {1, 2});
    EXPECT_EQ(d.integerList("k"), (IntList{1, 2}));
}

// An absent key and a stored false both read false, so contains is the only way to tell them
// apart; remove makes the key absent again.
TEST(DefaultsTest, AbsentIsNotAStoredDefault) {
    MemoryDefaults d;
    EXPECT_FALSE(d.contains("sounds.recordingCues"));
    EXPECT_FALSE(d.boolValue("sounds.recordingCues"));
    // Absent keys read as 0, 0.0 and nullopt rather than failing.
    EXPECT_EQ(d.integer("x"), 0);
    EXPECT_EQ(d.doubleValue("x"), 0.0);
    EXPECT_EQ(d.string("x"), std::nullopt);
    d.setBool("sounds.recordingCues", false);
    EXPECT_TRUE(d.contains("sounds.recordingCues"));
    EXPECT_FALSE(d.boolValue("sounds.recordingCues"));
    d.remove("sounds.recordingCues");
    EXPECT_FALSE(d.contains("sounds.recordingCues"));
}

// The handler reads the value inside the signal, so each recorded pair shows the store already
// holds the write. Setting the same value twice still signals twice, while removing a key that is
// already gone, or was never stored, signals nothing: five calls give three entries.
TEST(DefaultsTest, ChangedIsEmittedAfterTheWriteAndOnlyForRealRemovals) {
    MemoryDefaults d;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    auto sub = d.changed().connect([&](const std::string& key) { seen.emplace_back(key, d.string(key)); });
    d.setString("appearance", "dark");
    d.setString("appearance", "dark");
    d.remove("appearance");
    d.remove("appearance");
    d.remove("never.stored");
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                        {"appearance", "dark"}, {"appearance", "dark"}, {"appearance", std::nullopt}}));
}

// Fixture for FileDefaults: each test gets a fresh temporary home and its own memory log sink, so
// log checks see only that test's entries.
class FileDefaultsTest : public ::testing::Test {
protected:
    // The sink is installed before the test body and unset in TearDown, so later tests do not log
    // into this fixture's sink.
    void SetUp() override { setLogSink(sink); }
    void TearDown() override { setLogSink(nullptr); }
    // The settings file sits in the test identity's folder under the temporary config home; that
    // folder need not exist until a write or the test creates it.
    fs::path file() const { return home.configHome() / testsupport::testIdentity().folderName / "defaults.json"; }
    // Lists every name in the settings folder so tests can show that no temporary or .corrupt file
    // was left beside defaults.json. directory_iterator throws if the folder does not exist, so
    // this is called only after the folder has been made.
    std::set<std::string> folderContents() const {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(file().parent_path())) names.insert(e.path().filename().string());
        return names;
    }
    TempHome home;
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
};

// The values cover both int64 ends, negative infinity, empty data and lists, an empty string
// inside a list, and text with escapes and a newline. One instance writes them and is destroyed
// before a second instance reads the file.
TEST_F(FileDefaultsTest, EveryTypeRoundTripsThroughTheFile) {
    const std::vector<std::pair<std::string, DefaultsValue>> values = {
        {"onboardingComplete", true},
        {"commitOnPause.enabled", false},
        {"inputMonitoring.grantAttempts", std::int64_t{3}},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"commitOnPause.seconds", 0.1},
        {"infinite", -std::numeric_limits<double>::infinity()},
        {"integral double", 2.0},
        {"spellingVariant", std::string("british")},
        {"unicode", std::string("na\xC3\xAFve \xE2\x80\x94 \xF0\x9F\x8E\x99\n\"quoted\"")},
        {"shortcuts.v1", Bytes{0, 0xFF, 0x7B, 0x22, 0x10, 0x80}},
        {"empty data", Bytes{}},
        {"two bytes", Bytes{0xFB, 0xFF}},
        {"list", StringList{"a", "", "c"}},
        {"hidpp.divertedCIDs", IntList{82, 83, 195}},
        {"empty list", IntList{}},
    };
    {
        // Each set saves at once; the scope only ends this instance before the reread.
        FileDefaults d(file());
        for (auto& [k, v] : values) d.set(k, v);
    }
    FileDefaults reread(file());
    // The key is streamed so that a mismatch names it.
    for (auto& [k, v] : values) EXPECT_EQ(reread.object(k), v) << k;
    // A double that is integral stays a double, an integer stays an integer.
    EXPECT_TRUE(std::holds_alternative<double>(*reread.object("integral double")));
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(*reread.object("inputMonitoring.grantAttempts")));
    // No log entries means none of these values was treated as a failed save or an undecodable
    // entry.
    EXPECT_TRUE(sink->entries().empty());
}

// NaN gets its own test because NaN never equals itself, so the equality round trip above could
// not check it.
TEST_F(FileDefaultsTest, NanRoundTrips) {
    { FileDefaults(file()).setDouble("x", std::numeric_limits<double>::quiet_NaN()); }
    EXPECT_TRUE(std::isnan(FileDefaults(file()).doubleValue("x")));
}

// Each entry is an object of "type" and "value". Data is written as base64 text, so the three
// bytes 'h', 'i', '!' become four characters, and lists are JSON arrays. The file is parsed rather
// than compared as text, so whitespace and key order do not matter.
TEST_F(FileDefaultsTest, FileLayoutTagsEachValueWithItsType) {
    FileDefaults d(file());
    d.setBool("b", true);
    d.setInteger("i", 7);
    d.setDouble("d", 1.5);
    d.setString("s", "x");
    d.setData("data", {'h', 'i', '!'});
    d.setStringList("sl", {"a"});
    d.setIntegerList("il", {1});
    auto j = nlohmann::json::parse(readFile(file()));
    EXPECT_EQ(j, nlohmann::json::parse(R"({
        "b": {"type": "bool", "value": true},
        "i": {"type": "integer", "value": 7},
        "d": {"type": "double", "value": 1.5},
        "s": {"type": "string", "value": "x"},
        "data": {"type": "data", "value": "aGkh"},
        "sl": {"type": "stringList", "value": ["a"]},
        "il": {"type": "integerList", "value": [1]}
    })"));
}

// Twenty saves and a remove must leave only defaults.json in the folder, and the reread shows that
// the removal reached the file.
TEST_F(FileDefaultsTest, WritesLeaveNoTemporaryFilesAndRemoveIsSaved) {
    FileDefaults d(file());
    for (int i = 0; i < 20; ++i) d.setInteger("k" + std::to_string(i), i);
    d.remove("k3");
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));
    FileDefaults reread(file());
    EXPECT_FALSE(reread.contains("k3"));
    EXPECT_EQ(reread.integer("k19"), 19);
}

// A write that cannot reach the disk is logged and thrown to the writer, the value stays
// readable, and the next write that succeeds saves it along with the rest.
TEST_F(FileDefaultsTest, AFailedSaveIsLoggedAndKeptForTheNextSave) {
    FileDefaults d(file());
    int failureChanges = 0;
    // Counts changes of saveFailure between failing and not failing, not individual failed writes.
    auto sub = d.saveFailureChanged().connect([&] { ++failureChanges; });
    // A plain file at the folder's path makes creating the settings folder fail.
    writeFile(file().parent_path(), "a file where the settings folder belongs");
    try {
        d.setBool("onboardingComplete", true);
        ADD_FAILURE() << "the failed save was not thrown";
    } catch (const DefaultsError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("settings not saved: cannot create ")) << e.what();
    }
    EXPECT_TRUE(d.boolValue("onboardingComplete"));
    ASSERT_TRUE(d.saveFailure());
    // The user is told what is in the way; the writer and the log get the system's words.
    EXPECT_EQ(d.saveFailure(), file().parent_path().string() + " is a file where a folder should be; move or rename it");
    // One failure gives one notice.
    EXPECT_EQ(failureChanges, 1);
    auto logged = sink->entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, "Defaults");
    EXPECT_EQ(logged[0].level, LogLevel::error);
    EXPECT_TRUE(logged[0].message.starts_with("settings not saved: cannot create " + file().parent_path().string()))
        << logged[0].message;

    // Clearing the obstruction lets the next write create the folder. That write also saves the
    // bool kept in memory, clears saveFailure and notifies a second time; the log still holds one
    // entry, so a successful save logs nothing.
    fs::remove(file().parent_path());
    d.setString("appearance", "dark");
    EXPECT_EQ(d.saveFailure(), std::nullopt);
    EXPECT_EQ(failureChanges, 2);
    FileDefaults reread(file());
    EXPECT_TRUE(reread.boolValue("onboardingComplete"));
    EXPECT_EQ(reread.string("appearance"), "dark");
    EXPECT_EQ(sink->entries().size(), 1u);
}

// On a disk that takes no more, every change is a DefaultsError to its writer and holds in
// memory; the file is as it was, nothing is left beside it, and the changes are all
// written by the first save once there is room.
TEST_F(FileDefaultsTest, OnAFullDiskChangesAreErrorsAndTheFileStaysWhole) {
    // One save before the limit leaves a file whose bytes can be compared afterwards.
    FileDefaults d(file());
    d.setString("appearance", "light");
    const std::string before = readFile(file());
    std::vector<std::string> order;
    // Both signals append to one list, so the test can check how they interleave.
    auto changed = d.changed().connect([&](const std::string& key) { order.push_back("changed " + key); });
    auto failing = d.saveFailureChanged().connect([&] { order.push_back("saveFailureChanged"); });
    {
        // While this object lives, writes are expected to fail with "File too large", as the
        // checks in the loop require.
        testsupport::FileSizeLimit full;
        for (int i = 0; i < 3; ++i) {
            try {
                // Every change throws, yet the value is still set in memory.
                d.setInteger("counter", i);
                ADD_FAILURE() << "change " << i << " returned normally";
            } catch (const DefaultsError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("settings not saved: cannot write ")) << e.what();
                EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
            }
        }
        // A remove that cannot be saved throws too, and the key still leaves memory.
        EXPECT_THROW(d.remove("appearance"), DefaultsError);
    }
    // Each change signals changed, failing or not, while saveFailureChanged comes only once, right
    // after the first change: four changes give four changed entries and one failure notice.
    EXPECT_EQ(order, (std::vector<std::string>{"changed counter", "saveFailureChanged", "changed counter",
                                               "changed counter", "changed appearance"}));
    EXPECT_EQ(d.integer("counter"), 2);
    EXPECT_FALSE(d.contains("appearance"));
    EXPECT_EQ(d.saveFailure(), "a file in " + file().parent_path().string() +
                                   " has reached the file size limit set for this program with ulimit -f; raise or "
                                   "lift that limit");
    // The failed writes left the file byte for byte as it was before the limit.
    EXPECT_EQ(readFile(file()), before);
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));

    // The first save with room writes every change held in memory, including the removal.
    d.setBool("onboardingComplete", true);
    EXPECT_EQ(d.saveFailure(), std::nullopt);
    FileDefaults reread(file());
    EXPECT_EQ(reread.integer("counter"), 2);
    EXPECT_FALSE(reread.contains("appearance"));
    EXPECT_TRUE(reread.boolValue("onboardingComplete"));
}

// The handler opens a separate instance on the file, so it sees only what was saved: 5 after the
// set, and 0 after the remove, as an absent integer reads. The second remove changes nothing and
// signals nothing.
TEST_F(FileDefaultsTest, ChangedFiresOnceTheFileHoldsTheValue) {
    FileDefaults d(file());
    std::vector<std::string> fileAtSignal;
    auto sub = d.changed().connect([&](const std::string& key) {
        fileAtSignal.push_back(key + "=" + std::to_string(FileDefaults(file()).integer(key)));
    });
    d.setInteger("a", 5);
    d.remove("a");
    d.remove("a");
    EXPECT_EQ(fileAtSignal, (std::vector<std::string>{"a=5", "a=0"}));
}

struct DamagedCase {
    const char* name;
    std::string content;
};

TEST_F(FileDefaultsTest, ADamagedFileIsKeptAsCorruptLoggedAndReadAsEmpty) {
    // Three kinds of damage: truncated JSON, valid JSON that is not an object, and bytes that are
    // not text. The last string is built with its length, 10, so that its leading zero byte is
    // kept rather than ending the literal.
    const DamagedCase cases[] = {
        {"not json", "{\"onboardingComplete\": {\"type\": \"bool\", \"val"},
        {"not an object", "[1, 2, 3]"},
        {"binary garbage", std::string("\x00\xFF\xFEgarbage", 10)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so copies from earlier cases do not change the
        // name this one gets.
        fs::remove_all(file().parent_path());
        sink->clear();
        writeFile(file(), c.content);
        FileDefaults d(file());
        EXPECT_FALSE(d.contains("onboardingComplete"));
        EXPECT_FALSE(d.contains("a"));
        // The damaged bytes move to defaults.json.corrupt unchanged, and nothing is left at the
        // original path.
        EXPECT_EQ(readFile(fs::path(file()) += ".corrupt"), c.content);
        EXPECT_FALSE(fs::exists(file()));
        auto logged = sink->entries();
        ASSERT_EQ(logged.size(), 1u);
        // The single log entry carries the test identity as subsystem and names the kept copy.
        EXPECT_EQ(logged[0].subsystem, testsupport::testIdentity().identifier);
        EXPECT_EQ(logged[0].category, "Defaults");
        EXPECT_EQ(logged[0].level, LogLevel::error);
        EXPECT_NE(logged[0].message.find("defaults.json.corrupt"), std::string::npos) << logged[0].message;
        // Writing afterwards starts a new file and leaves the kept copy alone.
        d.setBool("onboardingComplete", true);
        EXPECT_TRUE(FileDefaults(file()).boolValue("onboardingComplete"));
        EXPECT_EQ(readFile(fs::path(file()) += ".corrupt"), c.content);
    }
}

// Files no settings ever make are damaged, found so without reading them into memory: one
// larger than any settings file (sparse here, so that it takes no disk) and one nested
// deeper. They are kept aside as any damaged file is, and the settings start empty.
TEST_F(FileDefaultsTest, AFileLargerOrDeeperThanAnySettingsFileIsKeptAsCorrupt) {
    // Makes a file of the given size by extending an empty one without writing its bytes.
    const auto sparse = [&](std::uintmax_t size) {
        writeFile(file(), "");
        fs::resize_file(file(), size);
    };
    // The outer object is one level and the n-1 nested arrays are the rest, so deep(65) nests 65
    // levels and deep(64) exactly 64.
    const auto deep = [&](std::size_t levels) {
        writeFile(file(), R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}");
    };
    // Worked sizes: 2 << 30 is 2147483648 bytes, and kMaxFileBytes + 1 is 4194305, one past the
    // 4194304 limit that the messages quote.
    const struct {
        const char* name;
        std::function<void()> make;
        std::string problem;  // "" when the file is read
    } cases[] = {
        {"two gigabytes", [&] { sparse(std::uintmax_t{2} << 30); },
         "it holds 2147483648 bytes, more than the 4194304 a settings file may hold"},
        {"a byte past the limit", [&] { sparse(FileDefaults::kMaxFileBytes + 1); },
         "it holds 4194305 bytes, more than the 4194304 a settings file may hold"},
        {"65 levels", [&] { deep(65); }, "its values nest deeper than 64 levels"},
        {"64 levels", [&] { deep(64); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file().parent_path());
        sink->clear();
        c.make();
        // The size is taken before opening, to show that the kept copy is the same file moved
        // aside, not rewritten.
        const auto size = fs::file_size(file());
        FileDefaults d(file());
        EXPECT_FALSE(d.contains("a"));
        auto logged = sink->entries();
        // Every case logs once: the rejected files when they are moved aside, and the 64-level
        // file because its only entry, "a", is an untagged array that cannot be decoded.
        ASSERT_EQ(logged.size(), 1u);
        if (c.problem.empty()) {
            EXPECT_TRUE(fs::exists(file()));
            EXPECT_FALSE(fs::exists(fs::path(file()) += ".corrupt"));
            continue;
        }
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(fs::file_size(fs::path(file()) += ".corrupt"), size);
        EXPECT_NE(logged[0].message.find("is damaged (" + c.problem + "); kept as "), std::string::npos)
            << logged[0].message;
        // Writing afterwards starts a new file.
        d.setBool("onboardingComplete", true);
        EXPECT_TRUE(FileDefaults(file()).boolValue("onboardingComplete"));
    }
}

// Settings that would make a file larger than a settings file may be are not written, so
// that the next reading never moves the file aside; they stay in memory.
TEST_F(FileDefaultsTest, SettingsLargerThanAFileMayHoldAreNotWritten) {
    // The bool written first must survive the failed write of the huge value.
    FileDefaults d(file());
    d.setBool("onboardingComplete", true);
    sink->clear();
    // kMaxFileBytes characters alone fill the limit, so with the JSON around them the file would
    // pass 4194304 bytes. The set throws, but the value stays readable in memory.
    EXPECT_THROW(d.setString("huge", std::string(FileDefaults::kMaxFileBytes, 'x')), DefaultsError);
    EXPECT_EQ(d.string("huge")->size(), FileDefaults::kMaxFileBytes);
    auto logged = sink->entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].message.starts_with("settings not saved: the settings would take ")) << logged[0].message;
    EXPECT_TRUE(logged[0].message.ends_with(" bytes, more than the 4194304 a settings file may hold"))
        << logged[0].message;
    {
        // A fresh instance sees the file from before, without the huge string.
        FileDefaults reread(file());
        EXPECT_TRUE(reread.boolValue("onboardingComplete"));
        EXPECT_FALSE(reread.contains("huge"));
    }
    // Once the huge value is removed, the next write fits and saves normally, and reading it makes
    // no .corrupt copy.
    d.remove("huge");
    d.setString("appearance", "dark");
    FileDefaults reread(file());
    EXPECT_EQ(reread.string("appearance"), "dark");
    EXPECT_FALSE(reread.contains("huge"));
    EXPECT_FALSE(fs::exists(fs::path(file()) += ".corrupt"));
}

// With .corrupt and .corrupt.1 taken, the damaged "third" goes to .corrupt.2, and both older
// copies keep their content.
TEST_F(FileDefaultsTest, AnOlderCorruptCopyIsNeverOverwritten) {
    writeFile(fs::path(file()) += ".corrupt", "first");
    writeFile(fs::path(file()) += ".corrupt.1", "second");
    writeFile(file(), "third");
    FileDefaults d(file());
    EXPECT_EQ(readFile(fs::path(file()) += ".corrupt"), "first");
    EXPECT_EQ(readFile(fs::path(file()) += ".corrupt.1"), "second");
    EXPECT_EQ(readFile(fs::path(file()) += ".corrupt.2"), "third");
}

// A directory at the file's path counts as damage too: it is renamed whole, contents inside, to
// defaults.json.corrupt and logged once, and a later write makes a new file.
TEST_F(FileDefaultsTest, AFolderInPlaceOfTheFileIsMovedAsideWithItsContents) {
    writeFile(file() / "inner.txt", "keep me");
    FileDefaults d(file());
    EXPECT_FALSE(d.contains("x"));
    EXPECT_EQ(readFile((fs::path(file()) += ".corrupt") / "inner.txt"), "keep me");
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].level, LogLevel::error);
    d.setString("x", "y");
    EXPECT_EQ(FileDefaults(file()).string("x"), "y");
}

// A missing file and a zero-byte file both load as empty settings, with no .corrupt copy and
// nothing logged; an empty file is not treated as damaged JSON.
TEST_F(FileDefaultsTest, AMissingOrEmptyFileIsEmptyWithoutComplaint) {
    EXPECT_FALSE(FileDefaults(file()).contains("x"));
    writeFile(file(), "");
    EXPECT_FALSE(FileDefaults(file()).contains("x"));
    EXPECT_FALSE(fs::exists(fs::path(file()) += ".corrupt"));
    EXPECT_TRUE(sink->entries().empty());
}

// Four threads share one instance and write ten distinct keys each. The jthreads join at the end
// of the block, before the reread checks all forty keys and the folder shows no leftover temporary
// files.
TEST_F(FileDefaultsTest, ConcurrentWritersLoseNothing) {
    FileDefaults d(file());
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) d.setInteger(std::to_string(t) + "." + std::to_string(i), i);
            });
    }
    FileDefaults reread(file());
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(reread.integer(std::to_string(t) + "." + std::to_string(i)), i);
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));
}

// One entry that cannot be decoded reads as absent and is logged; the other entries
// stay, and the entry is kept in the file as it was when another key is written.
TEST_F(FileDefaultsTest, AnEntryThatCannotBeReadIsAbsentAndTheOthersStay) {
    // Each bad entry fails in its own way: a wrong value type, no tag, an unknown tag, text for a
    // double, a number past the signed 64-bit range, invalid base64, a mixed list, and an
    // unexpected extra field.
    const std::pair<const char*, const char*> badEntries[] = {
        {"text where a number was stored", R"({"type": "integer", "value": "five hundred"})"},
        {"untagged value", "true"},
        {"unknown type", R"({"type": "date", "value": 1})"},
        {"text for a double", R"({"type": "double", "value": "fast"})"},
        {"integer past the 64-bit range", R"({"type": "integer", "value": 18446744073709551615})"},
        {"bad base64", R"({"type": "data", "value": "a*=="})"},
        {"list with a number", R"({"type": "stringList", "value": ["a", 1]})"},
        {"extra field", R"({"type": "bool", "value": true, "note": "x"})"},
    };
    for (const auto& [name, bad] : badEntries) {
        SCOPED_TRACE(name);
        fs::remove_all(file().parent_path());
        sink->clear();
        // The bad entry sits under "volume", between two good entries.
        const std::string content = std::string(R"({"commitOnPause.seconds": {"type": "double", "value": 1.5},)") +
                                    R"("volume": )" + bad + "," +
                                    R"("spellingVariant": {"type": "string", "value": "british"}})";
        writeFile(file(), content);
        FileDefaults d(file());
        EXPECT_FALSE(d.contains("volume"));
        EXPECT_EQ(d.doubleValue("commitOnPause.seconds"), 1.5);
        EXPECT_EQ(d.string("spellingVariant"), "british");
        // A bad entry does not make the file damaged, so nothing is moved aside.
        EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));
        auto logged = sink->entries();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, LogLevel::error);
        // The log message names the key in quotes.
        EXPECT_NE(logged[0].message.find("\"volume\""), std::string::npos) << logged[0].message;

        // Writing another key rewrites the file; the undecodable entry is carried over as its
        // original JSON and still reads as absent.
        d.setBool("onboardingComplete", true);
        auto written = nlohmann::json::parse(readFile(file()));
        EXPECT_EQ(written["volume"], nlohmann::json::parse(bad));
        EXPECT_EQ(written["spellingVariant"]["value"], "british");
        EXPECT_EQ(written["onboardingComplete"]["value"], true);
        EXPECT_FALSE(d.contains("volume"));
    }
}

// A file this process may not read is not damaged: it stays where it is, the error is
// logged, changes are kept in memory and nothing is written over it. Once it can be
// read again, the next change is saved alongside what the file held.
TEST_F(FileDefaultsTest, AFileThatMayNotBeReadIsLeftInPlaceAndChangesStayInMemory) {
    const std::string content = R"({"spellingVariant": {"type": "string", "value": "british"}})";
    writeFile(file(), content);
    // Mode none takes away every read and write right on the file.
    fs::permissions(file(), fs::perms::none);
    {
        // Within this scope the process is expected to be bound by file modes. The probe checks
        // that, and when open still succeeds it restores the mode and skips the test.
        testsupport::WithoutPermissionOverride noOverride;
        const int probe = ::open(file().c_str(), O_RDONLY);
        if (probe >= 0) {
            ::close(probe);
            fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
            GTEST_SKIP() << "file modes do not bind this process";
        }
        // Loading fails with permission denied: contains is false, the file is left in place and
        // logged, and a write throws while its value stays in memory.
        FileDefaults d(file());
        EXPECT_FALSE(d.contains("spellingVariant"));
        EXPECT_THROW(d.setBool("onboardingComplete", true), DefaultsError);
        EXPECT_TRUE(d.boolValue("onboardingComplete"));
        // The mode is restored before reading, to check that nothing was written over the file.
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(readFile(file()), content);
        EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));
        auto logged = sink->entries();
        // Two errors, both "Permission denied": the first from loading ("left in place"), the
        // second from the failed save.
        ASSERT_EQ(logged.size(), 2u);
        for (auto& e : logged) {
            EXPECT_EQ(e.level, LogLevel::error);
            EXPECT_NE(e.message.find("Permission denied"), std::string::npos) << e.message;
        }
        EXPECT_NE(logged[0].message.find("left in place"), std::string::npos) << logged[0].message;
        EXPECT_TRUE(logged[1].message.starts_with("settings not saved: ")) << logged[1].message;

        // With the file readable again, this write reads it first and merges. The file's
        // spellingVariant, the bool held in memory and the new appearance all reach the file, and
        // d now sees spellingVariant too.
        d.setString("appearance", "dark");
        FileDefaults reread(file());
        EXPECT_EQ(reread.string("spellingVariant"), "british");
        EXPECT_TRUE(reread.boolValue("onboardingComplete"));
        EXPECT_EQ(reread.string("appearance"), "dark");
        EXPECT_EQ(d.string("spellingVariant"), "british");
    }
}

// Instances sharing one file (here two in one process, and a forked child) each change
// only their own keys: a write re-reads the file under the lock, so nobody's change is
// lost to another writer's older picture of the file.
TEST_F(FileDefaultsTest, WritersSharingTheFileKeepEachOthersChanges) {
    // Two instances open on the same path, each loading its own view of the file.
    FileDefaults first(file());
    FileDefaults second(file());
    first.setInteger("first.only", 1);
    second.setInteger("second.only", 2);
    first.setString("both", "from first");
    // second never set "first.only", but it re-reads the file under the lock, so it can remove the
    // key that first saved.
    second.remove("first.only");
    second.setString("both", "from second");
    first.setBool("first.later", true);

    FileDefaults reread(file());
    EXPECT_FALSE(reread.contains("first.only"));
    EXPECT_EQ(reread.integer("second.only"), 2);
    EXPECT_EQ(reread.string("both"), "from second");
    EXPECT_TRUE(reread.boolValue("first.later"));
    // After its write, an instance holds what the file holds.
    EXPECT_EQ(first.integer("second.only"), 2);
    EXPECT_EQ(first.string("both"), "from second");

    // The number of keys each process writes.
    const int perWriter = 25;
    // The child writes its keys while the parent writes through second at the same time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves with _exit, so it runs no destructors or exit handlers of the test process
    // it was forked from.
    if (child == 0) {
        FileDefaults inChild(file());
        for (int i = 0; i < perWriter; ++i) inChild.setInteger("child." + std::to_string(i), i);
        ::_exit(0);
    }
    for (int i = 0; i < perWriter; ++i) second.setInteger("parent." + std::to_string(i), i);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have exited normally with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // All fifty keys from the two processes must be present, along with the key saved earlier.
    FileDefaults afterBoth(file());
    for (int i = 0; i < perWriter; ++i) {
        EXPECT_EQ(afterBoth.object("child." + std::to_string(i)), DefaultsValue(std::int64_t{i})) << i;
        EXPECT_EQ(afterBoth.object("parent." + std::to_string(i)), DefaultsValue(std::int64_t{i})) << i;
    }
    EXPECT_EQ(afterBoth.integer("second.only"), 2);
    // An empty log means no write failed and no read found the file damaged.
    EXPECT_TRUE(sink->entries().empty());
}

// A settings file that is a symbolic link (kept with the user's other dotfiles) stays a
// link, and its target, like any existing file, keeps its mode; a new file is private.
TEST_F(FileDefaultsTest, WritesGoThroughSymbolicLinksAndKeepTheFilesMode) {
    // The real file lives in a dotfiles folder outside the settings folder, with mode 0644.
    const fs::path target = home.path() / "dotfiles" / "defaults.json";
    writeFile(target, R"({"spellingVariant": {"type": "string", "value": "british"}})");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    fs::create_directories(file().parent_path());
    // The link target is relative, so the test can check that the link text itself is unchanged
    // after the write.
    const fs::path link = fs::relative(target, file().parent_path());
    fs::create_symlink(link, file());

    FileDefaults d(file());
    EXPECT_EQ(d.string("spellingVariant"), "british");
    d.setBool("onboardingComplete", true);
    // The write went through the link: it is still a link with the same target, and the target
    // kept its 0644 mode while gaining the new key.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(fs::read_symlink(file()), link);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    FileDefaults reread(target);
    EXPECT_EQ(reread.string("spellingVariant"), "british");
    EXPECT_TRUE(reread.boolValue("onboardingComplete"));
    // Only the link's name is in the settings folder, so no temporary file was left beside it.
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));

    // A file that FileDefaults creates gets owner read and write only; after its mode is widened
    // by hand, the next write keeps the wider mode.
    const fs::path plain = home.configHome() / "other" / "defaults.json";
    FileDefaults fresh(plain);
    fresh.setInteger("k", 1);
    EXPECT_EQ(fs::status(plain).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fresh.setInteger("k", 2);
    EXPECT_EQ(fs::status(plain).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Each damaged file is kept under a number past every copy already there, and only the
// newest three copies stay.
TEST_F(FileDefaultsTest, OnlyTheNewestCorruptCopiesAreKept) {
    // The copies start as the unnumbered .corrupt, numbers 1 to 3, and a .notes file that is not a
    // numbered copy.
    const fs::path base = fs::path(file()) += ".corrupt";
    writeFile(base, "0");
    for (int n = 1; n <= 3; ++n) writeFile(fs::path(base) += "." + std::to_string(n), std::to_string(n));
    writeFile(fs::path(base) += ".notes", "not a copy");
    // "4" parses as JSON but is not an object, so it is damaged and kept as .corrupt.4, past .3.
    // Only the newest three, .2 to .4, then stay; after "5" becomes .corrupt.5, the set is .3 to
    // .5. The .notes file stays because it is not a numbered copy.
    writeFile(file(), "4");
    { FileDefaults d(file()); }
    writeFile(file(), "5");
    { FileDefaults d(file()); }
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json.corrupt.3", "defaults.json.corrupt.4",
                                                       "defaults.json.corrupt.5", "defaults.json.corrupt.notes"}));
    EXPECT_EQ(readFile(fs::path(base) += ".4"), "4");
    EXPECT_EQ(readFile(fs::path(base) += ".5"), "5");
}

// A write killed between creating its temporary file and renaming it leaves the file
// behind; the next open removes such files and nothing else.
TEST_F(FileDefaultsTest, TemporaryFilesOfInterruptedWritesAreRemovedOnOpen) {
    { FileDefaults(file()).setString("appearance", "dark"); }
    // Leftovers named .defaults.json.tmp- plus six characters are removed, both the partial one
    // and the empty one, while another file's temporary file and an unrelated file stay.
    const fs::path folder = file().parent_path();
    writeFile(folder / ".defaults.json.tmp-a1B2c3", R"({"appearance": {"type": "str)");
    writeFile(folder / ".defaults.json.tmp-ZZZZZZ", "");
    writeFile(folder / ".other.json.tmp-a1B2c3", "someone else's");
    writeFile(folder / "notes.txt", "mine");
    FileDefaults d(file());
    // The partial temporary file has no effect on what is read.
    EXPECT_EQ(d.string("appearance"), "dark");
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json", ".other.json.tmp-a1B2c3", "notes.txt"}));
}

// With no replacement set, shared() is a FileDefaults on the same config path that the fixture
// uses.
TEST_F(FileDefaultsTest, SharedIsTheConfigFileUnlessReplaced) {
    // Clears any instance that an earlier test set.
    Defaults::setShared(nullptr);
    auto* file = dynamic_cast<FileDefaults*>(&Defaults::shared());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file(), this->file());
    Defaults::shared().setBool("onboardingComplete", true);
    EXPECT_TRUE(FileDefaults(this->file()).boolValue("onboardingComplete"));

    Defaults& before = Defaults::shared();
    auto memory = std::make_shared<MemoryDefaults>();
    // setShared swaps the instance; the check below relies on a reference taken before the swap
    // still being usable.
    Defaults::setShared(memory);
    EXPECT_EQ(&Defaults::shared(), memory.get());
    EXPECT_TRUE(before.boolValue("onboardingComplete"));  // still alive
    // Restores the default so later tests do not see the memory instance.
    Defaults::setShared(nullptr);
}

}  // namespace
}  // namespace platform
