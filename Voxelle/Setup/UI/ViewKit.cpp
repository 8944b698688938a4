/*
 * Shared widgets that paint from a colour token or a fixed colour; a block that rebuilds its
 * children when a key string changes; helpers that size a window to its layout and widen it for
 * command lines; and a splitter that cuts text into prose and commands, which proseWithCommands
 * lays out as labels and CommandLine fields. CommandLine marks its QLineEdit with a dynamic
 * property, and that mark is how widthForCommands finds the fields among a content widget's
 * children. fitToCommands must run fitToContent first, so that the layout has real widths before
 * each marked field is measured. showInFileManager asks the session bus for a file manager and
 * reports the outcome through a callback.
 */
#include "Voxelle/Setup/UI/ViewKit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Voxelle/Settings/UI/ScreenFit.h"

namespace voxelle::setupui {

// A new glyph paints in onSurfaceVariantToken until a set() call gives it another token or a fixed
// colour.
Glyph::Glyph(std::string_view name, int size, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), token_(ColourToken::onSurfaceVariantToken) {
    setFixedSize(size, size);
}

void Glyph::set(std::string_view name, QColor colour) {
    name_ = std::string(name);
    colour_ = colour;
    // Dropping the token makes paintEvent use colour_; a token left in place would keep winning
    // over the new colour.
    token_.reset();
    update();
}

void Glyph::set(std::string_view name, ColourToken token) {
    name_ = std::string(name);
    // colour_ is left as it was; paintEvent ignores it while a token is set.
    token_ = token;
    update();
}

void Glyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The token is looked up at each paint, so the next repaint after a change of look picks up
    // the new colour.
    const QColor c = token_ ? settingsui::colour(*token_) : colour_;
    p.drawPixmap(0, 0, settingsui::symbolPixmap(name_, size_, c, devicePixelRatioF()));
}

Divider::Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), settingsui::colour(ColourToken::outlineToken, 0.2));
}

Dot::Dot(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void Dot::setColour(std::function<QColor()> colour) {
    colour_ = std::move(colour);
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    // Until setColour gives a function, the dot paints nothing.
    if (!colour_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The function is called at every paint, so the dot shows whatever it returns now; an update()
    // is enough to show a new value.
    p.setBrush(colour_());
    p.drawEllipse(QRectF(rect()));
}

Backdrop::Backdrop(ColourToken fill, double opacity, QWidget* parent) : QWidget(parent), fill_(fill), opacity_(opacity) {}

void Backdrop::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), settingsui::colour(fill_, opacity_));
}

KeyedBlock::KeyedBlock(std::function<std::string()> key, std::function<void(KeyedBlock*, QVBoxLayout*)> build,
                       QWidget* parent)
    : QWidget(parent), key_(std::move(key)), build_(std::move(build)), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    // The build already runs here, inside the constructor, because built_ starts false.
    refresh();
}

void KeyedBlock::refresh() {
    const std::string k = key_();
    // built_ forces the first build even when the key is empty: last_ also starts empty, so
    // comparing k with last_ alone would skip it.
    if (!built_ || k != last_) rebuild(k);
    // Updates run after a rebuild as well, so new widgets get their values at once; with an
    // unchanged key, only the updates run and the widgets are kept.
    for (const auto& u : updates_) u();
}

void KeyedBlock::rebuild(const std::string& k) {
    // The old updates capture widgets about to go, so they are dropped before build_ registers new
    // ones through onRefresh.
    updates_.clear();
    built_ = true;
    last_ = k;
    // takeAt(0) until it returns null empties the column; each widget is hidden now, and
    // deleteLater defers its deletion to the event loop, so a widget whose own handler led here is
    // not destroyed while that handler still runs.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // After takeAt the layout item belongs to the caller, so it is deleted here; its widget
        // was handled above.
        delete item;
    }
    build_(this, column_);
    // A block with nothing to show takes no room (nor its column's spacing).
    if ((column_->count() == 0) != isHidden()) setVisible(column_->count() != 0);
    // A layout shows the widgets added to a shown block only later (queued), and counts a
    // widget not shown yet as empty: show them now, so that sizes asked right after a
    // rebuild (a column fitting its widest title) count them.
    if (!isVisible()) return;
    // A widget the build hid on purpose carries the explicit show/hide attribute and stays hidden;
    // every other widget is shown now.
    for (int i = 0; i < column_->count(); ++i) {
        QWidget* w = column_->itemAt(i)->widget();
        if (w && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))) w->show();
    }
}

