/*
 * Holds the Whisper size names, the per-device model-support tables and the recogniser's
 * constants. A ModelSupportConfig is built in one of two ways. The Direct constructor builds it
 * straight from groups, and only the built-in fallback table uses it. The public constructor may
 * first merge the given groups with the fallback groups. Either way, derive() then fills in
 * knownModels, defaultSupport and each group's disabled list. Lookups go through modelSupport(),
 * which picks a group by the longest identifier prefix of a device name, and the fallback table is
 * a function-local static built once on first use and shared by Constants and
 * WhisperModelUtilities.
 */
#include "Tessaro/Inference/Models.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/Logging.h"
#include "Tessaro/Inference/LogText.h"
#include "Tessaro/Transcription/JsonCoding.h"

namespace tessaro {

// The switch covers every enumerator; a value outside the enum leaves the switch and reaches the
// final return.
std::string_view description(ModelVariant v) {
    switch (v) {
        case ModelVariant::tiny: return "tiny";
        case ModelVariant::tinyEn: return "tiny.en";
        case ModelVariant::base: return "base";
        case ModelVariant::baseEn: return "base.en";
        case ModelVariant::small: return "small";
        case ModelVariant::smallEn: return "small.en";
        case ModelVariant::medium: return "medium";
        case ModelVariant::mediumEn: return "medium.en";
        case ModelVariant::large: return "large";
        case ModelVariant::largev2: return "large-v2";
        case ModelVariant::largev3: return "large-v3";
    }
    return "";
}

// Only the four ".en" variants are English-only; every other variant, large ones included, counts
// as multilingual.
bool isMultilingual(ModelVariant v) {
    return !(v == ModelVariant::tinyEn || v == ModelVariant::baseEn || v == ModelVariant::smallEn ||
             v == ModelVariant::mediumEn);
}

// The order is the enum order and it matters: formatModelFiles ranks folders by the first variant
// in this list whose name they contain.
const std::vector<ModelVariant>& allModelVariants() {
    static const std::vector<ModelVariant> all = {
        ModelVariant::tiny,   ModelVariant::tinyEn,   ModelVariant::base,  ModelVariant::baseEn,
        ModelVariant::small,  ModelVariant::smallEn,  ModelVariant::medium, ModelVariant::mediumEn,
        ModelVariant::large,  ModelVariant::largev2,  ModelVariant::largev3};
    return all;
}

namespace {

// Keeps the first occurrence of each string, in input order; the search is quadratic, which stays
// small for model lists of this size.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
    return out;
}

// True when any identifier of `group` also appears in `identifiers`.
bool sharesIdentifier(const DeviceSupport& group, const std::vector<std::string>& identifiers) {
    return std::any_of(group.identifiers.begin(), group.identifiers.end(), [&](const std::string& id) {
        return std::find(identifiers.begin(), identifiers.end(), id) != identifiers.end();
    });
}

// Remote groups come first and keep their chips, identifiers and default. A remote group sharing
// an identifier with a fallback group gets the first such fallback group's supported models
// appended after its own, without repeats, and fallback groups sharing no identifier with any
// remote group are appended unchanged. Example: remote {iPhone15, supported [A]} with fallback
// {iPhone15, iPhone16, supported [A, B]} gives one group supporting [A, B].
std::vector<DeviceSupport> merge(const std::vector<DeviceSupport>& remote, const std::vector<DeviceSupport>& fallback) {
    std::vector<std::string> remoteIds;
    // Identifiers of all remote groups, flattened, used at the end to find the fallback groups no
    // remote group covers.
    for (const auto& g : remote) remoteIds.insert(remoteIds.end(), g.identifiers.begin(), g.identifiers.end());
    std::vector<DeviceSupport> out;
    for (const auto& g : remote) {
        auto match = std::find_if(fallback.begin(), fallback.end(),
                                  [&](const DeviceSupport& f) { return sharesIdentifier(f, g.identifiers); });
        if (match == fallback.end()) {
            out.push_back(g);
            continue;
        }
        DeviceSupport merged = g;
        std::vector<std::string> supported = g.models.supported;
        supported.insert(supported.end(), match->models.supported.begin(), match->models.supported.end());
        merged.models.supported = withoutRepeats(supported);
        // Cleared here, though derive() recomputes every disabled list afterwards anyway.
        merged.models.disabled.clear();
        out.push_back(std::move(merged));
    }
    for (const auto& f : fallback)
        if (!sharesIdentifier(f, remoteIds)) out.push_back(f);
    return out;
}

using logtext::listNotation;

// Builds a fallback group with an empty disabled list for derive() to fill.
DeviceSupport group(std::string chips, std::vector<std::string> ids, std::string def, std::vector<std::string> sup) {
    return DeviceSupport{std::move(chips), std::move(ids), ModelSupport{std::move(def), std::move(sup), {}}};
}

}  // namespace

