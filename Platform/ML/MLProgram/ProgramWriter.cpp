/*
 * Turns a parsed program back into "model.mil" text. programText writes each function's header and
 * hands its body to writeBlock. writeBlock writes each operation through operation(), which calls
 * writeBlock again for nested blocks, four spaces deeper each level. Every name passes through
 * name(), which throws ProgramError(invalidProgram) for one it cannot spell; types go through
 * type() and tensorType(), and values through literal() and number(). All output is appended to
 * one string.
 */
#include "Platform/ML/MLProgram/ProgramWriter.h"

#include <cmath>
#include <cstdio>

namespace platform::ml::mlprogram {

namespace {

bool writerIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool writerIdentChar(char c) { return writerIdentStart(c) || (c >= '0' && c <= '9') || c == '@' || c == '.'; }

// Refuses an empty name and any name that does not start with a letter or underscore and go on
// with letters, digits, '_', '@' or '.', so a written name reads back as one identifier.
std::string name(std::string_view n) {
    bool ok = !n.empty() && writerIdentStart(n[0]);
    for (char c : n) ok = ok && writerIdentChar(c);
    if (!ok) throw ProgramError(ProgramError::Kind::invalidProgram, "the name '" + std::string(n) + "' cannot be written in a program's text");
    return std::string(n);
}

std::string tensorType(DType dtype, const Dims& dims) {
    std::string out = "tensor<" + std::string(dtypeName(dtype)) + ", [";
    // A negative dimension means unknown and is written as "?": dims {1, -1, 64} give "[1, ?,
    // 64]".
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return out + "]>";
}

std::string type(const TypeDecl& t) {
    const std::string tensor = tensorType(t.dtype, t.dims);
    switch (t.kind) {
    case TypeDecl::Kind::state: return "state<" + tensor + ">";
    case TypeDecl::Kind::list: return "list<" + tensor + ", " + (t.length < 0 ? std::string("?") : std::to_string(t.length)) + ">";
    // Only the key and value element types are written, as rank-0 tensors, since those are all a
    // dict's TypeDecl keeps.
    case TypeDecl::Kind::dict: return "dict<" + tensorType(t.dtype, {}) + ", " + tensorType(t.valueType, {}) + ">";
    default: return tensor;
    }
}

// The forms ops read: tensors, and lists of tensors (a list of scalars as a value).
bool written(const TypeDecl& t) { return t.isTensorLike() || (t.kind == TypeDecl::Kind::list && t.plain); }

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Quotes and backslashes get a backslash before them and a newline becomes \n, both of
        // which the lexer resolves back; every other character, tabs included, is written as it
        // is.
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string number(double v, DType dtype) {
    // Only 0 and 1 of a boolean become true/false; a float type uses %a, exact hexadecimal (0.5
    // gives "0x1p-1"), and a whole number under 9.2e18 in magnitude fits long long and is written
    // without a fraction.
    if (dtype == DType::boolean && (v == 0 || v == 1)) return v != 0 ? "true" : "false";
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    if (isFloat(dtype)) std::snprintf(buf, sizeof buf, "%a", v);
    else if (v == std::floor(v) && std::fabs(v) < 9.2e18) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    else std::snprintf(buf, sizeof buf, "%.17g", v);  // not an integer: the load reports it
    return buf;
}

std::string literal(const Literal& l) {
    // A list keeps its list<...> spelling; every other kind, state included, is written as its
    // plain tensor type.
    const std::string t = l.type.kind == TypeDecl::Kind::list ? type(l.type) : tensorType(l.type.dtype, l.type.dims);
    if (l.isBlob)
        return t + "(BLOBFILE(path = tensor<string, []>(" + quoted(l.blobPath) + "), offset = tensor<uint64, []>(" + std::to_string(l.blobOffset) + ")))";
    std::string body;
    // Only a rank-0 value that is not a list is written bare, as in tensor<int32, []>(3); every
    // other body goes in one flat bracket, since the literal holds its elements flattened.
    const bool scalar = l.type.dims.empty() && l.type.kind != TypeDecl::Kind::list;
    if (l.type.dtype == DType::string) {
        for (std::size_t i = 0; i < l.strings.size(); ++i) body += (i ? ", " : "") + quoted(l.strings[i]);
    } else {
        for (std::size_t i = 0; i < l.numbers.size(); ++i) body += (i ? ", " : "") + number(l.numbers[i], l.type.dtype);
    }
    return t + "(" + (scalar ? body : "[" + body + "]") + ")";
}

std::string binding(const Binding& b) { return b.isName() ? name(b.name()) : literal(b.literal()); }

void writeBlock(std::string& out, const Block& b, const std::string& indent);

void operation(std::string& out, const Operation& op, const std::string& indent) {
    out += indent;
    for (std::size_t i = 0; i < op.outputs.size(); ++i) out += (i ? ", " : "") + type(op.outputs[i].type) + " " + name(op.outputs[i].name);
    if (!op.outputs.empty()) out += " = ";
    out += name(op.type) + "(";
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
        const Argument& a = op.inputs[i];
        out += (i ? ", " : "") + name(a.name) + " = ";
        // A list argument is parenthesized even with one or no bindings, so isList reads back the
        // same.
        if (a.bindings.size() == 1 && !a.isList) {
            out += binding(a.bindings[0]);
        } else {
            out += "(";
            for (std::size_t k = 0; k < a.bindings.size(); ++k) out += (k ? ", " : "") + binding(a.bindings[k]);
            out += ")";
        }
    }
    out += ")";
    std::string attrs;
    for (const auto& [key, value] : op.attributes) {
        // Attributes of the forms written() rejects are left out, and the brackets are left out
        // when none remain.
        if (!written(value.type)) continue;
        attrs += (attrs.empty() ? "" : ", ") + name(key) + " = " + literal(value);
    }
    if (!attrs.empty()) out += "[" + attrs + "]";
    for (const Block& b : op.blocks) {
        out += " ";
        if (!b.params.empty()) {
            out += "(";
            for (std::size_t i = 0; i < b.params.size(); ++i) out += (i ? ", " : "") + type(b.params[i].type) + " " + name(b.params[i].name);
            out += ") ";
        }
        writeBlock(out, b, indent);
    }
    out += ";\n";
}

void writeBlock(std::string& out, const Block& b, const std::string& indent) {
    out += "{\n";
    for (const Operation& op : b.operations) operation(out, op, indent + "    ");
    // The closing brace goes at the statement's own indent, followed by the block's result names.
    out += indent + "} -> (";
    for (std::size_t i = 0; i < b.outputs.size(); ++i) out += (i ? ", " : "") + name(b.outputs[i]);
    out += ")";
}

}  // namespace

std::string programText(const ProgramText& program) {
    // Functions go four spaces in and their operations twelve, since writeBlock adds four to the
    // eight-space indent passed here.
    std::string out = "program(1.0)\n{\n";
    for (const Function& f : program.functions) {
        out += "    func " + name(f.name) + "<" + name(f.opset) + ">(";
        for (std::size_t i = 0; i < f.params.size(); ++i) out += (i ? ", " : "") + type(f.params[i].type) + " " + name(f.params[i].name);
        out += ") ";
        writeBlock(out, f.body, "        ");
        out += ";\n";
    }
    return out + "}\n";
}

}  // namespace platform::ml::mlprogram
