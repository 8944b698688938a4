/*
 * Builds op definitions for cond and while_loop, each over two compiled blocks.
 * controlFlowDefinition checks the block count, parameters and output types once, then shares one
 * Flow between an infer lambda, which declares the result types and shapes, and a run lambda. The
 * run lambda picks a branch, or repeats test and body, binding loop variables and captured values
 * before each block run and handing the results to the op. Cancellation comes through a
 * thread-local stop_token pointer that CancellationScope sets and restores; while_loop checks it
 * before each iteration. freeVariables gives the names a block uses but does not define, nested
 * blocks included.
 */
#include "Platform/ML/MLProgram/ControlFlow.h"

#include <set>

namespace platform::ml::mlprogram {

namespace {

// Null means no scope is active on this thread. Otherwise it points at the token of the innermost
// CancellationScope, valid while that scope lives.
thread_local const std::stop_token* currentStop = nullptr;


// Gathers, in order, the names read by op inputs, the free names of nested blocks (through
// freeVariables, so their own definitions drop out), then the block's outputs. Duplicates are
// kept; freeVariables removes them.
void collectUses(const Block& block, std::vector<std::string_view>& uses) {
    for (const Operation& op : block.operations) {
        for (const Argument& a : op.inputs)
            for (const Binding& b : a.bindings)
                if (b.isName()) uses.push_back(b.name());
        for (const Block& nested : op.blocks)
            for (const auto& name : freeVariables(nested)) uses.push_back(name);
    }
    for (const auto& name : block.outputs) uses.push_back(name);
}

Shape fixedShape(const TensorType& t) {
    Shape s;
    for (auto d : t.dims) s.push_back(static_cast<std::size_t>(d));
    return s;
}

// Built once by controlFlowDefinition and shared by pointer between the infer and run lambdas.
// fixed is cleared when a declared dimension is negative or a result is a list.
struct Flow {
    std::string type;  // "cond" or "while_loop"
    std::vector<BlockFunction> blocks;
    std::vector<TensorType> results;
    std::vector<Captured> captured;
    bool fixed = true;  // every result has fixed dimensions
};

// The inputs and states of a block run: its parameters bound to `params`, then the
// captured values.
void bindBlock(const OpContext& c, const Flow& f, const BlockFunction& block, const std::vector<Tensor>& params, TensorMap& inputs,
               TensorMap& states) {
    const auto& sig = block.signature;
    // Parameters are bound by position. For loops their count was checked against loop_vars when
    // the definition was built; cond blocks get none.
    for (std::size_t k = 0; k < params.size(); ++k) inputs.insert_or_assign(sig.inputs[k].name, params[k]);
    if (f.captured.empty()) return;
    // The "captured" list lines up with f.captured index by index. Constant captures are skipped
    // here, and since captures are bound after the parameters, a capture with a parameter's name
    // wins.
    const auto values = c.list("captured");
    for (std::size_t k = 0; k < f.captured.size(); ++k) {
        const Captured& cap = f.captured[k];
        if (cap.constant) continue;
        (cap.type.isState ? states : inputs).insert_or_assign(cap.name, *values[k]);
    }
}

// Runs a block; a value that does not fit the block's parameters is an error of this run.
TensorMap runBlock(const OpContext& c, const BlockFunction& block, const TensorMap& inputs, const TensorMap& states) {
    try {
        return block.run(inputs, states);
    } catch (const ProgramError& e) {
        // Only invalidInput errors are reported through c.fail with this op's context; errors of
        // any other kind pass on unchanged through the rethrow.
        if (e.kind() == ProgramError::Kind::invalidInput) c.fail(std::string("a block cannot take its values: ") + e.what());
        throw;
    }
}

// Gives the op its results: into the planned buffers when the shapes were fixed, else as
// they come.
void deliver(const OpContext& c, const Flow& f, std::vector<Tensor> values) {
    // The dtype is checked in both modes. In fixed mode the shape is also compared against the
    // buffer planned from the declared dimensions.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Tensor& v = values[i];
        if (v.dtype != f.results[i].dtype)
            c.fail("result " + std::to_string(i) + " is " + std::string(dtypeName(v.dtype)) + ", declared " + f.results[i].describe());
        if (!f.fixed) {
            c.setResult(i, v);
            continue;
        }
        Tensor& out = c.out(i);
        if (v.shape != out.shape)
            c.fail("result " + std::to_string(i) + " has shape " + describe(v.shape) + ", declared " + f.results[i].describe());
        if (v.count()) std::copy_n(static_cast<const std::int32_t*>(v.data), v.count(), static_cast<std::int32_t*>(out.data));
    }
}

std::vector<Tensor> outputsOf(const BlockFunction& block, const TensorMap& produced) {
    std::vector<Tensor> out;
    // at() throws when the block did not produce one of its declared outputs.
    for (const auto& f : block.signature.outputs) out.push_back(produced.at(f.name));
    return out;
}

void declareResults(const OpContext& c, const Flow& f) {
    // Without fixed shapes the op is first marked with dependsOnData; then every result is
    // declared with its type and declared dimensions.
    if (!f.fixed) c.dependsOnData();
    for (std::size_t i = 0; i < f.results.size(); ++i) c.setOutput(i, f.results[i].dtype, fixedShape(f.results[i]));
}

void runCond(const OpContext& c, const Flow& f) {
    const Tensor& pred = c.in("pred");
    // Branch 0 runs when the first element of pred is nonzero, branch 1 otherwise; cond blocks
    // take no parameters.
    const BlockFunction& branch = f.blocks[pred.number(0) != 0 ? 0 : 1];
    TensorMap inputs, states;
    bindBlock(c, f, branch, {}, inputs, states);
    deliver(c, f, outputsOf(branch, runBlock(c, branch, inputs, states)));
}

void runLoop(const OpContext& c, const Flow& f) {
    std::vector<Tensor> vars;
    // Copies of the initial values, replaced by the body's outputs after each iteration.
    for (const Tensor* t : c.list("loop_vars")) vars.push_back(*t);
    const BlockFunction& test = f.blocks[0];
    const BlockFunction& body = f.blocks[1];
    const std::stop_token& cancel = currentCancellation();
    auto cancelled = [&](std::size_t iterations) {
        return ProgramError(ProgramError::Kind::cancelled, "op 'while_loop' in function '" + c.site().function + "' at line " +
                                                               std::to_string(c.site().line) + ": cancelled after " + std::to_string(iterations) +
                                                               " iterations");
    };
    for (std::size_t iterations = 0;; ++iterations) {
        // Checked before every iteration, the first test included, so a stop requested beforehand
        // throws after 0 iterations.
        if (cancel.stop_requested()) throw cancelled(iterations);
        // A cancellation that comes while a block runs stops it at its next op: the loop
        // reports it as its own, whichever op of the blocks saw it first.
        try {
            TensorMap inputs, states;
            bindBlock(c, f, test, vars, inputs, states);
            const Tensor go = outputsOf(test, runBlock(c, test, inputs, states)).at(0);
            if (go.dtype != DType::boolean || go.count() != 1) c.fail("the condition block must return one bool");
            // Zero ends the loop. vars then holds the last body outputs, or the initial values
            // when the first test fails.
            if (go.i()[0] == 0) break;
            // Both maps are cleared so that the test's bindings do not linger in the body's run,
            // since insert_or_assign only adds or replaces.
            inputs.clear();
            states.clear();
            bindBlock(c, f, body, vars, inputs, states);
            vars = outputsOf(body, runBlock(c, body, inputs, states));
        } catch (const ProgramError& e) {
            // A cancelled error is replaced by this loop's message and iteration count only when
            // this thread's token has been stopped; any other error passes on as it is.
            if (e.kind() != ProgramError::Kind::cancelled || !cancel.stop_requested()) throw;
            throw cancelled(iterations);
        }
    }
    deliver(c, f, std::move(vars));
}

}  // namespace

