#include "Platform/ML/MLProgram/Program.h"

#include "Platform/Core/RegularFile.h"

#include "Platform/ML/MLProgram/ControlFlow.h"
#include "Platform/ML/MLProgram/Half.h"
#include "Platform/ML/MLProgram/Kernels/CpuFeatures.h"
#include "Platform/ML/MLProgram/Kernels/ConvLines.h"
#include "Platform/ML/MLProgram/Kernels/Dnnl.h"
#include "Platform/ML/MLProgram/Kernels/HalfPanels.h"
#include "Platform/ML/MLProgram/Kernels/HalfRounding.h"
#include "Platform/ML/MLProgram/Kernels/Scratch.h"
#include "Platform/ML/MLProgram/Kernels/Threads.h"
#include "Platform/ML/MLProgram/Memory.h"
#include "Platform/ML/MLProgram/OpFamilies.h"
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Kernels/RecentlyUsed.h"
#include "Platform/ML/MLProgram/Syntax.h"
#include "Platform/ML/MLProgram/Weights.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <queue>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace platform::ml::mlprogram {

namespace {


std::string at(std::string_view function, int line) {
    return "in function '" + std::string(function) + "' at line " + std::to_string(line);
}

// Runs `body`, reporting a value that does not fit the memory budget, or memory the
// system refuses, as an error of `what` (an op, with where it is).
template <class What, class Body>
auto within(const What& what, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const MemoryBudgetExceeded& e) {
        throw ProgramError(ProgramError::Kind::memory, what() + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw ProgramError(ProgramError::Kind::memory, what() + ": the system has not the memory it needs");
    } catch (const std::length_error&) {
        throw ProgramError(ProgramError::Kind::memory, what() + ": the system has not the memory it needs");
    }
}

std::string opAt(const OpSite& site) { return "op '" + site.type + "' " + at(site.function, site.line); }

// True when the run should stop before the op at `site`: a loop looks at the
// cancellation itself, at each turn, and says how far it came.
bool stopsBefore(const std::stop_token& cancellation, const OpSite& site) {
    return cancellation.stop_requested() && site.type != "while_loop";
}

ProgramError cancelledAt(const OpSite& site) {
    return ProgramError(ProgramError::Kind::cancelled, opAt(site) + ": cancelled before it ran");
}

struct Value {
    std::string name;
    TensorType declared;
    enum class Kind { input, state, constant, computed } kind = Kind::computed;
    Tensor constant;  // for constants: the value, with its storage
};

struct Node {
    const OpDefinition* definition = nullptr;
    OpSite site;
    InputBindings inputs;
    std::vector<int> outputs;
    bool roundsHalves = true;  // false for ops that only move values: halves in, halves out
    std::optional<OpSite> resultSite;  // of a node made of several ops: the op whose result it gives
};

// The one value node `n` reads as its input `name`, or -1.
int inputOf(const Node& n, std::string_view name) {
    for (const auto& [key, ids] : n.inputs)
        if (key == name && ids.size() == 1) return ids[0];
    return -1;
}

// Ops whose results are elements of their inputs (or constants of the result's type), so
// that fp16 results are halves already and need no rounding.
bool movesValuesOnly(std::string_view op) {
    static const std::vector<std::string_view> ops = {
        "reshape", "transpose", "concat", "split", "stack", "squeeze", "expand_dims", "gather", "gather_along_axis", "gather_nd",
        "slice_by_index", "slice_by_size", "slice_update", "tile", "identity", "read_state", "reverse", "flatten2d",
        "reshape_like", "pixel_shuffle", "depth_to_space", "space_to_depth", "sliding_windows", "band_part", "select",
        "relu", "maximum", "minimum", "reduce_max", "reduce_min", "max_pool", "upsample_nearest_neighbor"};
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

constexpr std::size_t kUnknownWork = std::numeric_limits<std::size_t>::max();

// The multiply-adds of node `n` over the planned values, about (the elements of its
// results for an op without products); kUnknownWork for control flow.
std::size_t stepWork(const Node& n, const std::vector<Tensor>& vals) {
    if (!n.definition || isControlFlow(n.site.type)) return kUnknownWork;
    const auto at = [&](const char* name) -> const Tensor* {
        const int id = inputOf(n, name);
        return id >= 0 ? &vals[static_cast<std::size_t>(id)] : nullptr;
    };
    std::size_t out = 0;
    for (int id : n.outputs) out += vals[static_cast<std::size_t>(id)].count();
    const std::string& type = n.site.type;
    const Tensor* x = at("x");
    const Tensor* w = at("weight");
    if ((type == "linear" || type == "conv" || type == "conv_transpose") && w && w->rank() >= 2 && w->shape[0])
        return saturatedProduct(out, w->count() / w->shape[0]);
    // (the inner dimension is x's last or, transposed, the one before)
    if (type == "matmul" && x && x->rank() >= 1) return saturatedProduct(out, std::max(x->shape.back(), x->rank() >= 2 ? x->shape[x->rank() - 2] : 1));
    if ((type == "lstm" || type == "gru" || type == "rnn") && x && x->rank() >= 1 && x->shape.back()) {
        std::size_t weights = 0;
        for (const auto& [arg, ids] : n.inputs)
            if (arg.rfind("weight", 0) == 0)
                for (int id : ids) weights += vals[static_cast<std::size_t>(id)].count();
        return saturatedProduct(x->count() / x->shape.back(), weights);
    }
    return out;
}

struct Plan {
    std::vector<Tensor> values;   // shapes and types of every value; data for known ones
    std::vector<bool> runtime;    // values that live in the arena
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> steps;  // nodes to run, in order
    std::size_t arenaBytes = 0;  // bytes of the arena one run needs
    int peakNode = -1;           // the node at whose step the arena reaches its size
    // A result shape depends on values known only while running: every run then goes
    // op by op (runStepwise), shaping each result as it comes.
    bool dynamic = false;
    // Results that are a run of another value's elements (reshapes, a gather of one
    // row): no step computes them, they point into that value.
    struct View {
        int value, source;
        std::size_t offset;  // in elements
    };
    std::vector<View> views;
    std::vector<int> viewSource;  // per value: the value it points into, or -1
    // Multiply-adds (or elements, for an op without products) of the steps, about: the
    // cost model that decides whether a run's threads pay for themselves
    // (kernels::smallestSharedWork). Unknown (the largest value) for a run op by op or
    // one with control flow.
    std::size_t work = 0;

    // Whether a run of more work shares it among its threads (kernels::RunPace), per
    // thread budget: the runs on two threads and on four are paced apart.
    static constexpr std::size_t kPacedBudgets = 16;
    mutable std::array<kernels::RunPace, kPacedBudgets> paces;

    kernels::RunPace& paceFor(int budget) const {
        return paces[std::min<std::size_t>(static_cast<std::size_t>(std::max(budget, 1)), kPacedBudgets) - 1];
    }

    // Value tables of finished runs, kept for the next ones: a run's table differs from
    // `values` only in the storage of inputs, states, views and arena values, which
    // every run sets anew, so a repeated run copies no shapes.
    mutable std::mutex spareMutex;
    mutable std::vector<std::vector<Tensor>> spareTables;

    std::vector<Tensor> takeTable() const {
        if (!dynamic) {
            std::lock_guard lock(spareMutex);
            if (!spareTables.empty()) {
                std::vector<Tensor> table = std::move(spareTables.back());
                spareTables.pop_back();
                return table;
            }
        }
        return values;
    }
    void giveBack(std::vector<Tensor> table) const {
        if (dynamic) return;  // (a run op by op reshapes its table)
        std::lock_guard lock(spareMutex);
        if (spareTables.size() < 8) spareTables.push_back(std::move(table));
    }
};

bool sameStorageKind(DType a, DType b) { return storageOf(a) == storageOf(b); }

// The half nearest to `v`. Going through float would round twice (a value just below a
// tie between two halves can become the tie), so the float step rounds to odd: toward
// zero, with the last bit set when anything was dropped.
float halfOf(double v) {
    float f = static_cast<float>(v);
    if (std::isfinite(v) && std::isfinite(f) && static_cast<double>(f) != v) {
        if (std::fabs(static_cast<double>(f)) > std::fabs(v)) f = std::nextafter(f, 0.0f);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        bits |= 1u;
        std::memcpy(&f, &bits, 4);
    }
    return roundToHalf(f);
}

Tensor materialise(const Literal& literal, const std::function<const WeightFile&(const std::string&)>& weights,
                   const std::string& where);

// A list literal: a list of scalars (classifier labels and the like), each element a
// rank-0 tensor. int64 labels keep their exact values beside the elements.
Tensor materialiseList(const Literal& literal, const std::string& where) {
    const TypeDecl& type = literal.type;
    if (!type.plain || !type.dims.empty() || literal.isBlob)
        throw invalidProgram("a list value can only hold scalars " + where);
    const std::size_t n = type.dtype == DType::string ? literal.strings.size() : literal.numbers.size();
    if ((type.dtype == DType::string ? !literal.numbers.empty() : !literal.strings.empty()) ||
        (type.length >= 0 && static_cast<std::size_t>(type.length) != n))
        throw invalidProgram("a list value holds " + std::to_string(literal.numbers.size() + literal.strings.size()) + " elements, its type " +
                      (type.length >= 0 ? std::to_string(type.length) + " " : std::string()) + "of " + std::string(dtypeName(type.dtype)) + " " + where);
    auto list = std::make_shared<TensorList>();
    list->dtype = type.dtype;
    list->dynamicLength = type.length < 0;
    for (std::size_t e = 0; e < n; ++e) {
        Literal one;
        one.type.dtype = type.dtype;
        if (type.dtype == DType::string) {
            one.strings = {literal.strings[e]};
        } else {
            const double v = literal.numbers[e];
            if (type.dtype == DType::int64) {
                if (!(v == std::floor(v) && std::abs(v) <= 9007199254740992.0))
                    throw invalidProgram("value " + std::to_string(v) + " is not an int64 that can be read exactly " + where);
                list->wide.push_back(static_cast<std::int64_t>(v));
            }
            // (int64 elements keep their low 32 bits, as all integer storage does)
            one.numbers = {type.dtype == DType::int64 ? static_cast<double>(static_cast<std::int32_t>(static_cast<std::int64_t>(v))) : v};
        }
        list->elements.push_back(materialise(one, {}, where));
    }
    return TensorList::value(std::move(list));
}

// A literal's value as a tensor of its declared type.
Tensor materialise(const Literal& literal, const std::function<const WeightFile&(const std::string&)>& weights,
                   const std::string& where) {
    const TypeDecl& type = literal.type;
    if (type.kind == TypeDecl::Kind::list) return materialiseList(literal, where);
    if (!type.isTensorLike()) throw invalidProgram("a " + std::string(type.kind == TypeDecl::Kind::tuple ? "tuple" : "dict") + " value cannot be used " + where);
    Shape shape;
    for (auto d : type.dims) {
        if (d < 0) throw invalidProgram("a value with an unknown dimension " + where);
        shape.push_back(static_cast<std::size_t>(d));
    }
    if (literal.isBlob) return weights(std::string(literal.blobPath)).read(literal.blobOffset, type.dtype, shape);
    const std::size_t n = elementCount(shape);
    if (type.dtype == DType::string) {
        if (literal.strings.size() != n || !literal.numbers.empty())
            throw invalidProgram("a string value holds " + std::to_string(literal.strings.size()) + " strings, its type " +
                          describe(shape) + " needs " + std::to_string(n) + " " + where);
        return Tensor::makeString(std::vector<std::string>(literal.strings.begin(), literal.strings.end()), shape);
    }
    if (literal.numbers.size() != n || !literal.strings.empty())
        throw invalidProgram("a value holds " + std::to_string(literal.numbers.size() + literal.strings.size()) +
                      " elements, its type " + describe(shape) + " needs " + std::to_string(n) + " " + where);
    Tensor t = Tensor::make(type.dtype, shape);
    for (std::size_t e = 0; e < n; ++e) {
        const double v = literal.numbers[e];
        if (storageOf(type.dtype) == Storage::f32) {
            t.f()[e] = type.dtype == DType::fp16 ? halfOf(v) : static_cast<float>(v);
        } else {
            if (!(std::isfinite(v) && v == std::floor(v) && std::abs(v) < 4294967296.0))
                throw invalidProgram("value " + std::to_string(v) + " is not a " + std::string(dtypeName(type.dtype)) + " " + where);
            t.i()[e] = static_cast<std::int32_t>(static_cast<std::int64_t>(v));
        }
    }
    return t;
}

TensorType tensorTypeOf(const TypeDecl& decl) {
    TensorType t;
    t.dtype = decl.dtype;
    t.dims = decl.dims;
    t.isState = decl.kind == TypeDecl::Kind::state;
    if (decl.kind == TypeDecl::Kind::list) {
        t.kind = TensorType::Kind::list;
        t.listLength = decl.length;
    } else if (decl.kind == TypeDecl::Kind::dict) {
        t.kind = TensorType::Kind::dict;
        t.valueType = decl.valueType;
    }
    return t;
}

bool accepts(const Dims& declared, const Shape& actual) {
    if (declared.size() != actual.size()) return false;
    for (std::size_t i = 0; i < declared.size(); ++i)
        if (declared[i] >= 0 && static_cast<std::size_t>(declared[i]) != actual[i]) return false;
    return true;
}

// Element sizes of two lists agree where both are known.
bool compatible(const Dims& a, const Dims& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) return false;
    return true;
}

// How `got` differs from the declared type, or nothing when it fits.
std::optional<std::string> mismatch(const Tensor& got, const TensorType& declared) {
    std::string kind;
    if (got.isList()) {
        if (declared.isList() && got.dtype == declared.dtype && (!got.list->rankKnown || compatible(declared.dims, got.list->elementDims)) &&
            (declared.listLength < 0 || static_cast<std::size_t>(declared.listLength) == got.list->elements.size()))
            return std::nullopt;
        kind = "list<tensor<" + std::string(dtypeName(got.dtype)) + ", " + describe(got.list->elementDims) + ">, " +
               std::to_string(got.list->elements.size()) + ">";
    } else if (got.dict && !got.isLabel()) {
        if (declared.isDict() && got.dict->keyType == declared.dtype && declared.valueType == DType::fp64) return std::nullopt;
        kind = "dict<" + std::string(dtypeName(got.dict->keyType)) + ", fp64>";
    } else {
        if (!declared.isList() && !declared.isDict() && got.dtype == declared.dtype && accepts(declared.dims, got.shape)) return std::nullopt;
        kind = "tensor<" + std::string(dtypeName(got.dtype)) + ", " + describe(got.shape) + ">";
    }
    return kind;
}

constexpr std::size_t kAlign = 64;

using WeightSource = std::function<const WeightFile&(const std::string&)>;

// Builds one function (or a block made a function, `block`) over weight files
// `weights`; the captured values of an enclosing scope follow its parameters. Lists
// pass in and out of blocks only: a function's own inputs and outputs are tensors (and
// a classifier's results).
std::shared_ptr<const Program> buildFunction(const Function* fn, const WeightSource& weights, const std::vector<Captured>& captured,
                                             bool block, const std::shared_ptr<MemoryAccount>& constants);

struct AlignedDelete {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
};

}  // namespace

