#pragma once
// The eight named streaming configurations (model family and latency) and the factory
// that builds the matching recogniser.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/ML/ModelConfiguration.h"
#include "Sonorin/ASR/Streaming/NemotronConfig.h"
#include "Sonorin/ASR/Streaming/StreamingAsrManager.h"
#include "Sonorin/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnifiedOffline15s,
};

enum class StreamingEngineFamily { parakeetEou, nemotron, parakeetUnified };

// "parakeet-eou-160ms", ..., "parakeet-unified-offline-15s".
std::string_view toRaw(StreamingModelVariant variant);
std::optional<StreamingModelVariant> streamingModelVariantFromRaw(std::string_view raw);
const std::array<StreamingModelVariant, 8>& allStreamingModelVariants();
// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view toRaw(StreamingEngineFamily family);
std::optional<StreamingEngineFamily> streamingEngineFamilyFromRaw(std::string_view raw);

std::string_view displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
StreamingEngineFamily engineFamily(StreamingModelVariant variant);
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);

// A new recogniser of the variant, nothing loaded; the platform's default configuration
// when none is given.
std::unique_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);

}  // namespace sonorin
