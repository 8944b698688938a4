#pragma once
// Ops: each op type has a definition that infers its outputs' types and shapes from its
// inputs (reading constant inputs where the shape depends on them) and a kernel that
// computes them. Families of ops live in Ops/<Family>.cpp, each with one function that
// adds its ops to the registry (declared in Ops/Families.h and called by builtin()).
//
// Kernels see inputs and outputs as Tensors in the interpreter's storage (float for
// floating types, int32 for integers and bool). An output of type fp16 is rounded to
// halves by the executor after the kernel, so kernels compute in float and never round;
// a kernel whose threads can round their own parts of the output while those are in
// their caches may do so and say it did (OpContext::roundedToHalves).
#include "Platform/ML/MLProgram/Types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ml::mlprogram {

// Where an op stands in the program, for messages.
struct OpSite {
    std::string type;
    std::string function;
    int line = 0;
    int opset = 15;
};

using InputBindings = std::vector<std::pair<std::string, std::vector<int>>>;

// Thrown by OpContext::dependsOnData(): an op's result shapes depend on input values not
// known while planning. A function with such an op runs op by op, each shaped from the
// values before it.
struct DataDependentShape {};

class OpContext {
public:
    OpContext(const OpSite& site, const InputBindings& inputs, const std::vector<int>& outputs,
              std::vector<Tensor>& values, bool running)
        : site_(site), inputs_(inputs), outputs_(outputs), values_(values), running_(running) {}

    const OpSite& site() const { return site_; }
    // The same run's values as another op at `site` sees them: a node the planner made of
    // several ops runs each of them through its own context.
    OpContext forOp(const OpSite& site, const InputBindings& inputs, const std::vector<int>& outputs) const {
        return OpContext(site, inputs, outputs, values_, running_);
    }
    int opset() const { return site_.opset; }
    // True while the kernel runs; false while outputs are inferred (inputs then carry
    // data only when they are known constants).
    bool running() const { return running_; }

    bool has(std::string_view name) const { return find(name) != nullptr; }
    // The single value bound to `name`; fails when absent.
    const Tensor& in(std::string_view name) const;
    // Every value of a list argument ("values = (a, b)").
    std::vector<const Tensor*> list(std::string_view name) const;
    // True when the input's elements are available now (always while running).
    bool known(std::string_view name) const;

    // Constant parameters, with defaults for absent inputs. They fail when the input is
    // present but its value is not known while outputs are inferred.
    std::int64_t integer(std::string_view name, std::int64_t fallback) const;
    std::int64_t integer(std::string_view name) const;
    double number(std::string_view name, double fallback) const;
    bool flag(std::string_view name, bool fallback) const;
    std::string text(std::string_view name, std::string fallback) const;
    std::vector<std::int64_t> integers(std::string_view name) const;
    std::vector<bool> flags(std::string_view name) const;

    std::size_t outputCount() const { return outputs_.size(); }
    Tensor& out(std::size_t index = 0) const;
    // While inferring: declares output `index`.
    void setOutput(std::size_t index, DType dtype, Shape shape) const;

    [[noreturn]] void fail(const std::string& what) const;
    // While inferring: the result shapes need the values of inputs not known yet.
    [[noreturn]] void dependsOnData() const { throw DataDependentShape{}; }
    // Sets output `index` to a tensor with storage of its own (OpDefinition::produce).
    void setResult(std::size_t index, Tensor value) const;
    // While running: the kernel has rounded its fp16 outputs to halves itself.
    void roundedToHalves() const { rounded_ = true; }
    bool outputsRounded() const { return rounded_; }

private:
    const std::vector<int>* find(std::string_view name) const;
    const OpSite& site_;
    const InputBindings& inputs_;
    const std::vector<int>& outputs_;
    std::vector<Tensor>& values_;
    bool running_;
    mutable bool rounded_ = false;
};

struct OpDefinition {
    std::function<void(OpContext&)> infer;
    std::function<void(OpContext&)> run;
    // The first opset that has the op (15 for the base set).
    int sinceOpset = 15;
    // False for ops that must run at every prediction even on constant inputs (states,
    // random numbers).
    bool foldable = true;
    // False for ops that read only their inputs' shapes: they fold as soon as the
    // shapes are known.
    bool needsInputData = true;
    // For ops whose results cannot be shaped before they run (infer calls
    // dependsOnData() even with every input known): computes the results and sets each
    // with OpContext::setResult.
    std::function<void(OpContext&)> produce = nullptr;
};

class OpRegistry {
public:
    // Every op the interpreter knows.
    static const OpRegistry& builtin();

    void add(std::string name, OpDefinition definition);
    const OpDefinition* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, OpDefinition, std::less<>> ops_;
};

}  // namespace platform::ml::mlprogram
