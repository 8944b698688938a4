#pragma once
// The system clipboard: an ordered list of items, each carrying its content under one
// or more types, and a change counter that moves with every write by anyone, so that a
// writer can tell later whether the clipboard still holds what it put there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using ClipboardBytes = std::vector<std::uint8_t>;

// One type of one item with its data.
struct ClipboardRepresentation {
    std::string type;
    ClipboardBytes data;

    bool operator==(const ClipboardRepresentation&) const = default;
};

// One clipboard item: its representations in the order the item lists its types.
struct ClipboardItem {
    std::vector<ClipboardRepresentation> representations;

    std::vector<std::string> types() const;
    // Data stored for `type`, if the item carries it.
    std::optional<ClipboardBytes> data(std::string_view type) const;
    // Sets the data of `type`, replacing data of the same type or adding the type last.
    void setData(std::string type, ClipboardBytes data);

    bool operator==(const ClipboardItem&) const = default;
};

ClipboardBytes toClipboardBytes(std::string_view text);
std::string fromClipboardBytes(const ClipboardBytes& bytes);

class Clipboard {
public:
    // The type of plain UTF-8 text.
    static constexpr std::string_view plainTextType = "text/plain;charset=utf-8";

    virtual ~Clipboard() = default;

    // Moves on every clear and write, ours or another application's.
    virtual std::int64_t changeCount() const = 0;
    // Empties the clipboard; returns the new change count.
    virtual std::int64_t clearContents() = 0;
    // The items, in order; empty when the clipboard holds nothing.
    virtual std::vector<ClipboardItem> items() const = 0;
    // Appends `items` after the present ones in one write. False when refused.
    virtual bool writeItems(const std::vector<ClipboardItem>& items) = 0;
    // Sets `data` for `type` on the first item (creating it when there is none), as one
    // write. False when refused.
    virtual bool setData(const ClipboardBytes& data, const std::string& type) = 0;

    bool setString(std::string_view text, const std::string& type = std::string(plainTextType)) {
        return setData(toClipboardBytes(text), type);
    }
    // The text of the first item that carries `type`.
    std::optional<std::string> string(std::string_view type = plainTextType) const;
};

}  // namespace platform
