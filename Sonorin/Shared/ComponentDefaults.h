#pragma once
// Initial values that toolkit components of several subsystems share, kept in one
// place so that every component starts from the same state. Each component's own type
// takes its defaults from here.
#include <bit>
#include <cstdint>
#include <memory>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/AudioLogMel.h"

namespace sonorin::ComponentDefaults {

// The log-mel parameter set of the end-of-utterance recogniser and the Sortformer
// diarizer.
namespace MelParameters {
inline constexpr int sampleRate = 16000;
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int winLength = 400;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemph = 0.97f;
inline constexpr float logFloor = 5.9604645e-8f;  // 2^-24
inline constexpr AudioMelSpectrogram::LogFloorMode logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
inline constexpr float padValue = 0.0f;
inline constexpr int nMels = 128;
inline constexpr int padTo = 1;
inline constexpr bool windowPeriodic = false;
}  // namespace MelParameters

// A new spectrogram with the parameter set above (each owner gets its own).
std::unique_ptr<AudioMelSpectrogram> makeMelSpectrogram();
// A new converter to 32-bit float, 16000 Hz, one channel, not interleaved, debug off.
AudioConverter makeAudioConverter();

namespace CtcKeywordSpotter {
inline constexpr int maxModelSamples = 240000;
inline constexpr int chunkOverlapSamples = 32000;
inline constexpr float temperature = 1.0f;
}  // namespace CtcKeywordSpotter

namespace RnntDecoder {
inline constexpr std::int32_t blankId = 1026;
inline constexpr int hiddenSize = 640;
}  // namespace RnntDecoder

namespace DiarizerConfig {
inline constexpr float clusteringThreshold = 0.7f;
inline constexpr float minSpeechDuration = 1.0f;
inline constexpr float minEmbeddingUpdateDuration = 2.0f;
inline constexpr float minSilenceGap = 0.5f;
inline constexpr int numClusters = -1;  // the number of speakers is not fixed in advance
inline constexpr float minActiveFramesCount = 10.0f;
inline constexpr float chunkDuration = 10.0f;
}  // namespace DiarizerConfig

namespace SortformerConfig {
inline constexpr int chunkLen = 6;
inline constexpr int fifoLen = 40;
inline constexpr int spkcacheLen = 188;
inline constexpr int spkcacheUpdatePeriod = 31;
inline constexpr int melWindow = 400;
inline constexpr float silenceThreshold = 0.2f;
inline constexpr float predScoreThreshold = 0.25f;
inline constexpr float scoresBoostLatest = 0.05f;
inline constexpr float strongBoostRate = 0.75f;
inline constexpr float weakBoostRate = 1.5f;
inline constexpr float minPosScoresRate = 0.5f;
inline constexpr int maxIndex = 99999;
}  // namespace SortformerConfig

namespace LSEENDFeatureProvider {
// One step below the float nearest to 1 / ln 10.
inline constexpr float log10Scale = std::bit_cast<float>(std::uint32_t{0x3EDE5BD8});
}  // namespace LSEENDFeatureProvider

namespace PLDATransform {
inline constexpr int embeddingDimension = 256;
inline constexpr int maxBatchSize = 32;
}  // namespace PLDATransform

namespace ContextBiasingConstants {
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float minSimilarityFloor = 0.5f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr int wildcardTokenId = -1;
}  // namespace ContextBiasingConstants

namespace ParaformerConfig {
inline constexpr float cifThreshold = 1.0f;
}

namespace SpeakerManager {
inline constexpr int embeddingSize = 256;
}

namespace KokoroAneConstants {
inline constexpr float defaultSpeed = 1.0f;
inline constexpr int voicePackCols = 256;
}  // namespace KokoroAneConstants

// Every Kokoro stage on the CPU only.
namespace KokoroAneComputeUnits {
inline constexpr platform::ml::ComputeUnits cpuOnly = platform::ml::ComputeUnits::cpuOnly;
}

namespace StyleTTS2Constants {
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
}  // namespace StyleTTS2Constants

namespace Supertonic3Constants {
inline constexpr int ttlStyleDim = 256;
inline constexpr int textEmbDim = 256;
inline constexpr int chunkCompressFactor = 6;
}  // namespace Supertonic3Constants

namespace Supertonic3Config {
inline constexpr int aeSampleRate = 44100;
inline constexpr int aeBaseChunkSize = 512;
inline constexpr int ttlChunkCompressFactor = 6;
inline constexpr int ttlLatentDim = 24;
}  // namespace Supertonic3Config

namespace PocketTtsConstants {
inline constexpr float temperature = 0.7f;
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr int latentDim = 32;
}  // namespace PocketTtsConstants

namespace PocketTtsVoiceCloner {
inline constexpr int encoderInputSamples = 240000;
}

}  // namespace sonorin::ComponentDefaults
