#pragma once
// The program's mark "VXMenuBar" (our SVG), as the tray shows it and the panel's header
// draws it.
#include <QColor>
#include <QIcon>
#include <QImage>

namespace voxelle::ui {

// The mark alone, in its one ink, at `size` px (the SVG's 22-unit box scaled).
QImage markImage(int size);

// The tile under the tray icon's mark. A panel may be light or dark whatever the look of
// the program (GNOME's top bar is black in the light look, tint2 and KDE's default are
// dark), so the icon carries its own contrast, as icon themes draw their tray icons: a
// mid-tone violet that stands out at 3:1 or more from white and black panels alike, with
// the mark in white on it (3.8:1).
inline const QColor kTrayTile{0x94, 0x66, 0xEA};

// The tray icon at `size` px: the mark in white on the rounded tile, with or without the
// accent dot that tells of an update (ringed in white, so that it stands out from the
// tile and from a dark panel).
QImage trayIconImage(int size, bool updateDot);

// The program's icon ("Voxelle"): the mark in white on the accent's rounded square, at
// `size` px; and as an icon of the usual sizes, for every window.
QImage programIconImage(int size);
QIcon programIcon();

}  // namespace voxelle::ui
