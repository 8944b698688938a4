/*
 * Checks that SavingNotices turns how an ObjectStore opened, and later write failures in the store
 * and the defaults, into desktop notices that are posted only when the test main queue is drained.
 * Each test builds a store (often spoiling its path on disk first), a defaults object, an
 * in-memory notification center and the fixture's main queue. It then constructs SavingNotices,
 * drains the queue, and compares told() and the center's delivered requests with what is expected.
 * Order matters: SavingNotices must still exist when main.drain() runs, or nothing is delivered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/SavingNotices.h"
#include "Voxelle/Text/TranscriptHistory.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

namespace fs = std::filesystem;
using Kind = SavingNotices::Kind;

// Collects each request's title in delivery order, so a whole sequence of notices can be compared
// in one assertion.
std::vector<std::string> titlesOf(const std::vector<platform::NotificationRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.content.title);
    return out;
}

class SavingNoticesTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    testing::LogCapture log;
    // SavingNotices posts its work here; nothing reaches a center until drain() runs it.
    platform::TestMainQueue main;
    // Handed to SavingNotices as a shared pointer, so the test can still read delivered() and
    // authorizationRequests() afterwards.
    std::shared_ptr<platform::MemoryNotificationCenter> notices = std::make_shared<platform::MemoryNotificationCenter>();
};

// How the store opened is told once the main queue runs: nothing lost, nothing said.
TEST_F(SavingNoticesTest, HowTheStoreOpenedIsToldOnce) {
    // spoil damages the store path before it is opened; told lists the kinds expected, empty for a
    // sound store.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::vector<Kind> told;
    };
    const Case cases[] = {
        {"a sound store", [](const fs::path&) {}, {}},
        {"an unusable file", [](const fs::path& f) { testsupport::writeFile(f, "not a database"); },
         {Kind::storeStartedAfresh}},
        {"nowhere to make one", [](const fs::path& f) { testsupport::writeFile(f.parent_path(), "a file"); },
         {Kind::storeInMemory}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh TempHome for each case, so one case's spoiled files don't carry into the next.
        testsupport::TempHome inner;
        auto center = std::make_shared<platform::MemoryNotificationCenter>();
        const fs::path file = CleanupStore::storeFile();
        // For "nowhere to make one", the store's parent folder path is written as a file, so no
        // folder can be made and the store falls back to memory.
        c.spoil(file);
        auto store = ObjectStore::open(file, CleanupStore::logger());
        platform::MemoryDefaults defaults;
        SavingNotices notices(store, defaults, center, main);
        // Checked before draining: constructing SavingNotices must only queue the notice, not post
        // it.
        EXPECT_TRUE(center->delivered().empty()) << "told from the main queue, not before";
        main.drain();
        EXPECT_EQ(notices.told(), c.told);
        ASSERT_EQ(center->delivered().size(), c.told.size());
        // A sound store delivers nothing, so there is no request to inspect.
        if (c.told.empty()) continue;
        const auto request = center->delivered()[0];
        if (c.told[0] == Kind::storeInMemory) {
            EXPECT_EQ(request, (platform::NotificationRequest{
                                   "voxelle.saving.storeInMemory",
                                   {"Voxelle can't save your dictations",
                                    "Your history, dictionary and snippets can't be kept on disk (" +
                                        file.parent_path().string() +
                                        " is a file where a folder should be; move or rename it, then restart "
                                        "Voxelle). Anything added now is lost when Voxelle quits.",
                                    false}}));
        } else {
            EXPECT_EQ(request.identifier, "voxelle.saving.storeStartedAfresh");
            // The name the damaged file was kept as is only known after open, so the body is
            // matched by this substring rather than in full.
            EXPECT_NE(request.content.body.find(" kept as " + store->damagedFileKeptAs()->string() + " and "),
                      std::string::npos)
                << request.content.body;
        }
        // Asked for permission once, before the first notice.
        EXPECT_EQ(center->authorizationRequests().size(), 1u);
    }
}

// Something other than a regular file beside a sound store ("-wal", "-shm", "-journal")
// is set aside alone: the history is there as it was, and the user is told what stood in
// the way and that their records are intact.
TEST_F(SavingNoticesTest, AStrayFileBesideTheStoreIsSetAsideAndTheHistoryKept) {
    struct StandIn {
        const char* name;
        std::function<void(const fs::path&)> place;
        // How the notice says what became of it, after the path.
        std::function<std::string(const fs::path&)> said;
    };
    const StandIn standIns[] = {
        {"a FIFO", [](const fs::path& p) { testsupport::makeFifo(p); },
         [](const fs::path&) { return std::string(" was a FIFO, not a regular file, and was removed"); }},
        {"a folder", [](const fs::path& p) { testsupport::writeFile(p / "inside.txt", "keep"); },
         [](const fs::path& p) {
             return " was a folder, not a regular file, and was moved aside as " + p.string() + ".aside";
         }},
    };
    const fs::path file = CleanupStore::storeFile();
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        for (const auto& standIn : standIns) {
            SCOPED_TRACE(std::string(standIn.name) + " as its " + suffix);
            // Starting clean makes the store below hold exactly the three records inserted, which
            // the count check relies on.
            fs::remove_all(file.parent_path());
            {
                // Scoped so this store is released before the stray is placed and the store is
                // opened again.
                auto earlier = ObjectStore::open(file, CleanupStore::logger());
                ASSERT_FALSE(earlier->isInMemory());
                for (const char* text : {"One.", "Two.", "Three."}) {
                    TranscriptRecord record(text, std::nullopt, platform::WallTime{});
                    earlier->insert(record);
                }
            }
            // fs::path += appends without a separator, so the stray sits right beside the store
            // file with the suffix tacked on.
            const fs::path stray = fs::path(file) += suffix;
            standIn.place(stray);

            auto center = std::make_shared<platform::MemoryNotificationCenter>();
            auto store = ObjectStore::open(file, CleanupStore::logger());
            platform::MemoryDefaults defaults;
            SavingNotices saving(store, defaults, center, main);
            main.drain();
            EXPECT_FALSE(store->isInMemory());
            // Only the stray is dealt with: the store itself is not treated as damaged, so no kept
            // copy and no ".corrupt" file appear.
            EXPECT_EQ(store->damagedFileKeptAs(), std::nullopt);
            EXPECT_EQ(store->transcriptCount(), 3u) << "the history is there as it was";
            EXPECT_FALSE(fs::exists(fs::path(file) += ".corrupt"));
            EXPECT_EQ(saving.told(), std::vector<Kind>{Kind::storeCompanionSetAside});
            ASSERT_EQ(center->delivered().size(), 1u);
            EXPECT_EQ(center->delivered()[0],
                      (platform::NotificationRequest{"voxelle.saving.storeCompanionSetAside",
                                                     {"Voxelle set a stray file aside",
                                                      "Something stood in its store's way: " + stray.string() +
                                                          standIn.said(stray) +
                                                          ". Your history, dictionary and snippets are intact.",
                                                      false}}));
        }
    }
}

// Why nothing is kept is said in the user's words, with what to do: never SQLite's
// "unable to open database file" or "disk I/O error".
TEST_F(SavingNoticesTest, WhyTheStoreRunsInMemoryIsSaidInTheUsersWords) {
    const fs::path file = CleanupStore::storeFile();
    const fs::path folder = file.parent_path();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string reason;
        // Run without the power to override file modes (as root would).
        bool modesBind = false;
    };
    // The same schema with its version set to 2, used to write a store file that the open below
    // must report as written by a newer version.
    platform::StoreSchema newer = ObjectStore::schema();
    newer.version = 2;
    const Case cases[] = {
        {"a file where its folder should be", [&] { testsupport::writeFile(folder, "a file"); },
         folder.string() + " is a file where a folder should be; move or rename it, then restart Voxelle"},
        {"a read-only folder",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "the folder " + folder.string() + " is read-only; make it writable for your user, then restart Voxelle",
         true},
        {"a read-only store file",
         [&] {
             ObjectStore::open(file, CleanupStore::logger());
             fs::permissions(file, fs::perms::owner_read);
         },
         "the file " + file.string() + " is read-only; make it writable for your user, then restart Voxelle", true},
        {"a store of a newer version", [&] { platform::Store::open(file, newer); },
         "the store file " + file.string() +
             " was written by a newer version of this program; use that version, or update this one, then restart "
             "Voxelle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores write permission first, so remove_all can delete a folder left read-only by the
        // previous case.
        if (fs::is_directory(folder)) fs::permissions(folder, fs::perms::owner_all);
        fs::remove_all(folder);
        c.spoil();
        std::shared_ptr<ObjectStore> store;
        {
            // Held in an optional so the override is dropped only for modesBind cases, and
            // restored when the block ends, before the permissions are repaired below.
            std::optional<testsupport::WithoutPermissionOverride> noOverride;
            if (c.modesBind) noOverride.emplace();
            store = ObjectStore::open(file, CleanupStore::logger());
        }
        // Makes the folder writable again so the next case can remove it.
        if (fs::is_directory(folder)) fs::permissions(folder, fs::perms::owner_all);
        // Every case must fall back to memory; the body check below assumes exactly one
        // storeInMemory notice.
        ASSERT_TRUE(store->isInMemory());
        auto center = std::make_shared<platform::MemoryNotificationCenter>();
        platform::MemoryDefaults defaults;
        SavingNotices saving(store, defaults, center, main);
        main.drain();
        ASSERT_EQ(center->delivered().size(), 1u);
        EXPECT_EQ(center->delivered()[0].content.body, "Your history, dictionary and snippets can't be kept on disk (" +
                                                           c.reason +
                                                           "). Anything added now is lost when Voxelle quits.");
    }
}

// A full disk refuses every dictation and every setting: the user is told once of each,
// and not again when it recurs after the disk had room for a while.
TEST_F(SavingNoticesTest, AFullDiskIsToldOnceForTheHistoryAndOnceForTheSettings) {
    auto store = ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
    platform::ManualClock clock;
    TranscriptHistory history(store, clock);
    platform::FileDefaults defaults(home.configHome() / "voxelle" / "defaults.json");
    SavingNotices saving(store, defaults, notices, main);
    main.drain();
    EXPECT_TRUE(notices->delivered().empty());

    // The second round repeats the failures after both writes have succeeded; the totals after the
    // loop show it adds no notices.
    for (int round = 0; round < 2; ++round) {
        {
            // The limit holds only inside this block, so writes fail within it and succeed after
            // it.
            testsupport::FileSizeLimit full;
            for (int i = 0; i < 5; ++i) {
                // Five failures of each kind, yet told() must list each kind once.
                EXPECT_THROW(history.record("dictation", std::nullopt, InsertionResult::pasted), platform::StoreError);
                EXPECT_THROW(defaults.setInteger("counter", i), platform::DefaultsError);
            }
            // The settings are also written off the main thread (the mouse's diverted buttons).
            std::thread([&] { EXPECT_THROW(defaults.setBool("elsewhere", true), platform::DefaultsError); }).join();
        }
        // The failures, including the one from the other thread, become notices only when the
        // queue runs.
        main.drain();
        EXPECT_EQ(saving.told(), (std::vector<Kind>{Kind::historyNotSaved, Kind::settingsNotSaved}));
        // Still two after the second round, so a recurring failure is not told again.
        ASSERT_EQ(notices->delivered().size(), 2u);
        // Room again: both save, and the next failure tells nothing new.
        history.record("saved", std::nullopt, InsertionResult::pasted);
        defaults.setInteger("counter", 9);
        main.drain();
    }
    EXPECT_EQ(titlesOf(notices->delivered()),
              (std::vector<std::string>{"Your dictations aren't being saved", "Your settings aren't being saved"}));
    EXPECT_EQ(notices->delivered()[0].content.body,
              "Voxelle can't write to its store (a file in " + CleanupStore::storeFile().parent_path().string() +
                  " has reached the file size limit set for this program with ulimit -f; raise or lift that limit). "
                  "New dictations, dictionary entries and snippets aren't kept until it can.");
    const auto settings = notices->delivered()[1];
    EXPECT_EQ(settings.identifier, "voxelle.saving.settingsNotSaved");
    EXPECT_EQ(settings.content.body,
              "Voxelle can't write its settings file (a file in " + (home.configHome() / "voxelle").string() +
                  " has reached the file size limit set for this program with ulimit -f; raise or lift that limit). "
                  "Changes apply only until Voxelle quits.");
    // Only the two "saved" records, one per round, reached the store; every record tried under the
    // limit was refused.
    EXPECT_EQ(store->transcriptCount(), 2u);
}

// A file where the store folder should be forces storeInMemory; the center refuses every notice,
// yet the kind still counts as told and the refusal is logged once.
TEST_F(SavingNoticesTest, ANoticeTheDesktopRefusesIsLogged) {
    testsupport::writeFile(CleanupStore::storeFile().parent_path(), "a file");
    auto store = ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
    platform::MemoryDefaults defaults;
    notices->setAddFailure("no notification service");
    SavingNotices saving(store, defaults, notices, main);
    main.drain();
    EXPECT_EQ(saving.told(), std::vector<Kind>{Kind::storeInMemory});
    EXPECT_EQ(log.count("CleanupStore", "notice storeInMemory not shown: no notification service"), 1u);
}

// SavingNotices is destroyed before the queue runs, so the queued work must find it gone and post
// nothing.
TEST_F(SavingNoticesTest, NothingIsToldOnceItIsGone) {
    testsupport::writeFile(CleanupStore::storeFile().parent_path(), "a file");
    auto store = ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
    platform::MemoryDefaults defaults;
    { SavingNotices saving(store, defaults, notices, main); }
    main.drain();
    EXPECT_TRUE(notices->delivered().empty());
}

}  // namespace
}  // namespace voxelle
