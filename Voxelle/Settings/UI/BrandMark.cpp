#include "Voxelle/Settings/UI/BrandMark.h"

#include <QPainter>
#include <QSvgRenderer>

#include "Voxelle/Settings/UI/KitWidgets.h"

// The resources of a static library are registered by hand.
static void registerBrandResources() { Q_INIT_RESOURCE(brand); }

namespace voxelle::ui {

namespace {
void registerOnce() {
    static const bool registered = (registerBrandResources(), true);
    (void)registered;
}
}  // namespace

namespace {
// One of the brand's drawings at `size` pixels square, on a transparent ground.
QImage drawing(const QString& resource, int size) {
    registerOnce();
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer svg(resource);
    svg.render(&p, QRectF(0, 0, size, size));
    return image;
}
}  // namespace

QImage programIconImage(int size) { return drawing(QStringLiteral(":/voxelle/Voxelle.svg"), size); }

QIcon programIcon() {
    static const QIcon icon = [] {
        QIcon i;
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) i.addPixmap(QPixmap::fromImage(programIconImage(size)));
        return i;
    }();
    return icon;
}

QImage trayIconImage(int size, bool updateDot) {
    QImage image = drawing(QStringLiteral(":/voxelle/VXMenuBar.svg"), size);
    if (updateDot) {
        // 6 points of the 22-point icon, at its top-trailing corner.
        const double d = 6.0 * size / 22.0;
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(settingsui::colour(ColourToken::primaryToken));
        p.drawEllipse(QRectF(size - d, 0, d, d));
    }
    return image;
}

}  // namespace voxelle::ui
