#pragma once
// cond and while_loop: ops that carry blocks. Each block becomes a function of its own
// (built by the executor) whose inputs are the block's parameters and then the values it reads from
// the enclosing scopes ("captured"); captured constants stay constants inside the block
// and captured states stay states. The op's node binds "pred" or "loop_vars" and then
// "captured", so the enclosing function orders and keeps alive what the blocks read.
//
// When every result of the op is a tensor declared with fixed dimensions, the op is
// planned like any other and its results copied into the plan's buffers; otherwise (a
// flexible dimension, or a list carried through a loop) its results are made when it
// runs (the enclosing function then runs op by op). Neither op is folded
// at load: a loop runs at prediction time, where the caller's cancellation bounds it.
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Syntax.h"
#include "Platform/ML/MLProgram/Types.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

bool isControlFlow(std::string_view opType);

// Names a block (and the blocks nested in it) reads without defining them, in order of
// first use (views into the block's syntax).
std::vector<std::string_view> freeVariables(const Block& block);

// A value of the enclosing scope that a block reads.
struct Captured {
    std::string name;
    TensorType type;
    std::optional<Tensor> constant;  // set when the value is a constant
};

// A block built as a function: its signature's inputs are the block's parameters first,
// then the captured values that are neither constants nor states; captured states are
// its states. `run` runs it under the current cancellation.
struct BlockFunction {
    Signature signature;
    std::function<TensorMap(const TensorMap& inputs, const TensorMap& states)> run;
};
using BlockBuilder = std::function<BlockFunction(const Block& block, const std::vector<Captured>& captured)>;

// The definition of one cond or while_loop op. `captured` lists, in binding order, the
// values bound to its "captured" input. Throws ProgramError(invalidProgram).
std::shared_ptr<const OpDefinition> controlFlowDefinition(const Operation& op, const std::string& function,
                                                          const std::vector<Captured>& captured, const BlockBuilder& build);

// The cancellation of the run in progress on this thread (a stop token that is never
// requested when there is none). Program::run sets it for the ops it runs.
const std::stop_token& currentCancellation();

class CancellationScope {
public:
    explicit CancellationScope(const std::stop_token& token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    const std::stop_token* previous_;
};

}  // namespace platform::ml::mlprogram
