#include "Platform/Desktop/Clipboard.h"

#include <mutex>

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
    for (const auto& item : items())
        if (auto d = item.data(type)) return fromClipboardBytes(*d);
    return std::nullopt;
}

struct MemoryClipboard::Impl {
    mutable std::mutex mutex;
    std::vector<ClipboardItem> items;
    std::int64_t changeCount = 0;
};

MemoryClipboard::MemoryClipboard() : impl_(std::make_unique<Impl>()) {}
MemoryClipboard::~MemoryClipboard() = default;

std::int64_t MemoryClipboard::changeCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->changeCount;
}

std::int64_t MemoryClipboard::clearContents() {
    std::lock_guard lock(impl_->mutex);
    impl_->items.clear();
    return ++impl_->changeCount;
}

std::vector<ClipboardItem> MemoryClipboard::items() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items;
}

bool MemoryClipboard::writeItems(const std::vector<ClipboardItem>& items) {
    std::lock_guard lock(impl_->mutex);
    impl_->items.insert(impl_->items.end(), items.begin(), items.end());
    ++impl_->changeCount;
    return true;
}

bool MemoryClipboard::setData(const ClipboardBytes& data, const std::string& type) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->items.empty()) impl_->items.emplace_back();
    impl_->items.front().setData(type, data);
    ++impl_->changeCount;
    return true;
}

}  // namespace platform
