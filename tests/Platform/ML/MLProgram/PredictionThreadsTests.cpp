// How many threads a prediction's work takes: a small network's prediction (a streaming
// chunk) keeps every op on the caller's thread whatever threads the model was given, as
// do the small ops of a larger run (each op takes the threads its own work pays for),
// while a large op still shares its work; every one gives the bits it gives on one thread.
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;

// A threshold for a prediction's threads while a test runs (another test of this program
// lowers it, for its kernels' splitting), restored afterwards.
class SharedWork {
public:
    explicit SharedWork(std::size_t work) : previous_(kernels::smallestSharedWork()) { kernels::setSmallestSharedWork(work); }
    ~SharedWork() { kernels::setSmallestSharedWork(previous_); }

private:
    std::size_t previous_;
};

struct Network {
    std::string name;
    std::filesystem::path folder;
    Shape input;
    std::size_t smallestShared;  // the prediction's threshold
    bool shares;                 // a large op in it shares its work among the threads
};

// A streaming voice-activity network's chunk (8 frames of 576 samples through three 1-D
// convolutions and a linear layer: about a million multiply-adds), under the runtime's
// own threshold; a stack of four linear layers over 8 rows of 256 with no threshold for
// the prediction (a run past it: each op far under a thread's worth decides alone); one
// product of 64 rows by 512 × 512, past both.
std::vector<Network> networks(const TempFolder& root) {
    std::vector<Network> out;
    {
        MilBuilder b;
        auto conv = [&](const std::string& x, const std::string& type, std::size_t cout, std::size_t cin, std::size_t k, int stride, int pad,
                        unsigned seed) {
            return b.op(type, "relu(x = " +
                                  b.op(type, "conv(bias = " + b.weight({cout}, params(cout, seed + 1, 0.05f), DType::fp32) + ", dilations = " +
                                                 intsLiteral({1}) + ", groups = int32(1), pad = " + intsLiteral({pad, pad}) +
                                                 ", pad_type = string(\"custom\"), strides = " + intsLiteral({stride}) + ", weight = " +
                                                 b.weight({cout, cin, k}, params(cout * cin * k, seed, 0.1f), DType::fp32) + ", x = " + x + ")") +
                                  ")");
        };
        const auto a = conv("x", tt("fp32", "[8, 64, 17]"), 64, 1, 64, 32, 0, 1);
        const auto c = conv(a, tt("fp32", "[8, 32, 9]"), 32, 64, 3, 2, 1, 3);
        const auto d = conv(c, tt("fp32", "[8, 16, 5]"), 16, 32, 3, 2, 1, 5);
        const auto f = b.op(tt("fp32", "[8, 80]"), "reshape(shape = " + intsLiteral({8, 80}) + ", x = " + d + ")");
        b.named("y", tt("fp32", "[8, 1]"),
                "sigmoid(x = " +
                    b.op(tt("fp32", "[8, 1]"), "linear(bias = " + b.weight({1}, {0.1f}, DType::fp32) + ", weight = " +
                                                   b.weight({1, 80}, params(80, 7, 0.1f), DType::fp32) + ", x = " + f + ")") +
                    ")");
        out.push_back({"streaming chunk", b.write(root.path(), "Chunk", tt("fp32", "[8, 1, 576]") + " x", {"y"}), {8, 1, 576},
                       kernels::kSmallestSharedWork, false});
    }
    {
        MilBuilder b;
        std::string v = "x";
        for (unsigned layer = 0; layer < 4; ++layer)
            v = b.op(tt("fp16", "[8, 256]"), "linear(bias = " + b.weight({256}, params(256, 20 + 2 * layer, 0.05f)) + ", weight = " +
                                                  b.weight({256, 256}, params(256 * 256, 21 + 2 * layer, 0.06f)) + ", x = " + v + ")");
        b.named("y", tt("fp16", "[8, 256]"), "tanh(x = " + v + ")");
        out.push_back({"stack of small layers", b.write(root.path(), "Stack", tt("fp16", "[8, 256]") + " x", {"y"}), {8, 256}, 0, false});
    }
    {
        MilBuilder b;
        b.named("y", tt("fp16", "[64, 512]"), "linear(weight = " + b.weight({512, 512}, params(512 * 512, 50, 0.04f)) + ", x = x)");
        out.push_back({"large product", b.write(root.path(), "Large", tt("fp16", "[64, 512]") + " x", {"y"}), {64, 512},
                       kernels::kSmallestSharedWork, true});
    }
    return out;
}

TEST(MLProgramPredictionThreads, SmallWorkStaysOnTheCallersThreadAndLargeOpsShareTheirs) {
    TempFolder root;
    for (const Network& n : networks(root)) {
        const SharedWork threshold(n.smallestShared);
        MultiArray x(n.input, MultiArrayDataType::float32);
        x.assign(std::span<const float>(params(elementCount(n.input), 9, 1.0f)));
        const DictionaryFeatureProvider inputs({{"x", FeatureValue(x)}});
        auto resultOn = [&](int threads) {
            ModelConfiguration configuration;
            configuration.threadCount = threads;
            const auto model = Model::load(n.folder, configuration);
            // (a run of enough work shares it the first time, and then as long as that pays)
            const std::uint64_t before = kernels::sharedJobs();
            (void)model->prediction(inputs);
            auto y = model->prediction(inputs).featureValue("y")->multiArrayValue()->toVector<float>();
            return std::pair{y, kernels::sharedJobs() - before};
        };
        const auto [alone, aloneShared] = resultOn(1);
        EXPECT_EQ(aloneShared, 0u) << n.name << " on one thread";
        const auto [many, shared] = resultOn(4);
        EXPECT_EQ(many, alone) << n.name;
        if (!n.shares) EXPECT_EQ(shared, 0u) << n.name << " handed work to other threads";
        else if (kernels::machineThreads() > 1) EXPECT_GT(shared, 0u) << n.name << " kept to one thread";
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
