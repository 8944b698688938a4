/*
 * Tests how PocketTTS finds layer keys in a model description. It covers cache and position
 * outputs of flow and conditioning models sorted by layer, the fixed names of the ane layout, and
 * the pairing of Mimi decoder state inputs with outputs. flowDescription lists outputs shuffled
 * and adds a decoy, so only correct sorting and shape checks give the expected order. errorOf
 * turns a thrown discovery error into its message so cases can compare text.
 */
#include <gtest/gtest.h>

#include "Platform/ML/ModelDescription.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsKeys.h"

using namespace sonorin;
using platform::ml::ModelDescription;
using platform::ml::multiArrayFeature;
using Kind = PocketTtsLayerKeys::ModelKind;

namespace {

// Six caches "new_cache_<odd>_<suffix>" and six positions, listed shuffled.
ModelDescription flowDescription(int caches = 6, int positions = 6, bool eos = true) {
    ModelDescription d;
    // Cache names carry layer 2k+1 but trailing digits 9 − k, which fall as the layer rises, so
    // sorting by trailing digits alone would reverse the caches. For example, k = 3 gives
    // new_cache_7_x6.
    const int order[] = {3, 0, 5, 1, 4, 2};
    for (int k : order) {
        if (k < caches) d.outputs.push_back(multiArrayFeature("new_cache_" + std::to_string(2 * k + 1) + "_x" + std::to_string(9 - k), {2, 1, 512, 16, 64}));
        if (k < positions) d.outputs.push_back(multiArrayFeature("pos_" + std::to_string(k), {1}));
    }
    // Cache-like but 256 rows instead of 512, so discovery must not count it among the six caches.
    d.outputs.push_back(multiArrayFeature("short_cache", {2, 1, 256, 16, 64}));
    d.outputs.push_back(multiArrayFeature("hidden", {1, 1, 1024}));
    if (eos) d.outputs.push_back(multiArrayFeature("logit", {1, 1, 1}));
    return d;
}

// Returns what() of an E, or "no error" when f returns. Other exception types escape and fail the
// test.
template <class E, class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(PocketTtsLayerKeys, DiscoveryOrdersByLayerNumberAndTrailingDigits) {
    // The last argument only names the model in error messages, as the messages in DiscoveryCases
    // show.
    const auto keys = PocketTtsLayerKeys::discover(flowDescription(), Kind::flowlm, 6, "flowlm_step");
    ASSERT_EQ(keys.cacheKeys.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(keys.cacheKeys[static_cast<std::size_t>(i)], "new_cache_" + std::to_string(2 * i + 1) + "_x" + std::to_string(9 - i));
        EXPECT_EQ(keys.positionKeys[static_cast<std::size_t>(i)], "pos_" + std::to_string(i));
    }
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "logit");
    EXPECT_FALSE(keys.vCacheKeys);
    // A cond model reports neither transformerOut nor eosLogit, even though "hidden" is still
    // listed.
    const auto cond = PocketTtsLayerKeys::discover(flowDescription(6, 6, false), Kind::cond, 6, "cond_prefill");
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
}

TEST(PocketTtsLayerKeys, DiscoveryCases) {
    const struct {
        int caches, positions;
        bool eos;
        Kind kind;
        const char* error;
    } cases[] = {
        {5, 6, true, Kind::flowlm, "PocketTTS layer-key discovery on m: expected 6 cache outputs, found 5"},
        {6, 5, true, Kind::flowlm, "PocketTTS layer-key discovery on m: 6 cache outputs but 5 position outputs"},
        {6, 6, false, Kind::flowlm, "PocketTTS m missing flowlm outputs (transformer=true, eos=false)"},
        {6, 6, false, Kind::cond, "no error"},
    };
    // A missing eos output is an error only for flowlm; cond discovery with the same outputs
    // throws nothing.
    for (const auto& c : cases)
        EXPECT_EQ(errorOf<PocketTtsLayerKeys::DiscoveryError>(
                      [&] { PocketTtsLayerKeys::discover(flowDescription(c.caches, c.positions, c.eos), c.kind, 6, "m"); }),
                  c.error);
}

