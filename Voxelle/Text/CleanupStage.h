#pragma once
// A cleanup stage turns text into text and can be switched off; the pipeline runs its
// stages in order, each on the output of the one before.
#include <memory>
#include <string>
#include <vector>

namespace voxelle {

class CleanupStage {
public:
    virtual ~CleanupStage() = default;
    // A disabled stage is skipped by the pipeline.
    virtual bool isEnabled() const = 0;
    // The transformed text. Never fails.
    virtual std::string apply(const std::string& text) const = 0;
};

using CleanupStageRef = std::shared_ptr<const CleanupStage>;

struct TextCleanupPipeline {
    std::vector<CleanupStageRef> stages;

    // Runs every enabled stage in order.
    std::string clean(std::string text) const;
};

}  // namespace voxelle