namespace {
void fuseLayerNorms(Program::Impl& m);
void fuseBiases(Program::Impl& m);
void fuseActivations(Program::Impl& m);
void fuseResiduals(Program::Impl& m);
void foldRelativeShifts(Program::Impl& m);
void fuseConvolutionChains(Program::Impl& m);
void keepWeightsAsHalves(Program::Impl& m);
void keepWeightsPacked(Program::Impl& m);
void layOutConvolutionWeights(Program::Impl& m);
void foldTransposesIntoProducts(Program::Impl& m);
void readInputsAsHalves(Program::Impl& m);
}  // namespace

struct Program::Impl {
    Signature signature;
    std::vector<Value> values;
    std::vector<Node> nodes;  // in execution order; nodes folded at load are gone
    std::vector<int> inputIds, stateIds, outputIds;
    std::vector<bool> halvesInputs;  // per input: read as halves where they lie (readInputsAsHalves)
    std::vector<std::shared_ptr<const OpDefinition>> ownDefinitions;  // of cond and while_loop nodes, and of fused convolutions
    // What the constants (and the values of plans) hold, against the model's memory
    // budget; shared by the functions of its blocks. A run may hold what it leaves.
    std::shared_ptr<MemoryAccount> constants;

    // Plans of the input shapes used most recently. A caller alternates between a few
    // sets of shapes (a full chunk of audio and the last, shorter one; a first and a
    // following step; a couple of batch sizes), while a flexible axis that follows the
    // audio's length brings a new set with nearly every call: keeping every plan (its
    // value table, spare tables and folded values) would grow with every dictation. A
    // run holds its plan by its own pointer, so dropping one never frees it under a run.
    mutable std::mutex planMutex;
    mutable RecentlyUsed<std::vector<Shape>, std::shared_ptr<const Plan>> plans{Program::kKeptPlans};

    // Arenas of finished runs, kept for the next ones: a run takes one for itself (so
    // concurrent runs never share one) and gives it back when done. Reusing them spares
    // every run the page faults of fresh memory. A run takes the smallest that is large
    // enough; when none is, the largest of the smaller ones goes (the new one takes its
    // place, and its workspace goes with it), so no more are kept than runs were ever
    // under way at once, however the input shapes vary. Each arena comes with the
    // workspace its runs' kernels take their working memory from (kernels::Scratch).
    struct Arena {
        std::unique_ptr<std::byte[], AlignedDelete> bytes;
        std::size_t size = 0;
        std::unique_ptr<kernels::Workspace> workspace;
    };
    mutable std::mutex arenaMutex;
    mutable std::vector<Arena> spareArenas;

    Arena takeArena(std::size_t bytes) const {
        Arena outgrown;  // (freed after unlocking)
        {
            std::lock_guard lock(arenaMutex);
            auto best = spareArenas.end(), largest = spareArenas.end();
            for (auto it = spareArenas.begin(); it != spareArenas.end(); ++it) {
                if (it->size >= bytes && (best == spareArenas.end() || it->size < best->size)) best = it;
                if (largest == spareArenas.end() || it->size > largest->size) largest = it;
            }
            if (best != spareArenas.end()) {
                Arena a = std::move(*best);
                spareArenas.erase(best);
                return a;
            }
            if (largest != spareArenas.end()) {
                outgrown = std::move(*largest);
                spareArenas.erase(largest);
            }
        }
        Arena a;
        a.workspace = outgrown.workspace ? std::move(outgrown.workspace) : std::make_unique<kernels::Workspace>();
        outgrown = Arena{};
        a.size = bytes;
        if (bytes) a.bytes.reset(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t(kAlign))));
        return a;
    }
    void giveBack(Arena a) const {
        std::lock_guard lock(arenaMutex);
        spareArenas.push_back(std::move(a));
    }

    // Infers the outputs of node `n` over `vals`; when every input is known and the op
    // may be folded, computes them too. Returns true when it computed them.
    bool evaluate(const Node& n, std::vector<Tensor>& vals, bool allowFold) const {
        OpContext inferring(n.site, n.inputs, n.outputs, vals, false);
        for (int id : n.outputs) vals[static_cast<std::size_t>(id)] = Tensor{};
        n.definition->infer(inferring);
        for (int id : n.outputs) {
            const Tensor& got = vals[static_cast<std::size_t>(id)];
            const Value& declared = values[static_cast<std::size_t>(id)];
            if (const auto wrong = mismatch(got, declared.declared))
                throw invalidProgram("op '" + n.site.type + "' " + at(n.site.function, n.site.line) + ": result '" +
                              declared.name + "' is " + *wrong + ", the program declares " + declared.declared.describe());
        }
        bool allKnown = n.definition->foldable;
        if (n.definition->needsInputData)
            for (const auto& [name, ids] : n.inputs)
            for (int id : ids) {
                const Tensor& t = vals[static_cast<std::size_t>(id)];
                if (!t.hasValues()) allKnown = false;
            }
        if (!allowFold || !allKnown) return false;
        for (int id : n.outputs) {
            Tensor& t = vals[static_cast<std::size_t>(id)];
            t = Tensor::make(t.dtype, t.shape);
        }
        OpContext running(n.site, n.inputs, n.outputs, vals, true);
        n.definition->run(running);
        for (int id : n.outputs) {
            Tensor& t = vals[static_cast<std::size_t>(id)];
            if (t.dtype == DType::fp16 && n.roundsHalves) kernels::roundToHalves(t.f(), t.count());
        }
        return true;
    }

    // Runs every node in order, shaping each result from the values before it: the
    // run of a function whose result shapes depend on values (see Plan::dynamic).
    void runStepwise(std::vector<Tensor>& vals, const std::stop_token& cancellation) const {
        for (const Node& n : nodes) {
            if (stopsBefore(cancellation, n.site)) throw cancelledAt(n.site);
            for (int id : n.outputs) vals[static_cast<std::size_t>(id)] = Tensor{};
            OpContext running(n.site, n.inputs, n.outputs, vals, true);
            try {
                within([&] { return opAt(n.site); }, [&] {
                    OpContext inferring(n.site, n.inputs, n.outputs, vals, false);
                    n.definition->infer(inferring);
                    for (int id : n.outputs) {
                        Tensor& t = vals[static_cast<std::size_t>(id)];
                        t = Tensor::make(t.dtype, t.shape);
                    }
                    n.definition->run(running);
                });
            } catch (const DataDependentShape&) {
                if (!n.definition->produce)
                    throw ProgramError(ProgramError::Kind::execution,
                                       "op '" + n.site.type + "' " + at(n.site.function, n.site.line) + " cannot shape its results");
                within([&] { return opAt(n.site); }, [&] { n.definition->produce(running); });
            } catch (const ProgramError& e) {
                if (e.kind() != ProgramError::Kind::invalidProgram) throw;
                throw ProgramError(ProgramError::Kind::execution, e.what());
            }
            for (int id : n.outputs) {
                Tensor& t = vals[static_cast<std::size_t>(id)];
                const Value& declared = values[static_cast<std::size_t>(id)];
                auto wrong = mismatch(t, declared.declared);
                if (!wrong && !t.isList() && !t.isDict() && !t.data && !t.text && t.count()) wrong = "a tensor without values";
                if (wrong)
                    throw ProgramError(ProgramError::Kind::execution, "op '" + n.site.type + "' " + at(n.site.function, n.site.line) +
                                                                          ": result '" + declared.name + "' is " + *wrong +
                                                                          ", the program declares " + declared.declared.describe());
                if (t.dtype == DType::fp16 && !t.isList()) roundToHalf(t.f(), t.count());
            }
        }
    }

    // Places every value computed at run time in the arena. A value's space is given
    // back after the last step that reads it (function results are kept to the end), and
    // a step's results never share space with its inputs.
    void assignArena(Plan& p) const {
        constexpr std::size_t kForever = static_cast<std::size_t>(-1);
        std::vector<std::size_t> lastUse(values.size(), 0);
        for (std::size_t s = 0; s < p.steps.size(); ++s) {
            const Node& n = nodes[p.steps[s]];
            for (const auto& [name, ids] : n.inputs)
                for (int id : ids) lastUse[static_cast<std::size_t>(id)] = s;
            for (int id : n.outputs) lastUse[static_cast<std::size_t>(id)] = std::max(lastUse[static_cast<std::size_t>(id)], s);
        }
        for (int id : outputIds) lastUse[static_cast<std::size_t>(id)] = kForever;
        // A value lives as long as the views into it.
        for (const Plan::View& v : p.views) {
            std::size_t& source = lastUse[static_cast<std::size_t>(v.source)];
            const std::size_t view = lastUse[static_cast<std::size_t>(v.value)];
            if (view == kForever || source == kForever) source = kForever;
            else source = std::max(source, view);
        }
        std::vector<std::vector<std::size_t>> releasedAfter(p.steps.size());
        for (std::size_t v = 0; v < values.size(); ++v)
            if (p.runtime[v] && lastUse[v] != kForever) releasedAfter[lastUse[v]].push_back(v);
        std::map<std::size_t, std::size_t> free;  // offset -> size
        std::size_t end = 0;
        auto allocate = [&](std::size_t bytes) {
            for (auto it = free.begin(); it != free.end(); ++it) {
                if (it->second < bytes) continue;
                const std::size_t at = it->first, left = it->second - bytes;
                free.erase(it);
                if (left) free.emplace(at + bytes, left);
                return at;
            }
            const std::size_t at = end;
            end += bytes;
            return at;
        };
        auto release = [&](std::size_t at, std::size_t bytes) {
            auto it = free.emplace(at, bytes).first;
            if (auto next = std::next(it); next != free.end() && it->first + it->second == next->first) {
                it->second += next->second;
                free.erase(next);
            }
            if (it != free.begin()) {
                auto prev = std::prev(it);
                if (prev->first + prev->second == it->first) {
                    prev->second += it->second;
                    free.erase(it);
                }
            }
        };
        auto sizeOf = [&](std::size_t v) {
            const std::size_t bytes = p.values[v].count() * storageBytes(p.values[v].dtype);
            return std::max<std::size_t>((bytes + kAlign - 1) / kAlign * kAlign, kAlign);
        };
        const std::size_t left = constants->left();
        for (std::size_t s = 0; s < p.steps.size(); ++s) {
            const Node& n = nodes[p.steps[s]];
            const std::size_t before = end;
            for (int id : n.outputs) p.offsets[static_cast<std::size_t>(id)] = allocate(sizeOf(static_cast<std::size_t>(id)));
            if (end > before) p.peakNode = static_cast<int>(p.steps[s]);
            // What one run holds at once may not outgrow what the constants leave.
            if (end > left)
                throw ProgramError(ProgramError::Kind::memory, opAt(n.site) + ": the run " +
                                                                   MemoryBudgetExceeded(end, left, constants->limit()).what());
            for (std::size_t v : releasedAfter[s]) release(p.offsets[v], sizeOf(v));
        }
        p.arenaBytes = end;
    }

    // Makes the result of `n` a view when it is a run of its input's elements: reshapes
    // of any kind, and a gather of one known index along the first axis. Values written
    // while the function runs (states) are not viewed.
    bool makeView(const Node& n, Plan& p) const {
        static const std::vector<std::string_view> reshapes = {"reshape", "squeeze", "expand_dims", "flatten2d", "reshape_like"};
        const std::string& type = n.site.type;
        if (type == "split") return makeSplitViews(n, p);
        const bool reshape = std::find(reshapes.begin(), reshapes.end(), type) != reshapes.end();
        if ((!reshape && type != "gather") || n.outputs.size() != 1) return false;
        const int x = inputOf(n, "x");
        if (x < 0 || values[static_cast<std::size_t>(x)].kind == Value::Kind::state) return false;
        const int out = n.outputs[0];
        const Tensor& from = p.values[static_cast<std::size_t>(x)];
        const Tensor& to = p.values[static_cast<std::size_t>(out)];
        if (storageOf(from.dtype) == Storage::text || storageOf(from.dtype) != storageOf(to.dtype) || from.halves || from.packed || from.lines) return false;
        std::size_t offset = 0;
        if (reshape) {
            if (from.count() != to.count()) return false;
        } else {
            const int axisId = inputOf(n, "axis"), indices = inputOf(n, "indices"), batchDims = inputOf(n, "batch_dims");
            if (indices < 0 || from.rank() == 0 || from.shape[0] == 0) return false;
            const Tensor& index = p.values[static_cast<std::size_t>(indices)];
            if (!index.data || index.count() != 1 || storageOf(index.dtype) != Storage::i32) return false;
            auto known = [&](int id, std::int64_t fallback) -> std::optional<std::int64_t> {
                if (id < 0) return fallback;
                const Tensor& t = p.values[static_cast<std::size_t>(id)];
                if (!t.data || t.count() != 1 || storageOf(t.dtype) != Storage::i32) return std::nullopt;
                return t.i()[0];
            };
            const auto axis = known(axisId, 0), batch = known(batchDims, 0);
            if (!axis || !batch || *batch != 0 || !(*axis == 0 || *axis == -static_cast<std::int64_t>(from.rank()))) return false;
            // The index as the kernel reads it: from the end when negative, clamped.
            const auto dim = static_cast<std::int64_t>(from.shape[0]);
            std::int64_t at = index.i()[0];
            if (at < 0) at += dim;
            at = std::clamp<std::int64_t>(at, 0, dim - 1);
            offset = static_cast<std::size_t>(at) * (from.count() / from.shape[0]);
        }
        const auto [source, base] = viewedAt(x, p);
        p.viewSource[static_cast<std::size_t>(out)] = source;
        p.views.push_back({out, source, base + offset});
        return true;
    }

    // The storage a view of `x` points into, and where in it x starts: x's own when x is
    // no view, else the value x views and x's offset in it.
    static std::pair<int, std::size_t> viewedAt(int x, const Plan& p) {
        const int further = p.viewSource[static_cast<std::size_t>(x)];
        if (further < 0) return {x, 0};
        std::size_t offset = 0;
        for (const Plan::View& v : p.views)
            if (v.value == x) offset += v.offset;
        return {further, offset};
    }

    // Makes the results of a split views when each is a run of its input's elements: the
    // axes before the split one all of extent 1 (a gated linear unit's two halves of
    // [1, 2C, T]), each result right after the ones before it.
    bool makeSplitViews(const Node& n, Plan& p) const {
        const int x = inputOf(n, "x"), axisId = inputOf(n, "axis");
        if (x < 0 || axisId < 0 || values[static_cast<std::size_t>(x)].kind == Value::Kind::state) return false;
        const Tensor& from = p.values[static_cast<std::size_t>(x)];
        const Tensor& axisValue = p.values[static_cast<std::size_t>(axisId)];
        if (!axisValue.data || axisValue.count() != 1 || storageOf(axisValue.dtype) != Storage::i32) return false;
        if (storageOf(from.dtype) == Storage::text || from.halves || from.packed || from.lines) return false;
        const auto rank = static_cast<std::int64_t>(from.rank());
        std::int64_t axis = axisValue.i()[0];
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank) return false;
        for (std::int64_t d = 0; d < axis; ++d)
            if (from.shape[static_cast<std::size_t>(d)] != 1) return false;
        std::size_t total = 0;
        for (int out : n.outputs) {
            const Tensor& to = p.values[static_cast<std::size_t>(out)];
            if (storageOf(to.dtype) != storageOf(from.dtype) || to.rank() != from.rank()) return false;
            total += to.count();
        }
        if (total != from.count()) return false;
        auto [source, offset] = viewedAt(x, p);
        for (int out : n.outputs) {
            p.viewSource[static_cast<std::size_t>(out)] = source;
            p.views.push_back({out, source, offset});
            offset += p.values[static_cast<std::size_t>(out)].count();
        }
        return true;
    }

    std::shared_ptr<const Plan> plan(const std::vector<Shape>& inputShapes) const {
        {
            std::lock_guard lock(planMutex);
            if (auto kept = plans.find(inputShapes)) return std::move(*kept);
        }
        auto p = std::make_shared<Plan>();
        p->values.resize(values.size());
        p->runtime.assign(values.size(), false);
        p->offsets.assign(values.size(), 0);
        p->viewSource.assign(values.size(), -1);
        for (std::size_t v = 0; v < values.size(); ++v) {
            const Value& value = values[v];
            if (value.kind == Value::Kind::constant) {
                p->values[v] = value.constant;
            } else if (value.kind == Value::Kind::state) {
                Tensor t;
                t.dtype = value.declared.dtype;
                for (auto d : value.declared.dims) t.shape.push_back(static_cast<std::size_t>(d));
                p->values[v] = t;
            }
        }
        for (std::size_t k = 0; k < inputIds.size(); ++k) {
            Tensor& t = p->values[static_cast<std::size_t>(inputIds[k])];
            const TensorType& declared = values[static_cast<std::size_t>(inputIds[k])].declared;
            t.dtype = declared.dtype;
            t.shape = inputShapes[k];
            if (declared.isList()) {
                // A list coming into a block: known to be a list (its ops then wait for
                // the run), not yet what it holds.
                auto list = std::make_shared<TensorList>();
                list->dtype = declared.dtype;
                list->elementDims = declared.dims;
                t.list = std::move(list);
            }
        }
        try {
            // Values folded here live as long as the plan: the program's account holds them.
            const MemoryAccountScope charging(constants);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const Node& n = nodes[i];
                if (within([&] { return opAt(n.site); }, [&] { return evaluate(n, p->values, true) || makeView(n, *p); })) continue;
                p->steps.push_back(i);
                for (int id : n.outputs) {
                    p->runtime[static_cast<std::size_t>(id)] = true;
                    const Tensor& t = p->values[static_cast<std::size_t>(id)];
                    const std::size_t bytes = saturatedProduct(checkedElementCount(t.shape), storageBytes(t.dtype));
                    if (bytes > constants->left())
                        throw ProgramError(ProgramError::Kind::memory,
                                           opAt(n.site) + ": " + MemoryBudgetExceeded(bytes, constants->left(), constants->limit()).what());
                }
            }
            assignArena(*p);
            for (std::size_t i : p->steps) {
                const std::size_t w = stepWork(nodes[i], p->values);
                p->work = w >= kUnknownWork - p->work ? kUnknownWork : p->work + w;
            }
        } catch (const DataDependentShape&) {
            p->dynamic = true;
            p->work = kUnknownWork;
            p->steps.clear();
            p->views.clear();
            p->runtime.assign(values.size(), false);
        }
        std::optional<std::shared_ptr<const Plan>> dropped;  // (let go after unlocking)
        std::lock_guard lock(planMutex);
        auto inserted = plans.insert(inputShapes, std::move(p));
        dropped = std::move(inserted.dropped);
        return std::move(inserted.value);
    }
};

