#pragma once
// Replaces every whole-word, case-insensitive occurrence of a spoken form by its written
// form, entry after entry.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Voxelle/Text/CleanupStage.h"

namespace voxelle {

// The compiled matcher of one spoken form.
class DictionaryPattern;
using DictionaryPatternRef = std::shared_ptr<const DictionaryPattern>;

// Compiles "\b" + the spoken form taken literally + "\b", case-insensitive; null when it
// does not compile or the spoken form is empty.
DictionaryPatternRef compileDictionaryPattern(std::string_view spoken);

struct DictionaryStage final : CleanupStage {
    struct Entry {
        std::string spoken;
        std::string written;

        bool operator==(const Entry&) const = default;
    };

    bool enabled = true;
    std::vector<Entry> entries;
    // Patterns compiled ahead, one per entry in order (null for an entry that does not
    // compile). Without them every run compiles its own.
    std::optional<std::vector<DictionaryPatternRef>> patterns;

    DictionaryStage() = default;
    DictionaryStage(bool enabled, std::vector<Entry> entries) : enabled(enabled), entries(std::move(entries)) {}

    bool isEnabled() const override { return enabled; }
    std::string apply(const std::string& text) const override;
};

// Keeps the compiled pattern of each spoken form across runs, so that a pattern is
// compiled once per change of the vocabulary rather than at every dictation.
class DictionaryPatternCache {
public:
    // The patterns of `entries`, in order; forms no longer listed are forgotten.
    std::vector<DictionaryPatternRef> patterns(const std::vector<DictionaryStage::Entry>& entries);
    // How many patterns were compiled so far.
    std::size_t compilations() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, DictionaryPatternRef> cache_;
    std::size_t compilations_ = 0;
};

}  // namespace voxelle
