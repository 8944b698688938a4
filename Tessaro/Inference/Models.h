#pragma once
// The Whisper model sizes, the device model-support tables with their built-in
// fallback, the recogniser's constants and its model helpers.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };
std::string_view description(ModelVariant variant);  // "tiny", "tiny.en", ... "large-v3"
bool isMultilingual(ModelVariant variant);
const std::vector<ModelVariant>& allModelVariants();

struct ModelSupport {
    std::string defaultModel;
    std::vector<std::string> supported;
    std::vector<std::string> disabled;  // derived; never read from or written to a file
    bool operator==(const ModelSupport&) const = default;
};

struct DeviceSupport {
    std::optional<std::string> chips;
    std::vector<std::string> identifiers;
    ModelSupport models;
    bool operator==(const DeviceSupport&) const = default;
};

struct ModelSupportConfig {
    std::string repoName;
    std::string repoVersion;
    std::vector<DeviceSupport> deviceSupports;
    std::vector<std::string> knownModels;
    DeviceSupport defaultSupport;

    // Builds a table: merged with the fallback groups when `includeFallback` and the
    // fallback's name contains `repoName`; then the known models, the default group
    // and the disabled lists.
    ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                       bool includeFallback = true);

    // The group whose identifier is the longest prefix of `deviceIdentifier` (the
    // first of equally long ones); the default group without a match. Logs the choice.
    ModelSupport modelSupport(const std::string& deviceIdentifier) const;

    // The file form ("name", "version", "device_support"); reading merges as above.
    nlohmann::json toJson() const;
    static ModelSupportConfig fromJson(const nlohmann::json& json);  // throws JsonDecodingError

private:
    struct Direct {};
    ModelSupportConfig(Direct, std::string repoName, std::string repoVersion, std::vector<DeviceSupport> groups);
    void derive();
    friend const ModelSupportConfig& fallbackTable();
};

namespace Constants {
inline constexpr std::int64_t defaultWindowSamples = 480000;
inline constexpr std::int64_t maxTokenContext = 224;
inline constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;
inline constexpr std::string_view defaultLanguageCode = "en";
inline constexpr std::string_view defaultRemoteConfigName = "config.json";
// "\"'“¡¿([{-"
extern const std::string defaultPrependPunctuations;
// "\"'.。,，!！?？:：”)]}、"
extern const std::string defaultAppendPunctuations;
// "HF_ENDPOINT" when set and not empty, else the public hub's address.
std::string defaultRemoteEndpoint();
// Language names (lower case) to Whisper codes, 112 entries.
const std::map<std::string, std::string>& languages();
// The 100 distinct codes.
const std::set<std::string>& languageCodes();
// A fresh copy of the built-in table.
ModelSupportConfig fallbackModelSupportConfig();
const std::vector<std::string>& knownModels();
}  // namespace Constants

namespace WhisperModelUtilities {
ModelSupport modelSupport(const std::string& deviceIdentifier, const std::optional<ModelSupportConfig>& config = {});
ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim);
std::string tokenizerNameForVariant(ModelVariant variant);
std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);
}  // namespace WhisperModelUtilities

}  // namespace tessaro
