#pragma once
// The backend that runs compiled ML Programs on the CPU ("mlprogram"): a compiled folder
// holding "model.mil" (and "weights/*.bin", "metadata.json" where the model has them).
// It adapts the interpreter of Platform/ML/MLProgram to models, features and
// multi-arrays.
#include "Platform/ML/ModelBackend.h"

namespace platform::ml {

class MLProgramBackend final : public ModelBackend {
public:
    bool canLoad(const std::filesystem::path& compiledFolder) const override;
    // Throws ModelError: corruptModel naming what is wrong (syntax errors with line and
    // column, weight blobs, unknown ops with their function and line, ...), or
    // functionNotFound.
    std::shared_ptr<const LoadedModel> load(const std::filesystem::path& compiledFolder,
                                            const ModelConfiguration& configuration) const override;
    // A package whose root item holds an ML Program compiles to a folder this backend
    // loads. compile() throws ModelError(compileFailed) naming what is wrong.
    bool canCompile(const std::filesystem::path& packageFolder) const override;
    void compile(const std::filesystem::path& packageFolder, const std::filesystem::path& destination) const override;
};

}  // namespace platform::ml
