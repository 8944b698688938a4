/*
 * Builds the program's desktop entry point from a list of titled actions. The actions always go
 * into a menu that is restyled each time it opens. When a system tray is asked for and available,
 * that menu hangs off a tray icon; otherwise the same actions become buttons in a small panel
 * window. The icon, drawn at several sizes, is swapped for one with a dot when an update becomes
 * available.
 */
#include "Voxelle/App/UI/Tray.h"

#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/Settings/UI/MenuLook.h"

namespace voxelle::ui {

QIcon trayIcon(bool updateDot) {
    QIcon icon;
    // Each of the six sizes is drawn separately by trayIconImage, so the platform can take the
    // pixmap nearest its panel's icon size instead of scaling a single one.
    for (int size : {16, 22, 24, 32, 44, 64}) icon.addPixmap(QPixmap::fromImage(trayIconImage(size, updateDot)));
    return icon;
}

ShellTray::ShellTray(std::vector<TrayItem> items, bool useTray) : items_(std::move(items)) {
    menu_ = std::make_unique<QMenu>();
    for (const TrayItem& item : items_) {
        if (item.dividerBefore) menu_->addSeparator();
        QAction* a = menu_->addAction(QString::fromStdString(item.title));
        // The lambda holds its own copy of the item's function, and the action as context object
        // ends the connection when the action is deleted.
        QObject::connect(a, &QAction::triggered, a, [fn = item.action] { fn(); });
    }
    // In the look in force when it opens, as the panel's menu is. (A desktop that draws
    // tray menus itself, over D-Bus, draws it in its own look.)
    ui::styleMenu(menu_.get());
    QMenu* menu = menu_.get();
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { ui::styleMenu(menu); });
    // The menu is made in both branches, so menu() is never null, while only one of icon_ and
    // panel_ ends up set.
    if (useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        icon_ = std::make_unique<QSystemTrayIcon>(trayIcon(false));
        icon_->setToolTip(QStringLiteral("Voxelle"));
        icon_->setContextMenu(menu_.get());
        icon_->show();
        return;
    }
    panel_ = std::make_unique<QWidget>();
    panel_->setWindowTitle(QStringLiteral("Voxelle"));
    panel_->setWindowIcon(trayIcon(false));
    auto* column = new QVBoxLayout(panel_.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    auto* heading = new QLabel(QStringLiteral("Voxelle"), panel_.get());
    heading->setFont(headlineFont());
    column->addWidget(heading);
    for (const TrayItem& item : items_) {
        auto* b = new QPushButton(QString::fromStdString(item.title), panel_.get());
        QObject::connect(b, &QPushButton::clicked, b, [fn = item.action] { fn(); });
        column->addWidget(b);
    }
    panel_->show();
}

ShellTray::~ShellTray() {
    if (icon_) icon_->hide();
    icon_.reset();
}

void ShellTray::setUpdateAvailable(bool available) {
    if (available == updateAvailable_) return;
    updateAvailable_ = available;
    if (icon_) icon_->setIcon(trayIcon(available));
    if (panel_) panel_->setWindowIcon(trayIcon(available));
}

}  // namespace voxelle::ui
