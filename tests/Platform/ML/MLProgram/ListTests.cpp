// Lists (TensorArrays) and classify: each list op, a list that a while_loop fills and a
// gather reads (as converters write them), lists passed through cond and identity, the
// errors of lists as one table, a classifier with string and int64 labels through
// platform::ml::Model, and both in a package compiled on load.
#include "Platform/ML/MLProgram/Program.h"
#include "Platform/ML/Model.h"
#include "tests/Platform/ML/MLProgram/PackageFixtures.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The folder is created on the first call and then shared by every program this file loads, so it
// lives until the process exits. Program::fromText throws ProgramError when the text is refused,
// which the error tests below catch and inspect.
std::shared_ptr<const Program> loadListProgram(const std::string& text) {
    static TempFolder folder;
    return Program::fromText(text, folder.path());
}

// Takes the word after the last space of `result` as the op's name; for "list<tensor<fp32, [2]>,
// ?> ls" that is "ls". With no space at all, rfind gives npos, npos + 1 wraps to 0, and the whole
// string becomes the name. The result is one statement indented eight spaces for a function body,
// and callers add four more for statements inside a loop or cond block.
std::string listStatement(const std::string& result, const std::string& call) {
    const std::string name = result.substr(result.rfind(' ') + 1);
    return "        " + result + " = " + call + "[name = string(\"" + name + "\")];\n";
}

// A list whose elements are fp32 tensors of shape [2]; the "?" leaves its length open.
const std::string kFloatList = "list<tensor<fp32, [2]>, ?>";

// One expected output of a run. The values are held as float whatever the tensor's type, so that
// they compare with listNumbers.
struct ListWant {
    std::string name;
    Shape shape;
    std::vector<float> values;
};

// `params` and `outputs` become the function's parameter list and its returned names through
// program(); `body` is the statement text and `inputs` is what each run receives.
struct ListCase {
    const char* name;
    std::string params, body, outputs;
    TensorMap inputs;
    std::vector<ListWant> want;
};

// Reads every element in order through number(k) and narrows it to float, so int32, bool and fp16
// results can all be checked against one float vector.
std::vector<float> listNumbers(const Tensor& t) {
    std::vector<float> out;
    for (std::size_t k = 0; k < t.count(); ++k) out.push_back(static_cast<float>(t.number(k)));
    return out;
}

// Each case is loaded once and run twice, and every listed output is checked on both runs for
// shape and values.
void checkListCases(const std::vector<ListCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const Program> p;
        // ASSERT_NO_THROW returns from checkListCases, so a case that fails to load also stops
        // every case after it.
        ASSERT_NO_THROW(p = loadListProgram(program(c.params, c.body, c.outputs)));
        // Twice: a run leaves nothing behind for the next one.
        for (int round = 0; round < 2; ++round) {
            // at() throws for an output name the run did not return, and gtest reports that as a
            // failure of the test.
            const TensorMap out = p->run(c.inputs);
            for (const auto& w : c.want) {
                SCOPED_TRACE(w.name);
                // SCOPED_TRACE above names the case and the output, so a mismatch here says which
                // of them differs.
                const Tensor& t = out.at(w.name);
                EXPECT_EQ(t.shape, w.shape);
                EXPECT_EQ(listNumbers(t), w.values);
            }
        }
    }
}

