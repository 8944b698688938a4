/*
 * Builds each model error's message from a fixed sentence for its kind, followed by ": " and the
 * caller's detail when that detail is not empty. The kind and the raw detail are kept next to the
 * message, so a handler can branch on the kind or show the detail alone.
 */
#include "Platform/ML/ModelError.h"

namespace platform::ml {

// The constructor and any caller that needs only the wording share these sentences. A value
// outside the enumerators falls out of the switch and gets the generic "Model error".
std::string_view ModelError::sentence(Kind kind) {
    switch (kind) {
    case Kind::notFound: return "Model not found";
    case Kind::notAFolder: return "Model path is not a folder";
    case Kind::missingCompiledData: return "Compiled model has no coremldata.bin";
    case Kind::unsupportedFormat: return "Not a compiled model or model package";
    case Kind::packageNotCompiled: return "Model package must be compiled before loading";
    case Kind::missingManifest: return "Model package has no Manifest.json";
    case Kind::corruptModel: return "Model data is unreadable";
    case Kind::noBackend: return "No model backend can run";
    case Kind::functionNotFound: return "Model has no function named";
    case Kind::compileFailed: return "Model compilation failed";
    case Kind::missingInput: return "Missing model input";
    case Kind::invalidInput: return "Invalid model input";
    case Kind::missingOutput: return "Model produced no output";
    case Kind::invalidOutputBacking: return "Invalid output backing";
    case Kind::invalidOptions: return "Invalid prediction options";
    case Kind::statelessModel: return "Model keeps no state";
    case Kind::stateRequired: return "Model needs a state for predictions";
    case Kind::foreignState: return "State was made by another model";
    case Kind::unknownStateBuffer: return "Model state has no buffer named";
    case Kind::predictionFailed: return "Model prediction failed";
    case Kind::memoryBudgetExceeded: return "Model needs more memory than it may use";
    }
    return "Model error";
}

// Example: missingInput with detail "image" gives what() == "Missing model input: image". An empty
// detail gives the bare sentence, with no trailing colon.
ModelError::ModelError(Kind kind, const std::string& detail)
    : std::runtime_error(detail.empty() ? std::string(sentence(kind)) : std::string(sentence(kind)) + ": " + detail),
      kind_(kind),
      detail_(detail) {}

}  // namespace platform::ml
