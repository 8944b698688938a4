#include "Platform/ML/MLProgram/Syntax.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>

namespace platform::ml::mlprogram {

namespace {

enum class Tok { ident, number, string, punct, end };

struct Token {
    Tok kind = Tok::end;
    std::string_view text;  // identifier, number spelling, string contents, or punctuation
    SourcePos pos;
};

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '.'; }

// Hands out one token at a time (the end token again and again at the end): a program's
// text is never held as a list of tokens, which would cost dozens of times its bytes.
class Lexer {
public:
    // Views into `store`'s text; a string with escapes is held in the store resolved.
    explicit Lexer(SyntaxStore& store) : s_(store.text()), store_(store) {}

    // A lexer that reads on from where this one stands and holds nothing in the store: a
    // look ahead (its strings with escapes are left unresolved).
    Lexer lookingAhead() const {
        Lexer ahead(*this);
        ahead.quiet_ = true;
        return ahead;
    }

    Token next() {
        skip();
        Token t;
        t.pos = {line_, col()};
        if (i_ >= s_.size()) return t;
        const char c = s_[i_];
        if (identStart(c)) {
            const std::size_t b = i_;
            while (i_ < s_.size() && identChar(s_[i_])) ++i_;
            t.kind = Tok::ident;
            t.text = s_.substr(b, i_ - b);
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '+' || c == '.') && i_ + 1 < s_.size() &&
                    (std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) || s_[i_ + 1] == '.'))) {
            t.kind = Tok::number;
            t.text = number();
        } else if (c == '"') {
            t.kind = Tok::string;
            t.text = string(t.pos);
        } else if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
            t.kind = Tok::punct;
            t.text = s_.substr(i_, 2);
            i_ += 2;
        } else if (std::string_view("(){}[]<>,=;?-").find(c) != std::string_view::npos) {
            t.kind = Tok::punct;
            t.text = s_.substr(i_, 1);
            ++i_;
        } else {
            throw error(t.pos, std::string("unexpected character '") + c + "'");
        }
        return t;
    }

    static ProgramError error(SourcePos p, const std::string& what) {
        return ProgramError(ProgramError::Kind::syntax,
                            "syntax error at line " + std::to_string(p.line) + ", column " + std::to_string(p.column) +
                                ": " + what);
    }

private:
    int col() const { return static_cast<int>(i_ - lineStart_) + 1; }

    void skip() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++i_;
                ++line_;
                lineStart_ = i_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++i_;
            } else if (c == '#' || (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                return;
            }
        }
    }

    std::string_view number() {
        const std::size_t b = i_;
        if (s_[i_] == '-' || s_[i_] == '+') ++i_;
        const bool hex = i_ + 1 < s_.size() && s_[i_] == '0' && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X');
        if (hex) i_ += 2;
        const char exp1 = hex ? 'p' : 'e', exp2 = hex ? 'P' : 'E';
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == exp1 || c == exp2) {
                ++i_;
                if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            } else if (std::isxdigit(static_cast<unsigned char>(c)) || c == '.') {
                if (!hex && std::isalpha(static_cast<unsigned char>(c))) break;
                ++i_;
            } else {
                break;
            }
        }
        return s_.substr(b, i_ - b);
    }

    // The contents of a string: a view into the text, or, when it holds escapes, the
    // resolved contents held in the store.
    std::string_view string(SourcePos p) {
        const std::size_t b = ++i_;
        bool escapes = false;
        while (i_ < s_.size() && s_[i_] != '"') {
            const char c = s_[i_++];
            if (c == '\n') throw error(p, "string not closed on its line");
            if (c == '\\' && i_ < s_.size()) {
                escapes = true;
                ++i_;
            }
        }
        if (i_ >= s_.size()) throw error(p, "string not closed");
        const std::string_view body = s_.substr(b, i_ - b);
        ++i_;
        if (!escapes || quiet_) return body;
        std::string out;
        out.reserve(body.size());
        for (std::size_t k = 0; k < body.size(); ++k) {
            char c = body[k];
            if (c == '\\' && k + 1 < body.size()) {
                const char e = body[++k];
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            out += c;
        }
        return store_.hold(out);
    }

    std::string_view s_;
    SyntaxStore& store_;
    std::size_t i_ = 0;
    std::size_t lineStart_ = 0;
    int line_ = 1;
    bool quiet_ = false;
};