// Each case builds lists and then checks both the new list and the list it came from, which shows
// that a write or scatter never changes its input list.
TEST(MLProgramLists, EachListOpFollowsItsDefinition) {
    // In the first case x = [1.5, -3] and x2 = [3, -6]. l3 overwrites element 0 of l2, yet "first"
    // still reads [1.5, -3] from l2. The scatter case starts with length 1; indices [3, 1] grow it
    // to length 4, with element 3 = [1, 2] and element 1 = [3, 4]. Indices [0, 0] then leave
    // element 0 = [3, 4], the later row.
    const std::vector<ListCase> cases = {
        {"list_write makes a new list; the list written to keeps its elements", "tensor<fp32, [2]> x",
         listStatement(kFloatList + " ls", "make_list(dtype = string(\"fp32\"), elem_shape = (int32(2)), init_length = int32(0))") +
             listStatement(kFloatList + " l1", "list_write(index = int32(0), ls = ls, value = x)") +
             listStatement("tensor<fp32, [2]> x2", "mul(x = x, y = fp32(2))") +
             listStatement(kFloatList + " l2", "list_write(index = int32(1), ls = l1, value = x2)") +
             listStatement(kFloatList + " l3", "list_write(index = int32(0), ls = l2, value = x2)") +
             listStatement("tensor<fp32, [2]> second", "list_read(index = int32(1), ls = l2)") +
             listStatement("tensor<fp32, [2]> first", "list_read(index = int32(0), ls = l2)") +
             listStatement("tensor<fp32, [2]> rewritten", "list_read(index = int32(0), ls = l3)") +
             listStatement("int32 n0", "list_length(ls = ls)") + listStatement("int32 n1", "list_length(ls = l1)") +
             listStatement("int32 n2", "list_length(ls = l2)"),
         "second, first, rewritten, n0, n1, n2", {{"x", floats({2}, {1.5f, -3})}},
         {{"second", {2}, {3, -6}}, {"first", {2}, {1.5f, -3}}, {"rewritten", {2}, {3, -6}}, {"n0", {}, {0}}, {"n1", {}, {1}}, {"n2", {}, {2}}}},
        {"init_length elements never written read as zeros", "tensor<int32, [2, 2]> v",
         listStatement("list<tensor<int32, [2, 2]>, ?> ls", "make_list(dtype = string(\"int32\"), elem_shape = (int32(2), int32(2)), init_length = int32(3))") +
             listStatement("list<tensor<int32, [2, 2]>, ?> w", "list_write(index = int32(1), ls = ls, value = v)") +
             listStatement("tensor<int32, [2, 2]> zero", "list_read(index = int32(2), ls = w)") +
             listStatement("tensor<int32, [2, 2]> one", "list_read(index = int32(1), ls = w)") + listStatement("int32 n", "list_length(ls = w)"),
         "zero, one, n", {{"v", ints({2, 2}, {1, -2, 3, 4})}}, {{"zero", {2, 2}, {0, 0, 0, 0}}, {"one", {2, 2}, {1, -2, 3, 4}}, {"n", {}, {3}}}},
        {"list_gather stacks elements in the order of its indices (fp16 kept exact)", "tensor<fp16, [3, 2]> rows",
         listStatement("list<tensor<fp16, [2]>, ?> ls", "make_list(dtype = string(\"fp16\"), elem_shape = (int32(2)), init_length = int32(0))") +
             listStatement("list<tensor<fp16, [2]>, ?> s", "list_scatter(indices = tensor<int32, [3]>([0, 1, 2]), ls = ls, value = rows)") +
             listStatement("tensor<fp16, [4, 2]> y", "list_gather(indices = tensor<int32, [4]>([2, 0, 2, 1]), ls = s)") +
             listStatement("tensor<fp16, [0, 2]> none", "list_gather(indices = tensor<int32, [0]>([]), ls = s)"),
         "y, none", {{"rows", floats({3, 2}, {0.5f, 1, -2, 0.25f, 3, 1024}, DType::fp16)}},
         {{"y", {4, 2}, {3, 1024, 0.5f, 1, 3, 1024, -2, 0.25f}}, {"none", {0, 2}, {}}}},
        {"list_scatter past the end grows a dynamic list, gaps read as zeros, a repeated index keeps the last value", "tensor<fp32, [2, 2]> v",
         listStatement(kFloatList + " ls", "make_list(elem_shape = (int32(2)), init_length = int32(1))") +
             listStatement(kFloatList + " s", "list_scatter(indices = tensor<int32, [2]>([3, 1]), ls = ls, value = v)") +
             listStatement(kFloatList + " t", "list_scatter(indices = tensor<int32, [2]>([0, 0]), ls = s, value = v)") +
             listStatement("int32 n", "list_length(ls = s)") +
             listStatement("tensor<fp32, [4, 2]> all", "list_gather(indices = tensor<int32, [4]>([0, 1, 2, 3]), ls = s)") +
             listStatement("tensor<fp32, [2]> last", "list_read(index = int32(0), ls = t)"),
         "n, all, last", {{"v", floats({2, 2}, {1, 2, 3, 4})}},
         {{"n", {}, {4}}, {"all", {4, 2}, {0, 0, 3, 4, 0, 0, 1, 2}}, {"last", {2}, {3, 4}}}},
        {"a size named in elem_shape is fixed by the first write", "tensor<fp32, [3, 2]> x",
         listStatement("list<tensor<fp32, [?, 2]>, ?> ls", "make_list(dtype = string(\"fp32\"), elem_shape = (string(\"frames\"), int32(2)), init_length = int32(0))") +
             listStatement("list<tensor<fp32, [?, 2]>, ?> w", "list_write(index = int32(1), ls = ls, value = x)") +
             listStatement("tensor<fp32, [2, ?, 2]> y", "list_gather(indices = tensor<int32, [2]>([1, 0]), ls = w)"),
         "y", {{"x", floats({3, 2}, {1, 2, 3, 4, 5, 6})}}, {{"y", {2, 3, 2}, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}}}},
        {"without elem_shape the first write sets rank and sizes (bool elements)", "tensor<bool, [3]> b",
         listStatement("list<tensor<bool, [?]>, ?> ls", "make_list(dtype = string(\"bool\"), init_length = int32(2))") +
             listStatement("list<tensor<bool, [?]>, ?> w", "list_write(index = int32(0), ls = ls, value = b)") +
             listStatement("tensor<bool, [?]> other", "list_read(index = int32(1), ls = w)"),
         "other", {{"b", ints({3}, {1, 0, 1}, DType::boolean)}}, {{"other", {3}, {0, 0, 0}}}},
        {"cond and identity hand a list on as it is", "bool p, tensor<fp32, [2]> x",
         listStatement(kFloatList + " ls", "make_list(elem_shape = (int32(2)), init_length = int32(1))") +
             listStatement(kFloatList + " same", "identity(x = ls)") +
             "        " + kFloatList + " chosen = cond(pred = p)[name = string(\"c\")] {\n" +
             "    " + listStatement(kFloatList + " w", "list_write(index = int32(1), ls = same, value = x)") +
             "        } -> (w) {\n        } -> (same);\n" + listStatement("int32 n", "list_length(ls = chosen)"),
         "n", {{"p", ints({}, {1}, DType::boolean)}, {"x", floats({2}, {1, 2})}}, {{"n", {}, {2}}}},
    };
    // Every case here is expected to load and run without error; the failing cases are in
    // ListErrorsAreClearErrorsOfTheRunOrTheLoad.
    checkListCases(cases);
}

