/*
 * Runs a voice-activity model over audio in chunks of 4096 samples and carries a recurrent state
 * from chunk to chunk. fitChunk pads or cuts each chunk, which is then written after the previous
 * context samples into a pooled input row and fed in with the hidden and cell state. The outputs
 * give the speech probability and the next state, and the tail of the fitted chunk becomes the
 * next context. Public methods take lock_ and call the Locked variants, which expect the lock to
 * be held already. A manager either loads its model when built, is given one, or has none, in
 * which case processing throws notInitialized.
 */
#include "Sonorin/ASR/Additional/VadManager.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Platform/Core/Clock.h"
#include "Platform/Core/NumberFormat.h"
#include "Platform/Core/Paths.h"
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/MultiArray.h"
#include "Sonorin/Shared/ModelNames.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

std::string lowerCased(std::string text) {
    // Going through unsigned char keeps bytes above 127 valid arguments for std::tolower.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The chunk brought to exactly 4096 samples: cut, or extended with its last sample.
void fitChunk(std::span<const float> chunk, std::vector<float>& out) {
    // A chunk of 1000 samples is copied, and the other 3096 slots repeat chunk[999]. An empty
    // chunk gives all zeros, and a 5000-sample chunk keeps only its first 4096 samples.
    out.resize(VadManager::chunkSize);
    const std::size_t used = std::min(chunk.size(), VadManager::chunkSize);
    std::copy_n(chunk.begin(), used, out.begin());
    const float last = chunk.empty() ? 0.0f : chunk[used - 1];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(used), out.end(), last);
}

// Writes `values` into the front of a one-row float32 array after zeroing it.
void fillRow(const MultiArray& array, std::size_t offset, std::span<const float> values, std::size_t limit) {
    float* row = array.data<float>();
    const std::size_t count = array.count();
    // The whole array is zeroed first, so any element this call does not write reads as zero. n is
    // bounded by the values given, the room after offset, and limit.
    std::fill(row, row + count, 0.0f);
    if (offset >= count) return;
    const std::size_t n = std::min({values.size(), count - offset, limit});
    std::copy_n(values.begin(), n, row + offset);
}

// The first `n` values of an output, read through its strides and element type.
std::vector<float> leadingValues(const MultiArray& array, std::size_t n, const char* what) {
    // Throws when the output holds fewer than n values, for example a state with fewer than
    // stateWidth elements.
    if (array.count() < n)
        throw VadError::modelProcessingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                              " values, expected at least " + std::to_string(n));
    std::vector<float> values(n);
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        const float* data = array.data<float>();
        std::copy_n(data, n, values.begin());
    } else {
        for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(array.value(i));
    }
    return values;
}

}  // namespace

struct VadManager::ModelOutputs {
    float probability = 0;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
};

VadManager::VadManager(VadConfig config, const DownloadUtils::ProgressHandler& progressHandler)
    : config_(config) {
    loadTimed(std::nullopt, progressHandler);
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler)
    : config_(config) {
    loadTimed(modelDirectory, progressHandler);
}

