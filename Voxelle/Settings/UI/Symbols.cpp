/*
 * Turns a symbol name into a tinted pixmap at a given device pixel ratio. A fixed table maps each
 * name either to a bundled SVG resource or to a stroke function that draws in an s × s box.
 * pixmap() looks the name up, notes it in a mutex-guarded record, and logs an unknown name once.
 * It then renders the SVG and recolours it, or scales the painter and runs the stroke function, or
 * runs standIn for an unknown name. names() returns the table's names in order, and asked()
 * returns every name requested so far.
 */
#include "Voxelle/Settings/UI/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Log/Log.h"

// The bundled symbol images live in a resource of this static library, which must be
// registered by name.
static void registerSymbolImages() { Q_INIT_RESOURCE(settings_icons); }

namespace voxelle::symbols {

namespace {

using Strokes = void (*)(QPainter&, qreal s, const QColor& c);

// One symbol: a bundled image, or strokes in a box of s × s.
struct Entry {
    // Points at a string literal in the table, so it stays valid for the whole run.
    std::string_view name;
    // A null entry here is what makes pixmap() load the SVG instead of calling a stroke function.
    Strokes strokes = nullptr;  // none: the image ":/settings/icons/<name>.svg"
};

// The line width grows with the box at s/12, with a floor of 1.2. For example, s = 24 gives 2.0,
// and s = 12 gives 1.0, which is raised to 1.2. Round caps and joins keep short strokes and
// corners soft.
QPen linePen(qreal s, const QColor& c) {
    return QPen(c, std::max<qreal>(1.2, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Leaves a 10% margin on every side. For s = 20 this gives the rect (2, 2, 16, 16).
QRectF innerBox(qreal s) { return {s * 0.1, s * 0.1, s * 0.8, s * 0.8}; }

void checkmarkCircleFill(QPainter& p, qreal s, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(innerBox(s));
    // The tick is white whatever the tint, so it shows against the disc just filled in the tint.
    p.setPen(QPen(Qt::white, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The brush is cleared so the polyline's open shape is not filled.
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * 0.52), QPointF(s * 0.45, s * 0.66), QPointF(s * 0.71, s * 0.36)}));
}

void circleDashed(QPainter& p, qreal s, const QColor& c) {
    QPen dashed = linePen(s, c);
    dashed.setStyle(Qt::DashLine);
    p.setPen(dashed);
    p.drawEllipse(innerBox(s));
}

void micFill(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.setBrush(c);
    p.drawRoundedRect(QRectF(s * 0.36, s * 0.08, s * 0.28, s * 0.5), s * 0.14, s * 0.14);
    p.setBrush(Qt::NoBrush);
    // Qt angles are in sixteenths of a degree, counter-clockwise from three o'clock. Starting at
    // 180° with a span of 180° draws the lower half, a cradle under the capsule.
    p.drawArc(QRectF(s * 0.24, s * 0.28, s * 0.52, s * 0.44), 180 * 16, 180 * 16);
    p.drawLine(QPointF(s * 0.5, s * 0.72), QPointF(s * 0.5, s * 0.9));
}

void stopFill(QPainter& p, qreal s, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56), s * 0.08, s * 0.08);
}

void squareGrid2x2(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    // Four 0.3·s squares at 0.14 and 0.56 leave a 0.12·s gap between them and 0.14·s margins.
    for (qreal x : {0.14, 0.56})
        for (qreal y : {0.14, 0.56}) p.drawRoundedRect(QRectF(s * x, s * y, s * 0.3, s * 0.3), s * 0.05, s * 0.05);
}

void clockArrowCirclepath(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    // Starts at 30° and sweeps 300° counter-clockwise to 330°, leaving a 60° gap on the right side
    // of the circle.
    p.drawArc(innerBox(s), 30 * 16, 300 * 16);
    // The arrow head where the circle opens.
    p.drawPolyline(QPolygonF({QPointF(s * 0.78, s * 0.16), QPointF(s * 0.85, s * 0.3), QPointF(s * 0.7, s * 0.33)}));
    // The clock's hands: one from the centre straight up, then one from the centre down and to the
    // right.
    p.drawLine(QPointF(s * 0.5, s * 0.3), QPointF(s * 0.5, s * 0.5));
    p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.64, s * 0.6));
}

void exclamationmarkBubble(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(s * 0.1, s * 0.12, s * 0.8, s * 0.6), s * 0.15, s * 0.15);
    p.drawPath(bubble);
    // The bubble's tail, hanging below the bottom edge at 0.72·s.
    p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * 0.72), QPointF(s * 0.24, s * 0.9), QPointF(s * 0.46, s * 0.72)}));
    p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.46));
    // The dot under the bar is filled with the pen off, so its size does not depend on the line
    // width.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(s * 0.5, s * 0.58), s * 0.045, s * 0.045);
}

