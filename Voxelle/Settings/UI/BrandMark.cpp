#include "Voxelle/Settings/UI/BrandMark.h"

#include <QPainter>
#include <QSvgRenderer>

#include "Voxelle/Settings/UI/KitWidgets.h"

// The resources of a static library are registered by hand.
static void registerBrandResources() { Q_INIT_RESOURCE(brand); }

namespace voxelle::ui {

QImage trayIconImage(int size, bool updateDot) {
    static const bool registered = (registerBrandResources(), true);
    (void)registered;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer svg(QStringLiteral(":/voxelle/VXMenuBar.svg"));
    svg.render(&p, QRectF(0, 0, size, size));
    if (updateDot) {
        // 6 points of the 22-point icon, at its top-trailing corner.
        const double d = 6.0 * size / 22.0;
        p.setPen(Qt::NoPen);
        p.setBrush(settingsui::colour(ColourToken::primaryToken));
        p.drawEllipse(QRectF(size - d, 0, d, d));
    }
    return image;
}

}  // namespace voxelle::ui
