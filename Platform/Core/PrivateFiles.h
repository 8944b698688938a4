#pragma once
// Files that hold what the user said or did (transcripts, dictionary, logs, reports,
// recordings) are theirs alone: such files are created 0600 and their folders 0700,
// whatever the umask, and an existing one that lets its group or others in loses those
// permissions when the program opens it. A symbolic link at the file's own name is never
// followed when a private file is created.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Creates `folder` and its missing parents, each 0700; an existing `folder` that is open
// to its group or others is closed to them (its parents that existed already are the
// user's own folders and stay as they are). Returns false with `ec` set on failure.
bool makePrivateFolder(const std::filesystem::path& folder, std::error_code& ec);

// Takes group and other permissions from the file or folder at `path` when it has any.
// A symbolic link is left alone (its target too); nothing at `path` is not an error.
// Returns false with `ec` set when the mode cannot be changed.
bool tightenToOwner(const std::filesystem::path& path, std::error_code& ec);

// Opens `file` with `flags` (O_WRONLY or O_RDWR, possibly O_APPEND, O_TRUNC), creating
// it 0600 when absent. A symbolic link at `file` is refused (ELOOP), and so is anything
// else that is not a regular file (a FIFO, a device, a socket: ENXIO; a folder: EISDIR),
// without waiting on it; an existing file open to its group or others is closed to them.
// Returns the descriptor (close-on-exec) or -1 with errno set.
int openPrivateFile(const std::filesystem::path& file, int flags);

// Creates `file` 0600 only when nothing at all is at that name, not even a dangling
// symbolic link (O_EXCL): -1 with errno EEXIST then. Otherwise as openPrivateFile.
int createPrivateFile(const std::filesystem::path& file, int flags);

// Replaces `file` with `bytes` through a new 0600 temporary file in the same folder
// (".<name>.tmp-XXXXXX", synced, then renamed over `file`), so that a reader sees the
// old content or the new one whole and nobody else can read either. Returns the reason
// on failure (nothing is left behind then); nullopt on success.
std::optional<std::string> writePrivateFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Where short-lived private files go (a recording being played back): $XDG_RUNTIME_DIR
// when it names a folder of this user closed to everybody else; otherwise a folder of
// the program's own created 0700 in the temporary folder ("<folder name>-XXXXXX", see
// AppIdentity.h), made once and reused while it stays there, and removed at exit when
// it is empty. Throws std::filesystem::filesystem_error when no such folder can be had.
std::filesystem::path privateRuntimeFolder();

}  // namespace platform
