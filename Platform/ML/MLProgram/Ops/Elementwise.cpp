// Elementwise ops: binary arithmetic and comparisons with broadcasting, unary math,
// cast and select.
#include "Platform/ML/MLProgram/Half.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

#include <cmath>
#include <limits>

namespace platform::ml::mlprogram {

namespace {

using ops::broadcast;
using ops::broadcastStrides;
using ops::walk2;
using ops::walk2Parallel;

// same keeps the input's dtype for the output; boolean gives a bool output whatever the inputs.
enum class Result { same, boolean };

// int32 division and modulo that never trap: division by zero gives 0 (there is no
// defined value), and the one overflowing quotient wraps.
std::int32_t intDiv(std::int32_t a, std::int32_t b) {
    // Division by zero yields 0 instead of trapping.
    if (b == 0) return 0;
    // Dividing by -1 negates through unsigned arithmetic, so INT32_MIN / -1 wraps to INT32_MIN: 0u
    // - 2147483648u is 2147483648u, cast back to -2147483648.
    if (b == -1) return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a));
    return a / b;
}
std::int32_t intFloorDiv(std::int32_t a, std::int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a));
    std::int32_t q = a / b;
    // C++ division truncates toward zero, so when there is a remainder and the signs differ, one
    // is subtracted: -7 / 2 gives -3 with remainder -1, then -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