namespace {

// For each value, how many op inputs read it (a function output counts twice, so that
// a fusion never takes it over) and which node makes it (-1: none).
struct Readers {
    std::vector<int> uses, producer;
};
Readers readersAndProducers(const Program::Impl& m) {
    Readers r{std::vector<int>(m.values.size(), 0), std::vector<int>(m.values.size(), -1)};
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        for (const auto& [name, ids] : m.nodes[i].inputs)
            for (int id : ids) ++r.uses[static_cast<std::size_t>(id)];
        for (int id : m.nodes[i].outputs) r.producer[static_cast<std::size_t>(id)] = static_cast<int>(i);
    }
    for (int id : m.outputIds) r.uses[static_cast<std::size_t>(id)] += 2;
    return r;
}

// Removes the nodes marked `gone`, keeping the order of the rest.
void dropNodes(Program::Impl& m, const std::vector<bool>& gone) {
    std::vector<Node> kept;
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (!gone[i]) kept.push_back(std::move(m.nodes[i]));
    m.nodes = std::move(kept);
}

// Recognises a layer normalisation written out in single precision ops, as converters
// of group and custom norms emit it:
//     m = reduce_mean(x, axes, keep_dims = true);  d = sub(x, m);  q = mul(d, d) or square(d);
//     v = reduce_mean(q, axes, keep_dims = true);   e = add(v, ε);
//     y = real_div(d, sqrt(e))  or  y = mul(d, rsqrt(e))
// and computes y with the layer_norm kernel in one pass over the rows. Only fp32 chains:
// an fp16 chain rounds each of its seven results, which one kernel would not reproduce
// to the unit in the last place.
void fuseLayerNorms(Program::Impl& m) {
    const OpDefinition* layerNorm = OpRegistry::builtin().find("layer_norm");
    // (Named references rather than a structured binding: lambdas below capture them.)
    const Readers links = readersAndProducers(m);
    const auto& uses = links.uses;
    const auto& producer = links.producer;
    // The node making `value` when it is of `type`, takes only `arguments`, and is read
    // `reads` times (any number for -1); else null.
    auto made = [&](int value, std::string_view type, std::initializer_list<std::string_view> arguments, int reads) -> const Node* {
        if (value < 0 || producer[static_cast<std::size_t>(value)] < 0 || (reads >= 0 && uses[static_cast<std::size_t>(value)] != reads))
            return nullptr;
        const Node& n = m.nodes[static_cast<std::size_t>(producer[static_cast<std::size_t>(value)])];
        if (n.site.type != type || n.outputs.size() != 1 || m.values[static_cast<std::size_t>(value)].declared.dtype != DType::fp32) return nullptr;
        for (const auto& [key, ids] : n.inputs)
            if (std::find(arguments.begin(), arguments.end(), key) == arguments.end()) return nullptr;
        return &n;
    };
    auto constant = [&](int id) -> const Tensor* {
        if (id < 0 || m.values[static_cast<std::size_t>(id)].kind != Value::Kind::constant) return nullptr;
        const Tensor& t = m.values[static_cast<std::size_t>(id)].constant;
        return t.data ? &t : nullptr;
    };
    auto keepsDims = [&](const Node& n) {
        const Tensor* keep = constant(inputOf(n, "keep_dims"));
        return keep && keep->count() == 1 && storageOf(keep->dtype) == Storage::i32 && keep->i()[0] != 0;
    };
    auto sameInts = [&](int a, int b) {
        const Tensor *x = constant(a), *y = constant(b);
        if (!x || !y || x->count() != y->count() || storageOf(x->dtype) != Storage::i32 || storageOf(y->dtype) != Storage::i32) return false;
        for (std::size_t e = 0; e < x->count(); ++e)
            if (x->i()[e] != y->i()[e]) return false;
        return true;
    };
    std::vector<bool> gone(m.nodes.size(), false);
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& last = m.nodes[i];
        if ((last.site.type != "real_div" && last.site.type != "mul") || last.outputs.size() != 1 ||
            m.values[static_cast<std::size_t>(last.outputs[0])].declared.dtype != DType::fp32)
            continue;
        const std::string root = last.site.type == "real_div" ? "sqrt" : "rsqrt";
        for (int round = 0; round < 2; ++round) {
            const int d = inputOf(last, round ? "y" : "x"), s = inputOf(last, round ? "x" : "y");
            if (root == "sqrt" && round == 1) break;
            const Node* diff = made(d, "sub", {"x", "y"}, -1);
            const Node* scale = made(s, root, root == "sqrt" ? std::initializer_list<std::string_view>{"x"}
                                                             : std::initializer_list<std::string_view>{"x", "epsilon"}, 1);
            if (!diff || !scale) continue;
            const int x = inputOf(*diff, "x");
            const Node* mean = made(inputOf(*diff, "y"), "reduce_mean", {"x", "axes", "keep_dims"}, 1);
            const Node* shifted = made(inputOf(*scale, "x"), "add", {"x", "y"}, 1);
            if (!mean || !shifted || inputOf(*mean, "x") != x || !keepsDims(*mean)) continue;
            int variance = inputOf(*shifted, "x"), epsilon = inputOf(*shifted, "y");
            if (constant(variance)) std::swap(variance, epsilon);
            const Node* var = made(variance, "reduce_mean", {"x", "axes", "keep_dims"}, 1);
            if (!var || !keepsDims(*var) || !sameInts(inputOf(*var, "axes"), inputOf(*mean, "axes"))) continue;
            const Node* square = made(inputOf(*var, "x"), "square", {"x"}, 1);
            if (!square) square = made(inputOf(*var, "x"), "mul", {"x", "y"}, 1);
            if (!square || inputOf(*square, "x") != d || (square->site.type == "mul" && inputOf(*square, "y") != d)) continue;
            // d is read by the square (twice when it is a mul) and by the last op alone.
            if (uses[static_cast<std::size_t>(d)] != (square->site.type == "mul" ? 3 : 2)) continue;
            const Tensor* eps = constant(epsilon);
            if (!eps || eps->count() != 1 || eps->dtype != DType::fp32) continue;
            double total = eps->number(0);
            if (root == "rsqrt") {
                // rsqrt's own epsilon (1e-12 when absent) joins the variance's.
                const Tensor* own = inputOf(*scale, "epsilon") >= 0 ? constant(inputOf(*scale, "epsilon")) : nullptr;
                if (inputOf(*scale, "epsilon") >= 0 && (!own || own->count() != 1 || storageOf(own->dtype) != Storage::f32)) continue;
                total += own ? own->number(0) : 1e-12;
            }
            Value e;
            e.name = "epsilon of the layer norm at line " + std::to_string(last.site.line);
            e.declared.dtype = DType::fp32;
            e.kind = Value::Kind::constant;
            e.constant = Tensor::make(DType::fp32, {});
            e.constant.f()[0] = static_cast<float>(total);
            m.values.push_back(std::move(e));
            for (const Node* n : {diff, scale, mean, shifted, var, square}) gone[static_cast<std::size_t>(n - m.nodes.data())] = true;
            Node fused;
            fused.definition = layerNorm;
            fused.site = last.site;
            fused.site.type = "layer_norm";
            fused.inputs = {{"x", {x}}, {"axes", {inputOf(*mean, "axes")}}, {"epsilon", {static_cast<int>(m.values.size() - 1)}}};
            fused.outputs = last.outputs;
            last = std::move(fused);
            break;
        }
    }
    dropNodes(m, gone);
}

