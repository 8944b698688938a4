/*
 * Checks the owner-only file helpers on the real filesystem under a temporary home.
 * makePrivateFolder creates missing folders as 0700 and clears group and other bits on existing
 * ones. openPrivateFile and createPrivateFile give 0600 files and never go through a symlink. The
 * tests also cover tightenToOwner, writePrivateFileAtomically, and privateRuntimeFolder, which
 * chooses XDG_RUNTIME_DIR or a reused 0700 folder in the temporary folder. The fixture sets umask
 * 022, so only modes the helpers set themselves can come out as 0700 or 0600.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Core/PrivateFiles.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// lstat reads a symlink's own mode, not its target's. Masking with 07777 keeps the permission and
// special bits, and a failed lstat gives 0, which no expected mode equals.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The usual umask of a desktop session while the test runs.
class PrivateFilesTest : public ::testing::Test {
protected:
    // umask returns the previous mask, and TearDown puts it back.
    void SetUp() override { saved_ = ::umask(022); }
    void TearDown() override { ::umask(saved_); }
    testsupport::TempHome home;

private:
    mode_t saved_ = 022;
};

}  // namespace

TEST_F(PrivateFilesTest, FoldersAreCreatedClosedAndAnOpenOneIsClosed) {
    const fs::path user = home.path() / "user";  // the user's own folder, left as it is
    fs::create_directories(user);
    ::chmod(user.c_str(), 0755);

    std::error_code ec;
    // Each missing level, here app and logs, is made 0700, and the existing parent keeps its 0755.
    ASSERT_TRUE(makePrivateFolder(user / "app" / "logs", ec)) << ec.message();
    EXPECT_EQ(modeOf(user), 0755u);
    EXPECT_EQ(modeOf(user / "app"), 0700u);
    EXPECT_EQ(modeOf(user / "app" / "logs"), 0700u);

    // An existing folder open to others is closed to them; its owner bits stay.
    for (mode_t loose : {0755u, 0777u, 0570u}) {
        ::chmod((user / "app").c_str(), loose);
        ASSERT_TRUE(makePrivateFolder(user / "app", ec)) << ec.message();
        // Only group and other bits are cleared, and owner bits stay even without write: 0755 and
        // 0777 become 0700, and 0570 becomes 0500.
        EXPECT_EQ(modeOf(user / "app"), loose & 0700) << std::oct << loose;
    }
    ::chmod((user / "app").c_str(), 0700);

    testsupport::writeFile(user / "plain", "x");
    // A plain file in the way is a failure, reported through ec.
    EXPECT_FALSE(makePrivateFolder(user / "plain", ec));
    EXPECT_TRUE(ec);
}

TEST_F(PrivateFilesTest, FilesAreCreatedForTheOwnerOnlyAndLooseOnesAreTightened) {
    const fs::path file = home.path() / "history.txt";
    int fd = openPrivateFile(file, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "one\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(modeOf(file), 0600u);

    ::chmod(file.c_str(), 0644);
    // After the mode is loosened to 0644, opening again restores 0600 and appends instead of
    // truncating.
    fd = openPrivateFile(file, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(testsupport::readFile(file), "one\ntwo\n");

    // Tightening alone, of files and folders; links and absent names are left alone.
    testsupport::writeFile(home.path() / "open.txt", "x");
    ::chmod((home.path() / "open.txt").c_str(), 0666);
    fs::create_symlink(home.path() / "open.txt", home.path() / "link");
    std::error_code ec;
    // A symlink counts as success, and its target's mode is left unchanged.
    EXPECT_TRUE(tightenToOwner(home.path() / "link", ec));
    EXPECT_EQ(modeOf(home.path() / "open.txt"), 0666u);
    EXPECT_TRUE(tightenToOwner(home.path() / "open.txt", ec));
    EXPECT_EQ(modeOf(home.path() / "open.txt"), 0600u);
    // An absent name is a success and leaves ec clear.
    EXPECT_TRUE(tightenToOwner(home.path() / "absent", ec));
    EXPECT_FALSE(ec);
}

TEST_F(PrivateFilesTest, APlantedLinkIsNeverFollowed) {
    const fs::path target = home.path() / "target.txt";
    testsupport::writeFile(target, "theirs");
    ::chmod(target.c_str(), 0644);
    const fs::path planted = home.path() / "planted";
    fs::create_symlink(target, planted);
    const fs::path dangling = home.path() / "dangling";
    fs::create_symlink(home.path() / "nowhere", dangling);

    struct Case {
        const char* name;
        fs::path path;
        bool exclusive;
        int error;
    };
    const std::vector<Case> cases = {
        {"link, open", planted, false, ELOOP},
        {"link, create", planted, true, EEXIST},
        {"dangling link, open", dangling, false, ELOOP},
        {"dangling link, create", dangling, true, EEXIST},
        {"plain file, create", target, true, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // errno is cleared so the check sees only what this call set.
        errno = 0;
        // Opening through a link gives ELOOP. An exclusive create on any existing name, even a
        // dangling link, gives EEXIST, as POSIX open does with O_NOFOLLOW and O_EXCL.
        const int fd = c.exclusive ? createPrivateFile(c.path, O_WRONLY | O_TRUNC) : openPrivateFile(c.path, O_WRONLY | O_TRUNC);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(errno, c.error);
    }
    // The target keeps its text and mode, and nothing was created where the dangling link points.
    EXPECT_EQ(testsupport::readFile(target), "theirs");
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
}

TEST_F(PrivateFilesTest, AtomicWritesLeaveAPrivateFileAndNoTemporary) {
    const fs::path file = home.downloads() / "report.txt";
    testsupport::writeFile(file, "old");
    ::chmod(file.c_str(), 0644);
    // nullopt means success, and a failure comes back as a message.
    ASSERT_EQ(writePrivateFileAtomically(file, "new text"), std::nullopt);
    EXPECT_EQ(testsupport::readFile(file), "new text");
    EXPECT_EQ(modeOf(file), 0600u);
    // Only report.txt remains in the folder, so no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.downloads()), fs::directory_iterator()), 1);

    // With the parent folder missing, the write fails at making the temporary file, and the
    // message says so.
    const auto failure = writePrivateFileAtomically(home.path() / "missing" / "report.txt", "x");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("cannot create a temporary file in"), std::string::npos) << *failure;
}

TEST_F(PrivateFilesTest, TheRuntimeFolderIsTheUsersOwnOrAPrivateTemporaryOne) {
    const fs::path runtime = home.path() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    home.setEnv("XDG_RUNTIME_DIR", runtime.string());
    // An existing absolute runtime folder with mode 0700 is used as it is.
    EXPECT_EQ(privateRuntimeFolder(), runtime);

    // A runtime folder others can enter, a relative one, or none: a folder of our own.
    const std::vector<std::optional<std::string>> unusable = {std::nullopt, "", "run", runtime.string()};
    ::chmod(runtime.c_str(), 0755);
    fs::path first;
    // In order, XDG_RUNTIME_DIR is unset, empty, relative, and then the real folder after the
    // chmod above made it 0755.
    for (const auto& value : unusable) {
        home.setEnv("XDG_RUNTIME_DIR", value);
        const fs::path folder = privateRuntimeFolder();
        EXPECT_EQ(folder.parent_path(), home.tmp());
        EXPECT_EQ(modeOf(folder), 0700u);
        if (first.empty()) first = folder;
        // Once made, the same folder is returned on each call.
        EXPECT_EQ(folder, first);  // made once, then reused
    }

    // Gone (the temporary folder was cleaned): a new one.
    fs::remove(first);
    // After the folder is removed, the next call makes a new 0700 folder with a different name.
    const fs::path again = privateRuntimeFolder();
    EXPECT_NE(again, first);
    EXPECT_TRUE(fs::is_directory(again));
    EXPECT_EQ(modeOf(again), 0700u);
}
