/*
 * Maps each Repo to fixed strings kept in one constant table: the hub identifier, the bare name,
 * the hub repository to fetch from, an optional folder inside it, and the local cache folder.
 * Every lookup indexes that table by the enum's integer value, and the reverse lookup scans the
 * table for an exact identifier. The encoder-precision helpers are separate two-way switches
 * between the two precisions and their text and file names.
 */
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

namespace {

// One repository's strings. All are views of string literals, so they last for the whole program.
struct RepoRow {
    Repo repo;
    std::string_view raw;
    std::string_view name;
    std::string_view remotePath;
    std::string_view subPath;  // empty: none
    std::string_view folderName;
};

// Row i must hold the enumerator whose value is i, because repoRow indexes by that value; a new
// Repo needs its row at the same position. Where a row has a sub-folder, the identifier is the
// repository plus a suffix that need not equal that folder. For example, parakeetEou160 reads
// folder 160ms, but nemotronStreaming2240 is named with /2240ms and reads folder
// nemotron_coreml_2240ms. Several rows share one hub repository and differ only by sub-folder.
constexpr RepoRow kRepos[] = {
    {Repo::vad, "Tarnwick/silero-vad-coreml", "silero-vad-coreml", "Tarnwick/silero-vad-coreml", "", "silero-vad"},
    {Repo::parakeetV3, "Tarnwick/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
     "Tarnwick/parakeet-tdt-0.6b-v3-coreml", "", "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "Tarnwick/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
     "Tarnwick/parakeet-tdt-0.6b-v2-coreml", "", "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "Tarnwick/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "Tarnwick/parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Tarnwick/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
     "Tarnwick/parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "Tarnwick/sensevoice-small-coreml", "sensevoice-small-coreml",
     "Tarnwick/sensevoice-small-coreml", "", "sensevoice-small"},
    {Repo::paraformerLargeZh, "Tarnwick/paraformer-large-zh-coreml", "paraformer-large-zh-coreml",
     "Tarnwick/paraformer-large-zh-coreml", "", "paraformer-large-zh"},
    {Repo::parakeetJa, "Tarnwick/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml",
     "Tarnwick/parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {Repo::parakeetEou160, "Tarnwick/parakeet-realtime-eou-120m-coreml/160ms",
     "parakeet-realtime-eou-120m-coreml/160ms", "Tarnwick/parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Tarnwick/parakeet-realtime-eou-120m-coreml/320ms",
     "parakeet-realtime-eou-120m-coreml/320ms", "Tarnwick/parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "Tarnwick/parakeet-realtime-eou-120m-coreml/1280ms",
     "parakeet-realtime-eou-120m-coreml/1280ms", "Tarnwick/parakeet-realtime-eou-120m-coreml", "1280ms",
     "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Tarnwick/nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "Tarnwick/parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b-coreml",
     "Tarnwick/parakeet-unified-en-0.6b-coreml", "", "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Tarnwick/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Tarnwick/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
    {Repo::diarizer, "Tarnwick/speaker-diarization-coreml", "speaker-diarization-coreml",
     "Tarnwick/speaker-diarization-coreml", "", "speaker-diarization"},
    {Repo::kokoro, "Tarnwick/kokoro-82m-coreml", "kokoro-82m-coreml", "Tarnwick/kokoro-82m-coreml", "", "kokoro"},
    {Repo::kokoroAne, "Tarnwick/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "Tarnwick/kokoro-82m-coreml", "ANE",
     "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "Tarnwick/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "Tarnwick/kokoro-82m-coreml",
     "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "Tarnwick/kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja", "Tarnwick/kokoro-82m-coreml",
     "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "Tarnwick/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml",
     "Tarnwick/diar-streaming-sortformer-coreml", "", "sortformer"},
    {Repo::lseendAmi, "Tarnwick/ls-eend-coreml/optimized/ami", "ls-eend-coreml/optimized/ami",
     "Tarnwick/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "Tarnwick/ls-eend-coreml/optimized/ch", "ls-eend-coreml/optimized/ch",
     "Tarnwick/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "Tarnwick/ls-eend-coreml/optimized/dih2", "ls-eend-coreml/optimized/dih2",
     "Tarnwick/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "Tarnwick/ls-eend-coreml/optimized/dih3", "ls-eend-coreml/optimized/dih3",
     "Tarnwick/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "Tarnwick/pocket-tts-coreml", "pocket-tts-coreml", "Tarnwick/pocket-tts-coreml", "",
     "pocket-tts"},
    {Repo::multilingualG2p, "Tarnwick/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml",
     "Tarnwick/charsiu-g2p-byt5-coreml", "", "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "Tarnwick/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml",
     "Tarnwick/parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "Tarnwick/cohere-transcribe-03-2026-coreml/q8",
     "cohere-transcribe-03-2026-coreml/q8", "Tarnwick/cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8"},
    {Repo::styletts2, "Tarnwick/StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml/iteration_3/compiled",
     "Tarnwick/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "Tarnwick/supertonic-3-coreml", "supertonic-3-coreml", "Tarnwick/supertonic-3-coreml", "",
     "supertonic-3"},
};

// Keeps the table in step with the 32-entry arrays below; it does not check the row order.
static_assert(std::size(kRepos) == 32);

// Precondition: repo is one of the declared enumerators, because its value is used directly as the
// index. For example, Repo::parakeetEou320 (value 9) reads the tenth row.
const RepoRow& repoRow(Repo repo) { return kRepos[static_cast<int>(repo)]; }

}  // namespace

const std::array<Repo, 32>& allRepos() {
    // Built once on first use, even under concurrent first calls, by the language rules for
    // function statics. It copies the table's enum column, so its order is the table's, which is
    // declaration order.
    static const std::array<Repo, 32> all = [] {
        std::array<Repo, 32> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = kRepos[i].repo;
        return a;
    }();
    return all;
}

std::string_view toRaw(Repo repo) { return repoRow(repo).raw; }

// A linear scan comparing the identifier byte for byte; the first match wins. A bare name without
// the owner prefix, such as "kokoro-82m-coreml", matches no row and gives nullopt.
std::optional<Repo> repoFromRaw(std::string_view raw) {
    for (auto& r : kRepos)
        if (r.raw == raw) return r.repo;
    return std::nullopt;
}

std::string_view name(Repo repo) { return repoRow(repo).name; }
std::string_view remotePath(Repo repo) { return repoRow(repo).remotePath; }

// Turns the table's empty-string marker into nullopt. For example, Repo::kokoroAne gives "ANE" and
// Repo::kokoro gives nullopt.
std::optional<std::string_view> subPath(Repo repo) {
    auto s = repoRow(repo).subPath;
    if (s.empty()) return std::nullopt;
    return s;
}

// The result may contain a slash, as in "parakeet-eou-streaming/320ms", so joining it to a cache
// root gives a nested folder.
std::string_view folderName(Repo repo) { return repoRow(repo).folderName; }

const std::array<ParakeetEncoderPrecision, 2>& allParakeetEncoderPrecisions() {
    // In declaration order, int8 first.
    static const std::array<ParakeetEncoderPrecision, 2> all = {ParakeetEncoderPrecision::int8,
                                                                ParakeetEncoderPrecision::int4};
    return all;
}

std::string_view toRaw(ParakeetEncoderPrecision precision) {
    // Any value other than int8 maps to "int4".
    return precision == ParakeetEncoderPrecision::int8 ? "int8" : "int4";
}

// Exact and case-sensitive, so "INT8" gives nullopt. This is the inverse of toRaw for both values.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRaw(std::string_view raw) {
    if (raw == "int8") return ParakeetEncoderPrecision::int8;
    if (raw == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    // int8 keeps the plain encoder file name; int4 reads the separate EncoderInt4 bundle.
    return precision == ParakeetEncoderPrecision::int8 ? "Encoder.mlmodelc" : "EncoderInt4.mlmodelc";
}

}  // namespace sonorin
