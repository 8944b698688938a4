#pragma once
// The polyphonic characters the g2pW classifier can read ("POLYPHONIC_CHARS.txt"), its
// bopomofo labels and each character's candidates; and Mandarin tone sandhi over syllable
// sequences, with and without word boundaries and part-of-speech tags.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonorin/TTS/Frontend/MandarinPinyin.h"

namespace sonorin {

class MandarinPolyphoneCatalog {
public:
    class LoadError : public std::runtime_error {
    public:
        // "POLYPHONIC_CHARS.txt parse error: " + message
        explicit LoadError(const std::string& message);
    };

    MandarinPolyphoneCatalog() = default;
    // Throws LoadError at the first bad line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file (a read error passes through) and parses it.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // Characters are kept in normalisation form C; look-ups normalise likewise.
    const std::vector<std::string>& chars() const { return chars_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::unordered_map<std::string, std::vector<int>>& candidatesByChar() const { return candidatesByChar_; }
    const std::unordered_map<std::string, int>& charIndex() const { return charIndex_; }

    const std::vector<int>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(long long label) const;
    std::optional<std::string> bopomofoDigitForm(long long label) const;
    // The tone mark at the end of a label as a trailing digit (no mark: "1").
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
    std::unordered_map<std::string, int> charIndex_;
};

struct MandarinToneSandhi {
    MandarinToneSandhi() = delete;
    // Bu and yi, then third-tone runs; only tones change.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

struct MandarinToneSandhiPOS {
    MandarinToneSandhiPOS() = delete;
    // `words` are half-open ranges of syllable positions within the sequence, one tag
    // per word (equal counts required; a mismatch leaves the sequence unchanged).
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      const std::vector<std::pair<std::size_t, std::size_t>>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace sonorin