bool isConstructor(std::string_view s) {
    return s == "tensor" || s == "state" || s == "list" || s == "tuple" || s == "dict";
}

class Parser {
public:
    Parser(SyntaxStore& store, const SyntaxBounds& bounds)
        : lexer_(store),
          store_(store),
          bounds_(bounds),
          capped_(store.text().size() > bounds.bytes / std::max<std::size_t>(1, bounds.bytesPerTextByte)),
          limit_((capped_ ? bounds.bytes : store.text().size() * bounds.bytesPerTextByte) + kAllowance) {}

    void program(ProgramText& p) {
        expectIdent("program");
        expect("(");
        if (peek().kind != Tok::number) fail("a version number");
        p.version = take().text;
        expect(")");
        if (is("[")) attributes(nullptr);
        expect("{");
        while (!is("}")) append(p.functions, function());
        close(p.functions);
        expect("}");
        if (peek().kind != Tok::end) fail("the end of the program");
    }

private:
    // What the smallest programs may take whatever their length.
    static constexpr std::size_t kAllowance = std::size_t{64} << 10;
    // The room a finished list may keep in reserve.
    static constexpr std::size_t kSpareKept = 64;

    // Counts `bytes` more of syntax kept (with what the store holds beside the text), and
    // refuses the text where the sum, with `moving` bytes that are held twice for a moment,
    // passes its bound: the bound holds at every moment of the parse.
    void charge(std::size_t bytes, std::size_t moving = 0) {
        if (charged_ + bytes + moving + store_.heldBytes() > limit_)
            throw Lexer::error(peek().pos, capped_ ? "holding the text's syntax would take more than " + std::to_string(bounds_.bytes) +
                                                         " bytes of memory"
                                                   : "holding the text's syntax would take more than " +
                                                         std::to_string(bounds_.bytesPerTextByte) + " bytes of memory for each of its " +
                                                         std::to_string(store_.text().size()) + " bytes");
        charged_ += bytes;
    }

    // Gives a list the room for `count` items at once (counted like any growth), so that a
    // long list neither moves while it grows nor keeps room it does not use.
    template <class T>
    void reserve(std::vector<T>& list, std::size_t count) {
        if (count <= list.capacity()) return;
        charge((count - list.capacity()) * sizeof(T), list.capacity() * sizeof(T));
        list.reserve(count);
    }

    // Shows `visit` the tokens from the next one on (until it returns false or the text
    // ends), reading them without keeping them. A text that cannot be read on ends the
    // look there: the parse says what is wrong where it gets to it.
    template <class Visit>
    void lookAhead(Visit&& visit) const {
        for (const Token& t : ahead_)
            if (!visit(t)) return;
        Lexer ahead = lexer_.lookingAhead();
        try {
            for (;;) {
                const Token t = ahead.next();
                if (t.kind == Tok::end || !visit(t)) return;
            }
        } catch (const ProgramError&) {
        }
    }

    // The items of the list whose opening bracket was just taken: the commas at its own
    // level up to its closing bracket, and one more unless it closes at once.
    std::size_t itemsAhead() const {
        std::size_t commas = 0;
        int depth = 0;
        bool any = false;
        lookAhead([&](const Token& t) {
            if (t.kind == Tok::punct && t.text.size() == 1) {
                const char c = t.text[0];
                if (c == '(' || c == '[' || c == '{' || c == '<') {
                    ++depth;
                } else if (c == ')' || c == ']' || c == '}' || c == '>') {
                    if (depth == 0) return false;
                    --depth;
                } else if (c == ',' && depth == 0) {
                    ++commas;
                }
            }
            any = true;
            return true;
        });
        return any ? commas + 1 : 0;
    }

