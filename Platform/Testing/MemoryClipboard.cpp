/*
 * Keeps clipboard items in a vector guarded by one mutex, and bumps a change counter on every
 * mutation so callers can tell when the contents changed. items() returns a copy, so each caller
 * gets a snapshot.
 */
#include "Platform/Testing/MemoryClipboard.h"

#include <mutex>

namespace platform {

struct MemoryClipboard::Impl {
    mutable std::mutex mutex;
    std::vector<ClipboardItem> items;
    // Starts at 0, and clearContents, writeItems and setData each add one, so a clear followed by
    // one write reads 2.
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
    // Returns the count after the increment, e.g. 1 for the first clear of a fresh clipboard.
    return ++impl_->changeCount;
}

std::vector<ClipboardItem> MemoryClipboard::items() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items;
}

bool MemoryClipboard::writeItems(const std::vector<ClipboardItem>& items) {
    std::lock_guard lock(impl_->mutex);
    // Appends after any existing items instead of replacing them; calling clearContents first
    // gives a replacement.
    impl_->items.insert(impl_->items.end(), items.begin(), items.end());
    ++impl_->changeCount;
    return true;
}

bool MemoryClipboard::setData(const ClipboardBytes& data, const std::string& type) {
    std::lock_guard lock(impl_->mutex);
    // With no items, an empty first item is created so the data always goes onto the front item;
    // later items are left untouched.
    if (impl_->items.empty()) impl_->items.emplace_back();
    impl_->items.front().setData(type, data);
    ++impl_->changeCount;
    return true;
}

}  // namespace platform
