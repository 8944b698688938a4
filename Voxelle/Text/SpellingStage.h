#pragma once
// Rewrites the engines' American spelling into Australian or British spelling: a fixed
// word table, then the -ize → -ise rule for words the table does not know.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

enum class SpellingVariant { australian, british, american };

inline constexpr std::array<SpellingVariant, 3> allSpellingVariants{SpellingVariant::australian, SpellingVariant::british,
                                                                  SpellingVariant::american};

// "australian", "british", "american".
std::string_view toRaw(SpellingVariant variant);
// Only an exact raw value gives a variant.
std::optional<SpellingVariant> spellingVariantFromRaw(std::string_view raw);
// The variant of a region code: AU and NZ australian; GB, UK and IE british; US
// american; any other code, the empty one included, australian. Case is ignored.
SpellingVariant defaultSpellingVariant(std::string_view regionCode);
// The region of the user's locale from LC_ALL, LC_MESSAGES or LANG (the first one set),
// e.g. "AU" for "en_AU.UTF-8"; empty when the locale names no region.
std::string currentLocaleRegion();

struct SpellingStage final : CleanupStage {
    using Table = std::unordered_map<std::string, std::string>;

    bool enabled = true;
    SpellingVariant variant = SpellingVariant::australian;

    SpellingStage() = default;
    SpellingStage(bool enabled, SpellingVariant variant) : enabled(enabled), variant(variant) {}

    // American → Australian spelling, lowercase.
    static const Table& australian();
    // The rows British adds on top of the Australian table.
    static const Table& britishOnly();
    // Words that merely end in an -ize suffix and keep it.
    static const std::set<std::string, std::less<>>& iseExceptions();
    // The -ise form of a word outside the table, in the word's case; nullopt when the
    // rule does not apply.
    static std::optional<std::string> iseForm(std::string_view word);
    // `replacement` (lowercase) in the case of `source`: all capitals, a first capital, or
    // as it is.
    static std::string matchingCase(std::string_view source, std::string_view replacement);

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

}  // namespace voxelle
