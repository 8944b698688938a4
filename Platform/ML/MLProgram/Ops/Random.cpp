// Random numbers: random_normal, random_uniform, random_bernoulli, random_categorical.
// They run at every prediction (never folded). A seed of -1 draws a fresh seed per run;
// any other seed gives the same values at every run (this generator's own stream: no
// other runtime's values are reproduced).
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <cmath>
#include <random>

namespace platform::ml::mlprogram {

namespace {

// Each run builds its own generator, so a seed of -1 gives new values per run while a fixed seed
// repeats them. Other negative seeds wrap to large unsigned values and are still repeatable.
std::mt19937_64 generator(const OpContext& c) {
    const std::int64_t seed = c.integer("seed", -1);
    if (seed == -1) return std::mt19937_64(std::random_device{}());
    return std::mt19937_64(static_cast<std::uint64_t>(seed));
}

Shape randomShapeOf(const OpContext& c) {
    if (!c.known("shape")) c.dependsOnData();
    Shape s;
    std::size_t total = 1;
    for (auto v : c.integers("shape")) {
        // Each size lies in 0 to 2^24 and the running product is capped at 2^28 after each
        // dimension, so the product stays far below overflow; a zero size yields an empty output.
        if (v < 0 || v > 1 << 24) c.fail("shape holds an invalid size " + std::to_string(v));
        s.push_back(static_cast<std::size_t>(v));
        total *= s.back();
        if (total > std::size_t{1} << 28) c.fail("shape is too large");
    }
    return s;
}

DType floatTypeOf(const OpContext& c, const char* param) {
    // The output type is the dtype of the named parameter (mean, low or prob), fp32 when it is
    // absent.
    const DType t = c.has(param) ? c.in(param).dtype : DType::fp32;
    if (t != DType::fp16 && t != DType::fp32) c.fail(std::string(param) + " must be fp16 or fp32");
    return t;
}

template <class Draw>
void addGenerator(OpRegistry& r, const char* name, const char* typeParam, Draw draw) {
    OpDefinition d;
    // Not foldable, so the op runs at every prediction instead of being computed once.
    d.foldable = false;
    d.infer = [typeParam](OpContext& c) { c.setOutput(0, floatTypeOf(c, typeParam), randomShapeOf(c)); };
    d.run = [draw](OpContext& c) {
        auto g = generator(c);
        Tensor& out = c.out();
        draw(c, g, out.f(), out.count());
    };
    r.add(name, std::move(d));
}

}  // namespace

void registerRandomOps(OpRegistry& r) {
    addGenerator(r, "random_normal", "mean", [](const OpContext& c, std::mt19937_64& g, float* out, std::size_t n) {
        const double stddev = c.number("stddev", 1.0);
        // Written as !(x >= 0) so that NaN fails too; the same form below also rejects a NaN or
        // infinite range and a NaN prob.
        if (!(stddev >= 0)) c.fail("stddev must not be negative");
        std::normal_distribution<double> dist(c.number("mean", 0.0), stddev);
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(dist(g));
    });
    addGenerator(r, "random_uniform", "low", [](const OpContext& c, std::mt19937_64& g, float* out, std::size_t n) {
        const double low = c.number("low", 0.0), high = c.number("high", 1.0);
        if (!(low < high) || !std::isfinite(high - low)) c.fail("low must be below high");
        std::uniform_real_distribution<double> dist(low, high);
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(dist(g));
    });
    addGenerator(r, "random_bernoulli", "prob", [](const OpContext& c, std::mt19937_64& g, float* out, std::size_t n) {
        const double p = c.number("prob", 0.5);
        if (!(p >= 0 && p <= 1)) c.fail("prob must be between 0 and 1");
        std::bernoulli_distribution dist(p);
        // Each element is 1 with probability p, else 0.
        for (std::size_t k = 0; k < n; ++k) out[k] = dist(g) ? 1.0f : 0.0f;
    });

    OpDefinition cat;
    cat.foldable = false;
    cat.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (!isFloat(x.dtype) || x.rank() < 1 || x.shape.back() == 0) c.fail("x must be a non-empty float tensor [*D, K]");
        const std::string mode = c.text("mode", "logits");
        if (mode != "logits" && mode != "probs") c.fail("mode must be logits or probs");
        const std::int64_t size = c.integer("size", 1);
        // size is the number of samples per row; it replaces the last dimension K in the output
        // shape.
        if (size < 1 || size > 1 << 20) c.fail("size must be between 1 and 1048576");
        Shape s = x.shape;
        s.back() = static_cast<std::size_t>(size);
        c.setOutput(0, x.dtype, s);
    };
    cat.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        auto g = generator(c);
        const bool logits = c.text("mode", "logits") == "logits";
        // rows is the product of the leading dimensions: x [2, 3, 5] gives k 5 and rows 6.
        const std::size_t k = x.shape.back(), size = out.shape.back(), rows = x.count() / k;
        std::vector<double> weights(k);
        for (std::size_t row = 0; row < rows; ++row) {
            const float* v = x.f() + row * k;
            // The row maximum is subtracted before exp so exp cannot overflow and the largest
            // weight becomes 1: logits [1, 2, 3] give e^−2, e^−1, 1.
            double top = -INFINITY;
            for (std::size_t j = 0; j < k; ++j) top = std::max(top, static_cast<double>(v[j]));
            for (std::size_t j = 0; j < k; ++j) {
                const double w = logits ? std::exp(static_cast<double>(v[j]) - top) : static_cast<double>(v[j]);
                // Weights that are non-finite or not positive become 0, including negative
                // probabilities in probs mode.
                weights[j] = std::isfinite(w) && w > 0 ? w : 0.0;
            }
            double sum = 0;
            for (double w : weights) sum += w;
            // If every weight is 0 (all logits −inf, or all probabilities 0), the row falls back
            // to a uniform choice over the K categories.
            if (!(sum > 0)) std::fill(weights.begin(), weights.end(), 1.0);
            std::discrete_distribution<std::size_t> dist(weights.begin(), weights.end());
            // Each sample is a category index from 0 to K−1, stored as a float.
            for (std::size_t s = 0; s < size; ++s) out.f()[row * size + s] = static_cast<float>(dist(g));
        }
    };
    r.add("random_categorical", std::move(cat));
}

}  // namespace platform::ml::mlprogram