// Fuses the addition of a constant row into the matmul before it (its input
// "fused_bias"), when the product's result feeds that addition alone and the row adds
// one value per column: the library adds it inside the product. As with activations, an
// fp16 result is rounded once instead of twice (at most one unit in the last place).
void fuseBiases(Program::Impl& m) {
    const Readers links = readersAndProducers(m);
    const auto& uses = links.uses;
    const auto& producer = links.producer;
    std::vector<bool> gone(m.nodes.size(), false);
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& add = m.nodes[i];
        if (add.site.type != "add" || add.outputs.size() != 1 || add.inputs.size() != 2) continue;
        int x = -1, y = -1;
        for (const auto& [key, ids] : add.inputs) {
            if (ids.size() != 1) continue;
            if (key == "x") x = ids[0];
            if (key == "y") y = ids[0];
        }
        if (x < 0 || y < 0) continue;
        for (int round = 0; round < 2; ++round, std::swap(x, y)) {
            const int at = producer[static_cast<std::size_t>(x)];
            const Value& row = m.values[static_cast<std::size_t>(y)];
            const Value& product = m.values[static_cast<std::size_t>(x)];
            const Value& sum = m.values[static_cast<std::size_t>(add.outputs[0])];
            if (at < 0 || uses[static_cast<std::size_t>(x)] != 1 || row.kind != Value::Kind::constant || gone[static_cast<std::size_t>(at)])
                continue;
            Node& p = m.nodes[static_cast<std::size_t>(at)];
            if (p.site.type != "matmul" || p.outputs.size() != 1 || !isFloat(product.declared.dtype) ||
                product.declared.dtype != sum.declared.dtype || row.constant.dtype != product.declared.dtype ||
                product.declared.dims != sum.declared.dims || product.declared.dims.empty())
                continue;
            // One value per column: [n], [1, n], [1, 1, n], ... with n the product's last dimension.
            const std::int64_t n = product.declared.dims.back();
            const Shape& shape = row.constant.shape;
            bool perColumn = n > 0 && !shape.empty() && shape.size() <= product.declared.dims.size() &&
                             static_cast<std::int64_t>(shape.back()) == n && row.constant.data;
            for (std::size_t d = 0; d + 1 < shape.size(); ++d) perColumn = perColumn && shape[d] == 1;
            bool fusedAlready = false;
            for (const auto& [key, ids] : p.inputs) fusedAlready = fusedAlready || key == "fused_bias" || key == "fused_activation";
            if (!perColumn || fusedAlready) continue;
            p.inputs.emplace_back("fused_bias", std::vector<int>{y});
            p.outputs[0] = add.outputs[0];
            gone[i] = true;
            break;
        }
    }
    dropNodes(m, gone);
}

// Fuses an activation into the product or convolution before it when the product's
// result feeds that activation alone: the producer computes the activation's result
// itself (an input "fused_activation" names it) and the activation goes. The executor
// rounds a fused fp16 result once, after the activation, where the program rounds after
// each op: the results may differ by one unit in the last place of a half.
void fuseActivations(Program::Impl& m) {
    const Readers links = readersAndProducers(m);
    const auto& uses = links.uses;
    const auto& producer = links.producer;
    auto activationOf = [](const Node& n, const std::vector<Value>& values) -> std::string {
        const std::string& type = n.site.type;
        if (n.inputs.size() == 1 && n.inputs[0].first == "x" && (type == "relu" || type == "sigmoid" || type == "silu" || type == "tanh")) return type;
        if (type != "gelu") return "";
        std::string mode = "EXACT";
        for (const auto& [name, ids] : n.inputs) {
            if (name == "x") continue;
            if (name != "mode" || ids.size() != 1) return "";
            const Value& v = values[static_cast<std::size_t>(ids[0])];
            if (v.kind != Value::Kind::constant || v.constant.dtype != DType::string) return "";
            mode = v.constant.string(0);
        }
        return mode == "EXACT" ? "gelu_erf" : mode == "TANH_APPROXIMATION" ? "gelu_tanh" : "";
    };
    std::vector<bool> gone(m.nodes.size(), false);
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& act = m.nodes[i];
        const std::string name = activationOf(act, m.values);
        if (name.empty() || act.outputs.size() != 1) continue;
        int x = -1;
        for (const auto& [key, ids] : act.inputs)
            if (key == "x" && ids.size() == 1) x = ids[0];
        if (x < 0 || uses[static_cast<std::size_t>(x)] != 1 || producer[static_cast<std::size_t>(x)] < 0) continue;
        Node& p = m.nodes[static_cast<std::size_t>(producer[static_cast<std::size_t>(x)])];
        const std::string& type = p.site.type;
        if ((type != "linear" && type != "matmul" && type != "conv" && type != "conv_transpose") || p.outputs.size() != 1) continue;
        const Value& from = m.values[static_cast<std::size_t>(x)];
        const Value& to = m.values[static_cast<std::size_t>(act.outputs[0])];
        if (!isFloat(from.declared.dtype) || from.declared.dtype != to.declared.dtype) continue;
        bool fusedAlready = false;
        for (const auto& [key, ids] : p.inputs) fusedAlready = fusedAlready || key == "fused_activation";
        if (fusedAlready) continue;
        Value named;
        named.name = "fused activation of line " + std::to_string(p.site.line);
        named.declared.dtype = DType::string;
        named.kind = Value::Kind::constant;
        named.constant = Tensor::makeString({name});
        m.values.push_back(std::move(named));
        p.inputs.emplace_back("fused_activation", std::vector<int>{static_cast<int>(m.values.size() - 1)});
        p.outputs[0] = act.outputs[0];
        gone[i] = true;
    }
    dropNodes(m, gone);
}

// Fuses into a linear layer the residual sum that alone reads its result, scaled or not
// by a single constant:  h = linear(x);  [h = mul(h, s);]  y = add(h, r)  (either order)
// becomes one step whose threads finish each part of the product while it is in their
// cache, rather than two more passes over the result. The layer reads the inputs
// "fused_residual" (r) and "fused_scale" (s) and rounds an fp16 result after each op, as
// the program does: the values are those of the ops run apart. Only where r is already
// there when the layer runs (an input, a constant or an earlier step's result).
void fuseResiduals(Program::Impl& m) {
    const Readers links = readersAndProducers(m);
    const auto& uses = links.uses;
    const auto& producer = links.producer;
    std::vector<bool> gone(m.nodes.size(), false);
    // The two inputs x and y of a binary node, or none.
    auto operands = [](const Node& n, int& x, int& y) {
        x = y = -1;
        if (n.outputs.size() != 1 || n.inputs.size() != 2) return false;
        for (const auto& [key, ids] : n.inputs) {
            if (ids.size() != 1) return false;
            if (key == "x") x = ids[0];
            if (key == "y") y = ids[0];
        }
        return x >= 0 && y >= 0;
    };
    auto type = [&](int id) -> const TensorType& { return m.values[static_cast<std::size_t>(id)].declared; };
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& add = m.nodes[i];
        int a = -1, b = -1;
        if (add.site.type != "add" || !operands(add, a, b)) continue;
        const int sum = add.outputs[0];
        for (int round = 0; round < 2; ++round, std::swap(a, b)) {
            // a: the layer's result (perhaps scaled), b: the residual.
            int at = producer[static_cast<std::size_t>(a)];
            if (at < 0 || gone[static_cast<std::size_t>(at)] || uses[static_cast<std::size_t>(a)] != 1) continue;
            int scaleNode = -1, scale = -1, product = a;
            if (m.nodes[static_cast<std::size_t>(at)].site.type == "mul") {
                int u = -1, v = -1;
                if (!operands(m.nodes[static_cast<std::size_t>(at)], u, v)) continue;
                if (m.values[static_cast<std::size_t>(u)].kind == Value::Kind::constant) std::swap(u, v);
                const Value& s = m.values[static_cast<std::size_t>(v)];
                if (s.kind != Value::Kind::constant || !s.constant.data || s.constant.count() != 1 || s.constant.dtype != type(a).dtype) continue;
                scaleNode = at;
                scale = v;
                product = u;
                at = producer[static_cast<std::size_t>(u)];
                if (at < 0 || gone[static_cast<std::size_t>(at)] || uses[static_cast<std::size_t>(u)] != 1) continue;
            }
            Node& layer = m.nodes[static_cast<std::size_t>(at)];
            if (layer.site.type != "linear" || layer.outputs.size() != 1) continue;
            bool fusedAlready = false;
            for (const auto& [key, ids] : layer.inputs) fusedAlready = fusedAlready || key == "fused_residual";
            if (fusedAlready || producer[static_cast<std::size_t>(b)] >= at) continue;
            const TensorType& t = type(product);
            if (!isFloat(t.dtype) || t.dims.empty() || type(a).dtype != t.dtype || type(a).dims != t.dims || type(sum).dtype != t.dtype ||
                type(sum).dims != t.dims || type(b).dtype != t.dtype || type(b).kind != TensorType::Kind::tensor)
                continue;
            layer.inputs.emplace_back("fused_residual", std::vector<int>{b});
            if (scale >= 0) {
                layer.inputs.emplace_back("fused_scale", std::vector<int>{scale});
                gone[static_cast<std::size_t>(scaleNode)] = true;
            }
            layer.outputs[0] = sum;
            gone[i] = true;
            break;
        }
    }
    dropNodes(m, gone);
}

// What a node made of two convolutions stands for: each op as the program wrote it, the
// first's result (which no step stores) and the second's, with their declared types.
struct ConvolutionChain {
    OpSite firstSite, secondSite;
    InputBindings firstInputs, secondInputs;
    std::vector<int> between, result;
    std::string betweenName, resultName;
    TensorType betweenType, resultType;
};

// Runs the two convolutions of `chain` as one op: the fused kernel where it takes their
// shapes, else each op in turn through storage of its own for the first's result. Either
// way each op checks its inputs and reports with its own site, as when run alone.
std::shared_ptr<const OpDefinition> chainDefinition(std::shared_ptr<const ConvolutionChain> chain) {
    const OpDefinition* conv = OpRegistry::builtin().find("conv");
    auto d = std::make_shared<OpDefinition>();
    d->infer = [chain, conv](OpContext& c) {
        auto check = [](const OpSite& site, const Tensor& got, const std::string& name, const TensorType& declared) {
            if (const auto wrong = mismatch(got, declared))
                throw invalidProgram(opAt(site) + ": result '" + name + "' is " + *wrong + ", the program declares " + declared.describe());
        };
        OpContext first = c.forOp(chain->firstSite, chain->firstInputs, chain->between);
        conv->infer(first);
        check(chain->firstSite, first.out(), chain->betweenName, chain->betweenType);
        OpContext second = c.forOp(chain->secondSite, chain->secondInputs, chain->result);
        conv->infer(second);
        check(chain->secondSite, second.out(), chain->resultName, chain->resultType);
    };
    d->run = [chain, conv](OpContext& c) {
        OpContext first = c.forOp(chain->firstSite, chain->firstInputs, chain->between);
        OpContext second = c.forOp(chain->secondSite, chain->secondInputs, chain->result);
        if (ops::convolutionChain(first, second)) {
            if (second.outputsRounded()) c.roundedToHalves();
            return;
        }
        Tensor& between = first.out();
        struct Release {
            Tensor& t;
            ~Release() {
                t.data = nullptr;
                t.keep.reset();
            }
        } const release{between};
        between = Tensor::allocate(between.dtype, between.shape);
        conv->run(first);
        if (between.dtype == DType::fp16 && !first.outputsRounded()) kernels::roundToHalves(between.f(), between.count());
        conv->run(second);
        if (second.outputsRounded()) c.roundedToHalves();
    };
    return d;
}

