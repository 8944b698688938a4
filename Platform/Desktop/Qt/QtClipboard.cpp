#include "Platform/Desktop/Qt/QtClipboard.h"

// Qt's headers go before Xlib's, whose macros (Bool, Status, None) clash with them.
#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <utility>
#include <vector>
#include <cctype>

namespace platform {

namespace {

constexpr const char* transientType = "org.nspasteboard.TransientType";
constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";
constexpr const char* textPlain = "text/plain";

QByteArray toQt(const ClipboardBytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

ClipboardBytes fromQt(const QByteArray& bytes) {
    return ClipboardBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                          reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

// One X11 item from several: each type once, the first item's data winning.
ClipboardItem merge(const std::vector<ClipboardItem>& items) {
    ClipboardItem merged;
    for (const auto& item : items)
        for (const auto& r : item.representations)
            if (!merged.data(r.type)) merged.representations.push_back(r);
    return merged;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The window Qt owns the clipboard with: one per application, whichever of our
// clipboards wrote first found it.
Window& qtOwnerWindow() {
    static Window window = None;
    return window;
}

}  // namespace

struct QtClipboard::Impl {
    QClipboard* clipboard = nullptr;
    Display* display = nullptr;
    Atom selection = None;
    int xfixesEventBase = 0;
    std::unique_ptr<QSocketNotifier> notifier;

    std::int64_t count = 0;
    // The window Qt owns the selection with (known after our first write).
    Window ownWindow = None;
    // Our clears whose owner change has not come back as an event yet.
    int pendingClears = 0;

    ~Impl() {
        notifier.reset();
        if (display) XCloseDisplay(display);
    }

    Window currentOwner() const { return display ? XGetSelectionOwner(display, selection) : None; }

    // Counts every owner change the server has reported so far; with `roundTrip`, also
    // those made before this call that are still on their way.
    void drain(bool roundTrip) {
        if (!display) return;
        if (roundTrip) XSync(display, False);
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type != xfixesEventBase + XFixesSelectionNotify) continue;
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            if (n.selection != selection) continue;
            if (n.subtype == XFixesSetSelectionOwnerNotify) {
                if (n.owner != None && n.owner == ownWindow) continue;  // our write, counted when made
                if (n.owner == None && pendingClears > 0) {
                    --pendingClears;  // our clear, counted when made
                    continue;
                }
            }
            ++count;
        }
    }

    bool owned() const { return ownWindow != None && currentOwner() == ownWindow; }

    // Gives Qt `mime` as the clipboard's content; true when Qt's window owns the
    // selection afterwards.
    bool claim(QMimeData* mime) {
        const Window before = currentOwner();
        auto ours = [&](Window owner) {
            return ownWindow != None ? owner == ownWindow : owner != None && owner != before;
        };
        // Qt owns `mime` from here on and lets it go when another program takes the
        // clipboard, which the events a retry handles may tell it: the retry writes a
        // copy of its content taken now.
        std::vector<std::pair<QString, QByteArray>> content;
        for (const QString& format : mime->formats()) content.emplace_back(format, mime->data(format));
        clipboard->setMimeData(mime, QClipboard::Clipboard);
        Window owner = currentOwner();
        if (!ours(owner)) {
            retryWithFreshTime(content);
            owner = currentOwner();
        }
        if (!ours(owner)) return false;
        ownWindow = owner;
        qtOwnerWindow() = owner;
        return true;
    }

    // Qt claims the selection with the time of the last X event it handled; when another
    // program took the clipboard after that, the server refuses the claim. The events
    // Qt has not handled yet carry that program's time: handle them (nothing of the
    // user's input) and claim again.
    void retryWithFreshTime(const std::vector<std::pair<QString, QByteArray>>& content) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        auto* again = new QMimeData;
        for (const auto& [format, data] : content) again->setData(format, data);
        clipboard->setMimeData(again, QClipboard::Clipboard);
    }

    // Hands `data` to Qt as the whole clipboard; true when we own the selection after.
    bool write(const ClipboardItem& item) {
        if (!display) return false;
        drain(true);
        auto* mime = new QMimeData;
        bool hasText = false, hasTransient = false;
        for (const auto& r : item.representations) {
            mime->setData(QString::fromStdString(r.type), toQt(r.data));
            hasText = hasText || r.type == textPlain;
            hasTransient = hasTransient || r.type == transientType;
        }
        if (!hasText)
            if (auto utf8 = item.data(Clipboard::plainTextType)) mime->setData(textPlain, toQt(*utf8));
        if (hasTransient && !item.data(passwordManagerHint)) mime->setData(passwordManagerHint, "secret");
        if (!claim(mime)) return false;
        ++count;
        return true;
    }
};

QtClipboard::QtClipboard() : impl_(std::make_unique<Impl>()) {
    impl_->clipboard = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() != "xcb") return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    int errorBase = 0;
    if (!XFixesQueryExtension(d, &impl_->xfixesEventBase, &errorBase)) {
        XCloseDisplay(d);
        return;
    }
    impl_->display = d;
    impl_->ownWindow = qtOwnerWindow();
    impl_->selection = XInternAtom(d, "CLIPBOARD", False);
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl_->selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    impl_->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] { impl->drain(false); });
}

QtClipboard::~QtClipboard() = default;

bool QtClipboard::isProtocolTarget(const std::string& type) {
    if (type.empty()) return true;
    return std::all_of(type.begin(), type.end(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    });
}

std::int64_t QtClipboard::changeCount() const {
    impl_->drain(true);
    return impl_->count;
}

std::int64_t QtClipboard::clearContents() {
    Impl& x = *impl_;
    if (!x.display) return x.count;
    x.drain(true);
    auto* previous = XSetErrorHandler(ignoreErrors);
    // Qt gives up only a selection it owns: take it first when someone else has it.
    if (!x.owned()) x.claim(new QMimeData);
    if (x.owned()) {
        x.clipboard->clear(QClipboard::Clipboard);
        ++x.pendingClears;
    }
    XSetErrorHandler(previous);
    return ++x.count;
}

std::vector<ClipboardItem> QtClipboard::items() const {
    Impl& x = *impl_;
    if (!x.display) return {};
    x.drain(true);
    if (x.currentOwner() == None) return {};
    const QMimeData* mime = x.clipboard->mimeData(QClipboard::Clipboard);
    if (!mime) return {};
    ClipboardItem item;
    for (const QString& format : mime->formats()) {
        const std::string type = format.toStdString();
        // Qt adds its own image type beside any image/* the owner offers.
        if (isProtocolTarget(type) || type == "application/x-qt-image" || item.data(type)) continue;
        item.representations.push_back({type, fromQt(mime->data(format))});
    }
    if (item.representations.empty()) return {};
    return {item};
}

bool QtClipboard::writeItems(const std::vector<ClipboardItem>& items) {
    if (items.empty()) return true;
    std::vector<ClipboardItem> all = this->items();
    all.insert(all.end(), items.begin(), items.end());
    return impl_->write(merge(all));
}

bool QtClipboard::setData(const ClipboardBytes& data, const std::string& type) {
    auto present = items();
    ClipboardItem item = present.empty() ? ClipboardItem{} : present.front();
    item.setData(type, data);
    return impl_->write(item);
}

}  // namespace platform
