// non_maximum_suppression. Boxes are centre and size, width first (x, y, w, h). A box's
// score is its best class score (or, with per_class_suppression, boxes compete only with
// boxes of their own best class). Greedy: highest score first (ties: lower index first),
// boxes below score_threshold dropped, a box whose overlap (intersection over union) with
// a kept box exceeds iou_threshold suppressed. Empty result slots hold zero boxes and
// scores and index -1.
//
// Opset 15: boxes [n, B, 4], scores [n, B, K] → (boxes [n, M, 4], scores [n, M, K],
// indices [n, M], counts [n]). Opset 17: boxes [n, 4, B], scores [n, K, B], no
// score_threshold → (boxes [n, 4, M], scores [n, K, M], indices [n, M]).
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace platform::ml::mlprogram {

namespace {

struct Layout {
    std::size_t batch = 0, boxes = 0, classes = 0, keep = 0;
    bool channelsFirst = false;  // opset 17
};

Layout layoutOf(const OpContext& c) {
    const Tensor& b = c.in("boxes");
    const Tensor& s = c.in("scores");
    Layout l;
    l.channelsFirst = c.opset() >= 17;
    if (b.rank() != 3 || s.rank() != 3 || b.shape[0] != s.shape[0]) c.fail("boxes and scores must be rank 3 with one batch");
    if (l.channelsFirst) {
        if (b.shape[1] != 4 || s.shape[2] != b.shape[2]) c.fail("boxes must be [n, 4, B] and scores [n, K, B]");
        l.boxes = b.shape[2], l.classes = s.shape[1];
    } else {
        if (b.shape[2] != 4 || s.shape[1] != b.shape[1]) c.fail("boxes must be [n, B, 4] and scores [n, B, K]");
        l.boxes = b.shape[1], l.classes = s.shape[2];
    }
    l.batch = b.shape[0];
    const std::int64_t m = c.integer("max_boxes");
    if (m < 1 || m > 1 << 20) c.fail("max_boxes must be between 1 and 1048576");
    l.keep = static_cast<std::size_t>(m);
    if (b.dtype != s.dtype || !isFloat(b.dtype)) c.fail("boxes and scores must share one float type");
    return l;
}

}  // namespace

void registerDetectionOps(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Layout l = layoutOf(c);
        const DType t = c.in("boxes").dtype;
        if (l.channelsFirst) {
            c.setOutput(0, t, {l.batch, 4, l.keep});
            c.setOutput(1, t, {l.batch, l.classes, l.keep});
            c.setOutput(2, DType::int32, {l.batch, l.keep});
        } else {
            c.setOutput(0, t, {l.batch, l.keep, 4});
            c.setOutput(1, t, {l.batch, l.keep, l.classes});
            c.setOutput(2, DType::int32, {l.batch, l.keep});
            c.setOutput(3, DType::int32, {l.batch});
        }
    };
    d.run = [](OpContext& c) {
        const Layout l = layoutOf(c);
        const Tensor& boxes = c.in("boxes");
        const Tensor& scores = c.in("scores");
        const double iou = c.number("iou_threshold", 0.5);
        const double minScore = l.channelsFirst ? -INFINITY : c.number("score_threshold", -INFINITY);
        const bool perClass = c.flag("per_class_suppression", false);
        auto box = [&](std::size_t n, std::size_t b, std::size_t j) {
            return boxes.f()[l.channelsFirst ? (n * 4 + j) * l.boxes + b : (n * l.boxes + b) * 4 + j];
        };
        auto score = [&](std::size_t n, std::size_t b, std::size_t k) {
            return scores.f()[l.channelsFirst ? (n * l.classes + k) * l.boxes + b : (n * l.boxes + b) * l.classes + k];
        };
        auto overlap = [&](std::size_t n, std::size_t a, std::size_t b) {
            const double ax0 = box(n, a, 0) - box(n, a, 2) / 2.0, ax1 = box(n, a, 0) + box(n, a, 2) / 2.0;
            const double ay0 = box(n, a, 1) - box(n, a, 3) / 2.0, ay1 = box(n, a, 1) + box(n, a, 3) / 2.0;
            const double bx0 = box(n, b, 0) - box(n, b, 2) / 2.0, bx1 = box(n, b, 0) + box(n, b, 2) / 2.0;
            const double by0 = box(n, b, 1) - box(n, b, 3) / 2.0, by1 = box(n, b, 1) + box(n, b, 3) / 2.0;
            const double w = std::max(0.0, std::min(ax1, bx1) - std::max(ax0, bx0));
            const double h = std::max(0.0, std::min(ay1, by1) - std::max(ay0, by0));
            const double inter = w * h;
            const double uni = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter;
            return uni > 0 ? inter / uni : 0.0;
        };
        for (std::size_t n = 0; n < l.batch; ++n) {
            std::vector<double> best(l.boxes, -INFINITY);
            std::vector<std::size_t> cls(l.boxes, 0);
            for (std::size_t b = 0; b < l.boxes; ++b)
                for (std::size_t k = 0; k < l.classes; ++k)
                    if (score(n, b, k) > best[b]) best[b] = score(n, b, k), cls[b] = k;
            std::vector<std::size_t> order(l.boxes);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return best[a] > best[b]; });
            std::vector<std::size_t> kept;
            for (std::size_t b : order) {
                if (kept.size() == l.keep) break;
                if (!(best[b] >= minScore)) continue;
                bool suppressed = false;
                for (std::size_t k : kept)
                    if ((!perClass || cls[k] == cls[b]) && overlap(n, k, b) > iou) suppressed = true;
                if (!suppressed) kept.push_back(b);
            }
            for (std::size_t m = 0; m < l.keep; ++m) {
                const bool has = m < kept.size();
                for (std::size_t j = 0; j < 4; ++j)
                    c.out(0).f()[l.channelsFirst ? (n * 4 + j) * l.keep + m : (n * l.keep + m) * 4 + j] = has ? box(n, kept[m], j) : 0.0f;
                for (std::size_t k = 0; k < l.classes; ++k)
                    c.out(1).f()[l.channelsFirst ? (n * l.classes + k) * l.keep + m : (n * l.keep + m) * l.classes + k] =
                        has ? score(n, kept[m], k) : 0.0f;
                c.out(2).i()[n * l.keep + m] = has ? static_cast<std::int32_t>(kept[m]) : -1;
            }
            if (!l.channelsFirst) c.out(3).i()[n] = static_cast<std::int32_t>(kept.size());
        }
    };
    r.add("non_maximum_suppression", std::move(d));
}

}  // namespace platform::ml::mlprogram
