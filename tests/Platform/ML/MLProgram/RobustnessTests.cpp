// Bad input gets a clear error and nothing else: a runaway loop ended by the caller's
// cancellation through the model layer, cycles through blocks, blobs read from memory,
// and the inputs the fuzz targets (fuzz/, `make fuzz`) once failed on.
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/MLProgram/ProgramWriter.h"
#include "Platform/ML/MLProgram/Syntax.h"
#include "Platform/ML/MLProgram/Weights.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// A model whose while_loop's condition is always true: its prediction runs until cancelled.
std::shared_ptr<Model> runawayModel(const std::filesystem::path& root) {
    const std::string body =
        "        bool yes = const()[name = string(\"yes\"), val = bool(true)];\n"
        "        tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string(\"w\")] (tensor<fp32, [2]> a) {\n"
        "        } -> (yes) (tensor<fp32, [2]> b) {\n"
        "            tensor<fp32, [2]> c = add(x = b, y = b)[name = string(\"c\")];\n"
        "        } -> (c);";
    return Model::load(writeModel(root, "Runaway", program("tensor<fp32, [2]> x", body, "y")));
}

TEST(MLProgramRobustness, ARunawayLoopEndsWithThePredictionsCancellation) {
    TempFolder root;
    auto model = runawayModel(root.path());
    MultiArray x({2}, MultiArrayDataType::float32);
    const DictionaryFeatureProvider inputs({{"x", FeatureValue(x)}});
    std::stop_source source;
    PredictionOptions options;
    options.cancellation = source.get_token();
    std::optional<ModelError> error;
    std::jthread worker([&] {
        try {
            (void)model->prediction(inputs, options);
        } catch (const ModelError& e) {
            error = e;
        }
    });
    source.request_stop();
    worker.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ModelError::Kind::predictionFailed);
    EXPECT_THAT(error->detail(), HasSubstr("op 'while_loop' in function 'main' at line 5: cancelled after "));
}

TEST(MLProgramRobustness, TheThreadsCancellationScopeReachesItsPredictions) {
    // A scope's token (or an outer scope's) stops a runaway prediction made on its thread
    // without the prediction's options knowing of it.
    TempFolder root;
    auto model = runawayModel(root.path());
    const DictionaryFeatureProvider inputs({{"x", FeatureValue(MultiArray({2}, MultiArrayDataType::float32))}});
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "the outer scope's token" : "the inner scope's token");
        std::stop_source outerSource, innerSource;
        std::optional<ModelError> error;
        std::jthread worker([&] {
            const PredictionCancellationScope outerScope(outerSource.get_token());
            const PredictionCancellationScope innerScope(innerSource.get_token());
            try {
                (void)model->prediction(inputs);
            } catch (const ModelError& e) {
                error = e;
            }
        });
        (outer ? outerSource : innerSource).request_stop();
        worker.join();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ModelError::Kind::predictionFailed);
        EXPECT_THAT(error->detail(), HasSubstr("op 'while_loop' in function 'main' at line 5: cancelled after "));
    }
    std::stop_source stopped;
    stopped.request_stop();
    const PredictionCancellationScope scope(stopped.get_token());
    try {
        (void)model->prediction(inputs);
        ADD_FAILURE() << "the prediction ran";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.detail(), "op 'while_loop' in function 'main' at line 5: cancelled after 0 iterations");
    }
}

TEST(MLProgramRobustness, ARunStopsBetweenOps) {
    TempFolder folder;
    auto p = Program::fromText(program("tensor<fp32, [2]> x",
                                       "        tensor<fp32, [2]> s = mul(x = x, y = x)[name = string(\"s\")];\n"
                                       "        tensor<fp32, [2]> y = add(x = s, y = x)[name = string(\"y\")];",
                                       "y"),
                               folder.path());
    std::stop_source stopped;
    stopped.request_stop();
    try {
        (void)p->run({{"x", floats({2}, {1, 2})}}, {}, stopped.get_token());
        ADD_FAILURE() << "the run went on";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.kind(), ProgramError::Kind::cancelled);
        EXPECT_STREQ(e.what(), "op 'mul' in function 'main' at line 4: cancelled before it ran");
    }
}

TEST(MLProgramRobustness, CyclesThroughBlocksFailTheLoad) {
    // The branch reads b, which is computed from the branch's own result.
    const std::string text = program("bool p, tensor<fp32, [2]> x",
                                     "        tensor<fp32, [2]> y = cond(pred = p)[name = string(\"c\")] {\n"
                                     "        } -> (b) {\n"
                                     "        } -> (x);\n"
                                     "        tensor<fp32, [2]> b = relu(x = y)[name = string(\"b\")];",
                                     "b");
    TempFolder folder;
    try {
        (void)Program::fromText(text, folder.path());
        ADD_FAILURE() << "loaded";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram);
        EXPECT_THAT(std::string(e.what()), HasSubstr("cycle through op"));
    }
}

TEST(MLProgramRobustness, BlobsInMemoryAreCheckedLikeFiles) {
    BlobWriter w;
    const auto at = w.addHalves({1, 2, -0.5f});
    const auto bytes = w.bytes();
    const WeightFile file("weight.bin", bytes);
    EXPECT_EQ(valuesOf(file.read(at, DType::fp16, {3})), (std::vector<float>{1, 2, -0.5f}));
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::uint64_t offset;
        Shape shape;
        const char* message;
    };
    std::vector<unsigned char> shortFile(bytes.begin(), bytes.begin() + 40);
    const std::vector<Case> cases = {
        {"short", shortFile, at, {3}, "weight.bin is too short for its header (40 bytes)"},
        {"offset inside the header", bytes, 8, {3}, "record lies past the end of the file"},
        {"offset past the end", bytes, 1u << 30, {3}, "record lies past the end of the file"},
        {"count", bytes, at, {4}, "holds 3 elements, the program declares 4 for shape [4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const WeightFile f("weight.bin", c.bytes);
            (void)f.read(c.offset, DType::fp16, c.shape);
            ADD_FAILURE() << "read";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.kind(), ProgramError::Kind::weights);
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.message));
        }
    }
}

// Inputs the fuzz targets failed on, each with the error it gives now.
TEST(MLProgramRobustness, FuzzFindingsStayFixed) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // empty: loads
    };
    const std::vector<Case> cases = {
        {"a non-integral value of an integer type is written back as it is",
         "program(1.3){func main<ios18>(){int32 a = const()[val = int32(nan)];} -> (a);}", "value nan is not a int32"},
        {"a blob offset past what 64 bits hold is refused by the parser",
         "program(1.3){func main<ios18>(){tensor<fp16, [2]> w = const()[val = tensor<fp16, [2]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
         "offset = uint64(2567780000000000000000000000000000000000000000000000000000000000000000000000000000000))];} -> (w);}",
         "invalid BLOBFILE argument 'offset'"},
        {"a fractional blob offset is refused too",
         "program(1.3){func main<ios18>(){tensor<fp16, [2]> w = const()[val = tensor<fp16, [2]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
         "offset = uint64(64.5))];} -> (w);}",
         "invalid BLOBFILE argument 'offset'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        try {
            const ProgramText p = parseProgram(c.text);
            const std::string once = programText(p);
            EXPECT_EQ(programText(parseProgram(once)), once);
            TempFolder folder;
            for (const auto& f : p.functions) (void)Program::fromSyntax(p, folder.path(), f.name);
        } catch (const ProgramError& e) {
            error = e.what();
        }
        if (*c.message) EXPECT_THAT(error, HasSubstr(c.message));
        else EXPECT_EQ(error, "");
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