std::int32_t intMod(std::int32_t a, std::int32_t b) {
    // Anything mod -1 is 0, and returning early also skips INT32_MIN % -1.
    if (b == 0 || b == -1) return 0;
    std::int32_t r = a % b;
    // The remainder takes b's sign: -7 % 3 is -1 in C++, plus 3 gives 2; 7 % -3 is 1, plus -3
    // gives -2.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}
std::int32_t intPow(std::int32_t a, std::int32_t b) {
    // With a negative exponent the integer value of 1 / a^|b| is nonzero only for a = 1 or -1; -1
    // gives -1 for odd b; 0 and every other base give 0.
    if (b < 0) return a == 1 ? 1 : a == -1 ? (b % 2 ? -1 : 1) : 0;
    std::uint32_t r = 1, base = static_cast<std::uint32_t>(a);
    // Square-and-multiply over the bits of b in uint32, so overflow wraps modulo 2^32. For 3^5, e
    // = 101b: r = 3 and base = 9, then base = 81, then r = 3·81 = 243.
    for (std::uint32_t e = static_cast<std::uint32_t>(b); e; e >>= 1, base *= base)
        if (e & 1) r *= base;
    return static_cast<std::int32_t>(r);
}
// Going through uint32 makes overflow wrap instead of being undefined: INT32_MAX + 1 gives
// INT32_MIN.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrapMul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// NaN-propagating maximum and minimum.
float fmaxNaN(float a, float b) { return std::isnan(a) || std::isnan(b) ? std::numeric_limits<float>::quiet_NaN() : (a > b ? a : b); }
// Unlike std::fmin, which returns the non-NaN argument, any NaN input gives NaN.
float fminNaN(float a, float b) { return std::isnan(a) || std::isnan(b) ? std::numeric_limits<float>::quiet_NaN() : (a < b ? a : b); }

// Registers a binary op. Types held as float go to floatOp and types held as int32, bool among
// them, go to intOp. logical limits the inputs to bool.
template <class F, class I>
void addBinary(OpRegistry& r, const char* name, Result result, F floatOp, I intOp, bool logical = false) {
    OpDefinition d;
    d.infer = [result, logical](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        ops::requireSameType(c, x, y);
        // Logical ops take only bool; every other op rejects bool and string.
        if (logical && x.dtype != DType::boolean) c.fail("inputs must be bool");
        if (!logical && (x.dtype == DType::boolean || x.dtype == DType::string))
            c.fail("inputs must be numbers, not " + std::string(dtypeName(x.dtype)));
        c.setOutput(0, result == Result::boolean ? DType::boolean : x.dtype, broadcast(c, {&x.shape, &y.shape}));
    };
    d.run = [floatOp, intOp, result](OpContext& c) {
        const Tensor& x = c.in("x");
        const Tensor& y = c.in("y");
        Tensor& out = c.out();
        // Strides of x and y over the output shape, from which walk2Parallel gives each output
        // position k its matching x position i and y position j.
        const auto sx = broadcastStrides(x.shape, out.shape);
        const auto sy = broadcastStrides(y.shape, out.shape);
        if (storageOf(x.dtype) == Storage::f32) {
            const float* a = x.f();
            const float* b = y.f();
            if (result == Result::boolean) {
                std::int32_t* o = out.i();
                // Comparison floatOps return 1.0f or 0.0f; the comparison stores that as an int32
                // 0 or 1 in the bool output.
                walk2Parallel(out.shape, sx, sy, [&](std::size_t k, std::size_t i, std::size_t j) { o[k] = floatOp(a[i], b[j]) != 0.0f; });
            } else {
                float* o = out.f();
                // When ops::resultToRound gives a buffer, each parallel part is rounded right
                // after it is computed, and roundedToHalves is reported once after all parts are
                // done.
                float* rounded = ops::resultToRound(c);
                // With equal shapes nothing broadcasts, so one flat index k addresses x, y and out
                // alike and the stride walk is skipped.
                if (x.shape == y.shape) {
                    ops::forElements(out.count(), [&](std::size_t first, std::size_t last) {
                        for (std::size_t k = first; k < last; ++k) o[k] = floatOp(a[k], b[k]);
                        ops::roundPart(rounded, first, last);
                    });
                } else {
                    walk2Parallel(out.shape, sx, sy, [&](std::size_t k, std::size_t i, std::size_t j) { o[k] = floatOp(a[i], b[j]); }, rounded);
                }
                if (rounded) c.roundedToHalves();
            }
        } else {
            const std::int32_t* a = x.i();
            const std::int32_t* b = y.i();
            std::int32_t* o = out.i();
            // The int32 path also serves bool inputs, so logical ops and int comparisons write 0
            // or 1 here.
            walk2Parallel(out.shape, sx, sy, [&](std::size_t k, std::size_t i, std::size_t j) { o[k] = intOp(a[i], b[j]); });
        }
    };
    r.add(name, std::move(d));
}

// Registers a unary op; when epsilon names an attribute, its value, or defaultEpsilon, reaches
// floatOp as the second argument, and otherwise that argument is 0.
template <class F, class I>
void addUnary(OpRegistry& r, const char* name, bool allowInt, F floatOp, I intOp, const char* epsilon = nullptr,
              double defaultEpsilon = 0) {
    OpDefinition d;
    d.infer = [allowInt](OpContext& c) {
        const Tensor& x = c.in("x");
        // int32 input is accepted only when allowInt is set; run then applies intOp.
        if (!isFloat(x.dtype) && !(allowInt && x.dtype == DType::int32))
            c.fail("input must be fp16 or fp32" + std::string(allowInt ? " or int32" : "") + ", not " +
                   std::string(dtypeName(x.dtype)));
        c.setOutput(0, x.dtype, x.shape);
    };
    d.run = [floatOp, intOp, epsilon, defaultEpsilon](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const std::size_t n = x.count();
        if (storageOf(x.dtype) == Storage::f32) {
            float eps = 0;
            if (epsilon) {
                eps = static_cast<float>(c.number(epsilon, defaultEpsilon));
                // A default written in the op's type: 1e-45 or 1e-12 is 0 as a half.
                if (!c.has(epsilon) && x.dtype == DType::fp16) eps = roundToHalf(eps);
            }
            const float* a = x.f();
            float* o = out.f();
            float* rounded = ops::resultToRound(c);
            // forElements splits the elements into ranges; each range is computed and then rounded
            // before the worker moves on.
            ops::forElements(n, [&](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k) o[k] = floatOp(a[k], eps);
                ops::roundPart(rounded, first, last);
            });
            if (rounded) c.roundedToHalves();
        } else {
            const std::int32_t* a = x.i();
            std::int32_t* o = out.i();
            // The int32 path runs serially over all elements.
            for (std::size_t k = 0; k < n; ++k) o[k] = intOp(a[k]);
        }
    };
    r.add(name, std::move(d));
}


