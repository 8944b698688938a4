// A test run writes nothing outside its own temporary home: every folder the platform
// resolves, the process-wide settings file and the process-wide log lie inside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Core/Paths.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "tests/Support/TestMain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// True when `path` is `folder` or lies below it.
bool inside(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

TEST(TestRunHome, EveryFolderTheRunResolvesIsInsideItsTemporaryHome) {
    const fs::path& runHome = testsupport::testRunHome();
    ASSERT_FALSE(runHome.empty());
    ASSERT_TRUE(fs::is_directory(runHome));
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        EXPECT_FALSE(inside(runHome, pw->pw_dir)) << "the temporary home lies in the user's home " << pw->pw_dir;
    }

    const std::pair<const char*, fs::path> folders[] = {
        {"home", paths::home()},
        {"data", paths::dataHome()},
        {"config", paths::configHome()},
        {"state", paths::stateHome()},
        {"cache", paths::cacheHome()},
        {"downloads", paths::downloads()},
        {"temporary", paths::temporary()},
        {"system temporary", fs::temp_directory_path()},
        {"settings folder", paths::appConfigFolder()},
        {"log folder", paths::appStateFolder()},
    };
    EXPECT_EQ(paths::home(), runHome);
    for (const auto& [name, folder] : folders) EXPECT_TRUE(inside(folder, runHome)) << name << ": " << folder;
    EXPECT_EQ(appIdentity(), testsupport::testIdentity());
}

TEST(TestRunHome, TheProcessWideSettingsAndLogWriteInsideIt) {
    const fs::path& runHome = testsupport::testRunHome();
    Defaults::setShared(nullptr);
    auto* settings = dynamic_cast<FileDefaults*>(&Defaults::shared());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->file(), runHome / ".config" / "testbed" / "defaults.json");
    Defaults::setShared(nullptr);

    auto before = exchangeLogSink(nullptr);
    Logger("org.example.testbed", "TestRun").notice("written inside the run's home");
    auto read = logSink()->read("org.example.testbed", LogLevel::notice, 1);
    setLogSink(before);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(runHome / ".local" / "state" / "testbed" / "logs" / "log.jsonl"));
}

}  // namespace
}  // namespace platform
