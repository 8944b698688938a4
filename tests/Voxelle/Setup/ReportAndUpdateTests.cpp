#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "Platform/Core/Executor.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "tests/Support/TempHome.h"
#include "Voxelle/Setup/RecoverySheetModel.h"
#include "Voxelle/Setup/SupportRequest.h"
#include "Voxelle/Setup/UpdaterViewModel.h"
#include "tests/Voxelle/Setup/SetupTestSupport.h"

using namespace voxelle;

// --- recovery sheet ------------------------------------------------------------------

TEST(RecoverySheet, OpensTheInputMonitoringGuidanceRelaunchesAndResetsOnlyWhenExpanded) {
    setuptest::World w;
    w.defaults.setInteger(PermissionsService::attemptsKey, 3);
    std::vector<std::string> opened;
    int relaunches = 0, dismissals = 0;
    RecoverySheetModel sheet(w.permissions, {[&](const std::string& url) { opened.push_back(url); },
                                             [&] { ++relaunches; }, [&] { ++dismissals; }});
    ASSERT_EQ(InputMonitoringRecovery::steps.size(), 4u);
    // The steps are the Linux ones, with the very command and rule the guidance shows.
    const std::string guidance = SystemSettingsLink::linuxGuidance(PermissionKind::inputMonitoring);
    for (std::string_view needle : {"sudo usermod -aG input $USER", "KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\""})
        EXPECT_NE(guidance.find(needle), std::string::npos) << needle;
    EXPECT_NE(std::string(InputMonitoringRecovery::steps[0]).find("sudo usermod -aG input $USER"), std::string::npos);
    EXPECT_NE(std::string(InputMonitoringRecovery::steps[1]).find("KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\""),
              std::string::npos);
    // Both say where the rule goes and make udev read it, with the same commands, each
    // between backticks (a line of its own on screen).
    std::string steps;
    for (std::string_view step : InputMonitoringRecovery::steps) steps += std::string(step) + "\n";
    for (std::string_view command : {kInputGroupCommand, kUinputRuleCommand, kUinputModuleCommand, kUdevReloadCommand}) {
        const std::string quoted = "`" + std::string(command) + "`";
        EXPECT_NE(guidance.find(quoted), std::string::npos) << command;
        EXPECT_NE(steps.find(quoted), std::string::npos) << command;
    }
    EXPECT_NE(std::string(kUinputRuleCommand).find(std::string(kUinputRule)), std::string::npos);
    EXPECT_NE(std::string(kUinputRuleCommand).find("/etc/udev/rules.d/"), std::string::npos);
    EXPECT_NE(std::string(kUdevReloadCommand).find("udevadm control --reload-rules && sudo udevadm trigger"),
              std::string::npos);
    EXPECT_NE(std::string(InputMonitoringRecovery::steps[2]).find("Log out"), std::string::npos);
    // A log-out ends the program: Quit and Reopen is for the one who needed none.
    EXPECT_EQ(std::string(InputMonitoringRecovery::steps[2]).find("Quit and Reopen"), std::string::npos);
    EXPECT_EQ(InputMonitoringRecovery::steps[3],
              "Were you in the input group already? Then there is no need to log out: choose Quit and Reopen \u2014 "
              "Voxelle only picks up this permission when the app restarts.");
    sheet.openInputMonitoringSettings();
    EXPECT_EQ(opened, std::vector<std::string>{
                          "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"});
    sheet.quitAndReopen();
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(sheet.resetVisible());
    sheet.resetAndReopen();
    EXPECT_EQ(w.relaunches, 0) << "hidden until \"Still not working?\" is expanded";
    EXPECT_TRUE(w.defaults.contains(PermissionsService::attemptsKey));
    sheet.setShowingLastResort(true);
    EXPECT_TRUE(sheet.resetVisible());
    sheet.resetAndReopen();
    EXPECT_EQ(w.relaunches, 1);
    EXPECT_FALSE(w.defaults.contains(PermissionsService::attemptsKey));
    sheet.close();
    EXPECT_EQ(dismissals, 1);
}

// --- updates -------------------------------------------------------------------------

using setuptest::ScriptedUpdater;