    // The numbers and the strings of the literal body whose opening parenthesis was just
    // taken, at any depth of brackets (what types within it declare is not counted).
    std::pair<std::size_t, std::size_t> elementsAhead() const {
        std::size_t numbers = 0, strings = 0;
        int depth = 0, angles = 0;
        lookAhead([&](const Token& t) {
            if (t.kind == Tok::punct && t.text.size() == 1) {
                const char c = t.text[0];
                if (c == '(' || c == '[' || c == '{') ++depth;
                else if (c == '<') ++angles;
                else if (c == '>') angles = std::max(0, angles - 1);
                else if (c == ')' || c == ']' || c == '}') {
                    if (depth == 0) return false;
                    --depth;
                }
            } else if (angles == 0) {
                if (t.kind == Tok::string) ++strings;
                else if (t.kind == Tok::number || (t.kind == Tok::ident && (t.text == "true" || t.text == "false" || t.text == "inf" || t.text == "nan")))
                    ++numbers;
            }
            return true;
        });
        return {numbers, strings};
    }

    // Appends to a list of the syntax, counting what its storage grows by: what a program
    // keeps is counted with the room its lists hold in reserve, and a list that moves to
    // larger storage counts its old storage too while it moves.
    template <class T>
    void append(std::vector<T>& list, std::type_identity_t<T> item) {
        if (list.size() == list.capacity()) {
            const std::size_t grown = std::max<std::size_t>(1, list.capacity() * 2);
            charge((grown - list.capacity()) * sizeof(T), list.capacity() * sizeof(T));
            list.reserve(grown);
        }
        list.push_back(std::move(item));
    }

    // Gives back the room a finished list holds in reserve, where that is more than a
    // little (and its move to storage of its size fits the bound).
    template <class T>
    void close(std::vector<T>& list) {
        const std::size_t spare = (list.capacity() - list.size()) * sizeof(T);
        if (spare <= kSpareKept || charged_ + list.size() * sizeof(T) + store_.heldBytes() > limit_) return;
        list.shrink_to_fit();
        charged_ -= spare;
    }

    // Takes back what a value's elements were counted for, once they are let go of.
    void release(const Literal& value) {
        charged_ -= value.numbers.capacity() * sizeof(double) + value.strings.capacity() * sizeof(std::string_view);
    }

    // The token `ahead` places on (read from the text when first looked at). A reference
    // stays valid until the token is taken.
    const Token& peek(std::size_t ahead = 0) const {
        while (ahead_.size() <= ahead) ahead_.push_back(lexer_.next());
        return ahead_[ahead];
    }
    // The next token, valid until the next take().
    const Token& take() {
        peek();
        taken_ = ahead_.front();
        ahead_.pop_front();
        return taken_;
    }
    bool is(std::string_view punct, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.kind == Tok::punct && t.text == punct;
    }
    bool isIdent(std::string_view word) const { return peek().kind == Tok::ident && peek().text == word; }

    [[noreturn]] void fail(const std::string& expected) const {
        const Token& t = peek();
        const std::string found = t.kind == Tok::end      ? "the end of the text"
                                  : t.kind == Tok::string ? "\"" + std::string(t.text) + "\""
                                                          : "'" + std::string(t.text) + "'";
        throw Lexer::error(t.pos, "expected " + expected + ", found " + found);
    }
    void expect(std::string_view punct) {
        if (!is(punct)) fail("'" + std::string(punct) + "'");
        take();
    }
    void expectIdent(std::string_view word) {
        if (!isIdent(word)) fail("'" + std::string(word) + "'");
        take();
    }
    std::string_view ident(const char* what) {
        if (peek().kind != Tok::ident) fail(what);
        return take().text;
    }

    Function function() {
        Function f;
        f.pos = peek().pos;
        expectIdent("func");
        f.name = ident("a function name");
        expect("<");
        const SourcePos opset = peek().pos;
        f.opset = ident("an opset such as ios17");
        if (f.opset.size() < 4 || f.opset.substr(0, 3) != "ios")
            throw Lexer::error(opset, "unknown opset '" + std::string(f.opset) + "'");
        const auto [ptr, ec] = std::from_chars(f.opset.data() + 3, f.opset.data() + f.opset.size(), f.opsetVersion);
        if (ec != std::errc() || ptr != f.opset.data() + f.opset.size())
            throw Lexer::error(opset, "unknown opset '" + std::string(f.opset) + "'");
        expect(">");
        f.params = params();
        if (is("[")) attributes(nullptr);
        f.body = block();
        expect(";");
        return f;
    }

