/*
 * Checks how folders are resolved under a temporary home from TempHome. Each XDG home follows its
 * variable only when that holds an absolute path, and otherwise falls back under the home folder;
 * TMPDIR falls back to /tmp instead. The downloads and documents folders come first from their
 * variable, then from user-dirs.dirs in the config home with $HOME expanded, then from a fixed
 * name under home. At each stage only absolute values count.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Paths.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

struct FolderCase {
    const char* variable;
    // The accessor under test, called with no arguments.
    fs::path (*folder)();
    const char* fallback;  // under $HOME when the variable is unset, empty or relative
};

// Each XDG folder follows its variable when that holds an absolute path, and falls back
// to its place under the home folder otherwise.
TEST(Paths, XdgFoldersFollowTheirVariablesAndFallBackUnderHome) {
    testsupport::TempHome home;
    // applicationSupport follows the same variable and fallback as dataHome.
    const std::vector<FolderCase> cases = {
        {"XDG_DATA_HOME", &paths::dataHome, ".local/share"},
        {"XDG_DATA_HOME", &paths::applicationSupport, ".local/share"},
        {"XDG_CONFIG_HOME", &paths::configHome, ".config"},
        {"XDG_STATE_HOME", &paths::stateHome, ".local/state"},
        {"XDG_CACHE_HOME", &paths::cacheHome, ".cache"},
        {"TMPDIR", &paths::temporary, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        // TMPDIR falls back to /tmp rather than to a place under home, so its fallback field is
        // empty.
        const fs::path fallback = std::string(c.variable) == "TMPDIR" ? fs::path("/tmp") : home.path() / c.fallback;
        home.setEnv(c.variable, "/srv/elsewhere");
        EXPECT_EQ(c.folder(), fs::path("/srv/elsewhere"));
        home.setEnv(c.variable, "relative/folder");
        EXPECT_EQ(c.folder(), fallback);
        home.setEnv(c.variable, "");
        EXPECT_EQ(c.folder(), fallback);
        home.setEnv(c.variable, std::nullopt);
        EXPECT_EQ(c.folder(), fallback);
    }
    EXPECT_EQ(paths::home(), home.path());
}

TEST(Paths, DownloadsComeFromTheVariableThenUserDirsThenHome) {
    testsupport::TempHome home;
    // With TempHome as it starts, downloads resolve to its own downloads folder.
    EXPECT_EQ(paths::downloads(), home.downloads());

    home.setEnv("XDG_DOWNLOAD_DIR", std::nullopt);
    EXPECT_EQ(paths::downloads(), home.path() / "Downloads");

    // Only the XDG_DOWNLOAD_DIR line is used: the comment and other keys are skipped, $HOME is
    // replaced, and the non-ASCII name is kept byte for byte.
    testsupport::writeFile(home.configHome() / "user-dirs.dirs",
                           "# written by xdg-user-dirs-update\n"
                           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                           "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(paths::downloads(), fs::path(home.path().string() + "/Téléchargements"));

    // An absolute value in the file is used as written.
    testsupport::writeFile(home.configHome() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/data/incoming\"\n");
    EXPECT_EQ(paths::downloads(), fs::path("/data/incoming"));

    // A relative value, in the file or in the variable, is not a folder anyone meant.
    testsupport::writeFile(home.configHome() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"incoming\"\n");
    // A relative file entry is ignored and the fixed Downloads name applies.
    EXPECT_EQ(paths::downloads(), home.path() / "Downloads");
    home.setEnv("XDG_DOWNLOAD_DIR", "incoming");
    EXPECT_EQ(paths::downloads(), home.path() / "Downloads");

    // An absolute variable takes priority over the file.
    home.setEnv("XDG_DOWNLOAD_DIR", "/mnt/downloads");
    EXPECT_EQ(paths::downloads(), fs::path("/mnt/downloads"));
}

TEST(Paths, DocumentsAreFoundAsDownloadsAre) {
    testsupport::TempHome home;
    home.setEnv("XDG_DOCUMENTS_DIR", std::nullopt);
    EXPECT_EQ(paths::documents(), home.path() / "Documents");
    testsupport::writeFile(home.configHome() / "user-dirs.dirs",
                           "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                           "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(paths::documents(), home.path() / "Dokumente");
    home.setEnv("XDG_DOCUMENTS_DIR", "relative");
    // A relative variable is skipped and the file value still applies, which gives the order
    // variable, file, then fallback.
    EXPECT_EQ(paths::documents(), home.path() / "Dokumente");
    home.setEnv("XDG_DOCUMENTS_DIR", "/srv/documents");
    EXPECT_EQ(paths::documents(), fs::path("/srv/documents"));
}

}  // namespace
