#pragma once
// The errors of loading and running models.
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::ml {

class ModelError : public std::runtime_error {
public:
    enum class Kind {
        notFound,                // "Model not found: " + path
        notAFolder,              // "Model path is not a folder: " + path
        missingCompiledData,     // "Compiled model has no coremldata.bin: " + path
        unsupportedFormat,       // "Not a compiled model or model package: " + path
        packageNotCompiled,      // "Model package must be compiled before loading: " + path
        missingManifest,         // "Model package has no Manifest.json: " + path
        corruptModel,            // "Model data is unreadable: " + detail
        noBackend,               // "No model backend can run: " + path
        functionNotFound,        // "Model has no function named: " + function name
        compileFailed,           // "Model compilation failed: " + detail
        missingInput,            // "Missing model input: " + name
        invalidInput,            // "Invalid model input: " + detail
        missingOutput,           // "Model produced no output: " + name
        invalidOutputBacking,    // "Invalid output backing: " + detail
        invalidOptions,          // "Invalid prediction options: " + detail
        statelessModel,          // "Model keeps no state: " + path
        stateRequired,           // "Model needs a state for predictions: " + path
        foreignState,            // "State was made by another model: " + path + ": " + reason
        unknownStateBuffer,      // "Model state has no buffer named: " + name
        predictionFailed,        // "Model prediction failed: " + detail
        memoryBudgetExceeded,    // "Model needs more memory than it may use: " + detail
    };
    ModelError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    static std::string_view sentence(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace platform::ml
