/*
 * Loads the English lexicon JSON into two word-to-token tables under a mutex and hands out copies
 * of them. ensureLoaded reads the file within size bounds, parses it as bounded JSON and decodes
 * the "lower" and "caseSensitive" objects. It then strips tokens that are outside the allowed set,
 * and only after that does it swap the results in. Read and decode failures pass through a local
 * LoadFailure and are rethrown as TTSError::processingFailed.
 */
#include "Sonorin/TTS/Frontend/LexiconAssetCache.h"

#include "Sonorin/Shared/FileBounds.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/TTS/Frontend/TtsTypes.h"

namespace sonorin {

namespace fs = std::filesystem;

namespace {

// Built on first use and shared by every cache instance.
const AppLogger& lexiconCacheLogger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// A read or decode failure, with the description the load error carries.
struct LoadFailure {
    std::string description;
};

// Expects root[member] to be an object that maps each word to an array of strings, for example
// {"hello": ["h", "e"]}. A missing member, a value that is not an array or a token that is not a
// string throws LoadFailure and abandons the whole load.
LexiconAssetCache::Table decodeTable(const nlohmann::json& root, const char* member) {
    const auto it = root.find(member);
    if (it == root.end() || !it->is_object()) {
        throw LoadFailure{"The data couldn\u2019t be read because it is missing."};
    }
    LexiconAssetCache::Table table;
    table.reserve(it->size());
    for (const auto& [word, tokens] : it->items()) {
        if (!tokens.is_array()) throw LoadFailure{"The data couldn\u2019t be read because it isn\u2019t in the correct format."};
        std::vector<std::string> list;
        list.reserve(tokens.size());
        for (const auto& token : tokens) {
            if (!token.is_string()) {
                throw LoadFailure{"The data couldn\u2019t be read because it isn\u2019t in the correct format."};
            }
            list.push_back(token.get<std::string>());
        }
        table.emplace(word, std::move(list));
    }
    return table;
}

// Removes disallowed tokens in place, in order, but keeps every word. A word whose tokens are all
// disallowed stays with an empty list; for example, ["a","b","c"] with {"a","c"} allowed becomes
// ["a","c"].
void filter(LexiconAssetCache::Table& table, const std::unordered_set<std::string>& allowed) {
    for (auto& [word, tokens] : table) {
        std::erase_if(tokens, [&](const std::string& t) { return !allowed.contains(t); });
    }
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const fs::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // The early return tests the case-sensitive table, so a file whose "caseSensitive" object is
    // empty is read again on every call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;

    const fs::path file = kokoroDirectory / fileName;
    std::error_code ec;
    // A missing file throws before any state changes, so tables from an earlier load survive.
    if (!fs::exists(file, ec)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    Table lower;
    Table caseSensitive;
    try {
        std::string bytes;
        try {
            bytes = platform::readRegularFile(file, filebounds::speechResource);
        } catch (const platform::FileReadError& e) {
            // Only the not-regular and too-large kinds carry their reason into the message. Every
            // other read failure reports that the file couldn't be opened.
            if (e.kind() == platform::FileReadError::Kind::notRegular || e.kind() == platform::FileReadError::Kind::tooLarge)
                throw LoadFailure{"The file \u201cus_lexicon_cache.json\u201d couldn\u2019t be read: " + e.reason() + "."};
            throw LoadFailure{"The file \u201cus_lexicon_cache.json\u201d couldn\u2019t be opened."};
        }
        nlohmann::json root;
        try {
            root = platform::parseBoundedJson(bytes, filebounds::speechResourceJson, file);
        } catch (const platform::JsonBoundsError& e) {
            throw LoadFailure{"The data couldn\u2019t be read: " + std::string(e.what()) + "."};
        } catch (const nlohmann::json::exception&) {
            throw LoadFailure{"The data couldn\u2019t be read because it isn\u2019t in the correct format."};
        }
        if (!root.is_object()) {
            throw LoadFailure{"The data couldn\u2019t be read because it isn\u2019t in the correct format."};
        }
        lower = decodeTable(root, "lower");
        caseSensitive = decodeTable(root, "caseSensitive");
    } catch (const LoadFailure& failure) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed("Failed to load lexicon cache: " + failure.description);
    }
    filter(lower, allowedTokens);
    filter(caseSensitive, allowedTokens);
    // Filtering keeps every word, so this fires only when the file's "lower" object has no words.
    // Tables from an earlier load are left in place.
    if (lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    const std::size_t count = lower.size();
    // The new tables are swapped in only after every check has passed.
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    lexiconCacheLogger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

// Returns copies taken under the lock, so callers never see the tables change while they use them.
LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace sonorin