// Runs a convolution whose output channels each read one input channel (a spectrogram
// front end's first layer, or a depthwise one) together with the depthwise convolution
// that alone reads its result, when the program does not return that result: a block of
// the first's channels at a time is computed into a thread's own planes and goes through
// the depthwise convolution while still in its cache (ops::convolutionChain). The first's
// result, tens of megabytes for a front end, takes no place in the arena and is never
// written to memory. The results are the same, to the bit: each op's result is rounded to
// halves when fp16, as when the two run apart. The node takes the first's place (the
// second's other inputs are ready by then).
void fuseConvolutionChains(Program::Impl& m) {
    const OpDefinition* conv = OpRegistry::builtin().find("conv");
    const Readers links = readersAndProducers(m);
    // A weight [Cout, 1, kh, kw]: each output channel reads one input channel.
    auto perChannel = [&](const Node& n) {
        const int w = inputOf(n, "weight");
        if (w < 0) return false;
        const Dims& dims = m.values[static_cast<std::size_t>(w)].declared.dims;
        return dims.size() == 4 && dims[1] == 1 && dims[0] > 0;
    };
    std::vector<int> reader(m.values.size(), -1);
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        for (const auto& [name, ids] : m.nodes[i].inputs)
            for (int id : ids) reader[static_cast<std::size_t>(id)] = static_cast<int>(i);
    std::vector<bool> gone(m.nodes.size(), false);
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& first = m.nodes[i];
        if (gone[i] || first.definition != conv || first.outputs.size() != 1 || !perChannel(first)) continue;
        const int between = first.outputs[0];
        const int j = reader[static_cast<std::size_t>(between)];
        if (links.uses[static_cast<std::size_t>(between)] != 1 || j <= static_cast<int>(i) ||
            !isFloat(m.values[static_cast<std::size_t>(between)].declared.dtype))
            continue;
        Node& second = m.nodes[static_cast<std::size_t>(j)];
        if (second.definition != conv || second.outputs.size() != 1 || inputOf(second, "x") != between || !perChannel(second)) continue;
        // Depthwise: as many groups as channels.
        const int groups = inputOf(second, "groups");
        const Value* g = groups >= 0 ? &m.values[static_cast<std::size_t>(groups)] : nullptr;
        const Tensor* count = g && g->kind == Value::Kind::constant && g->constant.data ? &g->constant : nullptr;
        const std::int64_t channels = m.values[static_cast<std::size_t>(inputOf(second, "weight"))].declared.dims[0];
        if (!count || count->count() != 1 || storageOf(count->dtype) != Storage::i32 || count->i()[0] != channels) continue;
        // The second's other inputs must be ready where the first runs.
        bool ready = true;
        for (const auto& [key, ids] : second.inputs)
            for (int id : ids) {
                const int at = links.producer[static_cast<std::size_t>(id)];
                const bool state = at < 0 && m.values[static_cast<std::size_t>(id)].kind == Value::Kind::state;
                if (key != "x" && (at >= static_cast<int>(i) || state)) ready = false;
            }
        if (!ready) continue;
        auto chain = std::make_shared<ConvolutionChain>();
        chain->firstSite = first.site;
        chain->secondSite = second.site;
        chain->firstInputs = first.inputs;
        chain->secondInputs = second.inputs;
        chain->between = first.outputs;
        chain->result = second.outputs;
        chain->betweenName = m.values[static_cast<std::size_t>(between)].name;
        chain->betweenType = m.values[static_cast<std::size_t>(between)].declared;
        chain->resultName = m.values[static_cast<std::size_t>(second.outputs[0])].name;
        chain->resultType = m.values[static_cast<std::size_t>(second.outputs[0])].declared;
        auto definition = chainDefinition(chain);
        Node fused;
        fused.definition = definition.get();
        m.ownDefinitions.push_back(std::move(definition));
        fused.site = first.site;
        fused.resultSite = second.site;
        fused.inputs = first.inputs;
        for (const auto& [key, ids] : second.inputs)
            if (key != "x") fused.inputs.emplace_back("depthwise_" + key, ids);
        fused.outputs = second.outputs;
        first = std::move(fused);
        gone[static_cast<std::size_t>(j)] = true;
    }
    dropNodes(m, gone);
}

