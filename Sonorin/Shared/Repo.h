#pragma once
// The model repositories of the toolkit on the hub, owned by "Tarnwick": where each is
// read from (hub repository and optional sub-folder) and the folder it occupies in the
// local model cache.
#include <array>
#include <optional>
#include <string_view>

namespace sonorin {

enum class Repo {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    styletts2,
    supertonic3,
};

// All 32 repositories in declaration order.
const std::array<Repo, 32>& allRepos();

// The hub identifier: "Tarnwick/" + name.
std::string_view toRaw(Repo repo);
// Exact, case-sensitive match of the hub identifier.
std::optional<Repo> repoFromRaw(std::string_view raw);
// The repository name without the owner.
std::string_view name(Repo repo);
// The hub repository to list and download from.
std::string_view remotePath(Repo repo);
// The folder inside the hub repository that holds this repository's files.
std::optional<std::string_view> subPath(Repo repo);
// The folder under the model cache root (may hold one slash).
std::string_view folderName(Repo repo);

// Encoder precisions of the Parakeet TDT version 3 model set.
enum class ParakeetEncoderPrecision { int8, int4 };
const std::array<ParakeetEncoderPrecision, 2>& allParakeetEncoderPrecisions();
std::string_view toRaw(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRaw(std::string_view raw);
// "Encoder.mlmodelc" or "EncoderInt4.mlmodelc".
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

}  // namespace sonorin
