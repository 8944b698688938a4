#pragma once
// Small helpers shared by the interpreter's test files: half rounding, reading a
// prediction's output array, running a one-statement program, tensor literals and
// row-major coordinates.
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/ML/Float16/Float16.h"
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

namespace platform::ml::mlprogram {
namespace {

// `v` rounded to the nearest half.
inline float toHalf(float v) { return Float16(v).toFloat(); }

// `v` as an op of type `t` stores it.
inline float rounded(float v, DType t) { return t == DType::fp16 ? toHalf(v) : v; }

inline MultiArray arrayOf(const DictionaryFeatureProvider& p, const std::string& name) {
    return *p.featureValue(name)->multiArrayValue();
}

// Runs "y = CALL" with output type `out` and returns y.
inline Tensor run1(const std::string& params, const std::string& out, const std::string& call, const TensorMap& inputs,
                   const std::string& opset = "ios18") {
    return testing::runProgram(params, "    " + out + " y = " + call + "[name = string(\"y\")];", "y", inputs, opset).at("y");
}

// Writes `v` as an int32 tensor literal of the program text.
inline std::string intList(const std::vector<int>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// Three spatial extents, trivial ones first.
inline std::vector<int> three(std::vector<int> v, int fill) {
    while (v.size() < 3) v.insert(v.begin(), fill);
    return v;
}

// Every element as a float, whatever the storage.
inline std::vector<float> numbersOf(const Tensor& t) {
    std::vector<float> v(t.count());
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(t.number(k));
    return v;
}

// 0, 1, 2, … n-1.
inline std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Coordinates of element k of a row-major `shape`.
inline std::vector<std::size_t> coords(std::size_t k, const Shape& shape) {
    std::vector<std::size_t> c(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        c[d] = k % shape[d];
        k /= shape[d];
    }
    return c;
}

// Row-major offset of coordinates `c` in `shape`.
inline std::size_t offset(const std::vector<std::size_t>& c, const Shape& shape) {
    std::size_t o = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) o = o * shape[d] + c[d];
    return o;
}

}  // namespace
}  // namespace platform::ml::mlprogram