TEST(UpdaterViewModel, CallbacksFromAnyThreadLandOnTheMainQueueInOrder) {
    platform::TestMainQueue queue;
    auto owned = std::make_unique<ScriptedUpdater>();
    ScriptedUpdater& u = *owned;
    int fronts = 0;
    UpdaterViewModel model(std::move(owned), queue, [&] { ++fronts; });
    EXPECT_EQ(u.starts, 1);
    queue.drain();
    EXPECT_FALSE(model.canCheckForUpdates());
    std::thread([&] { u.canCheckChanged.emit(true); }).join();
    EXPECT_FALSE(model.canCheckForUpdates()) << "nothing changes before the main queue runs";
    queue.drain();
    EXPECT_TRUE(model.canCheckForUpdates());

    std::thread([&] { u.delegate.didFindValidUpdate("1.3.0"); }).join();
    EXPECT_FALSE(model.updateAvailable());
    queue.drain();
    EXPECT_TRUE(model.updateAvailable());
    EXPECT_EQ(model.availableVersion(), "1.3.0");
    u.delegate.didAbort("offline");
    queue.drain();
    EXPECT_FALSE(model.updateAvailable());
    EXPECT_EQ(model.availableVersion(), std::nullopt);

    u.delegate.willHandleShowingUpdate("1.4.0");
    queue.drain();
    EXPECT_TRUE(model.updateAvailable());
    EXPECT_EQ(fronts, 1);
    u.delegate.willFinishUpdateSession();
    queue.drain();
    EXPECT_FALSE(model.updateAvailable());
    EXPECT_EQ(model.availableVersion(), std::nullopt);
    model.checkForUpdates();
    EXPECT_EQ(u.checks, 1);
}

TEST(UpdaterViewModel, TheLinuxControllerNeverAllowsACheck) {
    platform::TestMainQueue queue;
    UpdaterViewModel model(std::make_unique<NoUpdaterController>(), queue, {});
    queue.drain();
    EXPECT_FALSE(model.canCheckForUpdates());
    EXPECT_FALSE(model.updateAvailable());
}

// --- problem report --------------------------------------------------------------------

