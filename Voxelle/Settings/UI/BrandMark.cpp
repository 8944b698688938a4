#include "Voxelle/Settings/UI/BrandMark.h"

#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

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

QImage markImage(int size) { return drawing(QStringLiteral(":/voxelle/VXMenuBar.svg"), size); }

QImage trayIconImage(int size, bool updateDot) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const double unit = size / 22.0;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The tile fills the 22-unit box but for a unit of margin, its corners rounded as the
    // program's icon's are.
    p.setBrush(kTrayTile);
    p.drawRoundedRect(QRectF(unit, unit, 20 * unit, 20 * unit), 4.5 * unit, 4.5 * unit);
    // The mark in white, 17 units wide, centred on the tile.
    const int markSize = static_cast<int>(std::lround(17 * unit));
    QImage mark = markImage(markSize);
    {
        QPainter mp(&mark);
        mp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        mp.fillRect(mark.rect(), Qt::white);
    }
    const double offset = (size - markSize) / 2.0;
    p.drawImage(QPointF(offset, offset), mark);
    if (updateDot) {
        // 6 points of the 22-point icon, at its top-trailing corner, in a white ring.
        const double d = 6.0 * unit;
        const double ring = 1.5 * unit;
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(size - d - ring, -ring, d + 2 * ring, d + 2 * ring));
        p.setBrush(settingsui::colour(ColourToken::primaryToken));
        p.drawEllipse(QRectF(size - d, 0, d, d));
    }
    return image;
}

}  // namespace voxelle::ui