// trailingNumber reads the digits that end a name. It gives nothing when there are none, when they
// overflow int64 (twenty nines), or when they are not ASCII digits. cacheLayerIndex needs
// "new_cache_<n>_" followed by more text and maps n to (n − 1)/2, so 1 and 2 give 0 and 3 gives 1.
// A negative n gives nothing.
TEST(PocketTtsLayerKeys, SortKeys) {
    const struct {
        const char* name;
        std::optional<std::int64_t> trailing, layer;
    } cases[] = {
        {"pos_2", 2, std::nullopt},
        {"pos_10", 10, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"new_cache_1_a", std::nullopt, 0},
        {"new_cache_2_a", std::nullopt, 0},
        {"new_cache_3_b7", 7, 1},
        {"new_cache_7", 7, std::nullopt},
        {"new_cache_-9223372036854775808_x", std::nullopt, std::nullopt},
        {"x99999999999999999999", std::nullopt, std::nullopt},
        {"x\u0663", std::nullopt, std::nullopt},  // an Arabic-Indic three
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(c.name), c.trailing) << c.name;
        EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(c.name), c.layer) << c.name;
    }
    ModelDescription d;
    // The [1]-shaped outputs become position keys. Names ending in digits come first by numeric
    // value, so p2 precedes p10, and the rest follow by name.
    for (const char* n : {"zeta", "p10", "alpha", "p2"}) d.outputs.push_back(multiArrayFeature(n, {1}));
    d.outputs.push_back(multiArrayFeature("new_cache_1_k", {2, 1, 512, 16, 64}));
    d.outputs.push_back(multiArrayFeature("new_cache_3_k", {2, 1, 512, 16, 64}));
    d.outputs.push_back(multiArrayFeature("new_cache_5_k", {2, 1, 512, 16, 64}));
    d.outputs.push_back(multiArrayFeature("new_cache_7_k", {2, 1, 512, 16, 64}));
    // Four caches are expected, matching new_cache_1 to new_cache_7 as layers 0 to 3.
    const auto keys = PocketTtsLayerKeys::discover(d, Kind::cond, 4, "c");
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"p2", "p10", "alpha", "zeta"}));
}

TEST(PocketTtsLayerKeys, AneNamesAreFixed) {
    // In the ane layout the names depend only on the layer count, with separate key and value
    // caches. Zero layers give empty lists.
    const auto keys = PocketTtsLayerKeys::aneKeys(2, Kind::flowlm);
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
    const auto cond = PocketTtsLayerKeys::aneKeys(0, Kind::cond);
    EXPECT_TRUE(cond.cacheKeys.empty());
    EXPECT_FALSE(cond.transformerOut);
}

TEST(PocketTtsMimiKeys, PairsStatesBySameNameThenByShapeAndTrailingNumber) {
    ModelDescription d;
    d.inputs.push_back(multiArrayFeature("latent", {1, 32}));
    d.inputs.push_back(multiArrayFeature("conv0_first", {1, 4}));
    d.inputs.push_back(multiArrayFeature("attn0_cache", {1, 8}));
    d.inputs.push_back(multiArrayFeature("conv0_prev", {1, 4}));
    d.inputs.push_back(multiArrayFeature("not_a_state", {1, 3}));
    d.outputs.push_back(multiArrayFeature("out_2", {1, 8}));
    d.outputs.push_back(multiArrayFeature("out_7", {1, 4}));
    d.outputs.push_back(multiArrayFeature("pcm", {1, 1, 1920}));
    d.outputs.push_back(multiArrayFeature("attn0_cache", {1, 8}));
    d.outputs.push_back(multiArrayFeature("out_3", {1, 4}));
    const auto keys = PocketTtsMimiKeys::discover(d);
    EXPECT_EQ(keys.audioOutput, "pcm");
    // attn0_cache pairs with the output of the same name, which leaves the other [1, 8] output,
    // out_2, unused. The two [1, 4] states take the [1, 4] outputs, with conv0_prev paired to
    // out_3. The mapping is expected in exactly this order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"attn0_cache", "attn0_cache"}, {"conv0_prev", "out_3"}, {"conv0_first", "out_7"}};
    EXPECT_EQ(keys.stateMapping, expected);
    // stateShapes records four inputs and leaves out latent. pcm is the audio output because it is
    // the [1, 1, 1920] one.
    EXPECT_EQ(keys.stateShapes.size(), 4u);
    EXPECT_FALSE(keys.stateShapes.count("latent"));

    // A third [1, 4] state finds both [1, 4] outputs already taken, so discovery fails and names
    // it.
    d.inputs.push_back(multiArrayFeature("conv_final_prev", {1, 4}));
    EXPECT_EQ(errorOf<PocketTtsMimiKeys::DiscoveryError>([&] { PocketTtsMimiKeys::discover(d); }),
              "PocketTTS Mimi decoder: no output of shape [1, 4] for state input 'conv_final_prev'");
    // An output of [1, 1920] does not count; the audio output must be [1, 1, 1920].
    ModelDescription silent;
    silent.outputs.push_back(multiArrayFeature("pcm", {1, 1920}));
    EXPECT_EQ(errorOf<PocketTtsMimiKeys::DiscoveryError>([&] { PocketTtsMimiKeys::discover(silent); }),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}
