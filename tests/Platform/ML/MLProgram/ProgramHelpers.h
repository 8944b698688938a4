#pragma once
// Small helpers shared by the interpreter's test files: half rounding, reading a
// prediction's output array, and running a one-statement program.
#include <string>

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

}  // namespace
}  // namespace platform::ml::mlprogram
