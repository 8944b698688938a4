/*
 * Exercises LoginItem, which writes, reads and removes an autostart desktop entry in a given
 * folder. registerItem makes the folder if needed and writes entryText to entryPath, status parses
 * that file back, and unregisterItem deletes it. execArgument quotes the program path for the Exec
 * key. Each test runs in a TempHome so every entry lands in a throwaway config home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/Desktop/LoginItem.h"
#include "tests/Support/TempHome.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(LoginItem, RegisterWritesAnAutostartEntryThatUnregisterRemoves) {
    testsupport::TempHome home;
    const fs::path folder = home.configHome() / "autostart";
    LoginItem item(folder, "/opt/voxelle/bin/voxelle", "Voxelle");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.registerItem();  // the folder is made on the way
    // The file name is testbed.desktop whatever display name is passed, so it does not come from
    // "Voxelle".
    EXPECT_EQ(item.entryPath(), folder / "testbed.desktop");
    EXPECT_EQ(testsupport::readFile(item.entryPath()),
              "[Desktop Entry]\nType=Application\nName=Voxelle\nExec=/opt/voxelle/bin/voxelle\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    item.registerItem();  // again: replaced, not duplicated
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // A second registration overwrites the same file, so the folder still holds exactly one entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    item.unregisterItem();
    EXPECT_FALSE(fs::exists(item.entryPath()));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Unregistering when no entry exists is not an error.
    EXPECT_NO_THROW(item.unregisterItem());  // nothing left to remove
}

TEST(LoginItem, ExecNamesTheProgramByAbsolutePathQuotedAsTheFormatWants) {
    struct Row {
        std::string argument;
        std::string exec;
    };
    // Plain paths pass unchanged, and a space forces double quotes. Inside quotes, a quote,
    // dollar, backtick or backslash gets a backslash, and that backslash is itself doubled by the
    // string escaping, so a quote becomes \\". A percent sign is doubled even outside quotes, and
    // an empty path becomes "".
    const Row rows[] = {
        {"/usr/bin/voxelle", "/usr/bin/voxelle"},
        {"/home/a b/voxelle", R"("/home/a b/voxelle")"},
        {R"(/tmp/q"uote)", R"("/tmp/q\\"uote")"},
        {"/tmp/$HOME/`id`", R"("/tmp/\\$HOME/\\`id\\`")"},
        {R"(/tmp/back\slash)", R"("/tmp/back\\\\slash")"},
        {"/tmp/100%", "/tmp/100%%"},
        {"", R"("")"},
    };
    for (const auto& r : rows) EXPECT_EQ(LoginItem::execArgument(r.argument), r.exec) << r.argument;

    testsupport::TempHome home;
    // A relative program path is made absolute against the current directory, and extra arguments
    // follow it after one space.
    LoginItem relative(home.configHome() / "autostart", "bin/voxelle", "Voxelle", {"--hidden"});
    const std::string text = relative.entryText();
    const std::string expected = "Exec=" + LoginItem::execArgument((fs::current_path() / "bin/voxelle").string()) +
                                 " --hidden\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// Hidden=true or the GNOME enabled key set to false counts as not registered. Keys under another
// group are ignored. A file with no [Desktop Entry] group is not registered.
TEST(LoginItem, HiddenOrSwitchedOffEntriesAreNotRegistered) {
    testsupport::TempHome home;
    const fs::path folder = home.configHome() / "autostart";
    LoginItem item(folder, "/usr/bin/voxelle", "Voxelle");
    const struct {
        const char* text;
        LoginItemStatus status;
    } rows[] = {
        {"[Desktop Entry]\nExec=/usr/bin/voxelle\nHidden=true\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/voxelle\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/voxelle\n[Other]\nHidden=true\n", LoginItemStatus::enabled},
        {"garbage\n", LoginItemStatus::notRegistered},
    };
    for (const auto& r : rows) {
        // Every row overwrites the same entry file, and status reads it again each time.
        testsupport::writeFile(item.entryPath(), r.text);
        EXPECT_EQ(item.status(), r.status) << r.text;
    }
}

TEST(LoginItem, RegistrationFailsWhenTheAutostartFolderCannotBeMade) {
    testsupport::TempHome home;
    const fs::path folder = home.configHome() / "autostart";
    // A regular file where the folder belongs makes creating the folder fail. registerItem throws,
    // and the file is left untouched.
    testsupport::writeFile(folder, "a file where the folder belongs");
    LoginItem item(folder, "/usr/bin/voxelle", "Voxelle");
    EXPECT_THROW(item.registerItem(), LoginItemError);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_EQ(testsupport::readFile(folder), "a file where the folder belongs");

    // An entry that is a non-empty folder cannot be removed.
    testsupport::TempHome other;
    LoginItem blocked(other.configHome() / "autostart", "/usr/bin/voxelle", "Voxelle");
    // Writing "inner" turns entryPath into a non-empty directory, so both removing it and
    // replacing it throw.
    testsupport::writeFile(blocked.entryPath() / "inner", "x");
    EXPECT_THROW(blocked.unregisterItem(), LoginItemError);
    EXPECT_THROW(blocked.registerItem(), LoginItemError);
}

TEST(LoginItem, MainAppIsTheRunningProgramInTheConfigHome) {
    testsupport::TempHome home;
    // mainApp puts its entry in the current TempHome's config home and names the executable that
    // /proc/self/exe resolves to.
    const LoginItem item = LoginItem::mainApp();
    EXPECT_EQ(item.entryPath(), home.configHome() / "autostart" / "testbed.desktop");
    EXPECT_NE(item.entryText().find("Exec=" + LoginItem::execArgument(fs::read_symlink("/proc/self/exe").string())),
              std::string::npos);
}

}  // namespace
}  // namespace platform
