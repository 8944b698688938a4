#pragma once
// The program's place on the desktop: the tray icon "VXMenuBar" (our SVG, in white on a
// tile of its own, legible on light and dark panels) with its menu, drawn like the
// panel's own menu, or, where the desktop offers no system tray, the same items in a
// small ordinary window shown at launch. While an update is available a 6-point
// primaryToken dot sits at the icon's top-trailing corner.
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Voxelle/Settings/UI/BrandMark.h"

class QMenu;
class QSystemTrayIcon;

namespace voxelle::ui {

struct TrayItem {
    std::string title;
    std::function<void()> action;
    // A line above the item, as the panel's menu sets "Quit Voxelle" apart.
    bool dividerBefore = false;
};

QIcon trayIcon(bool updateDot);

class ShellTray final {
public:
    // `useTray` false: the items go into a window even where a tray exists.
    ShellTray(std::vector<TrayItem> items, bool useTray);
    ~ShellTray();

    void setUpdateAvailable(bool available);
    bool updateAvailable() const { return updateAvailable_; }
    // The tray icon, or nullptr where the panel window stands in for it.
    QSystemTrayIcon* icon() const { return icon_.get(); }
    QWidget* panel() const { return panel_.get(); }
    QMenu* menu() const { return menu_.get(); }

private:
    std::vector<TrayItem> items_;
    bool updateAvailable_ = false;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QWidget> panel_;
};

}  // namespace voxelle::ui