namespace {

class ReportTest : public ::testing::Test {
protected:
    ReportTest() {
        previous = platform::exchangeLogSink(sink);
        home.setEnv("PATH", bin.string());
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(home.downloads());
        testsupport::writeFile(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        testsupport::writeFile(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        testsupport::writeFile(root / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
        testsupport::writeFile(root / "sys/class/dmi/id/product_name", "21CB\n");
    }
    ~ReportTest() override { platform::exchangeLogSink(previous); }

    // A program on PATH (never run: `run` stands in for starting it).
    void fakeProgram(const std::string& name) {
        const auto path = bin / name;
        testsupport::writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
    }
    // A program the report started; it has ended once `ended` was called (end()).
    struct Started {
        std::string program;
        std::vector<std::string> arguments;
        SupportRequest::System::Ended ended;
    };
    // Ends the `index`th program started, as run() would tell once it has ended.
    void end(std::size_t index, bool succeeded) {
        ASSERT_LT(index, started.size());
        ASSERT_TRUE(started[index].ended) << "ended twice";
        // What it starts next lands in `started`: the answer must not live there meanwhile.
        auto ended = std::move(started[index].ended);
        started[index].ended = nullptr;
        ended(succeeded);
    }
    SupportRequest::System system() {
        auto s = SupportRequest::System::current(defaults);
        s.root = root;
        s.clock = &clock;
        s.downloads = [this] { return home.downloads(); };
        s.showItem = [this](const std::filesystem::path& p) { shown.push_back(p); };
        // A program not on PATH cannot be started, and says so at once; any other runs
        // until the test ends it.
        s.run = [this](const std::string& program, const std::vector<std::string>& arguments,
                       SupportRequest::System::Ended ended) {
            tried.push_back(program);
            if (!std::filesystem::exists(bin / program)) return ended(false);
            started.push_back({program, arguments, std::move(ended)});
        };
        s.appVersion = "1.2.0";
        s.build = "45";
        return s;
    }
    void log(int count, std::size_t messageBytes = 10) {
        for (int i = 0; i < count; ++i) {
            platform::LogEntry e;
            e.subsystem = "com.voxelle.mac";
            e.category = "pipeline";
            e.level = platform::LogLevel::notice;
            e.time = platform::WallTime(std::chrono::seconds(1'769'850'307 + i));
            e.message = "entry " + std::to_string(i) + " " + std::string(messageBytes, 'x');
            e.process = platform::logProcess();
            sink->write(e);
        }
    }

    testsupport::TempHome home;
    std::filesystem::path bin = home.path() / "bin";
    std::filesystem::path root = home.path() / "machine";
    std::shared_ptr<platform::MemoryLogSink> sink = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> previous;
    platform::MemoryDefaults defaults;
    platform::ManualClock clock{platform::WallTime(std::chrono::seconds(1'769'850'307))};
    std::vector<std::filesystem::path> shown;
    // Every program the report asked for, started or not.
    std::vector<std::string> tried;
    std::vector<Started> started;
};

}  // namespace

TEST_F(ReportTest, TheNewest200NoticeAndAboveEntriesInTimeOrder) {
    log(250);
    platform::LogEntry debug{"com.voxelle.mac", "pipeline", platform::LogLevel::info, {}, "quiet",
                             platform::logProcess()};
    sink->write(debug);
    platform::LogEntry other{"com.other", "x", platform::LogLevel::fault, {}, "elsewhere", platform::logProcess()};
    sink->write(other);
    const auto lines = SupportRequest::recentLogLines(200);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "2026-01-31T09:05:57Z [pipeline] entry 50 xxxxxxxxxx");
    EXPECT_EQ(lines.back().substr(0, 37), "2026-01-31T09:09:16Z [pipeline] entry");
    for (const auto& l : lines) EXPECT_EQ(l.find("quiet"), std::string::npos);
}

// The log file outlives the run that wrote it; a report speaks of this run only, even
// when an earlier run's entries are newer than some of this one's or share its pid.
TEST_F(ReportTest, OnlyThisRunsEntriesAreReported) {
    const auto folder = home.path() / "logs";
    auto file = std::make_shared<platform::FileLogSink>(folder);
    platform::exchangeLogSink(file);
    const std::string pid = platform::logProcess().substr(0, platform::logProcess().find('-'));
    auto entry = [](std::string message, std::string process) {
        return platform::LogEntry{"com.voxelle.mac", "launch", platform::LogLevel::error,
                                  platform::WallTime(std::chrono::seconds(1'769'850'307)), std::move(message),
                                  std::move(process)};
    };
    file->write(entry("earlier run, same pid", pid + "-0000000000000000"));
    platform::Logger("com.voxelle.mac", "launch").error("this run");
    file->write(entry("earlier run, before the run mark was kept", ""));
    // An earlier run's line as it stands in an older file.
    std::ofstream(folder / "log.jsonl", std::ios::app)
        << R"({"time":"2026-01-31T09:05:07.000Z","subsystem":"com.voxelle.mac","category":"launch",)"
        << R"("level":"fault","message":"old layout"})" << "\n";
    platform::Logger("com.voxelle.mac", "launch").notice("this run again");
    const auto lines = SupportRequest::recentLogLines(200);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[launch] this run"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[launch] this run again"), std::string::npos) << lines[1];
    // A new sink over the same files (as after a restart of the sink) still tells the runs apart.
    platform::exchangeLogSink(std::make_shared<platform::FileLogSink>(folder));
    EXPECT_EQ(SupportRequest::recentLogLines(200).size(), 2u);
    EXPECT_EQ(SupportRequest::recentLogLines(1).size(), 1u);
    EXPECT_NE(SupportRequest::recentLogLines(1)[0].find("this run again"), std::string::npos);
}

TEST_F(ReportTest, SystemModelAndEngineLines) {
    EXPECT_EQ(SupportRequest::systemVersion(root), "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)");
    EXPECT_EQ(SupportRequest::macModel(root), "LENOVO 21CB");
    EXPECT_EQ(SupportRequest::macModel(home.path() / "nothing"), "Unknown");
    EXPECT_EQ(SupportRequest::systemVersion(home.path() / "nothing"), "Unknown");
    EXPECT_EQ(SupportRequest::currentEngineName(defaults), "Parakeet by NVIDIA");
    defaults.setString("transcriptionEngine", "whisperish");
    EXPECT_EQ(SupportRequest::currentEngineName(defaults), "Parakeet by NVIDIA");
    defaults.setString("transcriptionEngine", "whisper");
    EXPECT_EQ(SupportRequest::currentEngineName(defaults), "Whisper by OpenAI (experimental)");
}

TEST_F(ReportTest, TheLimitCountsUserPerceivedCharacters) {
    // A family emoji and an "e" with two combining marks are one character each.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string marked = "e\u0301\u0323";
    std::string text;
    for (int i = 0; i < 2000; ++i) text += (i % 2 ? family : marked) + "a";
    EXPECT_EQ(SupportRequest::characterCount(text), 4000u);
    EXPECT_EQ(SupportRequest::characterCount(text + family), 4001u);
    EXPECT_EQ(SupportRequest::firstCharacters(text + family, 4000), text);
    EXPECT_EQ(SupportRequest::firstCharacters(marked + family, 1), marked);
}

TEST_F(ReportTest, AShortReportGoesInlineToXdgEmail) {
    fakeProgram("xdg-email");
    fakeProgram("xdg-open");
    log(3);
    SupportRequest::compose(system());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "xdg-email");
    const auto args = started[0].arguments;
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "--subject");
    EXPECT_EQ(args[1], "Voxelle 1.2.0 (build 45)");
    EXPECT_EQ(args[2], "--body");
    EXPECT_NE(args[3].find("--- About this computer and app ---\nVoxelle: 1.2.0 (build 45)\n"
                           "OS: Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)\nComputer: LENOVO 21CB\n"
                           "Engine: Parakeet by NVIDIA\n"),
              std::string::npos)
        << args[3];
    EXPECT_NE(args[3].find("--- Recent activity ---\n2026-01-31T09:05:07Z [pipeline] entry 0"), std::string::npos);
    EXPECT_EQ(args[4], SupportRequest::supportAddress);
    end(0, true);
    EXPECT_EQ(tried, std::vector<std::string>{"xdg-email"});
    EXPECT_TRUE(shown.empty());
}

TEST_F(ReportTest, ALongReportIsAttachedFromDownloadsAndWithoutXdgEmailTheMailtoAddressOpens) {
    fakeProgram("xdg-open");
    log(200, 60);
    // A link planted at the report's name (or at a temporary name beside it) is replaced,
    // never written through; the report is the user's alone under the usual umask.
    const std::string name = SupportRequest::diagnosticsFileName(clock.wallNow());
    const auto file = home.downloads() / name;
    const auto elsewhere = home.path() / "elsewhere.txt";
    testsupport::writeFile(elsewhere, "theirs");
    std::filesystem::create_symlink(elsewhere, file);
    std::filesystem::create_symlink(elsewhere, home.downloads() / ("." + name + ".tmp"));
    const mode_t savedMask = ::umask(022);
    SupportRequest::compose(system());
    ::umask(savedMask);
    EXPECT_EQ(name.substr(0, 20), "Voxelle-Diagnostics-");
    EXPECT_EQ(name.size(), std::string("Voxelle-Diagnostics-2026-01-31-0905.txt").size());
    EXPECT_NE(testsupport::readFile(file).find("entry 199"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(elsewhere), "theirs");
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(tried, std::vector<std::string>{"xdg-open"}) << "xdg-email is not on PATH";
    ASSERT_EQ(started.size(), 1u);
    const auto args = started[0].arguments;
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].rfind("mailto:support@voxelle.app?subject=Voxelle%201.2.0%20%28build%2045%29&body=", 0), 0u);
    EXPECT_NE(args[0].find("it%27s%20attached%20as%20" + name), std::string::npos);
    // Shown while xdg-open runs (it may run as long as the mail program), for the user to
    // attach it by hand; once only.
    EXPECT_EQ(shown, std::vector<std::filesystem::path>{file});
    end(0, true);
    EXPECT_EQ(shown, std::vector<std::filesystem::path>{file});
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(ReportTest, AFileInPlaceOfDownloadsSendsTheFirst4000CharactersInline) {
    fakeProgram("xdg-email");
    std::filesystem::remove_all(home.downloads());
    testsupport::writeFile(home.downloads(), "not a folder");
    log(200, 60);
    SupportRequest::compose(system());
    ASSERT_EQ(started.size(), 1u);
    const auto args = started[0].arguments;
    ASSERT_EQ(args.size(), 5u) << "no attachment";
    EXPECT_EQ(SupportRequest::characterCount(args[3]), 4000u);
    EXPECT_EQ(args[3].rfind("What went wrong?", 0), 0u);
}

// Without xdg-email and with no xdg-open that can open the address, the report is never
// lost silently: it is kept in a private file the user is told of, shown in the file
// manager, and the failure is logged. It goes where the user will look: the Downloads
// folder, else the home folder; only when neither takes it the program's own folder,
// hidden from file managers, and the message says so.
TEST_F(ReportTest, WithoutAMailProgramTheReportIsKeptInAPrivateFileTheUserIsToldOf) {
    struct Row {
        const char* name;
        bool xdgOpenFails;     // present, but nothing opens "mailto:" (it ends non-zero)
        bool downloads;        // a Downloads folder
        bool home;             // the home folder takes the file
        bool ownFolder;        // the program's own folder can be made
        int longReport;        // log lines of 60 bytes: 200 needs an attachment
        const char* where;     // "downloads", "home", "own" or "" (not saved)
    } rows[] = {
        {"no xdg-open", false, true, true, true, 3, "downloads"},
        {"xdg-open opens nothing", true, true, true, true, 3, "downloads"},
        {"no Downloads folder", false, false, true, true, 3, "home"},
        {"no Downloads folder and a home that takes nothing", false, false, false, true, 3, "own"},
        {"nowhere to keep it", false, false, false, false, 3, ""},
        {"a long report is its attachment", false, true, true, true, 200, "downloads"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(bin);
        if (row.xdgOpenFails) fakeProgram("xdg-open");
        started.clear();
        std::filesystem::remove_all(home.downloads());
        if (row.downloads) std::filesystem::create_directories(home.downloads());
        const auto index = std::to_string(&row - rows);
        const auto own = home.path() / ("own-" + index);
        const auto userHome = home.path() / ("home-" + index);
        if (row.home) std::filesystem::create_directories(userHome);
        if (!row.ownFolder) testsupport::writeFile(home.path() / "blocked", "a file, not a folder");
        sink->clear();
        log(row.longReport, 60);
        std::vector<SupportRequest::UnsentNotice> told;
        shown.clear();
        auto s = system();
        // A home that takes nothing: not a folder.
        s.home = [&] { return row.home ? userHome : home.path() / "blocked" / "home"; };
        s.ownFolder = [&] { return row.ownFolder ? own : home.path() / "blocked" / "inside"; };
        s.tell = [&](const SupportRequest::UnsentNotice& notice) { told.push_back(notice); };
        SupportRequest::compose(s);
        if (row.xdgOpenFails) {
            ASSERT_EQ(started.size(), 1u);
            EXPECT_TRUE(told.empty()) << "told while xdg-open runs";
            end(0, false);
        }

        const std::string name = SupportRequest::diagnosticsFileName(clock.wallNow());
        const std::string where = row.where;
        const std::optional<std::filesystem::path> file =
            where == "downloads" ? std::optional(home.downloads() / name)
            : where == "home"    ? std::optional(userHome / name)
            : where == "own"     ? std::optional(own / name)
                                 : std::nullopt;
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].title, "Report a Problem");
        EXPECT_EQ(told[0].file, file);
        bool logged = false;
        for (const auto& e : sink->entries())
            logged |= e.level == platform::LogLevel::error && e.category == "SupportRequest" &&
                      e.message.find("no e-mail program could be opened") == 0;
        EXPECT_TRUE(logged);
        if (!file) {
            EXPECT_EQ(told[0].message(),
                      "No e-mail program could be opened, and the report could not be saved either. Please write to "
                      "support@voxelle.app and describe what went wrong.");
            EXPECT_TRUE(shown.empty());
            continue;
        }
        // The path whole on a line of its own, between what leads to it and what to do.
        EXPECT_EQ(told[0].message(), told[0].lead + "\n" + file->string() + "\n" + told[0].rest);
        EXPECT_EQ(told[0].rest,
                  "Read it through, then send it to support@voxelle.app from any e-mail account. It holds no dictated "
                  "text.");
        // The program's own folder is hidden: the message says so plainly.
        EXPECT_EQ(told[0].lead,
                  where == "own" ? "No e-mail program could be opened, so your report is saved in Voxelle's own "
                                   "folder, which file managers hide. Show in Folder opens it, or copy its path:"
                                 : "No e-mail program could be opened, so your report is saved here:");
        EXPECT_EQ(shown, std::vector<std::filesystem::path>{*file});
        const std::string text = testsupport::readFile(*file);
        EXPECT_NE(text.find("What went wrong?"), std::string::npos);
        EXPECT_NE(text.find(row.longReport > 3 ? "entry 199" : "entry 2"), std::string::npos);
        if (row.longReport <= 3) {
            EXPECT_EQ(text.rfind("To: support@voxelle.app\nSubject: Voxelle 1.2.0 (build 45)\n\n", 0), 0u);
        }
        EXPECT_EQ(std::filesystem::status(*file).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        if (where == "own") {
            EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
        }
    }
}

// The composers' ends decide, whenever they come: nothing waits for them. A composer that
// exits 0, or still runs (it may stay open as long as the user writes), has opened and
// nothing more happens; one that ends non-zero or is missing hands the report on, from
// xdg-email to the "mailto:" address through xdg-open, and from there to the kept file
// and its notice. Nothing is told while a composer runs.
TEST_F(ReportTest, EachComposersExitStatusDecidesTheNextStep) {
    enum class Ends { opens, fails, runs, missing };
    enum class Then { nothingMore, keptAndTold };
    struct Row {
        const char* name;
        Ends xdgEmail;
        Ends xdgOpen;
        std::vector<std::string> tried;
        Then then;
    } rows[] = {
        {"xdg-email exits 0", Ends::opens, Ends::fails, {"xdg-email"}, Then::nothingMore},
        {"xdg-email still runs", Ends::runs, Ends::fails, {"xdg-email"}, Then::nothingMore},
        {"xdg-email fails, xdg-open exits 0", Ends::fails, Ends::opens, {"xdg-email", "xdg-open"}, Then::nothingMore},
        {"xdg-email fails, xdg-open still runs", Ends::fails, Ends::runs, {"xdg-email", "xdg-open"},
         Then::nothingMore},
        {"xdg-email fails, xdg-open fails", Ends::fails, Ends::fails, {"xdg-email", "xdg-open"}, Then::keptAndTold},
        {"xdg-email fails, no xdg-open", Ends::fails, Ends::missing, {"xdg-email", "xdg-open"}, Then::keptAndTold},
        {"no xdg-email, xdg-open exits 0", Ends::missing, Ends::opens, {"xdg-open"}, Then::nothingMore},
        {"no xdg-email, xdg-open fails", Ends::missing, Ends::fails, {"xdg-open"}, Then::keptAndTold},
        {"no xdg-email, no xdg-open", Ends::missing, Ends::missing, {"xdg-open"}, Then::keptAndTold},
    };
    const auto file = home.downloads() / SupportRequest::diagnosticsFileName(clock.wallNow());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(bin);
        std::filesystem::remove(file);
        if (row.xdgEmail != Ends::missing) fakeProgram("xdg-email");
        if (row.xdgOpen != Ends::missing) fakeProgram("xdg-open");
        tried.clear();
        started.clear();
        shown.clear();
        sink->clear();
        log(3);
        std::vector<SupportRequest::UnsentNotice> told;
        auto s = system();
        s.tell = [&](const SupportRequest::UnsentNotice& notice) { told.push_back(notice); };
        SupportRequest::compose(s);

        // Each started composer ends as the row says, one after the other, long after
        // compose() has returned.
        for (std::size_t i = 0; i < started.size(); ++i) {
            const Ends ends = started[i].program == "xdg-email" ? row.xdgEmail : row.xdgOpen;
            EXPECT_TRUE(told.empty()) << "told while " << started[i].program << " runs";
            EXPECT_EQ(started.size(), i + 1) << "the next composer started while " << started[i].program << " runs";
            if (ends != Ends::runs) end(i, ends == Ends::opens);
        }
        EXPECT_EQ(tried, row.tried);
        if (!started.empty() && started.back().program == "xdg-open")
            EXPECT_EQ(started.back().arguments.at(0).rfind("mailto:support@voxelle.app?subject=", 0), 0u);
        if (row.then == Then::nothingMore) {
            EXPECT_TRUE(told.empty());
            EXPECT_TRUE(shown.empty());
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_NE(sink->entries().back().category, "SupportRequest") << "nothing to log";
            continue;
        }
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], SupportRequest::unsentNotice(file, SupportRequest::KeptIn::downloads));
        EXPECT_EQ(shown, std::vector<std::filesystem::path>{file});
        EXPECT_NE(testsupport::readFile(file).find("entry 2"), std::string::npos);
        ASSERT_FALSE(sink->entries().empty());
        EXPECT_EQ(sink->entries().back().message, "no e-mail program could be opened; the report is saved in " +
                                                      file.string());
    }
}