// The converter's TensorArray loop: for i < n, write x·i at i into a list carried as a
// loop variable, then gather every element. The body also reads a list of the enclosing
// function.
const std::string kListLoop = program(
    "int32 n, tensor<fp32, [2]> x",
    listStatement(kFloatList + " seed0", "make_list(dtype = string(\"fp32\"), elem_shape = (int32(2)), init_length = int32(1))") +
        listStatement(kFloatList + " seed", "list_write(index = int32(0), ls = seed0, value = x)") +
        listStatement(kFloatList + " empty", "make_list(dtype = string(\"fp32\"), dynamic_length = bool(true), elem_shape = (int32(2)), init_length = int32(0))") +
        "        int32 zero = const()[name = string(\"zero\"), val = int32(0)];\n" +
        "        int32 count, " + kFloatList + " filled = while_loop(loop_vars = (zero, empty))[name = string(\"w\")] (int32 i, " + kFloatList + " a) {\n" +
        "    " + listStatement("bool go", "less(x = i, y = n)") + "        } -> (go) (int32 j, " + kFloatList + " b) {\n" +
        "    " + listStatement("fp32 jf", "cast(dtype = string(\"fp32\"), x = j)") +
        "    " + listStatement("tensor<fp32, [2]> base", "list_read(index = int32(0), ls = seed)") +
        "    " + listStatement("tensor<fp32, [2]> row", "mul(x = base, y = jf)") +
        "    " + listStatement(kFloatList + " c", "list_write(index = j, ls = b, value = row)") +
        "    " + listStatement("int32 next", "add(x = j, y = int32(1))") + "        } -> (next, c);\n" +
        listStatement("int32 len", "list_length(ls = filled)") +
        listStatement("tensor<int32, [?]> idx", "range_1d(end = len, start = int32(0), step = int32(1))") +
        listStatement("tensor<fp32, [?, 2]> y", "list_gather(indices = idx, ls = filled)"),
    "count, y");