// float -> int: toward zero, saturating, NaN 0; int -> narrower int: two's complement wrap.
std::int32_t toInteger(double v, DType to) {
    if (std::isnan(v)) return 0;
    // The bounds default to int32 and narrow for the smaller targets, so 300.7 to uint8 gives 255
    // and -3.9 to int8 gives -3.
    double lo = -2147483648.0, hi = 2147483647.0;
    switch (to) {
    case DType::int8: lo = -128, hi = 127; break;
    case DType::uint8: lo = 0, hi = 255; break;
    case DType::int16: lo = -32768, hi = 32767; break;
    case DType::uint16: lo = 0, hi = 65535; break;
    default: break;
    }
    // Clamping before trunc keeps the value inside int32 before the cast, so an out-of-range
    // double such as 1e20 becomes 2147483647.
    return static_cast<std::int32_t>(std::trunc(std::min(std::max(v, lo), hi)));
}

// Keeps the low bits and stores them sign- or zero-extended in an int32 word: 300 to uint8 gives
// 44, and 200 to int8 gives -56.
std::int32_t wrapInteger(std::int32_t v, DType to) {
    switch (to) {
    case DType::int8: return static_cast<std::int8_t>(v);
    case DType::uint8: return static_cast<std::uint8_t>(v);
    case DType::int16: return static_cast<std::int16_t>(v);
    case DType::uint16: return static_cast<std::uint16_t>(v);
    default: return v;
    }
}

void addCast(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        const std::string name = c.text("dtype", "");
        const auto to = dtypeFromName(name);
        static const DType allowed[] = {DType::int32, DType::fp16, DType::fp32, DType::boolean,
                                        DType::int8,  DType::uint8, DType::int16, DType::uint16};
        // An unknown name and a known but unlisted type fail alike.
        if (!to || std::find(std::begin(allowed), std::end(allowed), *to) == std::end(allowed))
            c.fail("cannot cast to '" + name + "'");
        if (x.dtype == DType::string) c.fail("cannot cast a string");
        c.setOutput(0, *to, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        Tensor& out = c.out();
        const std::size_t n = x.count();
        const DType to = out.dtype;
        // Any input is read as a double through x.number and narrowed to float.
        if (storageOf(to) == Storage::f32) {
            for (std::size_t k = 0; k < n; ++k) out.f()[k] = static_cast<float>(x.number(k));
        } else if (to == DType::boolean) {
            for (std::size_t k = 0; k < n; ++k) out.i()[k] = x.number(k) != 0;
        } else if (storageOf(x.dtype) == Storage::f32) {
            for (std::size_t k = 0; k < n; ++k) out.i()[k] = toInteger(x.f()[k], to);
        } else {
            for (std::size_t k = 0; k < n; ++k) out.i()[k] = wrapInteger(x.i()[k], to);
        }
    };
    r.add("cast", std::move(d));
}

