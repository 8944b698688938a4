/*
 * Builds the text of a one-function program statement by statement, together with the reference
 * values that tests compare its results against. weight, constant, op and named all go through
 * ops, which picks result names (the given ones first, then "v" plus the shared counter next_),
 * tags the call with the first name and appends one indented line to body_. statement does the
 * same with an "s" name and no results. text wraps body_ in the program header and a main
 * function. write hands that text to writeModel, and passes the blob writer too only once weight
 * has stored something. The free functions spell literals, compute expected values in double and
 * return them as float, and worstError scores results against them.
 */
#include "tests/Platform/ML/MLProgram/MilBuilder.h"

#include "Platform/ML/Float16/Float16.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform::ml::mlprogram::testing {

// Halves go through addHalves and everything else through addFloats. The returned offset is
// written into the BLOBFILE reference, so the const op reads back exactly the bytes just appended.
// Setting anyBlob_ makes write ship the weight file.
std::string MilBuilder::weight(const Shape& shape, const std::vector<float>& values, DType type) {
    const std::uint64_t offset = type == DType::fp16 ? blobs_.addHalves(values) : blobs_.addFloats(values);
    anyBlob_ = true;
    return op(typeText(type, shape), "const()[val = " + typeText(type, shape) +
                                         "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                                         std::to_string(offset) + ")))]");
}

// The literal goes into the text as given, so it must already carry its own type spelling, such as
// the output of intsLiteral. Nothing is added to the weight file.
std::string MilBuilder::constant(const std::string& typeText, const std::string& literal) {
    return op(typeText, "const()[val = " + literal + "]");
}

namespace {
// Appends the name attribute to a call (inside its attribute list when it has one).
std::string withName(const std::string& call, const std::string& name) {
    // A call that ends in ']' already has an attribute list, so the name goes inside it:
    // "const()[val = x]" becomes "const()[val = x, name = string(\"v0\")]". A call like "add(x =
    // a, y = b)" gains a new list "[name = string(\"v0\")]" instead.
    const std::string attr = "name = string(\"" + name + "\")";
    if (!call.empty() && call.back() == ']') return call.substr(0, call.size() - 1) + ", " + attr + "]";
    return call + "[" + attr + "]";
}
}  // namespace

std::string MilBuilder::op(const std::string& resultType, const std::string& call) {
    return ops({resultType}, call)[0];
}

// The given name replaces a counter name, so next_ does not advance here.
std::string MilBuilder::named(const std::string& name, const std::string& resultType, const std::string& call) {
    return ops({resultType}, call, {name})[0];
}

// Names come from given in order, and fresh ones fill the rest. With types {A, B}, given {"p"} and
// next_ at 3, the line reads "A p, B v3 = CALL[..., name = string(\"p\")];" and next_ ends at 4.
// resultTypes must not be empty, because names[0] supplies the op's own name.
std::vector<std::string> MilBuilder::ops(const std::vector<std::string>& resultTypes, const std::string& call,
                                         const std::vector<std::string>& given) {
    std::vector<std::string> names;
    std::string results;
    for (const auto& t : resultTypes) {
        names.push_back(names.size() < given.size() ? given[names.size()] : "v" + std::to_string(next_++));
        results += (results.empty() ? "" : ", ") + t + " " + names.back();
    }
    body_ += "            " + results + " = " + withName(call, names[0]) + ";\n";
    return names;
}

// This shares next_ with the "v" names, so an "s" name and a "v" name never carry the same number.
void MilBuilder::statement(const std::string& call) {
    body_ += "            " + withName(call, "s" + std::to_string(next_++)) + ";\n";
}

// Outputs are joined with ", ", so {"y", "z"} ends the function with "-> (y, z);". The attributes
// follow the parameter list only when they are non-empty. Each call shows body_ as it has been
// built so far.
std::string MilBuilder::text(const std::string& params, const std::vector<std::string>& outputs, const std::string& opset,
                             const std::string& attributes) const {
    std::string outs;
    for (const auto& o : outputs) outs += (outs.empty() ? "" : ", ") + o;
    return "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3402.3.1\"}})]\n{\n    func main<" +
           opset + ">(" + params + ")" + (attributes.empty() ? "" : " " + attributes) + " {\n" + body_ + "        } -> (" +
           outs + ");\n}\n";
}

std::filesystem::path MilBuilder::write(const std::filesystem::path& root, const std::string& name,
                                        const std::string& params, const std::vector<std::string>& outputs,
                                        const std::string& opset, const std::string& attributes,
                                        const std::string& metadataJson) const {
    // When no weight was added, a null pointer is passed in place of the blob writer.
    return writeModel(root, name, text(params, outputs, opset, attributes), anyBlob_ ? &blobs_ : nullptr, metadataJson);
}

// {1, -2} gives "tensor<int32, [2]>([1, -2])", and an empty vector gives "tensor<int32, [0]>([])".
std::string intsLiteral(const std::vector<int>& values) {
    std::string body;
    for (int v : values) body += (body.empty() ? "" : ", ") + std::to_string(v);
    return "tensor<int32, [" + std::to_string(values.size()) + "]>([" + body + "])";
}

