/*
 * Checks the plain-language problem reports that are built from a failed call's errno, from
 * looking at a file's path, and from the room left for a file. errnoProblem maps an errno and a
 * folder to an optional PlainProblem. fileProblem inspects the filesystem for whatever blocks a
 * file or the folders above it. roomProblem names why writes run out of room. Each case compares
 * against exact wording, so any change to the messages in the source must be matched here.
 */
#include "Platform/Log/PlainProblems.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/PermissionOverride.h"
#include "tests/Support/TempHome.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;
using testsupport::writeFile;

// What a failed call's errno means for the user, where it says more than the system's
// words; the rest is left to them.
TEST(PlainProblemsTest, ErrorsThatSayWhatIsWrong) {
    // The folder is only put into the expected text; nothing is created at this path.
    const fs::path folder = "/home/a/notes";
    struct Case {
        int error;
        // nullopt means errnoProblem has nothing to add, and the system's own words are left to
        // describe the error.
        std::optional<PlainProblem> problem;
    };
    const Case cases[] = {
        {ENOSPC, PlainProblem{"the disk that holds /home/a/notes is full", "free some space on it"}},
        {EDQUOT, PlainProblem{"your disk quota for /home/a/notes is used up", "free some space, or ask for a larger quota"}},
        {EFBIG, PlainProblem{"a file in /home/a/notes has reached the file size limit set for this program with ulimit -f",
                             "raise or lift that limit"}},
        {EROFS, PlainProblem{"the disk that holds /home/a/notes is read-only", "mount it for writing"}},
        {EIO, PlainProblem{"the disk that holds /home/a/notes reported an error", "check that it is connected and working"}},
        {ENOMEM, PlainProblem{"the computer ran out of memory", "quit some programs"}},
        {EMFILE, PlainProblem{"too many files are open", "quit some programs"}},
        {ENFILE, PlainProblem{"too many files are open", "quit some programs"}},
        {EINVAL, std::nullopt},
        {0, std::nullopt},
    };
    for (const auto& c : cases) {
        // All cases share one loop, so the errno number labels any failure.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errnoProblem(c.error, folder), c.problem);
    }
    // text() joins the problem and the remedy with "; ". The next check shows that an empty remedy
    // gives the problem alone, with no trailing separator.
    EXPECT_EQ((PlainProblem{"the disk is full", "free some space"}).text(), "the disk is full; free some space");
    EXPECT_EQ((PlainProblem{"the store is damaged", ""}).text(), "the store is damaged");
}

// What stands in the way of a file or its folder, found by looking, as the running
// thread's rights have it.
TEST(PlainProblemsTest, WhatStandsInTheWayOfAFile) {
    TempHome home;
    const fs::path folder = home.path() / "data" / "notes";
    const fs::path file = folder / "notes.db";
    // Execute is kept while write is removed, so the folder can still be entered; the case then
    // tests read-only rather than no access.
    const auto readOnly = [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec); };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::optional<PlainProblem> problem;
    };
    const Case cases[] = {
        {"nothing there yet", [] {}, std::nullopt},
        {"a file that can be written", [&] { writeFile(file, "x"); }, std::nullopt},
        {"a file where the folder should be", [&] { writeFile(folder, "x"); },
         PlainProblem{folder.string() + " is a file where a folder should be", "move or rename it"}},
        {"a FIFO where a folder above should be", [&] { testsupport::makeFifo(home.path() / "data"); },
         PlainProblem{(home.path() / "data").string() + " is a FIFO where a folder should be", "move or rename it"}},
        {"a link to nothing where the folder should be",
         [&] {
             // The parent must exist before the link can be made in it. The link points at a path
             // that is never created, so it dangles.
             fs::create_directories(folder.parent_path());
             fs::create_symlink(home.path() / "gone", folder);
         },
         PlainProblem{folder.string() + " is a symbolic link to nothing where a folder should be",
                      "remove it, or make it point to a folder"}},
        {"a folder in the file's place", [&] { fs::create_directories(file); },
         PlainProblem{file.string() + " is a folder, not a regular file", "move or remove it"}},
        {"a read-only folder", [&] { fs::create_directories(folder); readOnly(folder); },
         PlainProblem{"the folder " + folder.string() + " is read-only", "make it writable for your user"}},
        {"a read-only folder above a missing one", [&] { fs::create_directories(folder.parent_path()); readOnly(folder.parent_path()); },
         PlainProblem{"the folder " + folder.parent_path().string() + " is read-only, so " + folder.string() +
                          " can't be made",
                      "make it writable for your user"}},
        {"a folder that may not be entered",
         [&] {
             fs::create_directories(folder);
             // Without execute the folder can be listed but not entered, which is reported as "may
             // not be opened".
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);
         },
         PlainProblem{"the folder " + folder.string() + " may not be opened", "give your user access to it"}},
        {"a read-only file",
         [&] {
             writeFile(file, "x");
             fs::permissions(file, fs::perms::owner_read);
         },
         PlainProblem{"the file " + file.string() + " is read-only", "make it writable for your user"}},
        {"a file that may not be read",
         [&] {
             writeFile(file, "x");
             // The file is write-only, so the remedy asks for read as well as write.
             fs::permissions(file, fs::perms::owner_write);
         },
         PlainProblem{"the file " + file.string() + " may not be read", "make it readable and writable for your user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A restricted folder left by the previous case would stop remove_all from descending, so
        // owner rights are restored first. symlink_status keeps the dangling-link case from being
        // followed.
        for (const fs::path& p : {folder, folder.parent_path()})
            if (fs::is_directory(fs::symlink_status(p))) fs::permissions(p, fs::perms::owner_all);
        fs::remove_all(home.path() / "data");
        c.spoil();
        // Its scope covers only the fileProblem call, not the spoiling above.
        testsupport::WithoutPermissionOverride noOverride;
        EXPECT_EQ(fileProblem(file), c.problem);
    }
    // The last case may leave a folder restricted; restoring rights keeps the tree removable.
    for (const fs::path& p : {folder, folder.parent_path()})
        if (fs::is_directory(fs::symlink_status(p))) fs::permissions(p, fs::perms::owner_all);
}

// Under a file size limit, the limit is found as the reason a write failed; with room
// on the disk and no limit, nothing is.
TEST(PlainProblemsTest, AFileSizeLimitIsFoundAsTheLackOfRoom) {
    TempHome home;
    const fs::path file = home.path() / "notes.db";
    // The file holds 4096 bytes, far below the 65536-byte limit set below.
    writeFile(file, std::string(4096, 'x'));
    // With no limit and room on the disk, nothing is reported.
    EXPECT_EQ(roomProblem(home.path(), {file}), std::nullopt);
    // The limit is 64 * 1024 = 65536 bytes. While it is in force, roomProblem names it as the
    // reason, even though the existing file is smaller.
    testsupport::FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(roomProblem(home.path(), {file}),
              (PlainProblem{"a file in " + home.path().string() +
                                " has reached the file size limit set for this program with ulimit -f",
                            "raise or lift that limit"}));
}

}  // namespace
}  // namespace platform