// cond must be bool, and a and b must share a type; the output broadcasts all three shapes and
// takes a's dtype.
void addSelect(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& cond = c.in("cond");
        const Tensor& a = c.in("a");
        const Tensor& b = c.in("b");
        ops::requireSameType(c, a, b);
        if (cond.dtype != DType::boolean) c.fail("cond must be bool");
        c.setOutput(0, a.dtype, broadcast(c, {&cond.shape, &a.shape, &b.shape}));
    };
    d.run = [](OpContext& c) {
        const Tensor& cond = c.in("cond");
        const Tensor& a = c.in("a");
        const Tensor& b = c.in("b");
        Tensor& out = c.out();
        const auto sc = broadcastStrides(cond.shape, out.shape);
        const auto sa = broadcastStrides(a.shape, out.shape);
        const auto sb = broadcastStrides(b.shape, out.shape);
        // Walk cond with a, then pick from b by the same logical index.
        std::vector<std::size_t> bOffset(out.count());
        // walk2 yields two offsets per output position, so b's offsets are gathered in a first
        // pass with sb given twice, and the second index is ignored.
        walk2(out.shape, sb, sb, [&](std::size_t k, std::size_t j, std::size_t) { bOffset[k] = j; });
        const std::int32_t* p = cond.i();
        const std::int32_t* ai = static_cast<const std::int32_t*>(a.data);
        const std::int32_t* bi = static_cast<const std::int32_t*>(b.data);
        std::int32_t* o = static_cast<std::int32_t*>(out.data);  // both storages are 4-byte words
        // The chosen 4-byte word is copied bit for bit, so fp and int values pass unchanged.
        walk2(out.shape, sc, sa, [&](std::size_t k, std::size_t i, std::size_t j) { o[k] = p[i] ? ai[j] : bi[bOffset[k]]; });
    };
    r.add("select", std::move(d));
}

void addLogicalNot(OpRegistry& r) {
    OpDefinition d;
    d.infer = [](OpContext& c) {
        const Tensor& x = c.in("x");
        if (x.dtype != DType::boolean) c.fail("input must be bool");
        c.setOutput(0, DType::boolean, x.shape);
    };
    d.run = [](OpContext& c) {
        const Tensor& x = c.in("x");
        // Any nonzero word becomes 0 and 0 becomes 1.
        for (std::size_t k = 0, n = x.count(); k < n; ++k) c.out().i()[k] = !x.i()[k];
    };
    r.add("logical_not", std::move(d));
}

// clip and threshold: unary ops with constant parameters.
void addClipLike(OpRegistry& r) {
    // One loop registers both ops; the clip flag switches both the checks and the arithmetic.
    for (const char* name : {"clip", "threshold"}) {
        const bool clip = std::string_view(name) == "clip";
        OpDefinition d;
        d.infer = [clip](OpContext& c) {
            const Tensor& x = c.in("x");
            // int32 input is accepted only for threshold; clip needs fp16 or fp32.
            if (!isFloat(x.dtype) && !(x.dtype == DType::int32 && !clip)) c.fail("input must be fp16 or fp32");
            c.number("alpha", 0);
            if (clip) {
                c.number("beta", 0);
                // From opset 17, clip needs alpha < beta; a NaN bound fails, since the comparison
                // is false.
                if (c.opset() >= 17 && !(c.number("alpha", 0) < c.number("beta", 0))) c.fail("alpha must be below beta");
            }
            c.setOutput(0, x.dtype, x.shape);
        };
        d.run = [clip](OpContext& c) {
            const Tensor& x = c.in("x");
            const std::size_t n = x.count();
            // Only threshold reaches this path; alpha is truncated to int32, so alpha 2.7 raises
            // every value below 2 to 2.
            if (storageOf(x.dtype) == Storage::i32) {
                const auto alpha = static_cast<std::int32_t>(c.number("alpha", 0));
                for (std::size_t k = 0; k < n; ++k) c.out().i()[k] = std::max(x.i()[k], alpha);
                return;
            }
            const auto alpha = static_cast<float>(c.number("alpha", 0));
            const auto beta = static_cast<float>(c.number("beta", 0));
            const float* a = x.f();
            float* o = c.out().f();
            // std::max and std::min return their first argument when a comparison with NaN is
            // false, so a NaN element passes through both clip and threshold as NaN.
            for (std::size_t k = 0; k < n; ++k) o[k] = clip ? std::min(std::max(a[k], alpha), beta) : std::max(a[k], alpha);
        };
        r.add(name, std::move(d));
    }
}

}  // namespace

