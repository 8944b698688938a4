#pragma once
// Chinese text to the phoneme string of the Kokoro Mandarin voice: numbers written out,
// punctuation folded, words and characters read from the dictionary (runs of unmatched
// characters split by the HMM when present), polyphones chosen by the g2pW classifier
// when present, erhua and tone sandhi applied, syllables written in bopomofo with their
// tone digits; punctuation and untranslatable text stand verbatim between them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Sonorin/TTS/Frontend/MandarinBopomofo.h"
#include "Sonorin/TTS/Frontend/MandarinG2pw.h"
#include "Sonorin/TTS/Frontend/MandarinJiebaHmm.h"
#include "Sonorin/TTS/Frontend/MandarinPinyin.h"

namespace sonorin {

class MandarinG2P {
public:
    struct Pinyin {
        std::vector<std::string> readings;  // tone-marked, one per character
        std::size_t hanziCount;
    };
    struct Syllables {
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
    };
    struct Punctuation {
        std::string text;
    };
    struct Literal {
        std::string text;
    };
    struct BopomofoOverride {
        std::string text;
    };
    using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;

    struct PolyphoneTarget {
        std::size_t segmentIdx;
        std::size_t charPos;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<const MandarinG2pwModel> g2pw);
    // Dictionary only (no segmentation model, no classifier).
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    // Throws KokoroAneError::inputProcessingFailed for an empty text or an empty result.
    std::string phonemize(std::string_view text) const;

    // True when some scalar is a CJK ideograph (or U+3007).
    static bool looksLikeHanzi(std::string_view text);
    // Full-width and CJK punctuation folded, white-space runs to one space, trimmed.
    static std::string normalizeText(std::string_view text);
    SegmentResult segment(const std::vector<std::string_view>& chars) const;

private:
    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace sonorin
