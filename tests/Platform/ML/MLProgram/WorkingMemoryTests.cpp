// The working memory of a loaded model's predictions: kept from one prediction to the
// next (its values' arena and the kernels' workspace, sized for the largest input seen),
// so that a repeated prediction takes no new memory from the allocator; right results
// when several threads predict with one model at once; let go with the model.
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"
#include "tests/Support/AllocationWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

constexpr std::size_t kChannels = 64, kWidth = 256, kHeads = 4, kHead = 64;

// A block shaped like an encoder's, in fp16 over a flexible number of frames, whose
// kernels all take working memory of their own at a hundred frames or more: a 1×1
// convolution [1, 64, T] → [1, 256, T] (its weight kept in panels: the frames turned into
// rows and the result turned back), a linear layer, attention of four heads (batches of
// small products: their operands packed into panels) and a softmax; its one result is
// small (the mean over the frames, [1, 4, 64]), so that what a prediction allocates
// beyond its working memory stays under the workspace's smallest block.
std::filesystem::path writeBlock(const TempFolder& root) {
    MilBuilder b;
    const std::string planes = tt("fp16", "[1, 256, ?]"), rows = tt("fp16", "[1, ?, 256]"), heads = tt("fp16", "[1, ?, 4, 64]"),
                      perHead = tt("fp16", "[1, 4, ?, 64]"), scores = tt("fp16", "[1, 4, ?, ?]");
    const auto a = b.op(planes, "conv(bias = " + b.weight({kWidth}, params(kWidth, 2, 0.1f)) + ", dilations = " + intsLiteral({1}) +
                                    ", groups = int32(1), pad = " + intsLiteral({0, 0}) + ", pad_type = string(\"valid\"), strides = " +
                                    intsLiteral({1}) + ", weight = " + b.weight({kWidth, kChannels, 1}, params(kWidth * kChannels, 1, 0.15f)) + ", x = x)");
    const auto t = b.op(rows, "transpose(perm = " + intsLiteral({0, 2, 1}) + ", x = " + b.op(planes, "relu(x = " + a + ")") + ")");
    const auto l = b.op(rows, "linear(bias = " + b.weight({kWidth}, params(kWidth, 4, 0.1f)) + ", weight = " +
                                  b.weight({kWidth, kWidth}, params(kWidth * kWidth, 3, 0.08f)) + ", x = " + t + ")");
    const auto split = [&](const std::string& v) {
        return b.op(perHead, "transpose(perm = " + intsLiteral({0, 2, 1, 3}) + ", x = " +
                                 b.op(heads, "reshape(shape = " + intsLiteral({1, -1, static_cast<int>(kHeads), static_cast<int>(kHead)}) + ", x = " + v + ")") +
                                 ")");
    };
    const auto q = split(l), k = split(t);
    const auto s = b.op(scores, "matmul(transpose_x = bool(false), transpose_y = bool(true), x = " + q + ", y = " + k + ")");
    const auto p = b.op(scores, "softmax(axis = int32(-1), x = " + b.op(scores, "mul(x = " + s + ", y = " + half(0.125f) + ")") + ")");
    const auto o = b.op(perHead, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + p + ", y = " + q + ")");
    b.named("y", tt("fp16", "[1, 4, 64]"), "reduce_mean(axes = " + intsLiteral({2}) + ", keep_dims = bool(false), x = " + o + ")");
    return b.write(root.path(), "Block", tt("fp16", "[1, 64, ?]") + " x", {"y"});
}

MultiArray framesOf(std::size_t frames, unsigned seed) {
    MultiArray x({1, kChannels, frames}, MultiArrayDataType::float16);
    x.assign(std::span<const float>(params(kChannels * frames, seed, 1.0f)));
    return x;
}

std::vector<float> predict(const Model& model, const MultiArray& x) {
    return model.prediction(DictionaryFeatureProvider({{"x", FeatureValue(x)}})).featureValue("y")->multiArrayValue()->toVector<float>();
}

