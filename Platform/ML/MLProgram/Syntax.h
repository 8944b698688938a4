#pragma once
// The text of "model.mil" as read: functions, their parameters, statements and
// literals, with the line and column of each piece for error messages. Nothing here
// knows what an op means.
#include "Platform/ML/MLProgram/Types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ml::mlprogram {

struct SourcePos {
    int line = 0;
    int column = 0;
};

struct TypeDecl {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;  // of a tensor, of the tensor a state wraps or a list holds, or a dict's key
    Dims dims;                  // of that tensor; empty for a scalar
    std::int64_t length = -1;   // of a list; -1 when written "?"
    DType valueType = DType::fp64;  // of a dict
    bool plain = true;  // a list of tensors, or a dict of scalars: the forms ops use (others are read and not kept)
    SourcePos pos;
    bool isTensorLike() const { return kind == Kind::tensor || kind == Kind::state; }
};

// A typed literal: a tensor's elements flattened row-major (numbers or strings), the
// elements of a list of scalars in order, or a reference into a weight file. Tuples and
// dicts are read and not kept.
struct Literal {
    TypeDecl type;
    std::vector<double> numbers;
    std::vector<std::string> strings;
    bool isBlob = false;
    std::string blobPath;
    std::uint64_t blobOffset = 0;
    SourcePos pos;
};

struct Binding {
    bool isName = false;
    std::string name;                      // a variable
    std::shared_ptr<const Literal> value;  // else a value (held apart: most bindings are names)
    SourcePos pos;
    // The value; an empty literal for a name.
    const Literal& literal() const;
};

struct Argument {
    std::string name;
    std::vector<Binding> bindings;
    bool isList = false;  // written as "(a, b, ...)"
};

struct Param {
    TypeDecl type;
    std::string name;
    SourcePos pos;
};

struct Operation;

struct Block {
    std::vector<Param> params;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    SourcePos pos;
};

struct Operation {
    std::string type;
    std::vector<Argument> inputs;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Param> outputs;
    std::vector<Block> blocks;
    SourcePos pos;
};

struct Function {
    std::string name;
    std::string opset;    // "ios15" ...
    int opsetVersion = 0; // 15, 16, 17, 18, ...
    std::vector<Param> params;
    Block body;
    SourcePos pos;
};

struct ProgramText {
    std::string version;
    std::vector<Function> functions;
};

// Reads a whole program. Throws ProgramError(syntax) naming the line and column.
ProgramText parseProgram(std::string_view text);

}  // namespace platform::ml::mlprogram