// One loaded program is run for several values of n, first one after another and then on four
// threads at once.
TEST(MLProgramLists, AWhileLoopFillsAListThatAGatherStacks) {
    // The same Program object serves every run below, including the concurrent ones.
    auto p = loadListProgram(kListLoop);
    const Tensor x = floats({2}, {1, -0.5f});
    struct Case {
        int n;
        Shape shape;
        std::vector<float> rows;
    };
    // Each row j is x·j. With x = [1, -0.5] and n = 4 the rows are [0, 0], [1, -0.5], [2, -1] and
    // [3, -1.5]. With n = 0 the body never runs, so the list stays empty and the gather of an
    // empty range gives shape [0, 2]. The loop stops when i reaches n, so count equals n.
    for (const Case& c : {Case{4, {4, 2}, {0, 0, 1, -0.5f, 2, -1, 3, -1.5f}}, Case{0, {0, 2}, {}}, Case{1, {1, 2}, {0, 0}}}) {
        SCOPED_TRACE(c.n);
        // Inputs are bound by parameter name: n as a scalar int32 and x as a [2] fp32 tensor.
        const auto out = p->run({{"n", ints({}, {c.n})}, {"x", x}});
        EXPECT_EQ(intsOf(out.at("count")), (std::vector<std::int32_t>{c.n}));
        EXPECT_EQ(out.at("y").shape, c.shape);
        EXPECT_EQ(valuesOf(out.at("y")), c.rows);
    }
    // Runs on several threads at once share no list.
    std::vector<std::vector<float>> got(4);
    {
        // The jthreads join when this block ends, so every slot of `got` is filled before the
        // checks below. Each thread writes only its own slot, so no lock is needed.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] { got[static_cast<std::size_t>(t)] = valuesOf(p->run({{"n", ints({}, {t + 1})}, {"x", x}}).at("y")); });
    }
    // Thread t ran with n = t + 1, so it should hold t + 1 rows, and row i is i·x = [i, -0.5·i].
    for (int t = 0; t < 4; ++t) {
        std::vector<float> want;
        for (int i = 0; i <= t; ++i) {
            want.push_back(static_cast<float>(i));
            want.push_back(-0.5f * static_cast<float>(i));
        }
        EXPECT_EQ(got[static_cast<std::size_t>(t)], want);
    }
}

