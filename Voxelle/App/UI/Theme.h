#pragma once
// Colours and fonts for Qt: the tokens under the appearance in force, the Fusion palette
// built from them, and the three text styles as QFonts.
#include <QColor>
#include <QFont>
#include <QPalette>

#include "Voxelle/Core/Shell/Appearance.h"

namespace voxelle::ui {

// The appearance every view draws in now (light until the applier sets it).
Appearance currentAppearance();
void setCurrentAppearance(Appearance appearance);

QColor tokenColor(ColourToken token, Appearance appearance);
inline QColor tokenColor(ColourToken token) { return tokenColor(token, currentAppearance()); }
// `token` at `opacity` (0...1).
QColor tokenColor(ColourToken token, double opacity);

// Fusion's palette roles filled from the tokens.
QPalette paletteFor(Appearance appearance);

// Whether a font family is installed or registered (fontconfig's answer, asked anew).
bool hasFontFamily(std::string_view family);
QFont fontFor(const FontRequest& request);
QFont labelFont();
QFont headlineFont();
QFont displayFont();
// Hands these colours (in the appearance in force when drawn) and fonts to the settings
// kit, whose widgets every window draws with, and gives every window the program's icon.
void installKitLook();

// Registers the bundled font files found in `resourceFolder`; failures are skipped.
void registerBundledFonts(const std::filesystem::path& resourceFolder);

}  // namespace voxelle::ui
