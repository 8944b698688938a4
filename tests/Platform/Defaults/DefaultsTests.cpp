#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "tests/Support/TempHome.h"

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
    const char* name;
    DefaultsValue stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
};

TEST(DefaultsTest, EveryStoredTypeReadsAsEveryType) {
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
    EXPECT_EQ(d.data("k"), std::nullopt);
    d.setData("k", {9});
    EXPECT_EQ(d.data("k"), (Bytes{9}));
    d.setStringList("k", {"a"});
    EXPECT_EQ(d.stringList("k"), (StringList{"a"}));
    d.setIntegerList("k", {1, 2});
    EXPECT_EQ(d.integerList("k"), (IntList{1, 2}));
}

TEST(DefaultsTest, AbsentIsNotAStoredDefault) {
    MemoryDefaults d;
    EXPECT_FALSE(d.contains("sounds.recordingCues"));
    EXPECT_FALSE(d.boolValue("sounds.recordingCues"));
    EXPECT_EQ(d.integer("x"), 0);
    EXPECT_EQ(d.doubleValue("x"), 0.0);
    EXPECT_EQ(d.string("x"), std::nullopt);
    d.setBool("sounds.recordingCues", false);
    EXPECT_TRUE(d.contains("sounds.recordingCues"));
    EXPECT_FALSE(d.boolValue("sounds.recordingCues"));
    d.remove("sounds.recordingCues");
    EXPECT_FALSE(d.contains("sounds.recordingCues"));
}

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

class FileDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override { setLogSink(sink); }
    void TearDown() override { setLogSink(nullptr); }
    fs::path file() const { return home.configHome() / "voxelle" / "defaults.json"; }
    std::set<std::string> folderContents() const {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(file().parent_path())) names.insert(e.path().filename().string());
        return names;
    }
    TempHome home;
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
};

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
        FileDefaults d(file());
        for (auto& [k, v] : values) d.set(k, v);
    }
    FileDefaults reread(file());
    for (auto& [k, v] : values) EXPECT_EQ(reread.object(k), v) << k;
    // A double that is integral stays a double, an integer stays an integer.
    EXPECT_TRUE(std::holds_alternative<double>(*reread.object("integral double")));
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(*reread.object("inputMonitoring.grantAttempts")));
    EXPECT_TRUE(sink->entries().empty());
}

TEST_F(FileDefaultsTest, NanRoundTrips) {
    { FileDefaults(file()).setDouble("x", std::numeric_limits<double>::quiet_NaN()); }
    EXPECT_TRUE(std::isnan(FileDefaults(file()).doubleValue("x")));
}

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

TEST_F(FileDefaultsTest, WritesLeaveNoTemporaryFilesAndRemoveIsSaved) {
    FileDefaults d(file());
    for (int i = 0; i < 20; ++i) d.setInteger("k" + std::to_string(i), i);
    d.remove("k3");
    EXPECT_EQ(folderContents(), (std::set<std::string>{"defaults.json"}));
    FileDefaults reread(file());
    EXPECT_FALSE(reread.contains("k3"));
    EXPECT_EQ(reread.integer("k19"), 19);
}

// A write that cannot reach the disk is logged, the value stays readable, and the next
// write that succeeds saves it along with the rest.
TEST_F(FileDefaultsTest, AFailedSaveIsLoggedAndKeptForTheNextSave) {
    FileDefaults d(file());
    writeFile(file().parent_path(), "a file where the settings folder belongs");
    d.setBool("onboardingComplete", true);
    EXPECT_TRUE(d.boolValue("onboardingComplete"));
    auto logged = sink->entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, "Defaults");
    EXPECT_EQ(logged[0].level, LogLevel::error);
    EXPECT_TRUE(logged[0].message.starts_with("settings not saved: cannot create " + file().parent_path().string()))
        << logged[0].message;

    fs::remove(file().parent_path());
    d.setString("appearance", "dark");
    FileDefaults reread(file());
    EXPECT_TRUE(reread.boolValue("onboardingComplete"));
    EXPECT_EQ(reread.string("appearance"), "dark");
    EXPECT_EQ(sink->entries().size(), 1u);
}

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
    const DamagedCase cases[] = {
        {"not json", "{\"onboardingComplete\": {\"type\": \"bool\", \"val"},
        {"not an object", "[1, 2, 3]"},
        {"untagged value", R"({"onboardingComplete": true})"},
        {"unknown type", R"({"a": {"type": "date", "value": 1}})"},
        {"wrong value type", R"({"a": {"type": "integer", "value": "7"}})"},
        {"bad base64", R"({"a": {"type": "data", "value": "a*=="}})"},
        {"binary garbage", std::string("\x00\xFF\xFEgarbage", 10)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file().parent_path());
        sink->clear();
        writeFile(file(), c.content);
        FileDefaults d(file());
        EXPECT_FALSE(d.contains("onboardingComplete"));
        EXPECT_FALSE(d.contains("a"));
        EXPECT_EQ(readFile(fs::path(file()) += ".corrupt"), c.content);
        EXPECT_FALSE(fs::exists(file()));
        auto logged = sink->entries();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].subsystem, "com.voxelle.mac");
        EXPECT_EQ(logged[0].category, "Defaults");
        EXPECT_EQ(logged[0].level, LogLevel::error);
        EXPECT_NE(logged[0].message.find("defaults.json.corrupt"), std::string::npos) << logged[0].message;
        // Writing afterwards starts a new file and leaves the kept copy alone.
        d.setBool("onboardingComplete", true);
        EXPECT_TRUE(FileDefaults(file()).boolValue("onboardingComplete"));
        EXPECT_EQ(readFile(fs::path(file()) += ".corrupt"), c.content);
    }
}

TEST_F(FileDefaultsTest, AnOlderCorruptCopyIsNeverOverwritten) {
    writeFile(fs::path(file()) += ".corrupt", "first");
    writeFile(fs::path(file()) += ".corrupt.1", "second");
    writeFile(file(), "third");
    FileDefaults d(file());
    EXPECT_EQ(readFile(fs::path(file()) += ".corrupt"), "first");
    EXPECT_EQ(readFile(fs::path(file()) += ".corrupt.1"), "second");
    EXPECT_EQ(readFile(fs::path(file()) += ".corrupt.2"), "third");
}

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

TEST_F(FileDefaultsTest, AMissingOrEmptyFileIsEmptyWithoutComplaint) {
    EXPECT_FALSE(FileDefaults(file()).contains("x"));
    writeFile(file(), "");
    EXPECT_FALSE(FileDefaults(file()).contains("x"));
    EXPECT_FALSE(fs::exists(fs::path(file()) += ".corrupt"));
    EXPECT_TRUE(sink->entries().empty());
}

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

TEST_F(FileDefaultsTest, SharedIsTheConfigFileUnlessReplaced) {
    Defaults::setShared(nullptr);
    auto* file = dynamic_cast<FileDefaults*>(&Defaults::shared());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file(), home.configHome() / "voxelle" / "defaults.json");
    Defaults::shared().setBool("onboardingComplete", true);
    EXPECT_TRUE(FileDefaults(this->file()).boolValue("onboardingComplete"));

    Defaults& before = Defaults::shared();
    auto memory = std::make_shared<MemoryDefaults>();
    Defaults::setShared(memory);
    EXPECT_EQ(&Defaults::shared(), memory.get());
    EXPECT_TRUE(before.boolValue("onboardingComplete"));  // still alive
    Defaults::setShared(nullptr);
}

}  // namespace
}  // namespace platform