// Invalidating first makes the sizes reflect content changed since the last layout pass. Example:
// minimumWidth 420 and a layout minimum of 380 give a width of 420; the height is the layout's
// height for 420 when it has one (wrapping labels), else its size hint, and never less than its
// minimum height.
void fitToContent(QWidget* window, int minimumWidth) {
    QLayout* l = window->layout();
    if (!l) return;
    l->invalidate();
    const int w = std::max(minimumWidth, l->totalMinimumSize().width());
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
    // The fixed width stops horizontal resizing, while resize() leaves the height free.
    window->setFixedWidth(w);
    window->resize(w, std::max(h, l->totalMinimumSize().height()));
}

namespace {
// Marks the field of a CommandLine (a class without a meta-object of its own).
constexpr const char* kCommandProperty = "vxCommandLine";
}  // namespace

// activate() gives current geometry, so content->width() and field->width() can be compared. Each
// field needs its text's advance plus 8, and the content grows by that need less the field's
// present width. Example: content 500, field 300, text 380 gives 500 + 388 − 300 = 588.
int widthForCommands(QWidget* window, QWidget* content, int minimumWidth, int beside) {
    QLayout* l = content->layout();
    if (!l) return minimumWidth;
    l->activate();
    // Whatever lies beside a command's line keeps its width: the line takes what the
    // content gains.
    int width = minimumWidth;
    for (const QLineEdit* field : content->findChildren<QLineEdit*>()) {
        // Only CommandLine fields carry the property; a field hidden within the content is
        // skipped.
        if (!field->property(kCommandProperty).toBool() || !field->isVisibleTo(content)) continue;
        const int needed = field->fontMetrics().horizontalAdvance(field->text()) + 8;
        width = std::max(width, content->width() + needed - field->width());
    }
    // Never wider than the window's room on its screen (a longer command scrolls within
    // its line and still copies whole).
    return std::min(width, std::max(minimumWidth, settingsui::roomFor(window).width() - beside));
}

// This only ever widens the window. The second fitToContent also recomputes the height at the
// wider width, where wrapped texts may take fewer lines.
void fitToCommands(QWidget* window, int minimumWidth) {
    fitToContent(window, minimumWidth);
    // Without a layout, fitToContent did nothing and there is nothing to measure.
    if (!window->layout()) return;
    const int width = widthForCommands(window, window, minimumWidth);
    if (width > window->width()) fitToContent(window, width);
}

settingsui::TokenLabel* body(std::string_view text, ColourToken token, QWidget* parent, double opacity) {
    return new settingsui::TokenLabel(text, token, settingsui::bodyFont(), parent, opacity, true);
}

namespace {

// A word must match a name exactly, so "sudo," with its comma does not start a command; anything
// beginning with /etc/ does.
bool startsCommand(std::string_view word) {
    for (std::string_view c : {"sudo", "gsettings", "usermod", "modprobe", "udevadm", "echo"})
        if (word == c) return true;
    return word.starts_with("/etc/");
}

// A udev pair, either a match such as KERNEL=="uinput" or an assignment such as MODE="0660".
bool isRuleWord(std::string_view word) { return word.find("==") != std::string_view::npos || word.find("=\"") != std::string_view::npos; }

// An empty word never ends a clause.
bool endsClause(std::string_view word) {
    return !word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ';' || word.back() == ')');
}

// Prose loses its leading and trailing spaces (spaces only, not tabs or line feeds), while a
// command keeps its text as given. Any part left empty is not added.
void append(std::vector<TextPart>& parts, std::string text, bool command) {
    if (!command) {
        const auto b = text.find_first_not_of(' ');
        const auto e = text.find_last_not_of(' ');
        // A text made only of spaces gives npos and so becomes empty.
        text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    }
    if (text.empty()) return;
    parts.push_back({std::move(text), command});
}

}  // namespace

