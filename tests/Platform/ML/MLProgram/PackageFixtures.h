#pragma once
// Model packages written by the tests: a program (read from text) serialized as the
// protobuf of "model.mlmodel", with its description and "Manifest.json".
#include "Platform/ML/MLProgram/CoreMLModel.pb.h"
#include "Platform/ML/MLProgram/Syntax.h"

#include <filesystem>
#include <string>

namespace platform::ml::mlprogram::testing {

// The program of `text` as the protobuf program a converter writes: tensor values in the
// field their element type uses (bytes for fp16, 8-bit and sub-byte types, ints for
// int32 ...), weight references as blob file values.
proto::Program programMessage(const std::string& text);

// A multi-array feature of `type` with `shape` (0 for a flexible dimension, given the
// range 1...upper).
proto::FeatureDescription arrayFeature(const std::string& name, DType type, const std::vector<std::int64_t>& shape,
                                       std::int64_t upper = -1);

// Writes `root`/`name`.mlpackage: the manifest (with `version`), the model and, when
// `weightFile` is given, a copy of it as "weights/weight.bin". Returns the package folder.
std::filesystem::path writePackage(const std::filesystem::path& root, const std::string& name, const proto::Model& model,
                                   const std::filesystem::path& weightFile = {}, const std::string& version = "1.0.0");

}  // namespace platform::ml::mlprogram::testing