    std::vector<Param> params() {
        std::vector<Param> out;
        expect("(");
        reserve(out, std::min(itemsAhead(), bounds_.declaredValues - declared_));
        while (!is(")")) {
            if (!out.empty()) expect(",");
            declare();
            Param p;
            p.pos = peek().pos;
            p.type = type();
            p.name = ident("a parameter name");
            append(out, std::move(p));
        }
        expect(")");
        close(out);
        return out;
    }

    Block block() {
        const Nesting nesting(*this, peek().pos);
        Block b;
        b.pos = peek().pos;
        expect("{");
        while (!is("}")) {
            count(statements_, bounds_.statements, "the program holds", "statements");
            append(b.operations, statement());
        }
        close(b.operations);
        expect("}");
        expect("->");
        expect("(");
        reserve(b.outputs, std::min(itemsAhead(), bounds_.declaredValues - declared_));
        while (!is(")")) {
            if (!b.outputs.empty()) expect(",");
            declare();
            append(b.outputs, ident("a result name"));
        }
        close(b.outputs);
        expect(")");
        return b;
    }

    Operation statement() {
        Operation op;
        op.pos = peek().pos;
        const bool call = peek().kind == Tok::ident && is("(", 1) && !isConstructor(peek().text);
        if (!call) {
            const bool paren = is("(");
            if (paren) {
                take();
                reserve(op.outputs, std::min(itemsAhead(), bounds_.declaredValues - declared_));
            }
            for (;;) {
                declare();
                Param r;
                r.pos = peek().pos;
                r.type = type();
                r.name = ident("a result name");
                append(op.outputs, std::move(r));
                if (!is(",")) break;
                take();
            }
            if (paren) expect(")");
            expect("=");
            op.pos = peek().pos;
        }
        op.type = ident("an op name");
        expect("(");
        reserve(op.inputs, itemsAhead());
        while (!is(")")) {
            if (!op.inputs.empty()) expect(",");
            Argument a;
            a.name = ident("an argument name");
            expect("=");
            if (is("(")) {
                take();
                a.isList = true;
                reserve(a.bindings, std::min(itemsAhead(), bounds_.namedArguments - named_ + bounds_.literals - literals_));
                while (!is(")")) {
                    if (!a.bindings.empty()) expect(",");
                    append(a.bindings, binding());
                }
                close(a.bindings);
                expect(")");
            } else {
                append(a.bindings, binding());
            }
            append(op.inputs, std::move(a));
        }
        close(op.inputs);
        expect(")");
        if (is("[")) attributes(&op.attributes);
        while (is("(") || is("{")) {
            Block nested;
            if (is("(")) nested.params = params();
            Block body = block();
            body.params = std::move(nested.params);
            append(op.blocks, std::move(body));
        }
        expect(";");
        return op;
    }

    Binding binding() {
        const int line = peek().pos.line;
        if (peek().kind == Tok::ident && !startsType()) {
            count(named_, bounds_.namedArguments, "the program's arguments name", "variables");
            return Binding::named(take().text, line);
        }
        countLiteral();
        charge(sizeof(Literal));
        return Binding::of(store_.hold(value()), line);
    }

    // True when the next tokens begin a type: a constructor with "<", or a dtype name.
    bool startsType() const {
        if (peek().kind != Tok::ident) return false;
        if (isConstructor(peek().text)) return is("<", 1);
        return is("(", 1) && dtypeFromName(peek().text).has_value();
    }

    void attributes(std::vector<std::pair<std::string_view, Literal>>* out) {
        expect("[");
        if (out) reserve(*out, std::min(itemsAhead(), bounds_.literals - literals_));
        bool first = true;
        while (!is("]")) {
            if (!first) expect(",");
            first = false;
            if (out) countLiteral();
            const std::string_view name = ident("an attribute name");
            expect("=");
            if (out) {
                Literal v = value();
                append(*out, std::pair<std::string_view, Literal>(name, std::move(v)));
            } else {
                (void)value(false);
            }
        }
        expect("]");
    }

