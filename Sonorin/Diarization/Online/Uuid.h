#pragma once
// Random (version 4) identifiers, written upper-case as 8-4-4-4-12 hexadecimal groups.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonorin {

struct DiarUuid {
    std::array<std::uint8_t, 16> bytes{};

    static DiarUuid random();
    // Reads either case; none for anything that is not a UUID text.
    static std::optional<DiarUuid> parse(std::string_view text);
    std::string upperString() const;
    auto operator<=>(const DiarUuid&) const = default;
};

}  // namespace sonorin
