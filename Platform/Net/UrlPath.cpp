#include "Platform/Net/UrlPath.h"

#include <cstdio>

namespace platform {

namespace {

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
    return everySegment(path, [](std::string_view s) { return s != ".."; });
}

bool isPlainRelativePath(std::string_view path) {
    if (!isSafeRelativePath(path)) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    return everySegment(path, [](std::string_view s) { return !s.empty() && s != "."; });
}

}  // namespace platform