// With any backtick in the text, parts alternate at each backtick, starting with prose: "Run `sudo
// x` now" gives "Run", "sudo x", "now". An unclosed backtick makes the rest a command, and an
// empty pair adds nothing.
std::vector<TextPart> splitCommands(std::string_view text) {
    std::vector<TextPart> parts;
    if (text.find('`') != std::string_view::npos) {
        bool command = false;
        std::size_t start = 0;
        // The loop runs to i == size so that the segment after the last backtick is appended as
        // well.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (i == text.size() || text[i] == '`') {
                append(parts, std::string(text.substr(start, i - start)), command);
                command = !command;
                start = i + 1;
            }
        return parts;
    }
    // Words with their offsets.
    std::vector<std::pair<std::size_t, std::size_t>> words;
    // Words are split on spaces only; tabs and line feeds stay inside a word.
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t b = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > b) words.emplace_back(b, i);
    }
    auto word = [&](std::size_t k) { return text.substr(words[k].first, words[k].second - words[k].first); };
    // The offset where the next prose part begins.
    std::size_t prose = 0;
    for (std::size_t k = 0; k < words.size();) {
        std::string_view w = word(k);
        const bool rule = w.starts_with("KERNEL==") || w.starts_with("SUBSYSTEM==") || w.starts_with("ACTION==");
        if (!rule && !startsCommand(w)) {
            ++k;
            continue;
        }
        // The command runs to a clause's end, a word of prose after it, or a rule's last pair.
        std::size_t last = k;
        // A rule takes each following word that is a pair, so KERNEL=="uinput", MODE="0660" stays
        // whole. A command stops at a word ending a clause, which it keeps, or before a joining
        // word: "run sudo modprobe uinput and reboot" gives "sudo modprobe uinput".
        for (std::size_t j = k;; ++j) {
            last = j;
            const std::string_view cur = word(j);
            if (j + 1 >= words.size()) break;
            const std::string_view next = word(j + 1);
            if (rule) {
                if (!isRuleWord(next)) break;
                continue;
            }
            if (endsClause(cur)) break;
            if (next == "in" || next == "then" || next == "and" || next == "to" || next == "or" || next == "as" ||
                next == "into" || next == "on")
                break;
        }
        // The clause's punctuation (and a parenthesis closed after the command) is prose.
        std::size_t end = words[last].second;
        // Trailing , . ; and a ')' without its '(' are cut from the command. In "(run sudo
        // modprobe uinput)." the '.' goes, then the ')' (no '(' in the command), leaving "sudo
        // modprobe uinput"; "echo $(id)" keeps its balanced ')'.
        for (;;) {
            const std::string_view cmd = text.substr(words[k].first, end - words[k].first);
            // An empty command yields a space, which ends the loop.
            const char c = cmd.empty() ? ' ' : cmd.back();
            const bool unmatched = c == ')' && std::count(cmd.begin(), cmd.end(), '(') < std::count(cmd.begin(), cmd.end(), ')');
            if (c != ',' && c != '.' && c != ';' && !unmatched) break;
            --end;
        }
        // The punctuation cut above is not in this part; it starts the next prose part, because
        // prose is set to end.
        append(parts, std::string(text.substr(prose, words[k].first - prose)), false);
        append(parts, std::string(text.substr(words[k].first, end - words[k].first)), true);
        prose = end;
        // Scanning resumes after the command, so a command name inside it is not taken as a new
        // start.
        k = last + 1;
    }
    append(parts, std::string(text.substr(std::min(prose, text.size()))), false);
    return parts;
}