    TypeDecl type() {
        const Nesting nesting(*this, peek().pos);
        TypeDecl t;
        if (peek().kind != Tok::ident) fail("a type");
        const SourcePos head = peek().pos;
        const std::string_view word = take().text;
        if (isConstructor(word) && is("<")) {
            take();
            if (word == "tensor") {
                t.kind = TypeDecl::Kind::tensor;
                t.dtype = dtype();
                expect(",");
                expect("[");
                reserve(t.dims, std::min(itemsAhead(), bounds_.rank));
                while (!is("]")) {
                    if (!t.dims.empty()) expect(",");
                    if (t.dims.size() == bounds_.rank)
                        throw Lexer::error(peek().pos, "a type of more than " + std::to_string(bounds_.rank) + " dimensions");
                    const Token& d = peek();
                    if (is("?") || d.kind == Tok::ident) {
                        take();
                        append(t.dims, std::int64_t{-1});
                    } else if (d.kind == Tok::number) {
                        std::int64_t v = 0;
                        const auto [ptr, ec] = std::from_chars(d.text.data(), d.text.data() + d.text.size(), v);
                        if (ec != std::errc() || ptr != d.text.data() + d.text.size() || v < 0)
                            throw Lexer::error(d.pos, "invalid dimension '" + std::string(d.text) + "'");
                        take();
                        append(t.dims, v);
                    } else {
                        fail("a dimension");
                    }
                }
                expect("]");
            } else if (word == "state") {
                const SourcePos wrapped = peek().pos;
                TypeDecl inner = type();
                if (inner.kind != TypeDecl::Kind::tensor) throw Lexer::error(wrapped, "a state must wrap a tensor");
                t = std::move(inner);
                t.kind = TypeDecl::Kind::state;
            } else if (word == "list") {
                // list<ELEMENT, LENGTH>: a list of tensors keeps its element's type.
                TypeDecl element = type();
                t.kind = TypeDecl::Kind::list;
                t.plain = element.kind == TypeDecl::Kind::tensor;
                t.dtype = element.dtype;
                t.dims = std::move(element.dims);
                expect(",");
                const Token& n = peek();
                if (is("?") || n.kind == Tok::ident) {
                    take();
                } else if (n.kind == Tok::number) {
                    const auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), t.length);
                    if (ec != std::errc() || ptr != n.text.data() + n.text.size() || t.length < 0)
                        throw Lexer::error(n.pos, "invalid list length '" + std::string(n.text) + "'");
                    take();
                } else {
                    fail("a list length");
                }
            } else if (word == "dict") {
                // dict<KEY, VALUE>: scalar key and value types are kept.
                TypeDecl key = type();
                expect(",");
                TypeDecl value = type();
                t.kind = TypeDecl::Kind::dict;
                t.dtype = key.dtype;
                t.valueType = value.dtype;
                t.plain = key.kind == TypeDecl::Kind::tensor && key.dims.empty() && value.kind == TypeDecl::Kind::tensor && value.dims.empty();
            } else {
                t.kind = TypeDecl::Kind::tuple;
                int depth = 1;  // element types are not kept: skip to the matching '>'
                while (depth > 0) {
                    if (peek().kind == Tok::end) fail("'>'");
                    if (is("<")) ++depth;
                    if (is(">")) --depth;
                    if (depth > 0) take();
                }
            }
            expect(">");
            return t;
        }
        const auto d = dtypeFromName(word);
        if (!d) throw Lexer::error(head, "unknown type '" + std::string(word) + "'");
        t.kind = TypeDecl::Kind::tensor;
        t.dtype = *d;
        return t;
    }

    DType dtype() {
        const SourcePos at = peek().pos;
        const std::string_view word = ident("an element type");
        const auto d = dtypeFromName(word);
        if (!d) throw Lexer::error(at, "unknown type '" + std::string(word) + "'");
        return *d;
    }

    // TYPE "(" body ")"; with `kept` false, the value is read and its elements are not
    // kept (it is thrown away). A value within another (`nested`) leaves the room for its
    // elements to the outer one.
    Literal value(bool kept = true, bool nested = false) {
        Literal v;
        v.pos = peek().pos;
        if (!startsType()) fail("a typed value");
        v.type = type();
        expect("(");
        if (isIdent("BLOBFILE")) {
            take();
            expect("(");
            bool havePath = false, haveOffset = false;
            while (!is(")")) {
                if (havePath || haveOffset) expect(",");
                const SourcePos key = peek().pos;
                const std::string_view k = ident("'path' or 'offset'");
                expect("=");
                Literal inner = value();
                release(inner);
                if (k == "path" && inner.strings.size() == 1) {
                    v.blobPath = inner.strings[0];
                    havePath = true;
                } else if (k == "offset" && inner.numbers.size() == 1 && inner.numbers[0] >= 0 &&
                           inner.numbers[0] < 18446744073709551616.0 && inner.numbers[0] == std::floor(inner.numbers[0])) {
                    v.blobOffset = static_cast<std::uint64_t>(inner.numbers[0]);
                    haveOffset = true;
                } else {
                    throw Lexer::error(key, "invalid BLOBFILE argument '" + std::string(k) + "'");
                }
            }
            expect(")");
            if (!havePath || !haveOffset) throw Lexer::error(v.pos, "BLOBFILE needs a path and an offset");
            v.isBlob = true;
        } else {
            // A list literal keeps its elements (flattened) when they are scalars: the
            // labels of a classifier. Lists of larger tensors and dicts are not read.
            const bool keep = kept && (v.type.isTensorLike() || (v.type.kind == TypeDecl::Kind::list && v.type.plain && v.type.dims.empty()));
            if (keep && !nested) {
                const auto [numbers, strings] = elementsAhead();
                reserve(v.numbers, std::min(numbers, bounds_.literalElements - elements_));
                reserve(v.strings, std::min(strings, bounds_.literalElements - elements_));
            }
            while (!is(")")) {
                if (peek().kind == Tok::end) fail("')'");
                element(v, keep);
                if (is(",")) take();
                else if (!is(")")) fail("',' or ')'");
            }
            close(v.numbers);
            close(v.strings);
        }
        expect(")");
        return v;
    }

    // One element of a literal body, appended (flattened) to `v` when `keep`.
    void element(Literal& v, bool keep) {
        const Token& t = peek();
        const Nesting nesting(*this, t.pos);
        if (is("[") || is("(") || is("{")) {
            const std::string_view close = is("[") ? "]" : is("(") ? ")" : "}";
            take();
            while (!is(close)) {
                if (peek().kind == Tok::end) fail("'" + std::string(close) + "'");
                element(v, keep);
                if (is(",")) take();
                else if (!is(close)) fail("',' or '" + std::string(close) + "'");
            }
            take();
            return;
        }
        if (startsType()) {
            Literal inner = value(keep, true);
            if (keep) {
                for (double x : inner.numbers) append(v.numbers, x);
                for (std::string_view x : inner.strings) append(v.strings, x);
            }
            release(inner);
            return;
        }
        if (t.kind == Tok::string) {
            if (keep) {
                countElement();
                append(v.strings, t.text);
            }
            take();
            return;
        }
        bool negative = false;
        if (is("-")) {
            negative = true;
            take();
        }
        const Token& n = peek();
        double x = 0;
        if (n.kind == Tok::ident && (n.text == "true" || n.text == "false")) {
            x = n.text == "true" ? 1 : 0;
        } else if (n.kind == Tok::ident && n.text == "inf") {
            x = std::numeric_limits<double>::infinity();
        } else if (n.kind == Tok::ident && n.text == "nan") {
            x = std::numeric_limits<double>::quiet_NaN();
        } else if (n.kind == Tok::number) {
            x = parseNumber(n);
        } else {
            fail("a value");
        }
        if (keep) countElement();
        take();
        if (keep) append(v.numbers, negative ? -x : x);
    }

    static double parseNumber(const Token& n) {
        std::string_view s = n.text;
        bool negative = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        double x = 0;
        std::from_chars_result r{};
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
            r = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::hex);
        } else {
            r = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
        }
        if (r.ec == std::errc::result_out_of_range) {
            // Too small or too large for a double: the nearest representable value.
            x = (s.find_first_of("pPeE") != std::string_view::npos && s.find('-', 1) != std::string_view::npos)
                    ? 0.0
                    : std::numeric_limits<double>::infinity();
        } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
            throw Lexer::error(n.pos, "invalid number '" + std::string(n.text) + "'");
        }
        return negative ? -x : x;
    }

    // Bounds how deep values and blocks nest, so that no text exhausts the stack.
    struct Nesting {
        static constexpr int kMaxDepth = 200;
        Parser& parser;
        Nesting(Parser& p, SourcePos pos) : parser(p) {
            if (++parser.depth_ > kMaxDepth) throw Lexer::error(pos, "values or blocks nest too deeply");
        }
        ~Nesting() { --parser.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
    };

    mutable Lexer lexer_;
    SyntaxStore& store_;
    mutable std::deque<Token> ahead_;
    Token taken_;
    // Counts one more of a kind of item the program holds, refusing the one past `most`
    // where it stands: "<what> more than <most> <items>".
    void count(std::size_t& counted, std::size_t most, const char* what, const char* items) {
        if (counted == most)
            throw Lexer::error(peek().pos, std::string(what) + " more than " + std::to_string(most) + " " + items);
        ++counted;
    }
    void declare() { count(declared_, bounds_.declaredValues, "the program declares", "parameters and results"); }
    void countLiteral() { count(literals_, bounds_.literals, "the program holds", "literal values"); }
    void countElement() { count(elements_, bounds_.literalElements, "the program's literals hold", "elements"); }

    int depth_ = 0;
    std::size_t statements_ = 0;
    std::size_t declared_ = 0;
    std::size_t literals_ = 0;
    std::size_t named_ = 0;
    std::size_t elements_ = 0;
    std::size_t charged_ = 0;
    const SyntaxBounds bounds_;
    const bool capped_;  // the bound is bounds_.bytes rather than a multiple of the text
    const std::size_t limit_;
};

}  // namespace

