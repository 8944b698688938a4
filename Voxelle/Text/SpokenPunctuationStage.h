#pragma once
// Turns spoken punctuation commands ("comma", "full stop", "new line", ...) into marks
// and line breaks.
#include <string>
#include <vector>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

struct SpokenPunctuationStage final : CleanupStage {
    // How a command's text joins the output.
    enum class Joining {
        attach,    // strip trailing ",.;:!?" from the output, then add the text
        verbatim,  // add the text unchanged
        spaced,    // add a space and the text, or the text alone at the start
    };

    struct Command {
        std::vector<std::string> phrase;  // one or two lowercase words
        std::string text;
        Joining joining = Joining::attach;
    };

    bool enabled = true;

    SpokenPunctuationStage() = default;
    explicit SpokenPunctuationStage(bool enabled) : enabled(enabled) {}

    // The twelve commands, in the order they are tried.
    static const std::vector<Command>& commands();

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

}  // namespace voxelle
