#pragma once
// Why files cannot be made, written or read, said in plain words for the person whose
// files they are, with what they can do about it: "the disk that holds /home/a/notes is
// full", "free some space on it". For what the user is told; logs keep the system's own
// words beside them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PlainProblem {
    // What is wrong: "the folder /home/a/notes is read-only".
    std::string what;
    // What the user can do about it; empty when there is nothing to suggest.
    std::string remedy;

    // "<what>; <remedy>", or the problem alone.
    std::string text() const { return remedy.empty() ? what : what + "; " + remedy; }
    bool operator==(const PlainProblem&) const = default;
};

// What something is, by its type: "a folder", "a FIFO", "a socket", "a character device",
// "a block device", "a symbolic link", "a file" (a type the system cannot tell: "something
// other than a regular file").
std::string kindOfFile(std::filesystem::file_type type);

// Why nothing can be made in `folder`, as the system checks it for the running thread:
// something other than a folder where it or a folder above it should be ("/a/b is a
// file where a folder should be"), a folder that is read-only or may not be entered (the
// folder itself, or the nearest one above it that exists when it is missing), a disk
// that is read-only. nullopt when none of these holds.
std::optional<PlainProblem> folderProblem(const std::filesystem::path& folder);

// Why `file` cannot be read and written: its folder's problem (above), then something
// other than a regular file at its name, a file that is read-only or may not be read.
// Nothing at its name is no problem. nullopt when none of these holds.
std::optional<PlainProblem> fileProblem(const std::filesystem::path& file);

// What a failed system call's `error` (an errno) means for files in `folder`, where it
// says more than the system's words: no room left (ENOSPC, EDQUOT), the file size limit
// the program runs under (EFBIG), a read-only disk (EROFS), a disk that fails (EIO), no
// memory or too many open files. nullopt for any other error.
std::optional<PlainProblem> errnoProblem(int error, const std::filesystem::path& folder);

// Whether writing in `folder` fails for want of room, found by looking rather than from
// an error: the disk that holds it has (nearly) no space or no room for more files, or one
// of `files` has come within reach of the file size limit the program runs under.
// nullopt when there is room.
std::optional<PlainProblem> roomProblem(const std::filesystem::path& folder,
                                        const std::vector<std::filesystem::path>& files);

}  // namespace platform
