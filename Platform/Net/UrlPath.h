#pragma once
// Building URL paths from names a server handed us, and telling whether such a name
// may be used as a path below a local folder.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Percent-encodes a path for a URL, keeping "/" as the separator: letters, digits and
// "-._~!$&'()*+,;=:@/" stay, every other byte becomes "%XX" (upper-case hex).
std::string percentEncodePath(std::string_view path);
// The same for one segment: "/" is encoded too ("refs/pr/1" -> "refs%2Fpr%2F1").
std::string percentEncodePathSegment(std::string_view segment);

// A relative path that cannot leave the folder it is joined to: not empty, not
// absolute, no NUL byte and no ".." segment.
bool isSafeRelativePath(std::string_view path);
// Stricter: safe as above, and besides no "." segment, no empty segment (a leading,
// trailing or doubled "/") and no backslash, so that the name is one plain file path.
bool isPlainRelativePath(std::string_view path);

// Longest name of one file or folder, and longest path, that the file systems here take.
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxRelativePathBytes = 4095;
// Whether a relative path fits them: at most kMaxRelativePathBytes in all and no segment
// longer than kMaxFileNameBytes. A name a server hands us may be megabytes long; one that
// does not fit is refused before a path (or a message) is made of it.
bool fitsFilePath(std::string_view path);

// Makes `folder` a real folder at or below `root` without following a symbolic link
// below `root`: `root` itself is created with its parents (links on the way to it are
// the user's and are followed), then each folder from `root` down to `folder`; a link
// or any other non-folder standing where one of those folders must be is removed (the
// link itself, never what it points to) and a folder made in its place. Returns the
// paths replaced, in order. Throws std::invalid_argument when `folder` is not `root` or
// lexically below it, std::filesystem::filesystem_error when a step fails.
std::vector<std::filesystem::path> makeFoldersBelow(const std::filesystem::path& root,
                                                    const std::filesystem::path& folder);

// Removes a symbolic link standing at `path` (not what it points to), so that what is
// written there next lands in the folder and not behind the link. True when one was
// removed.
bool removeSymlinkAt(const std::filesystem::path& path);

}  // namespace platform
