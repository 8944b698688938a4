// The program's identity gives the platform the same folders, log subsystem, user agent
// and device names the program has always had.
#include "Voxelle/Core/AppIdentity.h"

#include <gtest/gtest.h>

#include "Platform/Core/Paths.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Input/OwnDevices.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/HttpSession.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/TestMain.h"

namespace voxelle {
namespace {

namespace fs = std::filesystem;

TEST(VoxelleIdentity, ThePlatformDerivesTheProgramsNamesFromIt) {
    // Every expected path below is rooted at home's config or state home rather than at the real
    // user folders.
    testsupport::TempHome home;
    testsupport::ScopedAppIdentity voxelle(identity());

    EXPECT_EQ(platform::appIdentity(), (platform::AppIdentity{"com.voxelle.mac", "Voxelle", "voxelle", "1.0"}));
    EXPECT_EQ(platform::paths::appConfigFolder(), home.configHome() / "voxelle");
    EXPECT_EQ(platform::paths::appStateFolder(), home.stateHome() / "voxelle");
    EXPECT_EQ(platform::HttpSessionOptions{}.userAgent, "Voxelle/1.0 (Linux; libcurl)");
    EXPECT_EQ(platform::passThroughDeviceName("AT Translated Set 2 keyboard"),
              "Voxelle pass-through: AT Translated Set 2 keyboard");
    // Only names with the program's own prefix count as its devices; the same kind of name with
    // another prefix does not.
    EXPECT_TRUE(platform::isOwnInputDevice("Voxelle virtual keyboard"));
    EXPECT_FALSE(platform::isOwnInputDevice("Testbed virtual keyboard"));

    // Clearing the shared instance makes shared() hand back a FileDefaults built from the identity
    // just installed. The second clear keeps that instance from outliving the test.
    platform::Defaults::setShared(nullptr);
    auto* settings = dynamic_cast<platform::FileDefaults*>(&platform::Defaults::shared());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->file(), home.configHome() / "voxelle" / "defaults.json");
    platform::Defaults::setShared(nullptr);

    // With no sink installed, the logger writes to the file under the state folder. The previous
    // sink is put back afterwards so later tests keep it.
    auto before = platform::exchangeLogSink(nullptr);
    platform::Logger("com.voxelle.mac", "launch").notice("started");
    EXPECT_TRUE(fs::is_regular_file(home.stateHome() / "voxelle" / "logs" / "log.jsonl"));
    platform::setLogSink(before);

    // The platform's own entries carry the program's identifier.
    testsupport::LogCapture capture;
    // Contents that do not parse make the FileDefaults constructor log exactly one entry, and that
    // entry shows the subsystem the platform uses for its own logging.
    testsupport::writeFile(home.configHome() / "voxelle" / "defaults.json", "not json");
    platform::FileDefaults damaged(home.configHome() / "voxelle" / "defaults.json");
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].subsystem, "com.voxelle.mac");
    EXPECT_EQ(capture.entries()[0].category, "Defaults");
}

}  // namespace
}  // namespace voxelle
