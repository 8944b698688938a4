// cond and while_loop run by the executor: both branches, loops of 0 and N iterations
// reading the enclosing scope, loop variables that change shape, states written from a
// block, a runaway loop ended by the caller's cancellation; and results whose shapes
// depend on values (the function then runs op by op).
#include "Platform/ML/MLProgram/Program.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace platform::ml::mlprogram {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One static folder, created on first use, serves every program this file loads.
std::shared_ptr<const Program> load(const std::string& text) {
    static TempFolder folder;
    return Program::fromText(text, folder.path());
}

// Builds a scalar boolean (shape {}) holding 1 or 0.
Tensor boolTensor(bool v) { return ints({}, {v ? 1 : 0}, DType::boolean); }

// Returns "" when the load succeeds. Otherwise it checks that the error kind is invalidProgram and
// returns the message, so tests can match substrings of it.
std::string loadError(const std::string& text) {
    try {
        (void)load(text);
        return "";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.kind(), ProgramError::Kind::invalidProgram) << e.what();
        return e.what();
    }
}

// y = p ? x·2 : sum(x) − 2 over the axes of an outer constant (one computed at load, which
// reduce_sum needs as a constant inside the block); both branches read x and constants of
// the enclosing function.
const std::string kCond = program("bool p, tensor<fp32, [2, 2]> x",
                                  "        tensor<fp32, [2, 2]> two = const()[name = string(\"two\"), val = tensor<fp32, [2, 2]>([2, 2, 2, 2])];\n"
                                  "        tensor<int32, [1]> ax0 = const()[name = string(\"ax0\"), val = tensor<int32, [1]>([0])];\n"
                                  "        tensor<int32, [1]> ax = add(x = ax0, y = tensor<int32, [1]>([1]))[name = string(\"ax\")];\n"
                                  "        tensor<fp32, [2, 2]> y = cond(pred = p)[name = string(\"c\")] {\n"
                                  "            tensor<fp32, [2, 2]> a = mul(x = x, y = two)[name = string(\"a\")];\n"
                                  "        } -> (a) {\n"
                                  "            tensor<fp32, [2, 1]> s = reduce_sum(axes = ax, keep_dims = bool(true), x = x)[name = string(\"s\")];\n"
                                  "            tensor<fp32, [2, 2]> b = sub(x = s, y = two)[name = string(\"b\")];\n"
                                  "        } -> (b);",
                                  "y");

