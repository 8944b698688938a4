#pragma once
// The program's one set of symbols. Every symbol name the windows, pages, panel and
// setup window draw ("gearshape", "square.grid.2x2", ...) is an entry of one table: a
// bundled image (":/settings/icons/<name>.svg") or strokes drawn here, both tinted in
// the colour asked for. A name outside the table is a programming fault: it is logged
// once as a fault and drawn as a visible stand-in, never as a blank.
#include <QColor>
#include <QPixmap>

#include <string>
#include <string_view>
#include <vector>

namespace voxelle::symbols {

// Every name of the table, in table order.
const std::vector<std::string_view>& names();
bool isKnown(std::string_view name);

// `name` drawn in `tint`, `size` logical pixels square, at a device pixel ratio.
QPixmap pixmap(std::string_view name, int size, const QColor& tint, qreal devicePixelRatio);

// Every name asked of pixmap() since the process started (known or not), sorted: what
// the views that were drawn actually use.
std::vector<std::string> asked();

}  // namespace voxelle::symbols