// Gives a product of attention's relative positions the shift that follows it, as
// converters write it (Transformer-XL's): the [.., T, 2T − 1] product padded with one
// column in front, viewed as [.., 2T, T], its first row dropped, viewed as
// [.., T, 2T − 1] and its first T columns kept, which leaves row i the product's columns
// T − 1 − i … 2T − 2 − i. The product computes only those (Ops/Linear.cpp, input
// "relative_shift"): about half its work, the same values, and the full product, its
// padded copy and the slices are never stored. The benchmark encoder's product and shift
// (8 heads of 128; platform_ml_ops_bench MatmulPositionsShifted) over Whisper's 375
// frames on 1 / 2 / 4 threads: 5.06 / 3.85 / 2.44 ms as written, 2.09 / 1.70 / 0.95 ms
// folded; over 125 frames on 1 thread 0.48 → 0.27 ms. The whole encoder (4 blocks, ratios.py
// --lengths, medians of 3 interleaved rounds on a busy machine) over 375 frames on 1 / 2 / 4
// threads: 572 / 317 / 182 → 532 / 297 / 166 ms; over 188 frames 286 / 153 / 87 → 257 /
// 143 / 82 ms. Only where every shape is fixed by the program, the product is of floats
// with nothing fused into it, each step alone reads the one before, and the processor has
// the product's AVX-512 tiles.
void foldRelativeShifts(Program::Impl& m) {
    if (!kernels::hasAvx512) return;
    const Readers links = readersAndProducers(m);
    auto dims = [&](int id) -> const Dims& { return m.values[static_cast<std::size_t>(id)].declared.dims; };
    auto known = [](const Dims& d) { return std::all_of(d.begin(), d.end(), [](std::int64_t v) { return v >= 0; }); };
    auto ints = [&](const Node& n, std::string_view name, std::vector<std::int64_t>& out) {
        const int id = inputOf(n, name);
        if (id < 0 || m.values[static_cast<std::size_t>(id)].kind != Value::Kind::constant) return false;
        const Tensor& t = m.values[static_cast<std::size_t>(id)].constant;
        if (!t.data || t.dtype == DType::string) return false;
        out.resize(t.count());
        for (std::size_t e = 0; e < out.size(); ++e) out[e] = static_cast<std::int64_t>(t.number(e));
        return true;
    };
    // The node that alone reads value `id`, when it is a `type` with only `allowed` inputs.
    auto next = [&](int id, std::string_view type, std::initializer_list<std::string_view> allowed) -> const Node* {
        if (links.uses[static_cast<std::size_t>(id)] != 1) return nullptr;
        for (const Node& n : m.nodes) {
            if (inputOf(n, "x") != id) continue;
            if (n.site.type != type || n.outputs.size() != 1 || !known(dims(n.outputs[0]))) return nullptr;
            for (const auto& [key, ids] : n.inputs)
                if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return nullptr;
            return &n;
        }
        return nullptr;
    };
    // True when slice_by_index node `n` over input dims `in` keeps [begin, begin + extent)
    // of each dimension, step 1.
    auto slices = [&](const Node& n, const Dims& in, const std::vector<std::int64_t>& begin, const Dims& extent) {
        std::vector<std::int64_t> b, e, stride(in.size(), 1), bm(in.size(), 0), em(in.size(), 0), sm(in.size(), 0);
        if (!ints(n, "begin", b) || !ints(n, "end", e)) return false;
        if (inputOf(n, "stride") >= 0 && !ints(n, "stride", stride)) return false;
        if (inputOf(n, "begin_mask") >= 0 && !ints(n, "begin_mask", bm)) return false;
        if (inputOf(n, "end_mask") >= 0 && !ints(n, "end_mask", em)) return false;
        if (inputOf(n, "squeeze_mask") >= 0 && !ints(n, "squeeze_mask", sm)) return false;
        if (b.size() != in.size() || e.size() != in.size() || stride.size() != in.size() || bm.size() != in.size() || em.size() != in.size() ||
            sm.size() != in.size())
            return false;
        for (std::size_t d = 0; d < in.size(); ++d) {
            const std::int64_t size = in[d];
            auto clamped = [size](std::int64_t v) { return std::clamp<std::int64_t>(v < 0 ? v + size : v, 0, size); };
            const std::int64_t lo = bm[d] ? 0 : clamped(b[d]), hi = em[d] ? size : clamped(e[d]);
            if (stride[d] != 1 || sm[d] || lo != begin[d] || std::max<std::int64_t>(hi - lo, 0) != extent[d]) return false;
        }
        return true;
    };
    std::vector<bool> gone(m.nodes.size(), false);
    auto at = [&](const Node* n) { return static_cast<std::size_t>(n - m.nodes.data()); };
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& product = m.nodes[i];
        if (product.site.type != "matmul" || product.outputs.size() != 1) continue;
        bool plain = true;
        for (const auto& [key, ids] : product.inputs) plain = plain && (key == "x" || key == "y" || key == "transpose_x" || key == "transpose_y");
        const int result = product.outputs[0];
        const Dims shape = dims(result);
        const DType type = m.values[static_cast<std::size_t>(result)].declared.dtype;
        const int x = inputOf(product, "x"), y = inputOf(product, "y");
        if (!plain || !isFloat(type) || shape.size() < 2 || !known(shape) || x < 0 || y < 0 || dims(x).size() < 2 || dims(y).size() < 2) continue;
        const std::size_t r = shape.size();
        const std::int64_t t = shape[r - 2];
        if (t < 1 || shape[r - 1] != 2 * t - 1) continue;
        Dims batch(shape.begin(), shape.end() - 2);
        auto with = [&](std::int64_t a, std::int64_t b) {
            Dims d = batch;
            d.push_back(a);
            d.push_back(b);
            return d;
        };
        // pad(x, [0 …, 1, 0]) in constant mode with zeros
        const Node* pad = next(result, "pad", {"x", "pad", "mode", "constant_val"});
        std::vector<std::int64_t> amounts;
        if (!pad || !ints(*pad, "pad", amounts) || amounts.size() < 2 || amounts.size() > 2 * r || amounts.size() % 2) continue;
        if (const int fill = inputOf(*pad, "constant_val"); fill >= 0) {
            const Value& v = m.values[static_cast<std::size_t>(fill)];
            if (v.kind != Value::Kind::constant || !v.constant.data || v.constant.dtype == DType::string || v.constant.count() != 1 ||
                v.constant.number(0) != 0.0)
                continue;
        }
        if (inputOf(*pad, "mode") >= 0) {
            const int mode = inputOf(*pad, "mode");
            const Value& v = m.values[static_cast<std::size_t>(mode)];
            if (v.kind != Value::Kind::constant || v.constant.dtype != DType::string || v.constant.string(0) != "constant") continue;
        }
        if (amounts[amounts.size() - 2] != 1 || amounts.back() != 0 ||
            std::any_of(amounts.begin(), amounts.end() - 2, [](std::int64_t v) { return v != 0; }) || dims(pad->outputs[0]) != with(t, 2 * t))
            continue;
        const Node* tall = next(pad->outputs[0], "reshape", {"x", "shape"});
        if (!tall || dims(tall->outputs[0]) != with(2 * t, t)) continue;
        const Node* dropped = next(tall->outputs[0], "slice_by_index", {"x", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"});
        std::vector<std::int64_t> first(r, 0);
        first[r - 2] = 1;
        if (!dropped || !slices(*dropped, with(2 * t, t), first, with(2 * t - 1, t))) continue;
        const Node* wide = next(dropped->outputs[0], "reshape", {"x", "shape"});
        if (!wide || dims(wide->outputs[0]) != with(t, 2 * t - 1)) continue;
        const Node* kept = next(wide->outputs[0], "slice_by_index", {"x", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"});
        if (!kept || !slices(*kept, with(t, 2 * t - 1), std::vector<std::int64_t>(r, 0), with(t, t))) continue;
        const int shifted = kept->outputs[0];
        if (m.values[static_cast<std::size_t>(shifted)].declared.dtype != type) continue;
        for (const Node* n : {pad, tall, dropped, wide, kept}) gone[at(n)] = true;
        Value named;
        named.name = "relative shift of line " + std::to_string(product.site.line);
        named.declared.dtype = DType::boolean;
        named.kind = Value::Kind::constant;
        named.constant = Tensor::make(DType::boolean, {});
        named.constant.i()[0] = 1;
        m.values.push_back(std::move(named));
        product.inputs.emplace_back("relative_shift", std::vector<int>{static_cast<int>(m.values.size() - 1)});
        product.outputs[0] = shifted;
        product.resultSite = kept->site;
    }
    dropNodes(m, gone);
}

// Lets matmul read the tensor under a transpose through permuted strides (its inputs
// "x_perm" and "y_perm") rather than a transposed copy; a transpose nothing else reads
// goes. Attention reads keys and values so, head by head.
void foldTransposesIntoProducts(Program::Impl& m) {
    std::vector<int> producer(m.values.size(), -1);
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        for (int id : m.nodes[i].outputs) producer[static_cast<std::size_t>(id)] = static_cast<int>(i);
    for (Node& n : m.nodes) {
        if (n.site.type != "matmul") continue;
        std::vector<std::pair<std::string, std::vector<int>>> perms;
        for (auto& [arg, ids] : n.inputs) {
            if ((arg != "x" && arg != "y") || ids.size() != 1 || producer[static_cast<std::size_t>(ids[0])] < 0) continue;
            const Node& t = m.nodes[static_cast<std::size_t>(producer[static_cast<std::size_t>(ids[0])])];
            if (t.site.type != "transpose" || t.outputs.size() != 1) continue;
            int source = -1, perm = -1;
            for (const auto& [key, from] : t.inputs) {
                if (from.size() != 1) continue;
                if (key == "x") source = from[0];
                if (key == "perm") perm = from[0];
            }
            if (source < 0 || perm < 0 || m.values[static_cast<std::size_t>(perm)].kind != Value::Kind::constant ||
                m.values[static_cast<std::size_t>(source)].kind == Value::Kind::state ||
                !isFloat(m.values[static_cast<std::size_t>(source)].declared.dtype))
                continue;
            ids[0] = source;
            perms.emplace_back(arg + "_perm", std::vector<int>{perm});
        }
        for (auto& p : perms) n.inputs.push_back(std::move(p));
    }
    std::vector<int> uses(m.values.size(), 0);
    for (const Node& n : m.nodes)
        for (const auto& [arg, ids] : n.inputs)
            for (int id : ids) ++uses[static_cast<std::size_t>(id)];
    for (int id : m.outputIds) ++uses[static_cast<std::size_t>(id)];
    std::erase_if(m.nodes, [&](const Node& n) {
        return n.site.type == "transpose" && n.outputs.size() == 1 && uses[static_cast<std::size_t>(n.outputs[0])] == 0;
    });
}

// Lets an fp16 input come in as halves (Program::readsAsHalves) when nothing but
// products, concatenations and gathers read it, directly or through reshapes and gathers
// of one row (views of it while planned, copies otherwise: both take halves). A decoder
// step's caches and the encoder's keys and values it attends to are tens of megabytes
// that the caller holds as halves already: the products read them in place, instead of
// every step widening them all into storage of its own first.
void readInputsAsHalves(Program::Impl& m) {
    static const std::vector<std::string_view> reshapes = {"reshape", "squeeze", "expand_dims", "flatten2d", "reshape_like"};
    std::vector<std::vector<std::pair<const Node*, const std::string*>>> readers(m.values.size());
    for (const Node& n : m.nodes)
        for (const auto& [arg, ids] : n.inputs)
            for (int id : ids) readers[static_cast<std::size_t>(id)].emplace_back(&n, &arg);
    std::vector<bool> returned(m.values.size(), false);
    for (int id : m.outputIds) returned[static_cast<std::size_t>(id)] = true;
    // True when every reader of `id` takes halves; a view's readers see halves too.
    std::function<bool(int)> takes = [&](int id) {
        if (returned[static_cast<std::size_t>(id)]) return false;
        for (const auto& [n, arg] : readers[static_cast<std::size_t>(id)]) {
            const std::string& type = n->site.type;
            if (type == "matmul" && (*arg == "x" || *arg == "y")) continue;
            if (type == "concat" && *arg == "values") continue;
            const bool passes = (type == "gather" || std::find(reshapes.begin(), reshapes.end(), type) != reshapes.end()) && *arg == "x";
            if (!passes || n->outputs.size() != 1 || !takes(n->outputs[0])) return false;
        }
        return true;
    };
    m.halvesInputs.assign(m.inputIds.size(), false);
    for (std::size_t k = 0; k < m.inputIds.size(); ++k) {
        const Value& v = m.values[static_cast<std::size_t>(m.inputIds[k])];
        m.halvesInputs[k] = v.declared.dtype == DType::fp16 && !v.declared.isList() && takes(m.inputIds[k]);
    }
}

// Below this many elements a weight is not worth a second form.
constexpr std::size_t kHalfWeightElements = 4096;

// True for a convolution of 1×1 windows with strides 1, no padding and one group: a
// product of its weight with the plane, which kernels::productHalfRows computes from
// halves where the processor allows.
bool pointwiseConvolution(const Program::Impl& m, const Node& n) {
    static const OpDefinition* conv = OpRegistry::builtin().find("conv");
    if (n.definition != conv || !kernels::halfPanelsAvailable()) return false;
    auto value = [&](int id) -> const Value& { return m.values[static_cast<std::size_t>(id)]; };
    // Every integer of the input `name` is `expected` (or the input is absent).
    auto all = [&](std::string_view name, std::int32_t expected) {
        const int id = inputOf(n, name);
        if (id < 0) return true;
        const Tensor& t = value(id).constant;
        return value(id).kind == Value::Kind::constant && t.data && storageOf(t.dtype) == Storage::i32 &&
               std::all_of(t.i(), t.i() + t.count(), [&](std::int32_t v) { return v == expected; });
    };
    const int weight = inputOf(n, "weight");
    if (weight < 0 || value(weight).declared.dims.size() < 3) return false;
    const Dims& dims = value(weight).declared.dims;
    if (std::any_of(dims.begin() + 2, dims.end(), [](std::int64_t d) { return d != 1; })) return false;
    const int padType = inputOf(n, "pad_type");
    const Tensor* pad = padType >= 0 && value(padType).kind == Value::Kind::constant ? &value(padType).constant : nullptr;
    const bool custom = padType >= 0 && (!pad || !pad->text || pad->text->size() != 1 || (*pad->text)[0] == "custom");
    return all("groups", 1) && all("strides", 1) && (!custom || all("pad", 0));
}

// True for a 1×1 convolution along one axis (pointwiseConvolution, a weight [Cout, Cin,
// 1]) where the processor has the products of halves in panels: its fp16 weight is kept
// in panels of outputs as a linear layer's (keepWeightsPacked), which serve its products
// over a few positions (a streaming chunk's frames) as well as over many; kept in rows
// (readsHalves), a product over a few positions spent most of its time on the zeros of
// the vectors past them.
bool panelConvolution(const Program::Impl& m, const Node& n) {
    const int weight = inputOf(n, "weight");
    return kernels::halfPanelsAvailable() && weight >= 0 && m.values[static_cast<std::size_t>(weight)].declared.dims.size() == 3 &&
           pointwiseConvolution(m, n);
}

// True when the op of `n` reads its input `arg` as halves (Tensor::halves): products of
// at most four rows whatever the shapes the function is called with, recurrent layers
// (a step is a product of one state row), the tables of gathers, and the weights of 1×1
// convolutions (pointwiseConvolution).
bool readsHalves(const Program::Impl& m, const Node& n, const std::string& arg) {
    const std::string& type = n.site.type;
    if (type == "gather") return arg == "x";
    if (type == "conv") return arg == "weight" && pointwiseConvolution(m, n) && !panelConvolution(m, n);
    if (type == "lstm") return arg == "weight_ih" || arg == "weight_hh" || arg == "weight_ih_back" || arg == "weight_hh_back";
    if (type != "linear" || arg != "weight") return false;
    for (const auto& [key, ids] : n.inputs) {
        if (key != "x" || ids.size() != 1) continue;
        const Dims& dims = m.values[static_cast<std::size_t>(ids[0])].declared.dims;
        if (dims.empty()) return false;
        std::int64_t rows = 1;
        for (std::size_t d = 0; d + 1 < dims.size(); ++d) {
            if (dims[d] < 0) return false;
            rows *= dims[d];
        }
        return rows <= 4;
    }
    return false;
}

// Keeps as halves only the fp16 constants that nothing but such readers use (the halves
// charged to the program's account; a weight whose halves do not fit beside it stays): the
// weights of a decoder step take half the memory and half the time to stream. The
// values are the same (an fp16 constant holds halves exactly), so are the results.
void keepWeightsAsHalves(Program::Impl& m) {
    std::vector<bool> readers(m.values.size(), false), others(m.values.size(), false);
    for (int id : m.outputIds) others[static_cast<std::size_t>(id)] = true;
    for (const Node& n : m.nodes)
        for (const auto& [arg, ids] : n.inputs)
            for (int id : ids) (ids.size() == 1 && readsHalves(m, n, arg) ? readers : others)[static_cast<std::size_t>(id)] = true;
    // Smallest first: each conversion holds both forms of one weight for a moment, and
    // the largest then comes when the others have shrunk (a decoder's embedding table is
    // half its weights: converted first, the load would peak at 1.3 times them).
    std::vector<std::size_t> order(m.values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m.values[a].constant.count() < m.values[b].constant.count(); });
    for (std::size_t v : order) {
        Tensor& t = m.values[v].constant;
        if (m.values[v].kind != Value::Kind::constant || !readers[v] || others[v] || t.dtype != DType::fp16 || !t.data ||
            t.count() < kHalfWeightElements)
            continue;
        // The second form is charged to the program's account like the first; while both
        // are held they must fit, else the weight stays as it is.
        std::shared_ptr<MemoryCharge> charge;
        try {
            charge = std::make_shared<MemoryCharge>(saturatedProduct(t.count(), sizeof(std::uint16_t)));
        } catch (const MemoryBudgetExceeded&) {
            continue;
        }
        auto halves = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[t.count()]);
        convertFloat32ToFloat16(t.f(), halves.get(), t.count());
        t.data = nullptr;
        t.halves = halves.get();
        t.keep = std::shared_ptr<void>(const_cast<std::uint16_t*>(t.halves), [halves, charge](void*) {});
        // The single-precision form just freed sits in the middle of the heap: its pages
        // go back at once, or the forms made after it would add to them.
        ::malloc_trim(0);
    }
}

// Below this many elements a weight is left plain: the loops take products this small.
constexpr std::size_t kPackedWeightElements = 1u << 14;

// Keeps packed for the library (Tensor::packed) the constants that nothing but linear
// layers read as their weight, where those layers are not few-row products (whose
// weights are halves): every product of many rows would otherwise rearrange the whole
// weight into the library's layout again. Each weight is packed in turn and its plain
// form let go, so loading needs little more than the weights' own bytes. The packed form
// is charged to the program's account like the plain one. An fp16 weight is packed as
// halves, into panels our own products read (half the memory; a conformer encoder
// predicted 8% faster on one thread, 10–13% on two and four).
void keepWeightsPacked(Program::Impl& m) {
    std::vector<bool> readers(m.values.size(), false), others(m.values.size(), false);
    for (int id : m.outputIds) others[static_cast<std::size_t>(id)] = true;
    for (const Node& n : m.nodes)
        for (const auto& [arg, ids] : n.inputs)
            for (int id : ids)
                (ids.size() == 1 && arg == "weight" && (n.site.type == "linear" || (n.site.type == "conv" && panelConvolution(m, n))) ? readers : others)
                    [static_cast<std::size_t>(id)] = true;
    for (std::size_t v = 0; v < m.values.size(); ++v) {
        Tensor& t = m.values[v].constant;
        // (a 1×1 convolution's weight [Cout, Cin, 1] only as halves: panelConvolution)
        const bool convolution = t.rank() == 3 && t.shape[2] == 1 && t.dtype == DType::fp16;
        if (m.values[v].kind != Value::Kind::constant || !readers[v] || others[v] || !t.data || (t.rank() != 2 && !convolution) ||
            (t.dtype != DType::fp16 && t.dtype != DType::fp32) || t.count() < kPackedWeightElements)
            continue;
        const auto n = static_cast<std::int64_t>(t.shape[0]), k = static_cast<std::int64_t>(t.shape[1]);
        const bool halves = t.dtype == DType::fp16;
        const std::size_t bytes = kernels::packedBytesFor(n, k, halves);
        if (!bytes) continue;
        std::shared_ptr<MemoryCharge> charge;
        try {
            charge = std::make_shared<MemoryCharge>(bytes);
        } catch (const MemoryBudgetExceeded&) {
            continue;  // (no room for both forms while packing: the weight stays plain)
        }
        auto packed = kernels::packWeights(t.f(), n, k, halves);
        if (!packed) continue;
        t.data = nullptr;
        t.packed = packed.get();
        t.keep = std::shared_ptr<void>(const_cast<kernels::PackedWeights*>(t.packed), [packed, charge](void*) {});
        ::malloc_trim(0);  // (the plain form's pages, at once: see keepWeightsAsHalves)
    }
}

// Lays out once, at load, the constant weights of the convolutions along one axis that
// kernels::convolutionLines reads across output channels (Tensor::lines): a streaming
// network unrolled over its frames has a convolution per frame reading each weight, and
// each would lay it out again at every call. One form serves every convolution that reads
// the constant, charged once to the program's account. The plain form goes when nothing
// but convolutions of one grouping read the constant as their weight (a convolution that
// takes another route gets the plain values back from the laid-out form as it runs), so
// that a small network loads in little more than its weights' bytes; else it stays, for
// the other readers. Weights too large for those kernels at any length are left as they
// are.
void layOutConvolutionWeights(Program::Impl& m) {
    static const OpDefinition* conv = OpRegistry::builtin().find("conv");
    auto value = [&](int id) -> Value& { return m.values[static_cast<std::size_t>(id)]; };
    // Per value: read by anything but a convolution's weight (or returned), and the
    // groups of the convolutions that read it as their weight (0: none yet, -1: several
    // or unknown).
    std::vector<bool> others(m.values.size(), false);
    std::vector<std::int64_t> grouping(m.values.size(), 0);
    for (int id : m.outputIds) others[static_cast<std::size_t>(id)] = true;
    for (const Node& n : m.nodes)
        for (const auto& [arg, ids] : n.inputs)
            for (int id : ids) {
                const auto v = static_cast<std::size_t>(id);
                if (n.definition != conv || arg != "weight" || ids.size() != 1) {
                    others[v] = true;
                    continue;
                }
                const int g = inputOf(n, "groups");
                const Tensor* count = g >= 0 ? &value(g).constant : nullptr;
                const std::int64_t groups = g < 0 ? 1
                                            : value(g).kind == Value::Kind::constant && count->data && storageOf(count->dtype) == Storage::i32 && count->count() == 1
                                                ? count->i()[0]
                                                : -1;
                grouping[v] = grouping[v] == 0 || grouping[v] == groups ? groups : -1;
            }
    // The one integer of the constant input `name` of `n`, `fallback` when absent, or none.
    auto integer = [&](const Node& n, std::string_view name, std::int64_t fallback) -> std::optional<std::int64_t> {
        const int id = inputOf(n, name);
        if (id < 0) return fallback;
        const Tensor& t = value(id).constant;
        if (value(id).kind != Value::Kind::constant || !t.data || storageOf(t.dtype) != Storage::i32 || t.count() != 1) return std::nullopt;
        return t.i()[0];
    };
    for (const Node& n : m.nodes) {
        const int weight = inputOf(n, "weight"), x = inputOf(n, "x");
        if (n.definition != conv || weight < 0 || x < 0) continue;
        Tensor& t = value(weight).constant;
        if (value(weight).kind != Value::Kind::constant || !t.data || t.lines || t.rank() != 3 || (t.dtype != DType::fp16 && t.dtype != DType::fp32))
            continue;
        const auto groups = integer(n, "groups", 1), stride = integer(n, "strides", 1), dilation = integer(n, "dilations", 1);
        const auto cout = static_cast<std::int64_t>(t.shape[0]), row = static_cast<std::int64_t>(t.shape[1] * t.shape[2]);
        if (!groups || *groups < 1 || static_cast<std::size_t>(cout * row) >= kernels::kLinesWork) continue;
        // With x's extents known, the least work its padding allows must be within the kernels' reach.
        const Dims& dims = value(x).declared.dims;
        if (dims.size() == 3 && dims[0] >= 0 && dims[2] >= 0 && stride && dilation && *stride > 0 && *dilation > 0) {
            const std::int64_t span = (static_cast<std::int64_t>(t.shape[2]) - 1) * *dilation + 1;
            const std::int64_t fewest = dims[2] >= span ? (dims[2] - span) / *stride + 1 : 1;
            if (static_cast<std::size_t>(dims[0] * cout * row * fewest) >= kernels::kLinesWork) continue;
        }
        const std::size_t bytes = kernels::linesWeightsBytes(cout, row, *groups);
        if (!bytes) continue;
        std::shared_ptr<MemoryCharge> charge;
        try {
            charge = std::make_shared<MemoryCharge>(bytes);
        } catch (const MemoryBudgetExceeded&) {
            continue;  // (no room: the convolutions lay the weight out as they run)
        }
        std::shared_ptr<kernels::LinesWeights> laid = kernels::layOutLinesWeights(t.f(), cout, row, *groups);
        t.lines = laid.get();
        const auto v = static_cast<std::size_t>(weight);
        if (others[v] || grouping[v] != *groups) {
            t.keep = std::shared_ptr<void>(t.data, [plain = t.keep, laid, charge](void*) {});
            continue;
        }
        laid->of = nullptr;
        t.data = nullptr;
        t.keep = std::shared_ptr<void>(laid.get(), [laid, charge](void*) {});
        ::malloc_trim(0);  // (the plain form's pages, at once: see keepWeightsAsHalves)
    }
}

}  // namespace

