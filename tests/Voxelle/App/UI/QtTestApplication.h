#pragma once
// One QApplication on the offscreen platform for the whole test program, with four
// screens: a large primary one, where the views are drawn at their own size, and three
// smaller screens with a desktop panel each, which the window manager leaves out of the
// work area it publishes: 1366 by 768 with a 30 px panel at its foot, 1280 by 720 with
// a 32 px bar at its head, and a 1600 by 1000 desktop with a 30 px panel at its foot. At
// scale 2 (QT_SCALE_FACTOR) the screens have twice the pixels (2732 by 1536 is the first
// laptop's, 3200 by 2000 the desktop's) and the same sizes in the views' units.
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QRect>

#include <filesystem>
#include <string>
#include <vector>

class QScreen;

namespace uitest {

struct SmallScreen {
    std::string name;  // "1366x768", "1280x720", "1600x1000"
    QScreen* screen = nullptr;
    // What the panel leaves, in the views' units.
    QRect available;
};
// The laptop screens, largest first, then the desktop screen.
std::vector<SmallScreen> smallScreens();

// Where rendered images are written, beside the test program's working folder.
std::filesystem::path renderFolder();
// Saves `image` as "<name>.png" in renderFolder() and returns the path.
std::filesystem::path savePng(const QImage& image, const std::string& name);
// Whether some pixel of `image` within `tolerance` per channel has `colour`'s RGB
// (alpha ignored, unpremultiplied).
bool containsColour(const QImage& image, QColor colour, int tolerance = 3);
// How many distinct colours the image holds (a blank image has one).
int distinctColours(const QImage& image);

}  // namespace uitest