// Skips the merge, so building the fallback table never calls fallbackTable() through the public
// constructor while that static is still being initialised.
ModelSupportConfig::ModelSupportConfig(Direct, std::string name, std::string version, std::vector<DeviceSupport> groups)
    : repoName(std::move(name)), repoVersion(std::move(version)), deviceSupports(std::move(groups)) {
    derive();
}

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version, std::vector<DeviceSupport> groups,
                                       bool includeFallback)
    : repoName(std::move(name)), repoVersion(std::move(version)) {
    // Binds to the copy returned by value; the const reference keeps that temporary alive for the
    // rest of the constructor.
    const auto& fallback = Constants::fallbackModelSupportConfig();
    // A substring test on the fallback's name: repoName "tessaro-coreml" is contained in
    // "tessaro-coreml-fallback" and so merges, while "other-repo" keeps its groups exactly as
    // given.
    if (includeFallback && fallback.repoName.find(repoName) != std::string::npos)
        deviceSupports = merge(groups, fallback.deviceSupports);
    else
        deviceSupports = std::move(groups);
    derive();
}

void ModelSupportConfig::derive() {
    // knownModels is the union of every group's supported list, in first-seen order.
    std::vector<std::string> all;
    for (const auto& g : deviceSupports) all.insert(all.end(), g.models.supported.begin(), g.models.supported.end());
    knownModels = withoutRepeats(all);
    // The default group has no chips or identifiers, defaults to the base model and supports every
    // known model, so an unmatched device is offered all of them.
    defaultSupport = DeviceSupport{std::nullopt, {}, ModelSupport{"openai_whisper-base", knownModels, {}}};
    // Each group's disabled list becomes the known models missing from its supported list, in
    // knownModels order; earlier contents are discarded.
    for (auto& g : deviceSupports) {
        g.models.disabled.clear();
        for (const auto& m : knownModels)
            if (std::find(g.models.supported.begin(), g.models.supported.end(), m) == g.models.supported.end())
                g.models.disabled.push_back(m);
    }
}

ModelSupport ModelSupportConfig::modelSupport(const std::string& device) const {
    const DeviceSupport* best = nullptr;
    std::size_t bestLength = 0;
    // rfind at position 0 only tests whether `id` is a prefix of `device`, and only a strictly
    // longer match replaces `best`, so the first of equally long matches wins. With the fallback
    // table, "iPad13,16" matches A14's "iPad13,1" (8 chars) and M1's "iPad13,16" (9 chars), so M1
    // is chosen; "iPad15,7" picks the A16 group over M2's "iPad15".
    for (const auto& g : deviceSupports)
        for (const auto& id : g.identifiers)
            if (device.rfind(id, 0) == 0 && (best == nullptr || id.size() > bestLength)) {
                best = &g;
                bestLength = id.size();
            }
    if (best) {
        keelward::Logging::debug("Matched " + device + " to devices: " + listNotation(best->identifiers));
        // Returns a copy of the group's models, disabled list included.
        return best->models;
    }
    keelward::Logging::info("No device support found for " + device + ", using default");
    return defaultSupport.models;
}

nlohmann::json ModelSupportConfig::toJson() const {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& g : deviceSupports) {
        nlohmann::json o = nlohmann::json::object();
        // Chips are written only when present and disabled is never written, matching what
        // fromJson reads back.
        if (g.chips) o["chips"] = *g.chips;
        o["identifiers"] = g.identifiers;
        // A braced list of key/value pairs, which nlohmann turns into an object rather than an
        // array.
        o["models"] = {{"default", g.models.defaultModel}, {"supported", g.models.supported}};
        groups.push_back(o);
    }
    return nlohmann::json{{"name", repoName}, {"version", repoVersion}, {"device_support", groups}};
}

