#pragma once
// The text of "model.mil" as read: functions, their parameters, statements and
// literals, with the line and column of each piece for error messages. Nothing here
// knows what an op means.
//
// Names, op types, keys and strings are views into the text, which the program keeps
// (or into what it holds beside the text: strings whose escapes were resolved, the names
// of a program read from another form): a syntax holds no copy of them, and they stay
// valid while the ProgramText, or a copy of it, lives.
#include "Platform/ML/MLProgram/Types.h"

#include <cstdint>
#include <deque>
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
    enum class Kind : std::uint8_t { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;  // of a tensor, of the tensor a state wraps or a list holds, or a dict's key
    DType valueType = DType::fp64;  // of a dict
    bool plain = true;  // a list of tensors, or a dict of scalars: the forms ops use (others are read and not kept)
    std::int64_t length = -1;   // of a list; -1 when written "?"
    Dims dims;                  // of that tensor; empty for a scalar
    bool isTensorLike() const { return kind == Kind::tensor || kind == Kind::state; }
};

// A typed literal: a tensor's elements flattened row-major (numbers or strings), the
// elements of a list of scalars in order, or a reference into a weight file. Tuples and
// dicts are read and not kept.
struct Literal {
    TypeDecl type;
    std::vector<double> numbers;
    std::vector<std::string_view> strings;
    bool isBlob = false;
    std::string_view blobPath;
    std::uint64_t blobOffset = 0;
    SourcePos pos;
};

// What an argument binds: a variable, by name, or a value. It takes two words, as an
// argument list of a thousand names is common and each name may be a byte of text.
class Binding {
public:
    Binding() = default;
    // A variable; the name stays where it is (in the program's text or store).
    static Binding named(std::string_view name, int line);
    // A value; it stays where it is (in the program's store, or an op's attributes).
    static Binding of(const Literal& value, int line);

    bool isName() const { return length_ != kValue; }
    // The variable's name; empty for a value.
    std::string_view name() const;
    // The value; an empty literal for a name.
    const Literal& literal() const;
    int line() const { return line_; }

private:
    static constexpr std::uint32_t kValue = UINT32_MAX;
    const void* at_ = nullptr;  // the name's first character, or the value
    std::uint32_t length_ = 0;  // of the name; kValue for a value
    std::int32_t line_ = 0;
};

struct Argument {
    std::string_view name;
    std::vector<Binding> bindings;
    bool isList = false;  // written as "(a, b, ...)"
};

struct Param {
    TypeDecl type;
    std::string_view name;
    SourcePos pos;
};

struct Operation;

struct Block {
    std::vector<Param> params;
    std::vector<Operation> operations;
    std::vector<std::string_view> outputs;
    SourcePos pos;
};

struct Operation {
    std::string_view type;
    std::vector<Argument> inputs;
    std::vector<std::pair<std::string_view, Literal>> attributes;
    std::vector<Param> outputs;
    std::vector<Block> blocks;
    SourcePos pos;
};

struct Function {
    std::string_view name;
    std::string_view opset;  // "ios15" ...
    int opsetVersion = 0;    // 15, 16, 17, 18, ...
    std::vector<Param> params;
    Block body;
    SourcePos pos;
};

// What the views of a program's syntax point into: its text, the strings made beside it,
// and the values its bindings refer to. Nothing in it moves once made.
class SyntaxStore {
public:
    SyntaxStore() = default;
    explicit SyntaxStore(std::string text) : text_(std::move(text)) {}
    SyntaxStore(const SyntaxStore&) = delete;
    SyntaxStore& operator=(const SyntaxStore&) = delete;

    std::string_view text() const { return text_; }
    // A copy of `s` that lives as long as the store.
    std::string_view hold(std::string_view s);
    // `value`, kept as long as the store.
    const Literal& hold(Literal value);
    // The bytes held beside the text.
    std::size_t heldBytes() const { return heldBytes_; }

private:
    std::string text_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t chunkLeft_ = 0;
    char* chunkNext_ = nullptr;
    std::deque<Literal> literals_;
    std::size_t heldBytes_ = 0;
};

struct ProgramText {
    std::string_view version;
    std::vector<Function> functions;
    // What the views above point into, shared by copies.
    std::shared_ptr<SyntaxStore> store = std::make_shared<SyntaxStore>();
};

// What a program's text may hold, and what its syntax may take. Reading refuses a text
// where it passes one of them (a syntax error at the item past the bound), having kept
// little more than the text then.
struct SyntaxBounds {
    // The most the syntax may take for each byte of the text, beside a small allowance for
    // the smallest programs. Programs as converters write them take three to seven (an op
    // with its result, arguments and name attribute takes some 400 bytes); a list of
    // one-letter names takes eight (a binding for every two bytes), bare arguments sixteen.
    // A text made of empty statements or empty blocks would take twenty to thirty, and is
    // refused where it passes the bound. Lists are given their room once, counted before
    // they are read, so that the bound holds for what the parse takes at its peak too.
    std::size_t bytesPerTextByte = 16;
    // The most the syntax may take whatever the length of the text: some forty megabytes
    // of text written as converters write (the largest real programs take a few).
    std::size_t bytes = std::size_t{256} << 20;

    // What loading a program makes of it costs many times its text: some kilobytes for
    // each op, hundreds of bytes for each value it declares (a parameter, a result) and
    // for each literal it passes (an attribute, a value bound to an argument), tens for
    // each variable an argument names. So a program may hold at most so many of each,
    // across all its functions and blocks: a few times what the largest real programs
    // hold (some ten thousand statements, each with a result, a few arguments and a
    // literal or two), so that loading the worst text stays within a few hundred
    // megabytes.
    std::size_t statements = std::size_t{1} << 17;
    std::size_t declaredValues = std::size_t{1} << 18;  // parameters and results
    std::size_t literals = std::size_t{1} << 18;        // attributes and values bound to arguments
    std::size_t namedArguments = std::size_t{1} << 20;  // variables that arguments name
    std::size_t literalElements = std::size_t{1} << 22;
    std::size_t rank = 64;  // dimensions of one type
};

// Reads a whole program, keeping its text. Throws ProgramError(syntax) naming the line
// and column.
ProgramText parseProgram(std::string text, const SyntaxBounds& bounds = {});

}  // namespace platform::ml::mlprogram
