/*
 * Declares the lookups and constants that KokoroAne.cpp backs with its variant and stage tables.
 * Each enum has an allCases array, a raw-name conversion in each direction, and accessors for its
 * repository, default voice, voice sub-folder or model bundle. KokoroAneConstants gathers fixed
 * sizes and local and remote asset names in one struct that cannot be instantiated. KokoroAneError
 * carries a Kind, so callers can branch on the failure without parsing its message.
 */
#pragma once
// The Kokoro engine's language variants, fixed numbers and asset names, model stages and
// its one error type (also thrown by the Mandarin front end).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Sonorin/Shared/Repo.h"

namespace sonorin {

enum class KokoroAneVariant { english, mandarin, japanese };

namespace kokoroanevariant {
// Listed in the same order as the variant table, so iteration visits english, then mandarin, then
// japanese.
inline constexpr std::array<KokoroAneVariant, 3> allCases = {KokoroAneVariant::english, KokoroAneVariant::mandarin,
                                                              KokoroAneVariant::japanese};
}

// Returns the lower-case variant name, for example "mandarin"; kokoroAneVariantFromRaw turns it
// back into the variant.
std::string_view toRaw(KokoroAneVariant variant);
std::optional<KokoroAneVariant> kokoroAneVariantFromRaw(std::string_view raw);
Repo repo(KokoroAneVariant variant);
std::string_view defaultVoice(KokoroAneVariant variant);
// True when the variant's voice files lie in a "voices" sub-folder of its folder.
bool useVoicesSubdir(KokoroAneVariant variant);

// Holds only static members, and the deleted constructor stops it from being instantiated.
struct KokoroAneConstants {
    KokoroAneConstants() = delete;
    // This is the output sample rate in samples per second, so one second of audio is 24000
    // samples.
    static constexpr int sampleRate = 24000;
    // This is the cap quoted by phonemeSequenceTooLong; it is two less than maxInputTokens.
    static constexpr int maxPhonemeLength = 510;
    static constexpr int maxInputTokens = 512;
    // The begin and end tokens share the id 0, so a token sequence starts and ends with the same
    // id.
    static constexpr std::int32_t bosTokenId = 0;
    static constexpr std::int32_t eosTokenId = 0;
    // A voice pack holds 510 rows of 256 values, 130,560 in all. Its row count equals
    // maxPhonemeLength.
    static constexpr int voicePackRows = 510;
    static constexpr int voicePackCols = 256;
    static constexpr int maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;
    // These three voices equal the default voices in KokoroAne.cpp's variant table, so a change
    // must be made in both places.
    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr std::string_view defaultVoiceMandarin = "zf_001";
    static constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
    static constexpr std::string_view g2pRemoteRepo = "Tarnwick/kokoro-82m-coreml";
    // This is the remote sub-folder of the pinyin and segmentation assets, which are stored
    // locally under g2pSubdir.
    static constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr std::string_view g2pSubdir = "g2p";
    static constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
    // Every remote file name in this struct equals its local counterpart.
    static constexpr std::string_view g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    // This is the remote sub-folder of the g2pw model bundle, its vocabulary and its polyphonic
    // character list, which are stored locally under g2pwSubdir.
    static constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr std::string_view g2pwSubdir = "g2pw";
    static constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
    static constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
};

// The seven model stages, in the chain's order.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

namespace kokoroanestage {
// Listed in the same order as the stage table, so iteration runs albert first and tail last.
inline constexpr std::array<KokoroAneStage, 7> allCases = {
    KokoroAneStage::albert,  KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,   KokoroAneStage::vocoder,    KokoroAneStage::tail};
}

std::string_view toRaw(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromRaw(std::string_view raw);
// Returns the stage's compiled model folder name, for example "KokoroAlbert.mlmodelc" for albert.
std::string_view bundleName(KokoroAneStage stage);

// A runtime_error whose what() is the formatted description and whose kind() names the failure.
class KokoroAneError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(std::string item);
    static KokoroAneError downloadFailed(std::string text);
    static KokoroAneError vocabMissing(const std::filesystem::path& url);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& url, std::string text);
    static KokoroAneError voicePackMissing(const std::filesystem::path& url);
    static KokoroAneError invalidVoicePack(std::string text);
    // count is the length of the phoneme sequence; the message also quotes maxPhonemeLength.
    static KokoroAneError phonemeSequenceTooLong(long long count);
    static KokoroAneError inputProcessingFailed(std::string text);
    // have is the acoustic frame count that was produced, and cap is the limit it exceeded.
    static KokoroAneError acousticFramesExceedCap(long long have, long long cap);
    // `underlying` is the failing error's description.
    static KokoroAneError predictionFailed(std::string stage, std::string underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError audioConversionFailed(std::string text);

    Kind kind() const { return kind_; }

private:
    // The constructor is private, so every error comes from a named factory with a matching Kind
    // and message.
    KokoroAneError(Kind kind, std::string description);
    Kind kind_;
};

}  // namespace sonorin
