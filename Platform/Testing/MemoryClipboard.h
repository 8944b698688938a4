#pragma once
// A clipboard held in memory, with the change counter of the desktop one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Desktop/Clipboard.h"

namespace platform {

class MemoryClipboard final : public Clipboard {
public:
    MemoryClipboard();
    ~MemoryClipboard() override;

    std::int64_t changeCount() const override;
    std::int64_t clearContents() override;
    std::vector<ClipboardItem> items() const override;
    bool writeItems(const std::vector<ClipboardItem>& items) override;
    bool setData(const ClipboardBytes& data, const std::string& type) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
