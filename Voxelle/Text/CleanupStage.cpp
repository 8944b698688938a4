/*
 * Runs each non-null, enabled stage in order, passing each the previous output.
 */
#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

std::string TextCleanupPipeline::clean(std::string text) const {
    for (const auto& stage : stages)
        if (stage && stage->isEnabled()) text = stage->apply(text);
    return text;
}

}  // namespace voxelle
