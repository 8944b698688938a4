#pragma once
// The X11 CLIPBOARD selection through Qt's clipboard. Qt answers other programs'
// requests for what we own (large data in INCR steps) on the main thread's event loop and
// fetches what others own; the change count comes from XFixes selection events, read
// on a display connection of our own: every change of owner moves it, ours and
// everyone else's, also a program that copies twice from the same window. Before the
// count is read the server is asked for the events so far, so a change made by another
// program before the call is always counted.
//
// X11 has one item: items() reports at most one, and a write of several items merges
// their types into it (the first item's data wins for a type that several carry).
// Plain UTF-8 text ("text/plain;charset=utf-8") is also offered as "text/plain", which
// Qt serves as UTF8_STRING, STRING and TEXT for the programs that ask for those. An
// item carrying "org.nspasteboard.TransientType" also carries
// "x-kde-passwordManagerHint" = "secret", so that clipboard managers keep no copy.
//
// Main thread only. Without an X11 display every write is refused and the clipboard
// reads empty.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Desktop/Clipboard.h"

namespace platform {

class QtClipboard final : public Clipboard {
public:
    // Requires a QGuiApplication.
    QtClipboard();
    ~QtClipboard() override;

    std::int64_t changeCount() const override;
    std::int64_t clearContents() override;
    std::vector<ClipboardItem> items() const override;
    bool writeItems(const std::vector<ClipboardItem>& items) override;
    bool setData(const ClipboardBytes& data, const std::string& type) override;

    // Whether a type reported by the X server is a target of the selection protocol
    // rather than a content type ("TARGETS", "TIMESTAMP", "UTF8_STRING", ...).
    static bool isProtocolTarget(const std::string& type);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
