// A window decoded through a hand-written compiled ML Program "TextDecoder" run by the
// model runtime: the next token comes from a small table looked up by the fed id (one-hot
// logits over Whisper's English vocabulary), the cache update carries the position.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ML/Model.h"
#include "Tessaro/Inference/TextDecoder.h"
#include "tests/Support/TempHome.h"
#include "tests/Tessaro/DecoderRig.h"

using namespace tessaro;
using namespace tessarotest;
namespace fs = std::filesystem;

namespace {

// English-only ids: end of text 50256, start 50257, timestamps from 50363. The fed id
// modulo 7 picks the next id: 0:EOT 1:<|1.00|> 2:EOT 3:" world" 4:" Hello" 5:" Hello" 6:EOT,
// so <|0.00|> -> " Hello" -> " world" -> <|1.00|> -> end of text.
const char* kDecoderProgram = R"(program(1.3)
{
    func main<ios18>(tensor<int32, [1]> input_ids, tensor<int32, [1]> cache_length, tensor<fp16, [1, 8, 1, 224]> key_cache, tensor<fp16, [1, 8, 1, 224]> value_cache, tensor<int32, [1, 224]> kv_cache_update_mask, tensor<fp16, [1, 384, 1, 16]> encoder_output_embeds, tensor<fp16, [1, 224]> decoder_key_padding_mask) {
            tensor<int32, [1]> slot = mod(x = input_ids, y = int32(7))[name = string("slot")];
            tensor<int32, [1]> next = gather(x = tensor<int32, [7]>([50256, 50413, 50256, 1002, 2425, 2425, 50256]), indices = slot, axis = int32(0))[name = string("next")];
            tensor<fp32, [1, 51864]> hot = one_hot(indices = next, one_hot_vector_size = int32(51864), axis = int32(-1), on_value = fp32(0x1.4p+2), off_value = fp32(-0x1.4p+3))[name = string("hot")];
            tensor<fp32, [1, 1, 51864]> scores = reshape(x = hot, shape = tensor<int32, [3]>([1, 1, 51864]))[name = string("scores")];
            tensor<fp16, [1, 1, 51864]> logits = cast(x = scores, dtype = string("fp16"))[name = string("logits")];
            tensor<fp32, [1]> position = cast(x = cache_length, dtype = string("fp32"))[name = string("position")];
            tensor<fp32, [1, 8, 1, 1]> column = add(x = tensor<fp32, [1, 8, 1, 1]>([1, 1, 1, 1, 1, 1, 1, 1]), y = position)[name = string("column")];
            tensor<fp16, [1, 8, 1, 1]> key_cache_updates = cast(x = column, dtype = string("fp16"))[name = string("key_cache_updates")];
            tensor<fp32, [1, 8, 1, 1]> negated = mul(x = column, y = fp32(-0x1p+0))[name = string("negated")];
            tensor<fp16, [1, 8, 1, 1]> value_cache_updates = cast(x = negated, dtype = string("fp16"))[name = string("value_cache_updates")];
        } -> (logits, key_cache_updates, value_cache_updates);
}
)";

}  // namespace

TEST(ProgramDecoderTest, AHandWrittenProgramDecodesAWindow) {
    testsupport::TempHome home;
    const fs::path folder = home.path() / "TextDecoder.mlmodelc";
    fs::create_directories(folder / "weights");
    std::ofstream(folder / "model.mil") << kDecoderProgram;
    std::ofstream(folder / "coremldata.bin") << "compiled";

    auto tokenizer = testTokenizer(home.path() / "tok", false);
    TextDecoder decoder(std::make_shared<InlineExecutor>());
    decoder.loadModel(folder, platform::ml::ComputeUnits::cpuOnly, false);
    decoder.setTokenizer(tokenizer);
    ASSERT_EQ(decoder.logitsSize(), 51864);
    EXPECT_EQ(decoder.kvCacheEmbedDim(), 8);

    DecodingOptions options;
    auto inputs = decoder.prefillDecoderInputs(decoder.prepareDecoderInputs({50257}), options);
    ASSERT_EQ(inputs->initialPrompt, (std::vector<int>{50257, 50363}));
    platform::ml::MultiArray encoded({1, 384, 1, 16}, platform::ml::MultiArrayDataType::float16);
    GreedyTokenSampler sampler(0.0f, tokenizer->specialTokens().endToken, options);
    auto result = decoder.decodeText(encoded, *inputs, sampler, options);
    EXPECT_EQ(result.tokens, (std::vector<int>{50257, 50363, HELLO, WORLD, 50413, 50256}));
    EXPECT_NE(result.text.find(" Hello world"), std::string::npos);
    EXPECT_FALSE(result.fallback);
    // Each fed step's cache column holds its position + 1 for keys, the negation for values
    // (the step that predicts the end writes none).
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(inputs->keyCache.value({0, 3, 0, p}), static_cast<double>(p + 1)) << p;
        EXPECT_EQ(inputs->valueCache.value({0, 3, 0, p}), -static_cast<double>(p + 1)) << p;
    }
}
