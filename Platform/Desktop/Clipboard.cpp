/*
 * Implements the type lookups of one clipboard item and the text read of the whole clipboard.
 * Representations are searched in order by exact type string, so setData replaces the first match
 * or appends, and text is copied byte for byte without any check of its encoding.
 */
#include "Platform/Desktop/Clipboard.h"

namespace platform {

std::vector<std::string> ClipboardItem::types() const {
    std::vector<std::string> out;
    out.reserve(representations.size());
    for (const auto& r : representations) out.push_back(r.type);
    return out;
}

std::optional<ClipboardBytes> ClipboardItem::data(std::string_view type) const {
    for (const auto& r : representations)
        if (r.type == type) return r.data;
    return std::nullopt;
}

void ClipboardItem::setData(std::string type, ClipboardBytes data) {
    for (auto& r : representations) {
        if (r.type == type) {
            r.data = std::move(data);
            return;
        }
    }
    representations.push_back({std::move(type), std::move(data)});
}

ClipboardBytes toClipboardBytes(std::string_view text) { return ClipboardBytes(text.begin(), text.end()); }

std::string fromClipboardBytes(const ClipboardBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::string> Clipboard::string(std::string_view type) const {
    // items() is fetched once per call; the first item carrying the type wins even when later
    // items also carry it.
    for (const auto& item : items())
        if (auto d = item.data(type)) return fromClipboardBytes(*d);
    return std::nullopt;
}

}  // namespace platform
