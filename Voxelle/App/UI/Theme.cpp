#include "Voxelle/App/UI/Theme.h"

#include <QApplication>
#include <QFontDatabase>

#include <atomic>

#include "Voxelle/Settings/UI/BrandMark.h"
#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::ui {

namespace {
std::atomic<Appearance> appearanceInForce{Appearance::light};
}

Appearance currentAppearance() { return appearanceInForce.load(); }
void setCurrentAppearance(Appearance appearance) { appearanceInForce.store(appearance); }

QColor tokenColor(ColourToken token, Appearance appearance) {
    const Rgb c = rgb(voxelle::tokenColour(token, appearance));
    return QColor(c.red, c.green, c.blue);
}

QColor tokenColor(ColourToken token, double opacity) {
    QColor c = tokenColor(token);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

QPalette paletteFor(Appearance a) {
    auto t = [a](ColourToken token) { return tokenColor(token, a); };
    QPalette p;
    p.setColor(QPalette::Window, t(ColourToken::surface));
    p.setColor(QPalette::WindowText, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::Base, t(ColourToken::surfaceContainerLowest));
    p.setColor(QPalette::AlternateBase, t(ColourToken::surfaceContainerLow));
    p.setColor(QPalette::ToolTipBase, t(ColourToken::surfaceContainerHigh));
    p.setColor(QPalette::ToolTipText, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::PlaceholderText, t(ColourToken::onSurfaceVariantToken));
    p.setColor(QPalette::Text, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::Button, t(ColourToken::surfaceContainerHigh));
    p.setColor(QPalette::ButtonText, t(ColourToken::onSurfaceToken));
    p.setColor(QPalette::BrightText, t(ColourToken::errorToken));
    p.setColor(QPalette::Highlight, t(ColourToken::primaryToken));
    p.setColor(QPalette::HighlightedText, t(ColourToken::onPrimaryToken));
    p.setColor(QPalette::Link, t(ColourToken::primaryToken));
    p.setColor(QPalette::LinkVisited, t(ColourToken::tertiaryToken));
    p.setColor(QPalette::Light, t(ColourToken::surfaceContainerLowest));
    p.setColor(QPalette::Midlight, t(ColourToken::surfaceContainerHighest));
    p.setColor(QPalette::Mid, t(ColourToken::outlineToken));
    p.setColor(QPalette::Dark, t(ColourToken::outlineToken).darker(130));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    QColor disabled = t(ColourToken::onSurfaceVariantToken);
    disabled.setAlphaF(0.5f);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, t(ColourToken::outlineToken));
    return p;
}

bool hasFontFamily(std::string_view family) {
    return QFontDatabase::hasFamily(QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size())));
}

QFont fontFor(const FontRequest& r) {
    QFont f;
    if (r.custom) {
        f = QFont(QString::fromStdString(r.family));
    } else {
        f = QFontDatabase::systemFont(r.monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
        if (r.monospaced) f.setStyleHint(QFont::Monospace);
    }
    f.setPointSizeF(r.pointSize);
    switch (r.weight) {
        case FontRequest::Weight::regular: f.setWeight(QFont::Normal); break;
        case FontRequest::Weight::medium: f.setWeight(QFont::Medium); break;
        case FontRequest::Weight::semibold: f.setWeight(QFont::DemiBold); break;
        case FontRequest::Weight::bold: f.setWeight(QFont::Bold); break;
    }
    return f;
}

QFont labelFont() { return fontFor(AppFont::label(hasFontFamily)); }
QFont headlineFont() { return fontFor(AppFont::headline(hasFontFamily)); }
QFont displayFont() { return fontFor(AppFont::display(hasFontFamily)); }

void installKitLook() {
    settingsui::setSettingsLook({[](ColourToken t) { return tokenColor(t); }, [] { return labelFont(); },
                                 [] { return headlineFont(); }, [] { return displayFont(); }});
    // Every window without an icon of its own shows the program's.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setWindowIcon(programIcon());
}

void registerBundledFonts(const std::filesystem::path& resourceFolder) {
    for (const auto& file : AppFont::bundledFontFiles(resourceFolder))
        QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
}

}  // namespace voxelle::ui
