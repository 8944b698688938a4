#pragma once
// The English pronunciation lexicon of the synthesis engines: "us_lexicon_cache.json" in
// the engine's model folder, read once and reduced to the phoneme tokens the engine's
// model can take. One operation runs at a time.
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonorin {

class LexiconAssetCache {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    struct Lexicons {
        Table word;           // keyed by the lower-case word
        Table caseSensitive;  // keyed by the word as written
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    LexiconAssetCache() = default;

    // Loads the file from `kokoroDirectory` unless a load already stored a non-empty
    // case-sensitive table. Every word is kept; its tokens are reduced to the allowed ones,
    // in file order. Throws TTSError::processingFailed: a missing file or an empty "lower"
    // table leave the cache as it was; an unreadable or malformed file empties it.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                      const std::unordered_set<std::string>& allowedTokens);

    // Copies of both tables (empty before a successful load).
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonorin
