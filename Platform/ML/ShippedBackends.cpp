// The process-wide backend registry and the backends the platform ships. This lives
// apart from ModelBackend.cpp because the backends themselves build on ModelBackend.h.
#include "Platform/ML/MLProgramBackend.h"
#include "Platform/ML/ModelBackend.h"

namespace platform::ml {

ModelBackendRegistry& ModelBackendRegistry::shared() {
    // Lives for the whole process. Callers (and tests, with their substitute models)
    // add the backends they use after these.
    static ModelBackendRegistry* registry = [] {
        auto* r = new ModelBackendRegistry();
        r->add("mlprogram", std::make_shared<MLProgramBackend>());
        return r;
    }();
    return *registry;
}

}  // namespace platform::ml
