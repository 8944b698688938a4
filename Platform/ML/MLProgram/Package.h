#pragma once
// Model packages (".mlpackage"): "Manifest.json" names the root item, the serialized
// model ("Data/com.apple.CoreML/model.mlmodel") holds the description and the program,
// "weights/" beside it the weight files. Compiling writes the folder this runtime loads:
// "model.mil" (the program as text), "weights/" (copied as they are: blob offsets stay
// valid), "metadata.json" (the description) and "coremldata.bin" (the description in the
// compiled container's layout).
#include "Platform/ML/MLProgram/Syntax.h"

#include <filesystem>
#include <string>

namespace platform::ml::mlprogram {

// The model file a package's manifest names as its root item. Throws
// ProgramError(invalidProgram) for a missing or malformed manifest, or a version this
// reader does not accept.
std::filesystem::path packageModelFile(const std::filesystem::path& package);

// True when the package's root item is a model file holding an ML Program (reads the
// manifest and the file).
bool isProgramPackage(const std::filesystem::path& package);

// The program of a serialized model ("model.mlmodel" bytes). Throws
// ProgramError(invalidProgram).
ProgramText programFromModel(const std::string& serializedModel);

// Compiles the package into `destination` (created; it should not exist yet). Throws
// ProgramError.
void compilePackage(const std::filesystem::path& package, const std::filesystem::path& destination);

}  // namespace platform::ml::mlprogram