ModelSupportConfig ModelSupportConfig::fromJson(const nlohmann::json& j) {
    using namespace json_coding;
    requireObject(j, "ModelSupportConfig");
    auto name = readString(requireMember(j, "name"), "name");
    auto version = readString(requireMember(j, "version"), "version");
    const auto& list = requireMember(j, "device_support");
    // A missing member or wrong type throws JsonDecodingError naming the key; no partially filled
    // config is returned.
    if (!list.is_array())
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "device_support", "expected an array");
    std::vector<DeviceSupport> groups;
    // Reads a JSON array whose elements each go through readString, throwing typeMismatch under
    // `key` when the value is not an array.
    auto strings = [](const nlohmann::json& v, const std::string& key) {
        if (!v.is_array()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, key, "expected an array");
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(readString(e, key));
        return out;
    };
    for (const auto& g : list) {
        DeviceSupport d;
        if (auto* c = optionalMember(g, "chips")) d.chips = readString(*c, "chips");
        d.identifiers = strings(requireMember(g, "identifiers"), "identifiers");
        const auto& models = requireMember(g, "models");
        d.models.defaultModel = readString(requireMember(models, "default"), "default");
        d.models.supported = strings(requireMember(models, "supported"), "supported");
        groups.push_back(std::move(d));
    }
    // Always goes through the merging constructor, so a file whose name is contained in the
    // fallback's name gains the built-in groups.
    return ModelSupportConfig(std::move(name), std::move(version), std::move(groups), true);
}