void registerElementwiseOps(OpRegistry& r) {
    const auto noInt = [](std::int32_t, std::int32_t) { return std::int32_t{0}; };
    addBinary(r, "add", Result::same, [](float a, float b) { return a + b; }, wrapAdd);
    addBinary(r, "sub", Result::same, [](float a, float b) { return a - b; }, wrapSub);
    addBinary(r, "mul", Result::same, [](float a, float b) { return a * b; }, wrapMul);
    // int32 real_div truncates toward zero (the quotient stored into an integer).
    addBinary(r, "real_div", Result::same, [](float a, float b) { return a / b; }, intDiv);
    // The quotient is formed in float and then floored: -7 / 2 is -3.5, which floors to -4, as
    // intFloorDiv gives.
    addBinary(r, "floor_div", Result::same, [](float a, float b) { return std::floor(a / b); }, intFloorDiv);
    // The sign of the result follows y, as in Python.
    addBinary(r, "mod", Result::same, [](float a, float b) { return a - std::floor(a / b) * b; }, intMod);
    addBinary(r, "pow", Result::same, [](float a, float b) { return std::pow(a, b); }, intPow);
    // Float maximum and minimum propagate NaN; the int32 forms are plain std::max and std::min.
    addBinary(r, "maximum", Result::same, fmaxNaN, [](std::int32_t a, std::int32_t b) { return std::max(a, b); });
    addBinary(r, "minimum", Result::same, fminNaN, [](std::int32_t a, std::int32_t b) { return std::min(a, b); });
    // cmp and fcmp turn one generic predicate into the int32 0/1 form and the float 1.0f/0.0f
    // form, so each comparison uses the same test on both paths.
    const auto cmp = [](auto f) {
        return [f](std::int32_t a, std::int32_t b) { return static_cast<std::int32_t>(f(a, b)); };
    };
    const auto eq = [](auto a, auto b) { return a == b; };
    const auto ne = [](auto a, auto b) { return a != b; };
    const auto lt = [](auto a, auto b) { return a < b; };
    const auto le = [](auto a, auto b) { return a <= b; };
    const auto gt = [](auto a, auto b) { return a > b; };
    const auto ge = [](auto a, auto b) { return a >= b; };
    // Every comparison with NaN is false except not_equal, so NaN == NaN gives false and NaN !=
    // NaN gives true.
    const auto fcmp = [](auto f) { return [f](float a, float b) { return f(a, b) ? 1.0f : 0.0f; }; };
    addBinary(r, "equal", Result::boolean, fcmp(eq), cmp(eq));
    addBinary(r, "not_equal", Result::boolean, fcmp(ne), cmp(ne));
    addBinary(r, "less", Result::boolean, fcmp(lt), cmp(lt));
    addBinary(r, "less_equal", Result::boolean, fcmp(le), cmp(le));
    addBinary(r, "greater", Result::boolean, fcmp(gt), cmp(gt));
    addBinary(r, "greater_equal", Result::boolean, fcmp(ge), cmp(ge));
    // Infer lets only bool inputs through, so run takes the int32 path and only the integer lambda
    // computes the result.
    addBinary(r, "logical_and", Result::same, [](float, float) { return 0.0f; }, [](std::int32_t a, std::int32_t b) { return static_cast<std::int32_t>(a && b); }, true);
    addBinary(r, "logical_or", Result::same, [](float, float) { return 0.0f; }, [](std::int32_t a, std::int32_t b) { return static_cast<std::int32_t>(a || b); }, true);
    addBinary(r, "logical_xor", Result::same, [](float, float) { return 0.0f; }, [](std::int32_t a, std::int32_t b) { return static_cast<std::int32_t>((a != 0) != (b != 0)); }, true);
    (void)noInt;

    // Passed as intOp for ops whose allowInt is false; infer rejects int32 for those.
    const auto none = [](std::int32_t v) { return v; };
    // Negation goes through unsigned, so abs(INT32_MIN) wraps to INT32_MIN instead of overflowing.
    addUnary(r, "abs", true, [](float x, float) { return std::fabs(x); }, [](std::int32_t v) { return v < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v; });
    // Returning x for zero and NaN keeps -0 as -0 and NaN as NaN.
    addUnary(r, "sign", true, [](float x, float) { return x > 0 ? 1.0f : x < 0 ? -1.0f : x; }, [](std::int32_t v) { return static_cast<std::int32_t>((v > 0) - (v < 0)); });
    addUnary(r, "square", true, [](float x, float) { return x * x; }, [](std::int32_t v) { return wrapMul(v, v); });
    addUnary(r, "exp", false, [](float x, float) { return std::exp(x); }, none);
    // 2^v fits int32 only for v from 0 to 30; negative v, whose power is a fraction, and larger v
    // give 0.
    addUnary(r, "exp2", true, [](float x, float) { return std::exp2(x); }, [](std::int32_t v) { return v < 0 ? 0 : v > 30 ? 0 : (1 << v); });
    addUnary(r, "sqrt", false, [](float x, float) { return std::sqrt(x); }, none);
    // epsilon is added before the square root: with the fp32 default, x = 0 gives 1 / sqrt(1e-12)
    // = 1e6.
    addUnary(r, "rsqrt", false, [](float x, float e) { return 1.0f / std::sqrt(x + e); }, none, "epsilon", 1e-12);
    // With the fp32 default, x = 0 gives 1 / 1e-4 = 10000.
    addUnary(r, "inverse", false, [](float x, float e) { return 1.0f / (x + e); }, none, "epsilon", 1e-4);
    // As a float, 1e-45 is the smallest denormal, about 1.4e-45, so with the fp32 default log(0)
    // gives about -103.3 instead of -inf.
    addUnary(r, "log", false, [](float x, float e) { return std::log(x + e); }, none, "epsilon", 1e-45);
    addUnary(r, "sin", false, [](float x, float) { return std::sin(x); }, none);
    addUnary(r, "cos", false, [](float x, float) { return std::cos(x); }, none);
    addUnary(r, "tan", false, [](float x, float) { return std::tan(x); }, none);
    addUnary(r, "asin", false, [](float x, float) { return std::asin(x); }, none);
    addUnary(r, "acos", false, [](float x, float) { return std::acos(x); }, none);
    addUnary(r, "atan", false, [](float x, float) { return std::atan(x); }, none);
    addUnary(r, "atanh", false, [](float x, float) { return std::atanh(x); }, none);
    addUnary(r, "sinh", false, [](float x, float) { return std::sinh(x); }, none);
    addUnary(r, "cosh", false, [](float x, float) { return std::cosh(x); }, none);
    addUnary(r, "tanh", false, [](float x, float) { return std::tanh(x); }, none);
    addUnary(r, "erf", false, [](float x, float) { return std::erf(x); }, none);
    addUnary(r, "floor", false, [](float x, float) { return std::floor(x); }, none);
    addUnary(r, "ceil", false, [](float x, float) { return std::ceil(x); }, none);
    // Ties to even: 0.5 -> 0, 1.5 -> 2, -0.5 -> -0.
    addUnary(r, "round", false, [](float x, float) { return std::nearbyint(x); }, none);
    addCast(r);
    addSelect(r);
    addLogicalNot(r);
    addClipLike(r);
    // A list passes through as the same (immutable) value.
    OpDefinition identity{[](OpContext& c) {
                              // A list input is marked as depending on data before the output
                              // takes x's dtype and shape.
                              if (c.in("x").list) c.dependsOnData();
                              c.setOutput(0, c.in("x").dtype, c.in("x").shape);
                          },
                          [](OpContext& c) { ops::copyElements(c.in("x"), c.out()); }};
    // produce sets result 0 to x itself, while run copies x's elements into out.
    identity.produce = [](OpContext& c) { c.setResult(0, c.in("x")); };
    r.add("identity", std::move(identity));
}

}  // namespace platform::ml::mlprogram
