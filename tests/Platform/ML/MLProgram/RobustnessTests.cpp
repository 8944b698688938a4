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

std::string repeated(std::size_t count, std::string_view item, std::string_view separator = ",") {
    std::string out;
    out.reserve(count * (item.size() + separator.size()));
    for (std::size_t i = 0; i < count; ++i) out.append(i ? separator : "").append(item);
    return out;
}

std::string bare(const std::string& body) { return "program(1.3){func main<ios18>(){" + body + "} -> ();}"; }

// A program text costs a few times its bytes while it is parsed, whatever its shape: it is
// parsed as it is read (never held as a list of tokens), names and strings stay in the
// text, a binding takes two words, every list gets its room once (counted before it is
// read, so that nothing moves or is held twice), and a text whose syntax would take more
// than SyntaxBounds::bytesPerTextByte for each of its bytes is refused where it passes
// that. Each text here is some 256 KiB; the most it may cost for each byte includes its
// copy.
TEST(MLProgramRobustness, AProgramTextCostsAFewTimesItsBytesWhileItIsParsed) {
    const std::size_t n = std::size_t{1} << 17;
    const std::string refused = ": holding the text's syntax would take more than 16 bytes of memory for each of its ";
    const struct {
        std::string name;
        std::string text;
        std::size_t mostPerByte;  // before: 8, 14, 10 (and 48 for names before that), 17 for the others
        std::string error;        // empty: it parses
    } texts[] = {
        {"a long literal",
         program("", "tensor<fp32, [" + std::to_string(n) + "]> c = const()[name = string(\"c\"), val = tensor<fp32, [" + std::to_string(n) +
                         "]>([" + repeated(n, "0") + "])];", "c"),
         5, ""},
        {"a long list of one-letter names",
         program("tensor<fp32, [1]> a", "tensor<fp32, [?]> c = concat(axis = int32(0), values = (" + repeated(n, "a") + "));", "c"), 9, ""},
        {"a long list of strings",
         program("", "tensor<string, [" + std::to_string(n) + "]> c = const()[val = tensor<string, [" + std::to_string(n) + "]>([" +
                         repeated(n, "\"\"") + "])];", "c"),
         7, ""},
        {"a long list of results", program("tensor<fp32, [1]> a", "", repeated(n, "a")), 9, ""},
        {"bare arguments", bare("a(" + repeated(n / 2, "x=y") + ");"), 17, ""},
        {"attributes", bare("a()[" + repeated(n / 4, "a=int32(0)") + "];"), 15, ""},
        {"empty statements", bare(repeated(n / 2, "a();", "")), 13, refused},
        {"empty blocks", bare(repeated(n / 8, "a(){}->();", "")), 13, refused},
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
        // Beside the room of a small program's syntax.
        EXPECT_LE(watch.peakGrowth(), t.mostPerByte * t.text.size() + (std::size_t{16} << 10));
        EXPECT_LE(watch.largest(), SyntaxBounds{}.bytesPerTextByte * t.text.size());
    }
}

