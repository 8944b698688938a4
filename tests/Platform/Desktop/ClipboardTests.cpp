/*
 * Checks how ClipboardItem keeps its per-type data and how MemoryClipboard counts changes and
 * stacks items. An item holds each type once, in the order it was first set. The clipboard holds a
 * list of items: writeItems adds after what is already there, setString sets plain text without
 * adding an item once items exist, and clearContents empties the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Desktop/Clipboard.h"
#include "Platform/Testing/MemoryClipboard.h"

namespace platform {
namespace {

// The plain-text type name is copied once into a std::string so it compares equal inside the
// expected type vectors.
const std::string plain(Clipboard::plainTextType);

TEST(ClipboardItem, SetDataReplacesInPlaceAndAddsNewTypesLast) {
    ClipboardItem item;
    item.setData("text/rtf", toClipboardBytes("{\\rtf1 a}"));
    item.setData(plain, toClipboardBytes("a"));
    // Setting a type that is already present keeps its first slot, so the order stays rtf then
    // plain even though rtf was written last.
    item.setData("text/rtf", toClipboardBytes("{\\rtf1 b}"));
    EXPECT_EQ(item.types(), (std::vector<std::string>{"text/rtf", plain}));
    EXPECT_EQ(item.data("text/rtf"), toClipboardBytes("{\\rtf1 b}"));
    // A type never set gives nullopt, which is not the same as an empty value.
    EXPECT_EQ(item.data("image/png"), std::nullopt);
    item.setData("org.nspasteboard.TransientType", {});
    ASSERT_TRUE(item.data("org.nspasteboard.TransientType").has_value());  // empty data is still data
    EXPECT_TRUE(item.data("org.nspasteboard.TransientType")->empty());
}

// Whoever keeps a change count to tell whether the clipboard still holds its own write
// relies on this: every clear and every write moves the count, reads never do.
TEST(MemoryClipboard, EveryClearAndWriteMovesTheChangeCount) {
    MemoryClipboard clipboard;
    auto count = clipboard.changeCount();
    // clearContents returns the new count, one above the count before it.
    EXPECT_EQ(clipboard.clearContents(), count + 1);
    count = clipboard.changeCount();

    ClipboardItem a, b;
    a.setData(plain, toClipboardBytes("first"));
    b.setData("image/png", {0x89, 'P', 'N', 'G'});
    b.setData(plain, toClipboardBytes("second"));
    EXPECT_TRUE(clipboard.writeItems({a, b}));
    // Two items written in one call still raise the count by exactly one.
    EXPECT_EQ(clipboard.changeCount(), count + 1);  // several items, one write

    (void)clipboard.items();
    (void)clipboard.string();
    // items() and string() only read, so the count is unchanged.
    EXPECT_EQ(clipboard.changeCount(), count + 1);

    EXPECT_TRUE(clipboard.setString("replaced"));
    EXPECT_EQ(clipboard.changeCount(), count + 2);
    // Still two items: the plain text changed in place, and the second item's png bytes survive
    // and can be read back as a string of their raw bytes.
    EXPECT_EQ(clipboard.items().size(), 2u);
    EXPECT_EQ(clipboard.string(), std::optional<std::string>("replaced"));
    EXPECT_EQ(clipboard.string("image/png"), std::optional<std::string>(std::string("\x89PNG")));
}

TEST(MemoryClipboard, WritesAppendAfterWhatIsThere) {
    MemoryClipboard clipboard;
    EXPECT_TRUE(clipboard.items().empty());
    EXPECT_EQ(clipboard.string(), std::nullopt);
    // On an empty clipboard setString makes a single item whose only type is plain text.
    EXPECT_TRUE(clipboard.setString("only"));  // creates the first item
    ClipboardItem extra;
    extra.setData("text/html", toClipboardBytes("<b>x</b>"));
    // This write lands after the existing item instead of replacing it, giving two items in write
    // order.
    clipboard.writeItems({extra});
    const auto items = clipboard.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].types(), std::vector<std::string>{plain});
    EXPECT_EQ(items[1].types(), std::vector<std::string>{"text/html"});
    clipboard.clearContents();
    EXPECT_TRUE(clipboard.items().empty());
}

}  // namespace
}  // namespace platform
