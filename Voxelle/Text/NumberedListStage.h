#pragma once
// Turns a spoken enumeration ("one eggs two milk") into a numbered list, one item per line.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

struct NumberedListStage final : CleanupStage {
    bool enabled = true;

    NumberedListStage() = default;
    explicit NumberedListStage(bool enabled) : enabled(enabled) {}

    // "one" … "twenty" with their values.
    static const std::unordered_map<std::string, int>& numberWords();
    // The list number (1 to 20) a word stands for, from its key: a number word or a
    // decimal numeral.
    static std::optional<int> value(std::string_view word);

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

}  // namespace voxelle
