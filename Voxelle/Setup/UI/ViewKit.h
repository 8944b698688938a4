#pragma once
// Small widgets the setup window, the tray panel and the main window share beyond the
// settings kit: a symbol in any colour, a bordered button, a divider, a dot, a block
// rebuilt when its key changes, and the file manager's ShowItems call.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::setupui {

inline const QColor kSystemGreen{0x34, 0xC7, 0x59};

// A symbol of the program's table (Symbols.h) in a colour (a token, or green).
class Glyph : public QWidget {
public:
    Glyph(std::string_view name, int size, QWidget* parent);
    void set(std::string_view name, QColor colour);
    // In a token, resolved as it paints (so it follows a change of look).
    void set(std::string_view name, ColourToken token);
    const std::string& name() const { return name_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string name_;
    int size_;
    QColor colour_;
    std::optional<ColourToken> token_;
};

// The kit's bordered and filled buttons.
using settingsui::BorderedButton;
using settingsui::ProminentButton;

// A one-pixel line in outlineToken at 20 %.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A filled circle.
class Dot : public QWidget {
public:
    Dot(int size, QWidget* parent);
    void setColour(std::function<QColor()> colour);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<QColor()> colour_;
};

// A rectangle filled with a token (at an opacity), behind its children.
class Backdrop : public QWidget {
public:
    Backdrop(ColourToken fill, double opacity, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ColourToken fill_;
    double opacity_;
};

// A block whose children are made anew by `build` whenever `key` gives a new value.
class KeyedBlock : public QWidget {
public:
    KeyedBlock(std::function<std::string()> key, std::function<void(KeyedBlock*, class QVBoxLayout*)> build,
               QWidget* parent);
    // Rebuilds when the key changed, then runs the updates the last build registered.
    void refresh();
    // An update of the current build's widgets, run at every refresh until the next build.
    void onRefresh(std::function<void()> update) { updates_.push_back(std::move(update)); }

private:
    void rebuild(const std::string& key);
    std::vector<std::function<void()>> updates_;
    std::function<std::string()> key_;
    std::function<void(KeyedBlock*, QVBoxLayout*)> build_;
    QVBoxLayout* column_;
    std::string last_;
    bool built_ = false;
};

// Sizes a window to its layout: `minimumWidth` wide, or as wide as its widest one-line
// row needs, and as tall as its wrapped texts need at that width (a window does not
// follow its layout's height for width by itself). Fixes the width.
void fitToContent(QWidget* window, int minimumWidth);

// fitToContent(), widened where a command's line (CommandLine) needs it to show the
// command whole, within the screen's available width.
void fitToCommands(QWidget* window, int minimumWidth);

// The width, from `minimumWidth` up to the room of `window` on its screen less `beside`,
// at which `content` (the window or what it scrolls) shows each of its command lines whole.
int widthForCommands(QWidget* window, QWidget* content, int minimumWidth, int beside = 0);

// A wrapping label in a token colour with the system font at 15 points.
settingsui::TokenLabel* body(std::string_view text, ColourToken token, QWidget* parent, double opacity = 1.0);

// A text cut into its prose and the commands in it (shell commands such as usermod or
// gsettings, a udev rule, a file under /etc; or what stands between backticks), in order.
struct TextPart {
    std::string text;
    bool command = false;
    bool operator==(const TextPart&) const = default;
};
std::vector<TextPart> splitCommands(std::string_view text);

// A command the user can select and copy whole: one line in the label face (a monospace),
// never wrapped, scrolled sideways when it is longer than its place.
class CommandLine : public QWidget {
public:
    CommandLine(std::string_view command, QWidget* parent);
    class QLineEdit* field() const { return field_; }

private:
    class QLineEdit* field_;
};

// `text` with a word joiner (U+2060) after every slash inside a word, so that a path such
// as /dev/uinput wraps as a whole rather than after one of its slashes.
std::string keepPathsWhole(std::string_view text);
// The same, and a word joiner after every hyphen between two letters, so that a word such
// as push-to-talk wraps as a whole rather than after one of its hyphens.
std::string keepWordsWhole(std::string_view text);

// `text` as wrapping prose (body(), in `token`, its paths kept whole) with each of its
// commands on a CommandLine.
QWidget* proseWithCommands(std::string_view text, ColourToken token, QWidget* parent,
                           const QFont& font = settingsui::bodyFont());

// org.freedesktop.FileManager1.ShowItems on the session bus; `shown` learns on the main
// thread whether a file manager did it (false at once where none offers it, false when
// its answer is an error).
void showInFileManager(const std::filesystem::path& file, std::function<void(bool shown)> shown);

}  // namespace voxelle::setupui