// Uses whatever pen and composition mode the caller has set; it sets none of its own.
void arrowDown(QPainter& p, qreal s) {
    p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.7));
    p.drawPolyline(QPolygonF({QPointF(s * 0.34, s * 0.54), QPointF(s * 0.5, s * 0.7), QPointF(s * 0.66, s * 0.54)}));
}

void arrowDownCircle(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.drawEllipse(innerBox(s));
    arrowDown(p, s);
}

void arrowDownCircleFill(QPainter& p, qreal s, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(innerBox(s));
    // The arrow is cut out of the disc, so it shows whatever lies behind.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    // Under CompositionMode_Clear only the stroke's coverage counts, so the pen colour is
    // irrelevant. The line width still comes from linePen.
    p.setPen(linePen(s, Qt::black));
    p.setBrush(Qt::NoBrush);
    arrowDown(p, s);
    // Restored so that any later drawing with this painter composites normally again.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void line3Horizontal(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    for (qreal y : {0.28, 0.5, 0.72}) p.drawLine(QPointF(s * 0.18, s * y), QPointF(s * 0.82, s * y));
}

void lightbulb(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.drawEllipse(QRectF(s * 0.26, s * 0.1, s * 0.48, s * 0.48));
    p.drawLine(QPointF(s * 0.4, s * 0.58), QPointF(s * 0.4, s * 0.72));
    p.drawLine(QPointF(s * 0.6, s * 0.58), QPointF(s * 0.6, s * 0.72));
    p.drawLine(QPointF(s * 0.4, s * 0.72), QPointF(s * 0.6, s * 0.72));
    p.drawLine(QPointF(s * 0.42, s * 0.86), QPointF(s * 0.58, s * 0.86));
}

// The third line (y = 0.66) ends at 0.56·s instead of 0.68·s, like the short last line of a
// paragraph. The caller's pen is used.
void textLines(QPainter& p, qreal s) {
    for (qreal y : {0.34, 0.5, 0.66}) p.drawLine(QPointF(s * 0.32, s * y), QPointF(s * (y > 0.6 ? 0.56 : 0.68), s * y));
}

void textBubble(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.14, s * 0.8, s * 0.62), s * 0.14, s * 0.14);
    p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * 0.76), QPointF(s * 0.24, s * 0.92), QPointF(s * 0.46, s * 0.76)}));
    textLines(p, s);
}

void docText(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.drawRoundedRect(QRectF(s * 0.22, s * 0.08, s * 0.56, s * 0.84), s * 0.08, s * 0.08);
    textLines(p, s);
}

void textAlignleft(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    for (qreal y : {0.22, 0.4, 0.58, 0.76})
        p.drawLine(QPointF(s * 0.14, s * y), QPointF(s * (y == 0.4 || y == 0.76 ? 0.6 : 0.86), s * y));
}

void magnifyingglass(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.5, s * 0.5));
    p.drawLine(QPointF(s * 0.56, s * 0.56), QPointF(s * 0.86, s * 0.86));
}

void chevron(QPainter& p, qreal s, const QColor& c, bool back) {
    p.setPen(linePen(s, c));
    // back mirrors the x values around the centre. With back set, the point sits at 0.38·s and the
    // chevron opens to the right, pointing left.
    p.drawPolyline(QPolygonF({QPointF(s * (back ? 0.62 : 0.38), s * 0.2), QPointF(s * (back ? 0.38 : 0.62), s * 0.5),
                              QPointF(s * (back ? 0.62 : 0.38), s * 0.8)}));
}

// The pop-up list's mark: a chevron up over a chevron down.
void chevronUpChevronDown(QPainter& p, qreal s, const QColor& c) {
    p.setPen(linePen(s, c));
    p.drawPolyline(QPolygonF({QPointF(s * 0.32, s * 0.4), QPointF(s * 0.5, s * 0.22), QPointF(s * 0.68, s * 0.4)}));
    p.drawPolyline(QPolygonF({QPointF(s * 0.32, s * 0.6), QPointF(s * 0.5, s * 0.78), QPointF(s * 0.68, s * 0.6)}));
}

void chevronBackward(QPainter& p, qreal s, const QColor& c) { chevron(p, s, c, true); }
void chevronForward(QPainter& p, qreal s, const QColor& c) { chevron(p, s, c, false); }

// What an unknown name draws: a dashed square with a question mark.
void standIn(QPainter& p, qreal s, const QColor& c) {
    QPen dashed = linePen(s, c);
    dashed.setStyle(Qt::DashLine);
    p.setPen(dashed);
    p.drawRect(innerBox(s));
    QFont f = p.font();
    // The "?" is 60% of the box tall, and at least 1 px so a tiny box still gets a usable font
    // size.
    f.setPixelSize(std::max(1, static_cast<int>(s * 0.6)));
    p.setFont(f);
    // A plain pen replaces the dashed one so the "?" is not drawn dashed.
    p.setPen(c);
    p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
}

