#pragma once
// A loaded function of an ML Program, ready to run.
//
// Loading parses "model.mil", checks the graph (every op known to the registry, every
// variable defined, no cycles), reads the constants (weight blobs and the outputs of
// constexpr decompression, and anything computed from constants alone) once, and keeps
// nothing of the folder. Running plans the graph once per distinct set of input shapes
// (shapes inferred through every op, results checked against the declared types, values
// known from shapes alone folded) and keeps the plans of the shapes used most recently;
// each call runs the plan in an arena of its own, with a workspace of its own for the
// kernels' working memory, so one Program serves concurrent calls; both are kept for the
// next calls (sized for the largest inputs seen) and let go with the Program.
#include "Platform/ML/MLProgram/Syntax.h"
#include "Platform/ML/MLProgram/Types.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {

// The most a "model.mil" may hold: the text of the largest real programs (encoders of
// some two dozen blocks) is a few megabytes. A larger one is refused before it is read.
inline constexpr std::uint64_t kMaxProgramTextBytes = std::uint64_t{64} << 20;

class Program {
public:
    // Loads `function` (or "main", or else the first function) of the compiled folder.
    // `memoryBudget` bounds the bytes the program may hold: its constants, and with them
    // what one run holds at once (0: the machine's physical memory). Every value is
    // checked against it before its storage is allocated. Throws ProgramError
    // (ProgramError(memory) naming the op whose value does not fit).
    static std::shared_ptr<const Program> load(const std::filesystem::path& folder,
                                               const std::optional<std::string>& function = std::nullopt,
                                               std::size_t memoryBudget = 0);
    // The same from the text of a program; weight paths resolve against `folder`.
    static std::shared_ptr<const Program> fromText(std::string_view text, const std::filesystem::path& folder,
                                                   const std::optional<std::string>& function = std::nullopt,
                                                   std::size_t memoryBudget = 0);

    // The same from a program already read (the text parser's result, or one built from
    // another form of the program, such as a package's protobuf).
    static std::shared_ptr<const Program> fromSyntax(const ProgramText& program, const std::filesystem::path& folder,
                                                     const std::optional<std::string>& function = std::nullopt,
                                                     std::size_t memoryBudget = 0);

    ~Program();
    const Signature& signature() const;

    // Runs the function. `inputs` hold every input by name in interpreter storage (float
    // for floating types, int32 otherwise) with a shape the declaration accepts; `states`
    // hold the state buffers (float storage), read and written in place. Returns the
    // outputs with storage of their own. Throws ProgramError(invalidInput) for a wrong
    // input, ProgramError(execution) for a failure while running,
    // ProgramError(memory) when a value does not fit what the budget leaves after the
    // constants (naming its op), and ProgramError(cancelled) when `cancellation` is
    // requested (it is looked at before each op and at each turn of a loop).
    //
    // Results of type fp16 come as single-precision storage holding their values, or,
    // with HalfResults::asHalves, as halves (Tensor::halves, `data` null): what a caller
    // that hands fp16 arrays on takes without a second copy.
    enum class HalfResults { asFloats, asHalves };
    TensorMap run(const TensorMap& inputs, const TensorMap& states = {}, std::stop_token cancellation = {},
                  HalfResults halfResults = HalfResults::asFloats) const;
    // True when the fp16 input `name` may be given as halves (Tensor::halves, data null):
    // every op that reads it takes halves where they lie (products, concatenations,
    // gathers, and the views between them), so a caller whose values are halves already
    // hands them over without a conversion. run() converts an input given as halves that
    // is not read so.
    bool readsAsHalves(std::string_view input) const;

    // Number of plans kept (one per distinct set of input shapes, the most recently
    // used ones only: at most kKeptPlans).
    std::size_t planCount() const;
    static constexpr std::size_t kKeptPlans = 8;
    // Number of working memory arenas kept for the next runs: never more than runs were
    // under way at once.
    std::size_t spareArenaCount() const;
    // Bytes of the kernels' working memory kept with them (kernels::Workspace).
    std::size_t spareWorkspaceBytes() const;
    // Bytes of working memory one run with these input shapes takes (planning it when
    // it has not been planned yet).
    std::size_t arenaBytes(const std::vector<Shape>& inputShapes) const;
    // Multiply-adds of one run with these input shapes, about (the elements of the
    // results for ops without products; SIZE_MAX when unknown before it runs: control
    // flow, shapes known only while running). A run of less than
    // kernels::smallestSharedWork() runs on the caller's thread alone, whatever threads
    // the prediction was given.
    std::size_t runWork(const std::vector<Shape>& inputShapes) const;

    struct Impl;
    explicit Program(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ml::mlprogram
