#pragma once
// Colours and fonts for Qt: the tokens under the appearance in force, the Fusion palette
// built from them, the three text styles as QFonts, and the program's style over Fusion.
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QProxyStyle>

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

// The program's style: Fusion drawn in the palette, with scroll bars and progress bars of
// its own. A scroll bar is thin, without arrows: a rounded handle on a rounded groove in
// the look's colours (the handle darker than its groove in light, lighter in dark). A
// progress bar is a capsule filled in the accent from the left; while it knows no amount,
// a short piece of the accent sweeps across it.
class ProgramStyle final : public QProxyStyle {
public:
    ProgramStyle();
    // The scroll bar's width, and the shortest its handle gets.
    static constexpr int scrollBarExtent = 10;
    static constexpr int sliderMinimum = 24;
    // The colours of the groove and the handle (hovered or pressed, or at rest), in the
    // appearance in force.
    static QColor grooveColour();
    static QColor handleColour(bool active);

    // The progress bar's track and fill.
    static QColor trackColour();
    static QColor fillColour();

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

// Makes ProgramStyle the application's style unless it already is.
void useProgramStyle();

// Registers the bundled font files found in `resourceFolder`; failures are skipped.
void registerBundledFonts(const std::filesystem::path& resourceFolder);

}  // namespace voxelle::ui
