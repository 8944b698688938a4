#include "Platform/ML/MLProgram/Syntax.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>

namespace platform::ml::mlprogram {

namespace {

enum class Tok { ident, number, string, punct, end };

struct Token {
    Tok kind = Tok::end;
    std::string text;  // identifier, number spelling, string contents, or punctuation
    SourcePos pos;
};

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '.'; }

// Hands out one token at a time (the end token again and again at the end): a program's
// text is never held as a list of tokens, which would cost dozens of times its bytes.
class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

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
            t.text = "->";
            i_ += 2;
        } else if (std::string_view("(){}[]<>,=;?-").find(c) != std::string_view::npos) {
            t.kind = Tok::punct;
            t.text = std::string(1, c);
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

    std::string number() {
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
        return std::string(s_.substr(b, i_ - b));
    }

    std::string string(SourcePos p) {
        ++i_;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c == '\n') throw error(p, "string not closed on its line");
            if (c == '\\' && i_ < s_.size()) {
                const char e = s_[i_++];
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            out += c;
        }
        if (i_ >= s_.size()) throw error(p, "string not closed");
        ++i_;
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t lineStart_ = 0;
    int line_ = 1;
};

bool isConstructor(std::string_view s) {
    return s == "tensor" || s == "state" || s == "list" || s == "tuple" || s == "dict";
}

class Parser {
public:
    explicit Parser(std::string_view text) : lexer_(text) {}

    ProgramText program() {
        ProgramText p;
        expectIdent("program");
        expect("(");
        if (peek().kind != Tok::number) fail("a version number");
        p.version = take().text;
        expect(")");
        if (is("[")) attributes(nullptr);
        expect("{");
        while (!is("}")) p.functions.push_back(function());
        expect("}");
        if (peek().kind != Tok::end) fail("the end of the program");
        return p;
    }

private:
    // The token `ahead` places on (read from the text when first looked at). A reference
    // stays valid until the token is taken.
    const Token& peek(std::size_t ahead = 0) const {
        while (ahead_.size() <= ahead) ahead_.push_back(lexer_.next());
        return ahead_[ahead];
    }
    // The next token, valid until the next take().
    const Token& take() {
        peek();
        taken_ = std::move(ahead_.front());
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
                                  : t.kind == Tok::string ? "\"" + t.text + "\""
                                                          : "'" + t.text + "'";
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
    std::string ident(const char* what) {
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
        if (f.opset.size() < 4 || f.opset.compare(0, 3, "ios") != 0)
            throw Lexer::error(opset, "unknown opset '" + f.opset + "'");
        const auto [ptr, ec] = std::from_chars(f.opset.data() + 3, f.opset.data() + f.opset.size(), f.opsetVersion);
        if (ec != std::errc() || ptr != f.opset.data() + f.opset.size())
            throw Lexer::error(opset, "unknown opset '" + f.opset + "'");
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
        while (!is(")")) {
            if (!out.empty()) expect(",");
            Param p;
            p.pos = peek().pos;
            p.type = type();
            p.name = ident("a parameter name");
            out.push_back(std::move(p));
        }
        expect(")");
        return out;
    }

    Block block() {
        const Nesting nesting(*this, peek().pos);
        Block b;
        b.pos = peek().pos;
        expect("{");
        while (!is("}")) b.operations.push_back(statement());
        expect("}");
        expect("->");
        expect("(");
        while (!is(")")) {
            if (!b.outputs.empty()) expect(",");
            b.outputs.push_back(ident("a result name"));
        }
        expect(")");
        return b;
    }

    Operation statement() {
        Operation op;
        op.pos = peek().pos;
        const bool call = peek().kind == Tok::ident && is("(", 1) && !isConstructor(peek().text);
        if (!call) {
            const bool paren = is("(");
            if (paren) take();
            for (;;) {
                Param r;
                r.pos = peek().pos;
                r.type = type();
                r.name = ident("a result name");
                op.outputs.push_back(std::move(r));
                if (!is(",")) break;
                take();
            }
            if (paren) expect(")");
            expect("=");
            op.pos = peek().pos;
        }
        op.type = ident("an op name");
        expect("(");
        while (!is(")")) {
            if (!op.inputs.empty()) expect(",");
            Argument a;
            a.name = ident("an argument name");
            expect("=");
            if (is("(")) {
                take();
                a.isList = true;
                while (!is(")")) {
                    if (!a.bindings.empty()) expect(",");
                    a.bindings.push_back(binding());
                }
                expect(")");
            } else {
                a.bindings.push_back(binding());
            }
            op.inputs.push_back(std::move(a));
        }
        expect(")");
        if (is("[")) attributes(&op.attributes);
        while (is("(") || is("{")) {
            Block nested;
            if (is("(")) nested.params = params();
            Block body = block();
            body.params = std::move(nested.params);
            op.blocks.push_back(std::move(body));
        }
        expect(";");
        return op;
    }

    Binding binding() {
        Binding b;
        b.pos = peek().pos;
        if (peek().kind == Tok::ident && !startsType()) {
            b.isName = true;
            b.name = take().text;
        } else {
            b.value = std::make_shared<const Literal>(value());
        }
        return b;
    }

    // True when the next tokens begin a type: a constructor with "<", or a dtype name.
    bool startsType() const {
        if (peek().kind != Tok::ident) return false;
        if (isConstructor(peek().text)) return is("<", 1);
        return is("(", 1) && dtypeFromName(peek().text).has_value();
    }

    void attributes(std::vector<std::pair<std::string, Literal>>* out) {
        expect("[");
        bool first = true;
        while (!is("]")) {
            if (!first) expect(",");
            first = false;
            std::string name = ident("an attribute name");
            expect("=");
            Literal v = value();
            if (out) out->emplace_back(std::move(name), std::move(v));
        }
        expect("]");
    }

    TypeDecl type() {
        const Nesting nesting(*this, peek().pos);
        TypeDecl t;
        t.pos = peek().pos;
        if (peek().kind != Tok::ident) fail("a type");
        const SourcePos head = peek().pos;
        const std::string word = take().text;
        if (isConstructor(word) && is("<")) {
            take();
            if (word == "tensor") {
                t.kind = TypeDecl::Kind::tensor;
                t.dtype = dtype();
                expect(",");
                expect("[");
                while (!is("]")) {
                    if (!t.dims.empty()) expect(",");
                    const Token& d = peek();
                    if (is("?") || d.kind == Tok::ident) {
                        take();
                        t.dims.push_back(-1);
                    } else if (d.kind == Tok::number) {
                        std::int64_t v = 0;
                        const auto [ptr, ec] = std::from_chars(d.text.data(), d.text.data() + d.text.size(), v);
                        if (ec != std::errc() || ptr != d.text.data() + d.text.size() || v < 0)
                            throw Lexer::error(d.pos, "invalid dimension '" + d.text + "'");
                        take();
                        t.dims.push_back(v);
                    } else {
                        fail("a dimension");
                    }
                }
                expect("]");
            } else if (word == "state") {
                TypeDecl inner = type();
                if (inner.kind != TypeDecl::Kind::tensor) throw Lexer::error(inner.pos, "a state must wrap a tensor");
                t = inner;
                t.kind = TypeDecl::Kind::state;
                t.pos = head;
            } else if (word == "list") {
                // list<ELEMENT, LENGTH>: a list of tensors keeps its element's type.
                TypeDecl element = type();
                t.kind = TypeDecl::Kind::list;
                t.pos = head;
                t.plain = element.kind == TypeDecl::Kind::tensor;
                t.dtype = element.dtype;
                t.dims = element.dims;
                expect(",");
                const Token& n = peek();
                if (is("?") || n.kind == Tok::ident) {
                    take();
                } else if (n.kind == Tok::number) {
                    const auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), t.length);
                    if (ec != std::errc() || ptr != n.text.data() + n.text.size() || t.length < 0)
                        throw Lexer::error(n.pos, "invalid list length '" + n.text + "'");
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
                t.pos = head;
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
        if (!d) throw Lexer::error(head, "unknown type '" + word + "'");
        t.kind = TypeDecl::Kind::tensor;
        t.dtype = *d;
        return t;
    }

    DType dtype() {
        const SourcePos at = peek().pos;
        const std::string word = ident("an element type");
        const auto d = dtypeFromName(word);
        if (!d) throw Lexer::error(at, "unknown type '" + word + "'");
        return *d;
    }

    // TYPE "(" body ")"
    Literal value() {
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
                const std::string k = ident("'path' or 'offset'");
                expect("=");
                Literal inner = value();
                if (k == "path" && inner.strings.size() == 1) {
                    v.blobPath = inner.strings[0];
                    havePath = true;
                } else if (k == "offset" && inner.numbers.size() == 1 && inner.numbers[0] >= 0 &&
                           inner.numbers[0] < 18446744073709551616.0 && inner.numbers[0] == std::floor(inner.numbers[0])) {
                    v.blobOffset = static_cast<std::uint64_t>(inner.numbers[0]);
                    haveOffset = true;
                } else {
                    throw Lexer::error(key, "invalid BLOBFILE argument '" + k + "'");
                }
            }
            expect(")");
            if (!havePath || !haveOffset) throw Lexer::error(v.pos, "BLOBFILE needs a path and an offset");
            v.isBlob = true;
        } else {
            // A list literal keeps its elements (flattened) when they are scalars: the
            // labels of a classifier. Lists of larger tensors and dicts are not read.
            const bool keep = v.type.isTensorLike() || (v.type.kind == TypeDecl::Kind::list && v.type.plain && v.type.dims.empty());
            while (!is(")")) {
                if (peek().kind == Tok::end) fail("')'");
                element(v, keep);
                if (is(",")) take();
                else if (!is(")")) fail("',' or ')'");
            }
        }
        expect(")");
        return v;
    }

