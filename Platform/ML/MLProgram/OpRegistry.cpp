/*
 * Resolves an op's named arguments against the shared value table and holds the table of op
 * definitions. OpContext maps each argument name to indices into values_, reads constant
 * parameters only after checking that their elements are known, and declares or replaces outputs
 * by index into the same table. fail() turns any misuse into a ProgramError whose kind depends on
 * whether the context is inferring or running. builtin() fills one name-keyed map on first call by
 * calling every family's register function.
 */
#include "Platform/ML/MLProgram/OpRegistry.h"

#include "Platform/ML/MLProgram/OpFamilies.h"

namespace platform::ml::mlprogram {

const Tensor& OpContext::in(std::string_view name) const {
    const auto* ids = find(name);
    // Fails both on an absent name and on a list binding with zero or several values; list() reads
    // those.
    if (!ids || ids->size() != 1) fail(ids ? "input '" + std::string(name) + "' takes one value" : "missing input '" + std::string(name) + "'");
    return values_[static_cast<std::size_t>((*ids)[0])];
}

std::vector<const Tensor*> OpContext::list(std::string_view name) const {
    const auto* ids = find(name);
    // An empty list binding gives an empty vector, not a failure.
    if (!ids) fail("missing input '" + std::string(name) + "'");
    std::vector<const Tensor*> out;
    for (int id : *ids) out.push_back(&values_[static_cast<std::size_t>(id)]);
    return out;
}

bool OpContext::known(std::string_view name) const {
    const auto* ids = find(name);
    if (!ids) return false;
    // Every value of a list must have data; an empty list counts as known.
    for (int id : *ids) {
        if (!values_[static_cast<std::size_t>(id)].hasValues()) return false;
    }
    return true;
}

const std::vector<int>* OpContext::find(std::string_view name) const {
    // Linear scan in binding order; with a repeated name the first binding wins.
    for (const auto& [key, ids] : inputs_)
        if (key == name) return &ids;
    return nullptr;
}

namespace {
const Tensor& constant(const OpContext& c, std::string_view name) {
    // While inferring, this rejects inputs computed by earlier ops; while running every value has
    // data, so it passes.
    if (!c.known(name)) c.fail("input '" + std::string(name) + "' must be a constant");
    return c.in(name);
}
}  // namespace

std::int64_t OpContext::integer(std::string_view name, std::int64_t fallback) const {
    // The fallback applies only when the input is absent; a present input that is not constant or
    // not single still fails.
    return has(name) ? integer(name) : fallback;
}

std::int64_t OpContext::integer(std::string_view name) const {
    const Tensor& t = constant(*this, name);
    if (t.count() != 1) fail("input '" + std::string(name) + "' must be a single number");
    // Truncates toward zero, so a constant 2.7 reads as 2; a one-element tensor of any rank
    // qualifies.
    return static_cast<std::int64_t>(t.number(0));
}

double OpContext::number(std::string_view name, double fallback) const {
    if (!has(name)) return fallback;
    const Tensor& t = constant(*this, name);
    if (t.count() != 1) fail("input '" + std::string(name) + "' must be a single number");
    return t.number(0);
}

bool OpContext::flag(std::string_view name, bool fallback) const {
    // Any nonzero integer counts as true; 0.5 truncates to 0 and reads as false.
    return has(name) ? integer(name) != 0 : fallback;
}

std::string OpContext::text(std::string_view name, std::string fallback) const {
    if (!has(name)) return fallback;
    const Tensor& t = constant(*this, name);
    if (t.dtype != DType::string) fail("input '" + std::string(name) + "' must be a string");
    // Only the first string is returned; the element count is not checked.
    return t.string(0);
}

std::vector<std::int64_t> OpContext::integers(std::string_view name) const {
    const Tensor& t = constant(*this, name);
    // No count check: an empty constant gives an empty vector, and each element truncates as in
    // integer().
    std::vector<std::int64_t> out(t.count());
    for (std::size_t e = 0; e < out.size(); ++e) out[e] = static_cast<std::int64_t>(t.number(e));
    return out;
}

std::vector<bool> OpContext::flags(std::string_view name) const {
    std::vector<bool> out;
    for (auto v : integers(name)) out.push_back(v != 0);
    return out;
}

Tensor& OpContext::out(std::size_t index) const {
    if (index >= outputs_.size()) fail("produces " + std::to_string(outputs_.size()) + " results, expected more");
    return values_[static_cast<std::size_t>(outputs_[index])];
}

void OpContext::setOutput(std::size_t index, DType dtype, Shape shape) const {
    Tensor& t = out(index);
    t.dtype = dtype;
    t.shape = std::move(shape);
}

void OpContext::setResult(std::size_t index, Tensor value) const { out(index) = std::move(value); }

void OpContext::fail(const std::string& what) const {
    // The same misuse is an invalid program while planning and an execution error while running.
    throw ProgramError(running_ ? ProgramError::Kind::execution : ProgramError::Kind::invalidProgram,
                       "op '" + site_.type + "' in function '" + site_.function + "' at line " +
                           std::to_string(site_.line) + ": " + what);
}

// A later add with the same name replaces the earlier definition, so among builtin()'s calls the
// last family to add a name wins.
void OpRegistry::add(std::string name, OpDefinition definition) { ops_.insert_or_assign(std::move(name), std::move(definition)); }

const OpDefinition* OpRegistry::find(std::string_view name) const {
    auto it = ops_.find(name);
    return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, def] : ops_) out.push_back(name);
    return out;
}

const OpRegistry& OpRegistry::builtin() {
    // Built once on first call; function-local static initialization is thread-safe since C++11,
    // and the registry is only read afterwards.
    static const OpRegistry registry = [] {
        OpRegistry r;
        registerConstantOps(r);
        registerElementwiseOps(r);
        registerActivationOps(r);
        registerLinearOps(r);
        registerShapeOps(r);
        registerNormalizationOps(r);
        registerReductionOps(r);
        registerStateOps(r);
        registerGatherOps(r);
        registerConvolutionOps(r);
        registerPoolingOps(r);
        registerAttentionOps(r);
        registerIndexingOps(r);
        registerRecurrentOps(r);
        registerMoreNormalizationOps(r);
        registerRearrangeOps(r);
        registerResizingOps(r);
        registerEinsumOps(r);
        registerRandomOps(r);
        registerDetectionOps(r);
        registerQuantizedConvolutionOps(r);
        registerListOps(r);
        return r;
    }();
    return registry;
}

}  // namespace platform::ml::mlprogram
