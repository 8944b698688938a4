#pragma once
// The program's mark "VXMenuBar" (our SVG), as the tray shows it and the panel's header
// draws it.
#include <QIcon>
#include <QImage>

namespace voxelle::ui {

// The mark drawn at `size` px (the SVG's 22-unit box scaled), with or without the accent
// dot that tells of an update.
QImage trayIconImage(int size, bool updateDot);

// The program's icon ("Voxelle"): the mark in white on the accent's rounded square, at
// `size` px; and as an icon of the usual sizes, for every window.
QImage programIconImage(int size);
QIcon programIcon();

}  // namespace voxelle::ui
