#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Platform/Core/Executor.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryNotificationCenter.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/SavingNotices.h"
#include "Voxelle/Text/TranscriptHistory.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

namespace fs = std::filesystem;
using Kind = SavingNotices::Kind;

std::vector<std::string> titlesOf(const std::vector<platform::NotificationRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.content.title);
    return out;
}

class SavingNoticesTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    testing::LogCapture log;
    platform::TestMainQueue main;
    std::shared_ptr<platform::MemoryNotificationCenter> notices = std::make_shared<platform::MemoryNotificationCenter>();
};

// How the store opened is told once the main queue runs: nothing lost, nothing said.
TEST_F(SavingNoticesTest, HowTheStoreOpenedIsToldOnce) {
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
        testsupport::TempHome inner;
        auto center = std::make_shared<platform::MemoryNotificationCenter>();
        const fs::path file = CleanupStore::storeFile();
        c.spoil(file);
        auto store = ObjectStore::open(file, CleanupStore::logger());
        platform::MemoryDefaults defaults;
        SavingNotices notices(store, defaults, center, main);
        EXPECT_TRUE(center->delivered().empty()) << "told from the main queue, not before";
        main.drain();
        EXPECT_EQ(notices.told(), c.told);
        ASSERT_EQ(center->delivered().size(), c.told.size());
        if (c.told.empty()) continue;
        const auto request = center->delivered()[0];
        if (c.told[0] == Kind::storeInMemory) {
            EXPECT_EQ(request, (platform::NotificationRequest{
                                   "voxelle.saving.storeInMemory",
                                   {"Voxelle can't save your dictations",
                                    "Your history, dictionary and snippets can't be kept on disk (" +
                                        *store->openFailure() + "). Anything added now is lost when Voxelle quits.",
                                    false}}));
        } else {
            EXPECT_EQ(request.identifier, "voxelle.saving.storeStartedAfresh");
            EXPECT_NE(request.content.body.find(" kept as " + store->damagedFileKeptAs()->string() + " and "),
                      std::string::npos)
                << request.content.body;
        }
        // Asked for permission once, before the first notice.
        EXPECT_EQ(center->authorizationRequests().size(), 1u);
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

    for (int round = 0; round < 2; ++round) {
        {
            testsupport::FileSizeLimit full;
            for (int i = 0; i < 5; ++i) {
                EXPECT_THROW(history.record("dictation", std::nullopt, InsertionResult::pasted), platform::StoreError);
                EXPECT_THROW(defaults.setInteger("counter", i), platform::DefaultsError);
            }
            // The settings are also written off the main thread (the mouse's diverted buttons).
            std::thread([&] { EXPECT_THROW(defaults.setBool("elsewhere", true), platform::DefaultsError); }).join();
        }
        main.drain();
        EXPECT_EQ(saving.told(), (std::vector<Kind>{Kind::historyNotSaved, Kind::settingsNotSaved}));
        ASSERT_EQ(notices->delivered().size(), 2u);
        // Room again: both save, and the next failure tells nothing new.
        history.record("saved", std::nullopt, InsertionResult::pasted);
        defaults.setInteger("counter", 9);
        main.drain();
    }
    EXPECT_EQ(titlesOf(notices->delivered()),
              (std::vector<std::string>{"Your dictations aren't being saved", "Your settings aren't being saved"}));
    const auto settings = notices->delivered()[1];
    EXPECT_EQ(settings.identifier, "voxelle.saving.settingsNotSaved");
    EXPECT_TRUE(settings.content.body.starts_with("Voxelle can't write its settings file (cannot write "))
        << settings.content.body;
    EXPECT_TRUE(settings.content.body.ends_with("File too large). Changes apply only until Voxelle quits."))
        << settings.content.body;
    EXPECT_EQ(store->transcriptCount(), 2u);
}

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
