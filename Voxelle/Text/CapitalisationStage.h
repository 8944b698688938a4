#pragma once
// Capitalises sentence starts: the first letter (when asked), and the first letter after
// a full stop followed by white space (unless the stop ends a known abbreviation such as
// "e.g."), after "!", "?" or a line feed.
#include <string>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

struct CapitalisationStage final : CleanupStage {
    bool enabled = true;
    // Whether the first letter of the text starts a sentence.
    bool capitaliseFirstWord = true;

    CapitalisationStage() = default;
    CapitalisationStage(bool enabled, bool capitaliseFirstWord)
        : enabled(enabled), capitaliseFirstWord(capitaliseFirstWord) {}

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

}  // namespace voxelle