std::string boolsLiteral(const std::vector<bool>& values) {
    std::string body;
    // The std::string wrap is needed because the conditional yields a const char*, and two such
    // pointers cannot be added.
    for (bool v : values) body += std::string(body.empty() ? "" : ", ") + (v ? "true" : "false");
    return "tensor<bool, [" + std::to_string(values.size()) + "]>([" + body + "])";
}

std::string flag(bool value) { return value ? "bool(true)" : "bool(false)"; }

// The value is first rounded to the nearest half and then printed with %a as a hexadecimal float.
// The literal therefore holds that half exactly, with no decimal rounding when it is parsed.
std::string half(float value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "fp16(%a)", static_cast<double>(h(value)));
    return buf;
}

std::string single(float value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "fp32(%a)", static_cast<double>(value));
    return buf;
}

std::string str(const std::string& value) { return "string(\"" + value + "\")"; }

std::string tt(const std::string& dtype, const std::string& dims) { return "tensor<" + dtype + ", " + dims + ">"; }

float h(float v) { return Float16(v).toFloat(); }

std::vector<float> h(std::vector<float> v) {
    for (auto& x : v) x = h(x);
    return v;
}

// Values are scaled before rounding, so every result is exactly a half. A weight stored as fp16
// then holds the same numbers the reference uses.
std::vector<float> params(std::size_t n, unsigned seed, float scale) {
    auto v = sequence(n, seed, false);
    for (auto& x : v) x = h(x * scale);
    return v;
}

// Sums run in double, starting from the bias or from zero, and are narrowed to float once per
// output. With x = {1, 2}, w = {3, 4}, bias {0.5}, rows 1, in 2 and out 1, y = {0.5 + 3 + 8} =
// {11.5}.
std::vector<float> linearRef(const std::vector<float>& x, std::size_t rows, const std::vector<float>& w, std::size_t in,
                             std::size_t out, const std::vector<float>* bias) {
    std::vector<float> y(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            double s = bias ? (*bias)[o] : 0.0;
            for (std::size_t k = 0; k < in; ++k) s += static_cast<double>(x[r * in + k]) * w[o * in + k];
            y[r * out + o] = static_cast<float>(s);
        }
    return y;
}

// Each row uses the population variance (divided by cols) with eps inside the square root. Only
// x.size() / cols full rows are processed.
std::vector<float> layerNormRef(const std::vector<float>& x, std::size_t cols, const std::vector<float>& gamma,
                                const std::vector<float>& beta, float eps) {
    std::vector<float> y(x.size());
    for (std::size_t r = 0; r < x.size() / cols; ++r) {
        double mean = 0, var = 0;
        for (std::size_t c = 0; c < cols; ++c) mean += x[r * cols + c];
        mean /= static_cast<double>(cols);
        for (std::size_t c = 0; c < cols; ++c) var += (x[r * cols + c] - mean) * (x[r * cols + c] - mean);
        var /= static_cast<double>(cols);
        for (std::size_t c = 0; c < cols; ++c)
            y[r * cols + c] = static_cast<float>((x[r * cols + c] - mean) / std::sqrt(var + eps) * gamma[c] + beta[c]);
    }
    return y;
}

// Each row's maximum is subtracted before exp, which leaves the result unchanged but keeps exp
// from overflowing. The row {1, 1} becomes {0.5, 0.5} in place.
void softmaxRows(std::vector<float>& x, std::size_t cols) {
    for (std::size_t r = 0; r < x.size() / cols; ++r) {
        float* row = x.data() + r * cols;
        const float top = *std::max_element(row, row + cols);
        double sum = 0;
        for (std::size_t c = 0; c < cols; ++c) sum += std::exp(static_cast<double>(row[c]) - top);
        for (std::size_t c = 0; c < cols; ++c) row[c] = static_cast<float>(std::exp(static_cast<double>(row[c]) - top) / sum);
    }
}

float sigmoidRef(float v) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v)))); }
float siluRef(float v) { return v * sigmoidRef(v); }

// Each element's error is scaled by its own allowance. With atol 1e-5, rtol 1e-4, want 10 and got
// 10.0005, the allowance is 0.00101 and the error is about 0.495. A size mismatch returns 1e30 at
// once.
double worstError(const std::vector<float>& got, const std::vector<float>& want, double atol, double rtol) {
    if (got.size() != want.size()) return 1e30;
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double e = std::fabs(static_cast<double>(got[i]) - want[i]) / (atol + rtol * std::fabs(static_cast<double>(want[i])));
        // The test is written as !(e <= worst) so that a NaN error, which fails every comparison,
        // still enters the branch and is stored as 1e30. A NaN anywhere therefore reads as far
        // outside tolerance.
        if (!(e <= worst)) worst = std::isnan(e) ? 1e30 : e;
    }
    return worst;
}

}  // namespace platform::ml::mlprogram::testing
