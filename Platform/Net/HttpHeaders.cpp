/*
 * Keeps header fields in arrival order as name and value pairs. The same name may appear more than
 * once, and names match without regard to ASCII case.
 */
#include <algorithm>

#include "Platform/Net/HttpSession.h"

namespace platform {

namespace {

// Only the ASCII letters A to Z are folded, whatever the locale, so "Content-Type" matches
// "content-type" while any other byte must be equal.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool HttpHeaders::sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
    // Every field with this name, in any case, is removed and the new one is appended at the end,
    // so set("Range", …) leaves exactly one Range field.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

// Returns the value of the first matching field in insertion order; a later field with the same
// name is reached only through getAll.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::getAll(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : fields_)
        if (sameName(n, name)) values.push_back(v);
    return values;
}

bool HttpHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
}

}  // namespace platform
