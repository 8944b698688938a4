/*
 * Works out which outputs of a PocketTTS model description carry which tensor by matching exact
 * array shapes, then orders them by numbers parsed from their names. For the layer models,
 * discover sorts outputs into cache, position, transformer and end-of-speech slots and checks the
 * counts against the expected layer count. A failed check throws a DiscoveryError whose kind says
 * which check failed. aneKeys instead builds fixed names for the ANE variants. For the Mimi
 * decoder, discover picks the audio output, then pairs each known state input with an output of
 * the same name or else the lowest-numbered unused output of its shape. trailingNumber and
 * cacheLayerIndex supply the sort keys, both built on a strict decimal parser.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsKeys.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsTypes.h"

#include <algorithm>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sonorin {

namespace {

using Shape = std::vector<std::int64_t>;

// Renders a shape for error messages: {1, 1, 1920} becomes "[1, 1, 1920]" and an empty shape
// becomes "[]".
std::string shapeText(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// Only multi-array features carry a shape; every other feature kind yields null, and the discovery
// loops skip it.
const Shape* arrayShape(const platform::ml::FeatureDescription& feature) {
    return feature.multiArrayConstraint ? &feature.multiArrayConstraint->shape : nullptr;
}

// Stable sort by key (absent last), then by text.
template <class KeyFn>
void sortNames(std::vector<std::string>& names, KeyFn key) {
    // Absent keys compare as kInt64Max, so a name whose key really is kInt64Max ties with keyless
    // names and falls back to text order. Numeric keys put "x2" before "x10", which plain text
    // order would reverse.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::int64_t ka = key(a).value_or(kInt64Max);
        const std::int64_t kb = key(b).value_or(kInt64Max);
        if (ka != kb) return ka < kb;
        return a < b;
    });
}

// Parses plain ASCII decimal text, with a leading '+' or '-' allowed only when allowSign is set.
// Empty text, a lone sign or any other character gives none. Leading zeros are accepted, so "007"
// is 7.
std::optional<std::int64_t> parseDecimal(std::string_view text, bool allowSign) {
    bool negative = false;
    if (allowSign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The magnitude may reach 2^63, one past kInt64Max, because that is the size of the most
        // negative int64; the check runs after each digit.
        if (value > static_cast<std::uint64_t>(kInt64Max) + 1) return std::nullopt;
    }
    if (negative) {
        // 2^63 cannot be negated as an int64, so that magnitude with a minus sign maps straight to
        // the minimum.
        if (value == static_cast<std::uint64_t>(kInt64Max) + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(value);
    }
    // The same magnitude without a minus sign does not fit in an int64 and is rejected.
    if (value > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Each factory pairs its Kind with a message naming the model, so callers can branch on kind() and
// still log what().
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                   int expectedLayers,
                                                                                   int actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " +
                                     std::to_string(actualCaches)};
}
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                      int cacheCount,
                                                                                      int positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                        std::to_string(cacheCount) + " cache outputs but " +
                                        std::to_string(positionCount) + " position outputs"};
}
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    const std::string& modelName, bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                            (hasTransformer ? "true" : "false") + ", eos=" +
                                            (hasEos ? "true" : "false") + ")"};
}

// Walks backward from the end one UTF-8 code point at a time, extending the run while the code
// point is in any Unicode number category. A malformed sequence (U8_PREV yields a negative value)
// ends the run. Only that run is then parsed, without a sign.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    auto end = static_cast<std::int32_t>(name.size());
    std::int32_t start = end;
    while (start > 0) {
        std::int32_t i = start;
        UChar32 c;
        U8_PREV(name.data(), 0, i, c);
        // The run accepts every numeric category but parseDecimal takes only ASCII digits, so a
        // name ending in a superscript two gives none rather than a shorter number. Example:
        // "new_position12" starts the run at '1' and returns 12, while "abc" returns none.
        if (c < 0 || (U_GET_GC_MASK(c) & U_GC_N_MASK) == 0) break;
        start = i;
    }
    // No numeric character at the end, so the name has no key.
    if (start == end) return std::nullopt;
    return parseDecimal(name.substr(static_cast<std::size_t>(start)), false);
}

// The number must sit between the prefix and the next underscore and may carry a sign. Without a
// following underscore, or with nothing before it, the name gets none.
std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const auto rest = name.substr(prefix.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    const auto n = parseDecimal(rest.substr(0, underscore), true);
    // The minimum is refused because *n - 1 would overflow.
    if (!n || *n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    // Integer division truncating toward zero pairs consecutive numbers: 1 and 2 both give 0, 3
    // and 4 give 1, and 0 also gives 0.
    return (*n - 1) / 2;
}

// Forwards the loaded model's description.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::Model& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
    return discover(model.description(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::ModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    // Classification relies on exact shapes alone: every output with the cache shape counts as a
    // cache and every [1] output as a position, whatever its name.
    static const Shape cacheShape{2, 1, 512, 16, 64}, positionShape{1}, transformerShape{1, 1, 1024},
        eosShape{1, 1, 1};
    PocketTtsLayerKeys keys;
    for (const auto& output : description.outputs) {
        const Shape* shape = arrayShape(output);
        if (!shape) continue;
        // If several outputs have the transformer or end-of-speech shape, the last one seen is
        // kept; outputs of any other shape are ignored.
        if (*shape == cacheShape) keys.cacheKeys.push_back(output.name);
        else if (*shape == positionShape) keys.positionKeys.push_back(output.name);
        else if (*shape == transformerShape) keys.transformerOut = output.name;
        else if (*shape == eosShape) keys.eosLogit = output.name;
    }
    // Caches are ordered by the layer encoded in their names and positions by trailing number;
    // names without a key go last, in text order.
    sortNames(keys.cacheKeys, cacheLayerIndex);
    sortNames(keys.positionKeys, trailingNumber);
    // The cache count is checked first, so the position check only runs once caches equal
    // expectedLayers, which is why expectedLayers is passed as its cache count.
    if (static_cast<int>(keys.cacheKeys.size()) != expectedLayers)
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, static_cast<int>(keys.cacheKeys.size()));
    if (static_cast<int>(keys.positionKeys.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, static_cast<int>(keys.positionKeys.size()));
    // The flow model must expose both single outputs. For the cond model any that were found are
    // dropped, so cond keys never carry them. vCacheKeys stays empty on this path.
    if (kind == ModelKind::flowlm) {
        if (!keys.transformerOut || !keys.eosLogit)
            throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(),
                                                       keys.eosLogit.has_value());
    } else {
        keys.transformerOut.reset();
        keys.eosLogit.reset();
    }
    return keys;
}

// Builds fixed names instead of discovering them: layer i gets "new_k_cache<i>", "new_v_cache<i>"
// and "new_position<i>", with no separator before the number. vCacheKeys is engaged even when
// layers is zero or less, which leaves every list empty.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    keys.vCacheKeys.emplace();
    for (int i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    if (kind == ModelKind::flowlm) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

// The message shows the shape that no output matched, formatted by shapeText.
PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name,
                                                                                       const Shape& shape) {
    return {Kind::unmatchedStateInput,
            "PocketTTS Mimi decoder: no output of shape " + shapeText(shape) + " for state input '" + name + "'"};
}
PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order of this list sets both the order of stateMapping and which input takes which output
// when several inputs share a shape.
const std::vector<std::string>& PocketTtsMimiKeys::stateInputNames() {
    static const std::vector<std::string> names = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",     "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev", "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev", "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev", "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::Model& model) {
    return discover(model.description());
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::ModelDescription& description) {
    static const Shape audioShape{1, 1, 1920};
    PocketTtsMimiKeys keys;
    bool foundAudio = false;
    // The first output with the audio shape wins, and the loop stops there.
    for (const auto& output : description.outputs) {
        const Shape* shape = arrayShape(output);
        if (shape && *shape == audioShape) {
            keys.audioOutput = output.name;
            foundAudio = true;
            break;
        }
    }
    if (!foundAudio) throw DiscoveryError::missingAudioOutput();
    // Every array input except "latent" is recorded, including inputs missing from
    // stateInputNames; those keep a shape but get no mapping.
    for (const auto& input : description.inputs) {
        if (input.name == "latent") continue;
        if (const Shape* shape = arrayShape(input)) keys.stateShapes[input.name] = *shape;
    }
    std::map<std::string, std::string> sameName;
    std::map<Shape, std::vector<std::string>> groups;
    // Outputs named like a state input are paired by name; the rest are pooled by exact shape for
    // positional matching.
    for (const auto& output : description.outputs) {
        if (output.name == keys.audioOutput) continue;
        if (keys.stateShapes.count(output.name)) {
            sameName[output.name] = output.name;
        } else if (const Shape* shape = arrayShape(output)) {
            groups[*shape].push_back(output.name);
        }
    }
    // Each pool is ordered by trailing number so that lower-numbered outputs are handed out first.
    for (auto& [shape, names] : groups) sortNames(names, PocketTtsLayerKeys::trailingNumber);
    // Listed names that the model has no input for are skipped without error.
    for (const auto& name : stateInputNames()) {
        const auto input = keys.stateShapes.find(name);
        if (input == keys.stateShapes.end()) continue;
        if (sameName.count(name)) {
            keys.stateMapping.emplace_back(name, name);
            continue;
        }
        // Takes the first unused output of the same shape and removes it from the pool, so two
        // inputs of one shape never share an output. Example: if attn0_cache and attn1_cache had
        // one shape and the outputs were "out_7" and "out_3", attn0_cache would get out_3 and
        // attn1_cache out_7.
        auto group = groups.find(input->second);
        if (group == groups.end() || group->second.empty())
            throw DiscoveryError::unmatchedStateInput(name, input->second);
        keys.stateMapping.emplace_back(name, group->second.front());
        group->second.erase(group->second.begin());
    }
    return keys;
}

}  // namespace sonorin