bool isControlFlow(std::string_view opType) { return opType == "cond" || opType == "while_loop"; }

// Block parameters and the outputs of every op count as defined wherever they appear. The result
// keeps the order of first use, with each name once; its views point into the block's strings.
std::vector<std::string_view> freeVariables(const Block& block) {
    std::set<std::string_view> defined;
    for (const Param& p : block.params) defined.insert(p.name);
    for (const Operation& op : block.operations)
        for (const Param& r : op.outputs) defined.insert(r.name);
    std::vector<std::string_view> uses;
    collectUses(block, uses);
    std::vector<std::string_view> out;
    std::set<std::string_view> seen;
    for (auto& name : uses)
        if (!defined.count(name) && seen.insert(name).second) out.push_back(name);
    return out;
}

std::shared_ptr<const OpDefinition> controlFlowDefinition(const Operation& op, const std::string& function,
                                                          const std::vector<Captured>& captured, const BlockBuilder& build) {
    const std::string where = "op '" + std::string(op.type) + "' in function '" + function + "' at line " + std::to_string(op.pos.line);
    auto f = std::make_shared<Flow>();
    f->type = op.type;
    f->captured = captured;
    for (const Param& r : op.outputs) {
        TensorType t;
        t.dtype = r.type.dtype;
        t.dims = r.type.dims;
        // A negative dimension is one whose size is not known in advance.
        for (auto d : t.dims)
            if (d < 0) f->fixed = false;
        // A list (a TensorArray carried through a loop) is handed on as a value.
        if (r.type.kind == TypeDecl::Kind::list) f->fixed = false;
        f->results.push_back(std::move(t));
    }
    // Both ops need exactly two blocks: cond's true and false branches, or the loop's test and
    // body.
    if (op.blocks.size() != 2) throw invalidProgram(where + ": needs two blocks, has " + std::to_string(op.blocks.size()));
    std::size_t loopVars = 0;
    for (const Argument& a : op.inputs)
        if (a.name == "loop_vars") loopVars = a.bindings.size();
    const bool loop = op.type == "while_loop";
    // A while_loop has one result per loop variable: with 2 loop_vars, the test takes 2 parameters
    // and returns 1 bool, and the body takes 2 and returns 2.
    if (loop && loopVars != f->results.size())
        throw invalidProgram(where + ": has " + std::to_string(loopVars) + " loop variables and " + std::to_string(f->results.size()) + " results");
    for (std::size_t b = 0; b < 2; ++b) {
        const Block& block = op.blocks[b];
        const std::size_t params = loop ? loopVars : 0;
        if (block.params.size() != params)
            throw invalidProgram(where + ": block " + std::to_string(b) + " takes " + std::to_string(block.params.size()) + " parameters, expected " +
                          std::to_string(params));
        f->blocks.push_back(build(block, captured));
        const auto& outs = f->blocks.back().signature.outputs;
        const bool test = loop && b == 0;
        // The loop test returns one value; cond branches and the loop body return one value per
        // result.
        const std::size_t expected = test ? 1 : f->results.size();
        if (outs.size() != expected)
            throw invalidProgram(where + ": block " + std::to_string(b) + " returns " + std::to_string(outs.size()) + " values, expected " +
                          std::to_string(expected));
        for (std::size_t i = 0; i < outs.size(); ++i) {
            const DType want = test ? DType::boolean : f->results[i].dtype;
            // Each value must also match whether the op's declared output is a list.
            const bool wantList = !test && op.outputs[i].type.kind == TypeDecl::Kind::list;
            if (outs[i].type.dtype != want || outs[i].type.isList() != wantList)
                throw invalidProgram(where + ": block " + std::to_string(b) + " returns " + outs[i].type.describe() + " as value " + std::to_string(i) +
                              ", expected " + (wantList ? "a list of " : "") + std::string(dtypeName(want)));
        }
    }

    auto d = std::make_shared<OpDefinition>();
    d->foldable = false;
    if (loop) {
        // Checks each loop variable's dtype against its result before declaring the results.
        d->infer = [f](OpContext& c) {
            const auto vars = c.list("loop_vars");
            for (std::size_t i = 0; i < vars.size(); ++i)
                if (vars[i]->dtype != f->results[i].dtype)
                    c.fail("loop variable " + std::to_string(i) + " is " + std::string(dtypeName(vars[i]->dtype)) + ", its result " + f->results[i].describe());
            declareResults(c, *f);
        };
        d->run = [f](OpContext& c) { runLoop(c, *f); };
    } else {
        d->infer = [f](OpContext& c) {
            const Tensor& pred = c.in("pred");
            if (pred.dtype != DType::boolean || pred.count() != 1) c.fail("pred must be one bool");
            declareResults(c, *f);
        };
        d->run = [f](OpContext& c) { runCond(c, *f); };
    }
    // produce runs the op just as run does.
    d->produce = d->run;
    return d;
}

const std::stop_token& currentCancellation() {
    // A default-constructed stop_token has no stop state, so stop_requested() on it is always
    // false.
    static const std::stop_token never;
    return currentStop ? *currentStop : never;
}

// Scopes nest: each saves the pointer it replaces and puts it back when destroyed. They must
// therefore end in reverse order on the same thread, and the token must outlive its scope.
CancellationScope::CancellationScope(const std::stop_token& token) : previous_(currentStop) { currentStop = &token; }
CancellationScope::~CancellationScope() { currentStop = previous_; }

}  // namespace platform::ml::mlprogram