// A panel with padding holds a read-only, frameless line edit in a monospace face.
CommandLine::CommandLine(std::string_view command, QWidget* parent) : QWidget(parent) {
    auto* r = new QHBoxLayout(this);
    r->setContentsMargins(0, 0, 0, 0);
    auto* panel = new settingsui::Panel(ColourToken::surfaceContainerHighest, 1.0, 6, this);
    auto* inside = new QHBoxLayout(panel);
    inside->setContentsMargins(10, 6, 10, 6);
    field_ = new QLineEdit(settingsui::qstr(command), panel);
    // The mark by which widthForCommands finds this field.
    field_->setProperty(kCommandProperty, true);
    field_->setReadOnly(true);
    field_->setFrame(false);
    QFont mono = settingsui::labelFont();
    mono.setStyleHint(QFont::Monospace);
    // Shown as typed: no ligature draws "==" as one sign.
    mono.setStyleStrategy(QFont::PreferNoShaping);
    field_->setFont(mono);
    // Selected with the mouse (or after a click, with the keys); a dialog's first focus
    // stays on its buttons.
    field_->setFocusPolicy(Qt::ClickFocus);
    // A command longer than its place shows its start rather than its end.
    field_->setCursorPosition(0);
    field_->setAccessibleName(settingsui::qstr(command));
    settingsui::clearBackground(field_);
    inside->addWidget(field_);
    panel->setRingFor(field_);
    field_->installEventFilter(panel);
    r->addWidget(panel);
    // It widens with its row but keeps its height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A joiner goes after each slash that is followed by anything but a space or a line feed:
// "/dev/uinput" gets two, while a trailing slash gets none.
std::string keepPathsWhole(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n')
            out += "\u2060";
    }
    return out;
}

// Paths are handled first; then a hyphen gets a joiner when the bytes on both sides pass
// std::isalnum. A hyphen right after a slash's joiner has a byte of the joiner before it, so it
// gets none.
std::string keepWordsWhole(std::string_view text) {
    const std::string paths = keepPathsWhole(text);
    const auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        out += paths[i];
        if (paths[i] == '-' && i > 0 && letter(paths[i - 1]) && i + 1 < paths.size() && letter(paths[i + 1]))
            out += "\u2060";
    }
    return out;
}

// Parts are stacked in order in a column spaced 6 apart: commands as CommandLine fields, prose as
// wrapping labels.
QWidget* proseWithCommands(std::string_view text, ColourToken token, QWidget* parent, const QFont& font) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    bool afterCommand = false;
    for (const TextPart& part : splitCommands(text)) {
        if (part.command) {
            column->addWidget(new CommandLine(part.text, box));
            afterCommand = true;
            continue;
        }
        // The clause's punctuation left after a command line reads as a stray mark: prose
        // after a command starts at its first word, and a part of punctuation alone goes.
        std::string_view prose = part.text;
        // Example: "Run", "sudo modprobe uinput", ". Then reboot" shows "Then reboot" after the
        // command line; a part made only of "." becomes empty and is skipped.
        if (afterCommand)
            while (!prose.empty() && (prose.front() == ',' || prose.front() == '.' || prose.front() == ';' ||
                                      prose.front() == ')' || prose.front() == ' '))
                prose.remove_prefix(1);
        afterCommand = false;
        if (prose.empty()) continue;
        auto* label = new settingsui::TokenLabel(keepWordsWhole(prose), token, font, box, 1.0, true);
        // The accessible name gets the prose without the inserted joiners.
        label->setAccessibleName(settingsui::qstr(prose));
        column->addWidget(label);
    }
    return box;
}

// `tell` calls `shown` only when it holds a function, so an empty one is allowed.
void showInFileManager(const std::filesystem::path& file, std::function<void(bool shown)> shown) {
    auto tell = [shown](bool value) {
        if (shown) shown(value);
    };
    const QString name = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    // With no session bus, `shown` learns false before this function returns.
    if (!names) return tell(false);
    // Running, or started by the bus on the call (file managers usually are).
    bool offered = names->isServiceRegistered(name).value();
    if (!offered) offered = names->activatableServiceNames().value().contains(name);
    if (!offered) return tell(false);
    QDBusMessage call = QDBusMessage::createMethodCall(name, QStringLiteral("/org/freedesktop/FileManager1"), name,
                                                       QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
    // Its answer decides (one that cannot be started answers with an error), without the
    // main thread waiting for it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [tell](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        tell(!w->isError());
    });
}

}  // namespace voxelle::setupui