VadManager::VadManager(VadConfig config, std::shared_ptr<platform::ml::Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(bool skipModelLoading, VadConfig config) : config_(config) {
    // When skipModelLoading is set, vadModel_ stays null: isAvailable returns false and every
    // processing call throws notInitialized.
    if (skipModelLoading) {
        logger_.info("VAD initialized without a model");
        return;
    }
    loadTimed(std::nullopt, {});
}

void VadManager::loadTimed(const std::optional<fs::path>& baseDirectory,
                           const DownloadUtils::ProgressHandler& progressHandler) {
    const platform::MonotonicTime start = platform::Clock::system().now();
    loadUnifiedModel(baseDirectory, progressHandler);
    const double elapsed = platform::toSeconds(platform::Clock::system().now() - start);
    logger_.info(platform::format("VAD system initialized in %.2fs", elapsed));
}

bool VadManager::isAvailable() const {
    std::lock_guard guard(lock_);
    return vadModel_ != nullptr;
}

fs::path VadManager::getDefaultBaseDirectory() { return platform::paths::applicationSupport() / "Sonorin"; }

void VadManager::loadUnifiedModel(const std::optional<fs::path>& baseDirectory,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
    // Without a directory, models go under the application-support folder, in Sonorin/Models.
    const fs::path base = baseDirectory ? *baseDirectory : getDefaultBaseDirectory();
    const std::string file(ModelNames::VAD::sileroVadFile);
    DownloadUtils::LoadedModels models =
        DownloadUtils::loadModels(Repo::vad, {file}, base / "Models", config_.computeUnits, std::nullopt,
                                  progressHandler);
    auto it = models.find(file);
    // A missing entry and a null model both count as a load failure.
    if (it == models.end() || !it->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = it->second;
    logger_.info("VAD model loaded successfully");
}

std::optional<MultiArray> VadManager::featureValue(const platform::ml::FeatureProvider& provider,
                                                   const std::vector<std::string>& matchingSubstrings) {
    // First pass: each candidate is tried as an exact name.
    for (const std::string& candidate : matchingSubstrings) {
        if (auto value = provider.featureValue(candidate); value && value->multiArrayValue())
            return *value->multiArrayValue();
    }
    // Second pass: for each candidate in turn, only the first name that contains it (ignoring
    // case, in the set's sorted order) is tried. If that name is not an array, the search moves on
    // to the next candidate, not the next name.
    const std::set<std::string> names = provider.featureNames();
    for (const std::string& candidate : matchingSubstrings) {
        const std::string wanted = lowerCased(candidate);
        for (const std::string& name : names) {
            if (lowerCased(name).find(wanted) == std::string::npos) continue;
            auto value = provider.featureValue(name);
            if (value && value->multiArrayValue()) return *value->multiArrayValue();
            break;  // the first match decides for this candidate
        }
    }
    return std::nullopt;
}

VadManager::ModelOutputs VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                         const platform::ml::Model& model) {
    try {
        const MultiArray audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength},
                                                                  MultiArrayDataType::float32);
        const MultiArray hidden =
            memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateWidth}, MultiArrayDataType::float32);
        const MultiArray cell =
            memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateWidth}, MultiArrayDataType::float32);

        // Order matters here: fillRow zeroes the whole audio row before it writes the context, so
        // the chunk must be copied afterwards, starting at contextLength.
        fillRow(audio, 0, inputState.context, VadState::contextLength);
        {
            float* row = audio.data<float>();
            const std::size_t count = audio.count();
            if (count > VadState::contextLength) {
                // The chunk copy is bounded by the room left after the context and by chunkSize,
                // so a short input row is never overrun.
                const std::size_t n = std::min({chunk.size(), count - VadState::contextLength, chunkSize});
                std::copy_n(chunk.begin(), n, row + VadState::contextLength);
            }
        }
        // A state with fewer than stateWidth values, such as an empty one, leaves the rest of its
        // row at zero.
        fillRow(hidden, 0, inputState.hiddenState, VadState::stateWidth);
        fillRow(cell, 0, inputState.cellState, VadState::stateWidth);

        const platform::ml::DictionaryFeatureProvider inputs(
            platform::ml::FeatureMap{{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        const platform::ml::DictionaryFeatureProvider outputs = model.prediction(inputs);

        const auto probability = featureValue(outputs, {"vad_output"});
        if (!probability) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto newHidden = featureValue(outputs, {"new_hidden_state"});
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto newCell = featureValue(outputs, {"new_cell_state"});
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        ModelOutputs result;
        // Only the first probability value and the first stateWidth values of each state are kept,
        // converted to float.
        result.probability = leadingValues(*probability, 1, "The VAD output")[0];
        result.hiddenState = leadingValues(*newHidden, VadState::stateWidth, "The new hidden state");
        result.cellState = leadingValues(*newCell, VadState::stateWidth, "The new cell state");
        return result;
    } catch (const std::exception& e) {
        logger_.error(std::string("Model processing failed: ") + e.what());
        throw VadError::modelProcessingFailed(e.what());
    }
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const platform::MonotonicTime start = platform::Clock::system().now();
    std::vector<float> fitted;
    fitChunk(chunk, fitted);
    // The next context is the tail of the fitted chunk, padding included, so after a short chunk
    // it can hold repeated copies of that chunk's last sample.
    std::vector<float> nextContext(fitted.end() - VadState::contextLength, fitted.end());
    ModelOutputs outputs = processUnifiedModel(fitted, inputState, *vadModel_);
    VadResult result;
    result.probability = outputs.probability;
    // A probability exactly at the threshold counts as voice.
    result.isVoiceActive = outputs.probability >= config_.defaultThreshold;
    // The time covers fitting the chunk, the model call and reading the outputs.
    result.processingTime = platform::toSeconds(platform::Clock::system().now() - start);
    result.outputState =
        VadState{std::move(outputs.hiddenState), std::move(outputs.cellState), std::move(nextContext)};
    return result;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard guard(lock_);
    // Without a state, the chunk starts from VadState::initial(), as the first chunk of a clip
    // does.
    return processChunkLocked(chunk, inputState ? *inputState : VadState::initial());
}

std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    // Empty input returns no results without touching the model, so it does not throw even when no
    // model is loaded.
    if (samples.empty()) return results;
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    // 10000 samples give chunks of 4096, 4096 and 1808, so three results; fitChunk pads the last
    // one. Each chunk's output state feeds the next, so the results depend on chunk order.
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        const std::size_t n = std::min(chunkSize, samples.size() - start);
        results.push_back(processChunkLocked(samples.subspan(start, n), state));
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    return processAudioSamplesLocked(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    // Resampling runs before the lock is taken; only the model runs are serialised.
    const std::vector<float> samples = audioConverter_.resampleAudioFile(audioFile);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const AudioPCMBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

}  // namespace sonorin
