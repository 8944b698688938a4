#pragma once
// Replaces the whole dictation by a stored expansion when what was said is exactly a
// stored cue (ignoring case, outer white space and outer punctuation).
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

struct SnippetStage final : CleanupStage {
    struct Item {
        std::string cue;
        std::string expansion;

        bool operator==(const Item&) const = default;
    };

    bool enabled = true;
    std::vector<Item> snippets;

    SnippetStage() = default;
    SnippetStage(bool enabled, std::vector<Item> snippets) : enabled(enabled), snippets(std::move(snippets)) {}

    // Trims white space, then punctuation, from both ends and lowercases.
    static std::string normalised(std::string_view text);

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

}  // namespace voxelle