    // One element of a literal body, appended (flattened) to `v` when `keep`.
    void element(Literal& v, bool keep) {
        const Token& t = peek();
        const Nesting nesting(*this, t.pos);
        if (is("[") || is("(") || is("{")) {
            const std::string close = is("[") ? "]" : is("(") ? ")" : "}";
            take();
            while (!is(close)) {
                if (peek().kind == Tok::end) fail("'" + close + "'");
                element(v, keep);
                if (is(",")) take();
                else if (!is(close)) fail("',' or '" + close + "'");
            }
            take();
            return;
        }
        if (startsType()) {
            Literal inner = value();
            if (keep) {
                v.numbers.insert(v.numbers.end(), inner.numbers.begin(), inner.numbers.end());
                v.strings.insert(v.strings.end(), inner.strings.begin(), inner.strings.end());
            }
            return;
        }
        if (t.kind == Tok::string) {
            if (keep) v.strings.push_back(t.text);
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
        take();
        if (keep) v.numbers.push_back(negative ? -x : x);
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
            throw Lexer::error(n.pos, "invalid number '" + n.text + "'");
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
    mutable std::deque<Token> ahead_;
    Token taken_;
    int depth_ = 0;
};

}  // namespace

const Literal& Binding::literal() const {
    static const Literal none;
    return value ? *value : none;
}

ProgramText parseProgram(std::string_view text) {
    Parser parser(text);
    return parser.program();
}

}  // namespace platform::ml::mlprogram