// For x = [[1, 2], [3, 4]], true gives x · 2 = 2, 4, 6, 8. False uses ax = [0] + [1] = [1], so the
// row sums 3 and 7 are kept as [2, 1], and subtracting two broadcasts them to 1, 1, 5, 5.
TEST(MLProgramControlFlow, CondRunsTheChosenBranchOverTheEnclosingScope) {
    auto p = load(kCond);
    const Tensor x = floats({2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(valuesOf(p->run({{"p", boolTensor(true)}, {"x", x}}).at("y")), (std::vector<float>{2, 4, 6, 8}));
    EXPECT_EQ(valuesOf(p->run({{"p", boolTensor(false)}, {"x", x}}).at("y")), (std::vector<float>{1, 1, 5, 5}));
}

// (i, acc) = (0, init); while i < n: (i + 1, acc + x)
const std::string kLoop = program("int32 n, tensor<fp32, [2]> x, tensor<fp32, [2]> init",
                                  "        int32 zero = const()[name = string(\"zero\"), val = int32(0)];\n"
                                  "        int32 count, tensor<fp32, [2]> total = while_loop(loop_vars = (zero, init))[name = string(\"w\")]"
                                  " (int32 i, tensor<fp32, [2]> acc) {\n"
                                  "            bool go = less(x = i, y = n)[name = string(\"go\")];\n"
                                  "        } -> (go) (int32 j, tensor<fp32, [2]> sum) {\n"
                                  "            int32 one = const()[name = string(\"one\"), val = int32(1)];\n"
                                  "            int32 next = add(x = j, y = one)[name = string(\"next\")];\n"
                                  "            tensor<fp32, [2]> more = add(x = sum, y = x)[name = string(\"more\")];\n"
                                  "        } -> (next, more);",
                                  "count, total");

TEST(MLProgramControlFlow, WhileLoopRunsZeroAndManyIterations) {
    auto p = load(kLoop);
    const Tensor x = floats({2}, {0.5f, -1});
    const Tensor init = floats({2}, {10, 20});
    struct Case {
        int n;
        std::int32_t count;
        std::vector<float> total;
    };
    // n = 0 and n = −3 run no iteration, because less(0, n) is false at once, and leave init. n =
    // 5 adds x five times: 10 + 2.5 = 12.5 and 20 − 5 = 15. n = 40 gives 10 + 20 = 30 and 20 − 40
    // = −20, all exact in fp32.
    for (const Case& c : {Case{0, 0, {10, 20}}, Case{-3, 0, {10, 20}}, Case{5, 5, {12.5f, 15}}, Case{40, 40, {30, -20}}}) {
        SCOPED_TRACE(c.n);
        const auto out = p->run({{"n", ints({}, {c.n})}, {"x", x}, {"init", init}});
        EXPECT_EQ(intsOf(out.at("count")), (std::vector<std::int32_t>{c.count}));
        EXPECT_EQ(valuesOf(out.at("total")), c.total);
    }
}

TEST(MLProgramControlFlow, LoopVariablesThatGrowAreShapedAsTheyRun) {
    // acc grows by x each iteration; the op after the loop sees the final shape.
    const std::string text = program(
        "int32 n, tensor<fp32, [1]> x",
        "        int32 zero = const()[name = string(\"zero\"), val = int32(0)];\n"
        "        int32 count, tensor<fp32, [?]> grown = while_loop(loop_vars = (zero, x))[name = string(\"w\")]"
        " (int32 i, tensor<fp32, [?]> acc) {\n"
        "            bool go = less(x = i, y = n)[name = string(\"go\")];\n"
        "        } -> (go) (int32 j, tensor<fp32, [?]> a) {\n"
        "            int32 one = const()[name = string(\"one\"), val = int32(1)];\n"
        "            int32 next = add(x = j, y = one)[name = string(\"next\")];\n"
        "            tensor<fp32, [?]> b = concat(axis = int32(0), values = (a, x))[name = string(\"b\")];\n"
        "        } -> (next, b);\n"
        "        tensor<fp32, [?]> y = mul(x = grown, y = grown)[name = string(\"y\")];",
        "y");
    auto p = load(text);
    // n = 3 appends x three times to the starting [2], giving [2, 2, 2, 2], which squares to 4s. n
    // = 0 returns x itself, so [3] squares to [9].
    EXPECT_EQ(valuesOf(p->run({{"n", ints({}, {3})}, {"x", floats({1}, {2})}}).at("y")), (std::vector<float>{4, 4, 4, 4}));
    EXPECT_EQ(valuesOf(p->run({{"n", ints({}, {0})}, {"x", floats({1}, {3})}}).at("y")), (std::vector<float>{9}));
}

// Only the true block writes acc; the false block returns old and writes nothing.
TEST(MLProgramControlFlow, ABranchWritesAStateOfTheFunction) {
    const std::string text = program(
        "bool p, tensor<fp16, [2]> x, state<tensor<fp16, [2]>> acc",
        "        tensor<fp16, [2]> old = read_state(input = acc)[name = string(\"old\")];\n"
        "        tensor<fp16, [2]> y = cond(pred = p)[name = string(\"c\")] {\n"
        "            tensor<fp16, [2]> sum = add(x = old, y = x)[name = string(\"sum\")];\n"
        "            write_state(data = sum, input = acc)[name = string(\"w\")];\n"
        "        } -> (sum) {\n"
        "        } -> (old);",
        "y");
    auto p = load(text);
    // The first run expects old + x = 1, 2, so the state is read as zeros here.
    Tensor state = Tensor::make(DType::fp16, {2});
    const Tensor x = floats({2}, {1, 2}, DType::fp16);
    // True writes 1, 2 into acc and returns it. False returns that same 1, 2 and leaves acc alone.
    // The third run adds x again for 2, 4, and the last check reads the caller's own Tensor, which
    // must hold the written values.
    EXPECT_EQ(valuesOf(p->run({{"p", boolTensor(true)}, {"x", x}}, {{"acc", state}}).at("y")), (std::vector<float>{1, 2}));
    EXPECT_EQ(valuesOf(p->run({{"p", boolTensor(false)}, {"x", x}}, {{"acc", state}}).at("y")), (std::vector<float>{1, 2}));
    EXPECT_EQ(valuesOf(p->run({{"p", boolTensor(true)}, {"x", x}}, {{"acc", state}}).at("y")), (std::vector<float>{2, 4}));
    EXPECT_EQ(valuesOf(state), (std::vector<float>{2, 4}));
}

TEST(MLProgramControlFlow, ARunawayLoopEndsWhenTheCallerCancels) {
    // The condition block returns the constant yes, so only cancellation can end this loop; each
    // iteration doubles b.
    const std::string text = program("tensor<fp32, [2]> x",
                                     "        bool yes = const()[name = string(\"yes\"), val = bool(true)];\n"
                                     "        tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string(\"w\")] (tensor<fp32, [2]> a) {\n"
                                     "        } -> (yes) (tensor<fp32, [2]> b) {\n"
                                     "            tensor<fp32, [2]> c = add(x = b, y = b)[name = string(\"c\")];\n"
                                     "        } -> (c);",
                                     "y");
    auto p = load(text);
    const Tensor x = floats({2}, {1, 2});
    // Asked to stop before it starts.
    std::stop_source stopped;
    // Stopped before run is called: the error must be of kind cancelled and report 0 iterations on
    // the while_loop op.
    stopped.request_stop();
    try {
        (void)p->run({{"x", x}}, {}, stopped.get_token());
        ADD_FAILURE() << "the loop ran to an end";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.kind(), ProgramError::Kind::cancelled);
        EXPECT_STREQ(e.what(), "op 'while_loop' in function 'main' at line 5: cancelled after 0 iterations");
    }
    // Asked to stop while it runs on another thread.
    std::stop_source source;
    // kind stays empty unless the run throws. The stop may come before or after the worker reaches
    // the loop, and the run must end cancelled either way.
    std::optional<ProgramError::Kind> kind;
    std::jthread worker([&] {
        try {
            (void)p->run({{"x", x}}, {}, source.get_token());
        } catch (const ProgramError& e) {
            kind = e.kind();
        }
    });
    source.request_stop();
    // Joining before kind is read keeps the worker's write ahead of the check.
    worker.join();
    EXPECT_EQ(kind, ProgramError::Kind::cancelled);
}

// Each result's shape depends on input values, not only on declared types.
TEST(MLProgramControlFlow, ResultsShapedByValuesRunOpByOp) {
    struct Case {
        const char* name;
        std::string params, body;
        TensorMap inputs;
        std::vector<float> expected;
        Shape shape;
    };
    const std::vector<Case> cases = {
        {"non_zero", "tensor<fp32, [2, 3]> x",
         "        tensor<int32, [?, 2]> nz = non_zero(x = x)[name = string(\"nz\")];\n"
         "        tensor<int32, [?, 2]> y = add(x = nz, y = nz)[name = string(\"y\")];",
         {{"x", floats({2, 3}, {0, 5, 0, -1, 0, 2})}}, {0, 2, 2, 0, 2, 4}, {3, 2}},
        {"range_1d to an input", "int32 n",
         "        tensor<int32, [?]> y = range_1d(end = n, start = int32(1), step = int32(2))[name = string(\"y\")];",
         {{"n", ints({}, {8})}}, {1, 3, 5, 7}, {4}},
        {"reshape to a shape input", "tensor<fp32, [6]> x, tensor<int32, [2]> s",
         "        tensor<fp32, [?, ?]> y = reshape(shape = s, x = x)[name = string(\"y\")];",
         {{"x", floats({6}, {1, 2, 3, 4, 5, 6})}, {"s", ints({2}, {3, -1})}}, {1, 2, 3, 4, 5, 6}, {3, 2}},
        {"slice with begin from an input", "tensor<fp32, [5]> x, tensor<int32, [1]> b",
         "        tensor<fp32, [?]> y = slice_by_index(begin = b, end = tensor<int32, [1]>([5]), x = x)[name = string(\"y\")];",
         {{"x", floats({5}, {1, 2, 3, 4, 5})}, {"b", ints({1}, {3})}}, {4, 5}, {2}},
    };
    // non_zero of [0, 5, 0, −1, 0, 2] finds (0, 1), (1, 0) and (1, 2), which doubled give 0, 2, 2,
    // 0, 2, 4 as [3, 2]. range_1d from 1 to 8 by 2 gives 1, 3, 5, 7. [3, −1] over 6 values gives
    // [3, 2]. The slice from 3 to 5 gives 4, 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = load(program(c.params, c.body, "y"));
        const Tensor y = p->run(c.inputs).at("y");
        EXPECT_EQ(y.shape, c.shape);
        std::vector<float> got;
        // Values are read through number(k) as floats, so int32 and fp32 results compare in one
        // vector.
        for (std::size_t k = 0; k < y.count(); ++k) got.push_back(static_cast<float>(y.number(k)));
        EXPECT_EQ(got, c.expected);
    }
}