const ModelSupportConfig& fallbackTable() {
    // Built on the first call only; C++ initialises a function-local static exactly once, even
    // with concurrent callers.
    static const ModelSupportConfig table = [] {
        // The supported list shared by the A16 and A15 groups.
        std::vector<std::string> fourteen = {"openai_whisper-tiny",
                                             "openai_whisper-tiny.en",
                                             "openai_whisper-base",
                                             "openai_whisper-base.en",
                                             "openai_whisper-small",
                                             "openai_whisper-small.en",
                                             "openai_whisper-large-v2_949MB",
                                             "openai_whisper-large-v2_turbo_955MB",
                                             "openai_whisper-large-v3_947MB",
                                             "openai_whisper-large-v3_turbo_954MB",
                                             "distil-whisper_distil-large-v3_594MB",
                                             "distil-whisper_distil-large-v3_turbo_600MB",
                                             "openai_whisper-large-v3-v20240930_626MB",
                                             "openai_whisper-large-v3-v20240930_turbo_632MB"};
        std::vector<DeviceSupport> groups = {
            group("A12, A13, S9, S10", {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
                  "openai_whisper-tiny",
                  {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny", "openai_whisper-tiny.en"}),
            group("A16, A17 Pro, A18",
                  {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
                  "openai_whisper-base", fourteen),
            group("M1",
                  {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
                   "MacBookAir10,1", "Macmini9,1", "iMac21,1", "iMac21,2", "Mac13", "iPad13,4", "iPad13,5",
                   "iPad13,6", "iPad13,7", "iPad13,8", "iPad13,9", "iPad13,10", "iPad13,11", "iPad13,16",
                   "iPad13,17"},
                  "openai_whisper-large-v3-v20240930_626MB",
                  {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
                   "openai_whisper-small", "openai_whisper-small.en", "openai_whisper-large-v2",
                   "openai_whisper-large-v2_949MB", "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
                   "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
                   "openai_whisper-large-v3-v20240930_626MB"}),
            group("M2, M3, M4",
                  {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9",
                   "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
                  "openai_whisper-large-v3-v20240930",
                  {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
                   "openai_whisper-small", "openai_whisper-small.en", "openai_whisper-large-v2",
                   "openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo",
                   "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
                   "openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo_954MB",
                   "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
                   "distil-whisper_distil-large-v3_turbo", "distil-whisper_distil-large-v3_turbo_600MB",
                   "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo",
                   "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB"}),
            group("A14", {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"}, "openai_whisper-base",
                  {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
                   "openai_whisper-small", "openai_whisper-small.en"}),
            group("A15", {"iPhone14", "iPad14,1", "iPad14,2"}, "openai_whisper-base", fourteen),
        };
        // The Direct constructor means no merge: the table is exactly these six groups plus the
        // derived fields.
        return ModelSupportConfig(ModelSupportConfig::Direct{}, "tessaro-coreml-fallback", "0.4", std::move(groups));
    }();
    return table;
}

namespace Constants {

const std::string defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
const std::string defaultAppendPunctuations =
    "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";

std::string defaultRemoteEndpoint() {
    // An unset or empty HF_ENDPOINT falls back to the hub's default endpoint.
    const char* env = std::getenv("HF_ENDPOINT");
    if (env && *env) return env;
    return std::string(keelward::defaultHubEndpoint);
}

const std::map<std::string, std::string>& languages() {
    // Several names alias one code, e.g. "burmese" and "myanmar" both give "my" and "castilian"
    // gives "es" like "spanish", so the values repeat.
    static const std::map<std::string, std::string> table = {
        {"english", "en"}, {"chinese", "zh"}, {"german", "de"}, {"spanish", "es"}, {"russian", "ru"},
        {"korean", "ko"}, {"french", "fr"}, {"japanese", "ja"}, {"portuguese", "pt"}, {"turkish", "tr"},
        {"polish", "pl"}, {"catalan", "ca"}, {"dutch", "nl"}, {"arabic", "ar"}, {"swedish", "sv"},
        {"italian", "it"}, {"indonesian", "id"}, {"hindi", "hi"}, {"finnish", "fi"}, {"vietnamese", "vi"},
        {"hebrew", "he"}, {"ukrainian", "uk"}, {"greek", "el"}, {"malay", "ms"}, {"czech", "cs"},
        {"romanian", "ro"}, {"danish", "da"}, {"hungarian", "hu"}, {"tamil", "ta"}, {"norwegian", "no"},
        {"thai", "th"}, {"urdu", "ur"}, {"croatian", "hr"}, {"bulgarian", "bg"}, {"lithuanian", "lt"},
        {"latin", "la"}, {"maori", "mi"}, {"malayalam", "ml"}, {"welsh", "cy"}, {"slovak", "sk"},
        {"telugu", "te"}, {"persian", "fa"}, {"latvian", "lv"}, {"bengali", "bn"}, {"serbian", "sr"},
        {"azerbaijani", "az"}, {"slovenian", "sl"}, {"kannada", "kn"}, {"estonian", "et"}, {"macedonian", "mk"},
        {"breton", "br"}, {"basque", "eu"}, {"icelandic", "is"}, {"armenian", "hy"}, {"nepali", "ne"},
        {"mongolian", "mn"}, {"bosnian", "bs"}, {"kazakh", "kk"}, {"albanian", "sq"}, {"swahili", "sw"},
        {"galician", "gl"}, {"marathi", "mr"}, {"punjabi", "pa"}, {"sinhala", "si"}, {"khmer", "km"},
        {"shona", "sn"}, {"yoruba", "yo"}, {"somali", "so"}, {"afrikaans", "af"}, {"occitan", "oc"},
        {"georgian", "ka"}, {"belarusian", "be"}, {"tajik", "tg"}, {"sindhi", "sd"}, {"gujarati", "gu"},
        {"amharic", "am"}, {"yiddish", "yi"}, {"lao", "lo"}, {"uzbek", "uz"}, {"faroese", "fo"},
        {"haitian creole", "ht"}, {"pashto", "ps"}, {"turkmen", "tk"}, {"nynorsk", "nn"}, {"maltese", "mt"},
        {"sanskrit", "sa"}, {"luxembourgish", "lb"}, {"myanmar", "my"}, {"tibetan", "bo"}, {"tagalog", "tl"},
        {"malagasy", "mg"}, {"assamese", "as"}, {"tatar", "tt"}, {"hawaiian", "haw"}, {"lingala", "ln"},
        {"hausa", "ha"}, {"bashkir", "ba"}, {"javanese", "jw"}, {"sundanese", "su"}, {"cantonese", "yue"},
        {"burmese", "my"}, {"valencian", "ca"}, {"flemish", "nl"}, {"haitian", "ht"}, {"letzeburgesch", "lb"},
        {"pushto", "ps"}, {"panjabi", "pa"}, {"moldavian", "ro"}, {"moldovan", "ro"}, {"sinhalese", "si"},
        {"castilian", "es"}, {"mandarin", "zh"}};
    return table;
}

const std::set<std::string>& languageCodes() {
    // Collects the map's values; the set drops the repeats that aliases produce.
    static const std::set<std::string> codes = [] {
        std::set<std::string> s;
        for (const auto& [name, code] : languages()) s.insert(code);
        return s;
    }();
    return codes;
}

// Returns by value, so a caller can change its copy without touching the shared table.
ModelSupportConfig fallbackModelSupportConfig() { return fallbackTable(); }

// A reference into the static table, valid for the rest of the program.
const std::vector<std::string>& knownModels() { return fallbackTable().knownModels; }

}  // namespace Constants

namespace WhisperModelUtilities {

ModelSupport modelSupport(const std::string& device, const std::optional<ModelSupportConfig>& config) {
    // A given config replaces the fallback table entirely; no merging happens here.
    if (config) return config->modelSupport(device);
    return fallbackTable().modelSupport(device);
}

ModelVariant detectVariant(std::int64_t logitsDim, std::int64_t encoderDim) {
    std::optional<std::int64_t> k;
    // k counts 128-wide steps above an encoder width of 384; widths below 384 or off the step
    // leave k empty, and an empty k compares unequal to every number below. Example: 384 gives 0,
    // 768 gives 3, 1024 gives 5 and 1280 gives 7, while 512 gives 1 and falls to the base default.
    if (encoderDim >= 384 && (encoderDim - 384) % 128 == 0) k = (encoderDim - 384) / 128;
    // 51864 selects the English-only family; any k without an English-only match, 7 included,
    // yields baseEn.
    if (logitsDim == 51864) {
        if (k == 0) return ModelVariant::tinyEn;
        if (k == 3) return ModelVariant::smallEn;
        if (k == 5) return ModelVariant::mediumEn;
        return ModelVariant::baseEn;
    }
    if (logitsDim == 51865) {
        if (k == 0) return ModelVariant::tiny;
        if (k == 3) return ModelVariant::small;
        if (k == 5) return ModelVariant::medium;
        if (k == 7) return ModelVariant::largev2;
        return ModelVariant::base;
    }
    // 51866 means large-v3 whatever the encoder width.
    if (logitsDim == 51866) return ModelVariant::largev3;
    // Any other vocabulary size still returns a variant, base, after logging an error.
    keelward::Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                             ", defaulting to base variant");
    return ModelVariant::base;
}

std::string tokenizerNameForVariant(ModelVariant variant) {
    // Example: largev2 gives "openai/whisper-large-v2".
    return "openai/whisper-" + std::string(description(variant));
}

std::vector<std::string> formatModelFiles(const std::vector<std::string>& files) {
    std::vector<std::string> patterns;
    for (auto v : allModelVariants()) {
        std::string d(description(v));
        // Non-large names get a trailing slash, so they must end the folder name:
        // "openai_whisper-small/" matches "small/" but "openai_whisper-small_216MB/" does not.
        // Large names match anywhere, so suffixed folders like "openai_whisper-large-v3_947MB"
        // pass through "large".
        patterns.push_back(d.find("large") == std::string::npos ? d + "/" : d);
    }
    std::vector<std::string> kept;
    for (const auto& f : files) {
        // The top-level folder plus "/"; a path without '/' uses the whole string, since find
        // returns npos and substr then takes everything.
        std::string head = f.substr(0, f.find('/')) + "/";
        bool any = std::any_of(patterns.begin(), patterns.end(),
                               [&](const std::string& p) { return head.find(p) != std::string::npos; });
        if (any && std::find(kept.begin(), kept.end(), head) == kept.end()) kept.push_back(head);
    }
    // Removes the "/" added above, leaving bare folder names.
    for (auto& k : kept) k.pop_back();
    // The index of the first variant, in allModelVariants order, whose name occurs in the folder.
    // Because "tiny" precedes "tiny.en", "openai_whisper-tiny.en" ranks with tiny, and every large
    // folder ranks with "large". All.size() is returned when nothing matches.
    auto groupOf = [](const std::string& s) {
        const auto& all = allModelVariants();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (s.find(description(all[i])) != std::string::npos) return i;
        return all.size();
    };
    // Folders sort by that rank, then alphabetically within a rank.
    std::stable_sort(kept.begin(), kept.end(), [&](const std::string& a, const std::string& b) {
        auto ga = groupOf(a), gb = groupOf(b);
        if (ga != gb) return ga < gb;
        return a < b;
    });
    return kept;
}

}  // namespace WhisperModelUtilities

}  // namespace tessaro