const std::vector<Entry>& table() {
    // A function-local static, built once on first use. Its order is the order names() reports.
    // Each name is meant to appear once: find() returns only the first match.
    static const std::vector<Entry> entries{
        // Bundled images.
        {"gearshape"},
        {"keyboard"},
        {"keyboard.fill"},
        {"waveform"},
        {"wand.and.stars"},
        {"character.book.closed"},
        {"text.append"},
        {"largecircle.fill.circle"},
        {"circle"},
        {"exclamationmark.triangle.fill"},
        {"computermouse"},
        {"computermouse.fill"},
        {"minus.circle"},
        {"pencil"},
        {"info.circle"},
        // Strokes.
        {"checkmark.circle.fill", checkmarkCircleFill},
        {"circle.dashed", circleDashed},
        {"mic.fill", micFill},
        {"stop.fill", stopFill},
        {"square.grid.2x2", squareGrid2x2},
        {"clock.arrow.circlepath", clockArrowCirclepath},
        {"exclamationmark.bubble", exclamationmarkBubble},
        {"arrow.down.circle", arrowDownCircle},
        {"arrow.down.circle.fill", arrowDownCircleFill},
        {"line.3.horizontal", line3Horizontal},
        {"lightbulb", lightbulb},
        {"text.bubble", textBubble},
        {"doc.text", docText},
        {"text.alignleft", textAlignleft},
        {"magnifyingglass", magnifyingglass},
        {"chevron.backward", chevronBackward},
        {"chevron.forward", chevronForward},
        {"chevron.up.chevron.down", chevronUpChevronDown},
    };
    return entries;
}

const Entry* find(std::string_view name) {
    // A linear scan over the table, which is small enough that a map would gain nothing.
    for (const auto& e : table())
        if (e.name == name) return &e;
    return nullptr;
}

struct Record {
    std::mutex mutex;
    // Every name ever passed to pixmap(), known or not. std::less<> lets lookups use a string_view
    // without building a std::string.
    std::set<std::string, std::less<>> asked;
    // The unknown names already logged, so that each is reported only once.
    std::set<std::string, std::less<>> reported;
};

Record& record() {
    static Record r;
    return r;
}

// Notes the name as asked; true the first time an unknown name is seen.
bool note(std::string_view name, bool known) {
    Record& r = record();
    // Both sets are read and changed only under this mutex, which asked() also takes.
    std::lock_guard lock(r.mutex);
    if (r.asked.find(name) == r.asked.end()) r.asked.emplace(name);
    // A known name never reports. An unknown name reports only the first time: e.g. asking "x"
    // twice returns true and then false.
    if (known || r.reported.find(name) != r.reported.end()) return false;
    r.reported.emplace(name);
    return true;
}

// The length is passed explicitly because a string_view need not end in a null character.
QString qname(std::string_view name) { return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())); }

}  // namespace

const std::vector<std::string_view>& names() {
    // Built once from the table on first call, keeping the table's order.
    static const std::vector<std::string_view> all = [] {
        std::vector<std::string_view> out;
        for (const auto& e : table()) out.push_back(e.name);
        return out;
    }();
    return all;
}

bool isKnown(std::string_view name) { return find(name) != nullptr; }

QPixmap pixmap(std::string_view name, int size, const QColor& tint, qreal dpr) {
    // The comma expression runs the resource registration once, on the first call, through the
    // static's one-time initialisation.
    static const bool registered = (registerSymbolImages(), true);
    (void)registered;
    const Entry* entry = find(name);
    // note() is called for every request, so asked() also sees known names. The fault is logged
    // only on an unknown name's first appearance.
    if (note(name, entry != nullptr))
        platform::Logger(platform::appIdentity().identifier, "symbols")
            .fault("no symbol named \"" + std::string(name) + "\"; a stand-in is drawn");
    // The physical size is round(size × dpr), at least 1. For example, size 16 at dpr 1.5 gives 24
    // px, and size 0 gives 1 px.
    const int px = std::max(1, static_cast<int>(std::lround(size * dpr)));
    QPixmap out(px, px);
    // The pixmap starts transparent, so whatever is not drawn stays see-through and the SourceIn
    // tint below touches only drawn pixels.
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        if (entry && !entry->strokes) {
            QSvgRenderer image(QStringLiteral(":/settings/icons/") + qname(entry->name) + QStringLiteral(".svg"));
            // The SVG is drawn straight into physical pixels, with no scale applied.
            image.render(&p, QRectF(0, 0, px, px));
            // SourceIn keeps the image's alpha and replaces its colour with the tint, so the SVG's
            // own colours never show.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(out.rect(), tint);
        } else {
            // Stroke functions work in logical units; scaling by dpr maps their s × s box onto the
            // px × px pixmap.
            p.scale(dpr, dpr);
            (entry ? entry->strokes : standIn)(p, size, tint);
        }
    }
    // Marks the pixmap as high-DPI, so it is laid out at size logical pixels.
    out.setDevicePixelRatio(dpr);
    return out;
}

std::vector<std::string> asked() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // A sorted copy, made under the lock, so callers never see the set change.
    return {r.asked.begin(), r.asked.end()};
}

}  // namespace voxelle::symbols
