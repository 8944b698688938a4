#pragma once
// Building URL paths from names a server handed us, and telling whether such a name
// may be used as a path below a local folder.
#include <string>
#include <string_view>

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

}  // namespace platform
