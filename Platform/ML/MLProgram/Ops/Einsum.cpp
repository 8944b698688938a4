// einsum in the two forms the op allows (letters renamed freely): rank 4
// "nchw,nwhu->nchu", a[B, C, H, W1]·b[B, W1, H, W2] → [B, C, H, W2], and rank 3
// "chw,whr->chr", a[C, H, W1]·b[W1, H, W2] → [C, H, W2]; B and H broadcast where one
// side has 1. The sum over W1 is in float, in index order.
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"

#include <map>

namespace platform::ml::mlprogram {

namespace {

// The equation with its letters renamed a, b, c... in order of appearance and spaces
// dropped.
std::string canonical(const std::string& equation) {
    // Each letter gets the next letter from 'a' the first time it is seen, taken from how many
    // names exist so far, so "nchw,nwhu->nchu" becomes "abcd,adce->abce" and "chw,whr->chr"
    // becomes "abc,cbd->abd".
    std::map<char, char> names;
    std::string out;
    for (char ch : equation) {
        if (ch == ' ') continue;
        // Only ASCII letters are renamed; commas and the "->" arrow are kept as they are, so the
        // two supported forms can be matched as plain strings.
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
            auto it = names.find(ch);
            if (it == names.end()) it = names.emplace(ch, static_cast<char>('a' + names.size())).first;
            out += it->second;
        } else {
            out += ch;
        }
    }
    return out;
}

// Sizes of one contraction. aBatch/bBatch and aHeight/bHeight are each operand's own sizes, while
// batch and height are their broadcast results; the rank-3 form leaves every batch size at 1, so
// run's batch loop runs once.
struct Form {
    std::size_t batch = 1, channels = 1, height = 1, inner = 1, width = 1;
    std::size_t aBatch = 1, bBatch = 1, aHeight = 1, bHeight = 1;
    Shape out;
};

Form formOf(const OpContext& c) {
    const auto values = c.list("values");
    if (values.size() != 2) c.fail("values must hold two tensors");
    const Tensor& a = *values[0];
    const Tensor& b = *values[1];
    if (a.dtype != b.dtype || !isFloat(a.dtype)) c.fail("values must be two tensors of one floating type");
    const std::string eq = canonical(c.text("equation", ""));
    Form f;
    // Two sizes join when equal or when one is 1, and the result is the other size: 1 and 5 give
    // 5, 5 and 5 give 5, 3 and 5 fail.
    auto joint = [&](std::size_t x, std::size_t y, const char* what) {
        if (x != y && x != 1 && y != 1) c.fail(std::string(what) + " sizes " + std::to_string(x) + " and " + std::to_string(y) + " do not broadcast");
        return x == 1 ? y : x;
    };
    if (eq == "abcd,adce->abce") {
        if (a.rank() != 4 || b.rank() != 4) c.fail("this equation takes two rank-4 tensors");
        f.aBatch = a.shape[0], f.bBatch = b.shape[0], f.aHeight = a.shape[2], f.bHeight = b.shape[2];
        f.channels = a.shape[1], f.inner = a.shape[3], f.width = b.shape[3];
        // b's second axis is the contracted W1 and must match a's last axis exactly; it is never
        // broadcast.
        if (b.shape[1] != f.inner) c.fail("the contracted sizes differ");
        f.batch = joint(f.aBatch, f.bBatch, "batch");
        f.height = joint(f.aHeight, f.bHeight, "height");
        f.out = {f.batch, f.channels, f.height, f.width};
    } else if (eq == "abc,cbd->abd") {
        if (a.rank() != 3 || b.rank() != 3) c.fail("this equation takes two rank-3 tensors");
        f.aHeight = a.shape[1], f.bHeight = b.shape[1];
        f.channels = a.shape[0], f.inner = a.shape[2], f.width = b.shape[2];
        if (b.shape[0] != f.inner) c.fail("the contracted sizes differ");
        f.height = joint(f.aHeight, f.bHeight, "height");
        f.out = {f.channels, f.height, f.width};
    } else {
        c.fail("equation '" + c.text("equation", "") + "' is not one of the two supported forms");
    }
    return f;
}

}  // namespace

void registerEinsumOps(OpRegistry& r) {
    OpDefinition d;
    // Infer and run both call formOf, so every shape check happens before any element is read.
    d.infer = [](OpContext& c) { c.setOutput(0, c.list("values")[0]->dtype, formOf(c).out); };
    d.run = [](OpContext& c) {
        const Form f = formOf(c);
        const auto values = c.list("values");
        const float* a = values[0]->f();
        const float* b = values[1]->f();
        float* out = c.out().f();
        for (std::size_t n = 0; n < f.batch; ++n) {
            const std::size_t an = f.aBatch == 1 ? 0 : n, bn = f.bBatch == 1 ? 0 : n;
            for (std::size_t ch = 0; ch < f.channels; ++ch)
                for (std::size_t h = 0; h < f.height; ++h) {
                    const std::size_t ah = f.aHeight == 1 ? 0 : h, bh = f.bHeight == 1 ? 0 : h;
                    // a is read as contiguous [aBatch, C, aHeight, W1], so a row of W1 values
                    // starts at this offset.
                    const float* row = a + ((an * f.channels + ch) * f.aHeight + ah) * f.inner;
                    for (std::size_t w = 0; w < f.width; ++w) {
                        float sum = 0;
                        // b is read as [bBatch, W1, bHeight, W2], so consecutive k step by
                        // bHeight·width elements; the float sum adds k = 0, 1, ... in that order.
                        for (std::size_t k = 0; k < f.inner; ++k) sum += row[k] * b[((bn * f.inner + k) * f.bHeight + bh) * f.width + w];
                        // The output is written as contiguous [batch, C, height, W2].
                        out[((n * f.channels + ch) * f.height + h) * f.width + w] = sum;
                    }
                }
        }
    };
    r.add("einsum", std::move(d));
}

}  // namespace platform::ml::mlprogram
