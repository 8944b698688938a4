#pragma once
// One QApplication on the offscreen platform for the whole test program.
#include <QApplication>
#include <QColor>
#include <QImage>

#include <filesystem>

namespace uitest {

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
