/*
 * Describes every streaming variant in one static table: its string id, display name, download
 * repository, engine family and chunk size. The factory builds the matching recogniser from that
 * row. row() indexes the table by the enum's integer value, so table order has to follow the
 * enum's declaration order. Family names come from their own switch rather than the table.
 */
#include "Sonorin/ASR/Streaming/StreamingModelVariant.h"

#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"
#include "Sonorin/ASR/Streaming/UnifiedAsrManagers.h"

namespace sonorin {

namespace {
// eou is set only for parakeetEou rows and nemotron only for nemotron rows; both are empty for the
// unified rows.
struct Row {
    StreamingModelVariant variant;
    std::string_view raw;
    std::string_view displayName;
    Repo repo;
    StreamingEngineFamily family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
};

const std::array<Row, 8>& rows() {
    using V = StreamingModelVariant;
    using F = StreamingEngineFamily;
    // Built once on first use. Each entry's position must equal its variant's enum value, because
    // row() indexes rather than searches.
    static const std::array<Row, 8> table{{
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, F::parakeetEou,
         StreamingChunkSize::ms160, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, F::parakeetEou,
         StreamingChunkSize::ms320, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280,
         F::parakeetEou, StreamingChunkSize::ms1280, std::nullopt},
        {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, F::nemotron,
         std::nullopt, NemotronChunkSize::ms2240},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, F::nemotron,
         std::nullopt, NemotronChunkSize::ms1120},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, F::nemotron,
         std::nullopt, NemotronChunkSize::ms560},
        {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified,
         F::parakeetUnified, std::nullopt, std::nullopt},
        {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
         Repo::parakeetUnified, F::parakeetUnified, std::nullopt, std::nullopt},
    }};
    return table;
}

// parakeetEou160ms casts to 0 and gets the first entry; parakeetUnifiedOffline15s casts to 7 and
// gets the last.
const Row& row(StreamingModelVariant variant) { return rows()[static_cast<std::size_t>(variant)]; }
}  // namespace

std::string_view toRaw(StreamingModelVariant variant) { return row(variant).raw; }

std::optional<StreamingModelVariant> streamingModelVariantFromRaw(std::string_view raw) {
    // Linear search with an exact, case-sensitive match; any other string yields nullopt.
    for (const auto& r : rows())
        if (r.raw == raw) return r.variant;
    return std::nullopt;
}

const std::array<StreamingModelVariant, 8>& allStreamingModelVariants() {
    // Filled once from the table, so the list follows the table's order.
    static const std::array<StreamingModelVariant, 8> all = [] {
        std::array<StreamingModelVariant, 8> out{};
        for (std::size_t i = 0; i < 8; ++i) out[i] = rows()[i].variant;
        return out;
    }();
    return all;
}

std::string_view toRaw(StreamingEngineFamily family) {
    switch (family) {
    case StreamingEngineFamily::parakeetEou: return "parakeet-eou";
    case StreamingEngineFamily::nemotron: return "nemotron";
    case StreamingEngineFamily::parakeetUnified: return "parakeet-unified";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::optional<StreamingEngineFamily> streamingEngineFamilyFromRaw(std::string_view raw) {
    // Matches through toRaw, so the family strings are defined in one place only.
    for (auto family : {StreamingEngineFamily::parakeetEou, StreamingEngineFamily::nemotron,
                        StreamingEngineFamily::parakeetUnified})
        if (toRaw(family) == raw) return family;
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) { return row(variant).displayName; }
Repo repo(StreamingModelVariant variant) { return row(variant).repo; }
StreamingEngineFamily engineFamily(StreamingModelVariant variant) { return row(variant).family; }
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return row(variant).eou; }
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) { return row(variant).nemotron; }

std::unique_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   std::optional<platform::ml::ModelConfiguration> configuration) {
    // A configuration is always passed on, so the Nemotron manager receives a default-constructed
    // one rather than applying its own default.
    const platform::ml::ModelConfiguration cfg = configuration.value_or(platform::ml::ModelConfiguration{});
    const Row& r = row(variant);
    switch (r.family) {
    // The dereference relies on every parakeetEou row carrying an eou chunk size, which the table
    // provides.
    case StreamingEngineFamily::parakeetEou: return std::make_unique<StreamingEouAsrManager>(cfg, *r.eou, 1280, false);
    case StreamingEngineFamily::nemotron: return std::make_unique<StreamingNemotronAsrManager>(cfg, r.nemotron);
    case StreamingEngineFamily::parakeetUnified:
        // Both unified variants share one repository and configuration. Only the 2080 ms variant
        // gets the streaming manager; the offline variant gets UnifiedAsrManager.
        if (variant == StreamingModelVariant::parakeetUnified2080ms)
            return std::make_unique<StreamingUnifiedAsrManager>(cfg, UnifiedConfig::standard(), UnifiedEncoderPrecision::int8);
        return std::make_unique<UnifiedAsrManager>(cfg, UnifiedConfig::standard(), UnifiedEncoderPrecision::int8);
    }
    // Reached only for a family value outside the enum.
    return nullptr;
}

}  // namespace sonorin