Binding Binding::named(std::string_view name, int line) {
    if (name.size() >= kValue)
        throw ProgramError(ProgramError::Kind::syntax, "a name of " + std::to_string(name.size()) + " bytes is too long");
    Binding b;
    b.at_ = name.data();
    b.length_ = static_cast<std::uint32_t>(name.size());
    b.line_ = line;
    return b;
}

Binding Binding::of(const Literal& value, int line) {
    Binding b;
    b.at_ = &value;
    b.length_ = kValue;
    b.line_ = line;
    return b;
}

std::string_view Binding::name() const {
    return isName() ? std::string_view(static_cast<const char*>(at_), length_) : std::string_view();
}

const Literal& Binding::literal() const {
    static const Literal none;
    return isName() ? none : *static_cast<const Literal*>(at_);
}

std::string_view SyntaxStore::hold(std::string_view s) {
    if (s.empty()) return {};
    constexpr std::size_t kChunk = std::size_t{16} << 10;
    heldBytes_ += s.size();
    if (s.size() > chunkLeft_) {
        if (s.size() >= kChunk) {
            // A long string gets a block of its own; the current chunk goes on.
            chunks_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
            std::memcpy(chunks_.back().get(), s.data(), s.size());
            return {chunks_.back().get(), s.size()};
        }
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
        chunkNext_ = chunks_.back().get();
        chunkLeft_ = kChunk;
    }
    char* at = chunkNext_;
    std::memcpy(at, s.data(), s.size());
    chunkNext_ += s.size();
    chunkLeft_ -= s.size();
    return {at, s.size()};
}

const Literal& SyntaxStore::hold(Literal value) {
    literals_.push_back(std::move(value));
    return literals_.back();
}

ProgramText parseProgram(std::string text, const SyntaxBounds& bounds) {
    ProgramText p;
    p.store = std::make_shared<SyntaxStore>(std::move(text));
    Parser parser(*p.store, bounds);
    parser.program(p);
    return p;
}

}  // namespace platform::ml::mlprogram
