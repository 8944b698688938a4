#pragma once
// Output names of the PocketTTS models, found from their descriptions by shape: the
// per-layer cache and position outputs, the flow model's transformer and end-of-speech
// outputs, and the Mimi decoder's audio output with its state input/output pairs.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"

namespace sonorin {

struct PocketTtsLayerKeys {
    enum class ModelKind { cond, flowlm };

    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
        Kind kind_;
    };

    std::vector<std::string> cacheKeys;
    std::optional<std::vector<std::string>> vCacheKeys;
    std::vector<std::string> positionKeys;
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    bool operator==(const PocketTtsLayerKeys&) const = default;

    static PocketTtsLayerKeys discover(const platform::ml::Model& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    static PocketTtsLayerKeys discover(const platform::ml::ModelDescription& description, ModelKind kind,
                                       int expectedLayers, const std::string& modelName);
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
    // The integer of the text's trailing run of numeric characters; none without one or
    // when it is no ASCII decimal that fits 64 bits.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
    // "new_cache_<n>_…" names layer (n - 1) / 2; none for any other name.
    static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
};

struct PocketTtsMimiKeys {
    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
        Kind kind_;
    };

    std::string audioOutput;
    std::vector<std::pair<std::string, std::string>> stateMapping;  // (input, output)
    std::map<std::string, std::vector<std::int64_t>> stateShapes;

    static const std::vector<std::string>& stateInputNames();
    static PocketTtsMimiKeys discover(const platform::ml::Model& model);
    static PocketTtsMimiKeys discover(const platform::ml::ModelDescription& description);
};

}  // namespace sonorin