Program::Program(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Program::~Program() = default;
const Signature& Program::signature() const { return impl_->signature; }

std::size_t Program::planCount() const {
    std::lock_guard lock(impl_->planMutex);
    return impl_->plans.size();
}

bool Program::readsAsHalves(std::string_view input) const {
    for (std::size_t k = 0; k < impl_->signature.inputs.size(); ++k)
        if (impl_->signature.inputs[k].name == input) return impl_->halvesInputs[k];
    return false;
}

std::size_t Program::spareArenaCount() const {
    std::lock_guard lock(impl_->arenaMutex);
    return impl_->spareArenas.size();
}

std::size_t Program::spareWorkspaceBytes() const {
    std::lock_guard lock(impl_->arenaMutex);
    std::size_t bytes = 0;
    for (const auto& a : impl_->spareArenas) bytes += a.workspace ? a.workspace->heldBytes() : 0;
    return bytes;
}

std::size_t Program::runWork(const std::vector<Shape>& inputShapes) const { return impl_->plan(inputShapes)->work; }

std::size_t Program::arenaBytes(const std::vector<Shape>& inputShapes) const {
    return impl_->plan(inputShapes)->arenaBytes;
}

std::shared_ptr<const Program> Program::load(const std::filesystem::path& folder,
                                             const std::optional<std::string>& function, std::size_t memoryBudget) {
    ProgramText syntax;
    try {
        syntax = parseProgram(platform::readRegularFile(folder / "model.mil", {kMaxProgramTextBytes, "a program text"}));
    } catch (const platform::FileReadError& e) {
        throw ProgramError(ProgramError::Kind::invalidProgram, std::string("cannot read ") + e.what());
    } catch (const std::bad_alloc&) {
        throw ProgramError(ProgramError::Kind::memory,
                           "there is not enough memory to read " + (folder / "model.mil").string());
    }
    return fromSyntax(syntax, folder, function, memoryBudget);
}

std::shared_ptr<const Program> Program::fromText(std::string_view text, const std::filesystem::path& folder,
                                                 const std::optional<std::string>& function, std::size_t memoryBudget) {
    return fromSyntax(parseProgram(std::string(text)), folder, function, memoryBudget);
}

std::shared_ptr<const Program> Program::fromSyntax(const ProgramText& program, const std::filesystem::path& folder,
                                                   const std::optional<std::string>& requested, std::size_t memoryBudget) {
    const Function* fn = nullptr;
    const std::string wanted = requested.value_or("main");
    for (const auto& f : program.functions)
        if (f.name == wanted) fn = &f;
    if (!fn && !requested && !program.functions.empty()) fn = &program.functions.front();
    if (!fn) throw ProgramError(ProgramError::Kind::unknownFunction, wanted);

    std::map<std::string, std::unique_ptr<WeightFile>> weightFiles;
    auto weights = [&](const std::string& path) -> const WeightFile& {
        static const std::string prefix = "@model_path/";
        if (path.compare(0, prefix.size(), prefix) != 0 || path.find("..") != std::string::npos)
            throw ProgramError(ProgramError::Kind::weights, "weight path '" + path + "' is not inside the model folder");
        auto& slot = weightFiles[path];
        if (!slot) slot = std::make_unique<WeightFile>(folder / path.substr(prefix.size()));
        return *slot;
    };
    // Everything the load makes is charged to the program's account: what it keeps
    // stays charged for the program's life.
    auto constants = std::make_shared<MemoryAccount>(memoryBudget ? memoryBudget : physicalMemoryBytes());
    const MemoryAccountScope charging(constants);
    return within([&] { return "function '" + std::string(fn->name) + "'"; }, [&] { return buildFunction(fn, weights, {}, false, constants); });
}

namespace {

std::shared_ptr<const Program> buildFunction(const Function* fn, const WeightSource& weights, const std::vector<Captured>& captured,
                                             bool block, const std::shared_ptr<MemoryAccount>& constants) {
    auto impl = std::make_unique<Program::Impl>();
    Program::Impl& m = *impl;
    m.constants = constants;
    const std::string function(fn->name);
    m.signature.function = function;
    m.signature.opset = fn->opsetVersion;
    const OpRegistry& registry = OpRegistry::builtin();
    // Names stay where the program's syntax (or the captured values) holds them.
    std::unordered_map<std::string_view, int> defined;
    std::unordered_map<std::string_view, int> definedAtLine;

    auto define = [&](std::string_view name, TensorType type, Value::Kind kind, int line) {
        if (defined.count(name))
            throw invalidProgram("variable '" + std::string(name) + "' is defined twice " + at(function, line));
        Value v;
        v.name = name;
        v.declared = std::move(type);
        v.kind = kind;
        m.values.push_back(std::move(v));
        const int id = static_cast<int>(m.values.size() - 1);
        defined[name] = id;
        definedAtLine[name] = line;
        return id;
    };
    auto constantValue = [&](Tensor t, int line) {
        Value v;
        v.name = "literal at line " + std::to_string(line);
        v.declared.dtype = t.dtype;
        for (auto d : t.shape) v.declared.dims.push_back(static_cast<std::int64_t>(d));
        v.kind = Value::Kind::constant;
        v.constant = std::move(t);
        m.values.push_back(std::move(v));
        return static_cast<int>(m.values.size() - 1);
    };

    for (const Param& p : fn->params) {
        const bool list = block && p.type.kind == TypeDecl::Kind::list && p.type.plain;
        if (!p.type.isTensorLike() && !list) throw invalidProgram("parameter '" + std::string(p.name) + "' is not a tensor " + at(function, p.pos.line));
        const bool state = p.type.kind == TypeDecl::Kind::state;
        const int id = define(p.name, tensorTypeOf(p.type), state ? Value::Kind::state : Value::Kind::input, p.pos.line);
        (state ? m.stateIds : m.inputIds).push_back(id);
        (state ? m.signature.states : m.signature.inputs).push_back({std::string(p.name), m.values.back().declared});
    }
    for (const Captured& cap : captured) {
        if (cap.constant) {
            const int id = define(cap.name, cap.type, Value::Kind::constant, fn->pos.line);
            m.values[static_cast<std::size_t>(id)].constant = *cap.constant;
            continue;
        }
        const bool state = cap.type.isState;
        const int id = define(cap.name, cap.type, state ? Value::Kind::state : Value::Kind::input, fn->pos.line);
        (state ? m.stateIds : m.inputIds).push_back(id);
        (state ? m.signature.states : m.signature.inputs).push_back({cap.name, cap.type});
    }

    // Every result first, so that a use before its definition reads as a cycle or an
    // order problem rather than an undefined variable.
    struct Pending {
        const Operation* op;
        Node node;
        std::vector<std::pair<std::string, int>> uses;  // name, line
    };
    std::vector<Pending> pending;
    for (const Operation& op : fn->body.operations) {
        const std::string where = at(function, op.pos.line);
        if (op.type == "const") {
            if (op.outputs.size() != 1) throw invalidProgram("const must have one result " + where);
            const Literal* val = nullptr;
            for (const auto& [key, lit] : op.attributes)
                if (key == "val") val = &lit;
            if (!val) throw invalidProgram("const has no value " + where);
            Tensor t = within([&] { return "op 'const' " + where; }, [&] { return materialise(*val, weights, where); });
            const TensorType declared = tensorTypeOf(op.outputs[0].type);
            if (const auto wrong = mismatch(t, declared))
                throw invalidProgram("const '" + std::string(op.outputs[0].name) + "' is " + *wrong + ", declared " + declared.describe() + " " + where);
            const int id = define(op.outputs[0].name, declared, Value::Kind::constant, op.pos.line);
            m.values[static_cast<std::size_t>(id)].constant = std::move(t);
            continue;
        }
        const bool flow = isControlFlow(op.type);
        const OpDefinition* def = flow ? nullptr : registry.find(op.type);
        if (!def && !flow) throw invalidProgram("unknown op '" + std::string(op.type) + "' " + where);
        if (def && def->sinceOpset > fn->opsetVersion)
            throw invalidProgram("op '" + std::string(op.type) + "' needs opset ios" + std::to_string(def->sinceOpset) + " " + where);
        if (!flow && !op.blocks.empty()) throw invalidProgram("op '" + std::string(op.type) + "' takes no blocks " + where);
        Pending pend;
        pend.op = &op;
        pend.node.definition = def;
        pend.node.site = {std::string(op.type), function, op.pos.line, fn->opsetVersion};
        pend.node.roundsHalves = !movesValuesOnly(op.type);
        for (const Param& r : op.outputs) {
            const bool composite = (r.type.kind == TypeDecl::Kind::list || r.type.kind == TypeDecl::Kind::dict) && r.type.plain;
            if ((!r.type.isTensorLike() && !composite) || r.type.kind == TypeDecl::Kind::state)
                throw invalidProgram("result '" + std::string(r.name) + "' of op '" + std::string(op.type) + "' is not a tensor " + where);
            pend.node.outputs.push_back(define(r.name, tensorTypeOf(r.type), Value::Kind::computed, op.pos.line));
        }
        pending.push_back(std::move(pend));
    }
    for (auto& pend : pending) {
        const Operation& op = *pend.op;
        const std::string where = at(function, op.pos.line);
        auto bind = [&](std::string_view arg, const std::vector<Binding>& bindings) {
            std::vector<int> ids;
            for (const Binding& b : bindings) {
                if (b.isName()) {
                    auto it = defined.find(b.name());
                    if (it == defined.end())
                        throw invalidProgram("undefined variable '" + std::string(b.name()) + "' used by op '" + std::string(op.type) + "' " +
                                      at(function, b.line()));
                    ids.push_back(it->second);
                } else {
                    ids.push_back(constantValue(within([&] { return "op '" + std::string(op.type) + "' " + where; },
                                                       [&] { return materialise(b.literal(), weights, where); }),
                                                b.line()));
                }
            }
            for (const auto& [existing, unused] : pend.node.inputs)
                if (existing == arg) throw invalidProgram("op '" + std::string(op.type) + "' has input '" + std::string(arg) + "' twice " + where);
            pend.node.inputs.emplace_back(arg, std::move(ids));
        };
        for (const Argument& a : op.inputs) bind(a.name, a.bindings);
        for (const auto& [key, lit] : op.attributes)
            if (key != "name") bind(key, {Binding::of(lit, lit.pos.line)});
        if (isControlFlow(op.type)) {
            // What the blocks read from this scope, bound so that it is ordered before
            // the op and kept alive through it.
            std::vector<Binding> reads;
            std::set<std::string_view> seen;
            for (const Block& block : op.blocks)
                for (const std::string_view name : freeVariables(block))
                    if (seen.insert(name).second) reads.push_back(Binding::named(name, block.pos.line));
            if (!reads.empty()) bind("captured", reads);
        }
    }

    // Order by data dependencies, keeping the text's order wherever it is valid (state
    // reads and writes rely on it); what cannot be ordered is a cycle.
    std::vector<int> producer(m.values.size(), -1);
    for (std::size_t i = 0; i < pending.size(); ++i)
        for (int id : pending[i].node.outputs) producer[static_cast<std::size_t>(id)] = static_cast<int>(i);
    std::vector<int> waiting(pending.size(), 0);
    std::vector<std::vector<std::size_t>> consumers(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i)
        for (const auto& [name, ids] : pending[i].node.inputs)
            for (int id : ids)
                if (int p = producer[static_cast<std::size_t>(id)]; p >= 0) {
                    ++waiting[i];
                    consumers[static_cast<std::size_t>(p)].push_back(i);
                }
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (waiting[i] == 0) ready.push(i);
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        const std::size_t i = ready.top();
        ready.pop();
        order.push_back(i);
        for (std::size_t c : consumers[i])
            if (--waiting[c] == 0) ready.push(c);
    }
    if (order.size() != pending.size()) {
        for (std::size_t i = 0; i < pending.size(); ++i)
            if (waiting[i] > 0) {
                const Node& n = pending[i].node;
                throw invalidProgram("cycle through op '" + n.site.type + "' " + at(function, n.site.line));
            }
    }

    for (const std::string_view out : fn->body.outputs) {
        auto it = defined.find(out);
        if (it == defined.end()) throw invalidProgram("undefined variable '" + std::string(out) + "' returned by function '" + function + "'");
        m.outputIds.push_back(it->second);
        m.signature.outputs.push_back({std::string(out), m.values[static_cast<std::size_t>(it->second)].declared});
        if (!block && m.signature.outputs.back().type.isList())
            throw invalidProgram("function '" + function + "' returns the list '" + std::string(out) + "': lists live inside a function");
    }
    // A classifier's two results are the function's own: its label and the dictionary
    // of probabilities go to the caller, and nothing else reads them.
    for (const Pending& pend : pending) {
        if (pend.node.site.type != "classify") continue;
        const std::string where = at(function, pend.node.site.line);
        if (block) throw invalidProgram("op 'classify' inside a block " + where + ": it must be the function's last op");
        for (int id : pend.node.outputs) {
            if (std::find(m.outputIds.begin(), m.outputIds.end(), id) == m.outputIds.end())
                throw invalidProgram("op 'classify' " + where + ": its result '" + m.values[static_cast<std::size_t>(id)].name +
                              "' is not returned by the function");
            for (const Pending& other : pending)
                for (const auto& [arg, ids] : other.node.inputs)
                    if (std::find(ids.begin(), ids.end(), id) != ids.end())
                        throw invalidProgram("op 'classify' " + where + ": its result '" + m.values[static_cast<std::size_t>(id)].name +
                                      "' is read by op '" + other.node.site.type + "' at line " + std::to_string(other.node.site.line) +
                                      "; it must be the function's last op");
        }
    }

    // Constants folded once: decompression and anything computed from constants alone.
    std::vector<Tensor> vals(m.values.size());
    for (std::size_t v = 0; v < m.values.size(); ++v)
        if (m.values[v].kind == Value::Kind::constant) vals[v] = m.values[v].constant;
    for (std::size_t i : order) {
        Node& n = pending[i].node;
        if (!n.definition) {
            // cond or while_loop: its blocks are built now that what they read is known
            // to be constant or not.
            std::vector<Captured> reads;
            for (const auto& [name, ids] : n.inputs)
                if (name == "captured")
                    for (int id : ids) {
                        const Value& v = m.values[static_cast<std::size_t>(id)];
                        Captured cap{v.name, v.declared, std::nullopt};
                        if (v.kind == Value::Kind::constant) cap.constant = v.constant;
                        reads.push_back(std::move(cap));
                    }
            auto builder = [&](const Block& block, const std::vector<Captured>& values) {
                Function sub;
                sub.name = fn->name;
                sub.opset = fn->opset;
                sub.opsetVersion = fn->opsetVersion;
                sub.params = block.params;
                sub.body = block;
                sub.body.params.clear();
                sub.pos = block.pos;
                std::shared_ptr<const Program> built = buildFunction(&sub, weights, values, true, m.constants);
                return BlockFunction{built->signature(), [built](const TensorMap& inputs, const TensorMap& states) {
                                         return built->run(inputs, states, currentCancellation());
                                     }};
            };
            auto definition = controlFlowDefinition(*pending[i].op, function, reads, builder);
            n.definition = definition.get();
            m.ownDefinitions.push_back(std::move(definition));
            m.nodes.push_back(std::move(n));
            continue;
        }
        bool allConstant = n.definition->foldable;
        for (const auto& [name, ids] : n.inputs)
            for (int id : ids)
                if (m.values[static_cast<std::size_t>(id)].kind != Value::Kind::constant) allConstant = false;
        bool folded = false;
        try {
            folded = allConstant && within([&] { return opAt(n.site); }, [&] { return m.evaluate(n, vals, true); });
        } catch (const DataDependentShape&) {
            // (a value that is constant but not a tensor, such as a list: left to the run)
        }
        if (folded) {
            for (int id : n.outputs) {
                m.values[static_cast<std::size_t>(id)].kind = Value::Kind::constant;
                m.values[static_cast<std::size_t>(id)].constant = vals[static_cast<std::size_t>(id)];
            }
            continue;
        }
        m.nodes.push_back(std::move(n));
    }
    vals = {};  // (its copies of the constants would keep their storage alive)
    fuseLayerNorms(m);
    fuseBiases(m);
    fuseActivations(m);
    fuseResiduals(m);
    foldRelativeShifts(m);
    fuseConvolutionChains(m);
    foldTransposesIntoProducts(m);
    readInputsAsHalves(m);
    keepWeightsAsHalves(m);
    keepWeightsPacked(m);
    layOutConvolutionWeights(m);

    auto result = std::make_shared<Program>(std::move(impl));
    // A function whose inputs are all fixed is planned now, so that type errors show at load.
    std::vector<Shape> shapes;
    bool fixed = true;
    for (const auto& f : result->signature().inputs) {
        Shape s;
        if (f.type.isList()) {
            shapes.emplace_back();  // (a list is keyed by no shape)
            continue;
        }
        for (auto d : f.type.dims) {
            if (d < 0) fixed = false;
            s.push_back(static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
        }
        shapes.push_back(std::move(s));
    }
    if (fixed) (void)result->arenaBytes(shapes);
    return result;
}

}  // namespace

TensorMap Program::run(const TensorMap& inputs, const TensorMap& states, std::stop_token cancellation, HalfResults halfResults) const {
    const Impl& m = *impl_;
    const CancellationScope cancelling(cancellation);
    std::vector<Shape> shapes;
    for (std::size_t k = 0; k < m.inputIds.size(); ++k) {
        const Feature& f = m.signature.inputs[k];
        auto it = inputs.find(f.name);
        if (it == inputs.end()) throw ProgramError(ProgramError::Kind::invalidInput, "missing input '" + f.name + "'");
        if (f.type.isList() || it->second.isList()) {
            // A list carried into a block (a loop variable, a captured list).
            if (const auto wrong = mismatch(it->second, f.type))
                throw ProgramError(ProgramError::Kind::invalidInput, "input '" + f.name + "' is " + *wrong + ", expected " + f.type.describe());
            shapes.emplace_back();
            continue;
        }
        if (!sameStorageKind(it->second.dtype, f.type.dtype))
            throw ProgramError(ProgramError::Kind::invalidInput, "input '" + f.name + "' is " +
                                                                     std::string(dtypeName(it->second.dtype)) + ", expected " +
                                                                     std::string(dtypeName(f.type.dtype)));
        if (!accepts(f.type.dims, it->second.shape))
            throw ProgramError(ProgramError::Kind::invalidInput, "input '" + f.name + "' has shape " +
                                                                     describe(it->second.shape) + ", expected " +
                                                                     describe(f.type.dims));
        shapes.push_back(it->second.shape);
    }
    std::shared_ptr<const Plan> plan;
    try {
        plan = m.plan(shapes);
    } catch (const ProgramError& e) {
        if (e.kind() == ProgramError::Kind::memory) throw;
        throw ProgramError(ProgramError::Kind::invalidInput, e.what());
    }

    // Work too small to share (a streaming network's chunk) runs on this thread alone:
    // handing its ops' parts to other threads costs more than they save, and a helper
    // that another program holds up keeps the whole run waiting. A run of more shares it
    // when its runs have been faster so lately (kernels::RunPace).
    const int budget = kernels::threadBudget();
    const bool paced = budget > 1 && plan->work >= kernels::smallestSharedWork() && plan->work != kUnknownWork;
    const bool runAlone = paced ? plan->paceFor(budget).nextAlone() : plan->work < kernels::smallestSharedWork();
    const kernels::SoleThread alone(runAlone);
    const auto started = std::chrono::steady_clock::now();

    // The run's own account, holding what the constants leave of the budget; the runs of
    // a loop's or a branch's blocks are charged to the run of the op that runs them.
    std::shared_ptr<MemoryAccount> account = currentMemoryAccount();
    if (!account) account = std::make_shared<MemoryAccount>(m.constants->left());
    const MemoryAccountScope charging(account);
    const MemoryCharge working = within(
        [&] {
            return plan->peakNode >= 0 ? opAt(m.nodes[static_cast<std::size_t>(plan->peakNode)].site) + ": the run"
                                       : "function '" + m.signature.function + "'";
        },
        [&] { return MemoryCharge(plan->arenaBytes); });

    struct Table {
        const Plan& plan;
        std::vector<Tensor> values;
        ~Table() { plan.giveBack(std::move(values)); }
    } table{*plan, plan->takeTable()};
    std::vector<Tensor>& vals = table.values;
    struct Lease {
        const Impl& m;
        Impl::Arena arena;
        ~Lease() { m.giveBack(std::move(arena)); }
    } const lease{m, m.takeArena(plan->arenaBytes)};
    // The kernels' working memory comes from the arena's workspace, on every thread of the run.
    const kernels::WorkspaceScope scratch(lease.arena.workspace.get());
    for (std::size_t v = 0; v < vals.size(); ++v)
        if (plan->runtime[v]) vals[v].data = lease.arena.bytes.get() + plan->offsets[v];
    // Inputs given as halves that this run reads as floats, widened into its working
    // memory (charged to the run like its values).
    std::vector<kernels::Scratch<float>> widened;
    std::vector<MemoryCharge> widenedCharges;
    for (std::size_t k = 0; k < m.inputIds.size(); ++k) {
        const Tensor& given = inputs.find(m.signature.inputs[k].name)->second;
        Tensor& t = vals[static_cast<std::size_t>(m.inputIds[k])];
        t.data = given.data;
        t.halves = given.data ? nullptr : given.halves;
        t.text = given.text;
        t.list = given.list;
        if (t.halves && (plan->dynamic || !m.halvesInputs[k])) {
            within([&] { return "input '" + m.signature.inputs[k].name + "'"; }, [&] {
                widenedCharges.emplace_back(saturatedProduct(t.count(), sizeof(float)));
                widened.emplace_back(std::max<std::size_t>(t.count(), 1));
            });
            const std::uint16_t* from = t.halves;
            float* to = widened.back().data();
            kernels::forRanges(t.count(), std::size_t{1} << 14, [from, to](std::size_t first, std::size_t last) {
                convertFloat16ToFloat32(from + first, to + first, last - first);
            });
            t.data = to;
            t.halves = nullptr;
        }
    }
    for (std::size_t k = 0; k < m.stateIds.size(); ++k) {
        const Feature& f = m.signature.states[k];
        auto it = states.find(f.name);
        if (it == states.end()) throw ProgramError(ProgramError::Kind::invalidInput, "missing state '" + f.name + "'");
        Tensor& t = vals[static_cast<std::size_t>(m.stateIds[k])];
        if (it->second.shape != t.shape || !sameStorageKind(it->second.dtype, t.dtype))
            throw ProgramError(ProgramError::Kind::invalidInput, "state '" + f.name + "' has shape " +
                                                                     describe(it->second.shape) + ", expected " +
                                                                     describe(t.shape));
        t.data = it->second.data;
    }
    for (const Plan::View& v : plan->views) {
        const Tensor& source = vals[static_cast<std::size_t>(v.source)];
        Tensor& view = vals[static_cast<std::size_t>(v.value)];
        // (a view of an input given as halves is halves too)
        view.halves = source.data ? nullptr : source.halves ? source.halves + v.offset : nullptr;
        view.data = source.data ? static_cast<std::int32_t*>(source.data) + v.offset : nullptr;
    }
    if (plan->dynamic) m.runStepwise(vals, cancellation);
    for (std::size_t i : plan->steps) {
        const Node& n = m.nodes[i];
        if (stopsBefore(cancellation, n.site)) throw cancelledAt(n.site);
        OpContext ctx(n.site, n.inputs, n.outputs, vals, true);
        within([&] { return opAt(n.site); }, [&] { n.definition->run(ctx); });
        if (!n.roundsHalves || ctx.outputsRounded()) continue;
        for (int id : n.outputs) {
            Tensor& t = vals[static_cast<std::size_t>(id)];
            if (t.dtype == DType::fp16) kernels::roundToHalves(t.f(), t.count());
        }
    }
    TensorMap out;
    for (std::size_t k = 0; k < m.outputIds.size(); ++k) {
        const Tensor& t = vals[static_cast<std::size_t>(m.outputIds[k])];
        if (t.list || t.dict) {
            // Immutable: handed on as they are.
            out.insert_or_assign(m.signature.outputs[k].name, t);
            continue;
        }
        const auto where = [&] {
            for (const Node& n : m.nodes)
                if (std::find(n.outputs.begin(), n.outputs.end(), m.outputIds[k]) != n.outputs.end())
                    return opAt(n.resultSite.value_or(n.site)) + ": its result '" + m.signature.outputs[k].name + "'";
            return "result '" + m.signature.outputs[k].name + "' of function '" + m.signature.function + "'";
        };
        if (halfResults == HalfResults::asHalves && t.dtype == DType::fp16 && t.data && t.count()) {
            // Straight from the run's values into halves: their values are halves already.
            const std::size_t count = t.count();
            Tensor halves;
            halves.dtype = t.dtype;
            halves.shape = t.shape;
            within(where, [&] {
                auto charge = std::make_shared<MemoryCharge>(saturatedProduct(count, sizeof(std::uint16_t)));
                std::shared_ptr<std::uint16_t[]> storage(new std::uint16_t[count]);
                halves.halves = storage.get();
                halves.keep = std::shared_ptr<void>(storage.get(), [storage, charge](void*) {});
            });
            const float* from = t.f();
            auto* to = const_cast<std::uint16_t*>(halves.halves);
            kernels::forRanges(count, std::size_t{1} << 14, [from, to](std::size_t first, std::size_t last) {
                convertFloat32ToFloat16(from + first, to + first, last - first);
            });
            out.insert_or_assign(m.signature.outputs[k].name, std::move(halves));
            continue;
        }
        Tensor copy = within(where, [&] { return t.dtype == DType::string ? Tensor::makeString(*t.text, t.shape) : Tensor::allocate(t.dtype, t.shape); });
        if (t.dtype != DType::string && t.count()) {
            const std::size_t bytes = t.count() * storageBytes(t.dtype);
            if (!t.data) {
                std::memset(copy.data, 0, bytes);
            } else {
                // Split among the threads that wrote the value, whose caches hold it.
                const auto* from = static_cast<const std::byte*>(t.data);
                auto* to = static_cast<std::byte*>(copy.data);
                kernels::forRanges(bytes, std::size_t{1} << 16, [from, to](std::size_t first, std::size_t last) {
                    std::memcpy(to + first, from + first, last - first);
                });
            }
        }
        out.insert_or_assign(m.signature.outputs[k].name, std::move(copy));
    }
    if (paced) plan->paceFor(budget).record(runAlone, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return out;
}

}  // namespace platform::ml::mlprogram
