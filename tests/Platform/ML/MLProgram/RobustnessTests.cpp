// Bad input gets a clear error and nothing else: a runaway loop ended by the caller's
// cancellation through the model layer, cycles through blocks, blobs read from memory,
// and the inputs the fuzz targets (fuzz/, `make fuzz`) once failed on.
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/MLProgram/ProgramWriter.h"
#include "Platform/ML/MLProgram/Syntax.h"
#include "Platform/ML/MLProgram/Weights.h"
#include "Platform/ML/Model.h"
#include "Platform/ML/MLProgram/Package.h"
#include "tests/Platform/ML/MLProgram/PackageFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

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

// Whatever stands in the place of a model's file, loading or compiling the model returns
// at once with an error naming the file and what is wrong with it, having read nothing
// into memory that the file only claims.
TEST(MLProgramRobustness, ModelFilesThatAreNoRegularFilesOrTooLargeAreRefusedByName) {
    TempFolder root;
    BlobWriter weights;
    const auto at = weights.addFloats({1, 2});
    const std::string text = program("tensor<fp32, [2]> x",
                                     "        tensor<fp32, [2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2]>(BLOBFILE(path = "
                                     "string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(at) + ")))];\n"
                                     "        tensor<fp32, [2]> y = add(x = x, y = w)[name = string(\"y\")];", "y");
    const fs::path folder = writeModel(root.path(), "Model", text, &weights, "[{}]");
    ASSERT_NO_THROW(Model::load(folder));
    proto::Model specification;
    specification.set_specificationversion(9);
    *specification.mutable_mlprogram() = programMessage(text);
    const fs::path package = writePackage(root.path(), "Package", specification, folder / "weights" / "weight.bin");
    ASSERT_NO_THROW(compilePackage(package, root.path() / "Compiled.mlmodelc"));

    const struct {
        fs::path file;
        std::string sparse;  // what the sparse giant gives
    } files[] = {
        {folder / "model.mil", "it holds 8589934592 bytes, more than the 67108864 a program text may hold"},
        {folder / "weights" / "weight.bin", "weight.bin has storage version 0, expected 2"},
        {folder / "metadata.json", "it holds 8589934592 bytes, more than the 4194304 a model description may hold"},
        {package / "Manifest.json", "it holds 8589934592 bytes, more than the 1048576 a package manifest may hold"},
        {package / "Data" / "com.apple.CoreML" / "model.mlmodel",
         "it holds 8589934592 bytes, more than the 67108864 a model specification may hold"},
    };
    const auto attempt = [&](const fs::path& file) {
        return testsupport::errorOf([&] {
            if (file.parent_path() == folder || file.parent_path() == folder / "weights") (void)Model::load(folder);
            else compilePackage(package, root.path() / "Again.mlmodelc");
        });
    };
    for (const auto& f : files) {
        const fs::path kept = root.path() / "kept";
        fs::rename(f.file, kept);
        for (const auto& standIn : testsupport::hostileStandIns()) {
            SCOPED_TRACE(f.file.filename().string() + " as " + standIn.name);
            standIn.place(f.file);
            testsupport::AllocationWatch watch;
            const std::string message = attempt(f.file);
            EXPECT_LT(watch.largest(), std::size_t{16} << 20);
            if (standIn.name.rfind("sparse", 0) != 0) {
                EXPECT_THAT(message, HasSubstr(f.file.string() + ": " + standIn.reason));
            } else {
                EXPECT_THAT(message, HasSubstr(f.sparse));
                if (f.file.extension() != ".bin") {
                    EXPECT_THAT(message, HasSubstr(f.file.string()));
                }
            }
        }
        fs::remove_all(f.file);
        fs::rename(kept, f.file);
    }

    // A program text costs a few times its bytes while it is parsed, whatever its shape:
    // it is parsed as it is read (never held as a list of tokens), names and strings stay
    // in the text, a binding takes two words, and a text whose syntax would take more than
    // kMaxSyntaxBytesPerTextByte for each of its bytes is refused where it passes that. Each
    // text here is some 256 KiB; the most it may cost for each byte includes its copy.
    {
        const std::size_t n = std::size_t{1} << 17;
        const auto repeated = [](std::size_t count, std::string_view item, std::string_view separator) {
            std::string out;
            out.reserve(count * (item.size() + separator.size()));
            for (std::size_t i = 0; i < count; ++i) out.append(i ? separator : "").append(item);
            return out;
        };
        const auto bare = [](const std::string& body) { return "program(1.3){func main<ios18>(){" + body + "} -> ();}"; };
        const std::string refused = ": holding the text's syntax would take more than 16 bytes of memory for each of its ";
        const struct {
            std::string name;
            std::string text;
            std::size_t mostPerByte;  // before: 48 for names, 51 for empty statements
            std::string error;        // empty: it parses
        } texts[] = {
            {"a long literal",
             program("", "tensor<fp32, [" + std::to_string(n) + "]> c = const()[name = string(\"c\"), val = tensor<fp32, [" + std::to_string(n) +
                             "]>([" + repeated(n, "0", ",") + "])];", "c"),
             8, ""},
            {"a long list of one-letter names",
             program("tensor<fp32, [1]> a", "tensor<fp32, [?]> c = concat(axis = int32(0), values = (" + repeated(n, "a", ",") + "));", "c"), 14, ""},
            {"a long list of strings",
             program("", "tensor<string, [" + std::to_string(n) + "]> c = const()[val = tensor<string, [" + std::to_string(n) + "]>([" +
                             repeated(n, "\"\"", ",") + "])];", "c"),
             10, ""},
            {"empty statements", bare(repeated(n / 2, "a();", "")), 17, refused},
            {"bare arguments", bare("a(" + repeated(n / 2, "x=y", ",") + ");"), 17, refused},
            {"attributes", bare("a()[" + repeated(n / 4, "a=int32(0)", ",") + "];"), 17, refused},
            {"empty blocks", bare(repeated(n / 8, "a(){}->();", "")), 17, refused},
        };
        for (const auto& t : texts) {
            SCOPED_TRACE(t.name);
            testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
            const std::string error = testsupport::errorOf([&] { (void)parseProgram(t.text); });
            if (t.error.empty()) {
                EXPECT_EQ(error, "no error");
            } else {
                EXPECT_THAT(error, ::testing::StartsWith("syntax error at line 1, column "));
                EXPECT_THAT(error, HasSubstr(t.error + std::to_string(t.text.size()) + " bytes"));
            }
            EXPECT_LE(watch.peakGrowth(), t.mostPerByte * t.text.size());
            EXPECT_LE(watch.largest(), kMaxSyntaxBytesPerTextByte * t.text.size());
        }
    }

    // A small description whose parse would cost far more than its bytes.
    const struct {
        std::string name;
        std::string text;
        std::string message;
    } descriptions[] = {
        {"nested brackets", testsupport::nestedBrackets(4 << 20), "JSON values nest deeper than 64 levels"},
        {"many small items", testsupport::manyItems(1 << 20), "JSON text holds more than 262144 values"},
    };
    for (const auto& d : descriptions) {
        SCOPED_TRACE(d.name);
        testsupport::writeFile(folder / "metadata.json", d.text);
        testsupport::AllocationWatch watch;
        try {
            (void)Model::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()), "Model data is unreadable: metadata.json is not a model description in " +
                                                 folder.string() + ": " + d.message);
        }
        EXPECT_LT(watch.largest(), d.text.size() + (std::size_t{8} << 20));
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
            for (const auto& f : p.functions) (void)Program::fromSyntax(p, folder.path(), std::string(f.name));
        } catch (const ProgramError& e) {
            error = e.what();
        }
        if (*c.message) EXPECT_THAT(error, HasSubstr(c.message));
        else EXPECT_EQ(error, "");
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
