#pragma once
// The program's menus in the look in force: the tray panel's "More options" menu and the
// tray icon's own menu look alike.
class QMenu;

namespace voxelle::ui {

// A raised surface with an outline, so that its edge stands out from what lies under it;
// the items in the body font, the one under the pointer on the accent. Applied again each
// time the menu is about to show, it follows a change of look.
void styleMenu(QMenu* menu);

}  // namespace voxelle::ui
