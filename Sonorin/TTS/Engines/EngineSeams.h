#pragma once
// The text front ends as the synthesis engines reach them. The English
// grapheme-to-phoneme model and the Mandarin pipeline belong to the front end; the
// engines hold them behind these small interfaces, which the caller (or the front end's
// adapters) fills in.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonorin {

// The English grapheme-to-phoneme model: a one-time load and a word-to-phoneme-tokens
// look-up (no list when the model has no answer). Both may throw.
struct EnglishWordG2P {
    std::function<void()> loadIfNeeded;
    std::function<std::optional<std::vector<std::string>>(const std::string& word)> phonemize;
};

// A user's Mandarin word list: word to its bopomofo reading.
using MandarinCustomWords = std::map<std::string, std::string>;

// An assembled Mandarin text front end: Chinese text to a bopomofo phoneme string.
class MandarinFrontEnd {
public:
    virtual ~MandarinFrontEnd() = default;
    virtual std::string phonemize(const std::string& text) = 0;
    virtual void setCustomLexicon(const MandarinCustomWords& words) = 0;
};

// The downloaded Mandarin assets a front end is built from: the folder of the pinyin
// dictionaries, and, when present, the jieba HMM tables' folder and the g2pW folder.
struct MandarinAssets {
    std::filesystem::path g2pFolder;
    std::optional<std::filesystem::path> jiebaFolder;
    std::optional<std::filesystem::path> g2pwFolder;
};

// Builds a front end from the assets (may throw: unreadable dictionaries).
using MandarinFrontEndFactory = std::function<std::shared_ptr<MandarinFrontEnd>(const MandarinAssets& assets)>;

// True when the text holds a Han character.
bool looksLikeHanzi(const std::string& text);

// The synthesis cache root + "Models", created when missing: where the engines keep
// their downloads unless given another folder. Throws the file-system error.
std::filesystem::path defaultModelsRoot();
// True when a file or folder stands at the path (errors count as absent).
bool pathExists(const std::filesystem::path& path);

}  // namespace sonorin
