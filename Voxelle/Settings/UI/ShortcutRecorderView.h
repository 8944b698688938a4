#pragma once
// The shortcut recorder in Qt: while it is shown, an application-wide event filter takes
// every key (as a virtual key code: the native scan code first, then the Qt key),
// derives the held modifiers from modifier presses and releases (Super is command, Alt
// option, left and right alike, Caps Lock ignored), maps the middle, back and forward
// buttons to 2, 3 and 4, and swallows all of it. Escape alone closes it.
#include <QObject>
#include <QWidget>

#include <map>
#include <memory>

#include "Voxelle/Settings/ShortcutRecorderModel.h"
#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::settingsui {

// Turns Qt input events into recorder calls; installed on the application.
class RecorderEventFilter final : public QObject {
public:
    explicit RecorderEventFilter(ShortcutRecorderModel& model);
    // The modifiers of a Qt modifier state.
    static ShortcutModifiers modifiers(Qt::KeyboardModifiers m);
    // The virtual key of a key event: its native scan code first, then its Qt key.
    static std::optional<std::uint16_t> virtualKey(int qtKey, quint32 nativeScanCode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ShortcutRecorderModel& model_;
    // Modifier keys down now, by scan code (or Qt key), with their bit.
    std::map<quint32, std::int64_t> held_;
};

class ShortcutRecorderView final : public QWidget {
public:
    ShortcutRecorderView(ShortcutRecorderModel::OnCapture onCapture, std::function<void()> onDismiss, CaptureMode mode,
                         RecorderCapture* capture, QWidget* parent);
    ~ShortcutRecorderView() override;
    ShortcutRecorderModel& model() { return model_; }
    void render();
    // After a render. The view keeps one size: room for its tallest guidance or chord and
    // for its tallest refusal is kept whether they are shown or not.
    std::function<void()> onLayoutChanged;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reserveLargestState();
    ShortcutRecorderModel model_;
    RecorderEventFilter filter_;
    platform::Subscription changed_;
    bool filtering_ = false;
    TokenLabel* title_;
    TokenLabel* subtitle_;
    TokenLabel* error_;
    BorderedButton* cancel_;
};

}  // namespace voxelle::settingsui