// The second prediction with an input as long as the first, or shorter, allocates no
// block of the size the workspace keeps: the first took them all.
TEST(MLProgramWorkingMemory, APredictionAfterALongerOneTakesNoNewWorkingMemory) {
    if (!testsupport::AllocationWatch::available()) GTEST_SKIP() << "the allocation hooks are only in the sanitizer build";
    TempFolder root;
    const auto folder = writeBlock(root);
    for (int threads : {1, 3}) {
        ModelConfiguration configuration;
        configuration.threadCount = threads;
        const auto model = Model::load(folder, configuration);
        const MultiArray longest = framesOf(200, 7), shorter = framesOf(120, 8);
        std::size_t first = 0;
        std::vector<float> firstResult;
        {
            const testsupport::AllocationWatch watch;
            firstResult = predict(*model, longest);
            first = watch.largest();
        }
        EXPECT_GE(first, kernels::kWorkspaceSmallest) << "the first prediction takes its working memory";
        for (const MultiArray* x : {&longest, &shorter, &longest}) {
            const testsupport::AllocationWatch watch;
            const auto y = predict(*model, *x);
            EXPECT_LT(watch.largest(), kernels::kWorkspaceSmallest)
                << "a prediction of " << x->shape()[2] << " frames on " << threads << " threads took new working memory";
            if (x == &longest) EXPECT_EQ(y, firstResult) << threads << " threads";
        }
    }
}

// Kept blocks grow to a longer input's needs (and no further for the shorter ones after
// it), and they go with the model: the heap holds no more after it than before it.
TEST(MLProgramWorkingMemory, TheWorkspaceFollowsTheLongestInputAndGoesWithTheModel) {
    TempFolder root;
    const auto folder = writeBlock(root);
    const auto heapBefore = testsupport::heapInUse();
    {
        const auto program = Program::load(folder);
        auto run = [&](std::size_t frames) {
            return program->run({{"x", floats({1, kChannels, frames}, params(kChannels * frames, 5, 1.0f), DType::fp16)}});
        };
        run(100);
        const std::size_t hundred = program->spareWorkspaceBytes();
        EXPECT_GE(hundred, kernels::kWorkspaceSmallest);
        run(240);
        const std::size_t longest = program->spareWorkspaceBytes();
        EXPECT_GT(longest, hundred) << "a longer input needs larger blocks";
        for (std::size_t frames : {100u, 170u, 240u, 7u}) {
            run(frames);
            EXPECT_EQ(program->spareWorkspaceBytes(), longest) << frames << " frames after 240";
        }
        EXPECT_EQ(program->spareArenaCount(), 1u);
    }
    const auto heapAfter = testsupport::heapInUse();
    if (!heapBefore || !heapAfter) GTEST_SKIP() << "the heap's size is only known in the sanitizer build";
    // (the library's primitives made for the products stay in its cache, a few kilobytes)
    EXPECT_LT(*heapAfter, *heapBefore + kernels::kWorkspaceSmallest) << "the program's working memory outlived it";
}

// Predictions from several threads on one model at once, each with inputs of its own
// lengths, give what the same predictions give one at a time: each takes an arena and a
// workspace of its own, and the model keeps no more of them than ran at once.
TEST(MLProgramWorkingMemory, PredictionsOnSeveralThreadsAtOnceEachGetTheirOwnResults) {
    TempFolder root;
    const auto folder = writeBlock(root);
    ModelConfiguration configuration;
    configuration.threadCount = 2;
    const auto model = Model::load(folder, configuration);
    constexpr unsigned kCallers = 3, kCalls = 4;
    auto framesFor = [](unsigned caller, unsigned call) { return std::size_t{40} + (caller * kCalls + call) * 37 % 120; };
    std::map<std::pair<unsigned, unsigned>, std::vector<float>> alone;
    for (unsigned c = 0; c < kCallers; ++c)
        for (unsigned k = 0; k < kCalls; ++k) alone[{c, k}] = predict(*model, framesOf(framesFor(c, k), 10 * c + k));
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> callers;
        for (unsigned c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                for (unsigned k = 0; k < kCalls; ++k)
                    if (predict(*model, framesOf(framesFor(c, k), 10 * c + k)) != alone.at({c, k})) ++wrong;
            });
    }
    EXPECT_EQ(wrong.load(), 0) << "predictions running at once";
}

}  // namespace
}  // namespace platform::ml::mlprogram
