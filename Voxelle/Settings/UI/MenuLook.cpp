/*
 * Builds a Qt style sheet for a menu from the current colour tokens and body font, turning each
 * colour into an rgba() string. Calling styleMenu() again replaces the previous sheet.
 */
#include "Voxelle/Settings/UI/MenuLook.h"

#include <QMenu>

#include "Voxelle/Settings/UI/KitWidgets.h"

namespace voxelle::ui {

void styleMenu(QMenu* menu) {
    auto c = [](ColourToken t, double opacity = 1.0) {
        const QColor q = settingsui::colour(t, opacity);
        return QStringLiteral("rgba(%1,%2,%3,%4)").arg(q.red()).arg(q.green()).arg(q.blue()).arg(q.alphaF());
    };
    // The six colour strings fill %1 to %6 in the first arg() call, so the later arg() puts 90% of
    // the body font's point size into %7.
    const QFont f = settingsui::bodyFont();
    menu->setStyleSheet(
        QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; padding: 4px; font-size: %7pt; }"
                       "QMenu::item { padding: 6px 24px 6px 12px; border-radius: 4px; }"
                       "QMenu::item:selected { background-color: %4; color: %5; }"
                       "QMenu::item:disabled { color: %6; }"
                       "QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }")
            .arg(c(ColourToken::surfaceContainerHigh), c(ColourToken::onSurfaceToken), c(ColourToken::outlineToken),
                 c(ColourToken::primaryContainerToken), c(ColourToken::onPrimaryToken),
                 c(ColourToken::onSurfaceVariantToken, 0.6))
            .arg(f.pointSizeF() * 0.9));
}

}  // namespace voxelle::ui
