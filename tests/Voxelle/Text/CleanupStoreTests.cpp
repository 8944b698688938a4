/*
 * Exercises the object store that holds dictionary entries, snippets and transcript records, with
 * each test under a temporary home so CleanupStore::storeFile() points inside it. Tests open the
 * store, write through insert, update and remove, and reopen it to see what persisted. The
 * LogCapture collects the store's messages, and openFailures() counts the lines saying the store
 * could not open. Other tests put something unopenable at the store path, or cap file sizes. They
 * check that the store falls back to a kept-aside file, an in-memory store or a reported save
 * failure, while the cleanup pipeline keeps working.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Text/CleanupPipelineFactory.h"
#include "Voxelle/Text/CleanupStore.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries digits down to the nanosecond, so the reopening test also checks that no precision is
// lost.
const platform::WallTime storedAt0{std::chrono::nanoseconds(1'780'000'000'123'456'789LL)};
const std::string openFailureLine = "vocabulary store failed to open — entries will NOT persist: ";

class CleanupStoreTest : public ::testing::Test {
protected:
    // Each call opens a new connection to the store file.
    std::shared_ptr<ObjectStore> open() { return ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger()); }

    std::size_t openFailures() const {
        std::size_t n = 0;
        for (const auto& m : log.messages("CleanupStore"))
            if (m.rfind(openFailureLine, 0) == 0) ++n;
        return n;
    }

    testsupport::TempHome home;
    testing::LogCapture log;
};

TEST_F(CleanupStoreTest, LivesInTheVoxelleFolderOfTheDataHome) {
    EXPECT_EQ(CleanupStore::storeFile(), home.dataHome() / "Voxelle" / "Voxelle.store");
    // The folder is absent before the first open, so opening must create it.
    ASSERT_FALSE(fs::exists(home.dataHome() / "Voxelle"));
    auto store = open();
    EXPECT_FALSE(store->isInMemory());
    EXPECT_TRUE(fs::is_regular_file(home.dataHome() / "Voxelle" / "Voxelle.store"));
    EXPECT_TRUE(store->dictionaryEntries().empty());
    EXPECT_TRUE(store->snippets().empty());
    EXPECT_TRUE(store->transcriptRecords().empty());
    EXPECT_EQ(openFailures(), 0u);
}

// The one process-wide container: opened once, whichever thread asks first. (No other
// test touches it, so it belongs to this test's home.)
TEST_F(CleanupStoreTest, TheSharedContainerIsOpenedOnce) {
    // Eight threads ask at once, and each writes only its own slot of `seen`.
    std::vector<std::shared_ptr<ObjectStore>> seen(8);
    {
        // The jthreads join when this block ends, so every slot is filled before the checks.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = CleanupStore::container(); });
    }
    // Every caller gets the same pointer, which shows the container was opened a single time.
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    ASSERT_TRUE(seen[0]);
    EXPECT_FALSE(seen[0]->isInMemory());
    EXPECT_EQ(seen[0]->store().file(), home.dataHome() / "Voxelle" / "Voxelle.store");
}

TEST_F(CleanupStoreTest, RecordsComeBackAfterReopening) {
    {
        auto store = open();
        DictionaryEntry entry("jay son", "JSON", storedAt0);
        Snippet snippet("sign off", "Best regards,\nAlex", storedAt0 + 1s);
        // One record keeps its raw text and one has none, so an absent value must come back absent
        // rather than empty.
        TranscriptRecord withRaw(" Hello there.", std::string("hello there"), storedAt0 + 2s);
        TranscriptRecord withoutRaw("Second", std::nullopt, storedAt0 + 3s);
        store->insert(entry);
        store->insert(snippet);
        store->insert(withRaw);
        store->insert(withoutRaw);
        // Each successful insert sets the model's id.
        EXPECT_TRUE(entry.id && snippet.id && withRaw.id && withoutRaw.id);
    }
    auto store = open();
    auto entries = store->dictionaryEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].spoken, "jay son");
    EXPECT_EQ(entries[0].written, "JSON");
    EXPECT_EQ(entries[0].createdAt, storedAt0);

    auto snippets = store->snippets();
    ASSERT_EQ(snippets.size(), 1u);
    EXPECT_EQ(snippets[0].cue, "sign off");
    EXPECT_EQ(snippets[0].expansion, "Best regards,\nAlex");
    EXPECT_EQ(snippets[0].createdAt, storedAt0 + 1s);

    auto records = store->transcriptRecords();
    ASSERT_EQ(records.size(), 2u);
    // Transcript records come back newest first, so the record at +3s leads.
    EXPECT_EQ(records[0].text, "Second");
    EXPECT_EQ(records[0].rawText, std::nullopt);
    EXPECT_EQ(records[1].text, " Hello there.");
    EXPECT_EQ(records[1].rawText, std::optional<std::string>("hello there"));
    // The word count was never passed in, yet reads 2 for this two-word text.
    EXPECT_EQ(records[1].wordCount, 2);
    EXPECT_EQ(records[1].createdAt, storedAt0 + 2s);
}

TEST_F(CleanupStoreTest, OrdersVocabularyAsMadeAndHistoryNewestFirst) {
    auto store = open();
    for (const auto& [spoken, at] : std::vector<std::pair<std::string, platform::WallTime>>{
             {"first", storedAt0 + 5s}, {"second", storedAt0}, {"first", storedAt0 + 1s}}) {
        DictionaryEntry e(spoken, spoken + "!", at);
        store->insert(e);
    }
    std::vector<std::string> order;
    for (const auto& e : store->dictionaryEntries()) order.push_back(e.written);
    // Same spoken form twice is kept twice, in store order.
    EXPECT_EQ(order, (std::vector<std::string>{"first!", "second!", "first!"}));

    // Inserted in the order 2, 0, 1, but read back by time, newest first.
    for (int i : {2, 0, 1}) {
        TranscriptRecord r("text " + std::to_string(i), std::nullopt, storedAt0 + std::chrono::seconds(i));
        store->insert(r);
    }
    std::vector<std::string> texts;
    for (const auto& r : store->transcriptRecords()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"text 2", "text 1", "text 0"}));
    // A limit keeps the newest records: with 2, 'text 2' and 'text 1'.
    auto limited = store->transcriptRecords(2);
    ASSERT_EQ(limited.size(), 2u);
    EXPECT_EQ(limited[1].text, "text 1");
    EXPECT_EQ(store->transcriptCount(), 3u);
}

TEST_F(CleanupStoreTest, UpdatesRemovalsAndChangeSignals) {
    auto store = open();
    std::vector<platform::StoreChange> changes;
    // The callback records every change the store reports for dictionary entries.
    auto sub = store->dictionaryChanges().connect([&](const platform::StoreChange& c) { changes.push_back(c); });

    DictionaryEntry entry("teh", "the", storedAt0);
    store->insert(entry);
    entry.written = "THE";
    EXPECT_TRUE(store->update(entry));
    EXPECT_EQ(store->dictionaryEntries().at(0).written, "THE");
    EXPECT_TRUE(store->remove(entry));
    // Removing the same entry twice returns false the second time, as does updating an entry that
    // was never inserted.
    EXPECT_FALSE(store->remove(entry));
    EXPECT_FALSE(store->update(DictionaryEntry("never", "inserted", storedAt0)));
    EXPECT_TRUE(store->dictionaryEntries().empty());

    // Three changes, one each for the insert, the update and the first remove, each naming the
    // entry's row.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].inserted, std::vector<platform::RowId>{*entry.id});
    EXPECT_EQ(changes[1].updated, std::vector<platform::RowId>{*entry.id});
    EXPECT_EQ(changes[2].deleted, std::vector<platform::RowId>{*entry.id});
}

// Whatever stands in place of the file, the application keeps dictating with its
// dictionary and snippets. What stood there is kept aside and a fresh store is made on
// disk; only where nothing can be made there does the store run in memory, leaving the
// place as it was.
TEST_F(CleanupStoreTest, AnUnopenableFileIsKeptAsideOrTheStoreRunsInMemory) {
    struct Blocker {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool inMemory;
    };
    // The first two blockers leave the folder usable, so the store keeps them aside and makes a
    // fresh file. The third puts a file where the folder goes, so nothing can be created and the
    // store runs in memory.
    const std::vector<Blocker> blockers{
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }, false},
        {"garbage", [](const fs::path& p) { testsupport::writeFile(p, std::string(4096, '\x5A') + "not a database"); },
         false},
        {"a file where the folder goes",
         [](const fs::path& p) { testsupport::writeFile(p.parent_path(), "plain file, not a folder"); }, true},
    };
    for (const auto& blocker : blockers) {
        SCOPED_TRACE(blocker.name);
        // A home for each case, so every blocker starts from an empty folder, and `file` is taken
        // after `inner` is made.
        testsupport::TempHome inner;
        testing::LogCapture innerLog;
        const fs::path file = CleanupStore::storeFile();
        blocker.make(file);
        // A folder blocker has no contents to compare, so only file blockers are read back.
        const bool wasFile = fs::is_regular_file(file);
        const std::string before = wasFile ? testsupport::readFile(file) : "";

        auto store = ObjectStore::open(file, CleanupStore::logger());
        EXPECT_EQ(store->isInMemory(), blocker.inMemory);
        // An open failure is reported only for the in-memory case, and a kept-aside file only when
        // a fresh store was made on disk.
        EXPECT_EQ(store->openFailure().has_value(), blocker.inMemory);
        EXPECT_EQ(store->damagedFileKeptAs().has_value(), !blocker.inMemory);
        std::size_t faults = 0;
        for (const auto& e : innerLog.entries())
            if (e.category == "CleanupStore" && e.level == platform::LogLevel::fault &&
                e.message.rfind(openFailureLine, 0) == 0)
                ++faults;
        // The fault line appears once for the in-memory case and not at all when the file was kept
        // aside.
        EXPECT_EQ(faults, blocker.inMemory ? 1u : 0u);

        DictionaryEntry entry("jay son", "JSON", storedAt0);
        store->insert(entry);
        Snippet snippet("sign off", "Cheers", storedAt0);
        store->insert(snippet);
        platform::MemoryDefaults defaults;
        CleanupPipelineFactory factory(store, defaults, [] { return std::string("AU"); });
        // The dictionary entry and the snippet work whichever way the store opened.
        EXPECT_EQ(factory.clean("um my jay son color", true), "My JSON colour");
        EXPECT_EQ(factory.clean("sign off.", true), "Cheers");

        if (blocker.inMemory) {
            // In memory, the blocking file is left exactly as it was.
            if (wasFile) { EXPECT_EQ(testsupport::readFile(file), before); }
        } else {
            // On disk, the kept-aside copy holds the old bytes unchanged.
            if (wasFile) { EXPECT_EQ(testsupport::readFile(*store->damagedFileKeptAs()), before); }
            // This connection is released before the path is opened again.
            store.reset();
            EXPECT_EQ(open()->dictionaryEntries().size(), 1u) << "the entry outlives the run";
        }
    }
}

TEST_F(CleanupStoreTest, InMemoryWorkLeavesNothingBehind) {
    const fs::path file = CleanupStore::storeFile();
    // A file in place of the folder forces the in-memory store.
    testsupport::writeFile(file.parent_path(), "a file where the folder goes");
    {
        auto store = open();
        ASSERT_TRUE(store->isInMemory());
        TranscriptRecord r("lost at quit", std::nullopt, storedAt0);
        store->insert(r);
        EXPECT_EQ(store->transcriptCount(), 1u);
    }
    // Removing the blocking file lets the next open go to disk, where the record written in memory
    // is absent.
    fs::remove(file.parent_path());
    auto reopened = open();
    EXPECT_FALSE(reopened->isInMemory());
    EXPECT_EQ(reopened->transcriptCount(), 0u);
}

// A write the store refuses is the writer's error, and the store says that it is not
// saving, once when it starts and once when it saves again, whichever model is written.
TEST_F(CleanupStoreTest, TellsWhetherItsWritesAreSaved) {
    auto store = open();
    int changes = 0;
    auto sub = store->saveFailureChanged().connect([&] { ++changes; });
    DictionaryEntry kept("teh", "the", storedAt0);
    store->insert(kept);
    EXPECT_EQ(store->saveFailure(), std::nullopt);
    {
        // While `full` is in scope, writes fail and throw StoreError.
        testsupport::FileSizeLimit full;
        DictionaryEntry entry("jay son", "JSON", storedAt0);
        EXPECT_THROW(store->insert(entry), platform::StoreError);
        // A failed insert leaves the id unset.
        EXPECT_FALSE(entry.id.has_value());
        Snippet snippet("sign off", "Cheers", storedAt0);
        EXPECT_THROW(store->insert(snippet), platform::StoreError);
        TranscriptRecord record("hello", std::nullopt, storedAt0);
        EXPECT_THROW(store->insert(record), platform::StoreError);
        kept.written = "THE";
        EXPECT_THROW(store->update(kept), platform::StoreError);
        EXPECT_THROW(store->remove(kept), platform::StoreError);
        ASSERT_TRUE(store->saveFailure());
        // Five refused writes across three models change the failure state once, so the signal
        // fires once.
        EXPECT_EQ(changes, 1);
    }
    // The refused update left the stored entry as 'the', and the refused snippet was never saved.
    EXPECT_EQ(store->dictionaryEntries().at(0).written, "the");
    EXPECT_TRUE(store->snippets().empty());
    Snippet later("sign off", "Cheers", storedAt0);
    store->insert(later);
    // The first write that succeeds clears the failure and fires the signal a second time.
    EXPECT_EQ(store->saveFailure(), std::nullopt);
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace voxelle
