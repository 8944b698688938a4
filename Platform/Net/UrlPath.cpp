/*
 * Turns server-supplied names into percent-encoded URL paths and checks whether they can serve as
 * relative file paths, splitting them on '/' and testing each segment. It also builds folders one
 * component at a time below a root. Each component is inspected without following links, so a link
 * or other non-folder in the way is removed and replaced.
 */
#include "Platform/Net/UrlPath.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

// Each byte is judged on its own, so "é" (bytes C3 A9) becomes "%C3%A9". The unsigned loop
// variable keeps bytes above 0x7F from indexing hex with a negative value.
std::string encode(std::string_view text, bool keepSlash) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || allowed.find(static_cast<char>(c)) != std::string_view::npos || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Calls ok on every piece, empty ones included: "a//b/" yields "a", "", "b" and "", and "" yields
// one empty segment. It stops at the first false.
template <class F>
bool everySegment(std::string_view path, F&& ok) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (!ok(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

std::string percentEncodePath(std::string_view path) { return encode(path, true); }
std::string percentEncodePathSegment(std::string_view segment) { return encode(segment, false); }

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    // Only an exact ".." segment fails, so "..a" and "a\..\b" pass here.
    return everySegment(path, [](std::string_view s) { return s != ".."; });
}

bool isPlainRelativePath(std::string_view path) {
    if (!isSafeRelativePath(path)) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    return everySegment(path, [](std::string_view s) { return !s.empty() && s != "."; });
}

bool fitsFilePath(std::string_view path) {
    // An empty path fits, since its single segment has size 0.
    return path.size() <= kMaxRelativePathBytes &&
           everySegment(path, [](std::string_view s) { return s.size() <= kMaxFileNameBytes; });
}

namespace fs = std::filesystem;

std::vector<fs::path> makeFoldersBelow(const fs::path& root, const fs::path& folder) {
    const fs::path base = root.lexically_normal();
    // The result holds ".." first when folder is outside root, and is empty when no relative form
    // exists (one absolute, one relative). It is "." when they are equal.
    const fs::path relative = folder.lexically_normal().lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..")
        throw std::invalid_argument("\"" + folder.string() + "\" is not below \"" + root.string() + "\"");
    fs::create_directories(base);
    std::vector<fs::path> replaced;
    fs::path current = base;
    for (const fs::path& part : relative) {
        // Skips the "." left when folder equals root, and the empty part a trailing slash leaves.
        if (part == "." || part.empty()) continue;
        current /= part;
        std::error_code ec;
        // The error is ignored: a missing component reads as not_found and falls through to
        // creation.
        const fs::file_status status = fs::symlink_status(current, ec);
        if (fs::is_directory(status)) continue;
        if (fs::exists(status)) {
            // Only the link itself or a non-folder is removed here, since folders were skipped
            // above.
            fs::remove(current);
            replaced.push_back(current);
        }
        // create_directory returns false without an error when a folder is already there.
        if (!fs::create_directory(current, ec) && ec) throw fs::filesystem_error("cannot create folder", current, ec);
        // Another process may have made it meanwhile; a link made meanwhile is not a folder.
        if (!fs::is_directory(fs::symlink_status(current)))
            throw fs::filesystem_error("cannot create folder", current,
                                       std::make_error_code(std::errc::not_a_directory));
    }
    return replaced;
}

bool removeSymlinkAt(const fs::path& path) {
    std::error_code ec;
    // Any error leaves a status that is not a symlink, so the result is false.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
    return fs::remove(path, ec);
}

}  // namespace platform
