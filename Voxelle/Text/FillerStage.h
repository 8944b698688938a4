#pragma once
// Drops hesitation words ("um", "uh", "ah", "er", "hmm") and one leading "so".
#include <set>
#include <string>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

struct FillerStage final : CleanupStage {
    bool enabled = true;

    FillerStage() = default;
    explicit FillerStage(bool enabled) : enabled(enabled) {}

    // The keys that count as fillers.
    static const std::set<std::string, std::less<>>& fillers();

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

}  // namespace voxelle