// Each case either loads and then must fail in run(), or must fail in the load itself. An empty
// `inputs` marks a load failure, and the expected ProgramError kind follows from that.
TEST(MLProgramLists, ListErrorsAreClearErrorsOfTheRunOrTheLoad) {
    // A list of fixed length 2 whose two [2] fp32 elements are never written. Index 2 is one past
    // its end, and a write there cannot grow it.
    const std::string fixed2 = listStatement(kFloatList + " ls", "make_list(dynamic_length = bool(false), elem_shape = (int32(2)), init_length = int32(2))");
    struct Case {
        const char* name;
        std::string params, body, outputs;
        TensorMap inputs;  // empty: the load fails
        std::string message;
    };
    const Tensor x2 = floats({2}, {1, 2});
    // The run-time cases check index bounds, element shape and type, a negative index, the scatter
    // row count, reading an element of unknown shape, and a result type differing from its
    // declaration. The later cases check what the load refuses: a list as a function output or
    // parameter, an int8 element type, a loop body writing int32 into an fp32 list, and an unknown
    // op.
    const std::vector<Case> cases = {
        {"read past the end", "tensor<fp32, [2]> x", fixed2 + listStatement("tensor<fp32, [2]> y", "list_read(index = int32(2), ls = ls)"), "y",
         {{"x", x2}}, "op 'list_read' in function 'main' at line 5: reads element 2 of a list of length 2"},
        {"gather past the end", "tensor<fp32, [2]> x", fixed2 + listStatement("tensor<fp32, [2, 2]> y", "list_gather(indices = tensor<int32, [2]>([0, 5]), ls = ls)"),
         "y", {{"x", x2}}, "reads element 5 of a list of length 2"},
        {"write past the end of a fixed-length list", "tensor<fp32, [2]> x",
         fixed2 + listStatement(kFloatList + " w", "list_write(index = int32(2), ls = ls, value = x)") +
             listStatement("int32 n", "list_length(ls = w)"),
         "n", {{"x", x2}}, "writes element 2 of a list of fixed length 2"},
        {"scatter past the end of a fixed-length list", "tensor<fp32, [1, 2]> x",
         fixed2 + listStatement(kFloatList + " w", "list_scatter(indices = tensor<int32, [1]>([7]), ls = ls, value = x)") +
             listStatement("int32 n", "list_length(ls = w)"),
         "n", {{"x", floats({1, 2}, {1, 2})}}, "writes element 7 of a list of fixed length 2"},
        {"an element of the wrong shape", "tensor<fp32, [3]> x",
         fixed2 + listStatement(kFloatList + " w", "list_write(index = int32(0), ls = ls, value = x)") + listStatement("int32 n", "list_length(ls = w)"),
         "n", {{"x", floats({3}, {1, 2, 3})}}, "writes an element of shape [3] into a list of elements [2]"},
        {"an element of the wrong type", "tensor<int32, [2]> x",
         fixed2 + listStatement(kFloatList + " w", "list_write(index = int32(0), ls = ls, value = x)") + listStatement("int32 n", "list_length(ls = w)"),
         "n", {{"x", ints({2}, {1, 2})}}, "writes int32 values into a list of fp32"},
        {"a negative index", "int32 i",
         fixed2 + listStatement("tensor<fp32, [2]> y", "list_read(index = i, ls = ls)"), "y", {{"i", ints({}, {-1})}}, "index -1 is negative"},
        {"scatter values that are not one per index", "tensor<fp32, [3, 2]> x",
         fixed2 + listStatement(kFloatList + " w", "list_scatter(indices = tensor<int32, [2]>([0, 1]), ls = ls, value = x)") +
             listStatement("int32 n", "list_length(ls = w)"),
         "n", {{"x", floats({3, 2}, {1, 2, 3, 4, 5, 6})}}, "value [3, 2] does not hold one element for each of 2 indices"},
        {"an unwritten element of a list whose shape is not known", "tensor<fp32, [2]> x",
         listStatement("list<tensor<fp32, [?]>, ?> ls", "make_list(init_length = int32(1))") +
             listStatement("tensor<fp32, [?]> y", "list_read(index = int32(0), ls = ls)"),
         "y", {{"x", x2}}, "was never written, of a list whose element shape is not known yet"},
        {"a result declared with another element type", "tensor<fp32, [2]> x",
         listStatement("list<tensor<fp16, [2]>, ?> ls", "make_list(elem_shape = (int32(2)), init_length = int32(1))") +
             listStatement("int32 n", "list_length(ls = ls)"),
         "n", {{"x", x2}}, "result 'ls' is list<tensor<fp32, [2]>, 1>, the program declares list<tensor<fp16, [2]>, ?>"},
        // Refused at load.
        {"a list returned by the function", "tensor<fp32, [2]> x", fixed2, "ls", {}, "function 'main' returns the list 'ls': lists live inside a function"},
        {"a list as a parameter of the function", kFloatList + " ls", listStatement("int32 n", "list_length(ls = ls)"), "n", {}, "parameter 'ls' is not a tensor"},
        {"an element type lists do not hold", "tensor<fp32, [2]> x",
         listStatement("list<tensor<int8, [2]>, ?> ls", "make_list(dtype = string(\"int8\"), elem_shape = (int32(2)))") +
             listStatement("int32 n", "list_length(ls = ls)"),
         "n", {}, "dtype \"int8\" is not one of fp16, fp32, int32, bool"},
        {"a loop body writing another element type", "tensor<int32, [2]> x",
         listStatement(kFloatList + " empty", "make_list(elem_shape = (int32(2)), init_length = int32(0))") +
             "        int32 zero = const()[name = string(\"zero\"), val = int32(0)];\n" +
             "        int32 k, " + kFloatList + " out = while_loop(loop_vars = (zero, empty))[name = string(\"w\")] (int32 i, " + kFloatList + " a) {\n" +
             "    " + listStatement("bool go", "less(x = i, y = int32(2))") + "        } -> (go) (int32 j, " + kFloatList + " b) {\n" +
             "    " + listStatement(kFloatList + " c", "list_write(index = j, ls = b, value = x)") +
             "    " + listStatement("int32 next", "add(x = j, y = int32(1))") + "        } -> (next, c);\n" +
             listStatement("int32 n", "list_length(ls = out)"),
         "n", {}, "op 'list_write' in function 'main' at line 9: writes int32 values into a list of fp32"},
        {"an op nobody knows", "tensor<fp32, [2]> x", listStatement("tensor<fp32, [2]> y", "list_frobnicate(x = x)"), "y", {}, "unknown op 'list_frobnicate'"},
    };
    // Every case should end in the catch block; reaching ADD_FAILURE, or the ASSERT below, means
    // the expected error never came.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = program(c.params, c.body, c.outputs);
        try {
            // For a load case a successful load reaches ASSERT_FALSE, which fails and returns from
            // the whole test, so the cases after it are not checked.
            auto p = loadListProgram(text);
            ASSERT_FALSE(c.inputs.empty()) << "loaded";
            (void)p->run(c.inputs);
            // ADD_FAILURE records the failure and keeps going, so a run that wrongly succeeds
            // still lets the remaining cases be checked.
            ADD_FAILURE() << "ran";
        } catch (const ProgramError& e) {
            // A run case whose error is thrown while loading would show up here with kind
            // invalidProgram and fail this check. An exception of another type is not caught here
            // and fails the test.
            EXPECT_EQ(e.kind(), c.inputs.empty() ? ProgramError::Kind::invalidProgram : ProgramError::Kind::execution) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// ---- classify -------------------------------------------------------------------------------

// A classifier over three classes; `classes` is either a literal argument or a const.
std::string classifierText(const std::string& labelType, const std::string& classesStatement, const std::string& classesArgument) {
    // The program takes p of shape [1, 3] and returns `label` of the given label type and `probs`,
    // a dict from label to fp64. classesStatement is inserted before the classify line and is
    // either empty or a const that classesArgument then names.
    return program("tensor<fp32, [1, 3]> p",
                   classesStatement + "        " + labelType + " label, dict<" + labelType + ", fp64> probs = classify(classes = " + classesArgument +
                       ", probabilities = p)[name = string(\"cls\")];",
                   "label, probs");
}

// Wraps three floats into a 1×3 float32 MultiArray under the input name and runs one prediction.
// The named output is dereferenced as it comes back, so it must be present. Each call runs a whole
// prediction, so reading two outputs runs the model twice.
FeatureValue predictClass(const Model& model, const std::vector<float>& probabilities, const char* output, const char* input = "p") {
    MultiArray a(platform::ml::Shape{1, 3}, MultiArrayDataType::float32);
    a.assign(std::span<const float>(probabilities));
    const auto result = model.prediction(DictionaryFeatureProvider(FeatureMap{{input, FeatureValue(a)}}));
    return *result.featureValue(output);
}

// Two models with the same probabilities input differ only in their label type. Both are checked
// through Model's description and its predictions.
TEST(MLProgramLists, AClassifierGivesTheLabelAndEveryProbabilityThroughTheModel) {
    TempFolder root;
    // Three string classes given as a literal list argument.
    const fs::path strings = writeModel(root.path(), "Strings", classifierText("string", "", "list<string, 3>([\"cat\", \"dog\", \"eel\"])"));
    // int64 labels beyond the int32 range, from a const statement.
    const fs::path numbers =
        writeModel(root.path(), "Numbers",
                   classifierText("int64", "        list<int64, 3> names = const()[name = string(\"names\"), val = list<int64, 3>([7, -2, 5000000000])];\n", "names"));
    // Both models are loaded from folders written by writeModel under the same temporary root.
    auto byName = Model::load(strings);
    auto byNumber = Model::load(numbers);

    const ModelDescription& d = byName->description();
    // The outputs come in the order the function returns them: label, then probs. The key type of
    // the dictionary follows the label type.
    ASSERT_EQ(d.outputs.size(), 2u);
    EXPECT_EQ(d.outputs[0].type, FeatureType::string);
    EXPECT_EQ(d.outputs[1].type, FeatureType::dictionary);
    EXPECT_EQ(d.outputs[1].dictionaryKeyType, FeatureType::string);
    EXPECT_EQ(byNumber->description().outputs[0].type, FeatureType::int64);
    EXPECT_EQ(byNumber->description().outputs[1].dictionaryKeyType, FeatureType::int64);

    // Ties go to the first class holding the largest probability.
    struct Case {
        std::vector<float> p;
        const char* name;
        std::int64_t number;
    };
    // {0.4, 0.2, 0.4} ties cat with eel and gives cat; {0.25, 0.375, 0.375} ties dog with eel and
    // gives dog. 5000000000 is above the int32 maximum of 2147483647, so getting it back shows
    // int64 labels are kept whole.
    for (const Case& c : {Case{{0.1f, 0.7f, 0.2f}, "dog", -2}, Case{{0.2f, 0.3f, 0.5f}, "eel", 5000000000}, Case{{0.4f, 0.2f, 0.4f}, "cat", 7},
                          Case{{0.25f, 0.375f, 0.375f}, "dog", -2}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(predictClass(*byName, c.p, "label").stringValue(), c.name);
        EXPECT_EQ(predictClass(*byNumber, c.p, "label").int64Value(), c.number);
        const FeatureValue names = predictClass(*byName, c.p, "probs");
        ASSERT_NE(names.stringDictionaryValue(), nullptr);
        // The fp32 probabilities are expected to be widened to double exactly. The dictionary
        // holds double(0.1f), not 0.1, so the comparison can stay exact.
        EXPECT_EQ(*names.stringDictionaryValue(),
                  (StringDictionary{{"cat", double(c.p[0])}, {"dog", double(c.p[1])}, {"eel", double(c.p[2])}}));
        const FeatureValue numbered = predictClass(*byNumber, c.p, "probs");
        ASSERT_NE(numbered.int64DictionaryValue(), nullptr);
        EXPECT_EQ(*numbered.int64DictionaryValue(),
                  (Int64Dictionary{{7, double(c.p[0])}, {-2, double(c.p[1])}, {5000000000, double(c.p[2])}}));
    }
}

// Each text must be refused at load with an invalidProgram error that names the cause.
TEST(MLProgramLists, MisplacedOrMistypedClassifiersFailTheLoad) {
    const std::string classes = "list<string, 3>([\"a\", \"b\", \"c\"])";
    struct Case {
        const char* name;
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"fp16 probabilities",
         program("tensor<fp16, [3]> p", "        string label, dict<string, fp64> probs = classify(classes = " + classes + ", probabilities = p)[name = string(\"c\")];",
                 "label, probs"),
         "probabilities must be fp32, got fp16"},
        {"fewer probabilities than classes",
         program("tensor<fp32, [2]> p", "        string label, dict<string, fp64> probs = classify(classes = " + classes + ", probabilities = p)[name = string(\"c\")];",
                 "label, probs"),
         "has 3 classes and 2 probabilities"},
        {"labels of another type",
         program("tensor<fp32, [3]> p",
                 "        string label, dict<string, fp64> probs = classify(classes = list<int32, 3>([1, 2, 3]), probabilities = p)[name = string(\"c\")];",
                 "label, probs"),
         "classes must be int64 or string labels, not int32"},
        {"a result read by a later op",
         program("tensor<fp32, [3]> p",
                 "        string label, dict<string, fp64> probs = classify(classes = " + classes + ", probabilities = p)[name = string(\"c\")];\n"
                 "        string again = identity(x = label)[name = string(\"i\")];",
                 "again, probs"),
         "its result 'label' is not returned by the function"},
        {"inside a block",
         program("bool q, tensor<fp32, [3]> p",
                 "        string label = cond(pred = q)[name = string(\"k\")] {\n"
                 "            string l, dict<string, fp64> d = classify(classes = " + classes + ", probabilities = p)[name = string(\"c\")];\n"
                 "        } -> (l) {\n"
                 "            string m = const()[name = string(\"m\"), val = string(\"none\")];\n"
                 "        } -> (m);",
                 "label"),
         "op 'classify' inside a block"},
    };
    // A text that loads adds a failure and the loop moves on. A text that is refused must report
    // invalidProgram with the expected message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)loadListProgram(c.text);
            ADD_FAILURE() << "loaded";
        } catch (const ProgramError& e) {
            EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// ---- the package form ---------------------------------------------------------------------------

// A package holding the TensorArray loop and a classifier over the sum of the gathered
// rows: the package and the compiled folder of the same text agree.
TEST(MLProgramLists, ListsAndAClassifierRunFromAPackage) {
    // The temporary root holds both the package and the plain model folder, and is removed with
    // them when the test ends.
    TempFolder root;
    // The list ends with element 0 = x and element 1 = x². expand_dims makes x² a one-row [1, 1,
    // 3] block for scatter. The gather gives [2, 1, 3], and the sum over axis 0 is x + x². softmax
    // keeps the order of its inputs, so the largest probability falls on the largest sum.
    const std::string text = program(
        "tensor<fp32, [1, 3]> x",
        listStatement("list<tensor<fp32, [1, 3]>, ?> empty", "make_list(dtype = string(\"fp32\"), elem_shape = (int32(1), int32(3)), init_length = int32(0))") +
            listStatement("list<tensor<fp32, [1, 3]>, ?> one", "list_write(index = int32(0), ls = empty, value = x)") +
            listStatement("tensor<fp32, [1, 3]> x2", "mul(x = x, y = x)") +
            listStatement("tensor<fp32, [1, 1, 3]> block", "expand_dims(axes = tensor<int32, [1]>([0]), x = x2)") +
            listStatement("list<tensor<fp32, [1, 3]>, ?> two", "list_scatter(indices = tensor<int32, [1]>([1]), ls = one, value = block)") +
            listStatement("tensor<fp32, [2, 1, 3]> rows", "list_gather(indices = tensor<int32, [2]>([0, 1]), ls = two)") +
            listStatement("tensor<fp32, [1, 3]> sum", "reduce_sum(axes = tensor<int32, [1]>([0]), keep_dims = bool(false), x = rows)") +
            listStatement("tensor<fp32, [1, 3]> p", "softmax(axis = int32(-1), x = sum)") +
            "        string label, dict<string, fp64> probs = classify(classes = list<string, 3>([\"low\", \"mid\", \"high\"]), probabilities = p)[name = string(\"c\")];",
        "label, probs");
    // The program text becomes the mlprogram field of a specification-version-9 model message,
    // from which the package is written.
    proto::Model m;
    m.set_specificationversion(9);
    *m.mutable_mlprogram() = programMessage(text);
    const fs::path package = writePackage(root.path(), "Lists", m);
    // The package is loaded with LoadOptions{true}; the model written from the same text with
    // writeModel and default options is the reference it is compared against.
    auto fromPackage = Model::load(package, {}, LoadOptions{true});
    auto fromText = Model::load(writeModel(root.path(), "Lists", text));
    // Both forms must agree on the label and on the whole probabilities dictionary, compared
    // exactly.
    for (const auto& input : {std::vector<float>{0.5f, 1, -2}, std::vector<float>{-1, 0.5f, 1.5f}}) {
        const FeatureValue label = predictClass(*fromPackage, input, "label", "x");
        EXPECT_EQ(label.stringValue(), predictClass(*fromText, input, "label", "x").stringValue());
        EXPECT_EQ(*predictClass(*fromPackage, input, "probs", "x").stringDictionaryValue(),
                  *predictClass(*fromText, input, "probs", "x").stringDictionaryValue());
    }
    // x + x² ties at "mid" and "high" for the first input (the first wins), and is
    // largest at "high" for the second.
    EXPECT_EQ(predictClass(*fromPackage, {0.5f, 1, -2}, "label", "x").stringValue(), "mid");
    // For {-1, 0.5, 1.5}, x + x² is 0, 0.75 and 3.75, so "high" wins. For {0.5, 1, -2} it is 0.75,
    // 2 and 2, equal softmax values, so "mid" wins as the first of them.
    EXPECT_EQ(predictClass(*fromPackage, {-1, 0.5f, 1.5f}, "label", "x").stringValue(), "high");
    // The second output, probs, reaches the Model description as a dictionary feature in the
    // package form too.
    EXPECT_EQ(fromPackage->description().outputs.at(1).type, FeatureType::dictionary);
}

}  // namespace
}  // namespace platform::ml::mlprogram