// Every body is placed in a function taking bool p and fp32 [2] x, and must fail at load with the
// given fragment in its message.
TEST(MLProgramControlFlow, MalformedBlocksFailTheLoad) {
    struct Case {
        const char* name;
        std::string body, message;
    };
    const std::vector<Case> cases = {
        {"branch types differ",
         "        tensor<fp32, [2]> y = cond(pred = p)[name = string(\"c\")] {\n        } -> (x) {\n"
         "            tensor<int32, [2]> i = cast(dtype = string(\"int32\"), x = x)[name = string(\"i\")];\n        } -> (i);",
         "block 1 returns tensor<int32, [2]> as value 0, expected fp32"},
        {"one block", "        tensor<fp32, [2]> y = cond(pred = p)[name = string(\"c\")] {\n        } -> (x);", "needs two blocks, has 1"},
        {"undefined read", "        tensor<fp32, [2]> y = cond(pred = p)[name = string(\"c\")] {\n        } -> (x) {\n        } -> (ghost);",
         "undefined variable 'ghost' used by op 'cond'"},
        {"loop block parameters",
         "        tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string(\"w\")] {\n        } -> (p) (tensor<fp32, [2]> b) {\n        } -> (b);",
         "block 0 takes 0 parameters, expected 1"},
        {"condition not bool",
         "        tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string(\"w\")] (tensor<fp32, [2]> a) {\n        } -> (a) (tensor<fp32, [2]> b) {\n        } -> (b);",
         "block 0 returns tensor<fp32, [2]> as value 0, expected bool"},
        {"blocks on another op", "        tensor<fp32, [2]> y = relu(x = x)[name = string(\"r\")] {\n        } -> (x);", "op 'relu' takes no blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(loadError(program("bool p, tensor<fp32, [2]> x", c.body, "y")), HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