// What loading makes of a program costs many times its text (kilobytes for an op, hundreds
// of bytes for a declared value or a literal): a program may hold only so many of each,
// and one that holds more is refused at the item past the bound, having taken little more
// than its text. The bounds are small here; the real ones are some thousand times larger.
TEST(MLProgramRobustness, AProgramHoldingMoreThanItMayIsRefusedWhereItPassesTheBound) {
    SyntaxBounds bounds;
    bounds.statements = 100;
    bounds.declaredValues = 100;
    bounds.literals = 100;
    bounds.namedArguments = 100;
    bounds.literalElements = 100;
    bounds.rank = 4;
    bounds.bytes = 64 << 10;  // past the small-program allowance of as much
    const std::string relu = "tensor<fp32, [1]> b = relu(x = a);";
    // What the function of one parameter "a" holds; "`" marks where the refusal stands.
    const struct {
        std::string name;
        std::string body;
        std::string error;
    } cases[] = {
        {"statements", repeated(100, "c();", "") + "`d();} -> (a);", "the program holds more than 100 statements"},
        {"parameters and results", "} -> (" + repeated(99, "a") + ", `a);", "the program declares more than 100 parameters and results"},
        {"results of ops", repeated(99, relu, "") + "`fp32 c = d();} -> (a);", "the program declares more than 100 parameters and results"},
        {"literal values", "c(x = (" + repeated(100, "int32(0)") + ", `int32(1)));} -> (a);", "the program holds more than 100 literal values"},
        {"attributes", "c()[" + repeated(100, "n = int32(0)") + ", `m = int32(0)];} -> (a);",
         "the program holds more than 100 literal values"},
        {"variables named", "c(x = (" + repeated(100, "a") + "), y = `a);} -> (a);", "the program's arguments name more than 100 variables"},
        {"literal elements", "c()[v = tensor<int32, [101]>([" + repeated(100, "7") + ", `8])];} -> (a);",
         "the program's literals hold more than 100 elements"},
        {"strings among the elements", "c()[v = tensor<string, [2, 51]>([[" + repeated(51, "\"x\"") + "], [" + repeated(49, "\"x\"") +
                                           ", `\"y\", \"y\"]])];} -> (a);",
         "the program's literals hold more than 100 elements"},
        {"dimensions", "c()[v = tensor<int32, [1, 1, 1, 1, `1]>([7])];} -> (a);", "a type of more than 4 dimensions"},
        {"syntax", "c()[v = string(`\"" + std::string(160 << 10, 'x') + "\\n\")];} -> (a);",
         "holding the text's syntax would take more than 65536 bytes of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "program(1.3){func main<ios18>(fp32 a){" + c.body + "}";
        const std::size_t at = text.find('`');
        text.erase(at, 1);
        testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
        EXPECT_EQ(testsupport::errorOf([&] { (void)parseProgram(text, bounds); }),
                  "syntax error at line 1, column " + std::to_string(at + 1) + ": " + c.error);
        // The text's copy, and a long string read from it twice while it is held.
        EXPECT_LE(watch.peakGrowth(), 3 * text.size() + (std::size_t{96} << 10));
    }
    // At the bounds, the text reads.
    for (const std::string& text : {repeated(99, relu, "") + "c();} -> ();}", repeated(100, "c();", "") + "} -> (" + repeated(99, "a") + ");}",
                                    "c()[" + repeated(100, "n = int32()") + "];} -> (a);}",
                                    "c(x = (" + repeated(100, "a") + "))[v = tensor<int32, [2, 1, 5, 10]>([" + repeated(100, "7") + "])];} -> (a);}"}) {
        EXPECT_EQ(testsupport::errorOf([&] { (void)parseProgram("program(1.3){func main<ios18>(fp32 a){" + text, bounds); }), "no error");
    }
}

// The model.mil of the worst shape for its parse, a list of one-letter names (here an
// eighth of the names the bound on the variables that arguments name allows). The parse
// takes nine times the text (the text and a binding of sixteen bytes for every two of its
// bytes); loading takes about as much again for the program's own records of the op.
// Before, such a list cost nineteen times its text, 1.26 GB for the largest file a
// program may be; that file is now refused where its list passes the bound, having taken
// some 100 MB (its text among them).
TEST(MLProgramRobustness, TheModelTextOfTheWorstShapeCostsASmallMultipleOfItsBytes) {
    TempFolder root;
    const std::string text =
        program("tensor<fp32, [1]> a",
                "        tensor<fp32, [?]> c = concat(axis = int32(0), values = (" + repeated(SyntaxBounds{}.namedArguments / 8, "a") + "));", "c");
    testsupport::AllocationWatch parsing(testsupport::AllocationWatch::withPeak);
    (void)parseProgram(text);
    EXPECT_LE(parsing.peakGrowth(), 9 * text.size() + (std::size_t{16} << 10));
    const fs::path folder = writeModel(root.path(), "Names", text);
    testsupport::AllocationWatch loading(testsupport::AllocationWatch::withPeak);
    EXPECT_EQ(testsupport::errorOf([&] { (void)Model::load(folder); }), "no error");
    EXPECT_LE(loading.peakGrowth(), 24 * text.size());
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
