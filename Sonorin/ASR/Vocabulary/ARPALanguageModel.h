#pragma once
// A word bigram language model read from an ARPA back-off file (unigrams and bigrams
// kept, higher orders read over), scoring a word after its previous word in natural
// logs with back-off to the unigram.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace sonorin {

class ARPAError : public std::runtime_error {
public:
    enum class Kind { cannotOpen };
    // "Cannot open ARPA file: " + path, then ": " and why when the reason is known ("it
    // does not exist", "it is a folder", "cannot open it: Permission denied", ...).
    static ARPAError cannotOpen(std::string path, std::string reason = {});
    Kind kind() const { return Kind::cannotOpen; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    ARPAError(std::string path, std::string reason);
    std::string path_;
    std::string reason_;
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;  // natural log
        float backoff = 0;  // natural log
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.30258509299404568402f;
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    // Streams the file in 64 KiB reads; malformed lines are logged (category
    // "ARPALanguageModel") and skipped; numbers are read in the C locale whatever the
    // process locale is. A 2-gram whose two words share one tab field ("w1 w2") is read
    // as the two words. Throws ARPAError, saying why, when the file cannot be opened as a
    // file or is larger than any language model.
    static ARPALanguageModel load(const std::filesystem::path& file);

    float score(const std::string& word, const std::optional<std::string>& prev = std::nullopt) const;
};

}  // namespace sonorin
